// TarvenTrace.exe: owns the hidden top-level window "Plurbit" that the extension's trace lines
// are sent to, and prints each line as "<sender's process id> <line>", one line each, written
// straight through (no buffering) so that the output can be piped into a file or grep.
//
// Only one may run: with two windows of that title each sender would find one of them and the
// lines would be split. Ctrl+C, Ctrl+Break, closing the console or WM_CLOSE to the window end it.
#include "protocol/TraceWindow.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

using tarven::kTraceMonitorTitle;
constexpr wchar_t kWindowClass[] = L"TarvenTraceMonitor";
// Held for the life of the monitor: two monitors started at the same moment cannot both miss
// each other's window.
constexpr wchar_t kSingleInstanceMutex[] = L"Local\\TarvenTraceMonitor";

DWORD g_mainThread = 0;
HANDLE g_out = INVALID_HANDLE_VALUE;
bool g_outIsConsole = false;

void WriteOut(const std::wstring& text) {
    if (g_outIsConsole) {
        DWORD written = 0;
        WriteConsoleW(g_out, text.c_str(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    // A file or a pipe gets UTF-8.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                          nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return;
    std::string utf8(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), utf8.data(), bytes,
                        nullptr, nullptr);
    DWORD written = 0;
    WriteFile(g_out, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

void PrintLine(ULONG_PTR senderPid, const COPYDATASTRUCT& data) {
    std::wstring line = std::to_wstring(senderPid);
    line += L' ';
    // The line ends at its first zero unit or at the end of the data, whichever comes first;
    // the sender is any process on the desktop, so nothing is read past cbData.
    const wchar_t* units = static_cast<const wchar_t*>(data.lpData);
    const size_t count = units ? data.cbData / sizeof(wchar_t) : 0;
    for (size_t i = 0; i < count && units[i] != L'\0'; ++i) {
        const wchar_t c = units[i];
        // A name with a line break in it must not make one trace line look like two.
        line += (c < 0x20 || c == 0x7F) ? L'?' : c;
    }
    line += L"\r\n";
    WriteOut(line);
}

LRESULT CALLBACK MonitorProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COPYDATA: {
            const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
            if (!data) return FALSE;
            PrintLine(data->dwData, *data);
            return TRUE;
        }
        case WM_CLOSE:
            DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The handler runs on a thread of its own: the window's thread ends the program.
            PostThreadMessageW(g_mainThread, WM_QUIT, 0, 0);
            return TRUE;
        default:
            return FALSE;
    }
}

int Refuse(const wchar_t* why) {
    fwprintf(stderr, L"TarvenTrace: %ls\n", why);
    fflush(stderr);
    return 1;
}

}  // namespace

int main() {
    g_mainThread = GetCurrentThreadId();
    g_out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    g_outIsConsole = GetConsoleMode(g_out, &mode) != 0;

    const wchar_t* kAlreadyRunning =
        L"another trace monitor is already running (a window titled \"Plurbit\" exists). "
        L"Only one may run, or the trace lines would be split between them; use the one running.";
    HANDLE single = CreateMutexW(nullptr, TRUE, kSingleInstanceMutex);
    if (!single) return Refuse(L"cannot create the single-instance lock.");
    if (GetLastError() == ERROR_ALREADY_EXISTS || FindWindowW(nullptr, kTraceMonitorTitle)) {
        CloseHandle(single);
        return Refuse(kAlreadyRunning);
    }

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = MonitorProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&windowClass)) return Refuse(L"cannot register the window class.");
    // A hidden top-level window: senders find it with FindWindowW by its title, which does not
    // see message-only windows.
    HWND window = CreateWindowExW(0, kWindowClass, kTraceMonitorTitle, WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                  nullptr, windowClass.hInstance, nullptr);
    if (!window) return Refuse(L"cannot create the window \"Plurbit\".");
    // A monitor started from an elevated console still hears Explorer.
    ChangeWindowMessageFilterEx(window, WM_COPYDATA, MSGFLT_ALLOW, nullptr);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);

    fwprintf(stderr, L"TarvenTrace: showing trace lines as \"<process id> <line>\"; Ctrl+C ends.\n");
    fflush(stderr);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (IsWindow(window)) DestroyWindow(window);
    CloseHandle(single);
    return 0;
}
