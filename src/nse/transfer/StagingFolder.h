// The user's staging folder at work: one folder of its own per selection, the test the companion
// makes before it writes a download, and the removal of what was staged.
//
// Each selection a data object carries is staged in a new folder below the staging folder
// ("...\Staging\<n>\name"), so the file the drop place receives still has the item's name and no
// two data objects ever share a placeholder. The data object holds its folder open without
// delete sharing while it lives: that is how the companion's start-up sweep tells a folder still
// in use from one a crashed Explorer left behind.
#pragma once

#include "module/Common.h"
#include "transfer/StagingName.h"

#include <string>

namespace tarven {

// Makes a new, empty folder for one selection below the staging folder. On success `folder` is
// its path with a trailing backslash and `hold` keeps it open (see above).
HRESULT NewStagingFolder(std::wstring& folder, unique_handle& hold) noexcept;

// Removes a file or a folder tree. A link (a junction, a symbolic link, any reparse point) is
// removed as a link: nothing it points to is entered or touched. What cannot be removed stays.
void RemoveStagedTree(const std::wstring& path) noexcept;

// Removes everything in the current user's staging folder except the folders a live data object
// still holds: what an Explorer that crashed or was killed left there.
void SweepStagingDirectory() noexcept;

// Empty when `path` may receive a download: an absolute drive path ("X:\...") that is the user's
// staging folder or lies below it, compared component by component, without case, after the
// path is made canonical. Otherwise the reason it may not, for the user to read. A relative
// path, "." or ".." components, a stream name, a device path (\\?\, \\.\) and a network path
// (\\server\share) are never accepted.
std::wstring WhyNotStagingTarget(const std::wstring& path);

}  // namespace tarven
