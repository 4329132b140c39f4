// The S3 store: the account is an S3-compatible endpoint (AWS S3, MinIO, Ceph RGW, ...), reached
// through the S3 client in s3/. Buckets are buckets; folders are the common prefixes of a "/"
// listing and "name/" marker objects, listed once; files are objects.
#pragma once

#include "Journal.h"
#include "Settings.h"
#include "Store.h"

#include "S3Client.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

namespace tarven::companion {

struct S3StoreOptions {
    std::wstring endpoint;              // empty: AWS
    std::wstring region = L"us-east-1";
    std::wstring profile;               // empty: environment, AWS_PROFILE, "default"
    // For tests: an explicit key instead of the standard places.
    std::optional<s3::Credentials> credentials;
    s3::ClientConfig client;            // transfer tuning; endpoint and region are taken from above
    // How long a folder's listing is answered again without asking S3; 0 turns the cache off. The
    // store's own changes are put into the kept listings at once (without making them younger);
    // changes made elsewhere show after this time at the latest.
    int listingCacheSeconds = 10;
};

// One item of a "/" listing as S3 gives it, in S3's order (by the key's UTF-8 bytes): an object
// (the folder's own marker among them), or a common prefix standing for a folder.
struct S3StoreItem {
    std::wstring key;
    bool prefix = false;
    uint64_t size = 0;
    FILETIME lastModified{};
    std::wstring etag;
};

class S3Store final : public Store {
public:
    // Throws StoreError when the credentials or the endpoint are unusable.
    S3Store(const S3StoreOptions& options, Settings& settings);
    // Uploads still open on the server stay recorded: the next start aborts them.
    ~S3Store() override;

    // Where the store talks to and as whom (never the secret).
    std::wstring Describe() const { return m_client.Describe(); }

    ListPage List(const S3Path& dir, int cursor, const PageLimits& limits) override;
    std::optional<Entry> Stat(const S3Path& path) override;
    void Walk(const S3Path& dir, const std::function<void(const S3Path&, const Entry&)>& visit) override;
    void CreateBucket(const std::wstring& name) override;
    void CreateFolder(const S3Path& path) override;
    void PutFile(const std::wstring& localFile, const S3Path& key, Progress* progress) override;
    void GetFile(const S3Path& key, const std::wstring& localFile, Progress* progress) override;
    bool PutFileIfUnchanged(const std::wstring& localFile, const S3Path& key, const std::wstring& etag,
                            Progress* progress) override;
    void CopyObject(const S3Path& from, const S3Path& to, Progress* progress) override;
    void DeleteObjects(const std::vector<S3Path>& keys,
                       const std::function<void(const S3Path&, const std::wstring&)>& failed) override;
    void DeleteFolder(const S3Path& path) override;
    void DeleteBucket(const std::wstring& name) override;
    bool IsExternalBucket(const std::wstring& name) override { return IsExternal(name); }
    Acl GetAcl(const S3Path& path) override;
    void PutCannedAcl(const S3Path& path, CannedAcl acl) override;
    std::wstring ExternalBucketPrompt() override;
    std::wstring AddExternalBucket(const std::wstring& userText) override;
    std::wstring Identity() override { return m_client.Identity(); }
    std::wstring Url(const S3Path& path) override;
    void CloudFront(const std::vector<S3Path>& items) override;
    // S3StoreProperties.cpp
    std::wstring Location() override;
    ObjectFacts Facts(const S3Path& object) override;
    std::optional<BucketFacts> FactsOfBucket(const std::wstring& bucket) override;
    bool KeepsMetadata() override { return true; }
    void ChangeMetadata(const S3Path& object, const MetadataChange& change) override;
    bool MakesLinks() override { return true; }
    std::wstring ShareLink(const S3Path& object, unsigned seconds) override;

    bool AbortUnfinishedUpload(const std::wstring& endpoint, const std::string& bucket, const std::string& key,
                               const std::string& uploadId) override;

    // What the store has asked S3 for so far: every ListObjects and ListBuckets request (listings,
    // look-aheads, the checks a change makes) and every HEAD a change makes to learn what S3 keeps.
    struct Counters {
        uint64_t listRequests = 0;
        uint64_t heads = 0;
    };
    Counters Count() const noexcept { return {m_listRequests.load(), m_heads.load()}; }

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
    struct KeptBuckets {
        std::vector<s3::BucketInfo> owned;
        std::chrono::steady_clock::time_point read;
        bool stale = false;
    };

    ListPage ListRoot(int cursor, const PageLimits& limits);
    ListPage ListBucket(const S3Path& dir, int cursor, const PageLimits& limits);
    bool IsExternal(const std::wstring& bucket) const;
    bool Fresh(const std::chrono::steady_clock::time_point& read) const;
    // One S3 page of the "/" listing of prefix, counted.
    s3::Status FetchChunk(const std::wstring& bucket, const std::wstring& prefix, int pageSize,
                          const std::wstring& token, s3::ListPage* page);
    // Answer `cursor` of listing (its chunk present), and where the next one starts. Under m_cacheLock.
    ListPage Serve(Listing& listing, Cut& cut, int cursor);
    // Puts a fetched chunk into listing at index (appended or fetched again); under m_cacheLock.
    void PutChunk(Listing& listing, size_t index, const std::wstring& startToken, s3::ListPage&& page,
                  uint64_t generation);
    // Keeps the kept listings within their bounds, letting the oldest go first; under m_cacheLock.
    void Trim(const std::shared_ptr<Listing>& serving);
    // A listing a new reading may be served from and a change may be put into; under m_cacheLock.
    bool Usable(const std::shared_ptr<Listing>& listing) const;
    // Every current listing of bucket (any folder, any page size); under m_cacheLock.
    template <class F>
    void ForEachListing(const std::wstring& bucket, F&& visit);
    // Puts item into a whole listing (replacing one of its key), or takes the item of key out;
    // the pages after it are cut again as S3 would cut them. Under m_cacheLock.
    static void Upsert(Listing& listing, Item item);
    static void Erase(Listing& listing, const std::wstring& key, bool prefix);
    static void EraseObjects(Listing& listing, const std::set<std::wstring>& keys);
    static void Rebuild(Listing& listing, size_t fromChunk, std::vector<Item> tail);
    static void Recut(Listing& listing, size_t fromChunk, std::vector<Item> tail);
    s3::Status ListObjects(const std::wstring& bucket, const std::wstring& prefix, const std::wstring& delimiter,
                           const std::wstring& token, int maxKeys, s3::ListPage* page);
    void InvalidateLocked(const std::wstring& bucket, const std::wstring& key, bool root);

    // The store's own changes. Each runs inside a ChangeScope of its bucket: changes of one bucket
    // that overlap in time are not put into the kept listings (the order S3 applied them in is
    // unknown), those listings are read again instead.
    class ChangeScope {
    public:
        ChangeScope(S3Store& store, std::wstring bucket);
        ~ChangeScope();
        ChangeScope(const ChangeScope&) = delete;
        ChangeScope& operator=(const ChangeScope&) = delete;
        // True when another change of the bucket ran during this one (asked at its end).
        bool Overlapped();

    private:
        S3Store& m_store;
        std::wstring m_bucket;
        uint64_t m_startedBefore = 0;
        bool m_overlapped = false;
    };
    struct InFlight {
        int running = 0;
        uint64_t started = 0;
    };
    // An object (or a folder's marker) put at key: it, or the folder leading to it, appears in the
    // kept listings above it. object is what a listing shows for it (its HEAD); nothing for a marker.
    void Added(ChangeScope& scope, const std::wstring& bucket, const std::wstring& key, bool needsHead);
    // Objects (or markers) deleted: they go, and so does every folder left with nothing in it.
    void Removed(ChangeScope& scope, const std::wstring& bucket, const std::vector<std::wstring>& keys);
    bool ShowsObject(const std::wstring& bucket, const std::wstring& key);   // under m_cacheLock
    // Marks every kept listing a change of key in bucket can have made stale, for when the change's
    // outcome is not known: the listings of the folders above it and below it. An empty key is the
    // whole bucket; root also the list of buckets.
    void Invalidate(const std::wstring& bucket, const std::wstring& key, bool root = false);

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
    uint64_t CacheGeneration();

    Settings& m_settings;
    s3::S3Client m_client;
    std::wstring m_endpoint;
    // The journal's records of the multipart uploads open on the server, by upload id.
    std::mutex m_uploadsLock;
    std::map<std::string, JournalRecord> m_openUploads;
    std::atomic<uint64_t> m_listRequests{0};
    std::atomic<uint64_t> m_heads{0};
    const std::chrono::seconds m_cacheLifetime;
    std::mutex m_cacheLock;
    std::map<FolderKey, Slot> m_listings;
    std::optional<KeptBuckets> m_buckets;
    std::map<std::wstring, InFlight> m_inFlight;
    // Counts the store's own changes as they are put into the kept listings: a page read from S3
    // while one was put in may not show it, so it is not kept as whole.
    uint64_t m_generation = 0;
    // Declared after the client: destroyed first, each waiting for its request to end.
    std::mutex m_prefetchLock;
    std::map<PrefetchKey, Prefetch> m_prefetches;
};

}  // namespace tarven::companion
