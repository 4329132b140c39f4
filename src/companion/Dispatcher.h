// Turns one request into one answer: reads it, checks that it has its command's form, carries it
// out against the store (asking the user through the companion's dialogs where the command needs
// it) and writes the answer. Every failure becomes a refusal that says what was wrong.
#pragma once

#include "OpenCache.h"
#include "Request.h"
#include "Settings.h"
#include "Store.h"
#include "TransferQueue.h"
#include "protocol/Vocabulary.h"

#include <windows.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tarven::companion {

// "/$/" followed by the components; a directory path may end in "/". Throws RequestError for a
// text that is not such a path.
S3Path ParseS3ItemPath(const std::wstring& text);
S3Path ParseS3DirPath(const std::wstring& text);

// Requests may arrive on several threads at once (one per connection).
class Dispatcher {
public:
    // Transfers run side by side up to the settings' ParallelTransfers, read here once.
    // The cache of opened files (and its watch of the copies) starts here too.
    Dispatcher(Store& store, Settings& settings, int pageSize);

    // The answer text for a request text. Never throws.
    std::wstring Handle(const std::wstring& requestText) noexcept;
    // The transfers (their window opens from the notification-area icon).
    TransferQueue& Transfers() noexcept { return m_transfers; }

private:
    // One listing page's answer, and the page after it (0 on the last).
    struct PageAnswer {
        std::wstring text;
        int next = 0;
    };
    PageAnswer MakePage(const S3Path& dir, int page);
    // The extension asks for page n + 1 as soon as it has read page n; the next page is made
    // meanwhile, so that the two sides work at the same time instead of taking turns.
    void Prepare(const S3Path& dir, int page);
    std::shared_future<PageAnswer> TakePrepared(const std::wstring& dir, int page);
    void DropPrepared() noexcept;

    std::wstring Dispatch(const Request& request);
    std::wstring List(const Request& request);
    std::wstring Upload(const Request& request);
    // toPC: S3ToPC; else S3ToS3, or S3Move when move.
    std::wstring Transfer(const Request& request, bool toPC, bool move = false);
    std::wstring Rename(const Request& request);
    std::wstring MkDir(const Request& request);
    std::wstring ReadAcl(const Request& request);
    std::wstring Open(const Request& request);
    // S3Delete, S3WriteACL, S3ExternalBuckets, S3Display, S3CloudFront and Synch.
    std::wstring ItemListCommand(const Request& request, CommandId command);
    std::wstring NewFolderName(const Request& request);

    Store& m_store;
    Settings& m_settings;
    int m_pageSize;
    // Its retries use the store: it goes before anything they touch.
    TransferQueue m_transfers;
    // Its downloads and uploads go through the queue: it goes before the queue. Empty when the
    // cache could not be started (S3Open then says so).
    std::unique_ptr<OpenCache> m_open;

    struct Prepared {
        std::shared_future<PageAnswer> answer;
        ULONGLONG made = 0;
    };
    std::mutex m_preparedMutex;
    // Last, so that it goes first: its pages still being made are waited for while the rest of
    // the dispatcher is alive.
    std::map<std::pair<std::wstring, int>, Prepared> m_prepared;
};

}  // namespace tarven::companion
