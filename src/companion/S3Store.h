// The S3 store: the account is an S3-compatible endpoint (AWS S3, MinIO, Ceph RGW, ...), reached
// through the S3 client in s3/. Buckets are buckets; folders are the common prefixes of a "/"
// listing and "name/" marker objects, listed once; files are objects.
#pragma once

#include "Journal.h"
#include "Settings.h"
#include "Store.h"

#include "S3Client.h"

#include <chrono>
#include <future>
#include <memory>
#include <map>
#include <mutex>
#include <tuple>

namespace tarven::companion {

struct S3StoreOptions {
    std::wstring endpoint;              // empty: AWS
    std::wstring region = L"us-east-1";
    std::wstring profile;               // empty: environment, AWS_PROFILE, "default"
    // For tests: an explicit key instead of the standard places.
    std::optional<s3::Credentials> credentials;
    s3::ClientConfig client;            // transfer tuning; endpoint and region are taken from above
    // How long a listing page is answered again without asking S3; 0 turns the cache off. The
    // store's own changes drop what they make stale at once; changes made elsewhere show after
    // this time at the latest.
    int listingCacheSeconds = 10;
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
    std::wstring Url(const S3Path& path) override;
    void CloudFront(const std::vector<S3Path>& items) override;

    bool AbortUnfinishedUpload(const std::wstring& endpoint, const std::string& bucket, const std::string& key,
                               const std::string& uploadId) override;

private:
    // Where page `cursor` of a listing starts: the continuation token of the S3 page that holds
    // its first entry, and how many entries of that S3 page earlier pages took (a page ends early
    // when its answer would grow too long). "More" is an integer towards the extension; the
    // positions behind the numbers are kept here for a while.
    using TokenKey = std::tuple<std::wstring, std::wstring, int, int>;  // bucket, prefix, page size, cursor
    struct PagePosition {
        std::wstring token;
        size_t skip = 0;
    };
    struct KeptToken {
        PagePosition position;
        std::chrono::steady_clock::time_point kept;
    };
    bool FindToken(const TokenKey& key, PagePosition* position);
    void KeepToken(const TokenKey& key, const PagePosition& position);

    ListPage ListRoot(int cursor, const PageLimits& limits);
    ListPage ListBucket(const S3Path& dir, int cursor, const PageLimits& limits);
    bool IsExternal(const std::wstring& bucket) const;

    // Listing pages answered a moment ago, so that opening the same folder again soon (Explorer
    // lists a folder more than once as it opens) does not go to S3 again. The root is bucket "".
    using CacheKey = std::tuple<std::wstring, std::wstring, int, size_t, int>;  // bucket, prefix, page size, cost bound, cursor
    struct CachedPage {
        ListPage page;
        std::chrono::steady_clock::time_point kept;
    };
    bool FindCached(const CacheKey& key, ListPage* page);
    // Keeps page unless a change was made since generation was read: a listing that was under way
    // while the store changed the folder may already be stale.
    void KeepCached(const CacheKey& key, const ListPage& page, uint64_t generation);
    uint64_t CacheGeneration();
    // Drops every kept listing a change of key in bucket can have made stale: the listings of the
    // folders above it (where it, or a folder leading to it, appears) and of the folders below it
    // (a folder's marker). An empty key is the whole bucket; root also drops the list of buckets.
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

    // The entries of an S3 page that holds more than one answer's worth (S3 answers up to 1000
    // keys; an answer holds what fits its length bound), kept so that the listing's next pages
    // are cut from what was read instead of asking S3 for the same page again. Keyed like a
    // look-ahead; one kept before any change of the store's own is never used.
    struct HeldPage {
        std::shared_ptr<const std::vector<Entry>> entries;
        bool truncated = false;
        std::wstring nextToken;
        uint64_t generation = 0;
        std::chrono::steady_clock::time_point kept;
    };
    void Hold(const PrefetchKey& key, HeldPage page);
    bool FindHeld(const PrefetchKey& key, HeldPage* page);
    void Release(const PrefetchKey& key);

    Settings& m_settings;
    s3::S3Client m_client;
    std::wstring m_endpoint;
    // The journal's records of the multipart uploads open on the server, by upload id.
    std::mutex m_uploadsLock;
    std::map<std::string, JournalRecord> m_openUploads;
    std::mutex m_tokenLock;
    std::map<TokenKey, KeptToken> m_tokens;
    const std::chrono::seconds m_cacheLifetime;
    std::mutex m_cacheLock;
    std::map<CacheKey, CachedPage> m_cache;
    uint64_t m_generation = 0;
    // Declared after the client: destroyed first, each waiting for its request to end.
    std::mutex m_prefetchLock;
    std::map<PrefetchKey, Prefetch> m_prefetches;
    std::mutex m_heldLock;
    std::map<PrefetchKey, HeldPage> m_held;
};

}  // namespace tarven::companion
