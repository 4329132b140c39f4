/*
 * Runs the companion as a separate process for the tests and watches it from outside, through its
 * exit code, its pipe and its windows. The CompanionProcess constructors and RunCompanion start it
 * through Start; once WaitReady has seen the pipe, the RawExchange functions can send it bytes,
 * and the window functions find its dialogs by process id and caption. Stop asks for an orderly
 * end before it kills, and the destructor calls it. The window waits poll up to a deadline and
 * report a time-out as null or false.
 */
#include "CompanionHarness.h"

// By its path: the harness is built into test programs that do not link the companion.
#include "../../src/companion/Resources.h"

#include "link/PipeClient.h"
#include "support/TestSupport.h"
#include "transfer/StagingFolder.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace tarven::test {

namespace {

constexpr DWORD kLookEveryMs = 20;

std::wstring CompanionExe() { return BinDir() + L"\\TarvenCompanion.exe"; }

// This process's environment with the given variables set or (empty value) removed, as the
// block CreateProcessW takes with CREATE_UNICODE_ENVIRONMENT.
std::wstring EnvironmentBlock(const CompanionProcess::Environment& changes) {
    std::wstring block;
    wchar_t* current = GetEnvironmentStringsW();
    // The block is a row of zero-terminated strings ended by an empty one, so each step is the
    // string's length plus its zero.
    for (const wchar_t* p = current; p && *p; p += wcslen(p) + 1) {
        const std::wstring entry = p;
        const size_t eq = entry.find(L'=', 1);   // "=C:=C:\..." entries start with '='
        bool replaced = false;
        // Names are compared without regard to case, as Windows does. The length is compared
        // first, so that a change to PATH leaves PATHEXT alone.
        for (const auto& [name, value] : changes)
            replaced = replaced || (eq == name.size() && _wcsnicmp(entry.c_str(), name.c_str(), eq) == 0);
        if (!replaced) block += entry + L'\0';
    }
    if (current) FreeEnvironmentStringsW(current);
    // The old entries of these names were left out above, so a variable appears once with its new
    // value, and one with an empty value is gone.
    for (const auto& [name, value] : changes)
        if (!value.empty()) block += name + L"=" + value + L'\0';
    block += L'\0';
    return block;
}

// Returns the process handle, which the caller must close, or null if the process could not be
// started. Without an environment the child inherits this process's.
HANDLE Start(const std::wstring& arguments, DWORD* pid, const CompanionProcess::Environment* environment = nullptr) {
    // Kept in a string of its own because CreateProcessW may write into the command line it is
    // given.
    std::wstring commandLine = L"\"" + CompanionExe() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::wstring block = environment ? EnvironmentBlock(*environment) : std::wstring();
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, environment ? CREATE_UNICODE_ENVIRONMENT : 0,
                        environment ? block.data() : nullptr, nullptr, &startup, &info))
        return nullptr;
    CloseHandle(info.hThread);
    if (pid) *pid = info.dwProcessId;
    return info.hProcess;
}

}  // namespace

// A staging folder that cannot be made falls through to an ordinary folder under the temp path, so
// the test still has a place to work in.
TempDir::TempDir(Place place) {
    if (place == Place::Staging) {
        unique_handle hold;
        if (SUCCEEDED(NewStagingFolder(m_path, hold))) {
            m_path.pop_back();   // the trailing backslash
            // release() hands the handle to m_hold, which the destructor closes; otherwise hold
            // would close it at the end of this block.
            m_hold = hold.release();
            return;
        }
    }
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    static LONG counter = 0;
    // Process id, counter and tick count keep the names apart between test programs running
    // together and between folders of one program.
    m_path = std::wstring(base) + L"tarven-companion-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(InterlockedIncrement(&counter)) + L"-" + std::to_wstring(GetTickCount64());
    RemoveTree(m_path);
    CreateDirectoryW(m_path.c_str(), nullptr);
}

TempDir::~TempDir() {
    // Closed before the removal, since an open handle can keep the folder from being deleted.
    if (m_hold) CloseHandle(m_hold);
    RemoveTree(m_path);
}

// Deletes a file, or a folder with its contents first, as RemoveDirectoryW takes only an empty
// one. Attributes are reset because a read-only file cannot be deleted. A missing path is no
// error, and failures are not reported.
void RemoveTree(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return;
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
        return;
    }
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = data.cFileName;
            // Following "." would never end, and ".." would lead out of the tree.
            if (name != L"." && name != L"..") RemoveTree(path + L"\\" + name);
        } while (FindNextFileW(find, &data));
        // The search handle keeps the folder in use and has to be closed before the folder is
        // removed.
        FindClose(find);
    }
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    RemoveDirectoryW(path.c_str());
}

void WriteFileText(const std::wstring& path, const std::string& content) {
    // Binary, so that line ends and UTF-16 bytes reach the file unchanged.
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFileText(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool FolderExists(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it must be ruled
    // out first.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

void MakeFolder(const std::wstring& path) { CreateDirectoryW(path.c_str(), nullptr); }

// Sets the last write time relative to now; a negative number lies in the past. FILETIME counts
// units of 100 ns, so -60 moves it back by 600,000,000 units, one minute.
void SetFileAge(const std::wstring& path, int secondsFromNow) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
    t.QuadPart += static_cast<LONGLONG>(secondsFromNow) * 10000000LL;
    FILETIME when{t.LowPart, t.HighPart};
    // FILE_FLAG_BACKUP_SEMANTICS is what allows a folder to be opened as well as a file.
    HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    SetFileTime(h, nullptr, nullptr, &when);
    CloseHandle(h);
}

CompanionProcess::CompanionProcess(const std::wstring& store, const std::wstring& settings,
                                   const std::vector<std::wstring>& extra)
    : m_pipe(PipeName()) {
    std::wstring arguments = L"--store \"" + store + L"\" --settings \"" + settings + L"\"";
    // The extra arguments go in unquoted, unlike the two paths, so one with a space must bring its
    // own quotes.
    for (const auto& arg : extra) arguments += L" " + arg;
    // With a --session the companion is reached under that session's pipe name, and the quit
    // command needs the same number to reach it. The bound leaves room for the value at i + 1.
    for (size_t i = 0; i + 1 < extra.size(); ++i) {
        if (extra[i] != L"--session") continue;
        m_pipe = PipeNameOfSession(std::stoul(extra[i + 1]));
        m_quit += L" --session " + extra[i + 1];
    }
    m_process = Start(arguments, &m_pid);
}

// Here each argument is quoted, so spaces are allowed. A --session among them is not looked at:
// m_pipe stays PipeName().
CompanionProcess::CompanionProcess(const std::vector<std::wstring>& arguments, const Environment& environment)
    : m_pipe(PipeName()) {
    std::wstring line;
    for (const auto& arg : arguments) line += (line.empty() ? L"" : L" ") + (L"\"" + arg + L"\"");
    m_process = Start(line, &m_pid, &environment);
}

CompanionProcess::~CompanionProcess() { Stop(); }

// Runs the program again with the quit arguments, gives the companion 10 seconds to end, then
// terminates it with code 99. One that has already ended only has its handle closed, and a second
// call does nothing.
void CompanionProcess::Stop() {
    if (!m_process) return;
    if (WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT) {
        RunCompanion(m_quit, 20000);
        if (WaitForSingleObject(m_process, 10000) == WAIT_TIMEOUT) {
            TerminateProcess(m_process, 99);
            WaitForSingleObject(m_process, 10000);
        }
    }
    CloseHandle(m_process);
    m_process = nullptr;
}

// Ends the process without asking, as a crash would. TerminateProcess does not wait for the end,
// so the wait does. The null handle makes a later Stop do nothing.
void CompanionProcess::Kill() {
    if (!m_process) return;
    TerminateProcess(m_process, 99);
    WaitForSingleObject(m_process, 10000);
    CloseHandle(m_process);
    m_process = nullptr;
}

// True once the pipe has an instance free for a client. A companion that ends first gives false at
// once, without waiting for the time-out.
bool CompanionProcess::WaitReady(DWORD timeoutMs) {
    if (!m_process) return false;
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (GetTickCount64() < deadline) {
        if (WaitNamedPipeW(m_pipe.c_str(), 0)) return true;
        // The wait on the process doubles as the pause between looks.
        if (WaitForSingleObject(m_process, kLookEveryMs) == WAIT_OBJECT_0) return false;
    }
    return false;
}

// STILL_ACTIVE stands both for no process and for one that has not ended in time. The handle stays
// open, so the code can be asked for again until Stop or Kill.
DWORD CompanionProcess::WaitExit(DWORD timeoutMs) {
    if (!m_process) return STILL_ACTIVE;
    if (WaitForSingleObject(m_process, timeoutMs) != WAIT_OBJECT_0) return STILL_ACTIVE;
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(m_process, &code);
    return code;
}

DWORD RunCompanion(const std::wstring& arguments, DWORD timeoutMs, HANDLE* started) {
    HANDLE process = Start(arguments, nullptr);
    if (!process) return STILL_ACTIVE;
    // The caller now owns the handle and must close it; STILL_ACTIVE is the normal answer here.
    if (started) {
        *started = process;
        return STILL_ACTIVE;
    }
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(process, timeoutMs) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process, &code);
    } else {
        // The code is not read after the kill, so a time-out comes back as STILL_ACTIVE and not as
        // 99.
        TerminateProcess(process, 99);
        WaitForSingleObject(process, 5000);
    }
    CloseHandle(process);
    return code;
}

std::wstring RawAnswer::Text() const {
    // An odd last byte is dropped: 5 bytes give 2 units, and 4 bytes are copied.
    std::wstring text(bytes.size() / 2, L'\0');
    if (!text.empty()) memcpy(text.data(), bytes.data(), text.size() * 2);
    return text;
}

// The units as they lie in memory, with neither a byte-order mark nor a closing zero.
std::vector<BYTE> Bytes(const std::wstring& text) {
    std::vector<BYTE> bytes(text.size() * 2);
    if (!bytes.empty()) memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

namespace {

// Sends one message and reads one answer. ok is set only when the answer was read to its end;
// after a failure, bytes keeps what had come by then. The 20 seconds cover the connecting, not the
// reading.
RawAnswer RawExchangeBytes(const wchar_t* pipeName, const std::vector<BYTE>& request) {
    RawAnswer answer;
    // Two clients may both see the one free instance: the one that loses finds it busy and
    // waits for the next, as the extension does.
    HANDLE pipe = INVALID_HANDLE_VALUE;
    const ULONGLONG until = GetTickCount64() + 20000;
    while (pipe == INVALID_HANDLE_VALUE) {
        const ULONGLONG now = GetTickCount64();
        if (now >= until || !WaitNamedPipeW(pipeName, static_cast<DWORD>(until - now))) return answer;
        pipe = CreateFileW(pipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE && GetLastError() != ERROR_PIPE_BUSY) return answer;
    }
    // A client's handle starts in byte mode. In message mode ReadFile reports ERROR_MORE_DATA
    // while part of the answer is left, which is how the loop below finds its end.
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    DWORD written = 0;
    if (!request.empty() && !WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &written, nullptr)) {
        CloseHandle(pipe);
        return answer;
    }
    BYTE chunk[4096];
    for (;;) {
        DWORD read = 0;
        const BOOL ok = ReadFile(pipe, chunk, sizeof chunk, &read, nullptr);
        // Added before the result is looked at, since a read that reports more data has filled the
        // chunk too. An answer of 10000 bytes comes as 4096, 4096 and 1808.
        answer.bytes.insert(answer.bytes.end(), chunk, chunk + read);
        if (ok) {
            answer.ok = true;
            break;
        }
        if (GetLastError() != ERROR_MORE_DATA) break;
    }
    CloseHandle(pipe);
    return answer;
}

}  // namespace

RawAnswer RawExchange(const std::vector<BYTE>& request) { return RawExchangeBytes(PipeName(), request); }

RawAnswer RawExchange(const std::wstring& request) { return RawExchange(Bytes(request)); }

RawAnswer RawExchangeOn(const std::wstring& pipe, const std::wstring& request) {
    return RawExchangeBytes(pipe.c_str(), Bytes(request));
}

namespace {

struct WindowSearch {
    DWORD pid;
    const std::wstring* caption;
    HWND found;
};

// A named function, not a lambda: in 32-bit code EnumWindows calls back with __stdcall, which a
// lambda does not convert to.
BOOL CALLBACK FindDialogOf(HWND window, LPARAM param) {
    auto* s = reinterpret_cast<WindowSearch*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != s->pid || !IsWindowVisible(window)) return TRUE;
    wchar_t className[16] = {};
    GetClassNameW(window, className, 16);
    // The system's class for dialogs. A longer class name is cut to 15 units and still cannot
    // match.
    if (std::wstring(className) != L"#32770") return TRUE;
    wchar_t text[512] = {};
    GetWindowTextW(window, text, 512);
    if (*s->caption != text) return TRUE;
    s->found = window;
    return FALSE;
}

}  // namespace

HWND WaitForWindow(DWORD pid, const std::wstring& caption, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    // Nothing ever sets this event; waiting on it is only the pause between looks.
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HWND found = nullptr;
    while (!found && GetTickCount64() < deadline) {
        WindowSearch search{pid, &caption, nullptr};
        EnumWindows(FindDialogOf, reinterpret_cast<LPARAM>(&search));
        found = search.found;
        if (!found) WaitForSingleObject(never, kLookEveryMs);
    }
    CloseHandle(never);
    return found;
}

// The window is looked at before the deadline is, so the answer is that of the last look.
bool WaitWindowGone(HWND window, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool gone = false;
    while (!(gone = !IsWindow(window)) && GetTickCount64() < deadline) WaitForSingleObject(never, kLookEveryMs);
    CloseHandle(never);
    return gone;
}

// Sends WM_GETTEXT because GetWindowTextW does not fetch a control's text from another process. A
// missing control gives an empty string, like an empty one.
std::wstring ControlText(HWND dialog, int id) {
    HWND control = GetDlgItem(dialog, id);
    if (!control) return {};
    const LRESULT length = SendMessageW(control, WM_GETTEXTLENGTH, 0, 0);
    // One more unit for the closing zero, which the resize below takes off again.
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    const LRESULT copied = SendMessageW(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<size_t>(copied));
    return text;
}

void SetControlText(HWND dialog, int id, const std::wstring& text) {
    SendMessageW(GetDlgItem(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

// BM_SETCHECK changes only the mark: the dialog gets no BN_CLICKED, so its handler does not run as
// it does with ClickButton.
void CheckButton(HWND dialog, int id) {
    // Radio buttons of one group: clear the others the way a click would.
    HWND button = GetDlgItem(dialog, id);
    HWND first = button;
    for (HWND b = GetWindow(dialog, GW_CHILD); b; b = GetWindow(b, GW_HWNDNEXT))
        if (b != button && (GetWindowLongW(b, GWL_STYLE) & 0xF) == BS_AUTORADIOBUTTON)
            SendMessageW(b, BM_SETCHECK, BST_UNCHECKED, 0);
    SendMessageW(first, BM_SETCHECK, BST_CHECKED, 0);
}

// Posted, so it returns before the dialog has acted. That suits a button whose handler ends the
// companion or opens a modal window, where a sent message could hold up the test.
void PressButton(HWND dialog, int id) {
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

// Sent, so the click has been handled when this returns.
void ClickButton(HWND dialog, int id) { SendMessageW(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }

HWND WaitForNotifyWindow(DWORD pid, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        // Several companions may have a window of this class, so the search goes on after each one
        // until the owner is the wanted process.
        for (HWND w = FindWindowExW(nullptr, nullptr, L"TarvenCompanionNotify", nullptr); w;
             w = FindWindowExW(nullptr, w, L"TarvenCompanionNotify", nullptr)) {
            DWORD owner = 0;
            GetWindowThreadProcessId(w, &owner);
            if (owner == pid) return w;
        }
        if (GetTickCount64() >= deadline) return nullptr;
        Sleep(kLookEveryMs);
    }
}

HWND OpenAccountWindow(DWORD pid) {
    HWND notify = WaitForNotifyWindow(pid);
    if (!notify) return nullptr;
    PostMessageW(notify, WM_COMMAND, IDM_TRAY_ACCOUNT, 0);
    return WaitForWindow(pid, L"Account - Tarven");
}

// Looks for wanted anywhere in the text. last receives the text of each look, so after a time-out
// it shows what was there instead.
bool WaitForControlText(HWND dialog, int id, const std::wstring& wanted, std::wstring* last, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        // Read twice: a text replaced between the length and the text would come cut.
        const std::wstring text = ControlText(dialog, id);
        if (last) *last = text;
        if (text.find(wanted) != std::wstring::npos && ControlText(dialog, id) == text) return true;
        if (GetTickCount64() >= deadline) return false;
        Sleep(kLookEveryMs);
    }
}

// Slots are numbered without gaps, so the first missing control ends the search. Hidden slots are
// passed over whatever text they hold; -1 means the item is not shown.
int TransferSlot(HWND window, const std::wstring& item) {
    for (int slot = 0; GetDlgItem(window, IDC_TRANSFER(slot, IDC_TRANSFER_ITEM)); ++slot) {
        HWND control = GetDlgItem(window, IDC_TRANSFER(slot, IDC_TRANSFER_ITEM));
        if (IsWindowVisible(control) && ControlText(window, IDC_TRANSFER(slot, IDC_TRANSFER_ITEM)) == item) return slot;
    }
    return -1;
}

std::wstring TransferText(HWND window, const std::wstring& item, int part) {
    const int slot = TransferSlot(window, item);
    return slot < 0 ? std::wstring() : ControlText(window, IDC_TRANSFER(slot, part));
}

// The state must match as a whole. An item that is not shown reads as empty, so waiting for an
// empty state succeeds for it at once.
bool WaitForTransferState(HWND window, const std::wstring& item, const std::wstring& state, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool reached = false;
    while (!(reached = TransferText(window, item, IDC_TRANSFER_STATE) == state) && GetTickCount64() < deadline)
        WaitForSingleObject(never, kLookEveryMs);
    CloseHandle(never);
    return reached;
}

// True says that the item was found and the press posted, not that it has been handled.
bool PressTransferButton(HWND window, const std::wstring& item, int part) {
    const int slot = TransferSlot(window, item);
    if (slot < 0) return false;
    PressButton(window, IDC_TRANSFER(slot, part));
    return true;
}

}  // namespace tarven::test
