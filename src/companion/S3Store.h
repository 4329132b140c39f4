// The S3 store: the account is an S3-compatible endpoint (AWS S3, MinIO, Ceph RGW, ...), reached
// through the S3 client in s3/. Buckets are buckets; folders are the common prefixes of a "/"
// listing and "name/" marker objects, listed once; files are objects.
#pragma once

#include "Settings.h"
#include "Store.h"

#include "S3Client.h"

#include <chrono>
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
};

class S3Store final : public Store {
public:
    // Throws StoreError when the credentials or the endpoint are unusable.
    S3Store(const S3StoreOptions& options, Settings& settings);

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
    bool IsExternal(const std::wstring& bucket) const;

    Settings& m_settings;
    s3::S3Client m_client;
    std::mutex m_tokenLock;
    std::map<TokenKey, KeptToken> m_tokens;
};

}  // namespace tarven::companion
