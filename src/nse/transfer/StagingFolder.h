// The user's staging folder at work: one folder of its own per selection. The folder itself,
// the staging name, the test the companion makes before it writes a download and the removal of
// what was staged are shared with the companion (protocol/Staging.h).
//
// Each selection a data object carries is staged in a new folder below the staging folder
// ("...\Staging\<n>\name"), so the file the drop place receives still has the item's name and no
// two data objects ever share a placeholder. The data object holds its folder open without
// delete sharing while it lives: that is how the companion's start-up sweep tells a folder still
// in use from one a crashed Explorer left behind.
#pragma once

#include "module/Common.h"
#include "protocol/Staging.h"

#include <string>

namespace tarven {

// Makes a new, empty folder for one selection below the staging folder. On success `folder` is
// its path with a trailing backslash and `hold` keeps it open (see above).
HRESULT NewStagingFolder(std::wstring& folder, unique_handle& hold) noexcept;

}  // namespace tarven
