// A store that passes every call to another one and counts the downloads and uploads, so that a
// test sees whether an operation read or wrote the store at all. Header only: only the tests that
// link the companion use it.
#pragma once

#include "Store.h"

#include <atomic>

namespace tarven::test {

class CountingStore final : public companion::Store {
public:
    explicit CountingStore(companion::Store& inner) : m_inner(inner) {}
    std::atomic<int> gets{0}, puts{0};

    using S3Path = companion::S3Path;
    using Entry = companion::Entry;
    using Progress = companion::Progress;

    companion::ListPage List(const S3Path& dir, int cursor, const companion::PageLimits& limits) override {
        return m_inner.List(dir, cursor, limits);
    }
    std::optional<Entry> Stat(const S3Path& path) override { return m_inner.Stat(path); }
    void Walk(const S3Path& dir, const std::function<void(const S3Path&, const Entry&)>& visit) override {
        m_inner.Walk(dir, visit);
    }
    void CreateBucket(const std::wstring& name) override { m_inner.CreateBucket(name); }
    void CreateFolder(const S3Path& path) override { m_inner.CreateFolder(path); }
    void PutFile(const std::wstring& localFile, const S3Path& key, Progress* progress) override {
        ++puts;
        m_inner.PutFile(localFile, key, progress);
    }
    bool PutFileIfUnchanged(const std::wstring& localFile, const S3Path& key, const std::wstring& etag,
                            Progress* progress) override {
        ++puts;
        return m_inner.PutFileIfUnchanged(localFile, key, etag, progress);
    }
    void GetFile(const S3Path& key, const std::wstring& localFile, Progress* progress) override {
        ++gets;
        m_inner.GetFile(key, localFile, progress);
    }
    void CopyObject(const S3Path& from, const S3Path& to, Progress* progress) override { m_inner.CopyObject(from, to, progress); }
    bool MoveInPlace(const S3Path& from, const S3Path& to, bool replace) override {
        return m_inner.MoveInPlace(from, to, replace);
    }
    bool NamesIgnoreCase() const override { return m_inner.NamesIgnoreCase(); }
    void DeleteObjects(const std::vector<S3Path>& keys,
                       const std::function<void(const S3Path&, const std::wstring&)>& failed) override {
        m_inner.DeleteObjects(keys, failed);
    }
    void DeleteFolder(const S3Path& path) override { m_inner.DeleteFolder(path); }
    void DeleteBucket(const std::wstring& name) override { m_inner.DeleteBucket(name); }
    bool IsExternalBucket(const std::wstring& name) override { return m_inner.IsExternalBucket(name); }
    companion::Acl GetAcl(const S3Path& path) override { return m_inner.GetAcl(path); }
    void PutCannedAcl(const S3Path& path, companion::CannedAcl acl) override { m_inner.PutCannedAcl(path, acl); }
    std::wstring ExternalBucketPrompt() override { return m_inner.ExternalBucketPrompt(); }
    std::wstring AddExternalBucket(const std::wstring& userText) override { return m_inner.AddExternalBucket(userText); }
    std::wstring Identity() override { return m_inner.Identity(); }
    std::wstring Url(const S3Path& path) override { return m_inner.Url(path); }
    void CloudFront(const std::vector<S3Path>& items) override { m_inner.CloudFront(items); }

private:
    companion::Store& m_inner;
};

}  // namespace tarven::test
