// One companion per user and session. The first one to start holds a named mutex of its user's
// (Local\ namespace: one per session, the user's SID in the name); a second start finds it held,
// sets the first one's named "show" event and ends: the first one then brings its window forward.
// Named kernel objects rather than finding the window: another process does not always see the
// companion's windows (under Wine, a session whose wineserver started without a display).
#pragma once

#include <windows.h>

#include <string>

namespace tarven::companion {

class SingleInstance {
public:
    SingleInstance() = default;
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    enum class Claim { First, AlreadyRunning, Failed };
    // Takes this user's and session's place. AlreadyRunning: another companion holds it (it was
    // asked to show its window). Failed: the objects could not be made (reason says why).
    // A companion that was asked to quit and is still ending is waited for, up to endingWaitMs.
    // `session` is the session whose pipe the companion serves (part of the objects' names).
    Claim Take(DWORD session, std::wstring* reason, DWORD endingWaitMs = 10000);
    // Set when a second start asked this one to come forward (auto-reset); null before Take.
    HANDLE ShowSignal() const noexcept { return m_show; }

private:
    HANDLE m_mutex = nullptr;
    HANDLE m_show = nullptr;
};

// The SID of the user this process runs as, as text ("S-1-5-21-..."); empty when unknown.
std::wstring CurrentUserSid();

}  // namespace tarven::companion
