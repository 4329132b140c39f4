/*
 * Stops a companion through a named event shared by two processes. The running one creates it with
 * CreateQuitSignal, keeps it in g_quit, and sets or polls it through RequestQuit and
 * QuitRequested. QuitRunningCompanion acts from outside and leaves g_quit alone: it goes from pipe
 * to process id to process handle to event and returns at the first step that fails, so nothing is
 * signalled before the user check has passed.
 */
#include "Quit.h"

#include "protocol/PipeName.h"

#include <sddl.h>

#include <vector>

namespace tarven::companion {

namespace {

// Written without a lock, so CreateQuitSignal must return before other threads use the functions
// below.
HANDLE g_quit = nullptr;

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// The SID of the user a process runs as, as text; empty when it cannot be read.
std::wstring UserSidOf(HANDLE process) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
    Handle token(raw);
    DWORD size = 0;
    // The first call only asks for the size, because the SID that goes with TOKEN_USER varies in
    // length.
    GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<BYTE> buffer(size);
    if (!GetTokenInformation(token.h, TokenUser, buffer.data(), size, &size)) return {};
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
    std::wstring sid = text;
    LocalFree(text);
    return sid;
}

// Creator and opener must pass the same SID and session to meet: S-1-5-21-7-1001 and session 2
// give Local\TarvenCompanion.Quit.S-1-5-21-7-1001.2.
std::wstring QuitEventName(const std::wstring& sid, DWORD session) {
    return L"Local\\TarvenCompanion.Quit." + sid + L"." + std::to_wstring(session);
}

}  // namespace

void CreateQuitSignal(DWORD session) {
    const std::wstring sid = UserSidOf(GetCurrentProcess());
    if (sid.empty()) throw std::wstring(L"The companion could not find out which user runs it.");
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        throw std::wstring(L"The companion could not build the access list of its quit signal.");
    SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
    // Manual reset keeps the event set for every waiter and poll. If the name already exists,
    // CreateEventW opens that event and ignores the initial state given here.
    g_quit = CreateEventW(&security, TRUE, FALSE, QuitEventName(sid, session).c_str());
    // Read before LocalFree, which may overwrite the error.
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (!g_quit)
        throw std::wstring(L"The companion could not create its quit signal (error " + std::to_wstring(error) + L").");
    // A signal left set by a companion that was asked to quit and is still ending: this one
    // starts afresh.
    ResetEvent(g_quit);
}

HANDLE QuitSignal() noexcept { return g_quit; }

void RequestQuit() noexcept {
    if (g_quit) SetEvent(g_quit);
}

bool QuitRequested() noexcept { return g_quit && WaitForSingleObject(g_quit, 0) == WAIT_OBJECT_0; }

QuitResult QuitRunningCompanion(DWORD session, DWORD waitMs) {
    const std::wstring pipeName = PipeNameOfSession(session);
    // The pipe names the process that serves it. All its instances may be busy for a moment.
    Handle pipe;
    const ULONGLONG deadline = GetTickCount64() + 5000;
    for (;;) {
        pipe.h = CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe.h != INVALID_HANDLE_VALUE) break;
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED)
            return {kQuitRefused, L"The program that serves " + pipeName +
                                      L" does not admit this user: it is not this user's Tarven Companion, and it is left alone."};
        if (error != ERROR_PIPE_BUSY) return {kQuitNotRunning, L"No Tarven Companion is running."};
        if (GetTickCount64() >= deadline)
            return {kQuitNotEnded, L"Every instance of " + pipeName + L" stayed busy for 5 seconds: the companion was not asked to quit."};
        // The result is not needed, as the next CreateFileW decides. A wait begun at 4.9 seconds
        // may last until 5.4 and is followed by one more try.
        WaitNamedPipeW(pipeName.c_str(), 500);
    }
    ULONG pid = 0;
    const BOOL known = GetNamedPipeServerProcessId(pipe.h, &pid);
    CloseHandle(pipe.h);   // the companion sees a client that went away without a word
    // Keeps the destructor from closing the handle a second time.
    pipe.h = nullptr;
    if (!known || pid == 0) return {kQuitRefused, L"The program that serves " + pipeName + L" could not be identified."};

    const std::wstring who = L"The program that serves " + pipeName + L" (process " + std::to_wstring(pid) + L")";
    // SYNCHRONIZE is for the wait at the end, the query right for reading the process's token.
    Handle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.h) return {kQuitRefused, who + L" cannot be opened by this user; it is left alone."};
    const std::wstring sid = UserSidOf(GetCurrentProcess());
    const std::wstring serverSid = UserSidOf(process.h);
    // Two SIDs that could not be read would compare equal as empty strings, hence the test for
    // empty.
    if (sid.empty() || serverSid != sid) return {kQuitRefused, who + L" does not run as this user; it is left alone."};

    // OpenEventW fails when no such event exists, whereas creating one would signal nobody.
    Handle quit(OpenEventW(EVENT_MODIFY_STATE, FALSE, QuitEventName(sid, session).c_str()));
    if (!quit.h) return {kQuitRefused, who + L" is not a Tarven Companion that can be asked to quit; it is left alone."};
    if (!SetEvent(quit.h)) return {kQuitRefused, who + L" could not be asked to quit."};
    // Waits for the process itself, not for a reply. The message rounds down: a waitMs of 1500 is
    // told as 1.
    if (WaitForSingleObject(process.h, waitMs) != WAIT_OBJECT_0)
        return {kQuitNotEnded, who + L" was asked to quit and did not end within " + std::to_wstring(waitMs / 1000) +
                                   L" seconds."};
    return {};
}

}  // namespace tarven::companion
