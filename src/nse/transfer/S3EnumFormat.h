// The format enumerator of the extension's data object.
#pragma once

#include "module/Common.h"

#include <objidl.h>

#include <vector>

namespace tarven {

class S3EnumFormat final : public IEnumFORMATETC {
public:
    static HRESULT Create(S3EnumFormat** out) noexcept;
    HRESULT _Init(const FORMATETC* formats, UINT count) noexcept;

    IFACEMETHODIMP QueryInterface(REFIID riid, void** ppv) noexcept override;
    IFACEMETHODIMP_(ULONG) AddRef() noexcept override;
    IFACEMETHODIMP_(ULONG) Release() noexcept override;

    IFACEMETHODIMP Next(ULONG celt, FORMATETC* out, ULONG* fetched) noexcept override;
    IFACEMETHODIMP Skip(ULONG n) noexcept override;
    IFACEMETHODIMP Reset() noexcept override;
    IFACEMETHODIMP Clone(IEnumFORMATETC** out) noexcept override;

private:
    S3EnumFormat() noexcept;
    ~S3EnumFormat();
    void FreeFormats() noexcept;

    ULONG m_cRef = 0;
    UINT m_nCount = 0;
    UINT m_nPos = 0;
    std::vector<FORMATETC> m_pFormats;
};

// A copy of a descriptor whose target device, if any, is duplicated in task memory.
HRESULT CopyFormat(const FORMATETC& from, FORMATETC& to) noexcept;

}  // namespace tarven
