// A view's listing of its folder, read page by page on a thread of the extension's own, so that
// the window shows the first rows while the rest are still coming and never waits for the
// companion. The view and the reading thread share this object: the thread puts each page's
// identifiers here and posts the view window a message; the view takes them on its own thread.
// A view that goes (closed, refreshed, navigated away from) stops the listing: its exchange ends
// at once and nothing more is posted.
//
// The work on the whole folder is the thread's too: once the last page is in, it sorts the rows
// by name exactly as the view's sort would (the folder's own comparison, the same stable sort),
// keeps them for the next opening, and, for a folder whose rows are already shown, tells whether
// anything changed. The window thread then only puts the rows in their places.
//
// Kept listings: the last complete listing of every folder path the process showed, sorted by
// name, so that a folder opened again shows its rows at once while it is read again behind them.
#pragma once

#include "module/Common.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarven {

// One listed row: its identifier and whether the companion listed it as a bucket or folder (the
// order rows are handed out in before the view sorts them: those first, then the others).
struct ListedRow {
    unique_pidl pidl;
    bool folderLike = false;
};

class ViewListing {
public:
    // Starts reading `folderPath` ("/$/" or "bucket/folder"); each time rows are ready (and once
    // at the end) `message` is posted to `notify` unless an earlier one is still unanswered.
    // `growing`: the view shows the rows as they come (an empty list); otherwise it shows rows
    // already and wants the new ones only at the end. Null when no thread could be had.
    static std::shared_ptr<ViewListing> Start(const std::wstring& folderPath, HWND notify, UINT message,
                                              bool growing);

    ~ViewListing();
    ViewListing(const ViewListing&) = delete;
    ViewListing& operator=(const ViewListing&) = delete;

    // What the end of a listing hands the view.
    struct Result {
        bool complete = false;   // it ran to its last page
        // Growing: the place of each row in the final order, as the index of its arrival.
        std::vector<uint32_t> order;
        // Not growing: every row in the final order.
        std::vector<unique_pidl> rows;
    };

    // Moves the rows read since the last call to the end of `into` (growing only); true once
    // the listing is over, with its result in `result` (given once).
    bool Take(std::vector<ListedRow>& into, Result& result);
    // The view no longer wants the rows.
    void Stop() noexcept;

    const std::wstring& FolderPath() const noexcept { return m_path; }
    size_t RowsRead() const noexcept { return m_read.load(); }

private:
    ViewListing(std::wstring folderPath, HWND notify, UINT message, bool growing);
    void Run();
    void Finish(std::vector<ListedRow>& all, bool complete);
    void Notify();

    const std::wstring m_path;
    const HWND m_notify;
    const UINT m_message;
    const bool m_growing;
    unique_handle m_stop;
    std::atomic<size_t> m_read{0};

    std::mutex m_lock;   // what follows
    std::vector<ListedRow> m_ready;
    bool m_posted = false;
    bool m_finished = false;
    Result m_result;
};

// The kept listings of this process: copies of the rows of a folder's last complete listing,
// sorted by name. Bounded in rows; the folder shown longest ago goes first.
class KeptListings {
public:
    static KeptListings& Instance() noexcept;

    // Copies of the kept rows of a folder path, in their order; false when none is kept.
    bool Find(const std::wstring& folderPath, std::vector<unique_pidl>& rows);
    // Keeps these rows (taken over) for the path.
    void Keep(const std::wstring& folderPath, std::vector<unique_pidl> rows);
    void Forget(const std::wstring& folderPath);
    void Clear();
    size_t RowCount() const;

    // At most this many rows are kept for all folders together.
    static constexpr size_t kMostRows = 250000;

private:
    struct Kept {
        std::wstring path;
        std::vector<unique_pidl> pidls;
    };
    mutable std::mutex m_lock;
    std::vector<Kept> m_kept;   // the one used last at the back
    size_t m_rows = 0;
};

}  // namespace tarven
