/*
 * Walks a snapshot of a format list, so formats added to the source afterwards do not appear.
 * Next, Skip and Reset move one position over it. CopyFormat makes the copies both into the
 * snapshot and out to the caller, so each side frees its own target device block.
 */
#include "transfer/S3EnumFormat.h"

#include "module/S3Module.h"
#include "trace/Bug.h"

#include <shlwapi.h>

#include <cstring>

namespace tarven {

// On success or failure, to.ptd ends up null or a separate CoTaskMemAlloc block, never the
// source's pointer, so freeing it cannot release the source's block.
HRESULT CopyFormat(const FORMATETC& from, FORMATETC& to) noexcept {
    to = from;
    if (!from.ptd) return S_OK;
    const DWORD size = from.ptd->tdSize;
    if (size < sizeof(DVTARGETDEVICE)) {
        to.ptd = nullptr;
        return E_INVALIDARG;
    }
    to.ptd = static_cast<DVTARGETDEVICE*>(CoTaskMemAlloc(size));
    if (!to.ptd) return E_OUTOFMEMORY;
    std::memcpy(to.ptd, from.ptd, size);
    return S_OK;
}

HRESULT S3EnumFormat::Create(S3EnumFormat** out) noexcept {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) S3EnumFormat();
    return *out ? S_OK : E_OUTOFMEMORY;
}

S3EnumFormat::S3EnumFormat() noexcept = default;

S3EnumFormat::~S3EnumFormat() {
    FreeFormats();
}

void S3EnumFormat::FreeFormats() noexcept {
    for (auto& f : m_pFormats) CoTaskMemFree(f.ptd);
    m_pFormats.clear();
}

HRESULT S3EnumFormat::_Init(const FORMATETC* formats, UINT count) noexcept try {
    FreeFormats();
    m_nCount = 0;
    m_nPos = 0;
    if (count && !formats) return E_INVALIDARG;
    m_pFormats.resize(count);
    for (UINT i = 0; i < count; ++i) {
        const HRESULT hr = CopyFormat(formats[i], m_pFormats[i]);
        if (FAILED(hr)) {
            m_pFormats.resize(i);
            FreeFormats();
            return hr;
        }
    }
    // Set only after the last copy, so a failed call leaves the enumerator empty.
    m_nCount = count;
    return S_OK;
}
COM_BARRIER_END

const QITAB* S3EnumFormat::InterfaceTable() noexcept {
    static const QITAB table[] = {
        QITABENT(S3EnumFormat, IEnumFORMATETC),
        {},
    };
    return table;
}

// The position moves only after a good copy. Of 3 formats, two calls with celt 2 give 2 and S_OK,
// then 1 and S_FALSE.
IFACEMETHODIMP S3EnumFormat::Next(ULONG celt, FORMATETC* out, ULONG* fetched) noexcept {
    if (celt == 0 || !out) return E_INVALIDARG;
    ULONG copied = 0;
    while (m_nPos < m_nCount && copied < celt) {
        if (FAILED(CopyFormat(m_pFormats[m_nPos], out[copied]))) break;
        Trace().TraceFormat(101, 8000, 63, L"S3EnumFormat::Next copy", out[copied]);
        ++copied;
        ++m_nPos;
    }
    if (fetched) *fetched = copied;
    return copied == celt ? S_OK : S_FALSE;
}

IFACEMETHODIMP S3EnumFormat::Skip(ULONG n) noexcept {
    // The position never passes the count, so a huge skip cannot wrap it round to the start;
    // past the end, Next hands out nothing either way.
    if (n > m_nCount - m_nPos) {
        m_nPos = m_nCount;
        return S_FALSE;
    }
    // From position 3 of 5, Skip(2) reaches the end with S_OK, while Skip(3) gets there with
    // S_FALSE.
    m_nPos += n;
    return S_OK;
}

IFACEMETHODIMP S3EnumFormat::Reset() noexcept {
    m_nPos = 0;
    return S_OK;
}

IFACEMETHODIMP S3EnumFormat::Clone(IEnumFORMATETC**) noexcept { return E_NOTIMPL; }

}  // namespace tarven
