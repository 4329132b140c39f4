/*
 * Runs the notification-area icon through one hidden window whose procedure finds its NotifyIcon
 * in the window's user data and passes messages to Handle. Shell events, menu choices and texts
 * posted from other threads all arrive there as messages, so the icon's state is touched on the
 * window's thread and needs no lock. The constructor makes only the window; Add must succeed
 * before balloons or tooltip changes reach the shell, and m_added records whether it did. At the
 * end, a separate function reads the program's version resource.
 */
#include "NotifyIcon.h"

#include "Resources.h"

#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <new>
#include <vector>

namespace tarven::companion {

namespace {

constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kIconId = 1;
constexpr UINT kPosted = WM_APP + 2;   // lParam: a Posted the window takes over

// Carries the arguments of SetTip or Notify across threads. With notify false, tipOrTitle is the
// tooltip, and text and failed are not read.
struct Posted {
    bool notify;
    std::wstring tipOrTitle, text;
    bool failed;
};

// Cuts text to fit a fixed shell field and always ends it with a null. N comes from the array
// itself: the 128-character szTip takes at most 127 characters, so a 200-character tip loses its
// last 73.
template <size_t N>
void Copy(wchar_t (&target)[N], const std::wstring& text) {
    const size_t n = std::min(text.size(), N - 1);
    std::wmemcpy(target, text.data(), n);
    target[n] = L'\0';
}

}  // namespace

NotifyIcon::NotifyIcon(NotifyCommands commands) : m_commands(std::move(commands)) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{sizeof windowClass};
    windowClass.lpfnWndProc = Proc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kNotifyWindowClass;
    RegisterClassExW(&windowClass);   // already registered: the same class serves
    m_icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_COMPANION), IMAGE_ICON,
                                           GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    if (!m_icon) m_icon = LoadIconW(nullptr, IDI_APPLICATION);
    m_taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    // A top-level window, never shown: a message-only window would not hear TaskbarCreated.
    m_window = CreateWindowExW(0, kNotifyWindowClass, L"Tarven Companion", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                               instance, this);
    if (!m_window) throw std::bad_alloc();
}

NotifyIcon::~NotifyIcon() {
    // The shell knows the icon by its window and id, so it is removed while the window still
    // exists.
    if (m_added) {
        NOTIFYICONDATAW data = Data(0);
        Shell_NotifyIconW(NIM_DELETE, &data);
    }
    if (m_window) DestroyWindow(m_window);
    if (m_icon) DestroyIcon(m_icon);
}

// Fills in the window and id that name this icon to the shell; Add and later changes must use the
// same pair. Members whose flag is not in flags are ignored by the shell.
NOTIFYICONDATAW NotifyIcon::Data(UINT flags) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = m_window;
    data.uID = kIconId;
    data.uFlags = flags;
    return data;
}

bool NotifyIcon::Add() {
    // NIF_SHOWTIP is needed because version 4, chosen below, otherwise suppresses the standard
    // tooltip.
    NOTIFYICONDATAW data = Data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    data.uCallbackMessage = kIconMessage;
    data.hIcon = m_icon;
    Copy(data.szTip, m_tip);
    m_added = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
    if (m_added) {
        // Version 4: the event comes in LOWORD(lParam), the menu key and Shift+F10 as WM_CONTEXTMENU.
        data.uVersion = NOTIFYICON_VERSION_4;
        Shell_NotifyIconW(NIM_SETVERSION, &data);
    }
    return m_added;
}

void NotifyIcon::SetTip(const std::wstring& tip) {
    // Kept even without an icon, so that a later Add, including the one after Explorer restarts,
    // shows the latest tip.
    m_tip = tip;
    if (!m_added) return;
    NOTIFYICONDATAW data = Data(NIF_TIP | NIF_SHOWTIP);
    Copy(data.szTip, m_tip);
    Shell_NotifyIconW(NIM_MODIFY, &data);
}

void NotifyIcon::Notify(const std::wstring& title, const std::wstring& text, bool failed) {
    if (!m_added) return;
    NOTIFYICONDATAW data = Data(NIF_INFO);
    Copy(data.szInfoTitle, title);
    Copy(data.szInfo, text);
    data.dwInfoFlags = failed ? NIIF_ERROR : NIIF_INFO;
    Shell_NotifyIconW(NIM_MODIFY, &data);
}

void NotifyIcon::PostTip(HWND window, const std::wstring& tip) {
    auto posted = std::make_unique<Posted>(Posted{false, tip, {}, false});
    // Once posted, the block belongs to the window, and Handle frees it. If posting fails, release
    // is not called and the unique_ptr frees it here.
    if (PostMessageW(window, kPosted, 0, reinterpret_cast<LPARAM>(posted.get()))) posted.release();
}

void NotifyIcon::PostNotify(HWND window, const std::wstring& title, const std::wstring& text, bool failed) {
    auto posted = std::make_unique<Posted>(Posted{true, title, text, failed});
    if (PostMessageW(window, kPosted, 0, reinterpret_cast<LPARAM>(posted.get()))) posted.release();
}

void NotifyIcon::ShowMenu() {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    AppendMenuW(menu, MF_STRING, IDM_TRAY_OPEN, L"&Open Tarven S3");
    AppendMenuW(menu, MF_STRING, IDM_TRAY_TRANSFERS, L"&Transfers");
    AppendMenuW(menu, MF_STRING, IDM_TRAY_ACCOUNT, L"&Account...");
    AppendMenuW(menu, MF_STRING, IDM_TRAY_TRACE, L"Trace &monitor");
    AppendMenuW(menu, MF_STRING, IDM_TRAY_ABOUT, L"A&bout");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, IDM_TRAY_QUIT, L"&Quit");
    SetMenuDefaultItem(menu, IDM_TRAY_OPEN, FALSE);
    POINT at{};
    GetCursorPos(&at);
    // The window must be in front for the menu to close when the user clicks elsewhere.
    SetForegroundWindow(m_window);
    // Without TPM_RETURNCMD the choice comes back as a WM_COMMAND to m_window, so menu clicks and
    // commands sent from elsewhere take the same path in Handle.
    TrackPopupMenuEx(menu, TPM_RIGHTBUTTON, at.x, at.y, m_window, nullptr);
    // The customary partner of SetForegroundWindow for such menus: without it the next menu may
    // close as soon as it opens.
    PostMessageW(m_window, WM_NULL, 0, 0);
    DestroyMenu(menu);
}

LRESULT NotifyIcon::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    // The second test matters when registration failed and the id is 0: WM_NULL is also 0, and
    // ShowMenu posts one, which would otherwise add the icon again.
    if (message == m_taskbarCreated && m_taskbarCreated) {
        // Explorer started again: its notification area is new and empty.
        Add();
        return 0;
    }
    switch (message) {
    case kPosted: {
        // Takes ownership first, so the block is freed even if Notify or SetTip throws.
        std::unique_ptr<Posted> posted(reinterpret_cast<Posted*>(lParam));
        if (posted->notify) Notify(posted->tipOrTitle, posted->text, posted->failed);
        else SetTip(posted->tipOrTitle);
        return 0;
    }
    case kIconMessage:
        switch (LOWORD(lParam)) {
        case WM_LBUTTONDBLCLK:
            if (m_commands.open) m_commands.open();
            return 0;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
            ShowMenu();
            return 0;
        }
        return 0;
    case WM_COMMAND: {
        const std::function<void()>* command = nullptr;
        switch (LOWORD(wParam)) {
        case IDM_TRAY_OPEN: command = &m_commands.open; break;
        case IDM_TRAY_TRANSFERS: command = &m_commands.transfers; break;
        case IDM_TRAY_ACCOUNT: command = &m_commands.account; break;
        case IDM_TRAY_TRACE: command = &m_commands.traceMonitor; break;
        case IDM_TRAY_ABOUT: command = &m_commands.about; break;
        case IDM_TRAY_QUIT: command = &m_commands.quit; break;
        }
        // An unknown id leaves command null, and a command may have been left unset; calling an
        // empty std::function would throw.
        if (command && *command) (*command)();
        return 0;
    }
    }
    return DefWindowProcW(m_window, message, wParam, lParam);
}

LRESULT CALLBACK NotifyIcon::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* self = static_cast<NotifyIcon*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        // Set here because more messages arrive before CreateWindowExW returns, and Handle passes
        // m_window to DefWindowProcW.
        self->m_window = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<NotifyIcon*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Some messages, such as WM_GETMINMAXINFO, can come before WM_NCCREATE, when no object is
    // attached yet.
    if (!self) return DefWindowProcW(window, message, wParam, lParam);
    try {
        return self->Handle(message, wParam, lParam);
    } catch (...) {
        // Nothing may leave a window procedure; the command is simply not carried out.
        return 0;
    }
}

std::wstring ProgramVersion() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A result equal to the buffer size means the path was cut off, so it cannot be used to find
    // the file.
    if (n == 0 || n >= MAX_PATH) return {};
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0) return {};
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(path, 0, size, block.data())) return {};
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info ||
        length < sizeof *info)
        return {};
    return std::to_wstring(HIWORD(info->dwFileVersionMS)) + L"." + std::to_wstring(LOWORD(info->dwFileVersionMS)) + L"." +
           std::to_wstring(HIWORD(info->dwFileVersionLS)) + L"." + std::to_wstring(LOWORD(info->dwFileVersionLS));
}

}  // namespace tarven::companion
