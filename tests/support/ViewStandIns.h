// Windows that stand in for Explorer's frames and the extension's view windows, for tests of
// what reaches open views: a frame of any class name, view windows ("TarvenViewClass") and other
// windows inside it, each counting the refresh command (WM_COMMAND 710, notification 0, lParam 0)
// it receives, and keeping every other command sent to it.
//
//   test::ViewStandIns windows;
//   HWND frame = windows.Frame(L"CabinetWClass");
//   HWND view = windows.Child(frame, L"TarvenViewClass");
//   RefreshOpenViews(nullptr);
//   EXPECT_EQ(windows.Refreshes(view), 1);
//
// The windows belong to the thread that made them and are destroyed with the object.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarven::test {

class ViewStandIns {
public:
    ViewStandIns() = default;
    ~ViewStandIns();
    ViewStandIns(const ViewStandIns&) = delete;
    ViewStandIns& operator=(const ViewStandIns&) = delete;

    // A hidden top-level window of the class.
    HWND Frame(const std::wstring& className);
    // A child window of the class inside parent.
    HWND Child(HWND parent, const std::wstring& className);

    // Refresh commands the window has received.
    int Refreshes(HWND window) const;
    // Every other WM_COMMAND with lParam 0 the window has received, as its wParam, in order
    // (the new bucket or folder command 711, for one).
    std::vector<WPARAM> Commands(HWND window) const;
    // Runs on every refresh command, inside the sender's call.
    void OnRefresh(std::function<void(HWND)> hook) { m_hook = std::move(hook); }

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    HWND Make(const std::wstring& className, HWND parent, DWORD style);

    std::vector<HWND> m_windows;
    std::map<HWND, int> m_refreshes;
    std::map<HWND, std::vector<WPARAM>> m_commands;
    std::function<void(HWND)> m_hook;
};

}  // namespace tarven::test
