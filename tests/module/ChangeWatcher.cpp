/*
 * Collects shell change notifications through a message-only window. The constructor creates the
 * window, stores the object's pointer in it and registers it for shell events; the window
 * procedure then unpacks a notification and appends it to the object's list. Taking the events
 * first dispatches what is still queued, then swaps the list out, so construct, drain and destroy
 * a watcher on one thread.
 */
#include "ChangeWatcher.h"

namespace tarven::test {

namespace {
constexpr UINT kNotifyMessage = WM_APP + 17;
constexpr wchar_t kClassName[] = L"TarvenTestChangeWatcher";
}  // namespace

ChangeWatcher::ChangeWatcher() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = WndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    RegisterClassW(&wc);   // a second watcher finds the class registered already
    m_hwnd = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    if (!m_hwnd) return;
    SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // A null identifier watches everything.
    SHChangeNotifyEntry entry{nullptr, TRUE};
    m_id = SHChangeNotifyRegister(m_hwnd, SHCNRF_ShellLevel | SHCNRF_InterruptLevel | SHCNRF_NewDelivery,
                                  SHCNE_ALLEVENTS, kNotifyMessage, 1, &entry);
}

ChangeWatcher::~ChangeWatcher() {
    // Deregistering comes first so that the shell no longer has this window as a target when it is
    // destroyed.
    if (m_id) SHChangeNotifyDeregister(m_id);
    if (m_hwnd) DestroyWindow(m_hwnd);
}

std::vector<ChangeWatcher::Event> ChangeWatcher::Take() {
    MSG msg;
    while (m_hwnd && PeekMessageW(&msg, m_hwnd, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    std::vector<Event> events;
    events.swap(m_events);
    return events;
}

LRESULT CALLBACK ChangeWatcher::WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<ChangeWatcher*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg != kNotifyMessage || !self) return DefWindowProcW(hwnd, msg, wParam, lParam);
    PIDLIST_ABSOLUTE* pidls = nullptr;
    LONG event = 0;
    HANDLE lock = SHChangeNotification_Lock(reinterpret_cast<HANDLE>(wParam), static_cast<DWORD>(lParam), &pidls,
                                            &event);
    if (!lock) return 0;
    Event e{event, {}};
    if (pidls && pidls[0]) {
        const BYTE* bytes = reinterpret_cast<const BYTE*>(pidls[0]);
        // The bytes are copied because the list belongs to the lock and may not be read after the
        // unlock below.
        e.item1.assign(bytes, bytes + ILGetSize(pidls[0]));
    }
    SHChangeNotification_Unlock(lock);
    self->m_events.push_back(std::move(e));
    return 0;
}

}  // namespace tarven::test
