// Answers the real message boxes of this process, so that product code needs no test-only
// branch: a thread looks for a visible top-level window of class "#32770" belonging to this
// process, whose caption is the one asked for (exactly, letter case included) or any caption,
// reads its text (the static control 0xFFFF), and presses the button with WM_COMMAND; the
// MessageBoxW call of the code under test then returns that button.
//
//   test::MessageBoxAnswerer answerer(IDOK);                          // any caption
//   EXPECT_EQ(SendCommandShowingRefusal(request, owner, outcome), S_OK);  // blocks in MessageBoxW until answered
//   ASSERT_EQ(answerer.Answered().size(), 1u);
//   EXPECT_EQ(answerer.Answered()[0].text, L"No such bucket");
//
// Keep one running around any call that might show a box: a box nobody answers blocks the test
// until its time-out, and a box that was not expected shows up in Answered(). Needs a display
// (./tarven test runs under Xvfb).
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

namespace tarven::test {

struct AnsweredBox {
    std::wstring caption;
    std::wstring text;
    int button = 0;
    HWND owner = nullptr;   // the window the box belongs to, none for an unowned box
};

class MessageBoxAnswerer {
public:
    explicit MessageBoxAnswerer(int button = IDOK, std::optional<std::wstring> caption = std::nullopt);
    ~MessageBoxAnswerer();
    MessageBoxAnswerer(const MessageBoxAnswerer&) = delete;
    MessageBoxAnswerer& operator=(const MessageBoxAnswerer&) = delete;

    // Every box answered so far, in order.
    std::vector<AnsweredBox> Answered() const;
    bool WaitForBoxes(size_t count, DWORD timeoutMs = 10000) const;

private:
    void Run();
    HWND FindBox() const;

    const int m_button;
    const std::optional<std::wstring> m_caption;
    HANDLE m_stop;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<AnsweredBox> m_answered;
    std::thread m_thread;
};

}  // namespace tarven::test
