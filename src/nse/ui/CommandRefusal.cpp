#include "ui/CommandRefusal.h"

#include "module/Common.h"
#include "module/Messages.h"

#include <utility>

namespace tarven {

HRESULT SendCommandShowingRefusal(const CommandRequest& request, HWND owner, CommandOutcome& outcome) {
    const HRESULT hr = SendCommand(request, outcome);
    if (outcome.Refused()) ShowRefusal(owner, outcome.refusal);
    return hr;
}

HRESULT SendCommandInBackgroundShowingRefusal(const CommandRequest& request, HWND owner,
                                              std::function<void(const CommandOutcome&)> after) try {
    return SendCommandInBackground(request, [owner, after = std::move(after)](const CommandOutcome& outcome) {
        if (outcome.Refused()) ShowRefusal(owner, outcome.refusal);
        if (after) after(outcome);
    });
}
COM_BARRIER_END

}  // namespace tarven
