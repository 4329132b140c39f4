// What the end-to-end tests need around Wine's own Explorer: the extension registered with
// regsvr32, the trace monitor writing into a file, explorer.exe started and ended by its process
// id, and a reader of Explorer's windows from this second process (its list views and its tree,
// through memory allocated inside Explorer, the way any outside tool reads another process's
// common controls).
//
// Nothing here sleeps to let something happen: every wait is on a condition (a window present,
// a line in the trace file, a file on disk) with a time-out.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <functional>
#include <string>
#include <vector>

namespace tarven::test {

// Looks at condition every few milliseconds until it holds or timeoutMs have passed.
bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs);

// A program started by this test and ended by its process handle.
class ChildProcess {
public:
    ChildProcess() = default;
    // commandLine as CreateProcessW takes it; output, when not empty, receives the program's
    // standard output and error.
    ChildProcess(const std::wstring& commandLine, const std::wstring& output = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const noexcept { return m_process != nullptr; }
    DWORD Pid() const noexcept { return m_pid; }
    bool Running() const;
    // Exit code, or STILL_ACTIVE when it did not end in time.
    DWORD WaitExit(DWORD timeoutMs) const;
    // Asks every top-level window of the process to close, then ends it by its handle.
    void Stop(DWORD graceMs = 10000);

private:
    HANDLE m_process = nullptr;
    DWORD m_pid = 0;
};

// Runs a program to its end; its exit code, or STILL_ACTIVE after the time-out (then ended).
DWORD RunToEnd(const std::wstring& commandLine, DWORD timeoutMs);

// TarvenTrace.exe writing into a file, and the lines it wrote.
class TraceLog {
public:
    explicit TraceLog(const std::wstring& file);
    ~TraceLog();
    // True once the monitor's window "Plurbit" exists.
    bool WaitReady(DWORD timeoutMs = 20000);
    std::vector<std::wstring> Lines() const;
    // Lines sent by the process pid (the monitor writes "<pid> <line>").
    std::vector<std::wstring> LinesOf(DWORD pid) const;
    // Waits for a line of process pid that contains the text.
    bool WaitForLine(DWORD pid, const std::wstring& contains, DWORD timeoutMs = 20000) const;
    size_t CountOf(DWORD pid, const std::wstring& contains) const;

private:
    std::wstring m_file;
    ChildProcess m_monitor;
};

// Top-level windows of process pid with the class (and the title, when not empty).
std::vector<HWND> TopWindows(DWORD pid, const std::wstring& className, const std::wstring& title = {});
// Descendants of parent with the class, in Z order, depth first.
std::vector<HWND> Descendants(HWND parent, const std::wstring& className);
HWND FirstDescendant(HWND parent, const std::wstring& className);
std::wstring WindowText(HWND window);

// Rows of a list view of another process: one vector of column texts per item.
std::vector<std::vector<std::wstring>> ListRows(HWND list);
// The first column of every row.
std::vector<std::wstring> ListNames(HWND list);
// The bounds of item index in screen coordinates.
bool ListItemRect(HWND list, int index, RECT& screen);
int ListIndexOf(HWND list, const std::wstring& name);

// Tree view of another process.
HTREEITEM TreeFind(HWND tree, const std::vector<std::wstring>& path);
std::vector<std::wstring> TreeChildren(HWND tree, HTREEITEM item);
// The bounds of the item's label in screen coordinates (the item must be visible).
bool TreeItemRect(HWND tree, HTREEITEM item, RECT& screen);
// The label of the selected item; empty when none is.
std::wstring TreeSelection(HWND tree);

// The user's hand: real input through SendInput, as Wine's input layer delivers it to whatever
// window is under the pointer or has the focus. Coordinates are screen coordinates.
void MouseMove(POINT to);
void MouseClick(POINT at, bool right = false);
// Presses the left button at from, moves until the window there has begun a drag (its thread
// holds the mouse in a window other than itself), then on to to in steps, and releases it
// there, holding holdKey (VK_CONTROL: copy) from the start of the drag to the release. False
// when no drag began.
bool MouseDrag(POINT from, POINT to, WORD holdKey = 0);
void KeyPress(WORD virtualKey);
// The key with Control held.
void ControlKeyPress(WORD virtualKey);
// Opens item index with a double click. One click opens or only selects depending on the
// list's hover state under Wine, and Enter on a selected item does not open it there, so a
// double click it is; its second click never reaches the view the first one may have opened
// (a new list window), so it cannot open anything else.
bool DoubleClickListItem(HWND list, int index);
POINT Middle(const RECT& r);
// Menus (class "#32768") on the desktop that are visible.
std::vector<HWND> OpenMenus();

}  // namespace tarven::test
