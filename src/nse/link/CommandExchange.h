// Sends one command to the companion and reports a refusal to the user.
#pragma once

#include "link/Requests.h"

#include <windows.h>

#include <functional>
#include <string>

namespace tarven {

// 0 when the exchange took place (a refusal was shown and still gives 0), else a LINK_E_ code.
// result receives the answer's Value only when the companion said "ok".
HRESULT SendCommand(const CommandRequest& request, std::wstring& result);
// The same, telling the caller whether the companion carried the command out ("ok"): a refusal
// still returns 0 after it has been shown, but a caller whose next step depends on the work
// having been done (a download before a drop) must not go on as if it had.
// `owner` (may be null) owns the box that shows a refusal: the window the user asked from.
HRESULT SendCommand(const CommandRequest& request, std::wstring& result, bool* accepted, HWND owner = nullptr);

// What a command sent in the background came to.
struct CommandOutcome {
    HRESULT hr = S_OK;        // the exchange's code, as SendCommand returns it
    bool accepted = false;    // the companion said "ok"
    std::wstring value;       // its Value then
};

// The same command, without keeping the calling thread until the companion is done: the
// request is built, the connection made and the request written here (so that a request that
// cannot be built, a missing companion or a failed write return their codes at once, with
// nothing sent), and the answer is awaited on a thread of the extension's own. There a refusal
// is shown, owned by `owner` while that is still a window, and then `after` (may be empty) runs
// with the outcome. `after` runs on that thread: it may use plain data only, never the
// apartment-threaded objects of the window thread that sent the command. Should no thread be
// had, the answer is awaited here instead, and `after` runs here.
HRESULT SendCommandInBackground(const CommandRequest& request, HWND owner,
                                std::function<void(const CommandOutcome&)> after);

}  // namespace tarven
