#include "pidl/PidlTrace.h"

#include "pidl/PidlManager.h"

namespace tarven {

namespace {

// GetPathOrRoot appends "ROOT" to what the buffer holds, so it starts empty.
void PathText(LPCITEMIDLIST pidl, wchar_t (&path)[MAX_PATH]) noexcept {
    DWORD count = MAX_PATH;
    CPidlManager().GetPathOrRoot(pidl, path, &count);
    path[MAX_PATH - 1] = L'\0';
}

}  // namespace

void TracePidl(int area, int level, int line, const wchar_t* message, LPCITEMIDLIST pidl) noexcept {
    if (!TraceChannel::PassesFilter(area, level)) return;
    wchar_t path[MAX_PATH] = {};
    PathText(pidl, path);
    Trace().TraceItem(area, level, line, message, path);
}

void TracePidlValue(LPCITEMIDLIST pidl, int area, int level, int line, const wchar_t* message, DWORD value) noexcept {
    if (!TraceChannel::PassesFilter(area, level)) return;
    wchar_t path[MAX_PATH] = {};
    PathText(pidl, path);
    Trace().TraceItemValue(path, area, level, line, message, value);
}

}  // namespace tarven
