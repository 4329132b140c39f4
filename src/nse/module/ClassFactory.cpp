#include "module/ClassFactory.h"

#include <shlwapi.h>

namespace tarven {

const QITAB* CClassFactory::InterfaceTable() noexcept {
    static const QITAB table[] = {
        QITABENT(CClassFactory, IClassFactory),
        {},
    };
    return table;
}

IFACEMETHODIMP CClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) noexcept try {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // An aggregated object hands its outer object the inner, non-delegating IUnknown; any other
    // interface would delegate straight back to the outer object.
    if (outer && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    if (!m_entry.create) return CLASS_E_CLASSNOTAVAILABLE;
    const HRESULT hr = m_entry.create(outer, riid, ppv);
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
}
COM_BARRIER_END

IFACEMETHODIMP CClassFactory::LockServer(BOOL lock) noexcept {
    if (lock) m_module.Lock();
    else m_module.Unlock();
    return S_OK;
}

}  // namespace tarven
