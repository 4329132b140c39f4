// The companion's transfer queue and its one transfers window: the bound on what runs at once,
// the order of the waiting, each request's own outcome, a Cancel that stops one row only, a Retry
// that runs a failed operation again. First the queue itself with stand-in work the test holds
// and lets go (its window found and pressed like a message box, in this process), then the real
// TarvenCompanion.exe on a directory store through the pipe.
#include "CompanionHarness.h"

#include "Journal.h"
#include "Resources.h"
#include "TransferQueue.h"

#include "link/CommandExchange.h"
#include "link/PipeClient.h"   // PipeName()
#include "link/Requests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

using namespace tarven;
using namespace tarven::test;
using companion::Outcome;
using companion::TransferQueue;
using companion::TransferState;

namespace {

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

bool WaitFor(const std::function<bool()>& condition, DWORD timeoutMs = 30000) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (GetTickCount64() < deadline) {
        if (condition()) return true;
        Sleep(20);
    }
    return condition();
}

// Held shut by the test until it lets the work go on.
class Gate {
public:
    void Wait() {
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [this] { return m_open; });
    }
    void Open() {
        {
            std::lock_guard lock(m_lock);
            m_open = true;
        }
        m_changed.notify_all();
    }
    bool IsOpen() {
        std::lock_guard lock(m_lock);
        return m_open;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open = false;
};

// Opens the gate when the test leaves, by a failed assertion too: the work it holds would keep the
// test's futures, and so the test, waiting for ever.
struct OpenAtExit {
    Gate& gate;
    ~OpenAtExit() { gate.Open(); }
};

template <class T>
T Within60s(std::future<T>& pending) {
    if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the operation did not end within 60 s";
        std::abort();   // its thread still uses the test's objects: nothing sane is left to do
    }
    return pending.get();
}

size_t CountIn(const std::vector<companion::TransferRow>& rows, TransferState state) {
    return static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [state](const auto& r) { return r.state == state; }));
}

// A transfer that moves bytes until it is cancelled or the gate opens.
companion::TransferWork Moving(const std::wstring& item, Gate& finish) {
    return [item, &finish](Outcome& o) {
        o.Begin(item, 1000000);
        while (!o.Stopped() && !finish.IsOpen()) {
            o.progress->Advance(1000);
            Sleep(20);
        }
        if (!o.Stopped()) ++o.done;
    };
}

}  // namespace

TEST(TransferQueueTest, AtMostTheBoundRunsTheRestWaitInOrderAndEachGetsItsOwnOutcome) {
    constexpr int kOperations = 5;
    for (const int parallel : {1, 3}) {
        SCOPED_TRACE("ParallelTransfers=" + std::to_string(parallel));
        TransferQueue queue(parallel);
        Gate gate;
        std::atomic<int> running{0}, most{0};
        std::mutex orderLock;
        std::vector<int> order;
        std::vector<std::future<Outcome>> outcomes;
        OpenAtExit release{gate};
        for (int i = 0; i < kOperations; ++i) {
            const std::wstring item = L"b/" + std::to_wstring(i) + L".bin";
            outcomes.push_back(std::async(std::launch::async, [&, i, item] {
                return queue.Run(L"Upload", L"uploaded", item, [&, i, item](Outcome& o) {
                    const int now = ++running;
                    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
                    }
                    {
                        std::lock_guard lock(orderLock);
                        order.push_back(i);
                    }
                    gate.Wait();
                    --running;
                    if (i % 2) o.Fail(item, L"refused as number " + std::to_wstring(i));
                    else ++o.done;
                });
            }));
            // Each is queued before the next comes, so the order they came in is known.
            ASSERT_TRUE(WaitFor([&] { return queue.Rows().size() == static_cast<size_t>(i + 1); }));
        }
        ASSERT_TRUE(WaitFor([&] { return running == parallel; }));
        Sleep(300);   // a chance for one too many to start
        const auto rows = queue.Rows();
        EXPECT_EQ(CountIn(rows, TransferState::Running), static_cast<size_t>(parallel));
        EXPECT_EQ(CountIn(rows, TransferState::Waiting), static_cast<size_t>(kOperations - parallel));
        EXPECT_EQ(running, parallel);

        gate.Open();
        for (int i = 0; i < kOperations; ++i) {
            SCOPED_TRACE(i);
            const Outcome o = Within60s(outcomes[static_cast<size_t>(i)]);
            EXPECT_FALSE(o.cancelled);
            if (i % 2) {
                EXPECT_EQ(o.failures, std::vector<std::wstring>{L"b/" + std::to_wstring(i) + L".bin: refused as number " +
                                                                std::to_wstring(i)});
                EXPECT_EQ(o.done, 0u);
            } else {
                EXPECT_TRUE(o.failures.empty());
                EXPECT_EQ(o.done, 1u);
            }
        }
        EXPECT_EQ(most, parallel);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
        const auto after = queue.Rows();
        EXPECT_EQ(CountIn(after, TransferState::Done), 3u);
        EXPECT_EQ(CountIn(after, TransferState::Failed), 2u);
    }
}

TEST(TransferQueueTest, CancelOfAWaitingOperationEndsItWithoutRunningIt) {
    TransferQueue queue(1);
    Gate finish;
    auto first = std::async(std::launch::async, [&] { return queue.Run(L"Copy", L"copied", L"b/first", Moving(L"b/first", finish)); });
    OpenAtExit release{finish};
    ASSERT_TRUE(WaitFor([&] { return CountIn(queue.Rows(), TransferState::Running) == 1; }));
    std::atomic<bool> ran{false};
    auto second = std::async(std::launch::async, [&] {
        return queue.Run(L"Copy", L"copied", L"b/second", [&](Outcome&) { ran = true; });
    });
    OpenAtExit releaseBoth{finish};   // the second waits behind the first
    ASSERT_TRUE(WaitFor([&] { return CountIn(queue.Rows(), TransferState::Waiting) == 1; }));
    const auto rows = queue.Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(queue.Cancel(rows[1].id));
    const Outcome cancelled = Within60s(second);
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_FALSE(ran);
    finish.Open();
    EXPECT_TRUE(Within60s(first).Ok());
    // A finished operation has nothing left to cancel.
    EXPECT_FALSE(queue.Cancel(rows[0].id));
}

// A companion that runs for weeks: finished rows do not pile up, the oldest go first, and an
// operation still running is never one of them.
TEST(TransferQueueTest, WhenTheListIsLongTheOldestFinishedRowsGoAndRunningOnesStay) {
    TransferQueue queue(2);
    Gate finish;
    auto held = std::async(std::launch::async, [&] { return queue.Run(L"Copy", L"copied", L"b/held", Moving(L"b/held", finish)); });
    OpenAtExit release{finish};
    ASSERT_TRUE(WaitFor([&] { return CountIn(queue.Rows(), TransferState::Running) == 1; }));
    constexpr int kFailed = 40;
    for (int i = 0; i < kFailed; ++i)
        queue.Run(L"Delete", L"deleted", L"b/" + std::to_wstring(i), [](Outcome& o) { o.Fail(L"x", L"refused"); }, false);
    const auto rows = queue.Rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_LT(rows.size(), static_cast<size_t>(kFailed));
    EXPECT_EQ(rows.front().item, L"b/held");
    EXPECT_EQ(rows.front().state, TransferState::Running);
    EXPECT_EQ(rows.back().item, L"b/" + std::to_wstring(kFailed - 1));
    // What stays is the newest, in the order it came.
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].item, L"b/" + std::to_wstring(kFailed - static_cast<int>(rows.size() - i)));
    finish.Open();
    EXPECT_TRUE(Within60s(held).Ok());
}

// Two running transfers in the window: the Cancel of one row stops that one only.
TEST(TransfersWindowTest, TheCancelOfOneRowStopsOnlyItsOperation) {
    TransferQueue queue(2);
    Gate finish;
    auto one = std::async(std::launch::async, [&] { return queue.Run(L"Upload", L"uploaded", L"b/one.bin", Moving(L"b/one.bin", finish)); });
    auto two = std::async(std::launch::async, [&] { return queue.Run(L"Upload", L"uploaded", L"b/two.bin", Moving(L"b/two.bin", finish)); });
    OpenAtExit release{finish};
    HWND window = WaitForWindow(GetCurrentProcessId(), kTransfersCaption);
    ASSERT_NE(window, nullptr);
    for (const wchar_t* item : {L"b/one.bin", L"b/two.bin"}) {
        ASSERT_TRUE(WaitForTransferState(window, item, L"running")) << Narrow(item);
        EXPECT_EQ(TransferText(window, item, IDC_TRANSFER_OPERATION), L"Upload");
    }
    ASSERT_TRUE(WaitFor([&] { return TransferText(window, L"b/one.bin", IDC_TRANSFER_BYTES).find(L" of 976.6 KB") != std::wstring::npos; }))
        << Narrow(TransferText(window, L"b/one.bin", IDC_TRANSFER_BYTES));

    ASSERT_TRUE(PressTransferButton(window, L"b/one.bin", IDC_TRANSFER_CANCEL));
    const Outcome cancelled = Within60s(one);
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_EQ(cancelled.done, 0u);
    EXPECT_TRUE(WaitForTransferState(window, L"b/one.bin", L"cancelled"));
    EXPECT_EQ(TransferText(window, L"b/two.bin", IDC_TRANSFER_STATE), L"running");
    EXPECT_EQ(two.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

    finish.Open();
    const Outcome finished = Within60s(two);
    EXPECT_TRUE(finished.Ok());
    EXPECT_EQ(finished.done, 1u);
    EXPECT_TRUE(WaitForTransferState(window, L"b/two.bin", L"done"));
    // Finished rows go after a while, and the window with the last of them.
    EXPECT_TRUE(WaitWindowGone(window, 60000));
}

// A failed operation's answer has gone out as a failure; its Retry runs the same work again and
// the row shows how that ended.
TEST(TransfersWindowTest, RetryRunsAFailedOperationAgainAndTheRowShowsItsOutcome) {
    TransferQueue queue(1);
    std::atomic<int> attempts{0};
    const std::wstring item = L"b/report.pdf";
    auto pending = std::async(std::launch::async, [&] {
        return queue.Run(L"Download", L"downloaded", item, [&](Outcome& o) {
            const int attempt = ++attempts;
            o.Begin(item, 100);
            Sleep(800);   // long enough for the window to appear
            if (attempt == 1) {
                o.Fail(item, L"the connection was reset");
                return;
            }
            o.progress->Advance(100);
            ++o.done;
        });
    });
    const Outcome answer = Within60s(pending);
    EXPECT_EQ(answer.failures, std::vector<std::wstring>{item + L": the connection was reset"});

    HWND window = WaitForWindow(GetCurrentProcessId(), kTransfersCaption);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(WaitForTransferState(window, item, L"failed"));
    const int slot = TransferSlot(window, item);
    EXPECT_NE(TransferText(window, item, IDC_TRANSFER_BYTES).find(L"could not be downloaded: " + item + L": the connection was reset"),
              std::wstring::npos)
        << Narrow(TransferText(window, item, IDC_TRANSFER_BYTES));
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(window, IDC_TRANSFER(slot, IDC_TRANSFER_RETRY))));

    ASSERT_TRUE(PressTransferButton(window, item, IDC_TRANSFER_RETRY));
    EXPECT_TRUE(WaitForTransferState(window, item, L"done"));
    EXPECT_EQ(attempts, 2);
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(window, IDC_TRANSFER(slot, IDC_TRANSFER_RETRY))));
    // A row that did not fail is not run again, whatever reaches its Retry.
    PressButton(window, IDC_TRANSFER(slot, IDC_TRANSFER_RETRY));
    Sleep(300);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(TransferText(window, item, IDC_TRANSFER_STATE), L"done");
}

// ---- the real companion ------------------------------------------------------------------------

namespace {


void MakeSparseFile(const std::wstring& path, uint64_t size) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    EXPECT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file));
    CloseHandle(file);
}

uint64_t FileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info)) return 0;
    return (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

size_t PartialFilesIn(const std::wstring& folder) {
    size_t found = 0;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return 0;
    do {
        if (companion::IsCompanionPartialName(data.cFileName)) ++found;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return found;
}

CommandRequest Upload(const std::wstring& dir, const std::vector<std::wstring>& paths) {
    CommandRequest request;
    request.Id = CmdPCToS3;
    request.CurrentDir = dir;
    for (const auto& path : paths) {
        ItemRecord item;
        item.Name = path;
        request.Items.push_back(item);
    }
    return request;
}

// The request sent as the extension sends it, on a thread of its own, and the answer's text as it
// came: each thread reads its own connection's answer, so whose answer it is is never in doubt
// (message boxes would be shared by all of them).
std::future<std::wstring> SendAsync(const CommandRequest& request) {
    const std::wstring text = BuildCommandRequest(request);
    return std::async(std::launch::async, [text] {
        const RawAnswer answer = RawExchange(text);
        return answer.ok ? answer.Text() : std::wstring(L"(no answer)");
    });
}

bool IsOk(const std::wstring& answer) { return answer.find(L"<Summary>ok</Summary>") != std::wstring::npos; }

// Big enough that copying one takes a while under Wine; sparse, so it costs no disk until copied.
constexpr uint64_t kBig = 1ull << 30;

class CompanionQueueTest : public testing::Test {
protected:
    void Start(int parallel) {
        WriteFileText(settings / L"companion.ini", "[Companion]\r\nParallelTransfers=" + std::to_string(parallel) + "\r\n");
        companion = std::make_unique<CompanionProcess>(store.Path(), settings / L"companion.ini");
        ASSERT_TRUE(companion->WaitReady()) << "the companion did not start serving";
        MakeFolder(store / L"b");
    }

    TempDir store;
    TempDir settings;
    TempDir pc;
    std::unique_ptr<CompanionProcess> companion;
};

}  // namespace

TEST_F(CompanionQueueTest, UploadsBeyondTheBoundWaitTheirTurnAndEachAnswerIsItsOwn) {
    Start(2);
    constexpr int kUploads = 4;
    std::vector<std::future<std::wstring>> pending;
    for (int i = 0; i < kUploads; ++i) {
        const std::wstring name = L"big" + std::to_wstring(i) + L".bin";
        MakeSparseFile(pc / name, kBig);
        // The third names a file that is not there as well: its answer, and its answer only, says so.
        std::vector<std::wstring> paths{pc / name};
        if (i == 2) paths.push_back(pc / L"missing.bin");
        pending.push_back(SendAsync(Upload(L"b", paths)));
    }
    // Every running upload writes a partial file of its own in the bucket: never more than two.
    size_t most = 0;
    bool allDone = false;
    const ULONGLONG deadline = GetTickCount64() + 240000;
    while (!allDone && GetTickCount64() < deadline) {
        most = std::max(most, PartialFilesIn(store / L"b"));
        allDone = std::all_of(pending.begin(), pending.end(),
                              [](auto& p) { return p.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        Sleep(10);
    }
    ASSERT_TRUE(allDone) << "the uploads did not end within 4 minutes";
    EXPECT_EQ(most, 2u);
    for (int i = 0; i < kUploads; ++i) {
        SCOPED_TRACE(i);
        const std::wstring answer = pending[static_cast<size_t>(i)].get();
        if (i == 2) {
            EXPECT_FALSE(IsOk(answer));
            EXPECT_NE(answer.find(L"missing.bin"), std::wstring::npos) << Narrow(answer);
            EXPECT_NE(answer.find(L"1 other item was uploaded"), std::wstring::npos) << Narrow(answer);
        } else {
            EXPECT_TRUE(IsOk(answer)) << Narrow(answer);
        }
        EXPECT_EQ(FileSize(store / (L"b\\big" + std::to_wstring(i) + L".bin")), kBig);
    }
    EXPECT_EQ(PartialFilesIn(store / L"b"), 0u);
}

TEST_F(CompanionQueueTest, CancelOfOneOfTwoRunningUploadsLeavesTheOtherToFinish) {
    Start(2);
    MakeSparseFile(pc / L"first.bin", 4 * kBig);
    MakeSparseFile(pc / L"second.bin", 2 * kBig);
    WriteFileText(store / L"b\\first.bin", "old");
    auto first = SendAsync(Upload(L"b", {pc / L"first.bin"}));
    auto second = SendAsync(Upload(L"b", {pc / L"second.bin"}));
    HWND window = WaitForWindow(companion->Pid(), kTransfersCaption, 30000);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(WaitForTransferState(window, L"b/first.bin", L"running"));
    // The smaller one may already be through on a fast disk: running or done, it was not held
    // back by the bound.
    const ULONGLONG until = GetTickCount64() + 30000;
    bool began = false;
    while (!(began = WaitForTransferState(window, L"b/second.bin", L"running", 100) ||
                     WaitForTransferState(window, L"b/second.bin", L"done", 100) ||
                     second.wait_for(std::chrono::seconds(0)) == std::future_status::ready) &&
           GetTickCount64() < until) {
    }
    ASSERT_TRUE(began);
    ASSERT_TRUE(PressTransferButton(window, L"b/first.bin", IDC_TRANSFER_CANCEL));

    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const std::wstring cancelled = first.get();
    EXPECT_FALSE(IsOk(cancelled));
    EXPECT_NE(cancelled.find(L"Cancelled"), std::wstring::npos) << Narrow(cancelled);
    EXPECT_TRUE(WaitForTransferState(window, L"b/first.bin", L"cancelled"));
    EXPECT_EQ(ReadFileText(store / L"b\\first.bin"), "old");

    ASSERT_EQ(second.wait_for(std::chrono::seconds(240)), std::future_status::ready);
    const std::wstring finished = second.get();
    EXPECT_TRUE(IsOk(finished)) << Narrow(finished);
    EXPECT_EQ(FileSize(store / L"b\\second.bin"), 2 * kBig);
    EXPECT_EQ(PartialFilesIn(store / L"b"), 0u);
}

// The extension's window that sent an upload closed before the answer: the upload goes on to the
// end all the same.
TEST_F(CompanionQueueTest, AnUploadWhoseClientWentAwayStillRunsToTheEnd) {
    Start(3);
    MakeSparseFile(pc / L"left.bin", kBig);
    const std::wstring text = BuildCommandRequest(Upload(L"b", {pc / L"left.bin"}));
    ASSERT_TRUE(WaitNamedPipeW(PipeName(), 20000));
    HANDLE pipe = CreateFileW(PipeName(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(pipe, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written, nullptr));
    ASSERT_TRUE(WaitFor([&] { return PartialFilesIn(store / L"b") > 0; })) << "the upload did not begin";
    CloseHandle(pipe);
    EXPECT_TRUE(WaitFor([&] { return FileSize(store / L"b\\left.bin") == kBig && PartialFilesIn(store / L"b") == 0; }, 240000));
}

// A request answered with a failure, then its row's Retry once the cause is gone: the same upload
// runs again in the companion and its file arrives (the answer went out long before).
TEST_F(CompanionQueueTest, RetryOfAFailedUploadRunsItAgainOnceTheFileIsThere) {
    Start(2);
    // Keeps the window up meanwhile: it shows only what has waited or run for a moment.
    MakeSparseFile(pc / L"long.bin", 4 * kBig);
    auto longer = SendAsync(Upload(L"b", {pc / L"long.bin"}));
    HWND window = WaitForWindow(companion->Pid(), kTransfersCaption, 30000);
    ASSERT_NE(window, nullptr);

    const std::wstring answer = SendAsync(Upload(L"b", {pc / L"late.txt"})).get();
    EXPECT_FALSE(IsOk(answer));
    EXPECT_NE(answer.find(L"late.txt"), std::wstring::npos) << Narrow(answer);
    ASSERT_TRUE(WaitForTransferState(window, L"b/late.txt", L"failed"));
    EXPECT_NE(TransferText(window, L"b/late.txt", IDC_TRANSFER_BYTES).find(L"could not be uploaded"), std::wstring::npos)
        << Narrow(TransferText(window, L"b/late.txt", IDC_TRANSFER_BYTES));

    WriteFileText(pc / L"late.txt", "arrived late");
    ASSERT_TRUE(PressTransferButton(window, L"b/late.txt", IDC_TRANSFER_RETRY));
    EXPECT_TRUE(WaitForTransferState(window, L"b/late.txt", L"done"));
    EXPECT_EQ(ReadFileText(store / L"b\\late.txt"), "arrived late");

    ASSERT_EQ(longer.wait_for(std::chrono::seconds(240)), std::future_status::ready);
    EXPECT_TRUE(IsOk(longer.get()));
}

// --quit while one upload runs and another waits its turn: both end as cancelled and are answered
// so, and the waiting one never touches its target.
TEST_F(CompanionQueueTest, QuitCancelsTheRunningAndTheWaitingTransfers) {
    Start(1);
    MakeSparseFile(pc / L"run.bin", 4 * kBig);
    WriteFileText(pc / L"wait.txt", "new");
    WriteFileText(store / L"b\\wait.txt", "old");
    auto running = SendAsync(Upload(L"b", {pc / L"run.bin"}));
    ASSERT_TRUE(WaitFor([&] { return PartialFilesIn(store / L"b") > 0; })) << "the upload did not begin";
    auto waiting = SendAsync(Upload(L"b", {pc / L"wait.txt"}));
    HWND window = WaitForWindow(companion->Pid(), kTransfersCaption, 30000);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(WaitForTransferState(window, L"b/wait.txt", L"waiting"));

    EXPECT_EQ(RunCompanion(L"--quit", 20000), 0u);
    EXPECT_EQ(companion->WaitExit(10000), 0u);
    for (auto* pending : {&running, &waiting}) {
        ASSERT_EQ(pending->wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const std::wstring answer = pending->get();
        EXPECT_NE(answer.find(L"Cancelled"), std::wstring::npos) << Narrow(answer);
    }
    EXPECT_EQ(ReadFileText(store / L"b\\wait.txt"), "old");
    EXPECT_FALSE(FileExists(store / L"b\\run.bin"));
    EXPECT_EQ(PartialFilesIn(store / L"b"), 0u);
}
