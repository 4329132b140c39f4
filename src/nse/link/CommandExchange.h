// Sends one command to the companion and reports a refusal to the user.
#pragma once

#include "link/Requests.h"

#include <windows.h>

namespace tarven {

// 0 when the exchange took place (a refusal was shown and still gives 0), else a LINK_E_ code.
// result receives the answer's Value only when the companion said "ok".
HRESULT SendCommand(const CommandRequest& request, std::wstring& result);

}  // namespace tarven
