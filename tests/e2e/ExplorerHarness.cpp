/*
 * Drives and reads programs from outside, the way a user at the screen would. Child processes are
 * started and stopped here, and their windows are found by process id. List and tree contents are
 * read by sending control messages whose structures lie in a RemoteBlock inside the target
 * process, and input goes through SendInput at screen coordinates. Nothing is signalled back by
 * the target, so progress is seen by polling with WaitUntil. Readers report a silent or vanished
 * window as empty, zero or false.
 */
#include "ExplorerHarness.h"

#include "companion/CompanionHarness.h"
#include "support/TestSupport.h"

#include <cstring>
#include <memory>

namespace tarven::test {

namespace {

constexpr DWORD kLookEveryMs = 25;
// A window that does not answer within this long counts as not answering (the reader must not
// hang on an Explorer that hung).
constexpr UINT kAnswerMs = 5000;

// Covers both failure values in use here: OpenProcess gives null, CreateFileW gives
// INVALID_HANDLE_VALUE. Neither may reach CloseHandle.
struct HandleCloser {
    void operator()(HANDLE h) const noexcept {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using unique_handle = std::unique_ptr<void, HandleCloser>;

// A timeout or failed send gives 0, which callers cannot tell from a real answer of 0: it reads as
// no items, no handle or FALSE.
LRESULT Ask(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(window, message, wParam, lParam, SMTO_ABORTIFHUNG, kAnswerMs, &result)) return 0;
    return static_cast<LRESULT>(result);
}

// A block of memory inside the process that owns a window, for the messages whose parameters
// point at structures.
class RemoteBlock {
public:
    // If the process cannot be opened or the allocation fails, the address stays null. Check Ok()
    // before using At(), which adds the offset without looking. Structures are written in this
    // process's layout, so the target must have the same pointer size.
    RemoteBlock(HWND window, size_t bytes) : m_bytes(bytes) {
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        m_process.reset(OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid));
        if (m_process) m_address = VirtualAllocEx(m_process.get(), nullptr, bytes, MEM_COMMIT, PAGE_READWRITE);
    }
    ~RemoteBlock() {
        // Runs while m_process is still open, since members are destroyed after this body.
        // MEM_RELEASE requires a size of 0 and frees the whole block.
        if (m_address) VirtualFreeEx(m_process.get(), m_address, 0, MEM_RELEASE);
    }
    RemoteBlock(const RemoteBlock&) = delete;
    RemoteBlock& operator=(const RemoteBlock&) = delete;

    bool Ok() const noexcept { return m_address != nullptr; }
    // The result is an address in the other process: it may go into a message or structure for
    // that process but must not be dereferenced here.
    BYTE* At(size_t offset) const noexcept { return static_cast<BYTE*>(m_address) + offset; }
    bool Write(size_t offset, const void* data, size_t bytes) const {
        return offset + bytes <= m_bytes && WriteProcessMemory(m_process.get(), At(offset), data, bytes, nullptr);
    }
    bool Read(size_t offset, void* data, size_t bytes) const {
        return offset + bytes <= m_bytes && ReadProcessMemory(m_process.get(), At(offset), data, bytes, nullptr);
    }

private:
    unique_handle m_process;
    void* m_address = nullptr;
    size_t m_bytes;
};

// Counts the terminator, so a cell or tree label is read up to 259 characters and longer text is
// cut.
constexpr size_t kTextUnits = 260;

std::wstring RemoteText(const RemoteBlock& block, size_t offset) {
    wchar_t text[kTextUnits] = {};
    if (!block.Read(offset, text, sizeof text)) return {};
    // Ends the string even if the other process filled the whole buffer.
    text[kTextUnits - 1] = L'\0';
    return text;
}

std::wstring ClassOf(HWND window) {
    wchar_t name[128] = {};
    GetClassNameW(window, name, 128);
    return name;
}

}  // namespace

// The condition is tried before the clock is looked at, so a timeout of 0 still gives exactly one
// look. The time spent inside the condition is not cut short, so a slow one can overrun the
// deadline.
bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool met = false;
    for (;;) {
        if ((met = condition())) break;
        if (GetTickCount64() >= deadline) break;
        // The wait on an event nobody sets is the pause between looks.
        WaitForSingleObject(never, kLookEveryMs);
    }
    CloseHandle(never);
    return met;
}

ChildProcess::ChildProcess(const std::wstring& commandLine, const std::wstring& output) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    unique_handle out;
    if (!output.empty()) {
        // The handle must be inheritable to serve as the child's output. Sharing for reading lets
        // TraceLog read the file while the monitor is still writing it.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        out.reset(CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (out.get() == INVALID_HANDLE_VALUE) return;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = out.get();
        startup.hStdError = out.get();
    }
    // CreateProcessW may write into the command line it is given, so it gets a copy of its own.
    std::wstring line = commandLine;
    PROCESS_INFORMATION info{};
    // Handles are inherited only when there is an output file. The child then has its own copy, so
    // closing ours at the end of the constructor does not cut its output off.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, out ? TRUE : FALSE, 0, nullptr, nullptr, &startup,
                        &info))
        return;
    CloseHandle(info.hThread);
    m_process = info.hProcess;
    m_pid = info.dwProcessId;
}

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Running() const { return m_process && WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT; }

// STILL_ACTIVE stands for no process as well as for one that has not ended within the time.
DWORD ChildProcess::WaitExit(DWORD timeoutMs) const {
    if (!m_process || WaitForSingleObject(m_process, timeoutMs) != WAIT_OBJECT_0) return STILL_ACTIVE;
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(m_process, &code);
    return code;
}

// Asks first by posting WM_CLOSE to the process's top-level windows, and terminates it only if it
// outlasts the grace time. Clearing m_process makes a second call harmless, which matters because
// the destructor calls Stop again. The open handle also keeps the process id from being reused
// while TopWindows searches for it.
void ChildProcess::Stop(DWORD graceMs) {
    if (!m_process) return;
    if (Running()) {
        for (HWND window : TopWindows(m_pid, {})) PostMessageW(window, WM_CLOSE, 0, 0);
        if (WaitForSingleObject(m_process, graceMs) != WAIT_OBJECT_0) {
            TerminateProcess(m_process, 99);
            WaitForSingleObject(m_process, 10000);
        }
    }
    CloseHandle(m_process);
    m_process = nullptr;
}

DWORD RunToEnd(const std::wstring& commandLine, DWORD timeoutMs) {
    ChildProcess child(commandLine);
    if (!child.Started()) return STILL_ACTIVE;
    const DWORD code = child.WaitExit(timeoutMs);
    // No grace here: the time allowed has already run out. The caller still sees STILL_ACTIVE, not
    // the code set by the termination.
    if (code == STILL_ACTIVE) child.Stop(0);
    return code;
}

TraceLog::TraceLog(const std::wstring& file)
    : m_file(file), m_monitor(L"\"" + BinDir() + L"\\TarvenTrace.exe\"", file) {}

TraceLog::~TraceLog() { m_monitor.Stop(); }

bool TraceLog::WaitReady(DWORD timeoutMs) {
    return WaitUntil([&] { return !TopWindows(m_monitor.Pid(), {}, L"Plurbit").empty(); }, timeoutMs);
}

// Reads the whole file afresh on each call. The monitor's output grows at the end, so an index
// taken from an earlier result still marks the same place in a later one.
std::vector<std::wstring> TraceLog::Lines() const {
    const std::string bytes = ReadFileText(m_file);
    const int units = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring text(static_cast<size_t>(units), L'\0');
    if (units > 0) MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), units);
    std::vector<std::wstring> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(L'\n', start);
        // A last line without its end may still be being written: left for the next look.
        if (end == std::wstring::npos) break;
        std::wstring line = text.substr(start, end - start);
        if (!line.empty() && line.back() == L'\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

std::vector<std::wstring> TraceLog::LinesOf(DWORD pid) const {
    // The blank is part of the prefix: without it, process 12 would also collect the lines of
    // process 123.
    const std::wstring prefix = std::to_wstring(pid) + L" ";
    std::vector<std::wstring> mine;
    for (auto& line : Lines())
        if (line.rfind(prefix, 0) == 0) mine.push_back(line.substr(prefix.size()));
    return mine;
}

// Counts lines, not occurrences: a line holding the text twice adds one.
size_t TraceLog::CountOf(DWORD pid, const std::wstring& contains) const {
    size_t count = 0;
    for (const auto& line : LinesOf(pid))
        if (line.find(contains) != std::wstring::npos) ++count;
    return count;
}

// Lines written before the call count too. To wait for a new one, compare CountOf with a value
// taken beforehand.
bool TraceLog::WaitForLine(DWORD pid, const std::wstring& contains, DWORD timeoutMs) const {
    return WaitUntil([&] { return CountOf(pid, contains) > 0; }, timeoutMs);
}

// An empty class name or title matches any window. The callback has to be a lambda without
// captures to convert to the function pointer EnumWindows takes, so the criteria and results
// travel through the LPARAM.
std::vector<HWND> TopWindows(DWORD pid, const std::wstring& className, const std::wstring& title) {
    struct Search {
        DWORD pid;
        const std::wstring* className;
        const std::wstring* title;
        std::vector<HWND> found;
    } search{pid, &className, &title, {}};
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner != s->pid) return TRUE;
            if (!s->className->empty() && ClassOf(window) != *s->className) return TRUE;
            if (!s->title->empty() && WindowText(window) != *s->title) return TRUE;
            s->found.push_back(window);
            // Also returned after a match, because FALSE would end the enumeration at the first
            // window found.
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::vector<HWND> Descendants(HWND parent, const std::wstring& className) {
    struct Search {
        const std::wstring* className;
        std::vector<HWND> found;
    } search{&className, {}};
    // EnumChildWindows visits children of children as well, so windows at any depth are found.
    EnumChildWindows(
        parent,
        [](HWND window, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            if (ClassOf(window) == *s->className) s->found.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND FirstDescendant(HWND parent, const std::wstring& className) {
    const auto found = Descendants(parent, className);
    return found.empty() ? nullptr : found.front();
}

std::wstring WindowText(HWND window) {
    wchar_t text[512] = {};
    DWORD_PTR copied = 0;
    // The system itself carries WM_GETTEXT's buffer between processes, so no RemoteBlock is
    // needed, unlike for the list and tree messages. If no answer comes, the zeroed buffer gives
    // an empty string.
    SendMessageTimeoutW(window, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, kAnswerMs,
                        &copied);
    text[511] = L'\0';
    return text;
}

std::vector<std::vector<std::wstring>> ListRows(HWND list) {
    std::vector<std::vector<std::wstring>> rows;
    HWND header = reinterpret_cast<HWND>(Ask(list, LVM_GETHEADER, 0, 0));
    // A list without a header is read as a single column, its item text.
    const int columns = header ? static_cast<int>(Ask(header, HDM_GETITEMCOUNT, 0, 0)) : 1;
    const int count = static_cast<int>(Ask(list, LVM_GETITEMCOUNT, 0, 0));
    // The block holds the LVITEMW at offset 0 and the text buffer right behind it; pszText is set
    // to the remote address of that second part.
    RemoteBlock block(list, sizeof(LVITEMW) + kTextUnits * sizeof(wchar_t));
    if (!block.Ok()) return rows;
    for (int i = 0; i < count; ++i) {
        std::vector<std::wstring> row;
        for (int c = 0; c < (columns > 0 ? columns : 1); ++c) {
            LVITEMW item{};
            item.iSubItem = c;
            item.pszText = reinterpret_cast<LPWSTR>(block.At(sizeof(LVITEMW)));
            item.cchTextMax = kTextUnits;
            const wchar_t none = L'\0';
            // Empties the buffer before each question, so a cell that gets no answer reads as
            // empty instead of repeating the previous cell's text.
            block.Write(sizeof(LVITEMW), &none, sizeof none);
            if (!block.Write(0, &item, sizeof item)) return rows;
            Ask(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(block.At(0)));
            row.push_back(RemoteText(block, sizeof(LVITEMW)));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::wstring> ListNames(HWND list) {
    std::vector<std::wstring> names;
    for (auto& row : ListRows(list)) names.push_back(row.empty() ? std::wstring() : row[0]);
    return names;
}

// Compares exactly and returns the first match, or -1, which DoubleClickListItem refuses.
int ListIndexOf(HWND list, const std::wstring& name) {
    const auto names = ListNames(list);
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<int>(i);
    return -1;
}

bool ListItemRect(HWND list, int index, RECT& screen) {
    RemoteBlock block(list, sizeof(RECT));
    if (!block.Ok()) return false;
    RECT rect{};
    // The message reads which part is wanted from left and then overwrites the rectangle with the
    // answer, so the structure has to be written before and read back after.
    rect.left = LVIR_LABEL;
    if (!block.Write(0, &rect, sizeof rect)) return false;
    if (!Ask(list, LVM_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(block.At(0)))) return false;
    if (!block.Read(0, &rect, sizeof rect)) return false;
    // The answer is in the list's client coordinates. With a count of 2 the rectangle is mapped as
    // its two corner points, giving the screen coordinates the mouse functions need.
    MapWindowPoints(list, nullptr, reinterpret_cast<POINT*>(&rect), 2);
    screen = rect;
    return true;
}

namespace {

std::wstring TreeText(HWND tree, HTREEITEM item) {
    RemoteBlock block(tree, sizeof(TVITEMW) + kTextUnits * sizeof(wchar_t));
    if (!block.Ok()) return {};
    TVITEMW data{};
    data.mask = TVIF_TEXT;
    data.hItem = item;
    data.pszText = reinterpret_cast<LPWSTR>(block.At(sizeof(TVITEMW)));
    data.cchTextMax = kTextUnits;
    const wchar_t none = L'\0';
    block.Write(sizeof(TVITEMW), &none, sizeof none);
    if (!block.Write(0, &data, sizeof data)) return {};
    if (!Ask(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(block.At(0)))) return {};
    return RemoteText(block, sizeof(TVITEMW));
}

HTREEITEM TreeNext(HWND tree, UINT code, HTREEITEM item) {
    return reinterpret_cast<HTREEITEM>(Ask(tree, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(item)));
}

}  // namespace

std::vector<std::wstring> TreeChildren(HWND tree, HTREEITEM item) {
    std::vector<std::wstring> names;
    // A null item asks for the top level, where TVGN_ROOT gives the first item; TVGN_NEXT then
    // walks the siblings until null.
    for (HTREEITEM child = TreeNext(tree, item ? TVGN_CHILD : TVGN_ROOT, item); child;
         child = TreeNext(tree, TVGN_NEXT, child))
        names.push_back(TreeText(tree, child));
    return names;
}

bool TreeItemRect(HWND tree, HTREEITEM item, RECT& screen) {
    // TVM_GETITEMRECT takes the item in the rectangle it fills.
    RemoteBlock block(tree, sizeof(RECT));
    if (!block.Ok() || !item) return false;
    RECT rect{};
    // The handle occupies the first bytes of the rectangle, which at 16 bytes has room for a
    // pointer of 4 or 8. TRUE in the message below asks for the text's rectangle rather than the
    // whole row.
    std::memcpy(&rect, &item, sizeof item);
    if (!block.Write(0, &rect, sizeof rect)) return false;
    if (!Ask(tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(block.At(0)))) return false;
    if (!block.Read(0, &rect, sizeof rect)) return false;
    MapWindowPoints(tree, nullptr, reinterpret_cast<POINT*>(&rect), 2);
    screen = rect;
    return true;
}

std::wstring TreeSelection(HWND tree) {
    HTREEITEM selected = TreeNext(tree, TVGN_CARET, nullptr);
    return selected ? TreeText(tree, selected) : std::wstring();
}

// Walks down one level per name: for {"A", "B"} it looks for A among the top-level items, then for
// B among A's children. It expands nothing, so a child the tree has not inserted yet is not found.
// An empty path gives null.
HTREEITEM TreeFind(HWND tree, const std::vector<std::wstring>& path) {
    HTREEITEM parent = nullptr;
    for (const auto& name : path) {
        HTREEITEM found = nullptr;
        for (HTREEITEM child = TreeNext(tree, parent ? TVGN_CHILD : TVGN_ROOT, parent); child && !found;
             child = TreeNext(tree, TVGN_NEXT, child))
            if (TreeText(tree, child) == name) found = child;
        if (!found) return nullptr;
        parent = found;
    }
    return parent;
}

namespace {

void SendMouse(POINT at, DWORD flags) {
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    INPUT input{};
    input.type = INPUT_MOUSE;
    // Absolute input runs from 0 to 65535 across the screen. With a width of 1280, x = 0 gives 640
    // / 1279 = 0 and x = 1279 gives 65535; adding half the width rounds to nearly the nearest
    // step. The LL suffix does the product in 64 bits.
    input.mi.dx = static_cast<LONG>((at.x * 65535LL + width / 2) / (width > 1 ? width - 1 : 1));
    input.mi.dy = static_cast<LONG>((at.y * 65535LL + height / 2) / (height > 1 ? height - 1 : 1));
    input.mi.dwFlags = flags | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_MOVE;
    SendInput(1, &input, sizeof input);
}

// Input is handed to the receiving thread's queue; the pointer's position is what tells that it
// has been taken in.
void WaitPointerAt(POINT at) {
    WaitUntil(
        [&] {
            POINT now{};
            GetCursorPos(&now);
            return now.x == at.x && now.y == at.y;
        },
        2000);
}

}  // namespace

POINT Middle(const RECT& r) { return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

void MouseMove(POINT to) {
    SendMouse(to, 0);
    WaitPointerAt(to);
}

// The pointer is moved and seen to arrive before the button goes down, so the press lands on the
// window at that point.
void MouseClick(POINT at, bool right) {
    MouseMove(at);
    SendMouse(at, right ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN);
    SendMouse(at, right ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP);
}

namespace {

// The window that has the mouse captured in the thread that owns window, if any.
HWND CaptureOfThreadOf(HWND window) {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    const DWORD thread = GetWindowThreadProcessId(window, nullptr);
    if (!thread || !GetGUIThreadInfo(thread, &info)) return nullptr;
    return info.hwndCapture;
}

}  // namespace

bool MouseDrag(POINT from, POINT to, WORD holdKey) {
    // Taken before any input, as the window whose thread will run the drag. It is also the window
    // whose own capture must not be mistaken for the drag's.
    HWND source = WindowFromPoint(from);
    MouseMove(from);
    INPUT key{};
    key.type = INPUT_KEYBOARD;
    key.ki.wVk = holdKey;
    if (holdKey) SendInput(1, &key, sizeof key);
    SendMouse(from, MOUSEEVENTF_LEFTDOWN);
    // Onwards a pixel at a time until the drag has begun: the source's thread then runs the
    // drag loop, which holds the mouse in a window of its own (Wine's "WineDragDropTracker32").
    // A release that came before that would end a plain click instead.
    bool dragging = false;
    const int dx = to.x > from.x ? 1 : -1;
    POINT p = from;
    for (int i = 0; i < 40 && !dragging; ++i) {
        p.x += dx;
        MouseMove(p);
        dragging = WaitUntil(
            [&] {
                HWND capture = source ? CaptureOfThreadOf(source) : nullptr;
                // A control may capture the mouse itself on a plain press, so only a capture by a
                // different window counts as a drag.
                return capture && capture != source;
            },
            i < 3 ? 0 : 250);
    }
    constexpr int kSteps = 12;
    for (int i = 1; i <= kSteps; ++i)
        MouseMove(POINT{p.x + (to.x - p.x) * i / kSteps, p.y + (to.y - p.y) * i / kSteps});
    // The button is released even if no drag was seen, so it does not stay down for later tests.
    // The held key follows only afterwards, so it is still down at the drop.
    SendMouse(to, MOUSEEVENTF_LEFTUP);
    if (holdKey) {
        key.ki.dwFlags = KEYEVENTF_KEYUP;
        SendInput(1, &key, sizeof key);
    }
    return dragging;
}

// True means the clicks were sent, not that the item opened; callers wait for the result
// themselves. Both clicks go to one point without a pause, so they count as a double click.
bool DoubleClickListItem(HWND list, int index) {
    RECT r{};
    if (index < 0 || !ListItemRect(list, index, r)) return false;
    const POINT at = Middle(r);
    MouseMove(at);
    for (int i = 0; i < 2; ++i) {
        SendMouse(at, MOUSEEVENTF_LEFTDOWN);
        SendMouse(at, MOUSEEVENTF_LEFTUP);
    }
    return true;
}

void KeyPress(WORD virtualKey) {
    INPUT keys[2]{};
    keys[0].type = keys[1].type = INPUT_KEYBOARD;
    keys[0].ki.wVk = keys[1].ki.wVk = virtualKey;
    keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, keys, sizeof keys[0]);
}

void ControlKeyPress(WORD virtualKey) {
    INPUT keys[4]{};
    for (INPUT& k : keys) k.type = INPUT_KEYBOARD;
    keys[0].ki.wVk = keys[3].ki.wVk = VK_CONTROL;
    keys[1].ki.wVk = keys[2].ki.wVk = virtualKey;
    keys[2].ki.dwFlags = keys[3].ki.dwFlags = KEYEVENTF_KEYUP;
    // One call inserts all four events in sequence, so no other input comes between Control and
    // the key, and Control is released last.
    SendInput(4, keys, sizeof keys[0]);
}

std::vector<HWND> OpenMenus() {
    std::vector<HWND> menus;
    HWND menu = nullptr;
    // Each call continues after the menu found before, starting from null. The search covers menus
    // of all processes on the desktop, not just the Explorer under test.
    while ((menu = FindWindowExW(nullptr, menu, L"#32768", nullptr)) != nullptr)
        if (IsWindowVisible(menu)) menus.push_back(menu);
    return menus;
}

}  // namespace tarven::test
