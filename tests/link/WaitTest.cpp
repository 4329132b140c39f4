// Waits on the companion keep the waiting window thread answering its messages.
#include "link/PipeClient.h"
#include "link/Wait.h"
#include "support/FakeCompanion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarven::test {

namespace {

// A window of this thread, and another thread that sends it WM_NULL the way a hung-window probe
// does, reporting whether every send was answered in time.
class Prober {
public:
    Prober() {
        m_window = CreateWindowExW(0, L"STATIC", L"wait-test", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        m_thread = std::thread([this] {
            while (!m_stop) {
                DWORD_PTR ignored = 0;
                if (!SendMessageTimeoutW(m_window, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &ignored)) m_missed = true;
                ++m_answered;
                Sleep(20);
            }
        });
    }
    ~Prober() {
        m_stop = true;
        m_thread.join();
        DestroyWindow(m_window);
    }
    int Answered() const { return m_answered; }
    bool Missed() const { return m_missed; }

private:
    HWND m_window = nullptr;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_missed{false};
    std::atomic<int> m_answered{0};
    std::thread m_thread;
};

unique_handle NewEvent() { return unique_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

}  // namespace

TEST(Wait, TheWaitingThreadAnswersItsMessagesAndEachWayOutIsTold) {
    unique_handle signal = NewEvent();
    unique_handle cancel = NewEvent();
    {
        Prober prober;
        std::thread later([&] {
            Sleep(600);
            SetEvent(signal.get());
        });
        EXPECT_EQ(WaitKeepingThreadAlive(signal.get(), 10000, cancel.get()), WaitResult::Signalled);
        later.join();
        EXPECT_FALSE(prober.Missed());
        EXPECT_GE(prober.Answered(), 5);
    }
    ResetEvent(signal.get());
    EXPECT_EQ(WaitKeepingThreadAlive(signal.get(), 50, cancel.get()), WaitResult::TimedOut);
    SetEvent(cancel.get());
    EXPECT_EQ(WaitKeepingThreadAlive(signal.get(), 5000, cancel.get()), WaitResult::Cancelled);

    // On another thread (one without windows; Wine counts every thread as having a queue), the
    // same outcomes.
    std::thread plain([&] {
        EXPECT_EQ(WaitKeepingThreadAlive(signal.get(), 50), WaitResult::TimedOut);
        EXPECT_EQ(WaitKeepingThreadAlive(signal.get(), 5000, cancel.get()), WaitResult::Cancelled);
    });
    plain.join();
}

TEST(Wait, AnExchangeWithASlowCompanionKeepsTheWindowAnsweringAndCanBeGivenUp) {
    const std::wstring answer = L"<Results><Summary>ok</Summary></Results>";
    FakeCompanion companion;
    FakeGate gate;
    companion.Script(FakeReply::Answer(answer).After(gate));
    {
        Prober prober;
        std::thread opener([&] {
            Sleep(800);
            gate.Open();
        });
        std::wstring got;
        EXPECT_EQ(RunExchange(L"<TarvenNSE/>", got), S_OK);
        opener.join();
        EXPECT_EQ(got, answer);
        EXPECT_FALSE(prober.Missed());
        EXPECT_GE(prober.Answered(), 5);
    }

    // The one who asked went away: the exchange ends at once, as a read failure.
    FakeGate never;
    companion.Script(FakeReply::Answer(answer).After(never));
    unique_handle cancel = NewEvent();
    std::thread canceller([&] {
        Sleep(200);
        SetEvent(cancel.get());
    });
    std::wstring got;
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(RunExchange(L"<TarvenNSE/>", got, INFINITE, cancel.get()), LINK_E_READ);
    EXPECT_LT(GetTickCount64() - start, 5000u);
    canceller.join();
}

}  // namespace tarven::test
