/*
 * OLE's drag loop drives this object: GiveFeedback records the effect offered under the cursor,
 * and once the button is up QueryContinueDrag reads it to choose between cancel and drop. The
 * download runs inside that call, so the drop waits for it.
 */
#include "transfer/S3DropSource.h"

#include "module/S3Module.h"
#include "transfer/S3DataObject.h"

#include <shlwapi.h>

namespace tarven {

HRESULT S3DropSource::Create(S3DropSource** out) noexcept {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) S3DropSource();
    return *out ? S_OK : E_OUTOFMEMORY;
}

S3DropSource::S3DropSource() noexcept = default;
S3DropSource::~S3DropSource() = default;

HRESULT S3DropSource::_Init(S3DataObject* data, const std::vector<TransferRecord>& transfers) noexcept try {
    m_pDataObject = com_ptr<S3DataObject>::copy(data);
    m_TransferList = transfers;
    return S_OK;
}
COM_BARRIER_END

const QITAB* S3DropSource::InterfaceTable() noexcept {
    static const QITAB table[] = {
        QITABENT(S3DropSource, IDropSource),
        {},
    };
    return table;
}

bool S3DropSource::DownloadStep() {
    // Over one of the extension's own places the drop copies inside S3: nothing to download.
    if (m_pDataObject && m_pDataObject->m_bDownloaded) return true;
    return DownloadToTemp(m_TransferList, m_pDataObject ? m_pDataObject->Owner() : nullptr);
}

IFACEMETHODIMP S3DropSource::QueryContinueDrag(BOOL escapePressed, DWORD keys) noexcept try {
    if (escapePressed) return DRAGDROP_S_CANCEL;
    if (keys & MK_LBUTTON) return S_OK;
    // DROPEFFECT_NONE is also the initial value, so a release before the first GiveFeedback
    // cancels without downloading.
    if (m_dwLastEffect == DROPEFFECT_NONE) return DRAGDROP_S_CANCEL;
    // A failed download ends the drag with an error code, so the target is not handed empty
    // placeholders.
    return DownloadStep() ? DRAGDROP_S_DROP : E_UNEXPECTED;
}
COM_BARRIER_END

IFACEMETHODIMP S3DropSource::GiveFeedback(DWORD effect) noexcept {
    m_dwLastEffect = effect;
    return DRAGDROP_S_USEDEFAULTCURSORS;
}

}  // namespace tarven
