// Every message box of the extension goes through these functions: the caller's text,
// caption and flags; they return the button pressed (0 when no box could be shown). What the
// user is asked or told is owned; only diagnostics have no owner.
#pragma once

#include <windows.h>

#include <string>

namespace tarven {

int ShowMessageBox(const wchar_t* text, const wchar_t* caption, UINT flags) noexcept;

// The same box owned by the top-level window of `owner` when that is still a window (the window
// a command came from), else without an owner. May be called from any thread.
int ShowMessageBoxOwned(HWND owner, const wchar_t* text, const wchar_t* caption, UINT flags) noexcept;

// The companion's refusal of a command, in its own words as text and caption alike, with an OK
// button, owned as above.
void ShowRefusal(HWND owner, const std::wstring& words) noexcept;

}  // namespace tarven
