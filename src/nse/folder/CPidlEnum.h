// The enumerator of one folder's children: lists the folder through the companion once and
// hands out one identifier per entry, buckets and folders first, then files.
#pragma once

#include "link/ItemRecord.h"
#include "module/ComObject.h"
#include "module/Common.h"
#include "pidl/PidlManager.h"

#include <shobjidl.h>

#include <string>
#include <vector>

namespace tarven {

// Buckets and folders, which are listed first; every other entry is listed as a file.
bool IsFolderLikeEntry(const ItemRecord& entry) noexcept;
// Whether an entry can be shown at all: its name must address it in every later request.
bool IsAddressableEntry(const ItemRecord& entry) noexcept;

class CPidlEnum final : public ComObject<CPidlEnum, IEnumIDList> {
public:
    // Count 0 and one module lock, empty; the caller takes the first reference.
    static HRESULT Create(CPidlEnum** out) noexcept;

    // Fills the enumerator for the folder whose chain is given (SHCONTF_FOLDERS and
    // SHCONTF_NONFOLDERS are the only flags looked at).
    HRESULT _Init(LPCITEMIDLIST folderChain, DWORD flags) noexcept;

    // The interfaces QueryInterface answers for.
    static const QITAB* InterfaceTable() noexcept;

    // IEnumIDList
    IFACEMETHODIMP Next(ULONG count, PITEMID_CHILD* items, ULONG* fetched) noexcept override;
    IFACEMETHODIMP Skip(ULONG count) noexcept override;
    IFACEMETHODIMP Reset() noexcept override;
    IFACEMETHODIMP Clone(IEnumIDList** out) noexcept override;

private:
    enum FillKind { FolderLike = 1, NotFolderLike = 2 };

    CPidlEnum() noexcept;
    ~CPidlEnum();

    // Adds the children of one kind of the folder at path ("/$/" or "bucket/folder").
    HRESULT _Fill(FillKind kind, const wchar_t* path);

    CPidlManager m_PidlMgr;
    // One-item identifiers in the order they are handed out; m_uCurrent is the next one.
    std::vector<unique_pidl> m_Items;
    size_t m_uCurrent = 0;
    // The folder path last listed, and what the companion answered for it.
    std::wstring m_szCachedPath;   // built from a 260-unit path buffer
    std::vector<ItemRecord> m_Entries;
};

}  // namespace tarven
