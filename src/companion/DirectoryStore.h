// The directory store: a local folder is the account, its sub-folders are buckets, folders below
// them are S3 folders, files are objects. Every path from a request is mapped under the root (or
// under an external bucket's folder) only, after each component has been checked; nothing
// outside them is ever read or written.
#pragma once

#include "Settings.h"
#include "Store.h"

#include <map>
#include <mutex>

namespace tarven::companion {

class DirectoryStore final : public Store {
public:
    // root is created when missing. settings keeps the external buckets.
    DirectoryStore(std::wstring root, Settings& settings);

    ListPage List(const S3Path& dir, int cursor, const PageLimits& limits) override;
    std::optional<Entry> Stat(const S3Path& path) override;
    void Walk(const S3Path& dir, const std::function<void(const S3Path&, const Entry&)>& visit) override;
    void CreateBucket(const std::wstring& name) override;
    void CreateFolder(const S3Path& path) override;
    void PutFile(const std::wstring& localFile, const S3Path& key, Progress* progress) override;
    void GetFile(const S3Path& key, const std::wstring& localFile, Progress* progress) override;
    void CopyObject(const S3Path& from, const S3Path& to, Progress* progress) override;
    bool MoveInPlace(const S3Path& from, const S3Path& to, bool replace) override;
    bool NamesIgnoreCase() const override { return true; }
    void DeleteObjects(const std::vector<S3Path>& keys,
                       const std::function<void(const S3Path&, const std::wstring&)>& failed) override;
    void DeleteFolder(const S3Path& path) override;
    void DeleteBucket(const std::wstring& name) override;
    bool IsExternalBucket(const std::wstring& name) override;
    Acl GetAcl(const S3Path& path) override;
    void PutCannedAcl(const S3Path& path, CannedAcl acl) override;
    std::wstring ExternalBucketPrompt() override;
    std::wstring AddExternalBucket(const std::wstring& userText) override;
    std::wstring Identity() override { return L"directory " + m_root; }
    std::wstring Url(const S3Path& path) override;
    void CloudFront(const std::vector<S3Path>& items) override;
    // DirectoryStoreProperties.cpp: what the file has.
    std::wstring Location() override { return m_root; }
    ObjectFacts Facts(const S3Path& object) override;

    const std::wstring& Root() const noexcept { return m_root; }
    // The disk path of an item; throws StoreError for a path the store cannot hold.
    std::wstring Resolve(const S3Path& path) const;

private:
    // A folder's entries as a listing shows them, in name order.
    std::vector<Entry> ReadListing(const S3Path& dir);
    std::wstring BucketFolder(const std::wstring& bucket) const;
    std::wstring AclFile() const;
    void LoadAcls();
    void SaveAcls();   // m_aclMutex held
    void ForgetAcls(const S3Path& path);
    void MoveAcls(const S3Path& from, const S3Path& to);
    void CopyWithReplace(const std::wstring& from, const std::wstring& to, Progress* progress);
    void EnsureParents(const S3Path& key);

    std::wstring m_root;   // full path, no trailing backslash
    Settings& m_settings;
    std::mutex m_aclMutex;
    std::map<std::wstring, CannedAcl> m_acls;   // "bucket/key" -> canned ACL; absent is private

    // The listings under way: what page 0 read, cut into pages, until the last page is served.
    struct Listing {
        std::vector<Entry> entries;
        std::vector<size_t> pageStarts;   // the first entry of each page
        int maxEntries = 0;
        size_t maxCost = 0;
        ULONGLONG lastUsed = 0;
    };
    std::mutex m_listingMutex;
    std::map<std::wstring, Listing> m_listings;   // by the folder's S3 path
};

// Whether a file name is one of the companion's own partial files (never listed).
bool IsPartialFileName(const std::wstring& name);

}  // namespace tarven::companion
