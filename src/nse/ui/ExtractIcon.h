// The icon extractor Explorer gets for one item (IExtractIconW): it names the item's icon by its
// number in the module's image lists and hands the icons out from those lists.
#pragma once

#include "module/ComObject.h"
#include "module/Common.h"
#include "pidl/PidlManager.h"

#include <shlobj.h>

namespace tarven {

class CExtractIcon final : public ComObject<CExtractIcon, IExtractIconW> {
public:
    // Makes an extractor for `pidl` (the extractor keeps its own copy; null is allowed and has
    // no icon). Count 0 on return: the caller takes the first reference.
    static HRESULT Create(LPCITEMIDLIST pidl, CExtractIcon** out) noexcept;

    // The interfaces QueryInterface answers for.
    static const QITAB* InterfaceTable() noexcept;

    // IExtractIconW
    IFACEMETHODIMP GetIconLocation(UINT uFlags, LPWSTR pszIconFile, UINT cchMax, int* piIndex,
                                   UINT* pwFlags) noexcept override;
    IFACEMETHODIMP Extract(LPCWSTR pszFile, UINT nIconIndex, HICON* phiconLarge, HICON* phiconSmall,
                           UINT nIconSize) noexcept override;

private:
    CExtractIcon() noexcept;
    ~CExtractIcon();

    HRESULT _Init(LPCITEMIDLIST pidl) noexcept;

    unique_pidl m_pidl;
    CPidlManager m_PidlMgr;
};

}  // namespace tarven
