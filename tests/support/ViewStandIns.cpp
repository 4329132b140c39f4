#include "support/ViewStandIns.h"

#include <mutex>
#include <set>

namespace tarven::test {

namespace {

constexpr wchar_t kOwnerProp[] = L"TarvenViewStandIns";

// Classes are registered once per process; each one's window procedure finds its object
// through a window property.
void EnsureClass(const std::wstring& className, WNDPROC proc) {
    static std::mutex lock;
    static std::set<std::wstring> registered;
    std::lock_guard<std::mutex> guard(lock);
    if (registered.count(className)) return;
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = className.c_str();
    RegisterClassW(&wc);   // ERROR_CLASS_ALREADY_EXISTS is fine: same procedure
    registered.insert(className);
}

}  // namespace

ViewStandIns::~ViewStandIns() {
    // Children go with their parents; destroying in reverse order never touches a dead handle.
    for (auto it = m_windows.rbegin(); it != m_windows.rend(); ++it)
        if (IsWindow(*it)) DestroyWindow(*it);
}

HWND ViewStandIns::Frame(const std::wstring& className) {
    return Make(className, nullptr, WS_OVERLAPPEDWINDOW);
}

HWND ViewStandIns::Child(HWND parent, const std::wstring& className) {
    return Make(className, parent, WS_CHILD);
}

HWND ViewStandIns::Make(const std::wstring& className, HWND parent, DWORD style) {
    EnsureClass(className, WindowProc);
    HWND window = CreateWindowExW(0, className.c_str(), L"", style, 0, 0, 100, 100, parent, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    if (!window) return nullptr;
    SetPropW(window, kOwnerProp, this);
    m_windows.push_back(window);
    m_refreshes[window] = 0;
    return window;
}

int ViewStandIns::Refreshes(HWND window) const {
    const auto it = m_refreshes.find(window);
    return it == m_refreshes.end() ? 0 : it->second;
}

std::vector<WPARAM> ViewStandIns::Commands(HWND window) const {
    const auto it = m_commands.find(window);
    return it == m_commands.end() ? std::vector<WPARAM>{} : it->second;
}

LRESULT CALLBACK ViewStandIns::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && LOWORD(wParam) == 710 && HIWORD(wParam) == 0 && lParam == 0) {
        if (auto* self = static_cast<ViewStandIns*>(GetPropW(window, kOwnerProp))) {
            ++self->m_refreshes[window];
            if (self->m_hook) self->m_hook(window);
        }
        return 0;
    }
    if (message == WM_COMMAND && lParam == 0) {
        if (auto* self = static_cast<ViewStandIns*>(GetPropW(window, kOwnerProp)))
            self->m_commands[window].push_back(wParam);
        return 0;
    }
    if (message == WM_NCDESTROY) RemovePropW(window, kOwnerProp);
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace tarven::test
