// S3ShellView: UI activation with the merged menu and the status text, focus changes, the item
// context menu and the new bucket or folder command.
#include "view/S3ShellView.h"

#include "link/Requests.h"
#include "module/ModuleStrings.h"
#include "module/S3Module.h"
#include "pidl/PidlData.h"
#include "resources/resource.h"
#include "trace/Bug.h"
#include "pidl/PidlTrace.h"
#include "protocol/RefreshOpenViews.h"
#include "ui/CommandRefusal.h"

#include <commctrl.h>
#include <windowsx.h>

#include <cwchar>
#include <vector>

namespace tarven {

namespace {

constexpr wchar_t kAboutText[] = L"&About NSF";
// The status text is read into this many units (126 characters and the zero).
constexpr int kStatusTextCapacity = 127;

HMENU HelpPopup(HMENU menu) noexcept {
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_SUBMENU;
    if (!GetMenuItemInfoW(menu, FCIDM_MENU_HELP, FALSE, &info)) return nullptr;
    return info.hSubMenu;
}

}  // namespace

// ---- activation ----------------------------------------------------------------------------

IFACEMETHODIMP S3ShellView::UIActivate(UINT state) noexcept try {
    if (state == m_uState) return S_OK;
    OnActivate(state);
    if (state != SVUIA_DEACTIVATE && m_pShellBrowser) {
        LRESULT ignored = 0;
        int rightEdges[1] = {-1};   // one part across the whole bar
        // A host without a status bar (Wine's Explorer answers E_NOTIMPL) gets no text.
        if (SUCCEEDED(m_pShellBrowser->SendControlMsg(FCW_STATUS, SB_SETPARTS, 1,
                                                      reinterpret_cast<LPARAM>(rightEdges), &ignored))) {
            wchar_t text[kStatusTextCapacity + 1] = {};
            LoadModuleString(IDS_INFOTIP, text, kStatusTextCapacity);
            m_pShellBrowser->SendControlMsg(FCW_STATUS, SB_SETTEXTW, 0, reinterpret_cast<LPARAM>(text),
                                            &ignored);
        }
    }
    return S_OK;
}
COM_BARRIER_END

void S3ShellView::OnActivate(UINT state) {
    if (state == m_uState) return;
    OnDeactivate();
    if (state != SVUIA_DEACTIVATE && m_pShellBrowser) {
        HMENU menu = CreateMenu();
        if (menu) {
            OLEMENUGROUPWIDTHS widths{};
            if (FAILED(m_pShellBrowser->InsertMenusSB(menu, &widths))) {
                // A host that shares no menu (Wine's Explorer) gets none from the view either.
                DestroyMenu(menu);
            } else {
                m_hMenu = menu;
                if (HMENU help = HelpPopup(m_hMenu))
                    AppendMenuW(help, MF_STRING, kViewAboutCommand, kAboutText);
                // The Edit popup is the browser's own: it is taken out of the shared menu, never
                // destroyed.
                if (state == SVUIA_ACTIVATE_FOCUS) RemoveMenu(m_hMenu, FCIDM_MENU_EDIT, MF_BYCOMMAND);
                m_pShellBrowser->SetMenuSB(m_hMenu, nullptr, m_hWnd);
            }
        }
    }
    m_uState = state;
}

void S3ShellView::OnDeactivate() noexcept {
    if (m_uState == SVUIA_DEACTIVATE) return;
    if (m_hMenu) {
        // The Help popup belongs to the browser and comes back at the next activation: the About
        // item leaves with the view, or every activation would add one more.
        if (HMENU help = HelpPopup(m_hMenu)) DeleteMenu(help, kViewAboutCommand, MF_BYCOMMAND);
        if (m_pShellBrowser) {
            m_pShellBrowser->SetMenuSB(nullptr, nullptr, nullptr);
            m_pShellBrowser->RemoveMenusSB(m_hMenu);
        }
        DestroyMenu(m_hMenu);
        m_hMenu = nullptr;
    }
    m_uState = SVUIA_DEACTIVATE;
}

LRESULT S3ShellView::OnSetFocus() {
    if (m_pShellBrowser) m_pShellBrowser->OnViewWindowActive(this);
    OnActivate(SVUIA_ACTIVATE_FOCUS);
    return 0;
}

LRESULT S3ShellView::OnKillFocus() {
    OnActivate(SVUIA_ACTIVATE_NOFOCUS);
    return 0;
}

// ---- the item context menu -------------------------------------------------------------------

LRESULT S3ShellView::OnContextMenu(LPARAM point) {
    if (!m_pFolder || !m_hwndList) return 0;
    if (point != static_cast<LPARAM>(-1)) {
        // A right click on the header chooses the columns, as in Explorer.
        HWND header = reinterpret_cast<HWND>(SendMessageW(m_hwndList, LVM_GETHEADER, 0, 0));
        RECT headerRect{};
        const POINT at{GET_X_LPARAM(point), GET_Y_LPARAM(point)};
        if (header && GetWindowRect(header, &headerRect) && PtInRect(&headerRect, at)) {
            ShowColumnMenu(at);
            return 0;
        }
    }
    const int selected = static_cast<int>(SendMessageW(m_hwndList, LVM_GETSELECTEDCOUNT, 0, 0));

    std::unique_ptr<LPCITEMIDLIST, TaskMemFree> items;
    UINT count = 0;
    if (selected > 0) {
        items.reset(static_cast<LPCITEMIDLIST*>(CoTaskMemAlloc(sizeof(LPCITEMIDLIST) * static_cast<size_t>(selected))));
        if (!items) return static_cast<LRESULT>(E_OUTOFMEMORY);
        int index = -1;
        for (int i = 0; i < selected; ++i) {
            index = static_cast<int>(SendMessageW(m_hwndList, LVM_GETNEXTITEM, static_cast<WPARAM>(index),
                                                  MAKELPARAM(LVNI_SELECTED, 0)));
            if (index < 0) break;
            LPCITEMIDLIST pidl = EntryPidl(index);
            if (!pidl) continue;
            TracePidl(154, 4000, 1005, L"S3ShellView::OnContextMenu", pidl);
            // Only slots that were filled are handed on.
            items.get()[count++] = pidl;
        }
    }

    com_ptr<IContextMenu> menu;
    const HRESULT hr = m_pFolder->GetUIObjectOf(m_hWnd, count, count ? reinterpret_cast<PCUITEMID_CHILD_ARRAY>(items.get()) : nullptr,
                                                IID_IContextMenu, nullptr, menu.put_void());
    if (FAILED(hr) || !menu) return 0;

    HMENU popup = CreatePopupMenu();
    if (!popup) return 0;
    if (SUCCEEDED(menu->QueryContextMenu(popup, 0, kViewFirstMenuCommand, kViewLastMenuCommand, CMF_NORMAL))) {
        POINT at{GET_X_LPARAM(point), GET_Y_LPARAM(point)};
        if (point == static_cast<LPARAM>(-1)) {
            // From the keyboard (Shift+F10, the menu key): beside the focused entry, or at the
            // list's corner when none has the focus, never off the screen.
            at = POINT{0, 0};
            const int focused = static_cast<int>(
                SendMessageW(m_hwndList, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), MAKELPARAM(LVNI_FOCUSED, 0)));
            RECT bounds{};
            bounds.left = LVIR_LABEL;
            if (focused >= 0 &&
                SendMessageW(m_hwndList, LVM_GETITEMRECT, static_cast<WPARAM>(focused), reinterpret_cast<LPARAM>(&bounds)))
                at = POINT{bounds.left, bounds.bottom};
            ClientToScreen(m_hwndList, &at);
        }
        const int command = static_cast<int>(TrackPopupMenu(popup, TPM_RETURNCMD, at.x, at.y, 0, m_hWnd, nullptr));
        if (command > 0) {
            CMINVOKECOMMANDINFO invoke{};
            invoke.cbSize = sizeof(invoke);
            invoke.hwnd = m_hWnd;
            invoke.lpVerb = MAKEINTRESOURCEA(command - static_cast<int>(kViewFirstMenuCommand));
            invoke.nShow = 0;
            menu->InvokeCommand(&invoke);
        }
    }
    DestroyMenu(popup);
    return 0;
}

// ---- new bucket or folder ----------------------------------------------------------------

unique_pidl S3ShellView::AbsoluteFolder() const {
    // The chain may be null (the first root folder), absolute (shell items leading to the root,
    // then ours) or relative to the root: only its own items are taken, behind the root.
    std::vector<BYTE> own;
    if (m_pidl) {
        for (LPCITEMIDLIST item = m_pidl.get(); !m_PidlMgr.IsEmpty(item); item = m_PidlMgr.GetNextItem(item)) {
            if (!m_PidlMgr.IsOwnItem(item)) continue;
            const BYTE* bytes = reinterpret_cast<const BYTE*>(item);
            own.insert(own.end(), bytes, bytes + item->mkid.cb);
        }
    }
    own.insert(own.end(), pidl_layout::kListEndBytes, BYTE{0});
    return unique_pidl(m_PidlMgr.Concatenate(Module().Root(), reinterpret_cast<LPCITEMIDLIST>(own.data())));
}

HRESULT S3ShellView::OnNewFolder() {
    wchar_t path[MAX_PATH] = {};
    DWORD capacity = MAX_PATH;
    // A folder whose path does not fit is not taken for the root: nothing is asked or made.
    RETURN_IF_FAILED(m_PidlMgr.GetPath(m_pidl.get(), path, &capacity));

    CommandRequest ask;
    ask.Id = CmdS3DlgNewFolderName;
    ask.CurrentDir = MakeS3DirPath(path);
    CommandOutcome asked;
    // A failed exchange or a refusal leaves no name; a refusal has been shown already.
    SendCommandShowingRefusal(ask, m_hWnd, asked);
    if (!asked.accepted || asked.value.empty()) return E_FAIL;
    const std::wstring name = std::move(asked.value);

    CommandRequest make;
    make.Id = CmdS3MkDir;
    make.CurrentDir = ask.CurrentDir;
    ItemRecord item;
    item.Name = name + L"/";
    make.Items.push_back(std::move(item));

    // The name was the user's last word: the folder is made in the background, and this view
    // hears of it by a message (it may be gone by then; the message then goes nowhere).
    HWND self = m_hWnd;
    m_pendingNewFolder = name;
    m_bNewFolderListing = false;
    const HRESULT sent = SendCommandInBackgroundShowingRefusal(make, self, [self](const CommandOutcome& outcome) {
        if (SUCCEEDED(outcome.hr)) RefreshOpenViews(self);
        PostMessageW(self, kViewFolderMadeMessage, SUCCEEDED(outcome.hr) ? 1 : 0, 0);
    });
    if (FAILED(sent)) m_pendingNewFolder.clear();
    return sent;
}

void S3ShellView::OnFolderMade(bool made) {
    if (m_pendingNewFolder.empty()) return;
    if (!made || !m_hwndList) {
        m_pendingNewFolder.clear();
        return;
    }
    Refresh();
    if (!m_listing) {
        SelectNewFolder();
        return;
    }
    m_bNewFolderListing = true;
}

void S3ShellView::SelectNewFolder() {
    const std::wstring name = std::move(m_pendingNewFolder);
    m_pendingNewFolder.clear();
    m_bNewFolderListing = false;
    if (name.empty() || !m_hwndList) return;

    // S3 names are case-sensitive: the entry is the one whose label is the typed name exactly.
    const int found = FindEntry(name);
    if (found < 0) return;
    LPCITEMIDLIST entry = EntryPidl(found);
    if (!entry) return;

    if (unique_pidl folder = AbsoluteFolder()) m_PidlMgr.NotifyFolderCreated(folder.get(), entry);

    SetFocus(m_hwndList);
    SendMessageW(m_hwndList, LVM_EDITLABELW, static_cast<WPARAM>(found), 0);
}

}  // namespace tarven
