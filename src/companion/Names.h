// Names between S3 and Windows: which key components the directory store can hold on disk, and
// the staging name under which an item is written to a PC directory (the extension stages its
// placeholders under the same name, so both sides must use this one rule).
#pragma once

#include <string>

namespace tarven::companion {

// CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 (and the superscript-digit forms Windows also
// reserves), with or without an extension, in any letter case.
bool IsReservedDeviceName(const std::wstring& name);

// Why a key component cannot be a file or folder name under the store's root, or empty when it
// can. Refused: empty, "." and "..", backslash, colon, control characters, the wildcard and
// quoting characters Windows never holds (* ? " < > |), trailing dots or blanks (Windows would
// strip them and reach another name: ".. " is ".."), and reserved device names.
std::wstring WhyNotStorable(const std::wstring& component);

// The item's name with \ / : * ? " < > | and control characters as '_', trailing dots and blanks
// as '_', an empty name, "." or ".." as "_", and a reserved device name with a leading '_'.
std::wstring StagingName(const std::wstring& name);

}  // namespace tarven::companion
