#include "folder/CPidlEnum.h"

#include "link/FolderListing.h"
#include "link/PipeClient.h"
#include "link/Requests.h"
#include "module/S3Module.h"
#include "pidl/PidlData.h"

#include <shlwapi.h>

#include <cwchar>
#include <iterator>

namespace tarven {

namespace {

// Buckets ("3") and folders ("1"); everything else, files ("2") included, is listed as a file.
bool IsFolderLike(const ItemRecord& entry) noexcept {
    return entry.Folder == L"1" || entry.Folder == L"3";
}

// Every later request names an item by its path text, the names from the bucket down joined by
// "/". An entry whose name is empty or holds a "/" would be addressed as its parent or as some
// other object (a delete of it would delete that one), and a name too long for an identifier
// cannot be kept whole: such entries are not shown at all.
bool IsAddressable(const ItemRecord& entry) noexcept {
    return !entry.Name.empty() && entry.Name.size() <= pidl_layout::kMaxNameUnits &&
           entry.Name.find_first_of(std::wstring_view(L"/\0", 2)) == std::wstring::npos;
}

}  // namespace

bool IsFolderLikeEntry(const ItemRecord& entry) noexcept { return IsFolderLike(entry); }
bool IsAddressableEntry(const ItemRecord& entry) noexcept { return IsAddressable(entry); }

HRESULT CPidlEnum::Create(CPidlEnum** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    CPidlEnum* self = new (std::nothrow) CPidlEnum();
    if (!self) return E_OUTOFMEMORY;
    *out = self;
    return S_OK;
}

CPidlEnum::CPidlEnum() noexcept = default;

CPidlEnum::~CPidlEnum() {
    m_Items.clear();
    m_Entries.clear();
}

const QITAB* CPidlEnum::InterfaceTable() noexcept {
    static const QITAB table[] = {
        QITABENT(CPidlEnum, IEnumIDList),
        {},
    };
    return table;
}

HRESULT CPidlEnum::_Init(LPCITEMIDLIST folderChain, DWORD flags) noexcept try {
    m_szCachedPath.clear();
    wchar_t path[MAX_PATH] = {};
    if (m_PidlMgr.IsRoot(folderChain)) {
        std::wmemcpy(path, kS3RootMarker, std::size(kS3RootMarker));
    } else {
        DWORD count = MAX_PATH;
        RETURN_IF_FAILED(m_PidlMgr.GetPath(folderChain, path, &count));
    }
    if (flags & SHCONTF_FOLDERS) RETURN_IF_FAILED(_Fill(FolderLike, path));
    if (flags & SHCONTF_NONFOLDERS) RETURN_IF_FAILED(_Fill(NotFolderLike, path));
    // The records only serve the two passes above; the identifiers carry everything from here
    // on, and a large folder's records would otherwise stay beside them as long as the view
    // holds the enumerator.
    std::vector<ItemRecord>().swap(m_Entries);
    m_szCachedPath.clear();
    return Reset();
}
COM_BARRIER_END

HRESULT CPidlEnum::_Fill(FillKind kind, const wchar_t* path) {
    if (m_szCachedPath != path) {
        m_Entries.clear();
        CommandRequest request;
        request.Id = CmdList;
        request.CurrentDir = path;
        // No companion (or a broken exchange) shows an empty folder, not an error. When no
        // companion could be reached, the cached path stays, so the next kind of this same
        // enumeration asks again; a companion that failed its answer (or let the listing time
        // out) is not asked twice, which would double the wait.
        const HRESULT listed = ListFolder(request, m_Entries);
        if (listed == LINK_E_READ) {
            m_Entries.clear();
            m_szCachedPath = path;
            return S_OK;
        }
        if (FAILED(listed)) return S_OK;
        m_szCachedPath = path;
    }
    const bool wantFolders = kind == FolderLike;
    for (const ItemRecord& entry : m_Entries) {
        if (IsFolderLike(entry) != wantFolders || !IsAddressable(entry)) continue;
        unique_pidl item(m_PidlMgr.Create(entry));
        if (!item) return E_FAIL;
        m_Items.push_back(std::move(item));
    }
    return S_OK;
}

IFACEMETHODIMP CPidlEnum::Next(ULONG count, PITEMID_CHILD* items, ULONG* fetched) noexcept try {
    if (count > 1 && !fetched) return E_INVALIDARG;
    if (fetched) *fetched = 0;
    if (count == 0) return S_OK;
    if (!items) return E_POINTER;

    ULONG delivered = 0;
    while (delivered < count && m_uCurrent < m_Items.size()) {
        LPITEMIDLIST copy = m_PidlMgr.Copy(m_Items[m_uCurrent].get());
        if (!copy) {
            // Out of memory: hand out nothing from this call, and leave the position where the
            // call found it, so that a later call delivers the same identifiers.
            for (ULONG i = 0; i < delivered; ++i) {
                CoTaskMemFree(items[i]);
                items[i] = nullptr;
            }
            m_uCurrent -= delivered;
            return E_OUTOFMEMORY;
        }
        items[delivered++] = reinterpret_cast<PITEMID_CHILD>(copy);
        ++m_uCurrent;
    }
    if (fetched) *fetched = delivered;
    return delivered == count ? S_OK : S_FALSE;
}
COM_BARRIER_END

IFACEMETHODIMP CPidlEnum::Skip(ULONG count) noexcept try {
    const size_t left = m_Items.size() - m_uCurrent;
    if (count > left) {
        m_uCurrent = m_Items.size();
        return S_FALSE;
    }
    m_uCurrent += count;
    return S_OK;
}
COM_BARRIER_END

IFACEMETHODIMP CPidlEnum::Reset() noexcept try {
    m_uCurrent = 0;
    return S_OK;
}
COM_BARRIER_END

IFACEMETHODIMP CPidlEnum::Clone(IEnumIDList** out) noexcept try {
    if (out) *out = nullptr;
    return E_NOTIMPL;
}
COM_BARRIER_END

}  // namespace tarven
