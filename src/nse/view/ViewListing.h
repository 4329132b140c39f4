// A view's listing of its folder, read page by page on a thread of the extension's own, so that
// the window shows the first rows while the rest are still coming and never waits for the
// companion. The view and the reading thread share this object: the thread puts each page's
// identifiers here and posts the view window a message; the view takes them on its own thread.
// A view that goes (closed, refreshed, navigated away from) stops the listing: its exchange ends
// at once and nothing more is posted.
//
// Kept listings: the last complete listing of every folder path the process showed, so that a
// folder opened again shows its rows at once while it is read again behind them.
#pragma once

#include "module/Common.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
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
    // Null when no thread could be had.
    static std::shared_ptr<ViewListing> Start(const std::wstring& folderPath, HWND notify, UINT message);

    ~ViewListing();
    ViewListing(const ViewListing&) = delete;
    ViewListing& operator=(const ViewListing&) = delete;

    // Moves the rows read since the last call to the end of `into`; true once the listing is
    // over (every row has then been taken). `complete` tells whether it ran to its last page.
    bool Take(std::vector<ListedRow>& into, bool* complete = nullptr);
    // The view no longer wants the rows.
    void Stop() noexcept;

    const std::wstring& FolderPath() const noexcept { return m_path; }
    size_t RowsRead() const noexcept { return m_read.load(); }

private:
    ViewListing(std::wstring folderPath, HWND notify, UINT message);
    void Run();
    void Notify();

    const std::wstring m_path;
    const HWND m_notify;
    const UINT m_message;
    unique_handle m_stop;
    std::atomic<size_t> m_read{0};

    std::mutex m_lock;   // what follows
    std::vector<ListedRow> m_ready;
    bool m_posted = false;
    bool m_finished = false;
    bool m_complete = false;
};

// The kept listings of this process: copies of the rows in the order the companion gave them
// (folder-like rows marked). Bounded in rows; the folder shown longest ago goes first.
class KeptListings {
public:
    static KeptListings& Instance() noexcept;

    // Copies of the kept rows of a folder path; false when none is kept.
    bool Find(const std::wstring& folderPath, std::vector<ListedRow>& rows);
    // Keeps copies of the rows of a complete listing (each with its folder-likeness), in the
    // order given.
    void Keep(const std::wstring& folderPath, const std::vector<std::pair<LPCITEMIDLIST, bool>>& rows);
    void Forget(const std::wstring& folderPath);
    void Clear();
    size_t RowCount() const;

    // At most this many rows are kept for all folders together.
    static constexpr size_t kMostRows = 250000;

private:
    struct Kept {
        std::wstring path;
        std::vector<std::shared_ptr<const ITEMIDLIST>> pidls;
        std::vector<bool> folderLike;
    };
    mutable std::mutex m_lock;
    std::vector<Kept> m_kept;   // the one used last at the back
    size_t m_rows = 0;
};

}  // namespace tarven
