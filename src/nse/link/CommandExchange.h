// Sends one command to the companion and reports a refusal to the user.
#pragma once

#include "link/Requests.h"

#include <windows.h>

namespace tarven {

// 0 when the exchange took place (a refusal was shown and still gives 0), else a LINK_E_ code.
// result receives the answer's Value only when the companion said "ok".
HRESULT SendCommand(const CommandRequest& request, std::wstring& result);
// The same, telling the caller whether the companion carried the command out ("ok"): a refusal
// still returns 0 after it has been shown, but a caller whose next step depends on the work
// having been done (a download before a drop) must not go on as if it had.
HRESULT SendCommand(const CommandRequest& request, std::wstring& result, bool* accepted);

}  // namespace tarven
