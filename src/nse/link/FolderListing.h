// Lists one folder completely, page by page, over the pipe.
#pragma once

#include "link/Requests.h"

#include <windows.h>

#include <functional>

namespace tarven {

// request.CurrentDir: "/$/" or the folder's relative path. Appends to items; 0 or a LINK_E_ code.
HRESULT ListFolder(const CommandRequest& request, std::vector<ItemRecord>& items);

// The same listing, handing each page's records to `page` as soon as the page is read (in the
// companion's order; the callee may move them away). `page` returns false to stop the listing
// (then the result is S_OK). `cancel`, when given, ends a page's exchange early as a read
// failure.
HRESULT ListFolderPages(const CommandRequest& request, const std::function<bool(std::vector<ItemRecord>&)>& page,
                        HANDLE cancel = nullptr);

}  // namespace tarven
