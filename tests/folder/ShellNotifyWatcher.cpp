/*
 * Collects shell change notifications through a window that is never shown. The constructor
 * creates the window, ties it to the object and registers it; WindowProc then copies each event
 * into m_received and runs the hook. A failed step leaves m_registration at 0, so Registered()
 * should be checked first.
 */
#include "folder/ShellNotifyWatcher.h"

#include "pidl/PidlManager.h"

namespace tarven::test {

namespace {
constexpr UINT kNotifyMessage = WM_APP + 40;
constexpr wchar_t kClassName[] = L"TarvenTestShellNotifyWatcher";

std::vector<BYTE> ListBytes(LPCITEMIDLIST pidl) {
    if (!pidl) return {};
    const UINT size = ILGetSize(reinterpret_cast<PCUIDLIST_RELATIVE>(pidl));   // counts the 2-byte end
    const BYTE* bytes = reinterpret_cast<const BYTE*>(pidl);
    return std::vector<BYTE>(bytes, bytes + size);
}
}  // namespace

ShellNotifyWatcher::ShellNotifyWatcher() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    // The result is not checked: for a second watcher in the process the class already exists, and
    // CreateWindowExW uses it.
    RegisterClassW(&wc);
    m_window = CreateWindowExW(0, kClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    if (!m_window) return;
    // Messages sent during creation come before this, find a null self and go to DefWindowProcW.
    SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

    LPITEMIDLIST desktop = nullptr;
    if (FAILED(SHGetSpecialFolderLocation(nullptr, CSIDL_DESKTOP, &desktop))) return;
    SHChangeNotifyEntry entry{desktop, TRUE};
    m_registration = SHChangeNotifyRegister(m_window, SHCNRF_ShellLevel | SHCNRF_NewDelivery,
                                            SHCNE_ALLEVENTS, kNotifyMessage, 1, &entry);
    CoTaskMemFree(desktop);
}

ShellNotifyWatcher::~ShellNotifyWatcher() {
    if (m_registration) SHChangeNotifyDeregister(m_registration);
    if (m_window) DestroyWindow(m_window);
}

LRESULT CALLBACK ShellNotifyWatcher::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<ShellNotifyWatcher*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == kNotifyMessage && self) {
        PIDLIST_ABSOLUTE* pidls = nullptr;
        LONG event = 0;
        // With SHCNRF_NewDelivery wParam is a memory handle and lParam a process id, not the
        // identifiers themselves.
        HANDLE lock = SHChangeNotification_Lock(reinterpret_cast<HANDLE>(wParam), static_cast<DWORD>(lParam),
                                                &pidls, &event);
        if (lock) {
            ShellNotification n;
            n.event = event;
            if (pidls) {
                // Copied because the identifiers belong to the locked block and are gone after the
                // unlock.
                n.item1 = ListBytes(reinterpret_cast<LPCITEMIDLIST>(pidls[0]));
                n.item2 = pidls[1] != nullptr;
            }
            SHChangeNotification_Unlock(lock);
            self->m_received.push_back(n);
            // Runs after the push, so a hook that looks at Received() already finds this event
            // there.
            if (self->m_hook) self->m_hook(self->m_received.back());
        }
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace tarven::test
