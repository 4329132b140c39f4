// Every message box of the extension goes through this one function: no owner window, the
// caller's text, caption and flags; returns the button pressed (0 when no box could be shown).
#pragma once

#include <windows.h>

namespace tarven {

int ShowMessageBox(const wchar_t* text, const wchar_t* caption, UINT flags) noexcept;

// The same box owned by `owner` when it is still a window (the view a piece of background work
// was started from), else without an owner. May be called from any thread.
int ShowMessageBoxOwned(HWND owner, const wchar_t* text, const wchar_t* caption, UINT flags) noexcept;

}  // namespace tarven
