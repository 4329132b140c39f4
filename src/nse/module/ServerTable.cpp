#include "module/ServerTable.h"

#include "module/Guids.h"
#include "view/S3ShellView.h"

namespace tarven {

namespace {

// Each class plugs in with its creation function; a class without one is registered but not
// handed out (DllGetClassObject answers CLASS_E_CLASSNOTAVAILABLE for it).
constexpr ClassEntry kServerClasses[] = {
    {&CLSID_TarvenFolder, nullptr},   // S3NSEFolder::CreateInstance
    {&CLSID_TarvenView, S3ShellView::CreateInstance},
};

}  // namespace

const ClassEntry* ServerClasses() noexcept { return kServerClasses; }
size_t ServerClassCount() noexcept { return sizeof(kServerClasses) / sizeof(kServerClasses[0]); }

RefreshOpenViewsFn ServerRefreshOpenViews() noexcept {
    return nullptr;   // RefreshOpenViews
}

}  // namespace tarven
