/*
 * Starts other processes for the notification-area icon and builds the About text. The trace
 * monitor and the successor are located through the running program's own path, so the current
 * folder plays no part. Each is started with a quoted command line, and the handles that come back
 * are closed at once, which leaves the new process running. Nothing here waits for what it
 * started.
 */
#include "AppCommands.h"

#include "NotifyIcon.h"

#include "protocol/Guids.h"

#include <windows.h>
#include <shellapi.h>

namespace tarven::companion {

namespace {

std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A length of MAX_PATH means the path was cut short, so it counts as a failure too.
    if (n == 0 || n >= MAX_PATH) return {};
    std::wstring folder(path, n);
    const size_t slash = folder.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash);
}

}  // namespace

bool OpenTarvenS3() {
    const std::wstring root = std::wstring(L"::") + kFolderClsidText;
    const auto rc = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", L"explorer.exe", root.c_str(), nullptr, SW_SHOWNORMAL));
    // ShellExecute reports success as a value above 32; its error codes lie at or below it.
    return rc > 32;
}

bool StartTraceMonitor(std::wstring* reason) {
    const std::wstring exe = ProgramFolder() + L"\\TarvenTrace.exe";
    std::wstring commandLine = L"\"" + exe + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr, &startup, &info)) {
        *reason = L"The trace monitor " + exe + L" could not be started (error " + std::to_wstring(GetLastError()) + L").";
        return false;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

bool StartSuccessor(const std::wstring& settingsFile, bool hidden, const std::optional<unsigned long>& session) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    std::wstring commandLine = L"\"" + std::wstring(path, n) + L"\" --settings \"" + settingsFile + L"\" --switched";
    if (hidden) commandLine += L" --hidden";
    // The optional is tested, not the number, so a session 0 is passed on as well.
    if (session) commandLine += L" --session " + std::to_wstring(*session);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(path, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) return false;
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

std::wstring AboutText(const std::wstring& served) {
    const std::wstring version = ProgramVersion();
    return L"Tarven Companion\nVersion " + (version.empty() ? std::wstring(L"unknown") : version) +
           L"\n\nIt serves the \"Tarven S3\" folder of Explorer: " + served +
           L".\n\nIts settings: Account... in the menu of its icon in the notification area.";
}

}  // namespace tarven::companion
