// The drop source of drags that start in the view: ends the drag when the button is released
// and, before a drop on the PC, has the dragged items downloaded into the staging directory.
#pragma once

#include "module/ComObject.h"
#include "module/Common.h"
#include "pidl/PidlManager.h"
#include "transfer/TransferFormats.h"

#include <oleidl.h>

#include <vector>

namespace tarven {

class S3DataObject;

class S3DropSource final : public ComObject<S3DropSource, IDropSource> {
public:
    static HRESULT Create(S3DropSource** out) noexcept;
    // Keeps the data object (a reference is held; the data object holds nothing of the drop
    // source) and a copy of the drag's transfer list.
    HRESULT _Init(S3DataObject* data, const std::vector<TransferRecord>& transfers) noexcept;

    // The interfaces QueryInterface answers for.
    static const QITAB* InterfaceTable() noexcept;

    IFACEMETHODIMP QueryContinueDrag(BOOL escapePressed, DWORD keys) noexcept override;
    IFACEMETHODIMP GiveFeedback(DWORD effect) noexcept override;

private:
    S3DropSource() noexcept;
    ~S3DropSource();
    bool DownloadStep();

    com_ptr<S3DataObject> m_pDataObject;
    DWORD m_dwLastEffect = 0;
    std::vector<TransferRecord> m_TransferList;
};

}  // namespace tarven
