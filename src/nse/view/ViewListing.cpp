/*
 * Reads a folder's entries in the background, passes them to a window through a locked buffer, and
 * keeps complete sorted listings by path for reuse. A worker turns each page into rows; a growing
 * listing publishes them page by page, any other delivers its rows once, sorted, at the end. The
 * posted message is only a wake-up: the receiver calls Take to move out what is ready, until it
 * returns true. Completed listings go to a process-wide store bounded by row count, which drops
 * the least recently used first.
 */
#include "view/ViewListing.h"

#include "folder/CPidlEnum.h"
#include "folder/S3NSEFolder.h"
#include "folder/SortParams.h"
#include "link/Background.h"
#include "link/FolderListing.h"
#include "link/Requests.h"
#include "pidl/PidlManager.h"
#include "view/EntrySort.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <unordered_map>

namespace tarven {


// Returns null if the stop event or the background work cannot be had. The closure holds its own
// reference, so the object outlives a caller that drops its pointer while Run is still working.
std::shared_ptr<ViewListing> ViewListing::Start(const std::wstring& folderPath, HWND notify, UINT message,
                                                bool growing) {
    std::shared_ptr<ViewListing> listing(new ViewListing(folderPath, notify, message, growing));
    if (!listing->m_stop) return nullptr;
    std::shared_ptr<ViewListing> held = listing;
    if (!RunInBackground([held]() { held->Run(); })) return nullptr;
    return listing;
}

// The stop event is manual-reset: once set it stays set, so each later check in Run and Notify
// sees it.
ViewListing::ViewListing(std::wstring folderPath, HWND notify, UINT message, bool growing)
    : m_path(std::move(folderPath)),
      m_notify(notify),
      m_message(message),
      m_growing(growing),
      m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

ViewListing::~ViewListing() = default;

void ViewListing::Stop() noexcept {
    if (m_stop) SetEvent(m_stop.get());
}

// Keeps at most one wake-up outstanding: further pages add rows without posting until Take clears
// the flag. A failed post clears it too, so that the next page tries again.
void ViewListing::Notify() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_posted) return;
        m_posted = true;
    }
    if (WaitForSingleObject(m_stop.get(), 0) == WAIT_OBJECT_0) return;
    // The message carries nothing: a window destroyed with it still queued loses nothing.
    if (!PostMessageW(m_notify, m_message, 0, 0)) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_posted = false;
    }
}

void ViewListing::Run() {
    const CPidlManager pidls;
    CommandRequest request;
    request.Id = CmdList;
    request.CurrentDir = m_path;
    bool failed = false;
    // Every row of the listing, in the order the companion gave them: the view's own rows are
    // copies of these while it shows them as they come.
    std::vector<ListedRow> all;
    const HRESULT listed = ListFolderPages(
        request,
        [&](std::vector<ItemRecord>& page) {
            if (WaitForSingleObject(m_stop.get(), 0) == WAIT_OBJECT_0) return false;
            std::vector<ListedRow> rows;
            rows.reserve(page.size());
            for (const ItemRecord& entry : page) {
                // Skipped before either list is filled, so a row has the same index in `all` as in
                // the sequence Take hands out; the order built in Finish relies on this.
                if (!IsAddressableEntry(entry)) continue;
                unique_pidl pidl(pidls.Create(entry));
                // The receiver owns the copy and may free it at any time, while the worker still
                // needs the original for sorting.
                unique_pidl copy(m_growing && pidl ? pidls.Copy(pidl.get()) : nullptr);
                if (!pidl || (m_growing && !copy)) {
                    failed = true;
                    return false;
                }
                const bool folderLike = IsFolderLikeEntry(entry);
                if (m_growing) rows.push_back(ListedRow{std::move(copy), folderLike});
                all.push_back(ListedRow{std::move(pidl), folderLike});
            }
            if (m_growing) {
                std::lock_guard<std::mutex> lock(m_lock);
                m_ready.reserve(m_ready.size() + rows.size());
                for (ListedRow& row : rows) m_ready.push_back(std::move(row));
            }
            m_read = all.size();
            if (m_growing) Notify();
            return true;
        },
        m_stop.get());
    // A stop may arrive after the last page was read, so the event is looked at once more; a
    // partial listing must not count as complete.
    const bool complete = SUCCEEDED(listed) && !failed && WaitForSingleObject(m_stop.get(), 0) != WAIT_OBJECT_0;
    try {
        Finish(all, complete);
    } catch (...) {
        // Out of memory sorting or keeping: the view keeps the rows it has, unsorted.
        std::lock_guard<std::mutex> lock(m_lock);
        m_result = Result{};
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_finished = true;
        // Cleared so that the final wake-up is posted even if an earlier one has not been answered
        // yet.
        m_posted = false;
    }
    Notify();
}

// An incomplete listing yields no rows or order and is not kept, so Find cannot serve a partial
// folder. `all` is emptied when the listing is complete.
void ViewListing::Finish(std::vector<ListedRow>& all, bool complete) {
    Result result;
    result.complete = complete;
    if (complete) {
        const CPidlManager pidls;
        // The order the enumerator hands rows out in: buckets and folders first, each group in
        // the companion's order. The stable sort by name from there gives what the view's sort
        // of a complete listing gives.
        std::vector<uint32_t> canonical(all.size());
        // For arrivals file, folder, file, folder (0 to 3) the partition gives 1, 3, 0, 2.
        std::iota(canonical.begin(), canonical.end(), 0u);
        std::stable_partition(canonical.begin(), canonical.end(), [&](uint32_t i) { return all[i].folderLike; });
        // Keyed by the pointer itself, which stays the same when its owner is moved, so a row's
        // arrival index can still be found after the sort.
        std::unordered_map<LPCITEMIDLIST, uint32_t> arrival;
        arrival.reserve(all.size());
        std::vector<unique_pidl> rows;
        rows.reserve(all.size());
        for (uint32_t i : canonical) {
            arrival.emplace(all[i].pidl.get(), i);
            rows.push_back(std::move(all[i].pidl));
        }
        std::vector<ListedRow>().swap(all);
        SortParams params;
        params.uColumn = SortByName;
        params.bAscending = TRUE;
        SortEntries(rows, params,
                    [](LPCITEMIDLIST first, LPCITEMIDLIST second, const SortParams& record) noexcept {
                        return S3NSEFolder::Compare(record.uColumn, record.bAscending != FALSE, first, second);
                    },
                    pidls);
        if (m_growing) {
            result.order.reserve(rows.size());
            // Position n of the order holds the arrival index of the row that belongs there: 1, 3,
            // 0, 2 puts the second row received first. It must be read before `rows` is moved into
            // the store.
            for (const unique_pidl& row : rows) result.order.push_back(arrival[row.get()]);
            KeptListings::Instance().Keep(m_path, std::move(rows));
        } else {
            std::vector<unique_pidl> copies;
            copies.reserve(rows.size());
            for (const unique_pidl& row : rows) {
                unique_pidl copy(pidls.Copy(row.get()));
                // A failed copy costs only the kept listing; the caller still gets all its rows.
                if (!copy) break;
                copies.push_back(std::move(copy));
            }
            if (copies.size() == rows.size()) KeptListings::Instance().Keep(m_path, std::move(copies));
            result.rows = std::move(rows);
        }
    }
    // Sorting and copying are done by now, so the lock is held just for the hand-over and Take is
    // not kept waiting.
    std::lock_guard<std::mutex> lock(m_lock);
    m_result = std::move(result);
}

// Appends to `into`. Rows are taken and the posted flag cleared under one lock, so a page added
// afterwards posts anew. `result` is written only on true, and is moved out once: a later call
// returns true again with an empty one.
bool ViewListing::Take(std::vector<ListedRow>& into, Result& result) {
    std::lock_guard<std::mutex> lock(m_lock);
    into.reserve(into.size() + m_ready.size());
    for (ListedRow& row : m_ready) into.push_back(std::move(row));
    m_ready.clear();
    m_posted = false;
    if (!m_finished) return false;
    result = std::move(m_result);
    m_result = Result{};
    return true;
}

// ---- kept listings --------------------------------------------------------------------------

KeptListings& KeptListings::Instance() noexcept {
    static KeptListings kept;
    return kept;
}

bool KeptListings::Find(const std::wstring& folderPath, std::vector<unique_pidl>& rows) {
    const CPidlManager pidls;
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = std::find_if(m_kept.begin(), m_kept.end(), [&](const Kept& k) { return k.path == folderPath; });
    // With A, B, C kept, finding A leaves B, C, A; the match is then at the back.
    if (found == m_kept.end()) return false;
    // Used now: it goes last among those to be dropped.
    std::rotate(found, found + 1, m_kept.end());
    const Kept& kept = m_kept.back();
    std::vector<unique_pidl> copies;
    copies.reserve(kept.pidls.size());
    for (const unique_pidl& pidl : kept.pidls) {
        unique_pidl copy(pidls.Copy(pidl.get()));
        // `rows` is replaced only after every copy succeeded, so on false the caller's rows are
        // unchanged.
        if (!copy) return false;
        copies.push_back(std::move(copy));
    }
    rows.swap(copies);
    return true;
}

void KeptListings::Keep(const std::wstring& folderPath, std::vector<unique_pidl> rows) {
    // Done before the lock is taken, since Forget locks the same non-recursive mutex. The older
    // listing goes even if the new one is too large to keep.
    Forget(folderPath);
    if (rows.size() > kMostRows) return;
    Kept kept;
    kept.path = folderPath;
    kept.pidls = std::move(rows);
    std::vector<Kept> dropped;   // freed outside the lock
    std::lock_guard<std::mutex> lock(m_lock);
    m_rows += kept.pidls.size();
    m_kept.push_back(std::move(kept));
    // If the limit were 100, adding 40 rows to listings of 60 and 30 makes 130; dropping the
    // oldest leaves 70. The newest, at the back, always stays.
    while (m_rows > kMostRows && m_kept.size() > 1) {
        m_rows -= m_kept.front().pidls.size();
        dropped.push_back(std::move(m_kept.front()));
        m_kept.erase(m_kept.begin());
    }
}

void KeptListings::Forget(const std::wstring& folderPath) {
    // Declared before the lock, so it is destroyed after the unlock and the rows are freed without
    // blocking others. Clear does the same.
    Kept gone;
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_kept.begin(); it != m_kept.end(); ++it) {
        if (it->path != folderPath) continue;
        // Subtracted before the move, which would leave no size to read.
        m_rows -= it->pidls.size();
        gone = std::move(*it);
        m_kept.erase(it);
        return;
    }
}

void KeptListings::Clear() {
    std::vector<Kept> gone;
    std::lock_guard<std::mutex> lock(m_lock);
    gone.swap(m_kept);
    m_rows = 0;
}

size_t KeptListings::RowCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_rows;
}

}  // namespace tarven
