// S3ShellView: the object, its IShellView operations, the view window and its message map.
#include "view/S3ShellView.h"

#include "module/Messages.h"
#include "module/ModuleStrings.h"
#include "module/S3Module.h"
#include "resources/resource.h"
#include "folder/SortParams.h"
#include "view/ViewDropTarget.h"

#include <shlwapi.h>
#include <windowsx.h>

#include <cstring>

namespace tarven {

namespace {

// The window class name is read into this many units (62 characters and the zero).
constexpr int kClassNameCapacity = 63;
// The view state Explorer keeps per folder, little-endian 32-bit values. Version 1 (what earlier
// versions wrote): 1, the view mode. Version 2: 2, the view mode, the number of shown columns,
// then each column's code and width in header order.
constexpr DWORD kViewStateWithColumns = 2;
constexpr int kWidestColumn = 4000;

static_assert(sizeof(SHELLFLAGSTATE) == sizeof(DWORD), "the settings are one 32-bit bit set");

void SetShellFlagBits(SHELLFLAGSTATE& flags, DWORD bits) noexcept {
    DWORD value = 0;
    std::memcpy(&value, &flags, sizeof(value));
    value |= bits;
    std::memcpy(&flags, &value, sizeof(value));
}

// Reads exactly one 32-bit little-endian value; false on a short or failed read.
bool ReadValue(IStream* stream, DWORD& value) noexcept {
    BYTE bytes[4] = {};
    ULONG read = 0;
    if (FAILED(stream->Read(bytes, sizeof(bytes), &read)) || read != sizeof(bytes)) return false;
    value = static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 |
            static_cast<DWORD>(bytes[2]) << 16 | static_cast<DWORD>(bytes[3]) << 24;
    return true;
}

void WriteValue(IStream* stream, DWORD value) noexcept {
    const BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                           static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
    ULONG written = 0;
    stream->Write(bytes, sizeof(bytes), &written);
}

}  // namespace

// ---- creation and lifetime ---------------------------------------------------------------

HRESULT S3ShellView::Create(S3ShellView** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    S3ShellView* self = new (std::nothrow) S3ShellView();
    if (!self) return E_OUTOFMEMORY;
    // Construction step with the count held at 1: the members start as declared; nothing fails.
    self->BeginSetUpHold();
    self->EndSetUpHold();
    *out = self;
    return S_OK;
}

HRESULT S3ShellView::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) noexcept try {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    S3ShellView* raw = nullptr;
    RETURN_IF_FAILED(Create(&raw));
    if (outer) raw->m_pOuter = outer;
    // Hold the object through the query: a failed query then frees it.
    raw->m_inner.AddRef();
    const HRESULT hr = raw->m_inner.QueryInterface(riid, ppv);
    raw->m_inner.Release();
    return hr;
}
COM_BARRIER_END

S3ShellView::S3ShellView() noexcept : m_inner(*this) { m_pOuter = &m_inner; }

S3ShellView::~S3ShellView() {
    // Explorer normally destroys the window first (DestroyViewWindow). A host that only releases
    // the view must not leave a window behind whose messages would reach a freed object.
    m_bDestroying = true;
    StopListing();
    OnDeactivate();
    if (m_hWnd && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
    m_hWnd = nullptr;
    m_hwndList = nullptr;
    RevokeListDropTarget();
    m_pDropTarget.reset();
    m_pShellBrowser.reset();
    m_pFolder.reset();
    m_pidl.reset();
}

HRESULT S3ShellView::_Init(IShellFolder* folder, LPCITEMIDLIST folderChain) noexcept try {
    if (!folder) {
        ShowMessageBox(L"S3ShellView::_Init() pFolder==NULL", L"NSF", MB_OK);
        return E_FAIL;
    }
    unique_pidl chain;
    if (folderChain) {
        chain.reset(m_PidlMgr.Copy(folderChain));
        if (!chain) return E_OUTOFMEMORY;
    }
    m_pFolder = com_ptr<IShellFolder>::copy(folder);
    m_pidl = std::move(chain);
    return S_OK;
}
COM_BARRIER_END

// ---- IUnknown ----------------------------------------------------------------------------

IFACEMETHODIMP S3ShellView::QueryInterface(REFIID riid, void** ppv) noexcept {
    return m_pOuter->QueryInterface(riid, ppv);
}
IFACEMETHODIMP_(ULONG) S3ShellView::AddRef() noexcept { return m_pOuter->AddRef(); }
IFACEMETHODIMP_(ULONG) S3ShellView::Release() noexcept { return m_pOuter->Release(); }

HRESULT S3ShellView::InnerQueryInterface(REFIID riid, void** ppv) noexcept {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown)) {
        *ppv = static_cast<IUnknown*>(&m_inner);
        m_inner.AddRef();
        return S_OK;
    }
    return QISearch(this, InterfaceTable(), riid, ppv);
}

const QITAB* S3ShellView::InterfaceTable() noexcept {
    static const QITAB table[] = {
        QITABENT(S3ShellView, IShellView),
        QITABENTMULTI(S3ShellView, IOleWindow, IShellView),   // the same pointer as IShellView
        QITABENT(S3ShellView, INameSpaceTreeControlDropHandler),
        {},
    };
    return table;
}

IFACEMETHODIMP S3ShellView::InnerUnknown::QueryInterface(REFIID riid, void** ppv) noexcept {
    return m_view.InnerQueryInterface(riid, ppv);
}
IFACEMETHODIMP_(ULONG) S3ShellView::InnerUnknown::AddRef() noexcept { return m_view.Base::AddRef(); }
IFACEMETHODIMP_(ULONG) S3ShellView::InnerUnknown::Release() noexcept { return m_view.Base::Release(); }

// ---- IOleWindow, IShellView: the small operations ------------------------------------------

IFACEMETHODIMP S3ShellView::GetWindow(HWND* window) noexcept {
    if (!window) return E_POINTER;
    *window = nullptr;
    if (!m_hWnd || !IsWindow(m_hWnd)) return E_FAIL;
    *window = m_hWnd;
    return S_OK;
}

IFACEMETHODIMP S3ShellView::ContextSensitiveHelp(BOOL) noexcept { return E_NOTIMPL; }
IFACEMETHODIMP S3ShellView::TranslateAccelerator(MSG* msg) noexcept try {
    // Alt+Enter in the view: the properties, as in Explorer's own folders. Every other key is
    // Explorer's or the list's.
    if (msg && msg->message == WM_SYSKEYDOWN && msg->wParam == VK_RETURN && m_hWnd && IsWindow(m_hWnd) &&
        (msg->hwnd == m_hWnd || IsChild(m_hWnd, msg->hwnd))) {
        ShowProperties();
        return S_OK;
    }
    return S_FALSE;
}
COM_BARRIER_END
IFACEMETHODIMP S3ShellView::EnableModeless(BOOL) noexcept { return E_NOTIMPL; }
IFACEMETHODIMP S3ShellView::AddPropertySheetPages(DWORD, LPFNSVADDPROPSHEETPAGE, LPARAM) noexcept {
    return E_NOTIMPL;
}
IFACEMETHODIMP S3ShellView::SelectItem(PCUITEMID_CHILD, SVSIF) noexcept { return E_NOTIMPL; }

IFACEMETHODIMP S3ShellView::GetCurrentInfo(LPFOLDERSETTINGS settings) noexcept {
    if (!settings) return E_POINTER;
    *settings = m_FolderSettings;
    return S_OK;
}

IFACEMETHODIMP S3ShellView::GetItemObject(UINT, REFIID riid, void** ppv) noexcept {
    if (IsEqualIID(riid, IID_IDropSource))
        ShowMessageBox(L"S3ShellView::GetItemObject  IID_IDropSource", L"NSE", MB_OK);
    if (ppv) *ppv = nullptr;
    return E_NOINTERFACE;
}

IFACEMETHODIMP S3ShellView::Refresh() noexcept try {
    if (!m_hwndList || !IsWindow(m_hwndList)) return E_FAIL;
    // The rows shown stay while the folder is read again and are brought up to date in place
    // at the end; rows of a listing still growing are not complete, and it starts over.
    if (m_listing && !m_bReplacing) ClearList();
    // A folder that cannot be listed leaves the list as it is; the refresh itself succeeded.
    FillList();
    return S_OK;
}
COM_BARRIER_END

// ---- the view window -----------------------------------------------------------------------

HRESULT S3ShellView::RegisterViewClass(const wchar_t* className) noexcept {
    const HINSTANCE instance = Module().Instance();
    WNDCLASSEXW existing{};
    existing.cbSize = sizeof(existing);
    if (GetClassInfoExW(instance, className, &existing)) {
        if (existing.lpfnWndProc == WndProc) return S_OK;
        // A class of this name with another procedure (nothing of the product makes one) would
        // give the view window a procedure that knows no view: take it back while no window of
        // it exists, or fail.
        if (!UnregisterClassW(className, instance)) return HResultFromLastError();
    }

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = WndProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    windowClass.lpszClassName = className;
    if (!RegisterClassExW(&windowClass)) return HResultFromLastError();
    return S_OK;
}

IFACEMETHODIMP S3ShellView::CreateViewWindow(IShellView*, LPCFOLDERSETTINGS settings,
                                             IShellBrowser* browser, RECT* rect,
                                             HWND* window) noexcept try {
    if (!m_pFolder) {
        ShowMessageBox(L"S3ShellView::CreateViewWindow() m_pFolder==NULL", L"NSF", MB_OK);
        return E_FAIL;
    }
    if (!window) return E_POINTER;
    *window = nullptr;
    if (!settings || !browser) return E_INVALIDARG;

    wchar_t className[kClassNameCapacity + 1] = {};
    LoadModuleString(IDS_VIEWCLASS, className, kClassNameCapacity);
    RETURN_IF_FAILED(RegisterViewClass(className));

    // The browser is held from here on, so that no path leaves the view with a pointer to a
    // browser it does not hold; DestroyViewWindow or the final release lets it go.
    m_pShellBrowser = com_ptr<IShellBrowser>::copy(browser);
    m_FolderSettings = *settings;
    SetShellFlagBits(m_ShellFlags, 0x281);   // fShowAllObjects, fWin95Classic, fShowAttribCol

    // The saved view state: version, then the view mode. Wine's browser has no stream (E_FAIL).
    com_ptr<IStream> state;
    if (SUCCEEDED(browser->GetViewStateStream(STGM_READ, state.put())) && state) {
        DWORD version = 0;
        DWORD viewMode = 0;
        // Only a complete record counts: a cut one would hand Explorer half a value.
        if (ReadValue(state.get(), version) && ReadValue(state.get(), viewMode)) {
            m_FolderSettings.ViewMode = viewMode;
            if (version == kViewStateWithColumns) ReadColumns(state.get());
        }
    }
    state.reset();

    HWND parent = nullptr;
    browser->GetWindow(&parent);

    const RECT area = rect ? *rect : RECT{};
    HWND created = CreateWindowExW(WS_EX_CONTROLPARENT, className, nullptr,
                                   WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_TABSTOP, area.left,
                                   area.top, area.right - area.left, area.bottom - area.top, parent,
                                   nullptr, Module().Instance(), this);
    if (!created) {
        const HRESULT hr = HResultFromLastError();
        m_hWnd = nullptr;
        m_hwndList = nullptr;
        return hr;
    }
    *window = created;

    RETURN_IF_FAILED(m_pFolder->CreateViewObject(m_hWnd, IID_IDropTarget, m_pDropTarget.put_void()));
    if (!m_pDropTarget) {
        ShowMessageBox(L"S3ShellView::CreateViewWindow() m_pDropTarget==NULL", L"NSF", MB_OK);
        return E_FAIL;
    }
    return RegisterListDropTarget();
}
COM_BARRIER_END

IFACEMETHODIMP S3ShellView::DestroyViewWindow() noexcept try {
    const bool haveList = m_hwndList && IsWindow(m_hwndList);
    const bool haveWindow = m_hWnd && IsWindow(m_hWnd);
    // A view window whose list could not be made is still destroyed: left alive, it would
    // outlive the view object its messages go to.
    if (!haveList && !haveWindow) return E_FAIL;

    RevokeListDropTarget();
    m_bDropTargetRegistered = false;
    m_pDropTarget.reset();

    UIActivate(SVUIA_DEACTIVATE);

    if (haveWindow) {
        m_bDestroying = true;
        DestroyWindow(m_hWnd);
        m_bDestroying = false;
    }
    m_hWnd = nullptr;
    m_hwndList = nullptr;
    m_pShellBrowser.reset();
    return S_OK;
}
COM_BARRIER_END

void S3ShellView::ReadColumns(IStream* state) {
    // Anything the view would not have written itself (an unknown or repeated column, Name not
    // first, a width out of reason, a cut record) leaves every column as it comes by default.
    DWORD count = 0;
    if (!ReadValue(state, count) || count == 0 || count > kViewColumnCodes) return;
    std::vector<ViewColumn> columns;
    for (DWORD i = 0; i < count; ++i) {
        DWORD code = 0;
        DWORD width = 0;
        if (!ReadValue(state, code) || !ReadValue(state, width)) return;
        if (code >= kViewColumnCodes || (i == 0) != (code == SortByName) || width == 0 || width > kWidestColumn) return;
        for (const ViewColumn& seen : columns)
            if (seen.code == code) return;
        columns.push_back({static_cast<USHORT>(code), static_cast<int>(width)});
    }
    m_columns = std::move(columns);
}

IFACEMETHODIMP S3ShellView::SaveViewState() noexcept try {
    if (!m_pShellBrowser) return S_OK;
    com_ptr<IStream> state;
    if (SUCCEEDED(m_pShellBrowser->GetViewStateStream(STGM_WRITE, state.put())) && state) {
        WriteValue(state.get(), kViewStateWithColumns);
        WriteValue(state.get(), m_FolderSettings.ViewMode);
        std::vector<ViewColumn> columns = CurrentColumns();
        if (columns.empty()) columns = DefaultColumns();
        WriteValue(state.get(), static_cast<DWORD>(columns.size()));
        for (const ViewColumn& column : columns) {
            WriteValue(state.get(), column.code);
            WriteValue(state.get(), static_cast<DWORD>(column.width));
        }
    }
    return S_OK;
}
COM_BARRIER_END

LRESULT CALLBACK S3ShellView::WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        auto* self = create ? static_cast<S3ShellView*>(create->lpCreateParams) : nullptr;
        // A window of this class without a view (made by anyone but CreateViewWindow) is refused
        // at once rather than left alive to answer every message with a message box.
        if (!self) return FALSE;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        self->m_hWnd = window;
        return TRUE;
    }

    auto* self = reinterpret_cast<S3ShellView*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) {
        // What the system sends around a refused creation is no sign of a lost view.
        if (message == WM_GETMINMAXINFO || message == WM_NCDESTROY)
            return DefWindowProcW(window, message, wParam, lParam);
        ShowMessageBox(L"NSFShellView::WndProc() pThis=NULL", L"NSF", MB_OK);
        return static_cast<LRESULT>(E_FAIL);
    }
    if (message == WM_NCDESTROY) {
        // The window is going: nothing may reach the view through it any more.
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        if (self->m_hWnd == window) {
            self->m_hWnd = nullptr;
            self->m_hwndList = nullptr;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    if (self->m_bDestroying) {
        // The window is being destroyed by the view itself (DestroyViewWindow or the final
        // release): focus changes on the way out must not merge menus again, and the object may
        // already be in its destructor. Only the clean-up of WM_DESTROY runs.
        if (message == WM_DESTROY) self->OnDestroy();
        return DefWindowProcW(window, message, wParam, lParam);
    }

    // A handler may make the host release the view (a navigation replaces it): the view stays
    // alive until its handler has returned.
    const com_ptr<IShellView> hold = com_ptr<IShellView>::copy(self);

    const Message record{window, message, wParam, lParam};
    const Message* previous = self->m_pCurrentMsg;
    self->m_pCurrentMsg = &record;
    LRESULT result = 0;
    bool handled = false;
    try {
        handled = self->ProcessWindowMessage(window, message, wParam, lParam, result);
    } catch (...) {
        // Nothing may escape into the host's message loop.
        handled = true;
        result = 0;
    }
    LRESULT answer = 0;
    if (self->m_pCurrentMsg != &record) {
        ShowMessageBox(L"NSFShellView::WndProc() pThis->m_pCurrentMsg!=&msg", L"NSF", MB_OK);
        answer = static_cast<LRESULT>(E_FAIL);
    } else {
        self->m_pCurrentMsg = previous;
        answer = handled ? result : DefWindowProcW(window, message, wParam, lParam);
    }
    return answer;
}

bool S3ShellView::ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam,
                                       LRESULT& result) {
    result = 0;
    switch (message) {
    case WM_CREATE:
        result = OnCreate();
        return true;
    case WM_SETFOCUS:
    case WM_ACTIVATE:
        result = OnSetFocus();
        return true;
    case WM_KILLFOCUS:
        result = OnKillFocus();
        return true;
    case WM_SIZE:
        if (m_hwndList)
            MoveWindow(m_hwndList, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
        return true;
    case WM_SETTINGCHANGE:
        UpdateShellSettings();
        return true;
    case WM_NOTIFY: {
        bool handled = false;
        if (lParam) result = OnNotify(reinterpret_cast<const NMHDR*>(lParam), handled);
        return handled;
    }
    case WM_CONTEXTMENU:
        result = OnContextMenu(lParam);
        return true;
    case WM_COMMAND:
        if (LOWORD(wParam) == kViewRefreshCommand) {
            Refresh();
            return true;
        }
        if (LOWORD(wParam) == kViewNewFolderCommand) {
            result = static_cast<LRESULT>(OnNewFolder());
            return true;
        }
        if (LOWORD(wParam) == kViewRenameCommand) {
            EditFocusedLabel();
            return true;
        }
        return false;
    case kViewListingMessage:
        OnListingRows();
        return true;
    case kViewFolderMadeMessage:
        OnFolderMade(wParam != 0);
        return true;
    case kViewRenamedMessage:
        OnRenamed();
        return true;
    case WM_DESTROY:
        OnDestroy();
        return false;
    default:
        return false;
    }
}

LRESULT S3ShellView::OnNotify(const NMHDR* header, bool& handled) {
    handled = true;
    switch (header->code) {
    case NM_SETFOCUS:
        return OnSetFocus();
    case NM_KILLFOCUS:
        return OnKillFocus();
    case NM_RETURN:
        // Wine's list sends NM_RETURN for Enter and then LVN_ITEMACTIVATE with a bare header.
        m_bKeyboardActivation = true;
        return 0;
    case LVN_KEYDOWN:
        m_bKeyboardActivation = false;
        return OnListKeyDown(reinterpret_cast<const NMLVKEYDOWN*>(header));
    case LVN_ITEMACTIVATE: {
        // From the keyboard the notification names no entry (Windows gives -1, Wine's header
        // carries nothing more): the focused entry is the one to open.
        const bool keyboard = m_bKeyboardActivation;
        m_bKeyboardActivation = false;
        OnItemActivated(keyboard ? -1 : reinterpret_cast<const NMITEMACTIVATE*>(header)->iItem);
        return 0;
    }
    case HDN_ITEMCLICKW:
        OnColumnClick(reinterpret_cast<const NMHEADERW*>(header));
        return 0;
    case LVN_BEGINDRAG:
        return static_cast<LRESULT>(OnBeginDrag());
    case LVN_BEGINLABELEDITW:
        return OnBeginLabelEdit(reinterpret_cast<const NMLVDISPINFOW*>(header));
    case LVN_ENDLABELEDITW:
        return OnEndLabelEdit(reinterpret_cast<const NMLVDISPINFOW*>(header));
    case LVN_GETDISPINFOW:
        // The answer is written into the list's own record, which it sent to be filled in.
        if (header->hwndFrom == m_hwndList) OnGetDispInfo(reinterpret_cast<NMLVDISPINFOW*>(const_cast<NMHDR*>(header)));
        return 0;
    case LVN_ODFINDITEMW:
        return header->hwndFrom == m_hwndList ? OnFindItem(reinterpret_cast<const NMLVFINDITEMW*>(header)) : -1;
    case TVN_BEGINDRAGW:
        return OnTreeBeginDrag();
    default:
        handled = false;
        return 0;
    }
}

void S3ShellView::OnDestroy() noexcept {
    // The list is still there (children go after their parent): its entries' identifiers are
    // freed and its drop target revoked on every way the window can go, the host's own
    // destruction of its frame included.
    RevokeListDropTarget();
    m_bDropTargetRegistered = false;
    StopListing();
    ClearList();
}

LRESULT S3ShellView::OnCreate() {
    // The window exists even when its list could not be made or filled.
    if (CreateList() && InitList()) FillList();
    return 0;
}

}  // namespace tarven
