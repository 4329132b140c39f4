#include "folder/S3NSEFolder.h"
#include "transfer/S3DataObject.h"
#include "transfer/S3DropTarget.h"
#include "ui/ContextMenu.h"
#include "ui/ExtractIcon.h"
#include "view/S3ShellView.h"

#include "folder/CPidlEnum.h"
#include "folder/SortParams.h"
#include "link/ResponseReader.h"
#include "protocol/Guids.h"
#include "module/Messages.h"
#include "module/ModuleStrings.h"
#include "module/S3Module.h"
#include "resources/resource.h"
#include "trace/Bug.h"
#include "pidl/PidlTrace.h"

#include <shlwapi.h>

#include <cwchar>
#include <string>
#include <vector>

namespace tarven {

namespace {

// What a folder (the empty identifier: the folder itself) may report.
constexpr SFGAOF kFolderMask = 0xF8800140;
// What a bucket or folder item may report.
constexpr SFGAOF kItemMask = 0xF8800103;
// The bits of kItemMask that only a container may have: a file that claimed them would be
// browsed into, offered as a drop target and drawn with an expand button.
constexpr SFGAOF kContainerOnly = SFGAO_HASSUBFOLDER | SFGAO_FOLDER | SFGAO_FILESYSANCESTOR |
                                  SFGAO_BROWSABLE | SFGAO_STORAGEANCESTOR | SFGAO_DROPTARGET;
static_assert((kItemMask & kContainerOnly) == kContainerOnly);

int Negated(int value, bool ascending) noexcept { return ascending ? value : -value; }

// Copies text into a new shell-allocated STRRET_WSTR.
HRESULT ToStrRet(const wchar_t* text, size_t length, STRRET* out) noexcept {
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((length + 1) * sizeof(wchar_t)));
    if (!copy) return E_OUTOFMEMORY;
    std::wmemcpy(copy, text, length);
    copy[length] = L'\0';
    out->uType = STRRET_WSTR;
    out->pOleStr = copy;
    return S_OK;
}

}  // namespace

// ---- creation and lifetime ---------------------------------------------------------------

HRESULT S3NSEFolder::Create(S3NSEFolder** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    S3NSEFolder* self = new (std::nothrow) S3NSEFolder();
    if (!self) return E_OUTOFMEMORY;
    // Construction step (the chain starts null) with the count held at 1; nothing here can fail.
    self->BeginSetUpHold();
    self->m_pidl.reset();
    self->EndSetUpHold();
    *out = self;
    return S_OK;
}

S3NSEFolder::S3NSEFolder() noexcept = default;

S3NSEFolder::~S3NSEFolder() {
    m_pidl.reset();
}

const QITAB* S3NSEFolder::InterfaceTable() noexcept {
    // Not IShellFolder2: the extension has no columns of its own for Explorer's default view.
    // IPersistFolder2 is what Explorer's tree and junction folders need: they make shell items of
    // the folder's children from its absolute identifier (GetCurFolder).
    static const QITAB table[] = {
        QITABENT(S3NSEFolder, IShellFolder),
        QITABENT(S3NSEFolder, IPersistFolder2),
        QITABENTMULTI(S3NSEFolder, IPersistFolder, IPersistFolder2),
        QITABENTMULTI(S3NSEFolder, IPersist, IPersistFolder2),
        // mingw-w64 declares no __uuidof for IQueryInfo; the SDK's IID serves both compilers.
        QITABENTMULTI2(S3NSEFolder, IID_IQueryInfo, IQueryInfo),
        {},
    };
    return table;
}

bool S3NSEFolder::IsBucket() const noexcept {
    return !m_PidlMgr.IsRoot(m_pidl.get()) && m_PidlMgr.GetItemType(m_pidl.get()) == ItemTypeBucket;
}

// ---- IPersistFolder ----------------------------------------------------------------------

IFACEMETHODIMP S3NSEFolder::GetClassID(CLSID* clsid) noexcept try {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_TarvenFolder;
    return S_OK;
}
COM_BARRIER_END

IFACEMETHODIMP S3NSEFolder::Initialize(PCIDLIST_ABSOLUTE pidl) noexcept try {
    if (!pidl) return S_OK;
    if (!Module().Root()) {
        // The first folder of the process: the module keeps the identifier of the root it
        // descends from. That is normally the whole identifier (the root itself); a folder that
        // Explorer makes straight from a bucket's absolute identifier must not make the bucket
        // the root of every later folder.
        unique_pidl root(m_PidlMgr.CopyRootPart(pidl));
        if (!root || !Module().RecordRootOnce(root.get())) return E_OUTOFMEMORY;
        // The root's own chain stays null (a null chain designates the root).
        m_pidl.reset();
        if (!m_PidlMgr.IsRoot(pidl)) {
            m_pidl.reset(m_PidlMgr.Copy(pidl));
            if (!m_pidl) return E_OUTOFMEMORY;
        }
        return Module().FindInstallDirectory();
    }
    unique_pidl copy(m_PidlMgr.Copy(pidl));
    if (!copy) return E_OUTOFMEMORY;
    m_pidl = std::move(copy);
    return S_OK;
}
COM_BARRIER_END

IFACEMETHODIMP S3NSEFolder::GetCurFolder(PIDLIST_ABSOLUTE* pidl) noexcept try {
    if (!pidl) return E_POINTER;
    *pidl = nullptr;
    LPCITEMIDLIST chain = m_pidl.get();
    unique_pidl absolute;
    if (chain && !m_PidlMgr.IsEmpty(chain) && !m_PidlMgr.IsOwnItem(chain)) {
        // Absolute (it begins with the shell's items leading to the root): the folder answers with
        // the identifier it was reached by, so that Explorer finds its children under it again.
        absolute.reset(m_PidlMgr.Copy(chain));
    } else {
        // Null (the first root folder) or relative to the root (a child bound from it).
        LPCITEMIDLIST root = Module().Root();
        if (!root) return E_FAIL;
        absolute.reset(m_PidlMgr.Concatenate(root, chain));
    }
    if (!absolute) return E_OUTOFMEMORY;
    *pidl = reinterpret_cast<PIDLIST_ABSOLUTE>(absolute.release());
    return S_OK;
}
COM_BARRIER_END

// ---- IShellFolder: enumeration, binding, views ---------------------------------------------

IFACEMETHODIMP S3NSEFolder::EnumObjects(HWND, SHCONTF flags, IEnumIDList** out) noexcept try {
    if (!out) return E_POINTER;
    *out = nullptr;
    CPidlEnum* raw = nullptr;
    RETURN_IF_FAILED(CPidlEnum::Create(&raw));
    com_ptr<CPidlEnum> enumerator = com_ptr<CPidlEnum>::copy(raw);
    RETURN_IF_FAILED(enumerator->_Init(m_pidl.get(), static_cast<DWORD>(flags)));
    return enumerator->QueryInterface(IID_IEnumIDList, reinterpret_cast<void**>(out));
}
COM_BARRIER_END

IFACEMETHODIMP S3NSEFolder::BindToObject(PCUIDLIST_RELATIVE pidl, IBindCtx*, REFIID riid,
                                         void** ppv) noexcept try {
    Trace().TraceGuid(481, 44000, 109, L"S3NSEFolder::BindToObject ", riid);
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!m_PidlMgr.IsOwnItem(pidl)) return E_INVALIDARG;
    // A file's bytes, for programs that read items as streams (the common item dialog).
    if (IsEqualIID(riid, IID_IStream) && !m_PidlMgr.IsContainer(reinterpret_cast<LPCITEMIDLIST>(pidl)))
        return _OpenStream(reinterpret_cast<LPCITEMIDLIST>(pidl), reinterpret_cast<IStream**>(ppv));
    if (IsEqualIID(riid, IID_IDropSource))
        ShowMessageBox(L"S3NSEFolder::BindToObject IID_IDropSource", L"NSE", MB_OK);
    if (!IsEqualIID(riid, IID_IShellFolder) && !IsEqualIID(riid, IID_IShellFolder2))
        return E_NOINTERFACE;

    S3NSEFolder* raw = nullptr;
    RETURN_IF_FAILED(Create(&raw));
    com_ptr<S3NSEFolder> child = com_ptr<S3NSEFolder>::copy(raw);
    child->m_pidl.reset(m_PidlMgr.Concatenate(m_pidl.get(), pidl));
    if (!child->m_pidl) return E_OUTOFMEMORY;

    TracePidl(482, 24000, 141, L"S3NSEFolder::BindToObject in      ", m_pidl.get());
    TracePidl(482, 24000, 142, L"S3NSEFolder::BindToObject creating", child->m_pidl.get());
    // IShellFolder2 ends here in E_NOINTERFACE: the folder does not serve it.
    return child->QueryInterface(riid, ppv);
}
COM_BARRIER_END

IFACEMETHODIMP S3NSEFolder::BindToStorage(PCUIDLIST_RELATIVE pidl, IBindCtx*, REFIID riid,
                                          void** ppv) noexcept try {
    if (ppv) *ppv = nullptr;
    // A file's bytes as a stream; no other storage is offered.
    if (ppv && pidl && IsEqualIID(riid, IID_IStream) && m_PidlMgr.IsOwnItem(pidl) &&
        !m_PidlMgr.IsContainer(reinterpret_cast<LPCITEMIDLIST>(pidl)))
        return _OpenStream(reinterpret_cast<LPCITEMIDLIST>(pidl), reinterpret_cast<IStream**>(ppv));
    return E_NOTIMPL;
}
COM_BARRIER_END

IFACEMETHODIMP S3NSEFolder::CreateViewObject(HWND owner, REFIID riid, void** ppv) noexcept try {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    const wchar_t* diagnostic = nullptr;
    if (IsEqualIID(riid, __uuidof(INameSpaceTreeControl)))
        diagnostic = L"S3NSEFolder::CreateViewObject INameSpaceTreeControl";
    else if (IsEqualIID(riid, IID_IDropSource))
        diagnostic = L"S3NSEFolder::CreateViewObject IID_IDropSource";
    else if (IsEqualIID(riid, IID_IDataObject))
        diagnostic = L"S3NSEFolder::CreateViewObject() IID_IDataObject";
    if (diagnostic) {
        ShowMessageBox(diagnostic, L"NSE", MB_OK);
        return E_NOINTERFACE;
    }
    if (IsEqualIID(riid, IID_IDropTarget)) {
        // A drop onto the folder itself (its background).
        S3DropTarget* raw = nullptr;
        RETURN_IF_FAILED(S3DropTarget::Create(&raw));
        com_ptr<S3DropTarget> target = com_ptr<S3DropTarget>::copy(raw);
        RETURN_IF_FAILED(target->_Init(this, nullptr));
        target->_SetOwner(owner);
        return target->QueryInterface(IID_IDropTarget, ppv);
    }
    if (IsEqualIID(riid, IID_IShellView) || IsEqualIID(riid, __uuidof(INameSpaceTreeControlDropHandler))) {
        S3ShellView* raw = nullptr;
        RETURN_IF_FAILED(S3ShellView::Create(&raw));
        com_ptr<S3ShellView> view = com_ptr<S3ShellView>::copy(raw);
        RETURN_IF_FAILED(view->_Init(this, m_pidl.get()));
        return view->QueryInterface(riid, ppv);
    }
    // Every other interface Explorer asks a folder for (IContextMenu, IShellDetails, ...) is not
    // served.
    return E_NOINTERFACE;
}
COM_BARRIER_END

IFACEMETHODIMP S3NSEFolder::GetUIObjectOf(HWND owner, UINT count, PCUITEMID_CHILD_ARRAY pidls,
                                          REFIID riid, UINT*, void** ppv) noexcept try {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    const auto* selection = reinterpret_cast<const LPCITEMIDLIST*>(pidls);

    // Nobody should ask an item for these; say so, then answer as for any other interface.
    if (IsEqualIID(riid, __uuidof(INameSpaceTreeControl)))
        ShowMessageBox(L"S3NSEFolder::GetUIObjectOf INameSpaceTreeControl", L"NSE", MB_OK);
    else if (IsEqualIID(riid, IID_IDropSource))
        ShowMessageBox(L"S3NSEFolder::GetUIObjectOf IID_IDropSource", L"NSE", MB_OK);

    if (IsEqualIID(riid, IID_IContextMenu)) {
        // With no selection this is the menu of the folder's background.
        CContextMenu* raw = nullptr;
        RETURN_IF_FAILED(CContextMenu::Create(&raw));
        com_ptr<CContextMenu> menu = com_ptr<CContextMenu>::copy(raw);
        RETURN_IF_FAILED(menu->_Init(this, owner, selection, count));
        return menu->QueryInterface(IID_IContextMenu, ppv);
    }

    // Everything else acts on at least one item.
    if (count == 0 || !selection) return E_INVALIDARG;
    for (UINT i = 0; i < count; ++i)
        if (!selection[i]) return E_INVALIDARG;

    if (IsEqualIID(riid, IID_IDataObject)) {
        if (!m_PidlMgr.IsOwnItem(selection[0])) return E_INVALIDARG;
        S3DataObject* raw = nullptr;
        RETURN_IF_FAILED(S3DataObject::Create(&raw));
        com_ptr<S3DataObject> data = com_ptr<S3DataObject>::copy(raw);
        std::vector<TransferRecord> transfers;
        const HRESULT hr = data->_InitFromSelection(m_pidl.get(), selection, count, transfers);
        // The items are downloaded when a drop place first asks for the data (DownloadToTemp).
        data->m_bDownloadPending = true;
        data->SetTransferList(std::move(transfers));
        data->SetOwner(owner);
        if (FAILED(hr)) return hr;
        return data->QueryInterface(riid, ppv);
    }

    if (IsEqualIID(riid, IID_IExtractIconW)) {
        // One icon per request: the first item's; the others are not looked at.
        if (!m_PidlMgr.IsOwnItem(selection[0])) return E_INVALIDARG;
        CExtractIcon* raw = nullptr;
        RETURN_IF_FAILED(CExtractIcon::Create(selection[0], &raw));
        com_ptr<CExtractIcon> extractor = com_ptr<CExtractIcon>::copy(raw);
        return extractor->QueryInterface(IID_IExtractIconW, ppv);
    }

    if (IsEqualIID(riid, IID_IDropTarget)) {
        // A drop lands in one item; several have no single place to go.
        if (count != 1) return E_FAIL;
        S3DropTarget* raw = nullptr;
        RETURN_IF_FAILED(S3DropTarget::Create(&raw));
        com_ptr<S3DropTarget> target = com_ptr<S3DropTarget>::copy(raw);
        RETURN_IF_FAILED(target->_Init(this, selection[0]));
        target->_SetOwner(owner);
        return target->QueryInterface(IID_IDropTarget, ppv);
    }

    if (IsEqualIID(riid, IID_INameSpaceTreeControlDropHandler)) {
        // The tree's drop handler is the view itself (its operations are diagnostics only).
        S3ShellView* raw = nullptr;
        RETURN_IF_FAILED(S3ShellView::Create(&raw));
        com_ptr<S3ShellView> view = com_ptr<S3ShellView>::copy(raw);
        view->_Init(this, m_pidl.get());
        return view->QueryInterface(riid, ppv);
    }

    Trace().TraceGuid(481, 4000, 668, L"S3NSEFolder::GetUIObjectOf -- *** Unknown Interface Called *** ", riid);
    Trace().TraceGuid(481, 49000, 669, L"S3NSEFolder::GetUIObjectOf -- IID_IDataObject  ", IID_IDataObject);
    Trace().TraceGuid(481, 49000, 670, L"S3NSEFolder::GetUIObjectOf -- IID_IContextMenu ", IID_IContextMenu);
    Trace().TraceGuid(481, 49000, 671, L"S3NSEFolder::GetUIObjectOf -- IID_IExtractIcon ", IID_IExtractIconW);
    Trace().TraceGuid(481, 49000, 672, L"S3NSEFolder::GetUIObjectOf -- IID_IDropTarget  ", IID_IDropTarget);
    Trace().TraceGuid(481, 49000, 673, L"S3NSEFolder::GetUIObjectOf -- INameSpaceTreeControlDropHandler",
                      IID_INameSpaceTreeControlDropHandler);
    return E_NOINTERFACE;
}
COM_BARRIER_END

// ---- attributes --------------------------------------------------------------------------

IFACEMETHODIMP S3NSEFolder::GetAttributesOf(UINT count, PCUITEMID_CHILD_ARRAY pidls,
                                            SFGAOF* attributes) noexcept try {
    if (!attributes) return E_POINTER;
    TracePidlValue(m_pidl.get(), 101, 49000, 395, L"S3NSEFolder::GetAttributesOf att ",
                           *attributes);
    if (count == 0) return S_OK;
    if (!pidls) return E_INVALIDARG;
    for (UINT i = 0; i < count; ++i)
        if (!pidls[i]) return E_INVALIDARG;

    if (*attributes & SFGAO_VALIDATE) {
        TracePidl(101, 4000, 405, L"S3NSEFolder::GetAttributesOf SFGAO_VALIDATE detected ",
                          m_pidl.get());
        return E_FAIL;
    }
    if (m_PidlMgr.IsEmpty(pidls[0])) {
        *attributes &= kFolderMask;
        TracePidlValue(m_pidl.get(), 101, 24000, 415, L"S3NSEFolder::GetAttributesOf att ",
                               *attributes);
        return S_OK;
    }
    // The answer for a selection is what every selected item has.
    SFGAOF word = *attributes;
    for (UINT i = 0; i < count; ++i)
        word &= !m_PidlMgr.IsContainer(pidls[i])                          ? ~kContainerOnly
                : m_PidlMgr.GetItemType(pidls[i]) == ItemTypeFolder ? (kItemMask | SFGAO_CANRENAME)
                                                                     : kItemMask;   // S3 renames no bucket
    *attributes = word;
    TracePidlValue(pidls[0], 101, 24000, 428, L"S3NSEFolder::GetAttributesOf att ", word);
    return S_OK;
}
COM_BARRIER_END

// ---- ordering ----------------------------------------------------------------------------

IFACEMETHODIMP S3NSEFolder::CompareIDs(LPARAM lParam, PCUIDLIST_RELATIVE pidl1,
                                       PCUIDLIST_RELATIVE pidl2) noexcept try {
    USHORT column = SortByName;
    bool ascending = true;
    if (const SortParams* params = ActiveSort::Find(lParam)) {
        column = params->uColumn;
        ascending = params->bAscending != FALSE;
    } else {
        // Not the view's record (0 included): Explorer's column number in the low 16 bits,
        // SHCIDS_ flags above them, always ascending. The value is never read as an address.
        column = static_cast<USHORT>(lParam & SHCIDS_COLUMNMASK);
    }
    // A success code carrying the comparison in its code word: the shell (Windows and Wine
    // alike) reads the short in the low 16 bits, and so does the view's sort callback.
    return ComparisonAnswer(Compare(column, ascending, pidl1, pidl2));
} catch (...) {
    return E_FAIL;
}

int S3NSEFolder::Compare(USHORT column, bool ascending, LPCITEMIDLIST pidl1,
                         LPCITEMIDLIST pidl2) {
    const CPidlManager pm;
    const bool root1 = pm.IsRoot(pidl1);
    const bool root2 = pm.IsRoot(pidl2);
    if (root1 && root2) return 0;
    if (root1) return Negated(-1, ascending);
    if (root2) return Negated(1, ascending);

    const bool container1 = pm.IsContainer(pidl1);
    const bool container2 = pm.IsContainer(pidl2);

    if (column == SortByType) {
        if (container1 != container2) return Negated(container1 ? -1 : 1, ascending);
        wchar_t type1[MAX_PATH] = {};
        wchar_t type2[MAX_PATH] = {};
        pm.GetTypeName(pidl1, type1, MAX_PATH);
        pm.GetTypeName(pidl2, type2, MAX_PATH);
        return Negated(lstrcmpiW(type1, type2), ascending);
    }

    if (column == SortBySize) {
        // 64-bit sizes: objects of 2 GiB and more order by their real size. A foreign item has
        // no size text and reads as 0.
        const int64_t size1 = pm.GetItemSize(pidl1);
        const int64_t size2 = pm.GetItemSize(pidl2);
        if (size1 == size2) return 0;
        // Under the ascending flag the larger size comes first.
        return Negated(size1 < size2 ? 1 : -1, ascending);
    }

    if (column == SortByModified) {
        // Buckets and folders first, as by name; then the older time first. An item without a
        // time reads as the oldest.
        if (container1 != container2) return Negated(container1 ? -1 : 1, ascending);
        FILETIME time1{};
        FILETIME time2{};
        pm.GetItemModified(pidl1, &time1);
        pm.GetItemModified(pidl2, &time2);
        return Negated(CompareFileTime(&time1, &time2), ascending);
    }

    // Name, and every column the extension does not know.
    wchar_t path1[MAX_PATH] = {};
    wchar_t path2[MAX_PATH] = {};
    DWORD count1 = MAX_PATH;
    DWORD count2 = MAX_PATH;
    HRESULT hr = pm.GetPath(pidl1, path1, &count1);
    if (FAILED(hr)) return static_cast<int>(hr);
    hr = pm.GetPath(pidl2, path2, &count2);
    if (FAILED(hr)) return static_cast<int>(hr);
    if (container1 != container2) return Negated(container1 ? -1 : 1, ascending);
    return Negated(lstrcmpiW(path1, path2), ascending);
}

// ---- names -------------------------------------------------------------------------------

IFACEMETHODIMP S3NSEFolder::GetDisplayNameOf(PCUITEMID_CHILD pidl, SHGDNF flags,
                                             STRRET* name) noexcept try {
    if (!name) return E_POINTER;
    ZeroMemory(name, sizeof(*name));

    wchar_t rootName[MAX_PATH] = {};
    const int rootLength = LoadModuleString(IDS_ROOTNAME, rootName, MAX_PATH);
    if (!pidl || m_PidlMgr.IsEmpty(pidl)) return ToStrRet(rootName, static_cast<size_t>(rootLength), name);

    const DWORD modifiers = flags & 0xFF00;
    const DWORD relation = flags & 0x00FF;
    // The editing name of the address bar (SHGDN_FORPARSING | SHGDN_FORADDRESSBAR) is what
    // Explorer shows for an open folder as its location, and what Wine's tree compares its items
    // by (IShellItem::Compare) to keep the open folder selected. Other parsing and editing names
    // are not offered: nothing parses them back.
    constexpr DWORD kAddressBarEditing = SHGDN_FORPARSING | SHGDN_FORADDRESSBAR;
    if ((modifiers != 0 && modifiers != SHGDN_FORADDRESSBAR && modifiers != kAddressBarEditing) ||
        (relation != SHGDN_NORMAL && relation != SHGDN_INFOLDER))
        return E_INVALIDARG;

    wchar_t text[MAX_PATH] = {};
    if (relation == SHGDN_INFOLDER) {
        RETURN_IF_FAILED(m_PidlMgr.GetItemName(pidl, text, MAX_PATH));
        const size_t length = std::wcslen(text);
        if (length == 0) return FOLDER_E_EMPTY_NAME;
        return ToStrRet(text, length, name);
    }

    unique_pidl full(m_PidlMgr.Concatenate(m_pidl.get(), pidl));
    if (!full) return E_OUTOFMEMORY;
    DWORD count = MAX_PATH;
    RETURN_IF_FAILED(m_PidlMgr.GetPath(full.get(), text, &count));
    if (modifiers == kAddressBarEditing) {
        // The form Explorer builds a location from: the root's name as the Desktop shows it, then
        // each bucket and folder, joined by "\" ("Tarven S3\photos\2024").
        wchar_t entryName[MAX_PATH] = {};
        const int entryLength = LoadModuleString(IDS_DESCRIPTION, entryName, MAX_PATH);
        std::wstring location(entryName, static_cast<size_t>(entryLength));
        location += L'\\';
        for (const wchar_t* c = text; *c; ++c) location += *c == L'/' ? L'\\' : *c;
        return ToStrRet(location.c_str(), location.size(), name);
    }
    // The resource text, "/" and a path of up to 259 units can need more than 260 units. The
    // name goes out in its own allocation, so it is returned whole rather than cut: a cut name
    // shows a different item, and callers with fixed buffers cut safely themselves.
    std::wstring fullName(rootName, static_cast<size_t>(rootLength));
    fullName += L'/';
    fullName += text;
    return ToStrRet(fullName.c_str(), fullName.size(), name);
}
COM_BARRIER_END

IFACEMETHODIMP S3NSEFolder::ParseDisplayName(HWND, IBindCtx*, LPWSTR, ULONG*, PIDLIST_RELATIVE* pidl,
                                             ULONG*) noexcept try {
    if (pidl) *pidl = nullptr;
    return E_NOTIMPL;
}
COM_BARRIER_END

// ---- IQueryInfo --------------------------------------------------------------------------

IFACEMETHODIMP S3NSEFolder::GetInfoTip(DWORD, LPWSTR* tip) noexcept try {
    if (!tip) return E_POINTER;
    *tip = nullptr;
    wchar_t text[MAX_PATH] = {};
    const int length = LoadModuleString(IDS_INFOTIP, text, MAX_PATH);
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((length + 1) * sizeof(wchar_t)));
    if (!copy) return E_OUTOFMEMORY;
    std::wmemcpy(copy, text, static_cast<size_t>(length) + 1);
    *tip = copy;
    return S_OK;
}
COM_BARRIER_END

IFACEMETHODIMP S3NSEFolder::GetInfoFlags(DWORD* flags) noexcept try {
    if (flags) *flags = 0;
    return E_NOTIMPL;
}
COM_BARRIER_END

}  // namespace tarven
