// S3ShellView: the drag of selected entries out of the list, and the tree drop handler (whose
// operations are diagnostics only).
#include "view/S3ShellView.h"

#include "module/Messages.h"
#include "transfer/S3DataObject.h"
#include "transfer/S3DropSource.h"
#include "protocol/RefreshOpenViews.h"

#include <commctrl.h>

#include <string>
#include <vector>

namespace tarven {

namespace {

std::wstring WithStars(const wchar_t* text) { return std::wstring(text) + std::wstring(97, L'*'); }

HRESULT DragProcActivated() noexcept try {
    ShowMessageBox(WithStars(L"S3ShellView::Drag proc activated ").c_str(), L"NSE", MB_OK);
    return S_OK;
}
COM_BARRIER_END

}  // namespace

HRESULT S3ShellView::OnBeginDrag() {
    if (!m_hwndList) return E_FAIL;
    const int selected = static_cast<int>(SendMessageW(m_hwndList, LVM_GETSELECTEDCOUNT, 0, 0));
    if (selected <= 0) return E_FAIL;

    S3DataObject* rawData = nullptr;
    RETURN_IF_FAILED(S3DataObject::Create(&rawData));
    com_ptr<S3DataObject> data = com_ptr<S3DataObject>::copy(rawData);

    // The entries' own identifiers, in list order; they outlive the drag.
    std::vector<LPCITEMIDLIST> dragged;
    dragged.reserve(static_cast<size_t>(selected));
    int index = -1;
    for (int i = 0; i < selected; ++i) {
        index = static_cast<int>(SendMessageW(m_hwndList, LVM_GETNEXTITEM, static_cast<WPARAM>(index),
                                              MAKELPARAM(LVNI_SELECTED, 0)));
        if (index < 0) break;
        if (LPCITEMIDLIST pidl = EntryPidl(index)) dragged.push_back(pidl);
    }
    if (dragged.empty()) return S_OK;

    std::vector<TransferRecord> transfers;
    if (FAILED(data->_InitFromSelection(m_pidl.get(), dragged.data(), static_cast<UINT>(dragged.size()), transfers)))
        return S_OK;
    data->SetOwner(m_hWnd);

    S3DropSource* rawSource = nullptr;
    if (FAILED(S3DropSource::Create(&rawSource))) return S_OK;
    com_ptr<S3DropSource> source = com_ptr<S3DropSource>::copy(rawSource);
    if (FAILED(source->_Init(data.get(), transfers))) return S_OK;

    DWORD effect = DROPEFFECT_NONE;
    // Modal until the user drops or cancels; the drop source downloads before a drop on the PC.
    HWND self = m_hWnd;
    const HRESULT dragResult = DoDragDrop(data.get(), source.get(), DROPEFFECT_MOVE, &effect);
    source.reset();
    if (dragResult != S_OK) {
        // Dropped, cancelled or failed: what the store holds may have changed either way.
        Refresh();
        RefreshOpenViews(self);
    }
    return S_OK;
}

LRESULT S3ShellView::OnTreeBeginDrag() {
    ShowMessageBox(WithStars(L"S3ShellView::OnTreeBeginDrag  activated ").c_str(), L"NSE", MB_OK);
    return 0;
}

IFACEMETHODIMP S3ShellView::OnDragEnter(IShellItem*, IShellItemArray*, BOOL, DWORD, DWORD*) noexcept {
    return DragProcActivated();
}
IFACEMETHODIMP S3ShellView::OnDragOver(IShellItem*, IShellItemArray*, DWORD, DWORD*) noexcept {
    return DragProcActivated();
}
IFACEMETHODIMP S3ShellView::OnDragPosition(IShellItem*, IShellItemArray*, int, int) noexcept {
    return DragProcActivated();
}
IFACEMETHODIMP S3ShellView::OnDrop(IShellItem*, IShellItemArray*, int, DWORD, DWORD*) noexcept {
    return DragProcActivated();
}
IFACEMETHODIMP S3ShellView::OnDropPosition(IShellItem*, IShellItemArray*, int, int) noexcept {
    return DragProcActivated();
}
IFACEMETHODIMP S3ShellView::OnDragLeave(IShellItem*) noexcept { return DragProcActivated(); }

}  // namespace tarven
