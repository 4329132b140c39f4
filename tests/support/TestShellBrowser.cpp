/*
 * Plays the browser side of a hosted shell view and keeps what the view asks of it for later
 * inspection. The constructor makes a real frame window and four popups; the interface methods
 * then record calls, and the flavour decides which of them succeed. Popups are lent to the view's
 * shared menu by InsertMenusSB and taken back by RemoveMenusSB. View state goes through memory
 * streams: stored bytes are handed out for reading, and the latest write stream is kept so that
 * its content can be read back.
 */
#include "support/TestShellBrowser.h"

#include <commctrl.h>
#include <shlwapi.h>

namespace tarven::test {

namespace {

LRESULT CALLBACK FrameProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

const wchar_t* FrameClass(BrowserFlavour flavour) {
    // Explorer's top-level classes, so that the refresh of open views finds views inside.
    return flavour == BrowserFlavour::Full ? L"CabinetWClass" : L"ExplorerWClass";
}

HMENU Popup(const wchar_t* item, UINT command) {
    HMENU popup = CreatePopupMenu();
    AppendMenuW(popup, MF_STRING, command, item);
    return popup;
}

void InsertPopup(HMENU shared, UINT position, HMENU popup, UINT id, const wchar_t* text) {
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    // The item gets an id besides its submenu, because RemoveMenusSB finds the popups by command
    // id rather than by position.
    info.fMask = MIIM_ID | MIIM_SUBMENU | MIIM_STRING;
    info.wID = id;
    info.hSubMenu = popup;
    info.dwTypeData = const_cast<wchar_t*>(text);
    InsertMenuItemW(shared, position, TRUE, &info);
}

}  // namespace

com_ptr<TestShellBrowser> TestShellBrowser::Make(BrowserFlavour flavour) {
    return com_ptr<TestShellBrowser>::copy(new TestShellBrowser(flavour));
}

TestShellBrowser::TestShellBrowser(BrowserFlavour flavour) : m_flavour(flavour) {
    const wchar_t* className = FrameClass(flavour);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    // A window class stays registered after its windows are gone, so a later browser of the same
    // flavour finds it here and skips the registration.
    if (!GetClassInfoExW(GetModuleHandleW(nullptr), className, &windowClass)) {
        windowClass = WNDCLASSEXW{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = FrameProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.lpszClassName = className;
        RegisterClassExW(&windowClass);
    }
    m_frame = CreateWindowExW(0, className, L"Test shell browser", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 640,
                              480, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    m_file = Popup(L"&Close", 0xA001);
    m_edit = Popup(L"Select &All", 0xA002);
    m_view = Popup(L"&Refresh", 0xA003);
    m_help = Popup(L"&Help Topics", 0xA004);
}

TestShellBrowser::~TestShellBrowser() {
    if (m_frame) DestroyWindow(m_frame);
    // The popups are never attached to the frame, so destroying the frame does not free them.
    // DestroyMenu is recursive: a shared menu destroyed with the popups still inside has already
    // taken them along, which the IsMenu test catches.
    for (HMENU popup : {m_file, m_edit, m_view, m_help})
        if (popup && IsMenu(popup)) DestroyMenu(popup);
}

IFACEMETHODIMP TestShellBrowser::QueryInterface(REFIID riid, void** ppv) noexcept {
    static const QITAB table[] = {
        QITABENT(TestShellBrowser, IShellBrowser),
        QITABENTMULTI(TestShellBrowser, IOleWindow, IShellBrowser),
        {},
    };
    return QISearch(this, table, riid, ppv);
}
IFACEMETHODIMP_(ULONG) TestShellBrowser::AddRef() noexcept { return ++m_cRef; }
IFACEMETHODIMP_(ULONG) TestShellBrowser::Release() noexcept {
    const ULONG left = --m_cRef;
    if (left == 0) delete this;
    return left;
}

IFACEMETHODIMP TestShellBrowser::GetWindow(HWND* window) noexcept {
    if (!window) return E_POINTER;
    *window = m_frame;
    return S_OK;
}

IFACEMETHODIMP TestShellBrowser::InsertMenusSB(HMENU shared, LPOLEMENUGROUPWIDTHS widths) noexcept {
    // Counted before the flavour check, so a refused call shows up as well.
    ++m_insertCalls;
    if (m_flavour == BrowserFlavour::WineLike) return E_NOTIMPL;
    if (!shared) return E_INVALIDARG;
    InsertPopup(shared, 0, m_file, FCIDM_MENU_FILE, L"&File");
    InsertPopup(shared, 1, m_edit, FCIDM_MENU_EDIT, L"&Edit");
    InsertPopup(shared, 2, m_view, FCIDM_MENU_VIEW, L"&View");
    InsertPopup(shared, 3, m_help, FCIDM_MENU_HELP, L"&Help");
    // The browser fills only groups 0, 2 and 4; the others are the view's and stay as passed in.
    // The sum 2 + 1 + 1 matches the four popups inserted above.
    if (widths) {
        widths->width[0] = 2;   // File and Edit
        widths->width[2] = 1;   // View
        widths->width[4] = 1;   // Help
    }
    return S_OK;
}

IFACEMETHODIMP TestShellBrowser::SetMenuSB(HMENU shared, HOLEMENU, HWND activeObject) noexcept {
    if (m_flavour == BrowserFlavour::WineLike) return E_NOTIMPL;
    // A null menu is recorded like any other, so a test can see the view drop its menu.
    m_menuSets.emplace_back(shared, activeObject);
    return S_OK;
}

IFACEMETHODIMP TestShellBrowser::RemoveMenusSB(HMENU shared) noexcept {
    // Unlike inserting, removal succeeds in both flavours; ids that are not in the menu are simply
    // not found.
    ++m_removeCalls;
    if (!shared) return E_INVALIDARG;
    // Takes the browser's popups out without destroying them: they come back next time.
    for (UINT id : {FCIDM_MENU_FILE, FCIDM_MENU_EDIT, FCIDM_MENU_VIEW, FCIDM_MENU_HELP})
        RemoveMenu(shared, id, MF_BYCOMMAND);
    return S_OK;
}

// The recording allocates memory, and an exception leaving a noexcept method would end the
// process, so the whole body is a try block that turns it into an error code.
IFACEMETHODIMP TestShellBrowser::BrowseObject(PCUIDLIST_RELATIVE pidl, UINT flags) noexcept try {
    Navigation navigation;
    navigation.flags = flags;
    if (pidl) {
        // The size counts the two-byte end: one item of 6 bytes gives 8. A null list leaves the
        // recorded bytes empty.
        const UINT size = ILGetSize(pidl);
        const BYTE* bytes = reinterpret_cast<const BYTE*>(pidl);
        navigation.pidl.assign(bytes, bytes + size);
    }
    m_navigations.push_back(std::move(navigation));
    if (m_onBrowse) {
        // The hook is moved out before it runs, so it fires once, may set a successor, and is not
        // run again if it leads to another BrowseObject. The navigation is already recorded by
        // then.
        auto hook = std::move(m_onBrowse);
        m_onBrowse = nullptr;
        hook();
    }
    return S_OK;
} catch (...) {
    return E_OUTOFMEMORY;
}

IFACEMETHODIMP TestShellBrowser::GetViewStateStream(DWORD mode, IStream** stream) noexcept {
    if (!stream) return E_POINTER;
    *stream = nullptr;
    if (m_flavour == BrowserFlavour::WineLike) return E_FAIL;
    // The low two bits hold the access mode, and STGM_READ is 0. Write and read-write modes both
    // take the path further down.
    if ((mode & 0x3) == STGM_READ) {
        // Counts read requests even when no state has been stored and the call fails.
        ++m_stateReads;
        if (!m_haveState) return E_FAIL;
        // The stream gets its own copy of the bytes, so each reader starts at the beginning and
        // cannot change the stored state.
        IStream* created = SHCreateMemStream(m_storedState.data(), static_cast<UINT>(m_storedState.size()));
        if (!created) return E_OUTOFMEMORY;
        *stream = created;
        return S_OK;
    }
    IStream* created = SHCreateMemStream(nullptr, 0);
    if (!created) return E_OUTOFMEMORY;
    // Two owners need two references: one for m_written, one for the caller. A later write request
    // replaces m_written, so only the newest stream can be read back.
    created->AddRef();
    m_written = com_ptr<IStream>(created);
    *stream = created;
    return S_OK;
}

std::vector<BYTE> TestShellBrowser::WrittenViewState() const {
    std::vector<BYTE> bytes;
    if (!m_written) return bytes;
    STATSTG stat{};
    if (FAILED(m_written->Stat(&stat, STATFLAG_NONAME))) return bytes;
    bytes.resize(static_cast<size_t>(stat.cbSize.QuadPart));
    LARGE_INTEGER start{};
    // The view's writing left the shared position behind the data, so reading must start from the
    // beginning again. This also moves the position for a view that still holds the stream.
    m_written->Seek(start, STREAM_SEEK_SET, nullptr);
    ULONG read = 0;
    if (!bytes.empty()) m_written->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read);
    // Keeps only what was really read; a failed read yields an empty result.
    bytes.resize(read);
    return bytes;
}

IFACEMETHODIMP TestShellBrowser::GetControlWindow(UINT, HWND* window) noexcept {
    if (window) *window = nullptr;
    return E_NOTIMPL;
}

IFACEMETHODIMP TestShellBrowser::SendControlMsg(UINT control, UINT message, WPARAM wParam, LPARAM lParam,
                                                LRESULT* result) noexcept try {
    if (result) *result = 0;
    if (m_flavour == BrowserFlavour::WineLike) return E_NOTIMPL;
    ControlMessage record;
    record.control = control;
    record.message = message;
    record.wParam = wParam;
    // For SB_SETPARTS wParam is the number of edges: with 2 and {200, -1}, both values are copied.
    // The pointer is only good during the call, as is the text below.
    if (message == SB_SETPARTS && lParam) {
        const int* edges = reinterpret_cast<const int*>(lParam);
        record.parts.assign(edges, edges + wParam);
    }
    if (message == SB_SETTEXTW && lParam) record.text = reinterpret_cast<const wchar_t*>(lParam);
    m_control.push_back(std::move(record));
    if (result) *result = TRUE;
    return S_OK;
} catch (...) {
    return E_OUTOFMEMORY;
}

IFACEMETHODIMP TestShellBrowser::QueryActiveShellView(IShellView** view) noexcept {
    if (view) *view = nullptr;
    return E_NOTIMPL;
}

IFACEMETHODIMP TestShellBrowser::OnViewWindowActive(IShellView*) noexcept {
    ++m_activeCalls;
    return m_flavour == BrowserFlavour::WineLike ? E_NOTIMPL : S_OK;
}

}  // namespace tarven::test
