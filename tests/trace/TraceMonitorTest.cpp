// TarvenTrace.exe, run as a developer runs it: its output is read from a pipe while this
// process traces.
#include "trace/Bug.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace tarven;
using namespace tarven::test;

namespace {

// Limit for each wait on the monitor's window or on a process exit.
constexpr DWORD kWaitMs = 15000;

// A started TarvenTrace.exe with its standard output and error on pipes.
struct Monitor {
    PROCESS_INFORMATION process{};
    unique_handle out;
    unique_handle err;

    bool Start() {
        // Makes all four pipe ends inheritable, since the child must inherit the write ends. The
        // read ends are taken out of inheritance below, so that only this process holds them.
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
        if (!CreatePipe(&outRead, &outWrite, &inherit, 0) || !CreatePipe(&errRead, &errWrite, &inherit, 0))
            return false;
        SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
        out.reset(outRead);
        err.reset(errRead);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = outWrite;
        startup.hStdError = errWrite;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        // Quoted in case the directory contains spaces. It is a local, writable string because
        // CreateProcessW may modify the command line buffer it is given.
        std::wstring command = L"\"" + BinDir() + L"\\TarvenTrace.exe\"";
        const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                            CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
        // The child has its own copies by now. If this process kept its write ends open, the pipe
        // would never end and ReadAll would block after the child had exited.
        CloseHandle(outWrite);
        CloseHandle(errWrite);
        return started != 0;
    }

    // Everything the pipe delivers until it ends (the program exited).
    static std::string ReadAll(HANDLE pipe) {
        std::string text;
        char chunk[512];
        DWORD got = 0;
        while (ReadFile(pipe, chunk, sizeof(chunk), &got, nullptr) && got > 0) text.append(chunk, got);
        return text;
    }

    // Reads standard output until it holds `count` lines.
    std::string ReadLines(size_t count) {
        // Reads a byte at a time so that it stops right after the last wanted line break and
        // leaves later output in the pipe. The text comes back shorter if the pipe ends first.
        std::string text;
        char c = 0;
        DWORD got = 0;
        size_t lines = 0;
        while (lines < count && ReadFile(out.get(), &c, 1, &got, nullptr) && got == 1) {
            text += c;
            if (c == '\n') ++lines;
        }
        return text;
    }

    DWORD WaitExit() {
        // A program that does not end in time is killed with code 99, so the caller's check of the
        // exit code fails instead of the test hanging. The handles stay open for the destructor to
        // close.
        if (WaitForSingleObject(process.hProcess, kWaitMs) != WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 99);   // ours, by its handle
            WaitForSingleObject(process.hProcess, kWaitMs);
        }
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        return code;
    }

    ~Monitor() {
        // hProcess is still null when Start failed. A process still running, as when an ASSERT
        // leaves the test early, is ended here so that its window does not disturb later tests.
        if (process.hProcess) {
            if (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
                TerminateProcess(process.hProcess, 99);
                WaitForSingleObject(process.hProcess, kWaitMs);
            }
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
    }
};

// The monitor's window, once it has one.
HWND WaitForMonitorWindow() {
    for (ULONGLONG end = GetTickCount64() + kWaitMs; GetTickCount64() < end;) {
        if (HWND window = FindWindowW(nullptr, kTraceMonitorTitle)) return window;
        Sleep(20);   // polling for another process's window: there is nothing to wait on
    }
    return nullptr;
}

}  // namespace

TEST(TraceMonitor, PrintsEachLineWithTheSendersProcessIdAndRefusesASecondCopy) {
    // The window is looked up by title alone, so one that already existed would be mistaken for
    // the monitor started below.
    ASSERT_EQ(FindWindowW(nullptr, kTraceMonitorTitle), nullptr);
    Monitor monitor;
    ASSERT_TRUE(monitor.Start());
    HWND window = WaitForMonitorWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(IsWindowVisible(window));

    Trace().TraceValue(9000, 4000, 35, L"CreatePipeAndListen hPipe: ", 0xFFFFFFFFu);
    // Level 9999 is above the filter's limit. If the line got through, it would be the second one
    // read and the comparison would fail.
    Trace().TraceValue(1, 9999, 1, L"dropped by the filter", 0);
    Trace().TraceValue(1, 0, 2, L"name\r\nwith a break \u00e9", 1);
    const std::string pid = std::to_string(GetCurrentProcessId());
    EXPECT_EQ(monitor.ReadLines(2), pid + " ln: 35: wo= 9000 / 4000  CreatePipeAndListen hPipe: -- ffffffff\r\n" +
                                        pid + " ln: 2: wo= 1 / 0  name??with a break \xc3\xa9-- 1\r\n");

    // The second copy has to exit by itself with code 1, print its reason on standard error only,
    // and leave the first one running.
    Monitor second;
    ASSERT_TRUE(second.Start());
    EXPECT_EQ(second.WaitExit(), 1u);
    EXPECT_NE(Monitor::ReadAll(second.err.get()).find("already running"), std::string::npos);
    EXPECT_EQ(Monitor::ReadAll(second.out.get()), "");

    // Closing its window ends it as Ctrl+C does.
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(monitor.WaitExit(), 0u);
    EXPECT_EQ(FindWindowW(nullptr, kTraceMonitorTitle), nullptr);
}
