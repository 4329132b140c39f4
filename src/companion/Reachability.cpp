/*
 * Runs check and report in a loop on one thread; m_stop cuts the pause between rounds short, and
 * m_ended tells that the loop is over.
 */
#include "Reachability.h"

#include <new>

namespace tarven::companion {

ReachabilityWatch::ReachabilityWatch(std::function<std::wstring()> check, std::function<void(const std::wstring&)> report,
                                     DWORD everyMs) {
    m_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_stop || !m_ended) {
        if (m_stop) CloseHandle(m_stop);
        if (m_ended) CloseHandle(m_ended);
        throw std::bad_alloc();
    }
    // Started last, because the thread uses both events. The first check runs at once, not after
    // everyMs.
    m_thread = std::thread([this, check = std::move(check), report = std::move(report), everyMs] {
        do {
            try {
                report(check());
            } catch (...) {
                // A check that could not be made is tried again next time.
            }
        } while (WaitForSingleObject(m_stop, everyMs) == WAIT_TIMEOUT);
        SetEvent(m_ended);
    });
}

bool ReachabilityWatch::StopWithin(DWORD waitMs) {
    SetEvent(m_stop);
    return WaitForSingleObject(m_ended, waitMs) == WAIT_OBJECT_0;
}

// Joins before closing the handles, since the thread still waits on m_stop and sets m_ended.
ReachabilityWatch::~ReachabilityWatch() {
    SetEvent(m_stop);
    if (m_thread.joinable()) m_thread.join();
    CloseHandle(m_stop);
    CloseHandle(m_ended);
}

}  // namespace tarven::companion
