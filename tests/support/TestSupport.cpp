#include "support/TestSupport.h"

#include "link/Background.h"
#include "module/S3Module.h"
#include "view/S3ShellView.h"

#include <ole2.h>

namespace tarven::test {

std::wstring BinDir() {
    // TARVEN_BIN_DIR is the Unix path of the build tree; Wine maps it under drive Z:.
    std::string unix = TARVEN_BIN_DIR;
    std::wstring path = L"Z:";
    // "/home/b" becomes "Z:\home\b". Bytes are widened one by one, which suits ASCII paths only.
    for (char c : unix) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    return path;
}

std::vector<BYTE> MakeList(const std::vector<std::vector<BYTE>>& items, bool threeByteEnd) {
    std::vector<BYTE> list;
    for (const auto& item : items) list.insert(list.end(), item.begin(), item.end());
    list.push_back(0);
    list.push_back(0);
    if (threeByteEnd) list.push_back(0);
    return list;
}

void EnsureModule() {
    // The test program is the host: like Explorer's window threads, its main thread has OLE
    // (clipboard, drag and drop) of its own, which the module never sets up for a caller.
    static const HRESULT ole = OleInitialize(nullptr);
    (void)ole;
    // No entry point attaches a test program's module object.
    if (!Module().Instance()) Module().Attach(nullptr, 0, GetModuleHandleW(nullptr));
    Module().Start();
}

bool WaitUntilSettled(IShellView* view, DWORD ms) {
    // The cast is unchecked, so a non-null view must be an S3ShellView.
    const auto listing = [view] { return view && static_cast<S3ShellView*>(view)->IsListing(); };
    const auto pump = [] {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    };
    const ULONGLONG until = GetTickCount64() + ms;
    for (;;) {
        pump();
        if (!listing() && BackgroundWorkRunning() == 0) {
            // What the last piece of work posted on its way out.
            pump();
            // Checked again because the messages just handled may have started new work.
            if (!listing() && BackgroundWorkRunning() == 0) return true;
        }
        if (GetTickCount64() >= until) return false;
        // Waits at most 10 ms, so work that ends without posting a message is noticed too.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

}  // namespace tarven::test
