// The S3 store's kept listings on their own, over a bucket held in memory that pages its "/"
// listings as S3 does: answers again from a kept listing, its expiry, the next page asked for
// ahead, and the store's own changes put into a kept listing, checked against what a fresh
// reading of the bucket shows.
#include "ListingCache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

using tarven::companion::EntryKind;
using tarven::companion::ListingCache;
using tarven::companion::ListingSource;
using tarven::companion::PageLimits;
using tarven::companion::S3Path;
using tarven::companion::S3StoreItem;
namespace s3 = tarven::s3;

namespace {

const std::wstring kBucket = L"bucket";

// One bucket of objects (key, size), listed page by page with the continuation token the index
// of the page's first item. Keys here are ASCII, whose UTF-16 order is S3's.
class MemoryBucket final : public ListingSource {
public:
    void Put(const std::wstring& key, uint64_t size) {
        std::lock_guard<std::mutex> g(m_lock);
        m_objects[key] = size;
    }
    void Delete(const std::wstring& key) {
        std::lock_guard<std::mutex> g(m_lock);
        m_objects.erase(key);
    }

    s3::Status ListFolderPage(const std::wstring& bucket, const std::wstring& prefix, int pageSize,
                              const std::wstring& token, s3::ListPage* page) override {
        std::lock_guard<std::mutex> g(m_lock);
        EXPECT_EQ(bucket, kBucket);
        ++m_pagesAsked[token];
        std::vector<std::pair<std::wstring, bool>> items;   // key, common prefix
        for (const auto& [key, size] : m_objects) {
            if (key.compare(0, prefix.size(), prefix) != 0) continue;
            const size_t slash = key.find(L'/', prefix.size());
            if (slash == std::wstring::npos) items.emplace_back(key, false);
            else if (items.empty() || items.back().first != key.substr(0, slash + 1)) items.emplace_back(key.substr(0, slash + 1), true);
        }
        const size_t first = token.empty() ? 0 : std::stoul(token);
        const size_t end = std::min(items.size(), first + static_cast<size_t>(pageSize));
        *page = s3::ListPage{};
        for (size_t i = first; i < end; ++i) {
            if (items[i].second) page->commonPrefixes.push_back(items[i].first);
            else page->objects.push_back({items[i].first, L"", L"\"etag\"", m_objects[items[i].first]});
        }
        page->truncated = end < items.size();
        if (page->truncated) page->nextToken = std::to_wstring(end);
        m_asked.notify_all();
        return s3::Status::Ok();
    }
    s3::Status HeadItem(const std::wstring&, const std::wstring& key, S3StoreItem* item) override {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_heads;
        const auto it = m_objects.find(key);
        if (it == m_objects.end()) return s3::Status::Fail(L"NoSuchKey", L"", 404);
        *item = S3StoreItem{key, false, it->second, FILETIME{}, L"\"etag\""};
        return s3::Status::Ok();
    }
    s3::Status FolderEmpty(const std::wstring&, const std::wstring& folder, bool* empty) override {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_probes;
        const auto it = m_objects.lower_bound(folder);
        *empty = it == m_objects.end() || it->first.compare(0, folder.size(), folder) != 0;
        return s3::Status::Ok();
    }

    int PagesAsked() {
        std::lock_guard<std::mutex> g(m_lock);
        int n = 0;
        for (const auto& [token, count] : m_pagesAsked) n += count;
        return n;
    }
    int PagesAsked(const std::wstring& token) {
        std::lock_guard<std::mutex> g(m_lock);
        return m_pagesAsked[token];
    }
    // Waits (a few seconds at most) until the page of token was asked for `times` times.
    bool WaitForPage(const std::wstring& token, int times) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_asked.wait_for(g, std::chrono::seconds(10), [&] { return m_pagesAsked[token] >= times; });
    }
    int Heads() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_heads;
    }
    int Probes() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_probes;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_asked;
    std::map<std::wstring, uint64_t> m_objects;
    std::map<std::wstring, int> m_pagesAsked;
    int m_heads = 0;
    int m_probes = 0;
};

using Pages = std::vector<std::vector<std::wstring>>;

PageLimits Limits(int pageSize) {
    PageLimits limits;
    limits.maxEntries = pageSize;
    return limits;
}

// One answer: "name/" for a folder, "name=size" for a file.
std::vector<std::wstring> Names(const tarven::companion::ListPage& page) {
    std::vector<std::wstring> names;
    for (const auto& e : page.entries)
        names.push_back(e.kind == EntryKind::Folder ? e.name + L"/" : e.name + L"=" + std::to_wstring(e.size));
    return names;
}

// A whole reading of the bucket's top folder, answer by answer.
Pages ReadAll(ListingCache& cache, int pageSize) {
    Pages pages;
    S3Path dir;
    dir.parts.push_back(kBucket);
    int cursor = 0;
    do {
        const auto page = cache.List(kBucket, L"", pageSize, cursor, Limits(pageSize), dir);
        pages.push_back(Names(page));
        cursor = page.next;
    } while (cursor != 0 && pages.size() < 100);
    return pages;
}

// What a reading of the bucket as it is now shows, without anything kept.
Pages Fresh(MemoryBucket& bucket, int pageSize) {
    ListingCache uncached(0, bucket);
    return ReadAll(uncached, pageSize);
}

TEST(ListingCacheTest, AFolderIsAnsweredAgainFromItsKeptListingOnlyWhileTheCacheIsOn) {
    for (const int lifetime : {10, 0}) {
        SCOPED_TRACE(lifetime);
        MemoryBucket bucket;
        for (const auto* key : {L"a", L"b", L"c/d"}) bucket.Put(key, 1);
        ListingCache cache(lifetime, bucket);
        const Pages first = ReadAll(cache, 1000);
        EXPECT_EQ(first, (Pages{{L"a=1", L"b=1", L"c/"}}));
        EXPECT_EQ(ReadAll(cache, 1000), first);
        EXPECT_EQ(bucket.PagesAsked(), lifetime ? 1 : 2);
    }
}

TEST(ListingCacheTest, AKeptListingIsReadAgainOnceOlderThanTheLifetime) {
    MemoryBucket bucket;
    bucket.Put(L"a", 1);
    ListingCache cache(1, bucket);
    ReadAll(cache, 1000);
    bucket.Put(L"b", 2);   // made elsewhere: shows only once the kept listing is old
    EXPECT_EQ(ReadAll(cache, 1000), (Pages{{L"a=1"}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(ReadAll(cache, 1000), (Pages{{L"a=1", L"b=2"}}));
    EXPECT_EQ(bucket.PagesAsked(), 2);
}

TEST(ListingCacheTest, TheNextPageIsAskedForAheadAndUsedOnce) {
    MemoryBucket bucket;
    for (const auto* key : {L"a", L"b", L"c", L"d", L"e"}) bucket.Put(key, 1);
    ListingCache cache(10, bucket);
    S3Path dir;
    dir.parts.push_back(kBucket);
    const auto page0 = cache.List(kBucket, L"", 2, 0, Limits(2), dir);
    ASSERT_TRUE(bucket.WaitForPage(L"2", 1)) << "the second page was not asked for ahead";
    const auto page1 = cache.List(kBucket, L"", 2, page0.next, Limits(2), dir);
    const auto page2 = cache.List(kBucket, L"", 2, page1.next, Limits(2), dir);
    EXPECT_EQ(Names(page0), (std::vector<std::wstring>{L"a=1", L"b=1"}));
    EXPECT_EQ(Names(page1), (std::vector<std::wstring>{L"c=1", L"d=1"}));
    EXPECT_EQ(Names(page2), (std::vector<std::wstring>{L"e=1"}));
    EXPECT_EQ(page2.next, 0);
    EXPECT_EQ(bucket.PagesAsked(L"2"), 1);
    EXPECT_EQ(bucket.PagesAsked(L"4"), 1);
}

TEST(ListingCacheTest, APageAskedForAheadBeforeAnOwnChangeIsAskedForAgain) {
    MemoryBucket bucket;
    for (const auto* key : {L"a", L"b", L"c"}) bucket.Put(key, 1);
    ListingCache cache(10, bucket);
    S3Path dir;
    dir.parts.push_back(kBucket);
    const auto page0 = cache.List(kBucket, L"", 2, 0, Limits(2), dir);
    ASSERT_TRUE(bucket.WaitForPage(L"2", 1));
    bucket.Put(L"d", 4);
    {
        ListingCache::ChangeScope scope(cache, kBucket);
        cache.Added(scope, kBucket, L"d", true);
    }
    const auto page1 = cache.List(kBucket, L"", 2, page0.next, Limits(2), dir);
    EXPECT_EQ(Names(page1), (std::vector<std::wstring>{L"c=1", L"d=4"}));
    EXPECT_EQ(bucket.PagesAsked(L"2"), 2);
}

// The store's own changes, put into a kept listing of two S3 keys a page: the reading after the
// change shows what a fresh reading of the bucket shows, cut into the same pages, without the
// listing being read again; what the change had to ask (HEADs, a look into a folder) is counted.
TEST(ListingCacheTest, OwnChangesArePutIntoTheKeptListing) {
    enum class Change { Upload, Marker, Delete };
    struct Case {
        const char* what;
        Change change;
        std::vector<std::pair<std::wstring, uint64_t>> keys;   // sizes of uploads
        int heads;
        int probes;
    };
    const Case cases[] = {
        {"an upload shows with what S3 keeps", Change::Upload, {{L"b", 7}}, 1, 0},
        {"an upload over an object shows its new size", Change::Upload, {{L"c", 9}}, 1, 0},
        {"an upload after the last page", Change::Upload, {{L"z", 3}}, 1, 0},
        {"an upload below a new folder shows the folder", Change::Upload, {{L"f/g/h", 5}}, 0, 0},
        {"an upload into a folder shown already", Change::Upload, {{L"d/z", 5}}, 0, 0},
        {"a folder's marker", Change::Marker, {{L"m/", 0}}, 0, 0},
        {"a delete takes the object out", Change::Delete, {{L"a", 0}}, 0, 0},
        {"a delete of several objects", Change::Delete, {{L"a", 0}, {L"e", 0}}, 0, 0},
        {"a delete of a folder's last objects takes the folder out", Change::Delete, {{L"d/x", 0}, {L"d/y", 0}}, 0, 1},
        {"a delete of one of a folder's objects keeps the folder", Change::Delete, {{L"d/x", 0}}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryBucket bucket;
        for (const auto* key : {L"a", L"c", L"d/x", L"d/y", L"e"}) bucket.Put(key, 1);
        ListingCache cache(10, bucket);
        ReadAll(cache, 2);
        const int pagesBefore = bucket.PagesAsked();

        ListingCache::ChangeScope scope(cache, kBucket);
        std::vector<std::wstring> keys;
        for (const auto& [key, size] : c.keys) {
            keys.push_back(key);
            if (c.change == Change::Delete) bucket.Delete(key);
            else bucket.Put(key, size);
        }
        if (c.change == Change::Delete) cache.Removed(scope, kBucket, keys);
        else cache.Added(scope, kBucket, keys.front(), c.change == Change::Upload);

        const Pages patched = ReadAll(cache, 2);
        EXPECT_EQ(bucket.PagesAsked(), pagesBefore) << "the kept listing was read again";
        EXPECT_EQ(patched, Fresh(bucket, 2));
        EXPECT_EQ(bucket.Heads(), c.heads);
        EXPECT_EQ(bucket.Probes(), c.probes);
    }
}

// When what S3 did is not known, the listing is read again instead.
TEST(ListingCacheTest, OverlappingOrUnknownChangesHaveTheListingReadAgain) {
    for (const bool overlapping : {true, false}) {
        SCOPED_TRACE(overlapping ? "two changes of the bucket at once" : "a change whose outcome is not known");
        MemoryBucket bucket;
        bucket.Put(L"a", 1);
        ListingCache cache(10, bucket);
        ReadAll(cache, 1000);
        bucket.Put(L"b", 2);
        if (overlapping) {
            ListingCache::ChangeScope first(cache, kBucket);
            ListingCache::ChangeScope second(cache, kBucket);
            cache.Added(first, kBucket, L"b", true);
        } else {
            cache.Invalidate(kBucket, L"b");
        }
        EXPECT_EQ(ReadAll(cache, 1000), (Pages{{L"a=1", L"b=2"}}));
        EXPECT_EQ(bucket.PagesAsked(), 2);
    }
}

}  // namespace
