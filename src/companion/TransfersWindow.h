// The one window of the companion's transfers: a row for every queued, running and lately
// finished operation (TransferQueue.h) with its item, bytes, speed, time left and state, a Cancel
// for each, a Retry for a failed one and an Open folder for a finished download. It runs on a thread of its own, so no connection thread
// ever pumps messages, and it appears only once an operation has waited or run for a moment: a
// quick copy never flashes a window. It goes when its last row has gone; closing it only hides
// it (the transfers go on) until the next operation comes.
//
// A row is a fixed set of controls (Resources.h: IDC_TRANSFER_ROW + slot * IDC_TRANSFER_STRIDE +
// the part), the slots showing the rows from the scroll position on, so that the rows can be read
// and pressed like any dialog's controls, by another process as well.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tarven::companion {

class TransferQueue;

class TransfersWindow {
public:
    explicit TransfersWindow(TransferQueue& queue);
    ~TransfersWindow();
    TransfersWindow(const TransfersWindow&) = delete;
    TransfersWindow& operator=(const TransfersWindow&) = delete;

    static constexpr int kSlots = 6;
    // Opens the window (or brings it forward) from any thread; it then stays until it is closed,
    // rows or none.
    void ShowNow();

private:
    static INT_PTR CALLBACK Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    void Run();
    HWND Create();
    void Refresh(HWND dialog);
    void OnCommand(HWND dialog, int id);
    void OnScroll(HWND dialog, WPARAM wParam);

    TransferQueue& m_queue;
    HANDLE m_stop = nullptr;
    // The window thread's own.
    std::vector<uint64_t> m_shown;   // the row id in each slot, 0 for an empty one
    std::vector<std::wstring> m_shownFolders;   // a finished download's folder in each slot
    size_t m_first = 0;              // the row in the first slot
    size_t m_rowCount = 0;
    int m_shownSlots = -1;           // slots the window's height was last fitted to
    uint64_t m_dismissedUpTo = 0;    // closed by the user: rows up to this id do not bring it back
    uint64_t m_newestId = 0;
    bool m_dismissed = false;
    bool m_pinned = false;           // opened by the user: stays without rows
    std::atomic<bool> m_showRequested{false};
    std::thread m_thread;
};

}  // namespace tarven::companion
