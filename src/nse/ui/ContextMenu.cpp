#include "ui/ContextMenu.h"

#include "folder/S3NSEFolder.h"
#include "module/Messages.h"
#include "module/S3Module.h"
#include "trace/Bug.h"
#include "pidl/PidlTrace.h"

#include <shlwapi.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <vector>

namespace tarven {

namespace {

// The verbs of offsets 0 to 9, as InvokeCommand accepts them (exactly, letter case included).
constexpr const wchar_t* kVerbs[IDM_LAST] = {
    L"Properties", L"New Bucket / Folder", L"Delete",      L"Read ACL", L"Set ACL",
    L"External Bucket", L"Synchronize",   L"Cloud Front", L"Web Link", L"Display",
};

// A separator among the items to show.
constexpr UINT kSeparator = UINT_MAX;

// What GetCommandString names: the verb Explorer may show or pass on (the shell's own name for
// the command wherever it has one, so that its toolbar and keys find ours), and the status-bar
// help.
struct CommandTexts {
    UINT offset;
    const wchar_t* verb;
    const wchar_t* help;
};
constexpr CommandTexts kCommandTexts[] = {
    {IDM_NEWBUCKETFOLDER, L"Create NSEFolder", L"Create a new folder object in Amazon S3"},
    {IDM_DELETE, L"delete", L"Delete current object in Amazon S3"},
    {IDM_OPEN, L"open", L"Opens the file with its program"},
    {IDM_OPENWITH, L"openas", L"Chooses the program to open the file with"},
    {IDM_CUT, L"cut", L"Removes the selected items and copies them onto the Clipboard"},
    {IDM_COPY, L"copy", L"Copies the selected items to the Clipboard"},
    {IDM_PASTE, L"paste", L"Inserts the items you have copied or cut into the selected location"},
    {IDM_RENAME, L"rename", L"Renames the selected item"},
    {IDM_PROPERTIES, L"properties", L"Displays the properties of the selected items"},
    {IDM_COPYLINK, L"copylink", L"Copies a link that downloads the file for a while"},
};

// The shell's own verbs, as hosts invoke them by name: letter case does not matter for these.
struct CanonicalVerb {
    UINT offset;
    const wchar_t* verb;
};
constexpr CanonicalVerb kCanonicalVerbs[] = {
    {IDM_OPEN, L"open"},     {IDM_OPENWITH, L"openas"}, {IDM_CUT, L"cut"},
    {IDM_COPY, L"copy"},     {IDM_PASTE, L"paste"},     {IDM_DELETE, L"delete"},
    {IDM_RENAME, L"rename"}, {IDM_PROPERTIES, L"properties"}, {IDM_COPYLINK, L"copylink"},
};

// Something the clipboard holds can be pasted here: items of the extension, or PC files.
bool ClipboardHasItems() noexcept {
    return IsClipboardFormatAvailable(Module().m_cfNSEDragDrop) || IsClipboardFormatAvailable(CF_HDROP);
}

// The longest verb the menu knows, with room to spare: a longer text is no verb of ours.
constexpr int kVerbCapacity = 64;

void* AllocateShell(size_t bytes) noexcept {
    IMalloc* malloc = Module().Malloc();
    return malloc ? malloc->Alloc(bytes) : CoTaskMemAlloc(bytes);
}

void FreeShell(void* block) noexcept {
    if (!block) return;
    IMalloc* malloc = Module().Malloc();
    if (malloc) malloc->Free(block);
    else CoTaskMemFree(block);
}

// Writes text and its terminator into a caller's buffer of `size` characters. A buffer too short
// for all of it gets an empty text (when it has room for the terminator at all) and
// ERROR_INSUFFICIENT_BUFFER: a verb cut short would be another verb, or none.
template <class Char>
HRESULT CopyOut(const wchar_t* text, Char* buffer, UINT size) noexcept {
    if (!buffer) return E_POINTER;
    const size_t length = std::wcslen(text);
    if (size == 0) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    if (length >= size) {
        buffer[0] = 0;
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }
    // The texts are plain ASCII: each character is the same unit in either width.
    for (size_t i = 0; i <= length; ++i) buffer[i] = static_cast<Char>(text[i]);
    return S_OK;
}

}  // namespace

// ---- creation and lifetime ---------------------------------------------------------------

HRESULT CContextMenu::Create(CContextMenu** out) noexcept {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) CContextMenu();
    return *out ? S_OK : E_OUTOFMEMORY;
}

CContextMenu::CContextMenu() noexcept = default;

CContextMenu::~CContextMenu() {
    if (m_pFolder) {
        m_pFolder.reset();
        FreeSelection();
        m_hwndOwner = nullptr;
    } else {
        // Only a menu whose set-up failed gets here; it never held a selection.
        ShowMessageBox(L"CContextMenu()::FinalRelease() m_pFolder==NULL", L"NSF", MB_OK);
    }
}

void CContextMenu::FreeSelection() noexcept {
    if (m_apidl) {
        for (int i = 0; i < m_nCount; ++i) m_PidlMgr.Delete(m_apidl[i]);
        FreeShell(m_apidl);
        m_apidl = nullptr;
    }
    m_nCount = 0;
}

HRESULT CContextMenu::_Init(S3NSEFolder* folder, HWND owner, const LPCITEMIDLIST* selection,
                            UINT count) noexcept try {
    if (!folder) {
        ShowMessageBox(L"CContextMenu()::_Init(pFolder==NULL)", L"NSF", MB_OK);
        return E_FAIL;
    }
    m_pFolder = com_ptr<S3NSEFolder>::copy(folder);
    FreeSelection();

    // A selection that names nothing cannot be served; nor can more items than the count holds.
    if (count > 0 && !selection) return E_INVALIDARG;
    if (count > static_cast<UINT>(INT_MAX)) return E_INVALIDARG;
    for (UINT i = 0; i < count; ++i)
        if (!selection[i]) return E_INVALIDARG;

    if (count > 0) {
        auto* copies = static_cast<LPITEMIDLIST*>(AllocateShell(sizeof(LPITEMIDLIST) * count));
        if (!copies) return E_OUTOFMEMORY;
        std::memset(copies, 0, sizeof(LPITEMIDLIST) * count);
        // The array is the menu's from here on: a copy that fails leaves the ones made so far to
        // the final release.
        m_apidl = copies;
        m_nCount = static_cast<int>(count);
        for (UINT i = 0; i < count; ++i) {
            m_apidl[i] = m_PidlMgr.Copy(selection[i]);
            TracePidl(102, 4000, 142, L"CContextMenu::_Init", selection[i]);
            TracePidl(102, 4000, 143, L"CContextMenu::_Init", m_apidl[i]);
            if (!m_apidl[i]) return E_OUTOFMEMORY;
        }
    }
    m_hwndOwner = owner;
    return S_OK;
}
COM_BARRIER_END

const QITAB* CContextMenu::InterfaceTable() noexcept {
    // Not IContextMenu2 or 3: the menu draws nothing of its own.
    static const QITAB table[] = {
        QITABENT(CContextMenu, IContextMenu),
        {},
    };
    return table;
}

// ---- IContextMenu ------------------------------------------------------------------------

IFACEMETHODIMP CContextMenu::QueryContextMenu(HMENU menu, UINT position, UINT idCmdFirst,
                                              UINT idCmdLast, UINT) noexcept try {
    // Counted in 64 bits: an idCmdFirst near the top of the range must not wrap around and pass.
    if (static_cast<ULONGLONG>(idCmdLast) <= static_cast<ULONGLONG>(idCmdFirst) + kMenuLastOffset) {
        ShowMessageBox(L"CContextMenu::QueryContextMenu() idCmdLast>idCmdFirst+IDM_LAST", L"NSF", MB_OK);
        return E_FAIL;
    }
    if (!menu || !IsMenu(menu)) return E_INVALIDARG;

    const std::vector<ShownItem> items = ItemsToShow();
    UINT inserted = 0;
    for (const ShownItem& item : items) {
        // Position -1 appends; counting on from it would wrap round to the top of the menu.
        const UINT at = position == static_cast<UINT>(-1) ? position : position + inserted;
        const BOOL done = item.offset == kSeparator
                              ? InsertMenuW(menu, at, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr)
                              : InsertMenuW(menu, at, MF_BYPOSITION | MF_STRING | item.state,
                                            idCmdFirst + item.offset, item.text);
        if (!done) return HResultFromLastError();
        ++inserted;
    }
    // The default (bold) item is the one a double click would run: Open for files, New Bucket /
    // Folder on a background, the host's own first item when ours went below it. A selection of
    // buckets or folders has none of ours: a bold Cut would say that a double click cuts.
    if (position != 0) {
        SetMenuDefaultItem(menu, 0, TRUE);
    } else if (m_nCount == 0 || SelectionIsFilesOnly()) {
        SetMenuDefaultItem(menu, idCmdFirst + (m_nCount == 0 ? IDM_NEWBUCKETFOLDER : IDM_OPEN), FALSE);
    }
    return MAKE_HRESULT(SEVERITY_SUCCESS, 0, kMenuIdCount);
}
COM_BARRIER_END

bool CContextMenu::FindOffset(const CMINVOKECOMMANDINFO* info, UINT* offset) noexcept {
    if (IS_INTRESOURCE(info->lpVerb)) {
        *offset = LOWORD(reinterpret_cast<ULONG_PTR>(info->lpVerb));
        return true;
    }
    // A text verb. The wide one is only there in the extended structure, and only when the
    // caller says so (CMIC_MASK_UNICODE); otherwise the narrow one is the verb.
    wchar_t narrowAsWide[kVerbCapacity] = {};
    const wchar_t* verb = nullptr;
    const auto* ex = reinterpret_cast<const CMINVOKECOMMANDINFOEX*>(info);
    if (info->cbSize >= offsetof(CMINVOKECOMMANDINFOEX, lpVerbW) + sizeof(ex->lpVerbW) &&
        (info->fMask & CMIC_MASK_UNICODE) && ex->lpVerbW && !IS_INTRESOURCE(ex->lpVerbW)) {
        verb = ex->lpVerbW;
    } else {
        // A narrow verb longer than any of ours does not convert into the buffer: unknown.
        if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, info->lpVerb, -1, narrowAsWide,
                                kVerbCapacity) == 0)
            return false;
        verb = narrowAsWide;
    }
    for (UINT i = 0; i < IDM_LAST; ++i) {
        if (std::wcscmp(verb, kVerbs[i]) == 0) {
            *offset = i;
            return true;
        }
    }
    for (const CanonicalVerb& canonical : kCanonicalVerbs) {
        if (lstrcmpiW(verb, canonical.verb) == 0) {
            *offset = canonical.offset;
            return true;
        }
    }
    return false;
}

IFACEMETHODIMP CContextMenu::InvokeCommand(CMINVOKECOMMANDINFO* info) noexcept try {
    if (!m_pFolder) {
        ShowMessageBox(L"CContextMenu()::InvokeCommand() m_pFolder==NULL", L"NSF", MB_OK);
        return E_FAIL;
    }
    // lpVerb is the last field read, and it lies inside the basic structure.
    if (!info || info->cbSize < sizeof(CMINVOKECOMMANDINFO)) return E_INVALIDARG;
    UINT offset = 0;
    if (!FindOffset(info, &offset)) return E_INVALIDARG;
    if (offset > kMenuLastOffset) return E_INVALIDARG;
    if (offset == IDM_LAST) {
        MessageBeep(0xFFFFFFFF);
        return E_INVALIDARG;
    }
    m_hwndInvoker = info->hwnd && IsWindow(info->hwnd) ? info->hwnd : m_hwndOwner;
    const HRESULT hr = RunCommand(offset);
    return FAILED(hr) ? hr : S_OK;
}
COM_BARRIER_END

bool CContextMenu::SelectionIsFilesOnly() const noexcept {
    if (m_nCount <= 0 || !m_apidl) return false;
    for (int i = 0; i < m_nCount; ++i)
        if (!m_apidl[i] || !m_PidlMgr.IsOwnItem(m_apidl[i]) || m_PidlMgr.IsContainer(m_apidl[i])) return false;
    return true;
}

std::vector<CContextMenu::ShownItem> CContextMenu::ItemsToShow() const {
    const UINT paste = ClipboardHasItems() ? MF_ENABLED : MF_GRAYED;
    if (m_nCount <= 0) {
        return {
            {IDM_PASTE, L"&Paste", paste},
            {kSeparator, nullptr, 0},
            {IDM_NEWBUCKETFOLDER, L"&New Bucket / Folder", 0},
            {IDM_EXTERNALBUCKET, L"&External Bucket", 0},
            {IDM_CLOUDFRONT, L"&Cloud Front", 0},
            {kSeparator, nullptr, 0},
            {IDM_PROPERTIES, L"&Properties", 0},
        };
    }
    bool anyBucket = false;
    for (int i = 0; i < m_nCount; ++i)
        if (m_apidl[i] && m_PidlMgr.GetItemType(m_apidl[i]) == ItemTypeBucket) anyBucket = true;
    const bool oneContainer = m_nCount == 1 && m_apidl[0] && m_PidlMgr.IsContainer(m_apidl[0]);

    std::vector<ShownItem> items;
    if (SelectionIsFilesOnly()) {
        items.push_back({IDM_OPEN, L"&Open", 0});
        items.push_back({IDM_OPENWITH, L"Open &with\x2026", 0});
        items.push_back({kSeparator, nullptr, 0});
    }
    // A bucket moves nowhere: S3 has no bucket inside a bucket, and no rename for one.
    items.push_back({IDM_CUT, L"Cu&t", anyBucket ? MF_GRAYED : 0u});
    items.push_back({IDM_COPY, L"&Copy", 0});
    // A link only where the companion makes them, and for files.
    if (SelectionIsFilesOnly() && S3NSEFolder::_CompanionMakesLinks()) items.push_back({IDM_COPYLINK, L"Copy &link", 0});
    if (oneContainer) items.push_back({IDM_PASTE, L"&Paste", paste});
    items.push_back({kSeparator, nullptr, 0});
    items.push_back({IDM_DELETE, L"&Delete", 0});
    items.push_back({IDM_RENAME, L"Rena&me", anyBucket || m_nCount != 1 ? MF_GRAYED : 0u});
    items.push_back({kSeparator, nullptr, 0});
    items.push_back({IDM_READACL, L"&Read ACL", 0});
    items.push_back({IDM_SETACL, L"&Set ACL", 0});
    items.push_back({IDM_EXTERNALBUCKET, L"&External Bucket", 0});
    items.push_back({IDM_DISPLAY, L"D&isplay", 0});
    items.push_back({IDM_SYNCHRONIZE, L"S&ynchronize", 0});
    items.push_back({IDM_CLOUDFRONT, L"&Cloud Front", 0});
    items.push_back({kSeparator, nullptr, 0});
    items.push_back({IDM_PROPERTIES, L"&Properties", 0});
    return items;
}

HRESULT CContextMenu::RunCommand(UINT offset) {
    const auto* selection = const_cast<const LPCITEMIDLIST*>(m_apidl);
    const UINT count = static_cast<UINT>(m_nCount);
    switch (offset) {
        case IDM_PROPERTIES:
            return m_pFolder->_Properties(m_hwndInvoker, selection, count);
        case IDM_COPYLINK:
            return m_pFolder->_CopyLink(m_hwndInvoker, selection, count);
        case IDM_WEBLINK:
            return S_OK;
        case IDM_NEWBUCKETFOLDER:
            // The view asks for the name and shows the new item; no other host can.
            if (S3NSEFolder::_IsViewWindow(m_hwndOwner)) {
                SendMessageW(m_hwndOwner, WM_COMMAND, kNewBucketOrFolderCommand, 0);
                return S_OK;
            }
            ShowMessageBoxOwned(m_hwndInvoker, L"Don't support create new folder except in Shell View window", L"Error", MB_OK);
            return S_OK;
        case IDM_DELETE:
            return m_pFolder->_DoDelete(m_hwndInvoker, selection, count);
        case IDM_READACL:
            if (m_nCount != 1) {
                ShowMessageBoxOwned(m_hwndInvoker, L"Only Select Single File", L"Error", MB_OK);
                return S_OK;
            }
            if (!S3NSEFolder::_IsViewWindow(m_hwndOwner)) {
                ShowMessageBoxOwned(m_hwndInvoker, L"Don't support Read ACL except in Shell View window", L"Error", MB_OK);
                return S_OK;
            }
            return m_pFolder->_ReadACL(selection, count, m_hwndInvoker);
        case IDM_SETACL:
            return m_pFolder->_SetACL(selection, count, m_hwndInvoker);
        case IDM_EXTERNALBUCKET:
            return m_pFolder->_ExternalBucket(selection, count, m_hwndInvoker);
        case IDM_SYNCHRONIZE:
            return m_pFolder->_Synchronize(selection, count, m_hwndInvoker);
        case IDM_CLOUDFRONT:
            return m_pFolder->_CloudFront(selection, count, m_hwndInvoker);
        case IDM_DISPLAY:
            return m_pFolder->_Display(selection, count, m_hwndInvoker);
        case IDM_OPEN:
            return m_pFolder->_Open(m_hwndInvoker, selection, count, false);
        case IDM_OPENWITH:
            return m_pFolder->_Open(m_hwndInvoker, selection, count, true);
        case IDM_CUT:
        case IDM_COPY:
            return m_pFolder->_CopyToClipboard(m_hwndInvoker, selection, count, offset == IDM_CUT);
        case IDM_PASTE:
            // Into the folder itself (its background), or into the one bucket or folder selected.
            if (count == 0) return m_pFolder->_Paste(m_hwndInvoker, nullptr);
            if (count == 1 && m_PidlMgr.IsContainer(selection[0])) return m_pFolder->_Paste(m_hwndInvoker, selection[0]);
            return S_OK;
        case IDM_RENAME:
            // The label edit belongs to the view that shows the item; another host renames
            // through SetNameOf itself.
            if (count != 1) return S_OK;
            if (S3NSEFolder::_IsViewWindow(m_hwndOwner)) {
                SendMessageW(m_hwndOwner, WM_COMMAND, kRenameEntryCommand, 0);
                return S_OK;
            }
            return E_NOTIMPL;
        default:
            return E_INVALIDARG;
    }
}

IFACEMETHODIMP CContextMenu::GetCommandString(UINT_PTR offset, UINT kind, UINT*, LPSTR buffer,
                                              UINT size) noexcept try {
    if (kind > GCS_VALIDATEW) return E_INVALIDARG;
    if (kind == GCS_VALIDATEW) return S_OK;
    if (kind == GCS_VALIDATEA || kind == 3) return E_INVALIDARG;

    const CommandTexts* texts = nullptr;
    for (const auto& entry : kCommandTexts)
        if (entry.offset == offset) texts = &entry;
    if (!texts) return E_INVALIDARG;

    const bool help = (kind & ~GCS_UNICODE) == GCS_HELPTEXTA;
    const wchar_t* text = help ? texts->help : texts->verb;
    if (kind & GCS_UNICODE) return CopyOut(text, reinterpret_cast<wchar_t*>(buffer), size);
    return CopyOut(text, buffer, size);
}
COM_BARRIER_END

}  // namespace tarven
