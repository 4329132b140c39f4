#include "link/FolderListing.h"

#include "link/PipeClient.h"
#include "link/ResponseReader.h"

#include <new>

namespace tarven {

namespace {

// An identifier holds at most 259 units of a name; a longer name cut to fit would name another
// object in every later request, so such an entry is not listed at all.
constexpr size_t kLongestListedName = MAX_PATH - 1;

}  // namespace

HRESULT ListFolder(const CommandRequest& request, std::vector<ItemRecord>& items) {
    return ListFolderPages(request, [&items](std::vector<ItemRecord>& page) {
        for (ItemRecord& record : page) items.push_back(std::move(record));
        return true;
    });
}

HRESULT ListFolderPages(const CommandRequest& request, const std::function<bool(std::vector<ItemRecord>&)>& take,
                        HANDLE cancel) {
    try {
        // Each page's exchange gets the time-out: a companion that accepts and stays silent
        // ends the listing as a read failure instead of freezing Explorer's window.
        const DWORD timeoutMs = ListingTimeoutMs();
        int more = 0;
        for (;;) {
            const std::wstring text = BuildListRequest(request.CurrentDir, more);
            std::wstring answer;
            RETURN_IF_FAILED(RunExchange(text.c_str(), answer, timeoutMs, cancel));
            ListingPage page = ResponseReader::ReadListingPage(answer.c_str(), answer.size());
            answer.clear();
            std::vector<ItemRecord> kept;
            kept.reserve(page.Items.size());
            for (ItemRecord& record : page.Items) {
                if (record.Name.size() <= kLongestListedName) kept.push_back(std::move(record));
            }
            if (!take(kept)) return S_OK;
            // Page numbers only grow: a companion that answers with a page already asked for
            // (or an earlier one) would keep Explorer asking for ever.
            if (page.More < 1 || page.More <= more) return S_OK;
            more = page.More;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace tarven
