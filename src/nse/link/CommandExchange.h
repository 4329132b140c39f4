// Sends one command to the companion and hands its verdict back to the caller. Nothing here
// shows anything: what a refusal means to the user is the caller's to say (see
// ui/CommandRefusal.h for the usual way, a box owned by the window the user asked from).
#pragma once

#include "link/Requests.h"

#include <windows.h>

#include <functional>
#include <string>

namespace tarven {

// What a command came to.
struct CommandOutcome {
    HRESULT hr = S_OK;        // 0 when the exchange took place (a refusal too), else a LINK_E_ code
    bool accepted = false;    // the companion said "ok"
    std::wstring value;       // its Value then
    std::wstring refusal;     // its ErrorDetails when it said anything else

    // The companion answered and did not carry the command out: the user is owed its words.
    bool Refused() const noexcept { return SUCCEEDED(hr) && !accepted; }
};

// Sends the command and waits for the answer, serving the calling thread's messages meanwhile.
// Returns outcome.hr.
HRESULT SendCommand(const CommandRequest& request, CommandOutcome& outcome);

// The same command, without keeping the calling thread until the companion is done: the
// request is built, the connection made and the request written here (so that a request that
// cannot be built, a missing companion or a failed write return their codes at once, with
// nothing sent), and the answer is awaited on a thread of the extension's own, where `after`
// (may be empty) runs with the outcome. `after` may use plain data only, never the
// apartment-threaded objects of the window thread that sent the command. Should no thread be
// had, the answer is awaited here instead, and `after` runs here.
HRESULT SendCommandInBackground(const CommandRequest& request, std::function<void(const CommandOutcome&)> after);

}  // namespace tarven
