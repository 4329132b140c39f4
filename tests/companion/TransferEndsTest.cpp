// How a transfer's end reaches the user: the queue tells a listener of every end with how long the
// operation ran (the companion turns a long one into a notification beside its icon), and a
// finished download's row has an Open folder that opens Explorer on where the files went.
#include "CompanionHarness.h"

#include "Resources.h"
#include "Store.h"
#include "TransferQueue.h"
#include "protocol/Staging.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

using namespace tarven;
using namespace tarven::test;
using companion::Outcome;
using companion::TransferQueue;
using companion::TransferRow;
using companion::TransferState;

namespace {

// Carries the wanted text into the enumeration callback through its LPARAM and the match back out;
// found stays null when no window fits.
struct Search {
    std::wstring title;
    HWND found = nullptr;
};

// Returning FALSE ends EnumWindows at the first match. The title needs only to contain the text,
// so a bare folder name and a full path both fit; the class test keeps out other programs' windows
// that show the same words.
BOOL CALLBACK FindExplorer(HWND window, LPARAM param) {
    auto* s = reinterpret_cast<Search*>(param);
    wchar_t className[64] = {}, title[260] = {};
    GetClassNameW(window, className, 64);
    GetWindowTextW(window, title, 260);
    const std::wstring c = className;
    if ((c == L"ExplorerWClass" || c == L"CabinetWClass") && std::wstring(title).find(s->title) != std::wstring::npos) {
        s->found = window;
        return FALSE;
    }
    return TRUE;
}

// Polls every 50 ms with a new Search each round. The deadline is checked after the enumeration,
// so even a timeout of 0 looks once; null means nothing appeared in time.
HWND WaitForExplorer(const std::wstring& title, DWORD timeoutMs = 20000) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        Search search{title};
        EnumWindows(FindExplorer, reinterpret_cast<LPARAM>(&search));
        if (search.found || GetTickCount64() >= deadline) return search.found;
        Sleep(50);
    }
}

// The rows are read right after the second Run with no further wait, so this also requires that
// the listener has been called by the time Run returns.
TEST(TransferEnds, TheListenerHearsEachEndWithItsStateAndRunningTime) {
    TransferQueue queue(1);
    std::mutex lock;
    std::vector<TransferRow> heard;
    queue.SetFinishedListener([&](const TransferRow& row) {
        std::lock_guard g(lock);
        heard.push_back(row);
    });
    queue.Run(L"Upload", L"uploaded", L"b/slow.bin", [](Outcome& o) {
        o.Begin(L"b/slow.bin", 10);
        // The 300 ms here is checked below as at least 250, leaving room for a coarse clock, and
        // below 10000, which a raw tick count in place of a duration would normally exceed.
        Sleep(300);
        ++o.done;
    });
    // The exception must not leave Run: it has to become a Failed row with the message in its
    // detail. The folder passed last must come back as the row's localFolder.
    queue.Run(L"Download", L"downloaded", L"b/gone.bin", [](Outcome&) { throw companion::StoreError(L"b/gone.bin is gone."); },
              true, StagingDirectory());
    std::lock_guard g(lock);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].state, TransferState::Done);
    EXPECT_EQ(heard[0].operation, L"Upload");
    EXPECT_GE(heard[0].runMs, 250u);
    EXPECT_LT(heard[0].runMs, 10000u);
    EXPECT_EQ(heard[1].state, TransferState::Failed);
    EXPECT_NE(heard[1].detail.find(L"b/gone.bin is gone."), std::wstring::npos);
    EXPECT_EQ(heard[1].localFolder, StagingDirectory());
}

// The work blocks on the shared future until go is set, so the row is certain to be still running
// while the hidden button is checked.
TEST(TransferEnds, AFinishedDownloadsOpenFolderOpensExplorerThere) {
    TempDir target;
    const std::wstring folder = target / L"Downloads here";
    MakeFolder(folder);
    TransferQueue queue(1, 0);
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    auto pending = std::async(std::launch::async, [&] {
        return queue.Run(L"Download", L"downloaded", L"b/report.txt", [started](Outcome& o) {
            o.Begin(L"b/report.txt", 100);
            started.wait();
            o.progress->Advance(100);
            ++o.done;
        }, true, folder);
    });
    HWND window = WaitForWindow(GetCurrentProcessId(), kTransfersCaption);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(WaitForTransferState(window, L"b/report.txt", L"running"));
    // Looked up once and used again after the end, so the row must keep its slot when it goes from
    // running to done.
    const int slot = TransferSlot(window, L"b/report.txt");
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(window, IDC_TRANSFER(slot, IDC_TRANSFER_OPEN_FOLDER))))
        << "no Open folder before it is done";
    go.set_value();
    EXPECT_TRUE(pending.get().Ok());
    ASSERT_TRUE(WaitForTransferState(window, L"b/report.txt", L"done"));
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(window, IDC_TRANSFER(slot, IDC_TRANSFER_OPEN_FOLDER))));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(window, IDC_TRANSFER(slot, IDC_TRANSFER_CANCEL))));
    ASSERT_TRUE(PressTransferButton(window, L"b/report.txt", IDC_TRANSFER_OPEN_FOLDER));
    HWND explorer = WaitForExplorer(L"Downloads here");
    ASSERT_NE(explorer, nullptr) << "Explorer on the download's folder";
    // The process id is taken before WM_CLOSE is posted, as the window handle may be invalid
    // afterwards.
    DWORD pid = 0;
    GetWindowThreadProcessId(explorer, &pid);
    PostMessageW(explorer, WM_CLOSE, 0, 0);
    // SYNCHRONIZE is the only right the wait needs. Its result is ignored: an Explorer process
    // that outlives its window costs up to 10 s but does not fail the test.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process) {
        WaitForSingleObject(process, 10000);
        CloseHandle(process);
    }
}

}  // namespace
