// Records the shell change notifications sent in this process. Wine's SHChangeNotify hands each
// one to the registered windows of the process with SendMessage before it returns, so a test sees
// a notification as soon as the call that sends it is back, and sees nothing when none was sent.
#pragma once

#include "module/Common.h"

#include <vector>

namespace tarven::test {

class ChangeWatcher {
public:
    struct Event {
        LONG event;
        std::vector<BYTE> item1;   // the first identifier list's bytes; empty for none
        bool operator==(const Event&) const = default;
    };

    ChangeWatcher();
    ~ChangeWatcher();
    ChangeWatcher(const ChangeWatcher&) = delete;
    ChangeWatcher& operator=(const ChangeWatcher&) = delete;

    bool Registered() const { return m_id != 0; }
    // Everything received since the last call (messages waiting in the queue included).
    std::vector<Event> Take();

private:
    static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

    HWND m_hwnd = nullptr;
    ULONG m_id = 0;
    std::vector<Event> m_events;
};

// An event with no identifier list.
inline ChangeWatcher::Event Notified(LONG event) { return {event, {}}; }

}  // namespace tarven::test
