#include "view/ViewListing.h"

#include "folder/CPidlEnum.h"
#include "link/Background.h"
#include "link/FolderListing.h"
#include "link/Requests.h"
#include "pidl/PidlManager.h"

#include <algorithm>

namespace tarven {

std::shared_ptr<ViewListing> ViewListing::Start(const std::wstring& folderPath, HWND notify, UINT message) {
    std::shared_ptr<ViewListing> listing(new ViewListing(folderPath, notify, message));
    if (!listing->m_stop) return nullptr;
    std::shared_ptr<ViewListing> held = listing;
    if (!RunInBackground([held]() { held->Run(); })) return nullptr;
    return listing;
}

ViewListing::ViewListing(std::wstring folderPath, HWND notify, UINT message)
    : m_path(std::move(folderPath)),
      m_notify(notify),
      m_message(message),
      m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

ViewListing::~ViewListing() = default;

void ViewListing::Stop() noexcept {
    if (m_stop) SetEvent(m_stop.get());
}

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
    const HRESULT listed = ListFolderPages(
        request,
        [&](std::vector<ItemRecord>& page) {
            if (WaitForSingleObject(m_stop.get(), 0) == WAIT_OBJECT_0) return false;
            std::vector<ListedRow> rows;
            rows.reserve(page.size());
            for (const ItemRecord& entry : page) {
                if (!IsAddressableEntry(entry)) continue;
                unique_pidl pidl(pidls.Create(entry));
                if (!pidl) {
                    failed = true;
                    return false;
                }
                rows.push_back(ListedRow{std::move(pidl), IsFolderLikeEntry(entry)});
            }
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_ready.reserve(m_ready.size() + rows.size());
                for (ListedRow& row : rows) m_ready.push_back(std::move(row));
            }
            m_read += rows.size();
            Notify();
            return true;
        },
        m_stop.get());
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_finished = true;
        m_complete = SUCCEEDED(listed) && !failed && WaitForSingleObject(m_stop.get(), 0) != WAIT_OBJECT_0;
        m_posted = false;
    }
    Notify();
}

bool ViewListing::Take(std::vector<ListedRow>& into, bool* complete) {
    std::lock_guard<std::mutex> lock(m_lock);
    into.reserve(into.size() + m_ready.size());
    for (ListedRow& row : m_ready) into.push_back(std::move(row));
    m_ready.clear();
    m_posted = false;
    if (complete) *complete = m_complete;
    return m_finished;
}

// ---- kept listings --------------------------------------------------------------------------

KeptListings& KeptListings::Instance() noexcept {
    static KeptListings kept;
    return kept;
}

bool KeptListings::Find(const std::wstring& folderPath, std::vector<ListedRow>& rows) {
    const CPidlManager pidls;
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = std::find_if(m_kept.begin(), m_kept.end(), [&](const Kept& k) { return k.path == folderPath; });
    if (found == m_kept.end()) return false;
    // Used now: it goes last among those to be dropped.
    std::rotate(found, found + 1, m_kept.end());
    const Kept& kept = m_kept.back();
    std::vector<ListedRow> copies;
    copies.reserve(kept.pidls.size());
    for (size_t i = 0; i < kept.pidls.size(); ++i) {
        unique_pidl copy(pidls.Copy(kept.pidls[i].get()));
        if (!copy) return false;
        copies.push_back(ListedRow{std::move(copy), kept.folderLike[i]});
    }
    rows.swap(copies);
    return true;
}

void KeptListings::Keep(const std::wstring& folderPath, const std::vector<std::pair<LPCITEMIDLIST, bool>>& rows) {
    Forget(folderPath);
    if (rows.size() > kMostRows) return;
    const CPidlManager pidls;
    Kept kept;
    kept.path = folderPath;
    kept.pidls.reserve(rows.size());
    kept.folderLike.reserve(rows.size());
    for (const auto& [pidl, folderLike] : rows) {
        LPITEMIDLIST copy = pidls.Copy(pidl);
        if (!copy) return;
        kept.pidls.emplace_back(copy, TaskMemFree{});
        kept.folderLike.push_back(folderLike);
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_rows += kept.pidls.size();
    m_kept.push_back(std::move(kept));
    while (m_rows > kMostRows && m_kept.size() > 1) {
        m_rows -= m_kept.front().pidls.size();
        m_kept.erase(m_kept.begin());
    }
}

void KeptListings::Forget(const std::wstring& folderPath) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_kept.begin(); it != m_kept.end(); ++it) {
        if (it->path != folderPath) continue;
        m_rows -= it->pidls.size();
        m_kept.erase(it);
        return;
    }
}

void KeptListings::Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_kept.clear();
    m_rows = 0;
}

size_t KeptListings::RowCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_rows;
}

}  // namespace tarven
