// The drop source of drags that start in the view: ends the drag when the button is released
// and, before a drop on the PC, has the dragged items downloaded into the staging directory.
#pragma once

#include "module/Common.h"
#include "pidl/PidlManager.h"

#include <oleidl.h>

#include <vector>

namespace tarven {

class S3DataObject;

class S3DropSource final : public IDropSource {
public:
    static HRESULT Create(S3DropSource** out) noexcept;
    // Keeps the data object (no reference: the starter of the drag holds one throughout) and a
    // copy of the drag's transfer list.
    HRESULT _Init(S3DataObject* data, const std::vector<TransferRecord>& transfers) noexcept;

    IFACEMETHODIMP QueryInterface(REFIID riid, void** ppv) noexcept override;
    IFACEMETHODIMP_(ULONG) AddRef() noexcept override;
    IFACEMETHODIMP_(ULONG) Release() noexcept override;

    IFACEMETHODIMP QueryContinueDrag(BOOL escapePressed, DWORD keys) noexcept override;
    IFACEMETHODIMP GiveFeedback(DWORD effect) noexcept override;

private:
    S3DropSource() noexcept;
    ~S3DropSource();
    bool DownloadStep();

    ULONG m_cRef = 0;
    S3DataObject* m_pDataObject = nullptr;
    DWORD m_dwLastEffect = 0;
    std::vector<TransferRecord> m_TransferList;
};

}  // namespace tarven
