// S3ShellView: the report list of the folder's items: creation, columns, filling, sorting through
// the folder's CompareIDs, header clicks, activation and label edits.
#include "view/S3ShellView.h"

#include "folder/SortParams.h"
#include "module/S3Module.h"
#include "trace/Bug.h"
#include "module/ShellImageLists.h"
#include "view/EntrySort.h"
#include "view/ItemTexts.h"
#include "link/Requests.h"
#include "module/ModuleStrings.h"
#include "resources/resource.h"
#include "pidl/PidlTrace.h"

#include <commctrl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace tarven {

namespace {

// The columns the view knows, by the folder's column code: Name, Type, Size, Date modified.
struct ColumnKind {
    const wchar_t* title;
    int width;
    int format;
};
constexpr ColumnKind kColumnKinds[] = {
    {L"Name", 240, LVCFMT_LEFT},
    {L"Type", 120, LVCFMT_LEFT},
    {L"Size", 80, LVCFMT_RIGHT},
    {L"Date modified", 140, LVCFMT_LEFT},
};
static_assert(std::size(kColumnKinds) == kViewColumnCodes);

// LVFI_SUBSTRING of the Windows SDK (mingw-w64's header lacks it): the same search as LVFI_PARTIAL.
constexpr UINT kFindSubstring = 0x0004;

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
    // Owner data: the list asks the view for the rows it shows instead of holding a copy of
    // each, so that filling and sorting a large folder costs no per-row work in the control.
    m_hwndList = CreateWindowExW(exStyle, WC_LISTVIEWW, nullptr, m_dwListStyle | LVS_OWNERDATA, 0, 0, 0, 0, m_hWnd,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(kViewListId)),
                                 Module().Instance(), nullptr);
    if (!m_hwndList) return false;
    // Alt+Enter reaches the list as a system key, which it passes to no one: Windows' Explorer
    // hands it to the view's TranslateAccelerator first, Wine's Explorer never does.
    SetWindowSubclass(m_hwndList, ListKeys, 0, reinterpret_cast<DWORD_PTR>(this));
    UpdateShellSettings();
    return true;
}

LRESULT CALLBACK S3ShellView::ListKeys(HWND list, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                        DWORD_PTR data) noexcept {
    switch (message) {
    case WM_SYSKEYDOWN:
        if (wParam == VK_RETURN) {
            try {
                reinterpret_cast<S3ShellView*>(data)->ShowProperties();
            } catch (...) {
            }
            return 0;
        }
        break;
    case WM_SYSCHAR:
        if (wParam == L'\r') return 0;   // no beep for the key just used
        break;
    case WM_NCDESTROY:
        RemoveWindowSubclass(list, ListKeys, 0);
        break;
    default:
        break;
    }
    return DefSubclassProc(list, message, wParam, lParam);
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

std::vector<S3ShellView::ViewColumn> S3ShellView::DefaultColumns() {
    std::vector<ViewColumn> columns;
    for (USHORT code = 0; code < kViewColumnCodes; ++code) columns.push_back({code, kColumnKinds[code].width});
    return columns;
}

void S3ShellView::InsertColumn(int position, const ViewColumn& shown) {
    const ColumnKind& kind = kColumnKinds[shown.code];
    LVCOLUMNW column{};
    column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
    column.fmt = kind.format;
    column.cx = shown.width;
    column.pszText = const_cast<wchar_t*>(kind.title);
    column.iSubItem = position;
    SendMessageW(m_hwndList, LVM_INSERTCOLUMNW, static_cast<WPARAM>(position), reinterpret_cast<LPARAM>(&column));
}

bool S3ShellView::InitList() {
    ClearList();
    if (m_columns.empty()) m_columns = DefaultColumns();
    for (int i = 0; i < static_cast<int>(m_columns.size()); ++i) InsertColumn(i, m_columns[static_cast<size_t>(i)]);
    const CShellImageLists& images = Module().ImageLists();
    SendMessageW(m_hwndList, LVM_SETIMAGELIST, LVSIL_NORMAL, reinterpret_cast<LPARAM>(images.Large()));
    SendMessageW(m_hwndList, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(images.Small()));
    // An owner-data list keeps selection and focus itself but drops any other state set on a row:
    // the drop mark is asked of the view (OnGetDispInfo) instead.
    SendMessageW(m_hwndList, LVM_SETCALLBACKMASK, LVIS_DROPHILITED, 0);
    return true;
}

void S3ShellView::ClearList() noexcept {
    // The list forgets its rows first, so that nothing it paints or asks for afterwards reaches
    // an identifier that is gone.
    if (m_hwndList && IsWindow(m_hwndList)) SendMessageW(m_hwndList, LVM_DELETEALLITEMS, 0, 0);
    m_entries.clear();
}

HRESULT S3ShellView::ListingPath(std::wstring& path) const {
    if (m_PidlMgr.IsRoot(m_pidl.get())) {
        path = kS3RootMarker;
        return S_OK;
    }
    wchar_t text[MAX_PATH] = {};
    DWORD count = MAX_PATH;
    RETURN_IF_FAILED(m_PidlMgr.GetPath(m_pidl.get(), text, &count));
    path = text;
    return S_OK;
}

void S3ShellView::StopListing() noexcept {
    if (m_listing) m_listing->Stop();
    m_listing.reset();
    m_arrival.clear();
    m_nArrived = 0;
    m_bReplacing = false;
}

HRESULT S3ShellView::FillList() {
    if (!m_pFolder || !m_hwndList) return E_UNEXPECTED;
    StopListing();
    std::wstring path;
    RETURN_IF_FAILED(ListingPath(path));
    if (m_entries.empty()) {
        // A folder shown before comes back at once as it was (kept sorted by name, as a fill
        // ends); the listing below brings it up to date in place.
        std::vector<unique_pidl> kept;
        if (KeptListings::Instance().Find(path, kept)) {
            m_entries.swap(kept);
            SendMessageW(m_hwndList, LVM_SETITEMCOUNT, static_cast<WPARAM>(m_entries.size()), 0);
            InvalidateRect(m_hwndList, nullptr, TRUE);
        }
    }
    m_bReplacing = !m_entries.empty();
    m_bShownByName = m_bReplacing ? m_bShownByName : true;
    m_listing = ViewListing::Start(path, m_hWnd, kViewListingMessage, !m_bReplacing);
    if (!m_listing) {
        m_bReplacing = false;
        ClearList();
        return FillListNow();
    }
    ShowListingStatus();
    return S_OK;
}

void S3ShellView::OnListingRows() {
    if (!m_listing || !m_hwndList) return;
    std::vector<ListedRow> rows;
    ViewListing::Result result;
    const bool finished = m_listing->Take(rows, result);
    if (!m_bReplacing && !rows.empty()) {
        m_entries.reserve(m_entries.size() + rows.size());
        for (ListedRow& row : rows) {
            m_arrival[row.pidl.get()] = m_nArrived++;
            m_entries.push_back(std::move(row.pidl));
        }
        // The list grows where it ends: what the user looks at, selects or scrolls to stays.
        SendMessageW(m_hwndList, LVM_SETITEMCOUNT, static_cast<WPARAM>(m_entries.size()),
                     LVSICF_NOINVALIDATEALL | LVSICF_NOSCROLL);
    }
    if (!finished) {
        ShowListingStatus();
        return;
    }
    if (m_bReplacing) {
        // A listing cut short (the companion gone, a page that failed) says nothing about what
        // is no longer there: the rows shown stay.
        if (result.complete && !(m_bShownByName && SameRows(result.rows))) ReplaceRows(result.rows);
    } else if (result.complete && result.order.size() == m_entries.size() && m_arrival.size() == m_entries.size()) {
        // The listing thread has sorted the rows by name already: they only go to their places.
        if (SendMessageW(m_hwndList, LVM_GETEDITCONTROL, 0, 0)) SendMessageW(m_hwndList, LVM_CANCELEDITLABEL, 0, 0);
        const RowStates states = SaveRowStates();
        std::vector<unique_pidl> byArrival(m_entries.size());
        for (unique_pidl& entry : m_entries) {
            const uint32_t at = m_arrival[entry.get()];
            if (at < byArrival.size()) byArrival[at] = std::move(entry);
        }
        std::vector<unique_pidl> ordered;
        ordered.reserve(byArrival.size());
        for (uint32_t at : result.order)
            if (at < byArrival.size() && byArrival[at]) ordered.push_back(std::move(byArrival[at]));
        if (ordered.size() == m_entries.size()) {
            m_entries.swap(ordered);
        } else {
            // Not the same rows after all (never expected): they are sorted here instead.
            for (unique_pidl& entry : ordered) byArrival.push_back(std::move(entry));
            m_entries.clear();
            for (unique_pidl& entry : byArrival)
                if (entry) m_entries.push_back(std::move(entry));
            SortList(SortByName, TRUE);
        }
        m_bShownByName = true;
        RestoreRowStates(states);
        InvalidateRect(m_hwndList, nullptr, TRUE);
    } else {
        // Cut short: what came is sorted as a fill that ends is.
        SortList(SortByName, TRUE);
    }
    m_arrival.clear();
    m_listing.reset();
    m_bReplacing = false;
    ShowListingStatus();
    if (m_bNewFolderListing) SelectNewFolder();
}

bool S3ShellView::SameRows(const std::vector<unique_pidl>& rows) const noexcept {
    if (rows.size() != m_entries.size()) return false;
    for (size_t i = 0; i < rows.size(); ++i) {
        const UINT size = m_PidlMgr.GetSize(rows[i].get());
        if (size != m_PidlMgr.GetSize(m_entries[i].get()) || std::memcmp(rows[i].get(), m_entries[i].get(), size) != 0)
            return false;
    }
    return true;
}

void S3ShellView::ReplaceRows(std::vector<unique_pidl>& fresh) {
    // Selection and focus follow the items by name and kind; the rows above the first visible
    // one stay above it.
    const auto keyOf = [this](LPCITEMIDLIST pidl) {
        wchar_t name[MAX_PATH] = {};
        m_PidlMgr.GetItemName(pidl, name, MAX_PATH);
        return std::make_pair(std::wstring(name), m_PidlMgr.IsContainer(pidl));
    };
    const RowStates states = SaveRowStates();
    std::map<std::pair<std::wstring, bool>, UINT> marks;
    for (LPCITEMIDLIST pidl : states.selected) marks[keyOf(pidl)] |= LVIS_SELECTED;
    if (states.focused) marks[keyOf(states.focused)] |= LVIS_FOCUSED;
    const int top = static_cast<int>(SendMessageW(m_hwndList, LVM_GETTOPINDEX, 0, 0));

    if (SendMessageW(m_hwndList, LVM_GETEDITCONTROL, 0, 0)) SendMessageW(m_hwndList, LVM_CANCELEDITLABEL, 0, 0);
    LVITEMW none{};
    none.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(m_hwndList, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&none));
    // The new rows come sorted by name, as a refresh ends. The list is told of the new count
    // before the old rows go, so that nothing it paints meanwhile reaches an identifier that is
    // gone.
    m_entries.swap(fresh);
    SendMessageW(m_hwndList, LVM_SETITEMCOUNT, static_cast<WPARAM>(m_entries.size()), LVSICF_NOSCROLL);
    fresh.clear();
    m_bShownByName = true;
    if (!marks.empty()) {
        for (size_t i = 0; i < m_entries.size(); ++i) {
            auto found = marks.find(keyOf(m_entries[i].get()));
            if (found == marks.end()) continue;
            LVITEMW item{};
            item.stateMask = found->second;
            item.state = found->second;
            SendMessageW(m_hwndList, LVM_SETITEMSTATE, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
        }
    }
    const int now = static_cast<int>(SendMessageW(m_hwndList, LVM_GETTOPINDEX, 0, 0));
    if (top != now && !m_entries.empty()) {
        RECT row{};
        row.left = LVIR_BOUNDS;
        if (SendMessageW(m_hwndList, LVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&row)))
            SendMessageW(m_hwndList, LVM_SCROLL, 0, static_cast<LPARAM>((top - now) * (row.bottom - row.top)));
    }
    InvalidateRect(m_hwndList, nullptr, TRUE);
}

void S3ShellView::ShowListingStatus() noexcept try {
    if (!m_pShellBrowser || m_uState == SVUIA_DEACTIVATE) return;
    wchar_t text[128] = {};
    if (m_listing) {
        const size_t read = m_listing->RowsRead();
        wchar_t count[32] = {};
        wchar_t grouped[48] = {};
        _snwprintf(count, 31, L"%zu", read);
        NUMBERFMTW format{};
        format.NumDigits = 0;
        format.Grouping = 3;
        format.lpDecimalSep = const_cast<wchar_t*>(L".");
        format.lpThousandSep = const_cast<wchar_t*>(L",");
        if (!GetNumberFormatW(LOCALE_USER_DEFAULT, 0, count, &format, grouped, 47)) lstrcpynW(grouped, count, 47);
        _snwprintf(text, 127, L"Listing the folder\x2026 %ls %ls so far", grouped, read == 1 ? L"item" : L"items");
    } else {
        LoadModuleString(IDS_INFOTIP, text, 127);
    }
    LRESULT ignored = 0;
    m_pShellBrowser->SendControlMsg(FCW_STATUS, SB_SETTEXTW, 0, reinterpret_cast<LPARAM>(text), &ignored);
} catch (...) {
}

HRESULT S3ShellView::FillListNow() {
    if (!m_pFolder || !m_hwndList) return E_UNEXPECTED;
    com_ptr<IEnumIDList> enumerator;
    RETURN_IF_FAILED(m_pFolder->EnumObjects(m_hWnd, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, enumerator.put()));
    RedrawOff quiet(m_hwndList);
    // EnumObjects may answer S_FALSE with no enumerator: nothing to show.
    if (enumerator) {
        // The rows join the view's array only once the listing is complete: the listing's
        // exchanges may pump messages, and the list must never be asked about a row it was not
        // told of.
        std::vector<unique_pidl> listed;
        PITEMID_CHILD child = nullptr;
        ULONG fetched = 0;
        while (enumerator->Next(1, &child, &fetched) == S_OK && fetched == 1) {
            // The enumerator hands out an identifier of the caller's own: the row keeps it.
            unique_pidl owned(reinterpret_cast<LPITEMIDLIST>(child));
            child = nullptr;
            if (owned) listed.push_back(std::move(owned));
        }
        enumerator.reset();
        m_entries.reserve(m_entries.size() + listed.size());
        for (unique_pidl& entry : listed) m_entries.push_back(std::move(entry));
    }
    SendMessageW(m_hwndList, LVM_SETITEMCOUNT, static_cast<WPARAM>(m_entries.size()), 0);
    // One sort once everything is in; the header's last sort stays as it was.
    SortList(SortByName, TRUE);
    return S_OK;
}

S3ShellView::RedrawOff::RedrawOff(HWND list) noexcept : m_list(list) {
    SendMessageW(m_list, WM_SETREDRAW, FALSE, 0);
}

S3ShellView::RedrawOff::~RedrawOff() {
    SendMessageW(m_list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(m_list, nullptr, TRUE);
    UpdateWindow(m_list);
}

void S3ShellView::SortList(USHORT column, BOOL ascending) {
    if (!m_hwndList || !m_pFolder) return;
    // An open label edit belongs to a row position: it ends before the rows move under it.
    if (SendMessageW(m_hwndList, LVM_GETEDITCONTROL, 0, 0)) SendMessageW(m_hwndList, LVM_CANCELEDITLABEL, 0, 0);
    const RowStates states = SaveRowStates();
    m_bShownByName = column == SortByName && ascending;

    SortParams params;
    params.pFolder = m_pFolder.get();
    params.uColumn = column;
    params.bAscending = ascending;
    {
        // CompareIDs reads the record only while it is registered for this thread's sort.
        ActiveSort scope(&params);
        SortEntries(m_entries, params,
                    [](LPCITEMIDLIST first, LPCITEMIDLIST second, const SortParams& record) noexcept {
                        return CompareItems(reinterpret_cast<LPARAM>(first), reinterpret_cast<LPARAM>(second),
                                            reinterpret_cast<LPARAM>(&record));
                    },
                    m_PidlMgr);
    }
    RestoreRowStates(states);
    InvalidateRect(m_hwndList, nullptr, TRUE);
}

// The list keeps selection and focus by row position; a sort moves the rows under them, so the
// states are taken off the entries before and put back on the same entries after.
S3ShellView::RowStates S3ShellView::SaveRowStates() const {
    RowStates states;
    // Each search for the next selected row walks the rows after the last one: none when
    // nothing is selected.
    if (SendMessageW(m_hwndList, LVM_GETSELECTEDCOUNT, 0, 0) > 0) {
        int index = -1;
        while ((index = static_cast<int>(SendMessageW(m_hwndList, LVM_GETNEXTITEM, static_cast<WPARAM>(index),
                                                      MAKELPARAM(LVNI_SELECTED, 0)))) >= 0) {
            if (LPCITEMIDLIST pidl = EntryPidl(index)) states.selected.insert(pidl);
        }
    }
    states.focused = EntryPidl(static_cast<int>(
        SendMessageW(m_hwndList, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), MAKELPARAM(LVNI_FOCUSED, 0))));
    states.mark = EntryPidl(static_cast<int>(SendMessageW(m_hwndList, LVM_GETSELECTIONMARK, 0, 0)));
    return states;
}

void S3ShellView::RestoreRowStates(const RowStates& states) {
    if (states.selected.empty() && !states.focused && !states.mark) return;
    LVITEMW none{};
    none.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(m_hwndList, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&none));
    for (size_t i = 0; i < m_entries.size(); ++i) {
        LPCITEMIDLIST pidl = m_entries[i].get();
        UINT state = states.selected.count(pidl) ? LVIS_SELECTED : 0;
        if (pidl == states.focused) state |= LVIS_FOCUSED;
        if (pidl == states.mark) SendMessageW(m_hwndList, LVM_SETSELECTIONMARK, 0, static_cast<LPARAM>(i));
        if (!state) continue;
        LVITEMW item{};
        item.stateMask = state;
        item.state = state;
        SendMessageW(m_hwndList, LVM_SETITEMSTATE, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
    }
}

int CALLBACK S3ShellView::CompareItems(LPARAM item1, LPARAM item2, LPARAM sortParams) noexcept {
    const auto* params = reinterpret_cast<const SortParams*>(sortParams);
    if (!params || !params->pFolder) return 0;
    const HRESULT hr = params->pFolder->CompareIDs(sortParams, reinterpret_cast<PCUIDLIST_RELATIVE>(item1),
                                                   reinterpret_cast<PCUIDLIST_RELATIVE>(item2));
    return ComparisonOf(hr);
}

void S3ShellView::OnColumnClick(const NMHEADERW* header) {
    if (header->iButton != 0) return;   // only the left button sorts
    const int column = header->iItem;
    if (column < 0 || column >= static_cast<int>(m_columns.size())) return;
    if (column == m_nSortColumn) m_bSortAscending = m_bSortAscending == 0 ? TRUE : FALSE;
    else m_bSortAscending = TRUE;
    m_nSortColumn = static_cast<USHORT>(column);
    SortList(m_columns[static_cast<size_t>(column)].code, m_bSortAscending);
}

USHORT S3ShellView::ColumnCodeAt(int position) const noexcept {
    if (position < 0 || static_cast<size_t>(position) >= m_columns.size()) return kViewColumnCodes;
    return m_columns[static_cast<size_t>(position)].code;
}

std::vector<S3ShellView::ViewColumn> S3ShellView::CurrentColumns() const {
    std::vector<ViewColumn> columns = m_columns;
    if (m_hwndList && IsWindow(m_hwndList)) {
        for (size_t i = 0; i < columns.size(); ++i) {
            const int width = static_cast<int>(SendMessageW(m_hwndList, LVM_GETCOLUMNWIDTH, i, 0));
            if (width > 0) columns[i].width = width;
        }
    }
    return columns;
}

void S3ShellView::ToggleColumn(USHORT code) {
    if (!m_hwndList || code == SortByName || code >= kViewColumnCodes) return;
    m_columns = CurrentColumns();
    const USHORT sortedCode = ColumnCodeAt(m_nSortColumn);
    auto found = std::find_if(m_columns.begin(), m_columns.end(), [code](const ViewColumn& c) { return c.code == code; });
    if (found != m_columns.end()) {
        const int position = static_cast<int>(found - m_columns.begin());
        SendMessageW(m_hwndList, LVM_DELETECOLUMN, static_cast<WPARAM>(position), 0);
        m_columns.erase(found);
    } else {
        m_columns.push_back({code, kColumnKinds[code].width});
        InsertColumn(static_cast<int>(m_columns.size() - 1), m_columns.back());
    }
    // The header's sort stays on its column; a column that went takes the sort back to Name.
    auto sorted = std::find_if(m_columns.begin(), m_columns.end(),
                               [sortedCode](const ViewColumn& c) { return c.code == sortedCode; });
    if (sorted == m_columns.end()) {
        m_nSortColumn = 0;
        m_bSortAscending = TRUE;
        SortList(SortByName, TRUE);
    } else {
        m_nSortColumn = static_cast<USHORT>(sorted - m_columns.begin());
    }
    InvalidateRect(m_hwndList, nullptr, TRUE);
}

void S3ShellView::ShowColumnMenu(POINT screen) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    for (USHORT code = 0; code < kViewColumnCodes; ++code) {
        const bool shown = std::any_of(m_columns.begin(), m_columns.end(), [code](const ViewColumn& c) { return c.code == code; });
        UINT flags = MF_STRING | (shown ? MF_CHECKED : MF_UNCHECKED);
        // The name is always shown.
        if (code == SortByName) flags |= MF_GRAYED;
        AppendMenuW(menu, flags, kColumnMenuFirst + code, kColumnKinds[code].title);
    }
    const int chosen = static_cast<int>(TrackPopupMenu(menu, TPM_RETURNCMD, screen.x, screen.y, 0, m_hWnd, nullptr));
    DestroyMenu(menu);
    if (chosen >= static_cast<int>(kColumnMenuFirst) && chosen < static_cast<int>(kColumnMenuFirst + kViewColumnCodes))
        ToggleColumn(static_cast<USHORT>(chosen - static_cast<int>(kColumnMenuFirst)));
}

LPCITEMIDLIST S3ShellView::EntryPidl(int index) const noexcept {
    if (!m_hwndList || index < 0 || static_cast<size_t>(index) >= m_entries.size()) return nullptr;
    return m_entries[static_cast<size_t>(index)].get();
}

int S3ShellView::FindEntry(const std::wstring& name) const noexcept {
    for (size_t i = 0; i < m_entries.size(); ++i) {
        wchar_t label[MAX_PATH] = {};
        m_PidlMgr.GetItemName(m_entries[i].get(), label, MAX_PATH);
        if (name == label) return static_cast<int>(i);
    }
    return -1;
}

// ---- what the list asks of its owner ---------------------------------------------------------

void S3ShellView::OnGetDispInfo(NMLVDISPINFOW* info) const noexcept {
    LVITEMW& item = info->item;
    LPCITEMIDLIST pidl = EntryPidl(item.iItem);
    if ((item.mask & LVIF_TEXT) && item.pszText && item.cchTextMax > 0) {
        // The label is at most 259 characters, whatever buffer the list offers.
        const size_t capacity = std::min<size_t>(static_cast<size_t>(item.cchTextMax), MAX_PATH);
        item.pszText[0] = L'\0';
        if (pidl) {
            switch (ColumnCodeAt(item.iSubItem)) {
            case SortByName:
                m_PidlMgr.GetItemName(pidl, item.pszText, capacity);
                break;
            case SortByType:
                m_PidlMgr.GetTypeName(pidl, item.pszText, capacity);
                break;
            case SortBySize:
                // Files only, in whole kilobytes as Explorer shows them; the exact bytes are in
                // the properties.
                if (m_PidlMgr.IsOwnItem(pidl) && m_PidlMgr.GetItemType(pidl) == ItemTypeFile)
                    lstrcpynW(item.pszText, FormatKilobytes(m_PidlMgr.GetItemSize(pidl)).c_str(), static_cast<int>(capacity));
                break;
            case SortByModified: {
                FILETIME time{};
                if (m_PidlMgr.GetItemModified(pidl, &time) == S_OK)
                    lstrcpynW(item.pszText, FormatLocalTime(time).c_str(), static_cast<int>(capacity));
                break;
            }
            default:
                break;
            }
        }
    }
    if ((item.mask & LVIF_IMAGE) && pidl && item.iSubItem == 0) item.iImage = ImageFor(m_PidlMgr.GetItemType(pidl));
    if ((item.mask & LVIF_STATE) && (item.stateMask & LVIS_DROPHILITED) && pidl && item.iItem == m_nDropRow)
        item.state |= LVIS_DROPHILITED;
}

int S3ShellView::OnFindItem(const NMLVFINDITEMW* find) const noexcept {
    const LVFINDINFOW& info = find->lvfi;
    // Rows have no parameter and no position of their own to search by: only labels.
    if (!(info.flags & (LVFI_STRING | LVFI_PARTIAL | kFindSubstring)) || !info.psz) return -1;
    const int count = static_cast<int>(m_entries.size());
    if (count == 0) return -1;
    const bool prefix = (info.flags & (LVFI_PARTIAL | kFindSubstring)) != 0;
    const int wanted = static_cast<int>(std::wcslen(info.psz));
    // The search starts at iStart itself (type-to-find passes the row after the focused one,
    // or the focused one while the typed text grows) and wraps around when asked to.
    const int start = find->iStart >= 0 && find->iStart < count ? find->iStart : 0;
    const auto matches = [&](int index) {
        wchar_t label[MAX_PATH] = {};
        m_PidlMgr.GetItemName(m_entries[static_cast<size_t>(index)].get(), label, MAX_PATH);
        int length = static_cast<int>(std::wcslen(label));
        if (prefix) {
            if (length < wanted) return false;
            length = wanted;
        }
        // The list's own search ignores letter case.
        return CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, label, length, info.psz, wanted) == CSTR_EQUAL;
    };
    for (int i = start; i < count; ++i)
        if (matches(i)) return i;
    if (info.flags & LVFI_WRAP)
        for (int i = 0; i < start; ++i)
            if (matches(i)) return i;
    return -1;
}

void S3ShellView::OnItemActivated(int index) {
    if (index < 0 && m_hwndList)
        index = static_cast<int>(
            SendMessageW(m_hwndList, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), MAKELPARAM(LVNI_FOCUSED, 0)));
    LPCITEMIDLIST pidl = EntryPidl(index);
    if (!pidl) return;
    TracePidl(154, 3000, 949, L"S3ShellView::OnItemActivated for ", pidl);
    TracePidl(154, 3000, 950, L"S3ShellView::OnItemActivated for ", m_pidl.get());
    if (!m_PidlMgr.IsContainer(pidl)) {
        // A file opens in its program, as the menu's default item does: every selected file
        // when the activated one is selected, else that one.
        const std::vector<LPCITEMIDLIST> selected = SelectedPidls();
        if (std::find(selected.begin(), selected.end(), pidl) != selected.end()) InvokeSelectionVerb("open");
        else InvokeVerb("open", {pidl});
        return;
    }
    if (m_pShellBrowser)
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

BOOL S3ShellView::OnEndLabelEdit(const NMLVDISPINFOW* info) {
    // Esc (or the edit losing its window) gives no text: nothing changes.
    if (!info->item.pszText || !m_pFolder || !m_hwndList) return FALSE;
    LPCITEMIDLIST shown = EntryPidl(info->item.iItem);
    if (!shown) return FALSE;
    // The folder does the rename; its wait serves this window's messages, so the row may be
    // replaced meanwhile: the folder is given a copy, and the row is found again afterwards.
    unique_pidl item(m_PidlMgr.Copy(shown));
    if (!item) return FALSE;
    const std::wstring typed = info->item.pszText;
    PITEMID_CHILD renamed = nullptr;
    if (FAILED(m_pFolder->SetNameOf(m_hWnd, reinterpret_cast<PCUITEMID_CHILD>(item.get()), typed.c_str(), SHGDN_INFOLDER,
                                    &renamed)) ||
        !renamed)
        return FALSE;
    // The row takes its new identifier once the list has closed its edit (the row may move in
    // the folder's order, and a list must not be re-sorted inside its own notification). The
    // owner-data list keeps no labels: the row shows its new identifier's name.
    m_renamed.emplace_back(std::move(item), unique_pidl(reinterpret_cast<LPITEMIDLIST>(renamed)));
    PostMessageW(m_hWnd, kViewRenamedMessage, 0, 0);
    return FALSE;
}

void S3ShellView::OnRenamed() {
    auto renamed = std::move(m_renamed);
    m_renamed.clear();
    for (auto& [old, fresh] : renamed) ShowRenamedEntry(old.get(), std::move(fresh));
}

void S3ShellView::ShowRenamedEntry(LPCITEMIDLIST old, unique_pidl renamed) {
    if (!m_hwndList || !renamed) return;
    const UINT size = m_PidlMgr.GetSize(old);
    int index = -1;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i] && m_PidlMgr.GetSize(m_entries[i].get()) == size &&
            std::memcmp(m_entries[i].get(), old, size) == 0) {
            index = static_cast<int>(i);
            break;
        }
    }
    if (index < 0) {
        // The rows were read again meanwhile; the next listing shows the new name.
        Refresh();
        return;
    }
    if (!m_arrival.empty()) {
        const auto it = m_arrival.find(m_entries[index].get());
        if (it != m_arrival.end()) {
            const uint32_t arrived = it->second;
            m_arrival.erase(it);
            m_arrival[renamed.get()] = arrived;
        }
    }
    m_entries[static_cast<size_t>(index)] = std::move(renamed);
    // The renamed entry alone is selected and focused, where the folder's order puts it.
    LVITEMW none{};
    none.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(m_hwndList, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&none));
    LVITEMW state{};
    state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    state.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(m_hwndList, LVM_SETITEMSTATE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&state));
    SortList(m_nSortColumn, m_bSortAscending);
    const int now = static_cast<int>(
        SendMessageW(m_hwndList, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), MAKELPARAM(LVNI_FOCUSED, 0)));
    if (now >= 0) SendMessageW(m_hwndList, LVM_ENSUREVISIBLE, static_cast<WPARAM>(now), FALSE);
    InvalidateRect(m_hwndList, nullptr, TRUE);
}

void S3ShellView::EditFocusedLabel() {
    if (!m_hwndList) return;
    const int focused = static_cast<int>(
        SendMessageW(m_hwndList, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), MAKELPARAM(LVNI_FOCUSED | LVNI_SELECTED, 0)));
    const int index = focused >= 0 ? focused
                                   : static_cast<int>(SendMessageW(m_hwndList, LVM_GETNEXTITEM, static_cast<WPARAM>(-1),
                                                                   MAKELPARAM(LVNI_SELECTED, 0)));
    if (index < 0) return;
    SetFocus(m_hwndList);
    SendMessageW(m_hwndList, LVM_EDITLABELW, static_cast<WPARAM>(index), 0);
}

}  // namespace tarven
