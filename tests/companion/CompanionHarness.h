// What the companion's tests need around the real TarvenCompanion.exe: a temporary folder, the
// companion started on it and stopped again by its process handle, a raw pipe client for the
// requests the extension never sends, and a hand for the companion's windows (found by caption
// and by the companion's process id, filled in and pressed like message boxes).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace tarven::test {

// A fresh folder under %TEMP%, removed with everything in it at the end. Downloads go only into
// the user's staging folder: a Staging folder is made there instead, and held like a data
// object's own (so that a companion's start-up sweep leaves it alone).
class TempDir {
public:
    enum class Place { Temp, Staging };
    explicit TempDir(Place place = Place::Temp);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::wstring& Path() const noexcept { return m_path; }
    std::wstring operator/(const std::wstring& relative) const { return m_path + L"\\" + relative; }

private:
    std::wstring m_path;
    HANDLE m_hold = nullptr;
};

void RemoveTree(const std::wstring& path);
void WriteFileText(const std::wstring& path, const std::string& content);
std::string ReadFileText(const std::wstring& path);
bool FileExists(const std::wstring& path);
bool FolderExists(const std::wstring& path);
void MakeFolder(const std::wstring& path);
// Sets a file's last-write time this many seconds from now (negative: in the past).
void SetFileAge(const std::wstring& path, int secondsFromNow);

class CompanionProcess {
public:
    // Starts TarvenCompanion.exe from the bin folder with --store, --settings and the extra
    // arguments. Does not wait; call WaitReady. With "--session", "N" among the extra arguments it
    // serves session N's pipe: WaitReady and Stop then use that name.
    CompanionProcess(const std::wstring& store, const std::wstring& settings, const std::vector<std::wstring>& extra = {});
    // Starts it with exactly these arguments, its environment this process's with the given
    // variables set (an empty value removes one): credentials reach it this way, never on a
    // command line or in a file.
    using Environment = std::vector<std::pair<std::wstring, std::wstring>>;
    CompanionProcess(const std::vector<std::wstring>& arguments, const Environment& environment);
    // Stops it with --quit, and by its handle if that does not work.
    ~CompanionProcess();
    CompanionProcess(const CompanionProcess&) = delete;
    CompanionProcess& operator=(const CompanionProcess&) = delete;

    // True once the pipe has an instance waiting (false when the process ended or time ran out).
    bool WaitReady(DWORD timeoutMs = 20000);
    // The exit code, or STILL_ACTIVE when it did not end in time.
    DWORD WaitExit(DWORD timeoutMs);
    DWORD Pid() const noexcept { return m_pid; }
    // The pipe it serves.
    const std::wstring& Pipe() const noexcept { return m_pipe; }
    void Stop();
    // Ends it at once (TerminateProcess), as a crash or the task manager would.
    void Kill();

private:
    HANDLE m_process = nullptr;
    DWORD m_pid = 0;
    std::wstring m_pipe;
    std::wstring m_quit = L"--quit";
};

// Runs TarvenCompanion.exe with the given arguments and returns its exit code (or STILL_ACTIVE
// after the time-out, having ended it by its handle).
DWORD RunCompanion(const std::wstring& arguments, DWORD timeoutMs, HANDLE* started = nullptr);

// One raw exchange: connect, write the bytes, read one whole message. The answer's bytes as
// they arrived.
struct RawAnswer {
    bool ok = false;
    std::vector<BYTE> bytes;
    std::wstring Text() const;
};
RawAnswer RawExchange(const std::vector<BYTE>& request);
RawAnswer RawExchange(const std::wstring& request);
// The same on another pipe than the session's.
RawAnswer RawExchangeOn(const std::wstring& pipe, const std::wstring& request);
std::vector<BYTE> Bytes(const std::wstring& text);

// A top-level dialog (class "#32770") of process pid with this caption, waited for.
HWND WaitForWindow(DWORD pid, const std::wstring& caption, DWORD timeoutMs = 10000);
bool WaitWindowGone(HWND window, DWORD timeoutMs = 10000);
std::wstring ControlText(HWND dialog, int id);
void SetControlText(HWND dialog, int id, const std::wstring& text);
void CheckButton(HWND dialog, int id);
void PressButton(HWND dialog, int id);
// A click on a button (BM_CLICK): a radio button checks itself and clears only its own group.
void ClickButton(HWND dialog, int id);
// The hidden window of the companion's notification-area icon (its menu's commands are
// WM_COMMAND messages to it), waited for.
HWND WaitForNotifyWindow(DWORD pid, DWORD timeoutMs = 10000);
// Opens the companion's account window from its icon's menu and waits for it.
HWND OpenAccountWindow(DWORD pid);
// Waits until the text of a control contains what is wanted; the last text seen.
bool WaitForControlText(HWND dialog, int id, const std::wstring& wanted, std::wstring* last = nullptr,
                        DWORD timeoutMs = 20000);

// The companion's transfers window (caption kTransfersCaption) and its rows, each found by the
// item it shows (Resources.h: IDC_TRANSFER_*): the slot of that row (-1 when no row shows it),
// the text of one of its parts (empty when there is no such row), and a press of its Cancel or
// Retry.
inline constexpr wchar_t kTransfersCaption[] = L"Transfers - Tarven";
int TransferSlot(HWND window, const std::wstring& item);
std::wstring TransferText(HWND window, const std::wstring& item, int part);
bool WaitForTransferState(HWND window, const std::wstring& item, const std::wstring& state, DWORD timeoutMs = 30000);
// False when no row shows item.
bool PressTransferButton(HWND window, const std::wstring& item, int part);

}  // namespace tarven::test
