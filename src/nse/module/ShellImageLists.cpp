#include "module/ShellImageLists.h"

#include "resources/resource.h"

#include <memory>
#include <type_traits>

namespace tarven {

namespace {

struct ImageListDestroy {
    void operator()(HIMAGELIST h) const noexcept {
        if (h) ImageList_Destroy(h);
    }
};
using unique_himagelist = std::unique_ptr<std::remove_pointer_t<HIMAGELIST>, ImageListDestroy>;

struct IconDestroy {
    void operator()(HICON h) const noexcept {
        if (h) DestroyIcon(h);
    }
};
using unique_hicon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDestroy>;

// In the order of the icon numbers.
constexpr WORD kIconResources[IconCount] = {IDI_ROOT, IDI_FOLDER_CLOSED, IDI_FOLDER_OPEN, IDI_FILE,
                                            IDI_BUCKET};

constexpr UINT kListFlags = ILC_COLOR32 | ILC_MASK;
constexpr int kInitialCapacity = 4;
constexpr int kGrowth = 0;

// Loads one icon at the list's size and appends it; the list keeps its own copy of the bits.
bool AppendIcon(HIMAGELIST list, HMODULE resources, WORD id, int cx, int cy) noexcept {
    unique_hicon icon(static_cast<HICON>(
        LoadImageW(resources, MAKEINTRESOURCEW(id), IMAGE_ICON, cx, cy, LR_DEFAULTCOLOR)));
    if (!icon) return false;
    return ImageList_ReplaceIcon(list, -1, icon.get()) >= 0;
}

}  // namespace

CShellImageLists::~CShellImageLists() { Destroy(); }

void CShellImageLists::Destroy() noexcept {
    if (m_himlSmall) ImageList_Destroy(m_himlSmall);
    if (m_himlLarge) ImageList_Destroy(m_himlLarge);
    m_himlSmall = nullptr;
    m_himlLarge = nullptr;
}

bool CShellImageLists::CreateImageLists() noexcept {
    // The module whose code this is; its resources are the ones linked with it.
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&kIconResources), &self))
        return false;
    return CreateImageLists(self);
}

bool CShellImageLists::CreateImageLists(HMODULE resources) noexcept {
    const int cxSmall = GetSystemMetrics(SM_CXSMICON), cySmall = GetSystemMetrics(SM_CYSMICON);
    const int cxLarge = GetSystemMetrics(SM_CXICON), cyLarge = GetSystemMetrics(SM_CYICON);

    unique_himagelist small(ImageList_Create(cxSmall, cySmall, kListFlags, kInitialCapacity, kGrowth));
    if (!small) return false;
    unique_himagelist large(ImageList_Create(cxLarge, cyLarge, kListFlags, kInitialCapacity, kGrowth));
    if (!large) return false;

    for (WORD id : kIconResources) {
        if (!AppendIcon(small.get(), resources, id, cxSmall, cySmall)) return false;
        if (!AppendIcon(large.get(), resources, id, cxLarge, cyLarge)) return false;
    }

    Destroy();
    m_himlSmall = small.release();
    m_himlLarge = large.release();
    return true;
}

}  // namespace tarven
