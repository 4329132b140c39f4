// TarvenCompanion.exe: serves the extension's pipe against the directory store or the S3 store.
//   TarvenCompanion.exe [--store DIR | --s3 [--endpoint URL] [--region NAME] [--profile NAME]] [--settings FILE] [--page-size N] [--read-timeout MS] [--hidden]
//   TarvenCompanion.exe --quit        asks the running companion to stop
#include "Dialogs.h"
#include "DirectoryStore.h"
#include "S3Store.h"
#include "Dispatcher.h"
#include "PipeServer.h"
#include "Resources.h"
#include "Settings.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <memory>

using namespace tarven::companion;

namespace {

constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\tarvenpipe";
constexpr wchar_t kCaption[] = L"Tarven Companion";
// The main window's own message for --quit, so a stray WM_CLOSE from elsewhere is not needed.
constexpr UINT kQuitMessage = WM_APP + 2;

enum ExitCode { kExitOk = 0, kExitUsage = 1, kExitNameTaken = 2, kExitStore = 3, kExitPipe = 4, kExitNotRunning = 5 };

void Tell(const std::wstring& text, UINT icon) {
    fwprintf(stderr, L"%ls\n", text.c_str());
    MessageBoxW(nullptr, text.c_str(), kCaption, MB_OK | icon);
}

INT_PTR CALLBACK MainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        SetDlgItemTextW(window, IDC_STATUS, reinterpret_cast<const wchar_t*>(lParam));
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDC_QUIT || LOWORD(wParam) == IDCANCEL) {
            PostQuitMessage(0);
            return TRUE;
        }
        break;
    case WM_CLOSE:
    case kQuitMessage:
        PostQuitMessage(0);
        return TRUE;
    case kShowInfoMessage:
        OnShowInfoMessage(lParam);
        return TRUE;
    }
    return FALSE;
}

// The main window is a dialog; it is found by its caption and its class ("#32770") and the
// process that owns it.
HWND FindCompanionWindow() {
    HWND window = nullptr;
    while ((window = FindWindowExW(nullptr, window, L"#32770", kCaption)) != nullptr) {
        wchar_t marker[32] = L"";
        if (GetPropW(window, L"TarvenCompanion")) return window;
        (void)marker;
    }
    return nullptr;
}

int QuitRunning() {
    HWND window = FindCompanionWindow();
    if (!window) {
        fwprintf(stderr, L"No Tarven Companion is running.\n");
        return kExitNotRunning;
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    PostMessageW(window, kQuitMessage, 0, 0);
    if (process) {
        const DWORD rc = WaitForSingleObject(process, 15000);
        CloseHandle(process);
        if (rc != WAIT_OBJECT_0) {
            fwprintf(stderr, L"The companion did not stop within 15 seconds.\n");
            return kExitPipe;
        }
    }
    return kExitOk;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Options options;
    try {
        options = ParseCommandLine(argc - 1, argv + 1);
    } catch (const std::wstring& usage) {
        Tell(usage, MB_ICONERROR);
        return kExitUsage;
    }
    if (options.quit) return QuitRunning();

    Settings settings(options.settingsFile.empty() ? Settings::DefaultFile() : options.settingsFile);
    std::wstring storeDir = options.storeDir;
    if (storeDir.empty()) storeDir = settings.StoreDir();
    if (storeDir.empty()) storeDir = Settings::DefaultStoreDir();
    const int pageSize = options.pageSize ? *options.pageSize : settings.PageSize();
    const int readTimeout = options.readTimeoutMs ? *options.readTimeoutMs : settings.ReadTimeoutMs();

    if (PipeServer::IsNameTaken(kPipeName)) {
        Tell(L"Another program already answers on \\\\.\\pipe\\tarvenpipe: a second Tarven Companion, or a program "
             L"that took the name first. This companion stops.",
             MB_ICONWARNING);
        return kExitNameTaken;
    }

    std::unique_ptr<Store> store;
    std::wstring served;
    try {
        if (options.s3 || (options.storeDir.empty() && settings.UseS3())) {
            // Command-line options win over the ini file's. The secret never reaches the window:
            // Describe() names the endpoint, the region and the access key id only.
            S3StoreOptions s3;
            s3.endpoint = !options.endpoint.empty() ? options.endpoint : settings.Endpoint();
            s3.region = !options.region.empty() ? options.region : settings.Region();
            s3.profile = !options.profile.empty() ? options.profile : settings.Profile();
            s3.client.multipartThreshold = static_cast<uint64_t>(settings.MultipartThresholdMB()) << 20;
            s3.client.partSize = static_cast<uint64_t>(settings.MultipartChunkSizeMB()) << 20;
            s3.client.parallelParts = settings.MaxConcurrentRequests();
            s3.client.virtualHostDomain = settings.VirtualHostDomain();
            s3.listingCacheSeconds = settings.ListingCacheSeconds();
            auto s3Store = std::make_unique<S3Store>(s3, settings);
            served = s3Store->Describe();
            store = std::move(s3Store);
        } else {
            auto directory = std::make_unique<DirectoryStore>(storeDir, settings);
            served = directory->Root();
            store = std::move(directory);
        }
    } catch (const StoreError& e) {
        Tell(e.Message(), MB_ICONERROR);
        return kExitStore;
    }

    const std::wstring status = L"Serving " + served + L" as the S3 account on \\\\.\\pipe\\tarvenpipe.";
    HWND window = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr, MainProc,
                                     reinterpret_cast<LPARAM>(status.c_str()));
    if (window) {
        SetPropW(window, L"TarvenCompanion", reinterpret_cast<HANDLE>(1));
        SetInfoWindowOwnerThread(window);
        if (!options.hidden) ShowWindow(window, SW_SHOWMINNOACTIVE);
    }

    Dispatcher dispatcher(*store, settings, pageSize);
    PipeServer::Limits limits;
    limits.readTimeoutMs = static_cast<DWORD>(readTimeout);
    PipeServer server(kPipeName, [&](const std::wstring& request) { return dispatcher.Handle(request); }, limits);
    try {
        server.Start();
    } catch (const std::wstring& reason) {
        Tell(reason, MB_ICONERROR);
        if (window) DestroyWindow(window);
        return kExitPipe;
    }

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (window && IsDialogMessageW(window, &msg)) continue;
        if (IsInfoWindowMessage(msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    server.Stop();
    if (window) {
        RemovePropW(window, L"TarvenCompanion");
        DestroyWindow(window);
    }
    return kExitOk;
}
