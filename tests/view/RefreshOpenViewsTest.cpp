// The refresh of open views: which windows receive the refresh command, and that a view of a
// hung thread cannot hang the caller.
#include "protocol/RefreshOpenViews.h"

#include "support/ViewStandIns.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tarven;
using namespace tarven::test;

TEST(RefreshOpenViews, ReachesEveryViewInsideExplorerFramesAndNothingElse) {
    ViewStandIns windows;
    HWND cabinet = windows.Frame(L"CabinetWClass");
    HWND explore = windows.Frame(L"ExploreWClass");
    HWND wine = windows.Frame(L"ExplorerWClass");
    HWND dialog = windows.Frame(L"TarvenTestFileDialog");
    HWND bare = windows.Frame(L"CabinetWClass");   // an Explorer window without children
    ASSERT_TRUE(cabinet && explore && wine && dialog && bare);

    HWND inCabinet = windows.Child(cabinet, L"TarvenViewClass");
    HWND pane = windows.Child(explore, L"TarvenTestPane");
    HWND nested = windows.Child(pane, L"TarvenViewClass");            // a grandchild
    HWND inWine = windows.Child(wine, L"TarvenViewClass");
    HWND inDialog = windows.Child(dialog, L"TarvenViewClass");        // not in an Explorer frame
    HWND frameItself = windows.Frame(L"TarvenViewClass");             // a top-level view window

    RefreshOpenViews(nullptr);
    const struct {
        const char* name;
        HWND window;
        int refreshes;
    } cases[] = {
        {"view in CabinetWClass", inCabinet, 1},  {"view nested in ExploreWClass", nested, 1},
        {"view in Wine's ExplorerWClass", inWine, 1}, {"view in another frame", inDialog, 0},
        {"other window in a frame", pane, 0},
        {"the frames themselves", cabinet, 0},    {"a top-level view window", frameItself, 0},
        {"an empty Explorer frame", bare, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(windows.Refreshes(c.window), c.refreshes);
    }
}

TEST(RefreshOpenViews, LeavesOutTheViewItIsGivenAndRefreshesTheOthersOnce) {
    ViewStandIns windows;
    HWND frame1 = windows.Frame(L"CabinetWClass");
    HWND frame2 = windows.Frame(L"ExplorerWClass");
    HWND creating = windows.Child(frame1, L"TarvenViewClass");
    HWND other = windows.Child(frame2, L"TarvenViewClass");
    std::vector<HWND> order;
    windows.OnRefresh([&](HWND w) { order.push_back(w); });

    RefreshOpenViews(creating);
    EXPECT_EQ(windows.Refreshes(creating), 0);
    EXPECT_EQ(windows.Refreshes(other), 1);
    EXPECT_EQ(order, std::vector<HWND>{other});
}

TEST(RefreshOpenViews, WaitsForAViewOfAnotherThreadToFinishItsRefresh) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE finish = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    int refreshes = 0;
    bool doneBeforeReturn = false;
    std::thread viewThread([&] {
        ViewStandIns windows;
        HWND frame = windows.Frame(L"ExplorerWClass");
        HWND view = windows.Child(frame, L"TarvenViewClass");
        (void)view;
        windows.OnRefresh([&](HWND) { ++refreshes; doneBeforeReturn = true; });
        SetEvent(ready);
        // Pump until told to stop.
        while (MsgWaitForMultipleObjects(1, &finish, FALSE, 10000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        }
    });
    ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
    RefreshOpenViews(nullptr);
    // The other thread's refresh ran before the call returned.
    EXPECT_TRUE(doneBeforeReturn);
    SetEvent(finish);
    viewThread.join();
    EXPECT_EQ(refreshes, 1);
    CloseHandle(ready);
    CloseHandle(finish);
}

TEST(RefreshOpenViews, AViewWhoseThreadIsHungDoesNotHangTheCaller) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE unblock = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread viewThread([&] {
        ViewStandIns windows;
        HWND frame = windows.Frame(L"CabinetWClass");
        windows.Child(frame, L"TarvenViewClass");
        SetEvent(ready);
        // Blocked without serving messages, like a window waiting on a companion that never
        // answers.
        WaitForSingleObject(unblock, 60000);
    });
    ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
    // Returns although the view cannot answer (without the time-out this call never returns and
    // the test program is ended by its own time-out).
    RefreshOpenViews(nullptr, 200);
    SetEvent(unblock);
    viewThread.join();
    CloseHandle(ready);
    CloseHandle(unblock);
}
