// The companion's icon in the notification area and its menu: Open Tarven S3, Transfers,
// Account..., Trace monitor, About and Quit; a double-click opens Tarven S3; the tooltip names
// the account in use and whether it answers. The icon lives on a hidden top-level window of the
// main thread (class kNotifyWindowClass): the menu's commands are WM_COMMAND messages to it, so
// that they can be sent from elsewhere as well, and it hears "TaskbarCreated", which Explorer
// broadcasts when it starts again, to put the icon back.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace tarven::companion {

inline constexpr wchar_t kNotifyWindowClass[] = L"TarvenCompanionNotify";

struct NotifyCommands {
    std::function<void()> open, transfers, account, traceMonitor, about, quit;
};

class NotifyIcon {
public:
    // Makes the window; the icon is added by Add.
    explicit NotifyIcon(NotifyCommands commands);
    ~NotifyIcon();   // removes the icon
    NotifyIcon(const NotifyIcon&) = delete;
    NotifyIcon& operator=(const NotifyIcon&) = delete;

    HWND Window() const noexcept { return m_window; }
    // Adds the icon (NIM_ADD). False when the shell has no notification area to take it.
    bool Add();
    bool Added() const noexcept { return m_added; }
    // The tooltip (at most 127 characters are shown).
    void SetTip(const std::wstring& tip);
    // A notification beside the icon (a balloon); nothing when the icon is not there.
    void Notify(const std::wstring& title, const std::wstring& text, bool failed);
    // The same two from any thread, by the icon's window (Window()): carried out on its thread;
    // nothing once the window is gone.
    static void PostTip(HWND window, const std::wstring& tip);
    static void PostNotify(HWND window, const std::wstring& title, const std::wstring& text, bool failed);

private:
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void ShowMenu();
    NOTIFYICONDATAW Data(UINT flags) const;

    NotifyCommands m_commands;
    HWND m_window = nullptr;
    HICON m_icon = nullptr;
    UINT m_taskbarCreated = 0;
    bool m_added = false;
    std::wstring m_tip = L"Tarven Companion";
};

// The version of this program from its version block ("1.4.0.121"); empty when it has none.
std::wstring ProgramVersion();

}  // namespace tarven::companion
