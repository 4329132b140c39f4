// The companion's window for a long transfer: the item that moves, its bytes, the bytes moved in
// all, and a Cancel button. It runs on a thread of its own, so the connection's thread that does
// the transfer never pumps messages, and it appears only once the operation has lasted a moment:
// a quick copy never flashes a window. Cancel (or closing the window) makes Cancelled() true; the
// store then stops the transfer cleanly (a multipart upload is aborted, a partial download
// removed) and the tree operation goes no further.
#pragma once

#include "Store.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace tarven::companion {

class ProgressWindow final : public Progress {
public:
    // caption: what the operation does ("Uploading"); the window's title is that and the
    // product's name.
    explicit ProgressWindow(const std::wstring& caption, DWORD showAfterMs = 500);
    ~ProgressWindow() override;
    ProgressWindow(const ProgressWindow&) = delete;
    ProgressWindow& operator=(const ProgressWindow&) = delete;

    void Begin(const std::wstring& item, uint64_t size) override;
    void Advance(uint64_t bytes) override;
    // Cancel pressed, or the companion quits.
    bool Cancelled() override;

    // "12 bytes", "3.4 KB", "12.0 MB", "1.5 GB".
    static std::wstring FormatBytes(uint64_t bytes);

private:
    static INT_PTR CALLBACK Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    void Run();
    void Refresh(HWND dialog);

    const std::wstring m_caption;
    const DWORD m_showAfterMs;
    HANDLE m_finished = nullptr;        // set when the operation is over
    std::atomic<bool> m_cancelled{false};
    std::atomic<HWND> m_window{nullptr};

    std::mutex m_lock;                  // the figures below
    std::wstring m_item;
    uint64_t m_itemSize = 0;
    uint64_t m_itemDone = 0;
    uint64_t m_totalDone = 0;
    uint64_t m_items = 0;

    std::thread m_thread;
};

}  // namespace tarven::companion
