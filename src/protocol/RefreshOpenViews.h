// Makes every open view of the extension, in every Explorer window of the desktop, re-read its
// folder: the only way the store's changes reach views other than the calling one.
#pragma once

#include <windows.h>

namespace tarven {

// The command a view window answers by re-listing its folder (WM_COMMAND, lParam 0).
inline constexpr WORD kRefreshViewCommand = 710;

// Sends the refresh to every view window (class "TarvenViewClass") inside a top-level Explorer
// window ("ExploreWClass", "CabinetWClass", and Wine's "ExplorerWClass"), one after another,
// except `leaveOut` (null: none is left out). Returns when each view has handled it; a view whose
// thread is hung, or that takes longer than `perViewTimeoutMs`, is not waited for (Wine drops a
// sent message whose time-out has passed, so such a view may miss this refresh).
void RefreshOpenViews(HWND leaveOut) noexcept;
void RefreshOpenViews(HWND leaveOut, UINT perViewTimeoutMs) noexcept;

// How long a refresh waits for one view of another thread by default.
inline constexpr UINT kRefreshViewTimeoutMs = 30000;

}  // namespace tarven
