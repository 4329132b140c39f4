// Stands in for TarvenTrace.exe: owns a hidden top-level window titled "Plurbit" and keeps every
// trace line sent to it, with the sender's process id and the byte count it came with.
//
//   test::TraceCatcher traces;                 // on the test's own thread
//   ... code under test traces ...
//   EXPECT_EQ(traces.Texts(), (std::vector<std::wstring>{L"ln: 35: wo= 9000 / 4000  ..."}));
//
// Lines sent from the thread that made the catcher arrive at once (SendMessageW calls the window
// procedure directly); lines from other threads arrive while this thread pumps messages
// (PumpFor). OnLine runs a hook as each line arrives, on the catcher's thread and inside the
// sender's SendMessageW: a test uses it to act at an exact point of the code under test.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace tarven::test {

struct TraceLine {
    ULONG_PTR senderPid = 0;
    DWORD bytes = 0;          // cbData as sent
    std::wstring text;        // up to the first zero unit
    bool zeroTerminated = false;
};

class TraceCatcher {
public:
    TraceCatcher();
    ~TraceCatcher();
    TraceCatcher(const TraceCatcher&) = delete;
    TraceCatcher& operator=(const TraceCatcher&) = delete;

    const std::vector<TraceLine>& Lines() const { return m_lines; }
    std::vector<std::wstring> Texts() const;
    void Clear() { m_lines.clear(); }
    void OnLine(std::function<void(const std::wstring&)> hook) { m_hook = std::move(hook); }
    // Handles this thread's messages for the given time (for lines from other threads).
    void PumpFor(DWORD ms);

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    HWND m_window = nullptr;
    std::vector<TraceLine> m_lines;
    std::function<void(const std::wstring&)> m_hook;
};

}  // namespace tarven::test
