#include "module/Messages.h"

namespace tarven {

int ShowMessageBox(const wchar_t* text, const wchar_t* caption, UINT flags) noexcept {
    // No owner: only for the diagnostics of conditions normal use never meets, which come from
    // code with no window at hand. What the user is asked or told goes through
    // ShowMessageBoxOwned, so that it is modal over the window it belongs to.
    const int pressed = MessageBoxW(nullptr, text ? text : L"", caption ? caption : L"", flags);
    // Wine without a display answers -1 at once; callers only know 0 for "no box".
    return pressed > 0 ? pressed : 0;
}

int ShowMessageBoxOwned(HWND owner, const wchar_t* text, const wchar_t* caption, UINT flags) noexcept {
    // The box belongs to the window's top-level frame: that is what a modal box disables.
    HWND frame = owner && IsWindow(owner) ? GetAncestor(owner, GA_ROOT) : nullptr;
    const int pressed = MessageBoxW(frame, text ? text : L"", caption ? caption : L"", flags);
    return pressed > 0 ? pressed : 0;
}

void ShowRefusal(HWND owner, const std::wstring& words) noexcept {
    ShowMessageBoxOwned(owner, words.c_str(), words.c_str(), MB_OK);
}

}  // namespace tarven
