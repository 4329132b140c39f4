// The two transfer formats of a selection: the private block of full identifier lists (a drop
// on another folder of the extension copies inside S3) and the CF_HDROP file list of staging
// paths (a drop on the PC downloads through the selection's folder in the user's staging folder).
#pragma once

#include "pidl/PidlManager.h"

#include <objidl.h>

#include <string>
#include <vector>

namespace tarven {

// One dragged item: where it is staged on the PC, where it is in S3, and whether it is a
// container (a folder or a bucket).
struct TransferRecord {
    std::wstring LocalPath;    // the selection's staging folder + the item's staging name
    std::wstring RemotePath;   // "bucket/folder/name"
    bool IsFolder = false;

    bool operator==(const TransferRecord&) const = default;
};

// The per-item pieces of the two transfer blocks while a selection is being turned into them.
struct FormatWorkingLists {
    std::vector<std::vector<BYTE>> IdentifierBlocks;   // each item's full list, 3 end bytes included
    std::vector<std::wstring> PathBlocks;              // each item's staging path
};

// Turns a selection (children of the folder whose chain is given) into the private
// "NSEDRAGDROP" block (media[0]) and the CF_HDROP block (media[1]), and fills the transfer
// list. Each item is staged as `stagingFolder` (a folder path with its trailing backslash, see
// NewStagingFolder) + its staging name. An item whose staging or S3 path does not fit 259 units
// fails the whole selection: an item silently missing from a download is lost data to the user.
HRESULT PidlsToFormats(const CPidlManager& pm, LPCITEMIDLIST folderChain, const LPCITEMIDLIST* selection, UINT count,
                       STGMEDIUM media[2], std::vector<TransferRecord>& transfers, const std::wstring& stagingFolder);
// One item of the selection (its full list) added to the working lists and the transfer list.
HRESULT SetUpMediumPerFormat(const CPidlManager& pm, LPCITEMIDLIST fullList, FormatWorkingLists& lists,
                             std::vector<TransferRecord>& transfers, const std::wstring& stagingFolder);
// Empty files and directories for the records, so that the file list names things that exist.
// Never replaces anything already there; failures are ignored.
HRESULT CreatePlaceholders(const std::vector<TransferRecord>& transfers) noexcept;

}  // namespace tarven
