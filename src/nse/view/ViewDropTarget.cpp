#include "view/ViewDropTarget.h"

#include "module/S3Module.h"
#include "view/S3ShellView.h"

#include <commctrl.h>
#include <shlwapi.h>

#include <new>

namespace tarven {

HRESULT ViewDropTarget::Create(S3ShellView* view, IDropTarget* background, ViewDropTarget** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!view || !background) return E_INVALIDARG;
    *out = new (std::nothrow) ViewDropTarget(view, background);
    return *out ? S_OK : E_OUTOFMEMORY;
}

ViewDropTarget::ViewDropTarget(S3ShellView* view, IDropTarget* background) noexcept
    : m_pView(view), m_pBackground(com_ptr<IDropTarget>::copy(background)) {
}

ViewDropTarget::~ViewDropTarget() {
    Leave();
}

void ViewDropTarget::Detach() noexcept {
    Leave();
    m_pView = nullptr;
}

const QITAB* ViewDropTarget::InterfaceTable() noexcept {
    static const QITAB table[] = {
        QITABENT(ViewDropTarget, IDropTarget),
        {},
    };
    return table;
}

int ViewDropTarget::DropRowAt(POINTL point) const noexcept {
    if (!m_pView) return -1;
    const int row = m_pView->RowAt(POINT{point.x, point.y});
    LPCITEMIDLIST pidl = row >= 0 ? m_pView->EntryPidl(row) : nullptr;
    // A file takes nothing: over its row the drop goes where the view is.
    return pidl && m_pView->m_PidlMgr.IsContainer(pidl) ? row : -1;
}

void ViewDropTarget::Leave() noexcept {
    if (m_pCurrent) m_pCurrent->DragLeave();
    m_pCurrent.reset();
    m_pData.reset();
    if (m_pView && m_nRow >= 0) m_pView->SetDropRow(-1);
    m_nRow = -1;
}

HRESULT ViewDropTarget::Retarget(int row, DWORD keys, POINTL point, DWORD* effect) {
    if (m_pCurrent && row == m_nRow) return S_FALSE;
    if (m_pCurrent) m_pCurrent->DragLeave();
    m_pCurrent.reset();
    if (m_pView && m_nRow >= 0) m_pView->SetDropRow(-1);
    m_nRow = -1;

    com_ptr<IDropTarget> target;
    if (row >= 0 && m_pView && m_pView->m_pFolder) {
        LPCITEMIDLIST pidl = m_pView->EntryPidl(row);
        PCUITEMID_CHILD items[1] = {reinterpret_cast<PCUITEMID_CHILD>(pidl)};
        // A row whose target cannot be made takes no drop: the background does.
        if (FAILED(m_pView->m_pFolder->GetUIObjectOf(m_pView->m_hWnd, 1, items, IID_IDropTarget, nullptr,
                                                      target.put_void())))
            target.reset();
    }
    if (target) {
        m_nRow = row;
        m_pView->SetDropRow(row);
    } else {
        target = m_pBackground;
    }
    m_pCurrent = target;
    DWORD offered = effect ? *effect : DROPEFFECT_NONE;
    const HRESULT hr = m_pCurrent->DragEnter(m_pData.get(), keys, point, &offered);
    if (effect) *effect = offered;
    return hr;
}

IFACEMETHODIMP ViewDropTarget::DragEnter(IDataObject* data, DWORD keys, POINTL point, DWORD* effect) noexcept try {
    Leave();
    m_pData = com_ptr<IDataObject>::copy(data);
    return Retarget(DropRowAt(point), keys, point, effect);
}
COM_BARRIER_END

IFACEMETHODIMP ViewDropTarget::DragOver(DWORD keys, POINTL point, DWORD* effect) noexcept try {
    if (!m_pCurrent) {
        if (effect) *effect = DROPEFFECT_NONE;
        return S_OK;
    }
    const HRESULT hr = Retarget(DropRowAt(point), keys, point, effect);
    if (hr != S_FALSE) return hr;
    return m_pCurrent->DragOver(keys, point, effect);
}
COM_BARRIER_END

IFACEMETHODIMP ViewDropTarget::DragLeave() noexcept try {
    Leave();
    return S_OK;
}
COM_BARRIER_END

IFACEMETHODIMP ViewDropTarget::Drop(IDataObject* data, DWORD keys, POINTL point, DWORD* effect) noexcept try {
    // A host may drop without a drag over this list first: the target is entered then.
    if (!m_pCurrent) m_pData = com_ptr<IDataObject>::copy(data);
    DWORD offered = effect ? *effect : DROPEFFECT_NONE;
    RETURN_IF_FAILED(Retarget(DropRowAt(point), keys, point, &offered));
    com_ptr<IDropTarget> target = m_pCurrent;
    // The drop ends the drag: the mark goes, and the target is not left (the drop is its end).
    m_pCurrent.reset();
    m_pData.reset();
    if (m_pView && m_nRow >= 0) m_pView->SetDropRow(-1);
    m_nRow = -1;
    return target->Drop(data, keys, point, effect);
}
COM_BARRIER_END

// ---- the view's side ----------------------------------------------------------------------

IDropTarget* S3ShellView::ListDropTarget() const noexcept { return m_pListDropTarget.get(); }

int S3ShellView::RowAt(POINT screen) const noexcept {
    if (!m_hwndList) return -1;
    // The whole row counts, its Type and Size cells too: the sub-item hit test finds the entry
    // in every column of the report (the plain one only over the name).
    LVHITTESTINFO hit{};
    hit.pt = screen;
    if (!ScreenToClient(m_hwndList, &hit.pt)) return -1;
    const int index = static_cast<int>(SendMessageW(m_hwndList, LVM_SUBITEMHITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
    return index >= 0 && (hit.flags & LVHT_ONITEM) ? index : -1;
}

void S3ShellView::SetDropRow(int index) noexcept {
    if (!m_hwndList) return;
    // The mark is the list's callback state (see InitList): the rows are redrawn to show it.
    const int previous = m_nDropRow;
    m_nDropRow = index;
    if (previous >= 0) SendMessageW(m_hwndList, LVM_REDRAWITEMS, static_cast<WPARAM>(previous), static_cast<LPARAM>(previous));
    if (index >= 0) SendMessageW(m_hwndList, LVM_REDRAWITEMS, static_cast<WPARAM>(index), static_cast<LPARAM>(index));
    // The mark shows at once: the drag loop paints nothing until the pointer moves on.
    UpdateWindow(m_hwndList);
}

HRESULT S3ShellView::RegisterListDropTarget() {
    ViewDropTarget* raw = nullptr;
    RETURN_IF_FAILED(ViewDropTarget::Create(this, m_pDropTarget.get(), &raw));
    m_pListDropTarget = com_ptr<ViewDropTarget>::copy(raw);
    const HRESULT hr = RegisterDragDrop(m_hwndList, m_pListDropTarget.get());
    m_bDropTargetRegistered = SUCCEEDED(hr);
    if (FAILED(hr)) {
        m_pListDropTarget->Detach();
        m_pListDropTarget.reset();
    }
    return hr;
}

void S3ShellView::RevokeListDropTarget() noexcept {
    if (m_bDropTargetRegistered && m_hwndList) RevokeDragDrop(m_hwndList);
    m_bDropTargetRegistered = false;
    if (m_pListDropTarget) m_pListDropTarget->Detach();
    m_pListDropTarget.reset();
    m_nDropRow = -1;
}

}  // namespace tarven
