#include "server/ServerTable.h"

#include "folder/S3NSEFolder.h"
#include "protocol/Guids.h"
#include "protocol/RefreshOpenViews.h"
#include "view/S3ShellView.h"

namespace tarven {

namespace {

// The folder has no aggregation; the caller's reference is the only one after the query.
HRESULT CreateFolder(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    S3NSEFolder* raw = nullptr;
    RETURN_IF_FAILED(S3NSEFolder::Create(&raw));
    // Held through the query: a failed query then frees it.
    const com_ptr<S3NSEFolder> folder = com_ptr<S3NSEFolder>::copy(raw);
    return folder->QueryInterface(riid, ppv);
}

void RefreshEveryOpenView(HWND leaveOut) { RefreshOpenViews(leaveOut); }

// Each class plugs in with its creation function; a class without one is registered but not
// handed out (DllGetClassObject answers CLASS_E_CLASSNOTAVAILABLE for it).
constexpr ClassEntry kServerClasses[] = {
    {&CLSID_TarvenFolder, CreateFolder},
    {&CLSID_TarvenView, S3ShellView::CreateInstance},
};

}  // namespace

const ClassEntry* ServerClasses() noexcept { return kServerClasses; }
size_t ServerClassCount() noexcept { return sizeof(kServerClasses) / sizeof(kServerClasses[0]); }

RefreshOpenViewsFn ServerRefreshOpenViews() noexcept {
    return RefreshEveryOpenView;
}

}  // namespace tarven
