// The rules a new name for an item must meet before it is sent to the companion: what a user
// typed into a label edit (or a caller passed to SetNameOf) is checked here first, so that a
// name the store could never hold is refused with a sentence saying why, and nothing is asked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarven {

// Empty when `name` may be given to an item of a folder whose path ("bucket/folder", without
// the root marker) is `folderPathUnits` long; else the sentence shown to the user.
std::wstring WhyNameIsRefused(std::wstring_view name, size_t folderPathUnits);

}  // namespace tarven
