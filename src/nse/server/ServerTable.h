// What the COM server serves: its class table (the folder first, then the view; registration
// follows the same order) and the refresh of open views that registration asks for.
#pragma once

#include "module/S3Module.h"

namespace tarven {

// The module's creatable classes, in table order.
const ClassEntry* ServerClasses() noexcept;
size_t ServerClassCount() noexcept;

// Makes every open view of the extension, except `windowToLeaveOut` (null: none), re-list its
// folder. Null while the view's refresh is not part of the module.
using RefreshOpenViewsFn = void (*)(HWND windowToLeaveOut);
RefreshOpenViewsFn ServerRefreshOpenViews() noexcept;

}  // namespace tarven
