#include "ListingCache.h"

#include <algorithm>
#include <system_error>

namespace tarven::companion {

namespace {

// A reading of a listing begun this long ago is not continued: its later pages are refused
// (refresh the folder) rather than cut from what was read then.
constexpr auto kReadingLifetime = std::chrono::minutes(30);
// Folders whose listings are kept at once, and the items all of them may hold (a few hundred
// bytes each). A single folder larger than that is read page by page without being kept.
constexpr size_t kMaxListings = 2000;
constexpr size_t kMaxKeptItems = 250000;
// Listings being read at once that may each have their next page asked for ahead.
constexpr size_t kMaxPrefetches = 8;
// A page of a reading in progress older than this is asked for again rather than cut from what
// was read (also with the cache off), so that a listing read slowly still shows what changed.
constexpr auto kPageLifetime = std::chrono::seconds(10);

// S3 orders keys by their UTF-8 bytes, that is by code point. UTF-16 units sort the same way
// except that the surrogates (code points from U+10000 on) come below U+E000..U+FFFF in UTF-16
// and above them in UTF-8: ranked here so that they sort as S3 sorts them.
unsigned Rank(wchar_t c) {
    const unsigned u = static_cast<unsigned>(c) & 0xFFFFu;
    if (u >= 0xD800u && u < 0xE000u) return u + 0x2000u;
    if (u >= 0xE000u) return u - 0x800u;
    return u;
}

bool S3Less(const std::wstring& a, const std::wstring& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](wchar_t x, wchar_t y) { return Rank(x) < Rank(y); });
}

// The length of the folder in key that leads from prefix towards it: the position after the
// first "/" behind prefix, or npos when key lies directly in prefix's folder.
size_t ChildPrefixEnd(const std::wstring& key, const std::wstring& prefix) {
    const size_t slash = key.find(L'/', prefix.size());
    return slash == std::wstring::npos ? slash : slash + 1;
}

bool StartsWith(const std::wstring& text, const std::wstring& start) {
    return text.size() >= start.size() && text.compare(0, start.size(), start) == 0;
}

// The folder prefix a folder prefix ("a/b/") lies in ("a/"; "" for a top folder).
std::wstring ParentPrefix(const std::wstring& folder) {
    if (folder.size() < 2) return {};
    const size_t slash = folder.rfind(L'/', folder.size() - 2);
    return slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash + 1);
}

// One S3 page of a "/" listing under prefix as the folder's entries, sorted by name: its objects
// as files, its common prefixes and "name/" markers as folders, each folder once.
std::vector<Entry> ChunkEntries(const std::vector<S3StoreItem>& items, const std::wstring& prefix) {
    std::vector<Entry> entries;
    entries.reserve(items.size());
    std::set<std::wstring> folders;
    for (const auto& item : items) {
        if (item.prefix) {
            if (item.key.size() <= prefix.size() + 1 || !StartsWith(item.key, prefix)) continue;
            folders.insert(item.key.substr(prefix.size(), item.key.size() - prefix.size() - 1));
            continue;
        }
        if (item.key.size() <= prefix.size() || !StartsWith(item.key, prefix)) continue;  // the folder's own marker
        const std::wstring name = item.key.substr(prefix.size());
        if (name.back() == L'/') {  // a "name/" marker can only come here without a delimiter in between
            folders.insert(name.substr(0, name.size() - 1));
            continue;
        }
        Entry e;
        e.name = name;
        e.kind = EntryKind::File;
        e.size = item.size;
        e.lastModified = item.lastModified;
        e.etag = item.etag;
        entries.push_back(std::move(e));
    }
    for (const auto& f : folders) {
        if (f.empty()) continue;  // "a//b": a component without a name cannot be shown as a folder
        Entry e;
        e.name = f;
        e.kind = EntryKind::Folder;
        entries.push_back(std::move(e));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

// An S3 page's objects and common prefixes as one run of items in S3's order.
std::vector<S3StoreItem> PageItems(s3::ListPage&& page) {
    std::vector<S3StoreItem> items;
    items.reserve(page.objects.size() + page.commonPrefixes.size());
    size_t o = 0, p = 0;
    while (o < page.objects.size() || p < page.commonPrefixes.size()) {
        S3StoreItem item;
        if (p == page.commonPrefixes.size() ||
            (o < page.objects.size() && S3Less(page.objects[o].key, page.commonPrefixes[p]))) {
            auto& object = page.objects[o++];
            item.key = std::move(object.key);
            item.size = object.size;
            item.lastModified = ParseIsoTime(object.lastModified);
            item.etag = std::move(object.etag);
        } else {
            item.key = std::move(page.commonPrefixes[p++]);
            item.prefix = true;
        }
        items.push_back(std::move(item));
    }
    return items;
}

// Where the answer after the one starting at start begins, or nothing when that one is the last.
std::optional<std::pair<size_t, size_t>> NextStart(const std::vector<Entry>& entries, size_t chunk, size_t last,
                                                   size_t chunks, bool complete) {
    if (last < entries.size()) return std::make_pair(chunk, last);
    if (chunk + 1 < chunks || !complete) return std::make_pair(chunk + 1, size_t{0});
    return std::nullopt;
}

// Where key would stand in a whole listing's chunks: the chunk and the index in it.
template <class Chunks>
std::pair<size_t, size_t> Locate(const Chunks& chunks, const std::wstring& key) {
    size_t c = 0;
    while (c + 1 < chunks.size() && (chunks[c].items->empty() || S3Less(chunks[c].items->back().key, key))) ++c;
    const auto& items = *chunks[c].items;
    const auto at = std::lower_bound(items.begin(), items.end(), key,
                                     [](const S3StoreItem& item, const std::wstring& k) { return S3Less(item.key, k); });
    return {c, static_cast<size_t>(at - items.begin())};
}

}  // namespace

// S3's "2024-05-01T10:20:30.000Z" as a FILETIME; zero when it is not that form.
FILETIME ParseIsoTime(const std::wstring& text) {
    SYSTEMTIME t{};
    unsigned y, mo, d, h, mi, s;
    FILETIME ft{};
    if (swscanf(text.c_str(), L"%4u-%2u-%2uT%2u:%2u:%2u", &y, &mo, &d, &h, &mi, &s) != 6) return ft;
    t.wYear = static_cast<WORD>(y);
    t.wMonth = static_cast<WORD>(mo);
    t.wDay = static_cast<WORD>(d);
    t.wHour = static_cast<WORD>(h);
    t.wMinute = static_cast<WORD>(mi);
    t.wSecond = static_cast<WORD>(s);
    if (!SystemTimeToFileTime(&t, &ft)) return FILETIME{};
    return ft;
}

ListingCache::ListingCache(int lifetimeSeconds, ListingSource& source)
    : m_source(source), m_lifetime(lifetimeSeconds) {}

ListingCache::~ListingCache() = default;

bool ListingCache::Fresh(const std::chrono::steady_clock::time_point& read) const {
    return m_lifetime.count() > 0 && std::chrono::steady_clock::now() - read <= m_lifetime;
}

bool ListingCache::Usable(const std::shared_ptr<Listing>& listing) const {
    return listing && listing->complete && listing->paged && !listing->stale && Fresh(listing->completed);
}

template <class F>
void ListingCache::ForEachListing(const std::wstring& bucket, F&& visit) {
    for (auto it = m_listings.lower_bound(FolderKey{bucket, std::wstring(), 0});
         it != m_listings.end() && std::get<0>(it->first) == bucket; ++it)
        if (it->second.current) visit(it->second.current);
}

uint64_t ListingCache::Generation() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_generation;
}

void ListingCache::StartPrefetch(const PrefetchKey& key) {
    if (m_lifetime.count() == 0) return;   // without the cache, every page is asked for when it is wanted
    Prefetch prefetch;
    prefetch.generation = Generation();
    prefetch.started = std::chrono::steady_clock::now();
    std::vector<Prefetch> dropped;   // destroyed outside the lock: each waits for its request
    {
        std::lock_guard<std::mutex> g(m_prefetchLock);
        if (m_prefetches.count(key)) return;
        while (m_prefetches.size() >= kMaxPrefetches) {
            auto oldest = m_prefetches.begin();
            for (auto it = m_prefetches.begin(); it != m_prefetches.end(); ++it)
                if (it->second.started < oldest->second.started) oldest = it;
            dropped.push_back(std::move(oldest->second));
            m_prefetches.erase(oldest);
        }
        const std::wstring bucket = std::get<0>(key), prefix = std::get<1>(key), token = std::get<3>(key);
        const int pageSize = std::get<2>(key);
        try {
            prefetch.result = std::async(std::launch::async, [this, bucket, prefix, pageSize, token] {
                Fetched fetched;
                fetched.status = m_source.ListFolderPage(bucket, prefix, pageSize, token, &fetched.page);
                return fetched;
            });
        } catch (const std::system_error&) {
            return;   // no thread to spare: the page is asked for when it is wanted
        }
        m_prefetches.emplace(key, std::move(prefetch));
    }
}

bool ListingCache::TakePrefetched(const PrefetchKey& key, Fetched* fetched) {
    const uint64_t generation = Generation();
    Prefetch prefetch;
    {
        std::lock_guard<std::mutex> g(m_prefetchLock);
        const auto it = m_prefetches.find(key);
        if (it == m_prefetches.end()) return false;
        prefetch = std::move(it->second);
        m_prefetches.erase(it);
    }
    // A page asked for before one of the store's own changes may not show it; one asked for long
    // ago is no fresher than a kept listing of that age.
    if (prefetch.generation != generation || std::chrono::steady_clock::now() - prefetch.started > m_lifetime)
        return false;
    *fetched = prefetch.result.get();
    return fetched->status.ok();   // a failed look-ahead is asked again, with the retries of a request of its own
}

std::optional<std::vector<s3::BucketInfo>> ListingCache::KeptBuckets() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_buckets && !m_buckets->stale && Fresh(m_buckets->read)) return m_buckets->owned;
    return std::nullopt;
}

void ListingCache::KeepBuckets(std::vector<s3::BucketInfo> buckets, std::chrono::steady_clock::time_point read,
                               uint64_t generation) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_lifetime.count() > 0) m_buckets = KeptBucketList{std::move(buckets), read, generation != m_generation};
}

void ListingCache::PutChunk(Listing& listing, size_t index, const std::wstring& startToken, s3::ListPage&& page,
                       uint64_t generation) {
    Chunk chunk;
    chunk.startToken = startToken;
    chunk.fetched = std::chrono::steady_clock::now();
    const bool truncated = page.truncated;
    std::wstring nextToken = std::move(page.nextToken);
    auto items = std::make_shared<std::vector<S3StoreItem>>(PageItems(std::move(page)));
    // A change is put into a listing only as S3 itself would page it: pages of pageSize items in
    // the order of their UTF-8 bytes, each item once. A server that pages otherwise (some order by
    // UTF-16 units, some repeat a common prefix on the next page) has its listings read again.
    const std::vector<S3StoreItem>* before = index > 0 && index <= listing.chunks.size() ? listing.chunks[index - 1].items.get() : nullptr;
    if ((truncated && items->size() != static_cast<size_t>(listing.pageSize)) ||
        std::adjacent_find(items->begin(), items->end(), [](const S3StoreItem& a, const S3StoreItem& b) {
            return !S3Less(a.key, b.key);
        }) != items->end() ||
        (before && !before->empty() && !items->empty() && !S3Less(before->back().key, items->front().key)))
        listing.paged = false;
    chunk.entries = std::make_shared<const std::vector<Entry>>(ChunkEntries(*items, listing.prefix));
    chunk.items = std::move(items);
    listing.itemCount += chunk.items->size();
    if (index < listing.chunks.size()) {
        // Asked for again: the listing is no longer one picture of the folder.
        if (listing.chunks[index].items) listing.itemCount -= listing.chunks[index].items->size();
        listing.chunks[index] = std::move(chunk);
        listing.stale = true;
        if (index + 1 < listing.chunks.size()) return;
    } else {
        listing.chunks.push_back(std::move(chunk));
    }
    listing.complete = !truncated;
    if (listing.complete) listing.completed = std::chrono::steady_clock::now();
    listing.nextToken = truncated ? std::move(nextToken) : std::wstring();
    // A page read while one of the store's own changes was put in may not show it.
    if (generation != m_generation) listing.stale = true;
}

ListPage ListingCache::Serve(Listing& listing, Cut& cut, int cursor) {
    const auto [chunk, skip] = cut.starts[static_cast<size_t>(cursor)];
    const std::vector<Entry>& entries = *listing.chunks[chunk].entries;
    // An answer that would grow too long ends the page early; the next page takes up the same S3
    // page where this one stopped.
    const size_t first = std::min(skip, entries.size());
    const size_t last = PageEnd(entries, first, cut.limits);
    ListPage result;
    result.entries.assign(entries.begin() + static_cast<ptrdiff_t>(first), entries.begin() + static_cast<ptrdiff_t>(last));
    if (const auto next = NextStart(entries, chunk, last, listing.chunks.size(), listing.complete)) {
        cut.starts.resize(static_cast<size_t>(cursor) + 1);
        cut.starts.push_back(*next);
        result.next = cursor + 1;
    }
    return result;
}

void ListingCache::Trim(const std::shared_ptr<Listing>& serving) {
    const auto now = std::chrono::steady_clock::now();
    size_t items = 0;
    for (auto it = m_listings.begin(); it != m_listings.end();) {
        for (auto* listing : {&it->second.current, &it->second.previous}) {
            if (*listing && *listing != serving && now - (*listing)->read > kReadingLifetime) listing->reset();
            if (*listing) items += (*listing)->itemCount;
        }
        it = it->second.current || it->second.previous ? std::next(it) : m_listings.erase(it);
    }
    while (m_listings.size() > kMaxListings || items > kMaxKeptItems) {
        std::shared_ptr<Listing>* oldest = nullptr;
        for (auto& [key, slot] : m_listings)
            for (auto* listing : {&slot.previous, &slot.current})
                if (*listing && *listing != serving && (!oldest || (*listing)->read < (*oldest)->read)) oldest = listing;
        if (!oldest) break;
        items -= (*oldest)->itemCount;
        oldest->reset();
        for (auto it = m_listings.begin(); it != m_listings.end();)
            it = it->second.current || it->second.previous ? std::next(it) : m_listings.erase(it);
    }
    if (items > kMaxKeptItems && serving && !serving->changed) {
        // A folder too large to keep: only the page being read stays; earlier ones are asked for
        // again if they are wanted again.
        for (size_t i = 0; i + 1 < serving->chunks.size(); ++i) {
            if (!serving->chunks[i].items) continue;
            serving->itemCount -= serving->chunks[i].items->size();
            serving->chunks[i].items.reset();
            serving->chunks[i].entries.reset();
        }
        serving->stale = true;
    }
}

ListPage ListingCache::List(const std::wstring& bucket, const std::wstring& prefix, int pageSize, int cursor,
                           const PageLimits& limits, const S3Path& dir) {
    const FolderKey folder{bucket, prefix, pageSize};
    const auto refused = [&] {
        return StoreError(L"Page " + std::to_wstring(cursor) + L" of the listing of " + dir.Display() +
                          L" is no longer known; refresh the folder to list it again.");
    };
    std::shared_ptr<Listing> listing;
    {
        std::lock_guard<std::mutex> g(m_lock);
        const auto it = m_listings.find(folder);
        if (it != m_listings.end()) {
            if (cursor == 0) {
                // Page 0 begins a reading: from the kept listing while it is young (also one still
                // being read: its later pages are read on as they are wanted), else from S3.
                const auto& current = it->second.current;
                if (current && !current->stale && Fresh(current->Since())) listing = current;
            } else {
                // A later page continues the reading that handed out its number.
                const auto now = std::chrono::steady_clock::now();
                for (const auto& candidate : {it->second.current, it->second.previous}) {
                    if (!candidate || now - candidate->read > kReadingLifetime) continue;
                    const auto cut = candidate->cuts.find(limits.maxCost);
                    if (cut != candidate->cuts.end() && cut->second.starts.size() > static_cast<size_t>(cursor)) {
                        listing = candidate;
                        break;
                    }
                }
            }
        }
    }
    if (!listing && cursor > 0) throw refused();
    bool prefetchNext = false;
    if (!listing) {
        auto fresh = std::make_shared<Listing>();
        fresh->prefix = prefix;
        fresh->pageSize = pageSize;
        fresh->read = std::chrono::steady_clock::now();
        const uint64_t generation = Generation();
        s3::ListPage page;
        Check(m_source.ListFolderPage(bucket, prefix, pageSize, L"", &page), dir);
        std::lock_guard<std::mutex> g(m_lock);
        PutChunk(*fresh, 0, L"", std::move(page), generation);
        prefetchNext = !fresh->complete;
        if (m_lifetime.count() == 0) fresh->stale = true;   // read for this reading only
        Slot& slot = m_listings[folder];
        slot.previous = std::move(slot.current);
        slot.current = fresh;
        listing = fresh;
        Trim(fresh);
    }
    for (;;) {
        size_t index = 0;
        std::wstring token;
        uint64_t generation = 0;
        std::optional<ListPage> served;
        std::optional<PrefetchKey> ahead;
        {
            std::lock_guard<std::mutex> g(m_lock);
            Cut& cut = listing->cuts[limits.maxCost];
            if (cut.starts.empty()) cut.starts.emplace_back(0, 0);
            cut.limits = limits;
            index = cut.starts[static_cast<size_t>(cursor)].first;
            const bool present = index < listing->chunks.size() && listing->chunks[index].items;
            // A page read long ago in a reading still going on is asked for again; a listing with
            // changes of the store's own in it is one picture and is served as it is, and so is a
            // whole one still young (its first pages may be older than its age).
            const bool old = present && !listing->changed && !(listing->complete && Fresh(listing->completed)) &&
                             std::chrono::steady_clock::now() - listing->chunks[index].fetched >
                                 std::max<std::chrono::steady_clock::duration>(m_lifetime, kPageLifetime);
            if (present && !old) {
                served = Serve(*listing, cut, cursor);
                if (prefetchNext && !listing->complete) ahead = PrefetchKey{bucket, prefix, pageSize, listing->nextToken};
            } else {
                if (listing->changed) throw refused();
                if (index < listing->chunks.size()) token = listing->chunks[index].startToken;
                else if (index == listing->chunks.size() && !listing->complete) token = listing->nextToken;
                else throw refused();
                generation = m_generation;
            }
        }
        if (served) {
            // The next S3 page is asked for while the extension reads this one's answers.
            if (ahead) StartPrefetch(*ahead);
            return std::move(*served);
        }
        s3::ListPage page;
        Fetched fetched;
        if (!token.empty() && TakePrefetched({bucket, prefix, pageSize, token}, &fetched))
            page = std::move(fetched.page);
        else
            Check(m_source.ListFolderPage(bucket, prefix, pageSize, token, &page), dir);
        std::lock_guard<std::mutex> g(m_lock);
        if (index < listing->chunks.size() ? listing->chunks[index].startToken == token
                                           : index == listing->chunks.size() && !listing->complete &&
                                                 listing->nextToken == token) {
            PutChunk(*listing, index, token, std::move(page), generation);
            prefetchNext = !listing->complete;
            Trim(listing);
        }
    }
}

// ---- the store's own changes, put into the kept listings ----------------------------------------

ListingCache::ChangeScope::ChangeScope(ListingCache& cache, std::wstring bucket) : m_cache(cache), m_bucket(std::move(bucket)) {
    std::lock_guard<std::mutex> g(m_cache.m_lock);
    InFlight& f = m_cache.m_inFlight[m_bucket];
    m_overlapped = f.running > 0;
    m_startedBefore = f.started++;
    ++f.running;
}

ListingCache::ChangeScope::~ChangeScope() {
    std::lock_guard<std::mutex> g(m_cache.m_lock);
    const auto it = m_cache.m_inFlight.find(m_bucket);
    if (it != m_cache.m_inFlight.end() && --it->second.running == 0) m_cache.m_inFlight.erase(it);
}

bool ListingCache::ChangeScope::Overlapped() {
    const auto it = m_cache.m_inFlight.find(m_bucket);
    return m_overlapped || it == m_cache.m_inFlight.end() || it->second.started != m_startedBefore + 1;
}

void ListingCache::Rebuild(Listing& listing, size_t fromChunk, std::vector<Item> tail) {
    try {
        Recut(listing, fromChunk, std::move(tail));
    } catch (...) {
        listing.stale = true;   // half rebuilt: never served to a new reading
        throw;
    }
}

void ListingCache::Recut(Listing& listing, size_t fromChunk, std::vector<Item> tail) {
    // S3 cuts a listing into pages of pageSize items (objects and common prefixes alike); the
    // pages before fromChunk are as they were.
    listing.chunks.resize(fromChunk);
    const size_t size = static_cast<size_t>(listing.pageSize);
    for (size_t start = 0; start < tail.size() || listing.chunks.empty(); start += size) {
        const size_t end = std::min(tail.size(), start + size);
        auto items = std::make_shared<std::vector<Item>>(std::make_move_iterator(tail.begin() + static_cast<ptrdiff_t>(start)),
                                                         std::make_move_iterator(tail.begin() + static_cast<ptrdiff_t>(end)));
        Chunk chunk;
        chunk.fetched = std::chrono::steady_clock::now();
        chunk.entries = std::make_shared<const std::vector<Entry>>(ChunkEntries(*items, listing.prefix));
        chunk.items = std::move(items);
        listing.chunks.push_back(std::move(chunk));
        if (end == tail.size()) break;
    }
    listing.itemCount = 0;
    for (const auto& chunk : listing.chunks) listing.itemCount += chunk.items->size();
    listing.changed = true;
    // Where each answer starts, for every answer bound a reading used.
    for (auto& [bound, cut] : listing.cuts) {
        cut.starts.assign(1, {0, 0});
        for (;;) {
            const auto [chunk, skip] = cut.starts.back();
            const std::vector<Entry>& entries = *listing.chunks[chunk].entries;
            const size_t last = PageEnd(entries, std::min(skip, entries.size()), cut.limits);
            const auto next = NextStart(entries, chunk, last, listing.chunks.size(), listing.complete);
            if (!next) break;
            cut.starts.push_back(*next);
        }
    }
}

void ListingCache::Upsert(Listing& listing, Item item) {
    const auto [c, i] = Locate(listing.chunks, item.key);
    const auto& items = *listing.chunks[c].items;
    if (i < items.size() && items[i].key == item.key && items[i].prefix == item.prefix) {
        if (item.prefix) return;   // the folder is listed already
    }
    std::vector<Item> tail;
    for (size_t k = c; k < listing.chunks.size(); ++k)
        tail.insert(tail.end(), listing.chunks[k].items->begin(), listing.chunks[k].items->end());
    const auto at = tail.begin() + static_cast<ptrdiff_t>(i);
    if (i < items.size() && items[i].key == item.key && items[i].prefix == item.prefix) *at = std::move(item);
    else tail.insert(at, std::move(item));
    Rebuild(listing, c, std::move(tail));
}

void ListingCache::EraseObjects(Listing& listing, const std::set<std::wstring>& keys) {
    const auto gone = [&](const Item& item) { return !item.prefix && keys.count(item.key) > 0; };
    size_t first = 0;
    while (first < listing.chunks.size() && std::none_of(listing.chunks[first].items->begin(), listing.chunks[first].items->end(), gone))
        ++first;
    if (first == listing.chunks.size()) return;
    std::vector<Item> tail;
    for (size_t k = first; k < listing.chunks.size(); ++k)
        std::copy_if(listing.chunks[k].items->begin(), listing.chunks[k].items->end(), std::back_inserter(tail),
                     [&](const Item& item) { return !gone(item); });
    Rebuild(listing, first, std::move(tail));
}

void ListingCache::Erase(Listing& listing, const std::wstring& key, bool prefix) {
    const auto [c, i] = Locate(listing.chunks, key);
    const auto& items = *listing.chunks[c].items;
    if (i >= items.size() || items[i].key != key || items[i].prefix != prefix) return;
    std::vector<Item> tail;
    for (size_t k = c; k < listing.chunks.size(); ++k)
        tail.insert(tail.end(), listing.chunks[k].items->begin(), listing.chunks[k].items->end());
    tail.erase(tail.begin() + static_cast<ptrdiff_t>(i));
    Rebuild(listing, c, std::move(tail));
}

bool ListingCache::ShowsObject(const std::wstring& bucket, const std::wstring& key) {
    const size_t slash = key.rfind(L'/');
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : key.substr(0, slash + 1);
    if (folder == key) return false;   // a folder's marker: no listing shows what it holds
    bool shows = false;
    ForEachListing(bucket, [&](const std::shared_ptr<Listing>& listing) {
        shows = shows || (listing->prefix == folder && Usable(listing));
    });
    return shows;
}

void ListingCache::InvalidateLocked(const std::wstring& bucket, const std::wstring& key, bool root) {
    ++m_generation;
    if (root && m_buckets) m_buckets->stale = true;
    for (auto it = m_listings.lower_bound(FolderKey{bucket, std::wstring(), 0});
         it != m_listings.end() && std::get<0>(it->first) == bucket; ++it) {
        const std::wstring& prefix = std::get<1>(it->first);
        if (!key.empty() && !StartsWith(key, prefix) && !StartsWith(prefix, key)) continue;
        for (const auto& listing : {it->second.current, it->second.previous})
            if (listing) listing->stale = true;
    }
}

void ListingCache::Invalidate(const std::wstring& bucket, const std::wstring& key, bool root) {
    std::lock_guard<std::mutex> g(m_lock);
    InvalidateLocked(bucket, key, root);
}

void ListingCache::Added(ChangeScope& scope, const std::wstring& bucket, const std::wstring& key, bool needsHead) {
    std::optional<Item> object;
    bool wanted = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        wanted = needsHead && ShowsObject(bucket, key);
    }
    if (wanted) {
        // What a listing shows for the object is what S3 keeps: an upload's answer has no time
        // (a multipart one no size either), so it is asked for.
        Item item;
        if (!m_source.HeadItem(bucket, key, &item).ok()) return Invalidate(bucket, key);
        object = std::move(item);
    }
    std::lock_guard<std::mutex> g(m_lock);
    if (scope.Overlapped()) return InvalidateLocked(bucket, key, false);
    ++m_generation;
    ForEachListing(bucket, [&](const std::shared_ptr<Listing>& listing) {
        if (!StartsWith(key, listing->prefix)) return;
        if (!Usable(listing)) {
            listing->stale = true;
            return;
        }
        const size_t folderEnd = ChildPrefixEnd(key, listing->prefix);
        if (folderEnd != std::wstring::npos) return Upsert(*listing, Item{key.substr(0, folderEnd), true});
        if (key.size() == listing->prefix.size()) return Upsert(*listing, Item{key});   // the folder's own marker
        if (!object) {
            listing->stale = true;
            return;
        }
        Upsert(*listing, *object);
    });
}

void ListingCache::Removed(ChangeScope& scope, const std::wstring& bucket, const std::vector<std::wstring>& keys) {
    // The folders the keys lay in, deepest first: each goes from the listing above it when
    // nothing is left in it.
    const auto deeperFirst = [](const std::wstring& a, const std::wstring& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    };
    std::set<std::wstring, decltype(deeperFirst)> folders(deeperFirst);
    for (const auto& key : keys)
        for (size_t slash = key.find(L'/'); slash != std::wstring::npos; slash = key.find(L'/', slash + 1))
            folders.insert(key.substr(0, slash + 1));
    // A folder shown in a kept listing whose own listing is not kept whole is asked about.
    std::vector<std::wstring> ask;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (const auto& folder : folders) {
            bool shown = false, known = false;
            const std::wstring parent = ParentPrefix(folder);
            ForEachListing(bucket, [&](const std::shared_ptr<Listing>& listing) {
                if (!Usable(listing)) return;
                shown = shown || listing->prefix == parent;
                known = known || listing->prefix == folder;
            });
            if (shown && !known) ask.push_back(folder);
        }
    }
    std::map<std::wstring, bool> emptyFolders;
    for (const auto& folder : ask) {
        bool empty = false;
        if (m_source.FolderEmpty(bucket, folder, &empty).ok()) emptyFolders[folder] = empty;
    }
    std::lock_guard<std::mutex> g(m_lock);
    if (scope.Overlapped()) {
        for (const auto& key : keys) InvalidateLocked(bucket, key, false);
        return;
    }
    ++m_generation;
    // Each listing cut again once for all the objects it loses (a tree's batch holds a thousand).
    ForEachListing(bucket, [&](const std::shared_ptr<Listing>& listing) {
        std::set<std::wstring> gone;
        for (const auto& key : keys)
            if (StartsWith(key, listing->prefix) && ChildPrefixEnd(key, listing->prefix) == std::wstring::npos)
                gone.insert(key);
        const bool below = std::any_of(keys.begin(), keys.end(), [&](const std::wstring& key) { return StartsWith(key, listing->prefix); });
        if (!below) return;
        if (!Usable(listing)) listing->stale = true;
        else if (!gone.empty()) EraseObjects(*listing, gone);
    });
    for (const auto& folder : folders) {
        std::optional<bool> empty;
        if (const auto it = emptyFolders.find(folder); it != emptyFolders.end()) empty = it->second;
        ForEachListing(bucket, [&](const std::shared_ptr<Listing>& listing) {
            if (!empty && listing->prefix == folder && Usable(listing)) empty = listing->itemCount == 0;
        });
        const std::wstring parent = ParentPrefix(folder);
        ForEachListing(bucket, [&](const std::shared_ptr<Listing>& listing) {
            if (listing->prefix != parent || !Usable(listing)) return;
            if (!empty) listing->stale = true;
            else if (*empty) Erase(*listing, folder, true);
        });
    }
}

bool ListingCache::BucketMade(const std::wstring& name) {
    std::lock_guard<std::mutex> g(m_lock);
    InvalidateLocked(name, L"", false);   // listings of an earlier bucket of that name
    return m_buckets && !m_buckets->stale && Fresh(m_buckets->read);
}

void ListingCache::BucketCreated(ChangeScope& scope, const std::wstring& name, const std::optional<s3::BucketInfo>& info) {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_buckets) return;
    if (!info || scope.Overlapped()) {
        m_buckets->stale = true;
        return;
    }
    auto& owned = m_buckets->owned;
    owned.erase(std::remove_if(owned.begin(), owned.end(), [&](const s3::BucketInfo& b) { return b.name == name; }),
                owned.end());
    owned.push_back(*info);
}

void ListingCache::BucketDeleted(ChangeScope& scope, const std::wstring& name, bool deleted) {
    std::lock_guard<std::mutex> g(m_lock);
    InvalidateLocked(name, L"", !deleted || scope.Overlapped());
    if (deleted && m_buckets) {
        auto& owned = m_buckets->owned;
        owned.erase(std::remove_if(owned.begin(), owned.end(), [&](const s3::BucketInfo& b) { return b.name == name; }),
                    owned.end());
    }
}

}  // namespace tarven::companion
