// The S3 store's kept listings: each folder's "/" listing as read from S3, page by page, kept for
// a while and answered from again; the next S3 page asked for ahead while the extension reads the
// current one; the list of buckets; and the store's own changes put into the kept listings at
// once (without making them younger), so that a folder shows what the store just did without
// being read again. Changes made elsewhere show after the cache's lifetime at the latest.
//
// The cache reaches S3 only through a ListingSource, which the store implements and counts.
#pragma once

#include "Store.h"

#include "S3Client.h"

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

namespace tarven::companion {

// What S3 answered, as the store's error, naming the item it was about: the one form in which
// the S3 store and its listing cache report a failed request.
[[noreturn]] inline void Fail(const s3::Status& status, const S3Path& path) {
    throw StoreError(status.Text() + L" (" + path.Display() + L")");
}

inline void Check(const s3::Status& status, const S3Path& path) {
    if (!status.ok()) Fail(status, path);
}

// One item of a "/" listing as S3 gives it, in S3's order (by the key's UTF-8 bytes): an object
// (the folder's own marker among them), or a common prefix standing for a folder.
struct S3StoreItem {
    std::wstring key;
    bool prefix = false;
    uint64_t size = 0;
    FILETIME lastModified{};
    std::wstring etag;
};

// S3's "2024-05-01T10:20:30.000Z" as a FILETIME; zero when it is not that form.
FILETIME ParseIsoTime(const std::wstring& text);

// What the cache asks of S3. Called from the cache's own threads too (the pages asked for ahead).
class ListingSource {
public:
    virtual ~ListingSource() = default;
    // One S3 page of the "/" listing of prefix (ListObjects with delimiter "/").
    virtual s3::Status ListFolderPage(const std::wstring& bucket, const std::wstring& prefix, int pageSize,
                                      const std::wstring& token, s3::ListPage* page) = 0;
    // What a listing shows for the object at key, as S3 keeps it (its HEAD).
    virtual s3::Status HeadItem(const std::wstring& bucket, const std::wstring& key, S3StoreItem* item) = 0;
    // Whether anything is left under the folder prefix (a listing of one key, no delimiter).
    virtual s3::Status FolderEmpty(const std::wstring& bucket, const std::wstring& folder, bool* empty) = 0;
};

class ListingCache {
public:
    // lifetimeSeconds 0 turns the cache off (every answer is read from S3; nothing is asked ahead).
    // source outlives the cache.
    ListingCache(int lifetimeSeconds, ListingSource& source);
    // Waits for the pages asked for ahead.
    ~ListingCache();
    ListingCache(const ListingCache&) = delete;
    ListingCache& operator=(const ListingCache&) = delete;

    // Answer `cursor` of the listing of the folder prefix ("" for the bucket, else "a/b/") of
    // bucket, pageSize S3 keys to a page. Page 0 begins a reading; a later page continues the
    // reading that handed its number out, or is refused. dir names the folder in the refusals.
    // Throws StoreError.
    ListPage List(const std::wstring& bucket, const std::wstring& prefix, int pageSize, int cursor,
                  const PageLimits& limits, const S3Path& dir);

    // The list of buckets, while one is kept young; else nothing.
    std::optional<std::vector<s3::BucketInfo>> KeptBuckets();
    // Counts the store's own changes; read before a list of buckets is asked for and given back
    // with it to KeepBuckets, so that one read while a change was put in is not kept as whole.
    uint64_t Generation();
    void KeepBuckets(std::vector<s3::BucketInfo> buckets, std::chrono::steady_clock::time_point read,
                     uint64_t generation);

    // The store's own changes. Each runs inside a ChangeScope of its bucket: changes of one bucket
    // that overlap in time are not put into the kept listings (the order S3 applied them in is
    // unknown), those listings are read again instead.
    class ChangeScope {
    public:
        ChangeScope(ListingCache& cache, std::wstring bucket);
        ~ChangeScope();
        ChangeScope(const ChangeScope&) = delete;
        ChangeScope& operator=(const ChangeScope&) = delete;

    private:
        friend class ListingCache;
        // True when another change of the bucket ran during this one (asked at its end, under the
        // cache's lock).
        bool Overlapped();

        ListingCache& m_cache;
        std::wstring m_bucket;
        uint64_t m_startedBefore = 0;
        bool m_overlapped = false;
    };

    // An object (or a folder's marker) put at key: it, or the folder leading to it, appears in the
    // kept listings above it. needsHead: what a listing shows for it is asked for (HeadItem) when a
    // kept listing shows it; a marker needs none.
    void Added(ChangeScope& scope, const std::wstring& bucket, const std::wstring& key, bool needsHead);
    // Objects (or markers) deleted: they go, and so does every folder left with nothing in it.
    void Removed(ChangeScope& scope, const std::wstring& bucket, const std::vector<std::wstring>& keys);
    // Marks every kept listing a change of key in bucket can have made stale, for when the change's
    // outcome is not known: the listings of the folders above it and below it. An empty key is the
    // whole bucket; root also the list of buckets.
    void Invalidate(const std::wstring& bucket, const std::wstring& key, bool root = false);
    // A bucket made: the listings of an earlier bucket of that name go. True when a list of buckets
    // is kept young, which then wants the new one's entry (BucketCreated).
    bool BucketMade(const std::wstring& name);
    // The new bucket's entry as the list of buckets gave it; nothing when it could not be read.
    void BucketCreated(ChangeScope& scope, const std::wstring& name, const std::optional<s3::BucketInfo>& info);
    // A bucket deleted (deleted true) or a delete whose outcome is not known (false).
    void BucketDeleted(ChangeScope& scope, const std::wstring& name, bool deleted);

private:
    using Item = S3StoreItem;
    // One S3 page of a listing: the items S3 answered for one request of pageSize keys, and the
    // entries they show. data is empty once a listing too large to keep let it go.
    struct Chunk {
        std::wstring startToken;   // the continuation token that asked for it ("" for the first)
        std::chrono::steady_clock::time_point fetched;
        std::shared_ptr<const std::vector<Item>> items;
        std::shared_ptr<const std::vector<Entry>> entries;
    };
    // Where each answer page starts, for one answer length bound: (chunk, entries before it).
    struct Cut {
        PageLimits limits;
        std::vector<std::pair<size_t, size_t>> starts;
    };
    // A folder's listing as read from S3, page by page, and kept: answers are cut from it, and
    // the store's own changes are put into it in place once it is whole.
    struct Listing {
        std::wstring prefix;
        int pageSize = 1000;
        std::vector<Chunk> chunks;
        bool complete = false;          // the last chunk is S3's last page
        std::wstring nextToken;         // when not complete
        // Never served to a new reading nor changed in place again: one of the store's own
        // changes touched the folder while it was being read, or it was let go in part.
        bool stale = false;
        bool changed = false;           // changes were put into it: its chunks are no longer S3's pages
        bool paged = true;              // the server paged it as S3 does (see PutChunk)
        std::chrono::steady_clock::time_point read;   // when its first page was asked for
        // When its last page came: a whole listing's age counts from here, so that one that took
        // longer than the cache's lifetime to read is still served again while young.
        std::chrono::steady_clock::time_point completed;
        // The time its age counts from: completed once it is whole, read while it is being read.
        std::chrono::steady_clock::time_point Since() const { return complete ? completed : read; }
        size_t itemCount = 0;           // items held, for the bound on all kept listings
        std::map<size_t, Cut> cuts;     // by the answers' length bound
    };
    using FolderKey = std::tuple<std::wstring, std::wstring, int>;  // bucket, prefix, page size
    // The newest listing of a folder, and the one it replaced, which readers that began on it
    // finish on.
    struct Slot {
        std::shared_ptr<Listing> current, previous;
    };
    // The account's own buckets as ListBuckets gave them; external buckets come from the settings
    // each time.
    struct KeptBucketList {
        std::vector<s3::BucketInfo> owned;
        std::chrono::steady_clock::time_point read;
        bool stale = false;
    };
    struct InFlight {
        int running = 0;
        uint64_t started = 0;
    };

    bool Fresh(const std::chrono::steady_clock::time_point& read) const;
    // Answer `cursor` of listing (its chunk present), and where the next one starts. Under m_lock.
    ListPage Serve(Listing& listing, Cut& cut, int cursor);
    // Puts a fetched chunk into listing at index (appended or fetched again); under m_lock.
    void PutChunk(Listing& listing, size_t index, const std::wstring& startToken, s3::ListPage&& page,
                  uint64_t generation);
    // Keeps the kept listings within their bounds, letting the oldest go first; under m_lock.
    void Trim(const std::shared_ptr<Listing>& serving);
    // A listing a new reading may be served from and a change may be put into; under m_lock.
    bool Usable(const std::shared_ptr<Listing>& listing) const;
    // Every current listing of bucket (any folder, any page size); under m_lock.
    template <class F>
    void ForEachListing(const std::wstring& bucket, F&& visit);
    // Puts item into a whole listing (replacing one of its key), or takes the item of key out;
    // the pages after it are cut again as S3 would cut them. Under m_lock.
    static void Upsert(Listing& listing, Item item);
    static void Erase(Listing& listing, const std::wstring& key, bool prefix);
    static void EraseObjects(Listing& listing, const std::set<std::wstring>& keys);
    static void Rebuild(Listing& listing, size_t fromChunk, std::vector<Item> tail);
    static void Recut(Listing& listing, size_t fromChunk, std::vector<Item> tail);
    void InvalidateLocked(const std::wstring& bucket, const std::wstring& key, bool root);
    bool ShowsObject(const std::wstring& bucket, const std::wstring& key);   // under m_lock

    // The S3 page after the one just answered, asked for while the extension reads that one. A
    // page fetched before any change of the store's own is never used (see m_generation).
    using PrefetchKey = std::tuple<std::wstring, std::wstring, int, std::wstring>;  // bucket, prefix, page size, token
    struct Fetched {
        s3::Status status;
        s3::ListPage page;
    };
    struct Prefetch {
        std::future<Fetched> result;
        uint64_t generation = 0;
        std::chrono::steady_clock::time_point started;
    };
    void StartPrefetch(const PrefetchKey& key);
    bool TakePrefetched(const PrefetchKey& key, Fetched* fetched);

    ListingSource& m_source;
    const std::chrono::seconds m_lifetime;
    std::mutex m_lock;
    std::map<FolderKey, Slot> m_listings;
    std::optional<KeptBucketList> m_buckets;
    std::map<std::wstring, InFlight> m_inFlight;
    // Counts the store's own changes as they are put into the kept listings: a page read from S3
    // while one was put in may not show it, so it is not kept as whole.
    uint64_t m_generation = 0;
    // Declared last: destroyed first, each waiting for its request to end.
    std::mutex m_prefetchLock;
    std::map<PrefetchKey, Prefetch> m_prefetches;
};

}  // namespace tarven::companion
