// S3ShellView: the keyboard in the list, as in Explorer's own folders: Enter opens the focused
// entry (the list's own activation, see the message map), Delete deletes the selection the way the
// context menu's Delete does (with its confirmation), Backspace goes up one level.
#include "view/S3ShellView.h"

#include <commctrl.h>

namespace tarven {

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
    if (!m_pFolder) return E_UNEXPECTED;
    if (selection.empty()) return S_FALSE;
    com_ptr<IContextMenu> menu;
    RETURN_IF_FAILED(m_pFolder->GetUIObjectOf(m_hWnd, static_cast<UINT>(selection.size()),
                                              reinterpret_cast<PCUITEMID_CHILD_ARRAY>(selection.data()),
                                              IID_IContextMenu, nullptr, menu.put_void()));
    if (!menu) return E_FAIL;
    CMINVOKECOMMANDINFO invoke{};
    invoke.cbSize = sizeof(invoke);
    invoke.hwnd = m_hWnd;
    invoke.lpVerb = verb;
    invoke.nShow = SW_SHOWNORMAL;
    return menu->InvokeCommand(&invoke);
}

HRESULT S3ShellView::ShowProperties() {
    const std::vector<LPCITEMIDLIST> selection = SelectedPidls();
    if (!selection.empty()) return InvokeVerb("properties", selection);
    if (!m_pFolder) return E_UNEXPECTED;
    // Nothing selected: the folder's background menu, whose Properties is the folder's own.
    com_ptr<IContextMenu> menu;
    RETURN_IF_FAILED(m_pFolder->GetUIObjectOf(m_hWnd, 0, nullptr, IID_IContextMenu, nullptr, menu.put_void()));
    if (!menu) return E_FAIL;
    CMINVOKECOMMANDINFO invoke{};
    invoke.cbSize = sizeof(invoke);
    invoke.hwnd = m_hWnd;
    invoke.lpVerb = "properties";
    invoke.nShow = SW_SHOWNORMAL;
    return menu->InvokeCommand(&invoke);
}

LRESULT S3ShellView::OnListKeyDown(const NMLVKEYDOWN* key) {
    // Keys held with Alt or Control are Explorer's, not the view's.
    if (GetKeyState(VK_MENU) < 0 || GetKeyState(VK_CONTROL) < 0) return 0;
    switch (key->wVKey) {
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
