// A shell browser (IShellBrowser) that hosts a view the way Explorer does: a real top-level
// window to be the view's parent, the shared menu popups, the status bar, the view-state stream
// and navigation, each recorded for the test. Two flavours:
//   Full      - answers everything, like Windows Explorer (frame class "CabinetWClass");
//   WineLike  - answers like Wine's Explorer (frame class "ExplorerWClass"): E_NOTIMPL for
//               SendControlMsg, InsertMenusSB, SetMenuSB and OnViewWindowActive, E_FAIL for
//               GetViewStateStream.
//
//   auto browser = test::TestShellBrowser::Make(test::BrowserFlavour::Full);
//   FOLDERSETTINGS settings{FVM_DETAILS, 0};
//   RECT area = browser->ViewRect();
//   HWND window = nullptr;
//   view->CreateViewWindow(nullptr, &settings, browser.get(), &area, &window);
//
// The frame belongs to the thread that made the browser; the browser is freed by its last
// Release, which destroys the frame.
#pragma once

#include "module/Common.h"

#include <shobjidl.h>
#include <shlobj.h>

#include <functional>
#include <string>
#include <vector>

namespace tarven::test {

enum class BrowserFlavour { Full, WineLike };

struct ControlMessage {
    UINT control = 0;              // FCW_STATUS, ...
    UINT message = 0;
    WPARAM wParam = 0;
    std::vector<int> parts;        // SB_SETPARTS: the right edges
    std::wstring text;             // SB_SETTEXTW: the text
};

struct Navigation {
    std::vector<BYTE> pidl;        // the identifier bytes, end included
    UINT flags = 0;
};

class TestShellBrowser final : public IShellBrowser {
public:
    static com_ptr<TestShellBrowser> Make(BrowserFlavour flavour);

    HWND Frame() const noexcept { return m_frame; }
    RECT ViewRect() const noexcept { return RECT{0, 0, 600, 400}; }
    ULONG RefCount() const noexcept { return m_cRef; }

    // ---- what the view did
    const std::vector<ControlMessage>& ControlMessages() const noexcept { return m_control; }
    const std::vector<Navigation>& Navigations() const noexcept { return m_navigations; }
    int ViewWindowActiveCalls() const noexcept { return m_activeCalls; }
    int InsertMenusCalls() const noexcept { return m_insertCalls; }
    int RemoveMenusCalls() const noexcept { return m_removeCalls; }
    // Every SetMenuSB call's menu (null: the shared menu was dropped) and active window.
    const std::vector<std::pair<HMENU, HWND>>& MenuSets() const noexcept { return m_menuSets; }
    // The browser's own popups, inserted by InsertMenusSB and kept across activations.
    HMENU FilePopup() const noexcept { return m_file; }
    HMENU EditPopup() const noexcept { return m_edit; }
    HMENU HelpPopup() const noexcept { return m_help; }

    // The view state: what the last write stream holds; a stored state the next read stream
    // hands out (Full only).
    std::vector<BYTE> WrittenViewState() const;
    void StoreViewState(std::vector<BYTE> bytes) { m_storedState = std::move(bytes); m_haveState = true; }
    int ViewStateReads() const noexcept { return m_stateReads; }
    // Runs inside BrowseObject, as Explorer replaces the old view there.
    void OnBrowse(std::function<void()> hook) { m_onBrowse = std::move(hook); }

    // IUnknown
    IFACEMETHODIMP QueryInterface(REFIID riid, void** ppv) noexcept override;
    IFACEMETHODIMP_(ULONG) AddRef() noexcept override;
    IFACEMETHODIMP_(ULONG) Release() noexcept override;
    // IOleWindow
    IFACEMETHODIMP GetWindow(HWND* window) noexcept override;
    IFACEMETHODIMP ContextSensitiveHelp(BOOL) noexcept override { return E_NOTIMPL; }
    // IShellBrowser
    IFACEMETHODIMP InsertMenusSB(HMENU shared, LPOLEMENUGROUPWIDTHS widths) noexcept override;
    IFACEMETHODIMP SetMenuSB(HMENU shared, HOLEMENU oleMenu, HWND activeObject) noexcept override;
    IFACEMETHODIMP RemoveMenusSB(HMENU shared) noexcept override;
    IFACEMETHODIMP SetStatusTextSB(LPCWSTR) noexcept override { return E_NOTIMPL; }
    IFACEMETHODIMP EnableModelessSB(BOOL) noexcept override { return E_NOTIMPL; }
    IFACEMETHODIMP TranslateAcceleratorSB(MSG*, WORD) noexcept override { return S_FALSE; }
    IFACEMETHODIMP BrowseObject(PCUIDLIST_RELATIVE pidl, UINT flags) noexcept override;
    IFACEMETHODIMP GetViewStateStream(DWORD mode, IStream** stream) noexcept override;
    IFACEMETHODIMP GetControlWindow(UINT, HWND* window) noexcept override;
    IFACEMETHODIMP SendControlMsg(UINT control, UINT message, WPARAM wParam, LPARAM lParam,
                                  LRESULT* result) noexcept override;
    IFACEMETHODIMP QueryActiveShellView(IShellView** view) noexcept override;
    IFACEMETHODIMP OnViewWindowActive(IShellView* view) noexcept override;
    IFACEMETHODIMP SetToolbarItems(LPTBBUTTONSB, UINT, UINT) noexcept override { return E_NOTIMPL; }

private:
    explicit TestShellBrowser(BrowserFlavour flavour);
    ~TestShellBrowser();

    const BrowserFlavour m_flavour;
    ULONG m_cRef = 0;
    HWND m_frame = nullptr;
    HMENU m_file = nullptr;
    HMENU m_edit = nullptr;
    HMENU m_view = nullptr;
    HMENU m_help = nullptr;
    std::vector<ControlMessage> m_control;
    std::vector<Navigation> m_navigations;
    std::vector<std::pair<HMENU, HWND>> m_menuSets;
    int m_activeCalls = 0;
    int m_insertCalls = 0;
    int m_removeCalls = 0;
    com_ptr<IStream> m_written;
    std::vector<BYTE> m_storedState;
    bool m_haveState = false;
    int m_stateReads = 0;
    std::function<void()> m_onBrowse;
};

}  // namespace tarven::test
