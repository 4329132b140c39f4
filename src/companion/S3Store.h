// The S3 store: the account is an S3-compatible endpoint (AWS S3, MinIO, Ceph RGW, ...), reached
// through the S3 client in s3/. Buckets are buckets; folders are the common prefixes of a "/"
// listing and "name/" marker objects, listed once; files are objects.
#pragma once

#include "Journal.h"
#include "ListingCache.h"
#include "Settings.h"
#include "Store.h"

#include "S3Client.h"

#include <atomic>
#include <map>
#include <mutex>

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

class S3Store final : public Store, private ListingSource {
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
    using ChangeScope = ListingCache::ChangeScope;

    ListPage ListRoot(int cursor, const PageLimits& limits);
    ListPage ListBucket(const S3Path& dir, int cursor, const PageLimits& limits);
    bool IsExternal(const std::wstring& bucket) const;
    // Every ListObjects of the store, counted.
    s3::Status ListObjects(const std::wstring& bucket, const std::wstring& prefix, const std::wstring& delimiter,
                           const std::wstring& token, int maxKeys, s3::ListPage* page);
    // ListingSource: what the kept listings ask of S3, counted.
    s3::Status ListFolderPage(const std::wstring& bucket, const std::wstring& prefix, int pageSize,
                              const std::wstring& token, s3::ListPage* page) override;
    s3::Status HeadItem(const std::wstring& bucket, const std::wstring& key, S3StoreItem* item) override;
    s3::Status FolderEmpty(const std::wstring& bucket, const std::wstring& folder, bool* empty) override;

    Settings& m_settings;
    s3::S3Client m_client;
    std::wstring m_endpoint;
    // The journal's records of the multipart uploads open on the server, by upload id.
    std::mutex m_uploadsLock;
    std::map<std::string, JournalRecord> m_openUploads;
    std::atomic<uint64_t> m_listRequests{0};
    std::atomic<uint64_t> m_heads{0};
    // Declared after the client and the counters: destroyed first, waiting for the pages it asked
    // for ahead.
    ListingCache m_cache;
};

}  // namespace tarven::companion
