// The companion's commands as the user's windows send them: a refusal is shown to the user in a
// box owned by the window the command came from.
#pragma once

#include "link/CommandExchange.h"

namespace tarven {

// SendCommand; a refusal has been shown, owned by `owner`, when this returns.
HRESULT SendCommandShowingRefusal(const CommandRequest& request, HWND owner, CommandOutcome& outcome);

// SendCommandInBackground; a refusal is shown on the background thread, owned by `owner` while
// that is still a window, before `after` (may be empty) runs.
HRESULT SendCommandInBackgroundShowingRefusal(const CommandRequest& request, HWND owner,
                                              std::function<void(const CommandOutcome&)> after);

}  // namespace tarven
