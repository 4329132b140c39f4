// The format enumerator of the extension's data object.
#pragma once

#include "module/ComObject.h"
#include "module/Common.h"

#include <objidl.h>

#include <vector>

namespace tarven {

class S3EnumFormat final : public ComObject<S3EnumFormat, IEnumFORMATETC> {
public:
    static HRESULT Create(S3EnumFormat** out) noexcept;
    HRESULT _Init(const FORMATETC* formats, UINT count) noexcept;

    // The interfaces QueryInterface answers for.
    static const QITAB* InterfaceTable() noexcept;

    IFACEMETHODIMP Next(ULONG celt, FORMATETC* out, ULONG* fetched) noexcept override;
    IFACEMETHODIMP Skip(ULONG n) noexcept override;
    IFACEMETHODIMP Reset() noexcept override;
    IFACEMETHODIMP Clone(IEnumFORMATETC** out) noexcept override;

private:
    S3EnumFormat() noexcept;
    ~S3EnumFormat();
    void FreeFormats() noexcept;

    UINT m_nCount = 0;
    UINT m_nPos = 0;
    std::vector<FORMATETC> m_pFormats;
};

// A copy of a descriptor whose target device, if any, is duplicated in task memory.
HRESULT CopyFormat(const FORMATETC& from, FORMATETC& to) noexcept;

}  // namespace tarven
