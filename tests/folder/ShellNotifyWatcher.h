// Receives the shell's change notifications of this process the way Explorer's windows do: a
// hidden window registered with SHChangeNotifyRegister for everything below the Desktop. Under
// Wine a notification sent with SHCNF_FLUSH from this thread arrives before SHChangeNotify
// returns; SHChangeNotification_Lock hands over the event and the identifiers.
#pragma once

#include "module/Common.h"

#include <functional>
#include <vector>

namespace tarven::test {

struct ShellNotification {
    LONG event = 0;
    std::vector<BYTE> item1;   // the first identifier's bytes with its two-byte end; empty if none
    bool item2 = false;        // a second identifier came with it
};

class ShellNotifyWatcher {
public:
    ShellNotifyWatcher();
    ~ShellNotifyWatcher();
    ShellNotifyWatcher(const ShellNotifyWatcher&) = delete;
    ShellNotifyWatcher& operator=(const ShellNotifyWatcher&) = delete;

    bool Registered() const noexcept { return m_registration != 0; }
    const std::vector<ShellNotification>& Received() const noexcept { return m_received; }
    // Runs as each notification arrives.
    void OnNotification(std::function<void(const ShellNotification&)> hook) { m_hook = std::move(hook); }

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    HWND m_window = nullptr;
    ULONG m_registration = 0;
    std::vector<ShellNotification> m_received;
    std::function<void(const ShellNotification&)> m_hook;
};

}  // namespace tarven::test
