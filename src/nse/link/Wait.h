// Waiting for the companion without freezing the window of the thread that waits.
//
// Explorer runs every window on a thread of its own and marks a window "not responding" when its
// thread takes no message for about 5 s (Wine does the same). Every wait of the extension on the
// companion goes through here: on a thread that has a message queue (any window thread), the
// messages that arrive meanwhile are dispatched, as a call into another apartment does in a
// single-threaded apartment; on a thread of the extension's own it is a plain wait.
#pragma once

#include <windows.h>

namespace tarven {

// The longest time a waiting window thread goes without looking at its messages.
inline constexpr DWORD kLongestSilenceMs = 50;

enum class WaitResult { Signalled, TimedOut, Cancelled, Failed };

// Waits until `handle` is signalled, `timeoutMs` passed (INFINITE: never), or `cancel` (may be
// null) is signalled. A WM_QUIT met on the way is put back for the thread's own loop and ends the
// wait as cancelled: the thread is closing its windows.
WaitResult WaitKeepingThreadAlive(HANDLE handle, DWORD timeoutMs, HANDLE cancel = nullptr) noexcept;

// Dispatches whatever is waiting in this thread's queue (nothing on a thread without one).
// False when a WM_QUIT was met (put back for the thread's own loop).
bool DispatchPendingMessages() noexcept;

// Whether this thread has a message queue that a wait must keep serving.
bool ThreadHasMessageQueue() noexcept;

}  // namespace tarven
