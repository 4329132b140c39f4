// A drop place of this test process that takes dropped files as Windows Explorer's folders do:
// a top-level window with an OLE drop target that accepts CF_HDROP and copies each dropped file
// into its folder. Wine's own file windows cannot stand in here (see the transfer tests), so a
// drag out of the extension's view is dropped on this one.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarven::test {

class FileDropWindow {
public:
    // The window covers bounds (screen coordinates); dropped files are copied into folder.
    FileDropWindow(const RECT& bounds, std::wstring folder);
    ~FileDropWindow();
    FileDropWindow(const FileDropWindow&) = delete;
    FileDropWindow& operator=(const FileDropWindow&) = delete;

    HWND Window() const noexcept { return m_window; }
    // The paths the drops named, in order.
    std::vector<std::wstring> Dropped() const;

private:
    friend class FileDropTarget;
    void Run(RECT bounds);
    void OnDrop(const std::vector<std::wstring>& paths);

    const std::wstring m_folder;
    HWND m_window = nullptr;
    DWORD m_threadId = 0;
    HANDLE m_ready = nullptr;
    mutable std::mutex m_mutex;
    std::vector<std::wstring> m_dropped;
    std::thread m_thread;
};

}  // namespace tarven::test
