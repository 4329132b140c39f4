// The words of the request and answer texts, as both ends spell them: the commands, the
// elements of a request (<TarvenNSE>) and of the two answers (<ListBucketResult> for a listing
// page, <Results> for a command), and the root marker in front of every S3 path.
//
// Each exchange is one request (UTF-16, one <TarvenNSE> element) and one answer; the extension
// builds the requests (link/Requests.h) and reads the answers (link/ResponseReader.h), the
// companion reads the requests (Request.h) and writes the answers (Answer.h).
#pragma once

#include <string_view>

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
    CmdLast = 14,                // sent as "S3RemoteTreeFolderName"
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

// The name table of the first commands, values 0 to 14 ("None" ... "Last"), as the extension's
// trace lines name them; null for any other value.
const wchar_t* CommandName(int id) noexcept;

// The text of a request's <Command> for `id`; null for the values no request is sent for
// (None, Error, and the values no command has).
const wchar_t* CommandText(int id) noexcept;

// The command whose request carries `text` in its <Command>, compared exactly; CmdNone for any
// other text (an empty one, "None", "Error", a command no companion knows).
CommandId CommandFromText(std::wstring_view text) noexcept;

// The root marker written in front of every path towards the companion.
inline constexpr wchar_t kS3RootMarker[] = L"/$/";

namespace xml {

// The request.
inline constexpr wchar_t kRequest[] = L"TarvenNSE";
inline constexpr wchar_t kCommand[] = L"Command";
inline constexpr wchar_t kDetails[] = L"Details";
inline constexpr wchar_t kLoc[] = L"Loc";
inline constexpr wchar_t kFolder[] = L"Folder";       // a PC item's folder; in an answer's entry, its kind
inline constexpr wchar_t kName[] = L"Name";           // in a request and in an answer's entry
inline constexpr wchar_t kCurrentDir[] = L"CurrentDir";
inline constexpr wchar_t kMore[] = L"More";           // the page asked for, and the next page
inline constexpr wchar_t kOwner[] = L"Owner";
// The values of <Loc>.
inline constexpr wchar_t kLocPC[] = L"PC";
inline constexpr wchar_t kLocS3[] = L"S3";

// A listing page.
inline constexpr wchar_t kListing[] = L"ListBucketResult";
inline constexpr wchar_t kContents[] = L"Contents";
inline constexpr wchar_t kEntry[] = L"Entry";
inline constexpr wchar_t kSize[] = L"Size";
inline constexpr wchar_t kLastModified[] = L"LastModified";
inline constexpr wchar_t kETag[] = L"ETag";

// A command's answer.
inline constexpr wchar_t kResults[] = L"Results";
inline constexpr wchar_t kSummary[] = L"Summary";
inline constexpr wchar_t kValue[] = L"Value";
inline constexpr wchar_t kErrorDetails[] = L"ErrorDetails";
// The values of <Summary>.
inline constexpr wchar_t kSummaryOk[] = L"ok";
inline constexpr wchar_t kSummaryFailed[] = L"failed";

}  // namespace xml

}  // namespace tarven
