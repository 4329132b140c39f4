// S3ShellView: the report list of the folder's items: creation, columns, filling, sorting through
// the folder's CompareIDs, header clicks, activation and label edits.
#include "view/S3ShellView.h"

#include "folder/SortParams.h"
#include "module/S3Module.h"
#include "trace/Bug.h"
#include "ui/ShellImageLists.h"

#include <commctrl.h>

#include <cstring>

namespace tarven {

namespace {

struct ColumnSpec {
    const wchar_t* title;
    int width;
};
constexpr ColumnSpec kColumns[] = {
    {L"Name", 240},
    {L"Type", 120},
    {L"Size", 80},
};
// Header position to the folder's column code.
constexpr USHORT kColumnCodes[] = {SortByName, SortByType, SortBySize};

constexpr DWORD kSingleClickStyles = LVS_EX_TRACKSELECT | LVS_EX_ONECLICKACTIVATE | LVS_EX_UNDERLINEHOT;

int ImageFor(uint32_t type) noexcept {
    switch (type) {
    case ItemTypeFolder: return IconFolderClosed;
    case ItemTypeBucket: return IconBucket;
    default: return IconFile;
    }
}

DWORD ShellFlagBits(const SHELLFLAGSTATE& flags) noexcept {
    DWORD value = 0;
    std::memcpy(&value, &flags, sizeof(value));
    return value;
}

}  // namespace

bool S3ShellView::CreateList() {
    // Always report view, whatever Explorer's view mode says.
    m_dwListStyle = (m_dwListStyle & ~0x2u) | 0x1u;
    const UINT flags = m_FolderSettings.fFlags;
    if (flags & FWF_ALIGNLEFT) m_dwListStyle |= LVS_ALIGNLEFT;
    if (flags & FWF_AUTOARRANGE) m_dwListStyle |= LVS_AUTOARRANGE;
    if (flags & FWF_SHOWSELALWAYS) m_dwListStyle |= LVS_SHOWSELALWAYS;
    if (Module().IsOsVersion51()) m_FolderSettings.fFlags |= FWF_NOCLIENTEDGE;

    const DWORD exStyle = (m_FolderSettings.fFlags & FWF_NOCLIENTEDGE) ? 0 : WS_EX_CLIENTEDGE;
    m_hwndList = CreateWindowExW(exStyle, WC_LISTVIEWW, nullptr, m_dwListStyle, 0, 0, 0, 0, m_hWnd,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(kViewListId)),
                                 Module().Instance(), nullptr);
    if (!m_hwndList) return false;
    UpdateShellSettings();
    return true;
}

void S3ShellView::UpdateShellSettings() noexcept {
    if (HMODULE shell = LoadLibraryW(L"shell32.dll")) {
        using GetSettingsFn = void(WINAPI*)(SHELLFLAGSTATE*, DWORD);
        auto getSettings = reinterpret_cast<GetSettingsFn>(
            reinterpret_cast<void*>(GetProcAddress(shell, "SHGetSettings")));
        if (getSettings) getSettings(&m_ShellFlags, SSF_DOUBLECLICKINWEBVIEW | SSF_WIN95CLASSIC);
        FreeLibrary(shell);
    }
    if (!m_hwndList) return;
    const DWORD bits = ShellFlagBits(m_ShellFlags);
    // fDoubleClickInWebView or fWin95Classic: double-click opens; otherwise a single click does.
    const DWORD styles = (bits & (0x20 | 0x80)) ? 0 : kSingleClickStyles;
    SendMessageW(m_hwndList, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, static_cast<LPARAM>(styles));
}

bool S3ShellView::InitList() {
    ClearList();
    for (int i = 0; i < static_cast<int>(std::size(kColumns)); ++i) {
        LVCOLUMNW column{};
        column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
        column.fmt = LVCFMT_LEFT;
        column.cx = kColumns[i].width;
        column.pszText = const_cast<wchar_t*>(kColumns[i].title);
        column.iSubItem = i;
        SendMessageW(m_hwndList, LVM_INSERTCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column));
    }
    const CShellImageLists& images = Module().ImageLists();
    SendMessageW(m_hwndList, LVM_SETIMAGELIST, LVSIL_NORMAL, reinterpret_cast<LPARAM>(images.Large()));
    SendMessageW(m_hwndList, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(images.Small()));
    return true;
}

void S3ShellView::ClearList() noexcept {
    if (!m_hwndList || !IsWindow(m_hwndList)) return;
    // The entries own their identifiers: free each, then drop the entries.
    const int count = static_cast<int>(SendMessageW(m_hwndList, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        LVITEMW item{};
        item.mask = LVIF_PARAM;
        item.iItem = i;
        if (!SendMessageW(m_hwndList, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item))) continue;
        m_PidlMgr.Delete(reinterpret_cast<LPITEMIDLIST>(item.lParam));
    }
    // Nothing reads the entries between the loop and this: the freed identifiers go with them.
    SendMessageW(m_hwndList, LVM_DELETEALLITEMS, 0, 0);
}

HRESULT S3ShellView::FillList() {
    if (!m_pFolder || !m_hwndList) return E_UNEXPECTED;
    com_ptr<IEnumIDList> enumerator;
    RETURN_IF_FAILED(m_pFolder->EnumObjects(m_hWnd, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, enumerator.put()));
    // EnumObjects may answer S_FALSE with no enumerator: nothing to show.
    SendMessageW(m_hwndList, WM_SETREDRAW, FALSE, 0);
    if (enumerator) {
        int index = static_cast<int>(SendMessageW(m_hwndList, LVM_GETITEMCOUNT, 0, 0));
        PITEMID_CHILD child = nullptr;
        ULONG fetched = 0;
        while (enumerator->Next(1, &child, &fetched) == S_OK && fetched == 1) {
            unique_pidl owned(reinterpret_cast<LPITEMIDLIST>(child));
            child = nullptr;
            if (!owned) continue;
            LPITEMIDLIST copy = m_PidlMgr.Copy(owned.get());
            if (!copy) continue;   // out of memory: the entry is left out rather than half made

            wchar_t text[MAX_PATH] = {};
            m_PidlMgr.GetItemName(copy, text, MAX_PATH);
            LVITEMW item{};
            item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
            item.iItem = index;
            item.pszText = text;
            item.iImage = ImageFor(m_PidlMgr.GetItemType(copy));
            item.lParam = reinterpret_cast<LPARAM>(copy);
            const int inserted =
                static_cast<int>(SendMessageW(m_hwndList, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
            if (inserted < 0) {
                m_PidlMgr.Delete(copy);
                continue;
            }
            ++index;

            wchar_t cell[MAX_PATH] = {};
            if (SUCCEEDED(m_PidlMgr.GetTypeName(copy, cell, MAX_PATH))) {
                LVITEMW sub{};
                sub.iSubItem = 1;
                sub.pszText = cell;
                SendMessageW(m_hwndList, LVM_SETITEMTEXTW, static_cast<WPARAM>(inserted), reinterpret_cast<LPARAM>(&sub));
                std::memset(cell, 0, sizeof(cell));
                if (SUCCEEDED(m_PidlMgr.GetItemSizeText(copy, cell, MAX_PATH))) {
                    sub.iSubItem = 2;
                    sub.pszText = cell;
                    SendMessageW(m_hwndList, LVM_SETITEMTEXTW, static_cast<WPARAM>(inserted),
                                 reinterpret_cast<LPARAM>(&sub));
                }
            }
        }
        enumerator.reset();
    }
    // One sort once everything is in; the header's last sort stays as it was.
    SortList(SortByName, TRUE);
    SendMessageW(m_hwndList, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(m_hwndList, nullptr, TRUE);
    UpdateWindow(m_hwndList);
    return S_OK;
}

void S3ShellView::SortList(USHORT column, BOOL ascending) {
    if (!m_hwndList || !m_pFolder) return;
    SortParams params;
    params.pFolder = m_pFolder.get();
    params.uColumn = column;
    params.bAscending = ascending;
    // CompareIDs reads the record only while it is registered for this thread's sort.
    ActiveSort scope(&params);
    SendMessageW(m_hwndList, LVM_SORTITEMS, reinterpret_cast<WPARAM>(&params),
                 reinterpret_cast<LPARAM>(&CompareItems));
}

int CALLBACK S3ShellView::CompareItems(LPARAM item1, LPARAM item2, LPARAM sortParams) noexcept {
    const auto* params = reinterpret_cast<const SortParams*>(sortParams);
    if (!params || !params->pFolder) return 0;
    const HRESULT hr = params->pFolder->CompareIDs(sortParams, reinterpret_cast<PCUIDLIST_RELATIVE>(item1),
                                                   reinterpret_cast<PCUIDLIST_RELATIVE>(item2));
    return static_cast<int>(hr);
}

void S3ShellView::OnColumnClick(const NMHEADERW* header) {
    if (header->iButton != 0) return;   // only the left button sorts
    const int column = header->iItem;
    if (column < 0 || column >= static_cast<int>(std::size(kColumnCodes))) return;
    if (column == m_nSortColumn) m_bSortAscending = m_bSortAscending == 0 ? TRUE : FALSE;
    else m_bSortAscending = TRUE;
    m_nSortColumn = static_cast<USHORT>(column);
    SortList(kColumnCodes[column], m_bSortAscending);
}

LPCITEMIDLIST S3ShellView::EntryPidl(int index) const noexcept {
    if (!m_hwndList || index < 0) return nullptr;
    LVITEMW item{};
    item.mask = LVIF_PARAM;
    item.iItem = index;
    if (!SendMessageW(m_hwndList, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item))) return nullptr;
    return reinterpret_cast<LPCITEMIDLIST>(item.lParam);
}

void S3ShellView::OnItemActivated(int index) {
    if (index < 0 && m_hwndList)
        index = static_cast<int>(
            SendMessageW(m_hwndList, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), MAKELPARAM(LVNI_FOCUSED, 0)));
    LPCITEMIDLIST pidl = EntryPidl(index);
    if (!pidl) return;
    Trace().TracePidl(154, 3000, 949, L"S3ShellView::OnItemActivated for ", pidl);
    Trace().TracePidl(154, 3000, 950, L"S3ShellView::OnItemActivated for ", m_pidl.get());
    if (m_PidlMgr.IsContainer(pidl) && m_pShellBrowser)
        // Explorer binds to the item through the folder and replaces this view with a new one,
        // possibly before BrowseObject returns: nothing of the view is touched afterwards.
        m_pShellBrowser->BrowseObject(reinterpret_cast<PCUIDLIST_RELATIVE>(pidl), SBSP_RELATIVE);
}

BOOL S3ShellView::OnBeginLabelEdit(const NMLVDISPINFOW* info) {
    LPCITEMIDLIST pidl = EntryPidl(info->item.iItem);
    if (!pidl || !m_pFolder) return TRUE;
    SFGAOF attributes = SFGAO_CANRENAME;
    PCUITEMID_CHILD items[1] = {reinterpret_cast<PCUITEMID_CHILD>(pidl)};
    m_pFolder->GetAttributesOf(1, items, &attributes);
    return (attributes & SFGAO_CANRENAME) ? FALSE : TRUE;
}

BOOL S3ShellView::OnEndLabelEdit(const NMLVDISPINFOW*) {
    // Renaming is not offered: the typed text is dropped and the entry keeps its label.
    return FALSE;
}

}  // namespace tarven
