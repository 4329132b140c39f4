#include "transfer/S3DropTarget.h"

#include "folder/S3NSEFolder.h"
#include "module/Messages.h"
#include "module/S3Module.h"
#include "trace/Bug.h"
#include "transfer/S3DataObject.h"
#include "pidl/PidlTrace.h"

#include <shlwapi.h>

namespace tarven {

HRESULT S3DropTarget::Create(S3DropTarget** out) noexcept {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) S3DropTarget();
    return *out ? S_OK : E_OUTOFMEMORY;
}

S3DropTarget::S3DropTarget() noexcept = default;

S3DropTarget::~S3DropTarget() {
    if (m_pFolder) {
        m_pFolder.reset();
        m_nDropKind = 0;
    } else {
        ShowMessageBox(L"CDropTarget::FinalRelease() m_pFolder==NULL", L"NSF", MB_OK);
    }
}

HRESULT S3DropTarget::_Init(S3NSEFolder* folder, LPCITEMIDLIST item) noexcept {
    if (!folder) {
        ShowMessageBox(L"CDropTarget::_Init() pFolder==NULL", L"NSF", MB_OK);
        return E_FAIL;
    }
    unique_pidl target;
    if (item) {
        target.reset(m_PidlMgr.Copy(item));
        if (!target) return E_OUTOFMEMORY;
    }
    m_pFolder = com_ptr<S3NSEFolder>::copy(folder);
    m_pidlTarget = std::move(target);
    return S_OK;
}

const QITAB* S3DropTarget::InterfaceTable() noexcept {
    static const QITAB table[] = {
        QITABENT(S3DropTarget, IDropTarget),
        {},
    };
    return table;
}

DWORD S3DropTarget::GetDropEffect() const noexcept {
    if (!m_pFolder) return DROPEFFECT_NONE;
    unique_pidl destination(m_PidlMgr.Concatenate(m_pFolder->Chain(), m_pidlTarget.get()));
    // Only buckets live at the root; nothing can be dropped there. (A root folder with neither a
    // chain nor a target makes no destination at all: that is the root too.)
    if (!destination || m_PidlMgr.IsRoot(destination.get())) return DROPEFFECT_NONE;
    switch (m_nDropKind) {
        case 1: return DROPEFFECT_COPY;
        case 2: return DROPEFFECT_MOVE;
        default: return DROPEFFECT_NONE;
    }
}

IFACEMETHODIMP S3DropTarget::DragEnter(IDataObject* data, DWORD, POINTL, DWORD* effect) noexcept try {
    m_pDataObject = com_ptr<IDataObject>::copy(data);
    if (S3DataObject* own = S3DataObject::FromDataObject(data)) own->m_bDownloaded = true;
    m_nDropKind = 0;
    if (data) {
        FORMATETC privateFormat = PrivateFormat();
        FORMATETC fileList = FileListFormat();
        if (data->QueryGetData(&privateFormat) == S_OK) m_nDropKind = 2;
        else if (data->QueryGetData(&fileList) == S_OK) m_nDropKind = 1;
    }
    if (effect) *effect = GetDropEffect();
    return S_OK;
}
COM_BARRIER_END

IFACEMETHODIMP S3DropTarget::DragOver(DWORD, POINTL, DWORD* effect) noexcept {
    if (effect) *effect = GetDropEffect();
    return S_OK;
}

IFACEMETHODIMP S3DropTarget::DragLeave() noexcept try {
    m_nDropKind = 0;
    if (S3DataObject* own = S3DataObject::FromDataObject(m_pDataObject.get())) own->m_bDownloaded = false;
    m_pDataObject.reset();
    return S_OK;
}
COM_BARRIER_END

IFACEMETHODIMP S3DropTarget::Drop(IDataObject* data, DWORD, POINTL, DWORD* effect) noexcept try {
    if (effect) *effect = DROPEFFECT_NONE;
    const DWORD e = GetDropEffect();
    m_pDataObject.reset();   // the drag is over either way
    if (e == DROPEFFECT_NONE) return S_OK;
    TracePidl(102, 4000, 176, L"CDropTarget::Drop", m_pidlTarget.get());
    // The drop place's data is read here; the work goes on in the background, so the drag's
    // source and this window are free as soon as Drop returns.
    RETURN_IF_FAILED(m_pFolder->_DoDrop(data, e, m_pidlTarget.get(), m_nDropKind, m_hwndOwner));
    if (effect) *effect = e;
    return S_OK;
}
COM_BARRIER_END

}  // namespace tarven
