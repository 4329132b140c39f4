// Lists one folder completely, page by page, over the pipe.
#pragma once

#include "link/Requests.h"

#include <windows.h>

namespace tarven {

// request.CurrentDir: "/$/" or the folder's relative path. Appends to items; 0 or a LINK_E_ code.
HRESULT ListFolder(const CommandRequest& request, std::vector<ItemRecord>& items);

}  // namespace tarven
