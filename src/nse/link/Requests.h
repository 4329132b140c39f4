// The request vocabulary: the commands, the record that describes one command, the two S3 path
// forms, and the exact text of every request the extension sends to the companion.
#pragma once

#include "link/ItemRecord.h"

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarven {

enum CommandId : int {
    CmdNone = 0,
    CmdError = 1,
    CmdList = 2,
    CmdPCToS3 = 3,
    CmdS3ToPC = 4,
    CmdS3ToS3 = 5,
    CmdS3MkDir = 6,
    CmdS3Delete = 7,
    CmdS3ReadACL = 8,
    CmdS3WriteACL = 9,
    CmdS3ExternalBuckets = 10,
    CmdS3Display = 11,
    CmdS3CloudFront = 12,
    CmdSynch = 13,
    CmdLast = 14,                // fixed text "S3RemoteTreeFolderName"
    CmdS3DlgNewFolderName = 15,
    // A local copy of one file for its program, kept up to date and saved back by the companion;
    // the answer's Value is the copy's path. Companions before it refuse it as unknown.
    CmdS3Open = 16,
    // A new name for one item in its own folder; the answer's Value is the name the item has
    // afterwards (the old one when the user chose to keep the file the new name belonged to).
    CmdS3Rename = 17,
    // Items moved into another folder under their own names (a cut and a paste): each one is
    // removed from where it was only once it is whole in its new place.
    CmdS3Move = 18,
    // The companion's properties window of the items (the folder itself when there are none),
    // owned by the request's Owner, and a presigned address of each file put on the clipboard.
    // Both name the asking window in an <Owner> element, which companions before them refuse
    // (with the command itself) as unknown. S3CopyLink without items asks whether the companion
    // makes links at all.
    CmdS3Properties = 19,
    CmdS3CopyLink = 20,
};

struct CommandRequest {
    CommandId Id = CmdNone;
    std::wstring CurrentDir;
    std::vector<ItemRecord> Items;
    std::wstring NewName;   // CmdS3Rename only
    // The window the command was asked from (S3Properties and S3CopyLink only); null for none.
    HWND Owner = nullptr;
};

// The root marker written in front of every path towards the companion.
inline constexpr wchar_t kS3RootMarker[] = L"/$/";

// "/$/" + P, and "/$/" (P empty) or "/$/" + P + "/".
std::wstring MakeS3Path(std::wstring relativePath);
std::wstring MakeS3DirPath(std::wstring relativePath);

// The name table, values 0 to 14; null for any other value.
const wchar_t* CommandName(int id) noexcept;

// &, < and > as the predefined XML entities; everything else as it is.
std::wstring EscapeXml(std::wstring_view value);

// folderPath is "/$/" for the root or a relative path.
std::wstring BuildListRequest(const std::wstring& folderPath, int more);
// Empty when the Id has no request form (0, 1, 2, and the values no command has).
std::wstring BuildCommandRequest(const CommandRequest& request);

}  // namespace tarven
