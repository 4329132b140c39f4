/*
 * Translates between command numbers and their words through two constant tables indexed by
 * CommandId. The tables part at value 14, "Last" in one and "S3RemoteTreeFolderName" in the other,
 * so neither can replace the other.
 */
#include "protocol/Vocabulary.h"

#include <iterator>

namespace tarven {

namespace {

constexpr const wchar_t* kCommandNames[] = {
    L"None",   L"Error",      L"List",           L"PCToS3",         L"S3ToPC",
    L"S3ToS3", L"S3MkDir",    L"S3Delete",       L"S3ReadACL",      L"S3WriteACL",
    L"S3ExternalBuckets", L"S3Display", L"S3CloudFront", L"Synch",  L"Last",
};
static_assert(std::size(kCommandNames) == CmdLast + 1);

constexpr const wchar_t* kCommandTexts[] = {
    nullptr,        nullptr,          L"List",           L"PCToS3",          L"S3ToPC",
    L"S3ToS3",      L"S3MkDir",       L"S3Delete",       L"S3ReadACL",       L"S3WriteACL",
    L"S3ExternalBuckets", L"S3Display", L"S3CloudFront", L"Synch",           L"S3RemoteTreeFolderName",
    L"S3DlgNewFolderName", L"S3Open", L"S3Rename",       L"S3Move",          L"S3Properties",
    L"S3CopyLink",
};
// Ties the table's length to the last command, so adding one means moving this bound too. The
// order of the entries is not checked.
static_assert(std::size(kCommandTexts) == CmdS3CopyLink + 1);

}  // namespace

const wchar_t* CommandName(int id) noexcept {
    if (id < CmdNone || id > CmdLast) return nullptr;
    return kCommandNames[id];
}

const wchar_t* CommandText(int id) noexcept {
    if (id < CmdNone || id >= static_cast<int>(std::size(kCommandTexts))) return nullptr;
    return kCommandTexts[id];
}

CommandId CommandFromText(std::wstring_view text) noexcept {
    // Starts at CmdList because the two entries before it are null, and a string view can't be
    // compared with a null pointer.
    for (int id = CmdList; id < static_cast<int>(std::size(kCommandTexts)); ++id)
        if (text == kCommandTexts[id]) return static_cast<CommandId>(id);
    return CmdNone;
}

}  // namespace tarven
