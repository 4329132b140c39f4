// TarvenCompanion.exe: serves the extension's pipe against the directory store or the S3 store.
//   TarvenCompanion.exe [--store DIR | --s3 [--endpoint URL] [--region NAME] [--profile NAME]] [--settings FILE] [--page-size N] [--read-timeout MS] [--hidden]
//   TarvenCompanion.exe --quit        asks the running companion to stop
#include "Dialogs.h"
#include "DirectoryStore.h"
#include "S3Store.h"
#include "Dispatcher.h"
#include "Journal.h"
#include "PipeServer.h"
#include "Quit.h"
#include "Resources.h"
#include "Settings.h"
#include "Transfers.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <memory>

using namespace tarven::companion;

namespace {

constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\tarvenpipe";
constexpr wchar_t kCaption[] = L"Tarven Companion";
// How long quitting may take: dialogs end as cancelled, transfers stop cleanly, idle clients are
// dropped, and what is still busy after this is cut off by the process's end (the next start
// clears what it left behind).
constexpr DWORD kQuitWithinMs = 1500;

enum ExitCode { kExitOk = 0, kExitUsage = 1, kExitNameTaken = 2, kExitStore = 3, kExitPipe = 4 };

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
            RequestQuit();
            return TRUE;
        }
        break;
    case WM_CLOSE:
        RequestQuit();
        return TRUE;
    case kShowInfoMessage:
        OnShowInfoMessage(lParam);
        return TRUE;
    }
    return FALSE;
}

int QuitRunning() {
    const QuitResult result = QuitRunningCompanion(kPipeName, 15000);
    if (result.exitCode != 0) fwprintf(stderr, L"%ls\n", result.message.c_str());
    return result.exitCode;
}

// Serves the window's messages until the quit signal is set (by the window or by --quit).
void RunUntilQuit(HWND window) {
    HANDLE quit = QuitSignal();
    for (;;) {
        const DWORD rc = MsgWaitForMultipleObjectsEx(1, &quit, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (rc == WAIT_OBJECT_0) return;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) return;
            if (window && IsDialogMessageW(window, &msg)) continue;
            if (IsInfoWindowMessage(msg)) continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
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

    const std::wstring settingsFile = options.settingsFile.empty() ? Settings::DefaultFile() : options.settingsFile;
    Settings settings(settingsFile);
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

    // What a companion that died halfway left behind: its partial files, its open uploads.
    OpenJournal(JournalFolderFor(settingsFile));
    // Folder moves (renames) it had under way are finished: what is still under the old name goes
    // to the new one.
    const RecoveryReport recovered = RecoverJournal(
        [&](const std::wstring& endpoint, const std::string& bucket, const std::string& key, const std::string& uploadId) {
            return store->AbortUnfinishedUpload(endpoint, bucket, key, uploadId);
        },
        [&](const std::wstring& identity, const std::wstring& from, const std::wstring& to, std::wstring* left) {
            return identity == store->Identity() && FinishMove(*store, from, to, left);
        });
    std::wstring movesLeft;
    for (const auto& text : recovered.movesLeft) movesLeft += (movesLeft.empty() ? L"" : L"\n\n") + text;
    if (!movesLeft.empty()) fwprintf(stderr, L"%ls\n", movesLeft.c_str());

    try {
        CreateQuitSignal();
    } catch (const std::wstring& reason) {
        Tell(reason, MB_ICONERROR);
        return kExitPipe;
    }

    const std::wstring status = L"Serving " + served + L" as the S3 account on \\\\.\\pipe\\tarvenpipe.";
    HWND window = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr, MainProc,
                                     reinterpret_cast<LPARAM>(status.c_str()));
    if (window) {
        SetInfoWindowOwnerThread(window);
        if (!options.hidden) ShowWindow(window, SW_SHOWMINNOACTIVE);
        if (!movesLeft.empty()) ShowInfoWindow(L"Unfinished moves - Tarven", movesLeft);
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

    RunUntilQuit(window);
    RequestQuit();   // a WM_QUIT from elsewhere quits the same way
    CloseDialogsAsCancelled();
    if (!server.Stop(kQuitWithinMs)) {
        // A connection still busy (a server that does not answer an abort) uses the store: the
        // process ends here, before the store is taken down under it. What it leaves is in the
        // journal for the next start.
        ExitProcess(kExitOk);
    }
    if (window) DestroyWindow(window);
    return kExitOk;
}
