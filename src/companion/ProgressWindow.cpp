/*
 * Shows a dialog for a running operation from a thread of its own, while the operation reports its
 * figures from another. The constructor starts that thread, Begin and Advance change the counters
 * under m_lock, and a timer in the dialog copies them to the controls, so reporting progress never
 * touches the window. Cancelling travels the other way, through an atomic flag that Cancelled()
 * reads. The destructor sets m_finished, which ends the thread whether it still waits to show the
 * window or already pumps messages, and then joins it.
 */
#include "ProgressWindow.h"

#include "Quit.h"
#include "Resources.h"

#include <commctrl.h>

#include <cwchar>

namespace tarven::companion {

namespace {

constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT kRefreshEveryMs = 100;
constexpr int kBarRange = 1000;

}  // namespace

ProgressWindow::ProgressWindow(const std::wstring& caption, DWORD showAfterMs)
    : m_caption(caption + L" - Tarven"), m_showAfterMs(showAfterMs) {
    // Manual reset: once set it stays set, so both the wait in Run and the check in Proc can see
    // it.
    m_finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Without the event there is no way to end the thread: no window then, the transfer still runs.
    if (m_finished) m_thread = std::thread([this] { Run(); });
}

ProgressWindow::~ProgressWindow() {
    if (m_finished) SetEvent(m_finished);
    // The posted message makes Proc look at m_finished at once, so the event must be set first. If
    // m_window is not stored yet, the dialog's own timer finds the event at its next tick.
    if (HWND window = m_window.load()) PostMessageW(window, WM_TIMER, kRefreshTimer, 0);
    // The thread uses the event and the members, so it has to be over before the handle is closed.
    if (m_thread.joinable()) m_thread.join();
    if (m_finished) CloseHandle(m_finished);
}

void ProgressWindow::Begin(const std::wstring& item, uint64_t size) {
    std::lock_guard<std::mutex> g(m_lock);
    m_item = item;
    m_itemSize = size;
    m_itemDone = 0;
    ++m_items;
}

void ProgressWindow::Advance(uint64_t bytes) {
    std::lock_guard<std::mutex> g(m_lock);
    m_itemDone += bytes;
    m_totalDone += bytes;
}

bool ProgressWindow::Cancelled() { return m_cancelled.load() || QuitRequested(); }

std::wstring ProgressWindow::FormatBytes(uint64_t bytes) {
    if (bytes < 1024) return std::to_wstring(bytes) + (bytes == 1 ? L" byte" : L" bytes");
    const wchar_t* units[] = {L"KB", L"MB", L"GB", L"TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // 5,242,880 bytes become 5120 KB and then 5.0 MB. TB is the last unit, so larger values just
    // grow there.
    while (value >= 1024.0 && unit + 1 < sizeof units / sizeof *units) {
        value /= 1024.0;
        ++unit;
    }
    wchar_t text[32];
    std::swprintf(text, 32, L"%.1f %ls", value, units[unit]);
    return text;
}

void ProgressWindow::Run() {
    // Nothing to show for an operation that ends at once.
    if (WaitForSingleObject(m_finished, m_showAfterMs) == WAIT_OBJECT_0) return;
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    HWND dialog = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_PROGRESS), nullptr, Proc,
                                     reinterpret_cast<LPARAM>(this));
    if (!dialog) return;
    m_window = dialog;
    ShowWindow(dialog, SW_SHOWNORMAL);
    MSG msg;
    while (IsWindow(dialog) && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // Gives the dialog its keyboard handling: Tab moves the focus, and Escape arrives in Proc
        // as IDCANCEL.
        if (IsDialogMessageW(dialog, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    m_window = nullptr;
}

void ProgressWindow::Refresh(HWND dialog) {
    std::wstring item, bytes;
    int bar = 0;
    {
        // The lock covers only the copying; the controls are updated after it, so the transfer
        // does not wait for them.
        std::lock_guard<std::mutex> g(m_lock);
        item = m_item;
        bytes = FormatBytes(m_itemDone) + L" of " + FormatBytes(m_itemSize);
        if (m_items > 1) bytes += L" (item " + std::to_wstring(m_items) + L", " + FormatBytes(m_totalDone) + L" in all)";
        // 300 of 1200 bytes give 300 * 1000 / 1200 = 250. An item of size zero leaves the bar at
        // 0, and a count beyond the announced size stops at the full bar.
        if (m_itemSize) bar = static_cast<int>(std::min<uint64_t>(m_itemDone, m_itemSize) * kBarRange / m_itemSize);
    }
    SetDlgItemTextW(dialog, IDC_PROGRESS_ITEM, item.c_str());
    SetDlgItemTextW(dialog, IDC_PROGRESS_BYTES, m_cancelled ? L"Cancelling..." : bytes.c_str());
    SendDlgItemMessageW(dialog, IDC_PROGRESS_BAR, PBM_SETPOS, static_cast<WPARAM>(bar), 0);
}

INT_PTR CALLBACK ProgressWindow::Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null until WM_INITDIALOG has stored the pointer, hence the checks of self below.
    auto* self = reinterpret_cast<ProgressWindow*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG:
        self = reinterpret_cast<ProgressWindow*>(lParam);
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        SetWindowTextW(dialog, self->m_caption.c_str());
        SendDlgItemMessageW(dialog, IDC_PROGRESS_BAR, PBM_SETRANGE32, 0, kBarRange);
        self->Refresh(dialog);
        SetTimer(dialog, kRefreshTimer, kRefreshEveryMs, nullptr);
        return TRUE;
    case WM_TIMER:
        if (!self) break;
        if (WaitForSingleObject(self->m_finished, 0) == WAIT_OBJECT_0) {
            DestroyWindow(dialog);
            return TRUE;
        }
        self->Refresh(dialog);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) != IDCANCEL || !self) break;
        [[fallthrough]];
    case WM_CLOSE:
        // The window stays until the transfer has really stopped, saying so.
        if (self && !self->m_cancelled.exchange(true)) {
            EnableWindow(GetDlgItem(dialog, IDCANCEL), FALSE);
            self->Refresh(dialog);
        }
        return TRUE;
    case WM_DESTROY:
        KillTimer(dialog, kRefreshTimer);
        PostQuitMessage(0);
        return TRUE;
    }
    return FALSE;
}

}  // namespace tarven::companion
