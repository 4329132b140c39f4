// The user's staging folder and the one rule by which an S3 name becomes a file name in it. The extension
// creates the placeholder under this name and the companion writes the downloaded item under
// the same name, so the file the drop place receives is the file the companion filled.
//
// An S3 key may hold characters Windows forbids in file names, and a hostile key such as
// "..\..\Windows\x.dll" must never reach outside the staging directory.
#pragma once

#include <string>
#include <string_view>

namespace tarven {

// The current user's own staging folder, "%LOCALAPPDATA%\Tarven\Staging\" (with its trailing
// backslash), made with the user's default permissions when it is missing. No other user can
// plant or read a file in it. Empty when the user has no local application data folder.
std::wstring StagingDirectory();

// Each of \ / : * ? " < > | and every control character becomes "_"; trailing dots and blanks
// become "_"; an empty name, "." or ".." is "_"; a reserved device name (CON, PRN, AUX, NUL,
// COM1-COM9, LPT1-LPT9, with or without an extension) gets a leading "_".
std::wstring StagingName(std::wstring_view name);

}  // namespace tarven
