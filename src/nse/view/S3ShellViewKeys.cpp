// S3ShellView: the keyboard in the list, as in Explorer's own folders: Enter opens the focused
// entry (the list's own activation, see the message map), Delete deletes the selection the way the
// context menu's Delete does (with its confirmation), Backspace goes up one level.
#include "view/S3ShellView.h"

#include "ui/ContextMenu.h"

#include <commctrl.h>

namespace tarven {

static_assert(kRenameEntryCommand == kViewRenameCommand, "the menu's Rename reaches the view's label edit");

std::vector<LPCITEMIDLIST> S3ShellView::SelectedPidls() const {
    std::vector<LPCITEMIDLIST> selection;
    if (!m_hwndList) return selection;
    int index = -1;
    while ((index = static_cast<int>(SendMessageW(m_hwndList, LVM_GETNEXTITEM, static_cast<WPARAM>(index),
                                                  MAKELPARAM(LVNI_SELECTED, 0)))) >= 0)
        if (LPCITEMIDLIST pidl = EntryPidl(index)) selection.push_back(pidl);
    return selection;
}

HRESULT S3ShellView::InvokeSelectionVerb(const char* verb) { return InvokeVerb(verb, SelectedPidls()); }

HRESULT S3ShellView::InvokeVerb(const char* verb, std::vector<LPCITEMIDLIST> selection) {
    if (selection.empty()) return S_FALSE;
    return InvokeMenuVerb(verb, selection);
}

HRESULT S3ShellView::InvokeBackgroundVerb(const char* verb) { return InvokeMenuVerb(verb, {}); }

HRESULT S3ShellView::InvokeMenuVerb(const char* verb, const std::vector<LPCITEMIDLIST>& selection) {
    if (!m_pFolder) return E_UNEXPECTED;
    com_ptr<IContextMenu> menu;
    // No selection: the menu of the folder's background.
    RETURN_IF_FAILED(m_pFolder->GetUIObjectOf(
        m_hWnd, static_cast<UINT>(selection.size()),
        selection.empty() ? nullptr : reinterpret_cast<PCUITEMID_CHILD_ARRAY>(const_cast<LPCITEMIDLIST*>(selection.data())),
        IID_IContextMenu, nullptr, menu.put_void()));
    if (!menu) return E_FAIL;
    CMINVOKECOMMANDINFO invoke{};
    invoke.cbSize = sizeof(invoke);
    invoke.hwnd = m_hWnd;
    invoke.lpVerb = verb;
    invoke.nShow = SW_SHOWNORMAL;
    return menu->InvokeCommand(&invoke);
}

void S3ShellView::SelectAll() noexcept {
    if (!m_hwndList) return;
    LVITEMW all{};
    all.stateMask = LVIS_SELECTED;
    all.state = LVIS_SELECTED;
    SendMessageW(m_hwndList, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&all));
}

HRESULT S3ShellView::ShowProperties() {
    // Nothing selected: the folder's background menu, whose Properties is the folder's own.
    return InvokeMenuVerb("properties", SelectedPidls());
}

LRESULT S3ShellView::OnListKeyDown(const NMLVKEYDOWN* key) {
    // The clipboard's keys, and Select All, as in every Explorer folder; other keys held with
    // Alt or Control are Explorer's, not the view's.
    if (GetKeyState(VK_CONTROL) < 0 && GetKeyState(VK_MENU) >= 0 && GetKeyState(VK_SHIFT) >= 0) {
        switch (key->wVKey) {
        case 'C': InvokeSelectionVerb("copy"); return 0;
        case 'X': InvokeSelectionVerb("cut"); return 0;
        case 'V': InvokeBackgroundVerb("paste"); return 0;
        case 'A': SelectAll(); return 0;
        default: return 0;
        }
    }
    if (GetKeyState(VK_MENU) < 0 || GetKeyState(VK_CONTROL) < 0) return 0;
    switch (key->wVKey) {
    case VK_F2:
        EditFocusedLabel();
        return 0;
    case VK_DELETE:
        // The menu's verb: the same confirmation, the same request, the same refresh.
        InvokeSelectionVerb("Delete");
        return 0;
    case VK_BACK:
        // Explorer's own folders go to the parent; at "Tarven S3" that is the Desktop. The browser
        // may replace this view before BrowseObject returns: nothing is touched afterwards.
        if (m_pShellBrowser) m_pShellBrowser->BrowseObject(nullptr, SBSP_PARENT);
        return 0;
    default:
        return 0;
    }
}

}  // namespace tarven
