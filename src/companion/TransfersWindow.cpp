/*
 * Draws the rows of a TransferQueue as a dialog and passes button presses back to it. The
 * constructor starts a thread whose loop, Run, pumps messages, creates the dialog when the queue
 * has something to show, refreshes it about ten times a second and destroys it once no rows are
 * left. Each Refresh takes a fresh copy of the rows and records which row id and folder stand in
 * each slot; a later button press is resolved through that record. Once the thread runs, the
 * dialog and the plain members belong to it, and other threads reach it only through the stop
 * event and the atomic show flag.
 */
#include "TransfersWindow.h"

#include "Resources.h"
#include "TransferQueue.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <new>

namespace tarven::companion {

namespace {

constexpr wchar_t kCaption[] = L"Transfers - Tarven";
// Serves both as the longest sleep of the loop in Run and as the least gap between two timed
// refreshes, so mouse and keyboard messages that wake the loop sooner do not redraw the rows each
// time.
constexpr ULONGLONG kRefreshEveryMs = 100;
constexpr int kBarRange = 1000;

// The layout in dialog units: a row of three lines, the buttons at its right.
constexpr int kWidth = 330;
// Slot n starts at kTop + n * kRowHeight, so slot 2 starts 77 units down; Refresh and Proc both
// reckon with this, and the window's height follows from it.
constexpr int kTop = 5;
constexpr int kRowHeight = 36;

// One control of a row. y is measured from the top of its row, in dialog units, and part tells the
// control apart from the others of its slot.
struct Part {
    int part;
    const wchar_t* windowClass;
    DWORD style;
    int x, y, cx, cy;
    const wchar_t* text;
};
// The order here is the order of creation and thus the tab order: Cancel, Retry, Open folder.
// Cancel and Open folder lie on the same spot, so Refresh must not show both.
constexpr Part kParts[] = {
    {IDC_TRANSFER_OPERATION, L"STATIC", SS_NOPREFIX, 7, 0, 40, 9, L""},
    {IDC_TRANSFER_ITEM, L"STATIC", SS_NOPREFIX | SS_PATHELLIPSIS, 49, 0, 187, 9, L""},
    {IDC_TRANSFER_STATE, L"STATIC", SS_NOPREFIX, 240, 0, 84, 9, L""},
    {IDC_TRANSFER_BAR, PROGRESS_CLASSW, WS_BORDER, 7, 11, 229, 8, L""},
    {IDC_TRANSFER_CANCEL, L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 240, 10, 40, 13, L"Cancel"},
    {IDC_TRANSFER_RETRY, L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 284, 10, 40, 13, L"Retry"},
    // A finished download's, in the place of its Cancel and Retry.
    {IDC_TRANSFER_OPEN_FOLDER, L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 240, 10, 84, 13, L"Open folder"},
    {IDC_TRANSFER_BYTES, L"STATIC", SS_NOPREFIX | SS_ENDELLIPSIS, 7, 22, 125, 9, L""},
    {IDC_TRANSFER_SPEED, L"STATIC", SS_NOPREFIX, 134, 22, 48, 9, L""},
    {IDC_TRANSFER_LEFT, L"STATIC", SS_NOPREFIX, 184, 22, 52, 9, L""},
};
// A failed row's reason takes the whole third line.
constexpr int kDetailWidth = 229;

// Without WS_VISIBLE the dialog comes into being hidden, which lets Run fill it before showing it.
// DS_SETFONT is what makes Windows read the font size and name at the end of the template.
constexpr DWORD kStyle = DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_VSCROLL;

// The dialog's template, made here rather than taken from the program's resources, so that the
// window is the same in whatever program the companion's code runs (its tests among them).
std::vector<WORD> DialogTemplate() {
    // Windows reads these words strictly in sequence, so no push may be moved or dropped. The
    // height is that of a single row; Refresh fits it to the real number.
    std::vector<WORD> t;
    auto dword = [&](DWORD v) {
        t.push_back(LOWORD(v));
        t.push_back(HIWORD(v));
    };
    auto text = [&](const wchar_t* s) {
        for (; *s; ++s) t.push_back(static_cast<WORD>(*s));
        t.push_back(0);
    };
    dword(kStyle);
    dword(0);                     // extended style
    t.push_back(0);               // controls: made in WM_INITDIALOG
    t.push_back(0);               // x
    t.push_back(0);               // y
    t.push_back(kWidth);
    t.push_back(kTop + kRowHeight);
    t.push_back(0);               // no menu
    t.push_back(0);               // the dialog class
    text(kCaption);
    t.push_back(8);               // the font's size in points
    text(L"MS Shell Dlg");
    return t;
}

void SetText(HWND dialog, int id, const std::wstring& text) {
    HWND control = GetDlgItem(dialog, id);
    if (!control) return;
    // The text is set only when it differs, which spares the control a repaint at each refresh.
    // The buffer holds 511 characters and the terminator, so a text of 511 or more is set whatever
    // the comparison would say: what was read back may be cut short.
    wchar_t current[512];
    const int n = GetWindowTextW(control, current, 512);
    if (text.size() < 511 && text.compare(0, std::wstring::npos, current, static_cast<size_t>(n)) == 0) return;
    SetWindowTextW(control, text.c_str());
}

void Show(HWND dialog, int id, bool show) {
    HWND control = GetDlgItem(dialog, id);
    // The control's own style, not IsWindowVisible: the window is filled before it is shown.
    const bool shown = control && (GetWindowLongPtrW(control, GWL_STYLE) & WS_VISIBLE) != 0;
    if (control && shown != show) ShowWindow(control, show ? SW_SHOWNA : SW_HIDE);
}

void Enable(HWND dialog, int id, bool enable) {
    HWND control = GetDlgItem(dialog, id);
    if (control && (IsWindowEnabled(control) != FALSE) != enable) EnableWindow(control, enable);
}

RECT DialogRect(HWND dialog, int x, int y, int cx, int cy) {
    RECT r{x, y, x + cx, y + cy};
    MapDialogRect(dialog, &r);
    return r;
}

// An operation that moves no bytes gives "item 3"; one that does gives the current item's figures,
// and from the second item on also the item's number and the total. With items at 0 there is
// nothing to give figures for, and the text is empty.
std::wstring BytesText(const TransferRow& row) {
    if (row.state == TransferState::Failed) return row.detail;
    if (row.state == TransferState::Waiting) return L"";
    if (!row.movesBytes) return row.items ? L"item " + std::to_wstring(row.items) : L"";
    if (row.items == 0) return L"";
    std::wstring text = FormatBytes(row.itemDone) + L" of " + FormatBytes(row.itemSize);
    if (row.items > 1) text += L" (item " + std::to_wstring(row.items) + L", " + FormatBytes(row.totalDone) + L" in all)";
    return text;
}

// Explorer on the folder: explorer.exe itself, so that the folder opens in Explorer whatever the
// folder class's verbs say.
void OpenFolder(const std::wstring& folder) {
    if (folder.empty()) return;
    // The quotes keep a path with blanks, such as D:\My Files, together as one argument.
    const std::wstring argument = L"\"" + folder + L"\"";
    ShellExecuteW(nullptr, L"open", L"explorer.exe", argument.c_str(), nullptr, SW_SHOWNORMAL);
}

}  // namespace

// The thread starts in the body, when the members Run uses are already initialised. Only a
// reference to the queue is kept, so the queue must outlive this object.
TransfersWindow::TransfersWindow(TransferQueue& queue) : m_queue(queue), m_shown(kSlots, 0), m_shownFolders(kSlots) {
    // Manual reset: once set, the event stays set, so the thread sees it whenever it next waits.
    m_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_stop) throw std::bad_alloc();
    try {
        m_thread = std::thread([this] {
            try {
                Run();
            } catch (...) {
                // Nothing may leave the thread; the transfers go on without their window.
            }
        });
    } catch (...) {
        // A constructor that throws gets no destructor call, so the event has to be closed here.
        CloseHandle(m_stop);
        throw;
    }
}

void TransfersWindow::ShowNow() {
    m_showRequested = true;   // taken by the window's thread at its next refresh
}

TransfersWindow::~TransfersWindow() {
    // The order matters: the thread waits on m_stop, so the handle may be closed only after the
    // join. This must not run on the window's own thread, which cannot join itself.
    SetEvent(m_stop);
    if (m_thread.joinable()) m_thread.join();
    CloseHandle(m_stop);
}

void TransfersWindow::Run() {
    HWND dialog = nullptr;
    ULONGLONG lastRefresh = 0;
    for (;;) {
        // Wakes for the stop event, for a message or after 100 ms, whichever comes first. ShowNow
        // only sets a flag, so its request can wait that long.
        if (MsgWaitForMultipleObjects(1, &m_stop, FALSE, static_cast<DWORD>(kRefreshEveryMs), QS_ALLINPUT) == WAIT_OBJECT_0)
            break;
        MSG msg;
        // The queue is emptied completely, because the wait above wakes only for input that has
        // arrived since the queue was last looked at.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (dialog && IsDialogMessageW(dialog, &msg)) continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // Proc destroys the window on WM_CLOSE and cannot reach this local handle, so the loop
        // finds out here. The test has to come before the show request, which would otherwise be
        // spent on a dead handle.
        if (dialog && !IsWindow(dialog)) dialog = nullptr, m_pinned = false;   // closed by the user
        if (m_showRequested.exchange(false)) {
            if (!dialog) dialog = Create();
            if (dialog) {
                m_pinned = true;
                m_dismissed = false;
                Refresh(dialog);
                ShowWindow(dialog, SW_SHOWNORMAL);
                SetForegroundWindow(dialog);
            }
        }
        const ULONGLONG now = GetTickCount64();
        if (now - lastRefresh < kRefreshEveryMs) continue;
        lastRefresh = now;
        if (!dialog) {
            // After a dismissal the queue is given the newest id the window had taken in, so that
            // only later rows count; 0 stands for no dismissal.
            if (!m_queue.ShouldShow(m_dismissed ? m_dismissedUpTo : 0)) continue;
            dialog = Create();
            if (!dialog) continue;
            Refresh(dialog);
            // A window that comes by itself is shown without activation and does not take the
            // keyboard from the user's work; one asked for through ShowNow is brought to the front
            // instead.
            ShowWindow(dialog, SW_SHOWNOACTIVATE);
            continue;
        }
        Refresh(dialog);
        // m_rowCount is what the Refresh just above found. If that one ran out of memory the old
        // count stands, so the window does not vanish for want of figures.
        if (m_rowCount == 0 && !m_pinned) {
            DestroyWindow(dialog);
            dialog = nullptr;
        }
    }
    // Only the thread that created a window can destroy it, so this is done here and not in the
    // destructor.
    if (dialog) DestroyWindow(dialog);
}

HWND TransfersWindow::Create() {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    static const std::vector<WORD> kTemplate = DialogTemplate();
    // A new window starts at the first row. The -1 below matches no slot count, so the first
    // Refresh is sure to fit the height.
    m_first = 0;
    m_shownSlots = -1;
    std::fill(m_shown.begin(), m_shown.end(), 0);
    return CreateDialogIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(kTemplate.data()),
                                      nullptr, Proc, reinterpret_cast<LPARAM>(this));
}

void TransfersWindow::Refresh(HWND dialog) {
    std::vector<TransferRow> rows;
    try {
        rows = m_queue.Rows();
    } catch (...) {
        return;   // no memory for the figures: the window shows the last ones a little longer
    }
    m_rowCount = rows.size();
    // Kept for WM_CLOSE, which stores it as the limit of what the user has dismissed. It only
    // grows, even when rows leave the queue.
    for (const auto& row : rows) m_newestId = std::max(m_newestId, row.id);
    // Rows may have gone since the last scroll: with 10 rows and m_first at 5, 5 + 6 exceeds 10
    // and m_first falls back to 4, the last position that fills all six slots.
    if (m_first + kSlots > rows.size()) m_first = rows.size() > kSlots ? rows.size() - kSlots : 0;

    // With 10 rows the range is 0 to 9 and the page 6, which lets the thumb reach 4, the same
    // limit OnScroll uses. With six rows or fewer Windows hides the bar.
    SCROLLINFO scroll{sizeof scroll, SIF_RANGE | SIF_PAGE | SIF_POS, 0, static_cast<int>(rows.size()) - 1, kSlots,
                      static_cast<int>(m_first), 0};
    if (rows.empty()) scroll.nMax = 0;
    SetScrollInfo(dialog, SB_VERT, &scroll, TRUE);

    // The window is as high as its rows, up to kSlots of them.
    const int slots = std::clamp(static_cast<int>(rows.size()), 1, kSlots);
    if (slots != m_shownSlots) {
        m_shownSlots = slots;
        RECT r = DialogRect(dialog, 0, 0, kWidth, kTop + slots * kRowHeight);
        AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongPtrW(dialog, GWL_STYLE)), FALSE,
                           static_cast<DWORD>(GetWindowLongPtrW(dialog, GWL_EXSTYLE)));
        // AdjustWindowRectEx leaves the scroll bar out of its sum, so its width is added by hand.
        r.right += GetSystemMetrics(SM_CXVSCROLL);
        SetWindowPos(dialog, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

    for (int slot = 0; slot < kSlots; ++slot) {
        const size_t index = m_first + static_cast<size_t>(slot);
        const bool used = index < rows.size();
        // Buttons act on these ids and not on positions, so a press still means the row the user
        // saw even if the queue has changed since.
        m_shown[static_cast<size_t>(slot)] = used ? rows[index].id : 0;
        m_shownFolders[static_cast<size_t>(slot)] = used ? rows[index].localFolder : std::wstring();
        if (!used) {
            for (const Part& part : kParts) Show(dialog, IDC_TRANSFER(slot, part.part), false);
            continue;
        }
        const TransferRow& row = rows[index];
        const bool running = row.state == TransferState::Running;
        const bool failed = row.state == TransferState::Failed;
        SetText(dialog, IDC_TRANSFER(slot, IDC_TRANSFER_OPERATION), row.operation);
        SetText(dialog, IDC_TRANSFER(slot, IDC_TRANSFER_ITEM), row.item);
        SetText(dialog, IDC_TRANSFER(slot, IDC_TRANSFER_STATE),
                row.cancelling ? std::wstring(L"cancelling") : std::wstring(TransferStateText(row.state)));
        SetText(dialog, IDC_TRANSFER(slot, IDC_TRANSFER_BYTES), BytesText(row));
        const bool timed = running && row.movesBytes;
        SetText(dialog, IDC_TRANSFER(slot, IDC_TRANSFER_SPEED), timed ? FormatSpeed(row.bytesPerSecond) : L"");
        // itemDone is capped at itemSize so that the subtraction cannot go below zero.
        SetText(dialog, IDC_TRANSFER(slot, IDC_TRANSFER_LEFT),
                timed ? FormatTimeLeft(row.itemSize - std::min(row.itemDone, row.itemSize), row.bytesPerSecond) : L"");
        int bar = 0;
        // A finished row shows a full bar even if its size was 0. Otherwise 3 MB of 12 MB gives
        // 250 of the 1000 steps.
        if (row.state == TransferState::Done) bar = kBarRange;
        else if (row.movesBytes && row.itemSize)
            bar = static_cast<int>(std::min(row.itemDone, row.itemSize) * kBarRange / row.itemSize);
        SendDlgItemMessageW(dialog, IDC_TRANSFER(slot, IDC_TRANSFER_BAR), PBM_SETPOS, static_cast<WPARAM>(bar), 0);
        Enable(dialog, IDC_TRANSFER(slot, IDC_TRANSFER_CANCEL),
               (running || row.state == TransferState::Waiting) && !row.cancelling);
        // A failed row's reason takes the place of the figures it no longer has.
        const RECT bytes = DialogRect(dialog, 7, kTop + slot * kRowHeight + 22, failed ? kDetailWidth : 125, 9);
        SetWindowPos(GetDlgItem(dialog, IDC_TRANSFER(slot, IDC_TRANSFER_BYTES)), nullptr, 0, 0, bytes.right - bytes.left,
                     bytes.bottom - bytes.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        // This needs the state Done and Retry needs Failed, so Open folder and Retry are never
        // shown together; Cancel gives way to Open folder below.
        const bool openable = row.state == TransferState::Done && !row.localFolder.empty();
        for (const Part& part : kParts) {
            bool show = true;
            if (part.part == IDC_TRANSFER_RETRY) show = failed;
            if (part.part == IDC_TRANSFER_CANCEL) show = !openable;
            if (part.part == IDC_TRANSFER_OPEN_FOLDER) show = openable;
            if (part.part == IDC_TRANSFER_SPEED || part.part == IDC_TRANSFER_LEFT) show = !failed;
            if (part.part == IDC_TRANSFER_BAR) show = row.movesBytes;   // a delete moves no bytes
            Show(dialog, IDC_TRANSFER(slot, part.part), show);
        }
    }
}

void TransfersWindow::OnCommand(HWND dialog, int id) {
    const int first = IDC_TRANSFER_ROW;
    // The id is taken apart the way it was put together: the quotient is the slot, the remainder
    // the part. Ids outside the rows' block are ignored.
    if (id < first || id >= first + kSlots * IDC_TRANSFER_STRIDE) return;
    const int slot = (id - first) / IDC_TRANSFER_STRIDE;
    const int part = (id - first) % IDC_TRANSFER_STRIDE;
    const uint64_t row = m_shown[static_cast<size_t>(slot)];
    if (row == 0) return;
    if (part == IDC_TRANSFER_OPEN_FOLDER) {
        OpenFolder(m_shownFolders[static_cast<size_t>(slot)]);
        return;
    }
    if (part == IDC_TRANSFER_CANCEL) m_queue.Cancel(row);
    else if (part == IDC_TRANSFER_RETRY) m_queue.Retry(row);
    else return;
    // Shows the effect at once instead of at the next timed refresh.
    Refresh(dialog);
}

void TransfersWindow::OnScroll(HWND dialog, WPARAM wParam) {
    // The furthest first row that still fills the slots. The cases below may run past it, since
    // the result is cut to it at the end.
    const size_t most = m_rowCount > kSlots ? m_rowCount - kSlots : 0;
    size_t first = m_first;
    switch (LOWORD(wParam)) {
    case SB_LINEUP: first = first > 0 ? first - 1 : 0; break;
    case SB_LINEDOWN: ++first; break;
    case SB_PAGEUP: first = first > kSlots ? first - kSlots : 0; break;
    case SB_PAGEDOWN: first += kSlots; break;
    case SB_TOP: first = 0; break;
    case SB_BOTTOM: first = most; break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION: {
        // The position packed into wParam has only 16 bits; SIF_TRACKPOS gives the full one.
        SCROLLINFO info{sizeof info, SIF_TRACKPOS};
        if (GetScrollInfo(dialog, SB_VERT, &info)) first = static_cast<size_t>(std::max(info.nTrackPos, 0));
        break;
    }
    default: return;
    }
    m_first = std::min(first, most);
    Refresh(dialog);
}

INT_PTR CALLBACK TransfersWindow::Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Messages that arrive before WM_INITDIALOG has stored the pointer find null here, which is
    // why the later cases test self.
    auto* self = reinterpret_cast<TransfersWindow*>(GetWindowLongPtrW(dialog, DWLP_USER));
    try {
        switch (message) {
        case WM_INITDIALOG: {
            self = reinterpret_cast<TransfersWindow*>(lParam);
            SetWindowLongPtrW(dialog, DWLP_USER, lParam);
            const HFONT font = reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0));
            const HINSTANCE instance = GetModuleHandleW(nullptr);
            for (int slot = 0; slot < kSlots; ++slot) {
                for (const Part& part : kParts) {
                    const RECT r = DialogRect(dialog, part.x, kTop + slot * kRowHeight + part.y, part.cx, part.cy);
                    HWND control = CreateWindowExW(0, part.windowClass, part.text, WS_CHILD | part.style, r.left, r.top,
                                                   r.right - r.left, r.bottom - r.top, dialog,
                                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_TRANSFER(slot, part.part))),
                                                   instance, nullptr);
                    // The dialog hands its font only to the controls of its template; those made
                    // here would keep the system font.
                    if (control && font) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
                }
                SendDlgItemMessageW(dialog, IDC_TRANSFER(slot, IDC_TRANSFER_BAR), PBM_SETRANGE32, 0, kBarRange);
            }
            return FALSE;   // no control takes the focus: the window shows without taking it
        }
        case WM_COMMAND:
            if (!self) break;
            // Esc arrives as IDCANCEL by way of IsDialogMessageW and closes the window; the rows'
            // own Cancel buttons carry the ids of their slots.
            if (LOWORD(wParam) == IDCANCEL) {
                SendMessageW(dialog, WM_CLOSE, 0, 0);
                return TRUE;
            }
            self->OnCommand(dialog, LOWORD(wParam));
            return TRUE;
        case WM_VSCROLL:
            if (!self) break;
            self->OnScroll(dialog, wParam);
            return TRUE;
        case WM_CLOSE:
            // Only hidden: the transfers go on, each has its own Cancel. The next operation
            // brings the window back.
            if (self) {
                // The mark stays until ShowNow's request clears it in Run.
                self->m_dismissed = true;
                self->m_dismissedUpTo = self->m_newestId;
            }
            DestroyWindow(dialog);
            return TRUE;
        }
    } catch (...) {
        // Nothing may leave a window procedure; the next refresh shows the rows as they are.
    }
    return FALSE;
}

}  // namespace tarven::companion
