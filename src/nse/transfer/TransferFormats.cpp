#include "transfer/TransferFormats.h"

#include "module/Common.h"
#include "pidl/PidlTrace.h"
#include "protocol/Staging.h"

#include <shlobj.h>

#include <cstring>

namespace tarven {

namespace {

// Turns a selection of shell items into two global memory blocks and creates the staging entries
// that the path block names. PidlsToFormats joins each item to the folder's chain and hands the
// full list to SetUpMediumPerFormat, which adds one identifier block, one path and one transfer
// record. The blocks are sized and filled once all items are through. CreatePlaceholders works
// from the records, so it needs a list that PidlsToFormats has filled.
constexpr size_t kDropFilesHeader = 20;   // pFiles, pt.x, pt.y, fNC, fWide

}  // namespace

HRESULT SetUpMediumPerFormat(const CPidlManager& pm, LPCITEMIDLIST fullList, FormatWorkingLists& lists,
                             std::vector<TransferRecord>& transfers, const std::wstring& stagingFolder) {
    if (!fullList) return E_INVALIDARG;
    const BYTE* bytes = reinterpret_cast<const BYTE*>(fullList);
    const UINT size = pm.GetSize(fullList);
    std::vector<BYTE> block(bytes, bytes + size - pidl_layout::kListEndBytes);
    block.resize(size, 0);
    TracePidl(154, 4000, 637, L"IShellView::SetUpMediumPerFormat", fullList);
    TracePidl(154, 4000, 638, L"IShellView::SetUpMediumPerFormat",
                      reinterpret_cast<LPCITEMIDLIST>(block.data()));

    LPCITEMIDLIST last = pm.GetLastItem(fullList);
    TracePidl(154, 4000, 660, L"IShellView::SetUpMediumPerFormat", last);
    wchar_t name[MAX_PATH] = {};
    RETURN_IF_FAILED(pm.GetItemName(last, name, MAX_PATH));

    TransferRecord record;
    record.IsFolder = pm.GetItemType(fullList) != ItemTypeFile;
    wchar_t remote[MAX_PATH] = {};
    DWORD count = MAX_PATH;
    RETURN_IF_FAILED(pm.GetPath(fullList, remote, &count));
    record.RemotePath = remote;
    record.LocalPath = stagingFolder + StagingName(name);
    if (record.LocalPath.size() > MAX_PATH - 1) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);

    lists.IdentifierBlocks.push_back(std::move(block));
    lists.PathBlocks.push_back(record.LocalPath);
    transfers.push_back(std::move(record));
    return S_OK;
}

HRESULT PidlsToFormats(const CPidlManager& pm, LPCITEMIDLIST folderChain, const LPCITEMIDLIST* selection, UINT count,
                       STGMEDIUM media[2], std::vector<TransferRecord>& transfers, const std::wstring& stagingFolder) {
    if (!media) return E_POINTER;
    transfers.clear();
    if (!selection || count == 0) return E_FAIL;

    FormatWorkingLists lists;
    for (UINT i = 0; i < count; ++i) {
        TracePidl(154, 4000, 726, L"CPidlManager::PidlsToFormats", selection[i]);
        unique_pidl full(pm.Concatenate(folderChain, selection[i]));
        if (!full) return E_OUTOFMEMORY;
        TracePidl(154, 4000, 730, L"CPidlManager::PidlsToFormats", full.get());
        RETURN_IF_FAILED(SetUpMediumPerFormat(pm, full.get(), lists, transfers, stagingFolder));
    }

    size_t identifierBytes = 0;
    for (const auto& b : lists.IdentifierBlocks) identifierBytes += b.size();
    size_t pathBytes = 0;
    for (const auto& p : lists.PathBlocks) pathBytes += (p.size() + 1) * sizeof(wchar_t);

    unique_hglobal identifiers(GlobalAlloc(GPTR, identifierBytes + pidl_layout::kListEndBytes));
    if (!identifiers) return E_OUTOFMEMORY;
    BYTE* out = static_cast<BYTE*>(identifiers.get());   // fixed memory: the handle is the address
    for (const auto& b : lists.IdentifierBlocks) {
        std::memcpy(out, b.data(), b.size());
        out += b.size();
    }

    unique_hglobal files(GlobalAlloc(GPTR, kDropFilesHeader + pathBytes + sizeof(wchar_t)));
    if (!files) return E_OUTOFMEMORY;
    auto* header = static_cast<BYTE*>(GlobalLock(files.get()));
    if (!header) return E_UNEXPECTED;
    const DWORD pFiles = kDropFilesHeader;
    const DWORD fWide = 1;
    std::memcpy(header + 0, &pFiles, sizeof(pFiles));
    std::memcpy(header + 16, &fWide, sizeof(fWide));
    BYTE* path = header + kDropFilesHeader;
    for (const auto& p : lists.PathBlocks) {
        const size_t bytes = (p.size() + 1) * sizeof(wchar_t);
        std::memcpy(path, p.c_str(), bytes);
        path += bytes;
    }
    GlobalUnlock(files.get());

    media[0] = STGMEDIUM{};
    media[0].tymed = TYMED_HGLOBAL;
    media[0].hGlobal = identifiers.release();
    media[1] = STGMEDIUM{};
    media[1].tymed = TYMED_HGLOBAL;
    media[1].hGlobal = files.release();
    return S_OK;
}

HRESULT CreatePlaceholders(const std::vector<TransferRecord>& transfers) noexcept {
    for (const auto& record : transfers) {
        if (record.IsFolder) {
            // Fails harmlessly when the directory (or a file of that name) is already there.
            CreateDirectoryW(record.LocalPath.c_str(), nullptr);
            continue;
        }
        // CREATE_NEW: an existing file of the same name in the selection's staging folder is kept.
        unique_handle file(CreateFileW(record.LocalPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    return S_OK;
}

}  // namespace tarven
