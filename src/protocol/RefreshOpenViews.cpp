#include "protocol/RefreshOpenViews.h"

#include <cwchar>

namespace tarven {

namespace {

// Compared exactly: these are the names the windows are registered under.
constexpr const wchar_t* kExplorerFrameClasses[] = {
    L"ExploreWClass",    // Windows Explorer with the folder tree
    L"CabinetWClass",    // Windows Explorer without it
    L"ExplorerWClass",   // Wine's Explorer
};
constexpr wchar_t kViewClass[] = L"TarvenViewClass";

struct RefreshPass {
    HWND leaveOut;
    UINT timeoutMs;
};

bool ClassIs(HWND window, const wchar_t* name) noexcept {
    wchar_t className[MAX_PATH] = {};
    if (GetClassNameW(window, className, MAX_PATH) == 0) return false;
    return std::wcscmp(className, name) == 0;
}

BOOL CALLBACK RefreshView(HWND window, LPARAM param) noexcept {
    const auto* pass = reinterpret_cast<const RefreshPass*>(param);
    if (!window || !ClassIs(window, kViewClass)) return TRUE;
    if (pass->leaveOut && window == pass->leaveOut) return TRUE;
    // A view of this thread runs its refresh inside the call. A view of another thread or
    // process is waited for while it refreshes (incoming sent messages are still served, so two
    // views refreshing each other cannot deadlock), but a hung one, such as a window blocked on a
    // companion that never answers, must not hang this window as well.
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(window, WM_COMMAND, MAKEWPARAM(kRefreshViewCommand, 0), 0,
                        SMTO_NORMAL | SMTO_ABORTIFHUNG, pass->timeoutMs, &ignored);
    return TRUE;
}

BOOL CALLBACK VisitTopLevel(HWND window, LPARAM param) noexcept {
    if (!window) return TRUE;
    for (const wchar_t* frameClass : kExplorerFrameClasses) {
        if (ClassIs(window, frameClass)) {
            // Descendants at every depth: the view sits a few levels down in Explorer's frame.
            EnumChildWindows(window, RefreshView, param);
            break;
        }
    }
    return TRUE;
}

}  // namespace

void RefreshOpenViews(HWND leaveOut, UINT perViewTimeoutMs) noexcept {
    RefreshPass pass{leaveOut, perViewTimeoutMs};
    EnumWindows(VisitTopLevel, reinterpret_cast<LPARAM>(&pass));
}

void RefreshOpenViews(HWND leaveOut) noexcept { RefreshOpenViews(leaveOut, kRefreshViewTimeoutMs); }

}  // namespace tarven
