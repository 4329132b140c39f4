// TarvenCompanion.exe: serves the extension's pipe against the directory store or the S3 store.
//   TarvenCompanion.exe [--store DIR | --s3 [--endpoint URL] [--region NAME] [--profile NAME]] [--settings FILE] [--page-size N] [--read-timeout MS] [--hidden]
//   TarvenCompanion.exe --quit        asks the running companion to stop
// It serves the pipe of its Windows session (PipeNameOfSession, protocol/PipeName.h); --session N,
// a test setting, serves session N's name instead (with --quit: stops the companion serving it).
// It lives as an icon in the notification area (NotifyIcon.h), one per user and session
// (SingleInstance.h); its account window (AccountWindow.h) chooses the store when the command line
// does not. --switched is how a companion that switched accounts starts the one that takes over.
#include "Accounts.h"
#include "AccountWindow.h"
#include "AppCommands.h"
#include "Dialogs.h"
#include "Dispatcher.h"
#include "Journal.h"
#include "NotifyIcon.h"
#include "PipeServer.h"
#include "Reachability.h"
#include "Quit.h"
#include "Resources.h"
#include "Settings.h"
#include "SingleInstance.h"
#include "Transfers.h"

#include <windows.h>
#include <shellapi.h>

#include "protocol/PipeName.h"
#include "protocol/RefreshOpenViews.h"
#include "protocol/Staging.h"

#include <cstdio>
#include <thread>
#include <memory>

using namespace tarven::companion;

namespace {

constexpr wchar_t kCaption[] = L"Tarven Companion";
// How long quitting may take: dialogs end as cancelled, transfers stop cleanly, idle clients are
// dropped, and what is still busy after this is cut off by the process's end (the next start
// clears what it left behind).
constexpr DWORD kQuitWithinMs = 1500;
// A transfer that runs this long gets a notification when it ends.
constexpr ULONGLONG kLongTransferMs = 5000;

// The session whose pipe this companion serves: its own, unless --session names another.
DWORD ServedSession(const Options& options) noexcept {
    return options.session ? static_cast<DWORD>(*options.session) : tarven::CurrentSessionId();
}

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

// No store to serve: only the account window, until the user switches to an account that starts
// (this process then hands over to a new companion) or closes the window.
int RunAccountWindowOnly(const Options& options, const std::wstring& settingsFile, const std::wstring& problem) {
    try {
        CreateQuitSignal(ServedSession(options));
    } catch (const std::wstring& reason) {
        Tell(reason, MB_ICONERROR);
        return kExitPipe;
    }
    AccountWindowContext context;
    context.settingsFile = settingsFile;
    context.switchTo = [&](const std::wstring&) {
        RequestQuit();
        StartSuccessor(settingsFile, false, options.session);
    };
    context.closed = [] { RequestQuit(); };
    OpenAccountWindow(context, false, L"The account in use could not start: " + problem);
    HANDLE quit = QuitSignal();
    for (;;) {
        if (MsgWaitForMultipleObjectsEx(1, &quit, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE) == WAIT_OBJECT_0) break;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (IsAccountWindowMessage(msg)) continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    return kExitStore;
}

int QuitRunning(const Options& options) {
    const QuitResult result = QuitRunningCompanion(ServedSession(options), 15000);
    if (result.exitCode != 0) fwprintf(stderr, L"%ls\n", result.message.c_str());
    return result.exitCode;
}

// The status window restored and in front: what a second start of the companion asks for.
void BringForward(HWND window) {
    if (!window) return;
    ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOWNORMAL);
    SetForegroundWindow(window);
}

// Serves the window's messages until the quit signal is set (by the window or by --quit); a
// second start's signal brings the status window forward.
void RunUntilQuit(HWND window, HANDLE show) {
    HANDLE waits[2] = {QuitSignal(), show};
    const DWORD count = show ? 2 : 1;
    for (;;) {
        const DWORD rc = MsgWaitForMultipleObjectsEx(count, waits, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (rc == WAIT_OBJECT_0) return;
        if (count == 2 && rc == WAIT_OBJECT_0 + 1) {
            BringForward(window);
            continue;
        }
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) return;
            if (window && IsDialogMessageW(window, &msg)) continue;
            if (IsAccountWindowMessage(msg)) continue;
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
    if (options.quit) return QuitRunning(options);
    const DWORD session = ServedSession(options);
    const std::wstring pipeName = tarven::PipeNameOfSession(session);

    // One companion per user and session: a second start brings the first one forward and ends.
    SingleInstance instance;
    std::wstring instanceProblem;
    switch (instance.Take(session, &instanceProblem, options.switched ? 120000 : 10000)) {
    case SingleInstance::Claim::AlreadyRunning: return kExitOk;
    case SingleInstance::Claim::Failed: Tell(instanceProblem, MB_ICONERROR); return kExitPipe;
    case SingleInstance::Claim::First: break;
    }

    const std::wstring settingsFile = options.settingsFile.empty() ? Settings::DefaultFile() : options.settingsFile;
    // A first run: no settings file yet, no store chosen on the command line and no keys the AWS
    // tools would find. The account window then opens once, the local folder preselected.
    const bool firstRun = GetFileAttributesW(settingsFile.c_str()) == INVALID_FILE_ATTRIBUTES && options.storeDir.empty() &&
                          !options.s3 && !options.hidden && !AwsCredentialsPresent();
    Settings settings(settingsFile);
    const int pageSize = options.pageSize ? *options.pageSize : settings.PageSize();
    const int readTimeout = options.readTimeoutMs ? *options.readTimeoutMs : settings.ReadTimeoutMs();

    if (PipeServer::IsNameTaken(pipeName.c_str())) {
        Tell(L"Another program already answers on " + pipeName +
                 L": a second Tarven Companion, or a program that took the name first. This companion stops.",
             MB_ICONWARNING);
        return kExitNameTaken;
    }

    std::unique_ptr<Store> store;
    std::wstring served, accountInUse;
    try {
        ServedStore chosen = MakeServedStore(options, settings);
        store = std::move(chosen.store);
        served = std::move(chosen.served);
        accountInUse = std::move(chosen.account);
    } catch (const StoreError& e) {
        // The account in use cannot start: the account window says why and lets the user choose
        // another, rather than a companion that stops at every start until its ini is edited.
        if (options.hidden || !options.storeDir.empty() || options.s3 || AccountBook(settingsFile).InUse().empty()) {
            Tell(e.Message(), MB_ICONERROR);
            return kExitStore;
        }
        return RunAccountWindowOnly(options, settingsFile, e.Message());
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
    // Downloads staged for an Explorer that crashed or was killed before its drop place took them.
    tarven::SweepStagingDirectory();
    std::wstring movesLeft;
    for (const auto& text : recovered.movesLeft) movesLeft += (movesLeft.empty() ? L"" : L"\n\n") + text;
    if (!movesLeft.empty()) fwprintf(stderr, L"%ls\n", movesLeft.c_str());

    try {
        CreateQuitSignal(session);
    } catch (const std::wstring& reason) {
        Tell(reason, MB_ICONERROR);
        return kExitPipe;
    }

    const std::wstring status = L"Serving " + served + L" as the S3 account on " + pipeName + L".";
    HWND window = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr, MainProc,
                                     reinterpret_cast<LPARAM>(status.c_str()));
    if (window) {
        SetInfoWindowOwnerThread(window);
        if (!movesLeft.empty()) ShowInfoWindow(L"Unfinished moves - Tarven", movesLeft);
    }

    Dispatcher dispatcher(*store, settings, pageSize);

    // The notification-area icon, unless --hidden (tests): without a notification area to take
    // it, the status window shows minimised instead, as the companion's only presence.
    NotifyCommands commands;
    commands.open = [] { OpenTarvenS3(); };
    commands.transfers = [&] { dispatcher.Transfers().ShowWindowNow(); };
    AccountWindowContext accountContext;
    accountContext.settingsFile = settingsFile;
    // A switch takes effect in a new companion on the account now in use: this one ends (its
    // transfers are cancelled as by Quit) and the new one takes over the pipe and refreshes the
    // open views.
    accountContext.switchTo = [&](const std::wstring&) {
        RequestQuit();
        StartSuccessor(settingsFile, options.hidden, options.session);
    };
    commands.account = [&] { OpenAccountWindow(accountContext); };
    commands.traceMonitor = [] {
        std::wstring reason;
        if (!StartTraceMonitor(&reason)) ShowInfoWindow(L"Tarven Companion", reason);
    };
    commands.about = [&] { ShowInfoWindow(L"About Tarven Companion", AboutText(served)); };
    commands.quit = [] { RequestQuit(); };
    std::unique_ptr<NotifyIcon> icon;
    if (!options.hidden) {
        try {
            icon = std::make_unique<NotifyIcon>(commands);
            icon->SetTip(L"Tarven S3: " + (accountInUse.empty() ? served : accountInUse));
            if (!icon->Add() && window) ShowWindow(window, SW_SHOWMINNOACTIVE);
        } catch (...) {
            if (window) ShowWindow(window, SW_SHOWMINNOACTIVE);
        }
    }
    const HWND notifyWindow = icon ? icon->Window() : nullptr;
    // A transfer that ran for a while says how it ended beside the icon: the user has likely
    // turned to something else meanwhile.
    if (notifyWindow) {
        dispatcher.Transfers().SetFinishedListener([notifyWindow](const TransferRow& row) {
            if (row.runMs < kLongTransferMs) return;
            if (row.state == TransferState::Done)
                NotifyIcon::PostNotify(notifyWindow, row.operation + L" finished", row.item, false);
            else if (row.state == TransferState::Failed)
                NotifyIcon::PostNotify(notifyWindow, row.operation + L" failed", row.detail.empty() ? row.item : row.detail, true);
        });
    }
    // The tooltip: the account in use and whether it answers.
    std::unique_ptr<ReachabilityWatch> reachability;
    if (notifyWindow) {
        const std::wstring who = L"Tarven S3: " + (accountInUse.empty() ? served : accountInUse);
        Store& watched = *store;
        try {
            reachability = std::make_unique<ReachabilityWatch>(
                [&watched]() -> std::wstring {
                    try {
                        PageLimits one;
                        one.maxEntries = 1;
                        watched.List(S3Path{}, 0, one);
                        return {};
                    } catch (const StoreError& e) {
                        return e.Message().empty() ? std::wstring(L"no answer") : e.Message();
                    }
                },
                [notifyWindow, who](const std::wstring& problem) {
                    NotifyIcon::PostTip(notifyWindow, who + (problem.empty() ? L"\nreachable" : L"\nnot reachable: " + problem));
                });
        } catch (...) {
        }
    }
    PipeServer::Limits limits;
    limits.readTimeoutMs = static_cast<DWORD>(readTimeout);
    PipeServer server(pipeName, [&](const std::wstring& request) { return dispatcher.Handle(request); }, limits);
    try {
        server.Start();
    } catch (const std::wstring& reason) {
        Tell(reason, MB_ICONERROR);
        if (window) DestroyWindow(window);
        return kExitPipe;
    }

    if (firstRun) OpenAccountWindow(accountContext, true);
    // After a switch of accounts, every open view shows the new account's buckets. On a thread:
    // a view's window thread may be slow to answer, and this one serves the windows.
    std::thread refresh;
    if (options.switched) {
        try {
            refresh = std::thread([] { tarven::RefreshOpenViews(nullptr); });
        } catch (...) {
        }
    }

    RunUntilQuit(window, instance.ShowSignal());
    if (refresh.joinable()) refresh.join();
    // A check still waiting for the server keeps the store: the process then ends as below.
    const bool watchEnded = !reachability || reachability->StopWithin(kQuitWithinMs);
    if (watchEnded) reachability.reset();
    icon.reset();   // the icon goes at once, whatever the ending takes
    RequestQuit();   // a WM_QUIT from elsewhere quits the same way
    CloseDialogsAsCancelled();
    if (!server.Stop(kQuitWithinMs) || !watchEnded) {
        // A connection still busy (a server that does not answer an abort) uses the store: the
        // process ends here, before the store is taken down under it. What it leaves is in the
        // journal for the next start.
        ExitProcess(kExitOk);
    }
    if (window) DestroyWindow(window);
    return kExitOk;
}
