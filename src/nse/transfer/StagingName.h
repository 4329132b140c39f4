// The one rule by which an S3 name becomes a file name in the staging directory. The extension
// creates the placeholder under this name and the companion writes the downloaded item under
// the same name, so the file the drop place receives is the file the companion filled.
//
// An S3 key may hold characters Windows forbids in file names, and a hostile key such as
// "..\..\Windows\x.dll" must never reach outside the staging directory.
#pragma once

#include <string>
#include <string_view>

namespace tarven {

inline constexpr wchar_t kStagingDirectory[] = L"C:\\Temp\\";

// Each of \ / : * ? " < > | and every control character becomes "_"; trailing dots and blanks
// become "_"; an empty name, "." or ".." is "_"; a reserved device name (CON, PRN, AUX, NUL,
// COM1-COM9, LPT1-LPT9, with or without an extension) gets a leading "_".
std::wstring StagingName(std::wstring_view name);

}  // namespace tarven
