#include "support/ViewStandIns.h"

#include <mutex>

namespace tarven::test {

namespace {

constexpr wchar_t kOwnerProp[] = L"TarvenViewStandIns";

// Each class's window procedure finds its object through a window property. The real view
// registers "TarvenViewClass" for itself in the same module when a test program also hosts real
// views: a class of that name with another procedure is taken back (possible while none of its
// windows exists), and the view registers its own again the next time it makes a window.
void EnsureClass(const std::wstring& className, WNDPROC proc) {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW existing{};
    if (GetClassInfoW(instance, className.c_str(), &existing)) {
        if (existing.lpfnWndProc == proc) return;
        UnregisterClassW(className.c_str(), instance);
    }
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = instance;
    wc.lpszClassName = className.c_str();
    RegisterClassW(&wc);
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
