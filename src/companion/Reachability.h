// Whether the store answers, looked at now and then on a thread of its own (a listing of the
// buckets, at most one entry), for the tooltip of the notification-area icon.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <thread>

namespace tarven::companion {

class ReachabilityWatch {
public:
    // check: empty when the store answered, else why not. report: told after every check.
    ReachabilityWatch(std::function<std::wstring()> check, std::function<void(const std::wstring&)> report,
                      DWORD everyMs = 60000);
    ~ReachabilityWatch();   // waits for a check under way
    // Stops the watch: false when a check was still under way after waitMs (the process must
    // then end without taking down the store under it, and this object must not be destroyed).
    bool StopWithin(DWORD waitMs);
    ReachabilityWatch(const ReachabilityWatch&) = delete;
    ReachabilityWatch& operator=(const ReachabilityWatch&) = delete;

private:
    HANDLE m_stop = nullptr;
    HANDLE m_ended = nullptr;
    std::thread m_thread;
};

}  // namespace tarven::companion
