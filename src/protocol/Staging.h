// The user's staging folder and the one rule by which an S3 name becomes a file name in it. The
// extension creates the placeholder under this name and the companion writes the downloaded item
// under the same name, so the file the drop place receives is the file the companion filled.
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

// \ / : * ? " < > |, the control characters and DEL: what no file name holds.
bool IsForbiddenInFileName(wchar_t c) noexcept;

// CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 and the superscript-digit forms Windows reserves as
// well (COM¹-COM³, LPT¹-LPT³), with or without an extension, in any letter case, trailing blanks
// of the part before the first dot ignored ("con .txt" is CON).
bool IsReservedDeviceName(std::wstring_view name);

// Each character IsForbiddenInFileName becomes "_"; trailing dots and blanks
// become "_"; an empty name, "." or ".." is "_"; a reserved device name (IsReservedDeviceName)
// gets a leading "_".
std::wstring StagingName(std::wstring_view name);

// Removes a file or a folder tree. A link (a junction, a symbolic link, any reparse point) is
// removed as a link: nothing it points to is entered or touched. What cannot be removed stays.
void RemoveStagedTree(const std::wstring& path) noexcept;

// Removes everything in the current user's staging folder except the folders a live data object
// still holds (without delete sharing): what an Explorer that crashed or was killed left there.
void SweepStagingDirectory() noexcept;

// Empty when `path` may receive a download: an absolute drive path ("X:\...") that is the user's
// staging folder or lies below it, compared component by component, without case, after the
// path is made canonical. Otherwise the reason it may not, for the user to read. A relative
// path, "." or ".." components, a stream name, a device path (\\?\, \\.\) and a network path
// (\\server\share) are never accepted.
std::wstring WhyNotStagingTarget(const std::wstring& path);

}  // namespace tarven
