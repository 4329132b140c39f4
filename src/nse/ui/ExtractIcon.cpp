#include "ui/ExtractIcon.h"

#include "module/S3Module.h"
#include "module/ShellImageLists.h"

#include <shlwapi.h>

#include <cwchar>

namespace tarven {

CExtractIcon::CExtractIcon() noexcept = default;

CExtractIcon::~CExtractIcon() {
    m_PidlMgr.Delete(m_pidl.release());   // with the allocator it was copied with
}

HRESULT CExtractIcon::Create(LPCITEMIDLIST pidl, CExtractIcon** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    CExtractIcon* self = new (std::nothrow) CExtractIcon();
    if (!self) return E_OUTOFMEMORY;
    self->BeginSetUpHold();
    const HRESULT hr = self->_Init(pidl);
    self->EndSetUpHold();
    if (FAILED(hr)) {
        delete self;
        return hr;
    }
    *out = self;
    return S_OK;
}

HRESULT CExtractIcon::_Init(LPCITEMIDLIST pidl) noexcept {
    if (!pidl) return S_OK;
    m_pidl.reset(m_PidlMgr.Copy(pidl));
    return m_pidl ? S_OK : E_OUTOFMEMORY;
}

const QITAB* CExtractIcon::InterfaceTable() noexcept {
    static const QITAB table[] = {
        // By its IID: mingw-w64 declares no __uuidof for IExtractIconW.
        {&IID_IExtractIconW, OFFSETOFCLASS(IExtractIconW, CExtractIcon)},
        {},
    };
    return table;
}

IFACEMETHODIMP CExtractIcon::GetIconLocation(UINT uFlags, LPWSTR pszIconFile, UINT cchMax,
                                             int* piIndex, UINT* pwFlags) noexcept try {
    if (!piIndex || !pwFlags) return E_POINTER;
    if (pszIconFile && cchMax > 0) pszIconFile[0] = L'\0';

    // No item, or an empty list: there is no icon of ours and Explorer uses its default one.
    if (!m_pidl || m_PidlMgr.IsEmpty(m_pidl.get())) return E_FAIL;

    int number = 0;
    switch (m_PidlMgr.GetItemType(m_pidl.get())) {
        case ItemTypeFolder: number = (uFlags & GIL_OPENICON) ? IconFolderOpen : IconFolderClosed; break;
        case ItemTypeFile: number = IconFile; break;
        case ItemTypeBucket: number = IconBucket; break;
        default: return E_FAIL;   // not ours, corrupt, or of a type we do not know
    }
    *piIndex = number;
    // The location is no file, and the shell must not cache the icon under it.
    *pwFlags = GIL_NOTFILENAME | GIL_DONTCACHE;

    if (pszIconFile) {
        // The text only has to tell the icons apart: number and flags, "SNSF21" for an open
        // folder. A buffer that cannot hold all of it gets none of it, since a cut text could
        // name another icon.
        wchar_t text[32];
        const int units = _snwprintf(text, sizeof(text) / sizeof(text[0]), L"SNSF%ld%ld",
                                     static_cast<long>(number), static_cast<long>(uFlags));
        if (units < 0 || static_cast<UINT>(units) >= cchMax)
            return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        std::wmemcpy(pszIconFile, text, static_cast<size_t>(units) + 1);
    }
    return S_OK;
}
COM_BARRIER_END

IFACEMETHODIMP CExtractIcon::Extract(LPCWSTR, UINT nIconIndex, HICON* phiconLarge,
                                     HICON* phiconSmall, UINT) noexcept try {
    // Explorer may ask for only one of the two sizes; the other pointer is then null.
    const CShellImageLists& lists = Module().ImageLists();
    const int number = static_cast<int>(nIconIndex);
    if (phiconLarge)
        *phiconLarge = lists.Large() ? ImageList_GetIcon(lists.Large(), number, ILD_NORMAL) : nullptr;
    if (phiconSmall)
        *phiconSmall = lists.Small() ? ImageList_GetIcon(lists.Small(), number, ILD_NORMAL) : nullptr;
    return S_OK;
}
COM_BARRIER_END

}  // namespace tarven
