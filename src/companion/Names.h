// Names between S3 and Windows: which key components the directory store can hold on disk. The
// reserved device names and the staging name under which an item is written to a PC directory
// are the rules the extension uses too (protocol/Staging.h): the extension stages its
// placeholders under the same name.
#pragma once

#include "protocol/Staging.h"

#include <string>

namespace tarven::companion {

// Why a key component cannot be a file or folder name under the store's root, or empty when it
// can. Refused: empty, "." and "..", backslash, colon, control characters, the wildcard and
// quoting characters Windows never holds (* ? " < > |), trailing dots or blanks (Windows would
// strip them and reach another name: ".. " is ".."), and reserved device names.
std::wstring WhyNotStorable(const std::wstring& component);

using tarven::IsForbiddenInFileName;
using tarven::IsReservedDeviceName;
using tarven::StagingName;

}  // namespace tarven::companion
