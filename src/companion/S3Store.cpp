#include "S3Store.h"

#include <winhttp.h>

#include <algorithm>
#include <memory>
#include <set>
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

[[noreturn]] void Fail(const s3::Status& status, const S3Path& path) {
    throw StoreError(status.Text() + L" (" + path.Display() + L")");
}

void Check(const s3::Status& status, const S3Path& path) {
    if (!status.ok()) Fail(status, path);
}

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


// An HTTP date ("Thu, 24 Dec 2026 09:40:33 GMT", as a HEAD's Last-Modified) as a FILETIME; zero
// when it is not one.
FILETIME ParseHttpTime(const std::wstring& text) {
    SYSTEMTIME t{};
    FILETIME ft{};
    if (text.empty() || !WinHttpTimeToSystemTime(text.c_str(), &t)) return ft;
    t.wMilliseconds = 0;
    if (!SystemTimeToFileTime(&t, &ft)) return FILETIME{};
    return ft;
}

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

// Companion progress (bytes as they move, a Cancel) over the client's (done of total).
s3::Progress Adapt(Progress* progress) {
    if (!progress) return {};
    auto last = std::make_shared<uint64_t>(0);
    return [progress, last](uint64_t done, uint64_t) {
        if (done > *last) {
            progress->Advance(done - *last);
            *last = done;
        }
        return !progress->Cancelled();
    };
}

S3Path PathOf(const std::wstring& bucket, const std::wstring& key) {
    S3Path path;
    path.parts.push_back(bucket);
    size_t start = 0;
    for (;;) {
        const size_t slash = key.find(L'/', start);
        path.parts.push_back(key.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start));
        if (slash == std::wstring::npos) break;
        start = slash + 1;
    }
    return path;
}

std::wstring Grantee(const s3::Grant& g) {
    if (!g.uri.empty()) return g.uri.substr(g.uri.find_last_of(L'/') + 1);
    if (!g.email.empty()) return g.email;
    return g.displayName.empty() ? g.id : g.displayName + L" (" + g.id + L")";
}

}  // namespace

S3Store::S3Store(const S3StoreOptions& options, Settings& settings)
    : m_settings(settings), m_cacheLifetime(std::clamp(options.listingCacheSeconds, 0, 300)) {
    s3::Credentials credentials;
    if (options.credentials) {
        credentials = *options.credentials;
    } else {
        const s3::Status s = s3::LoadCredentials(options.profile, &credentials);
        if (!s.ok())
            throw StoreError(L"The S3 store has no credentials: " + s.Text() +
                             L". Set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or a profile in the shared "
                             L"credentials file.");
    }
    s3::ClientConfig config = options.client;
    config.endpoint = options.endpoint;
    m_endpoint = options.endpoint;
    config.onMultipart = [this](const std::string& bucket, const std::string& key, const std::string& uploadId,
                                bool open) {
        JournalRecord record = open ? RecordUpload(m_endpoint, bucket, key, uploadId) : JournalRecord{};
        std::lock_guard<std::mutex> g(m_uploadsLock);
        if (open) m_openUploads[uploadId] = std::move(record);
        else m_openUploads.erase(uploadId);
    };
    config.region = options.region.empty() ? L"us-east-1" : options.region;
    const s3::Status s = m_client.Init(config, credentials);
    if (!s.ok()) throw StoreError(L"The S3 store cannot start: " + s.Text());
}

S3Store::~S3Store() {
    std::lock_guard<std::mutex> g(m_uploadsLock);
    for (auto& [id, record] : m_openUploads) record.Keep();
}

bool S3Store::IsExternal(const std::wstring& bucket) const {
    const auto external = m_settings.ExternalBuckets();
    return external.count(bucket) > 0;
}

bool S3Store::Fresh(const std::chrono::steady_clock::time_point& read) const {
    return m_cacheLifetime.count() > 0 && std::chrono::steady_clock::now() - read <= m_cacheLifetime;
}

bool S3Store::Usable(const std::shared_ptr<Listing>& listing) const {
    return listing && listing->complete && listing->paged && !listing->stale && Fresh(listing->completed);
}

template <class F>
void S3Store::ForEachListing(const std::wstring& bucket, F&& visit) {
    for (auto it = m_listings.lower_bound(FolderKey{bucket, std::wstring(), 0});
         it != m_listings.end() && std::get<0>(it->first) == bucket; ++it)
        if (it->second.current) visit(it->second.current);
}

s3::Status S3Store::ListObjects(const std::wstring& bucket, const std::wstring& prefix, const std::wstring& delimiter,
                                const std::wstring& token, int maxKeys, s3::ListPage* page) {
    ++m_listRequests;
    return m_client.ListObjects(bucket, prefix, delimiter, token, maxKeys, page);
}

s3::Status S3Store::FetchChunk(const std::wstring& bucket, const std::wstring& prefix, int pageSize,
                               const std::wstring& token, s3::ListPage* page) {
    return ListObjects(bucket, prefix, L"/", token, pageSize, page);
}

uint64_t S3Store::CacheGeneration() {
    std::lock_guard<std::mutex> g(m_cacheLock);
    return m_generation;
}

void S3Store::StartPrefetch(const PrefetchKey& key) {
    if (m_cacheLifetime.count() == 0) return;   // without the cache, every page is asked for when it is wanted
    Prefetch prefetch;
    prefetch.generation = CacheGeneration();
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
                fetched.status = FetchChunk(bucket, prefix, pageSize, token, &fetched.page);
                return fetched;
            });
        } catch (const std::system_error&) {
            return;   // no thread to spare: the page is asked for when it is wanted
        }
        m_prefetches.emplace(key, std::move(prefetch));
    }
}

bool S3Store::TakePrefetched(const PrefetchKey& key, Fetched* fetched) {
    const uint64_t generation = CacheGeneration();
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
    if (prefetch.generation != generation || std::chrono::steady_clock::now() - prefetch.started > m_cacheLifetime)
        return false;
    *fetched = prefetch.result.get();
    return fetched->status.ok();   // a failed look-ahead is asked again, with the retries of a request of its own
}

ListPage S3Store::ListRoot(int cursor, const PageLimits& limits) {
    std::vector<s3::BucketInfo> buckets;
    bool kept = false;
    {
        std::lock_guard<std::mutex> g(m_cacheLock);
        if (m_buckets && !m_buckets->stale && Fresh(m_buckets->read)) {
            buckets = m_buckets->owned;
            kept = true;
        }
    }
    if (!kept) {
        const uint64_t generation = CacheGeneration();
        ++m_listRequests;
        Check(m_client.ListBuckets(&buckets), S3Path{});
        // Its age counts from the answer, as a folder's listing's does from its last page.
        const auto read = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> g(m_cacheLock);
        if (m_cacheLifetime.count() > 0) m_buckets = KeptBuckets{buckets, read, generation != m_generation};
    }
    std::set<std::wstring> names;
    std::map<std::wstring, FILETIME> created;
    for (const auto& b : buckets) {
        names.insert(b.name);
        created[b.name] = ParseIsoTime(b.creationDate);
    }
    for (const auto& [name, folder] : m_settings.ExternalBuckets()) names.insert(name);
    std::vector<Entry> all;
    for (const auto& name : names) {
        Entry e;
        e.name = name;
        e.kind = EntryKind::Bucket;
        e.lastModified = created.count(name) ? created[name] : FILETIME{};
        all.push_back(std::move(e));
    }
    return CutPage(std::move(all), cursor, limits);
}

ListPage S3Store::List(const S3Path& dir, int cursor, const PageLimits& limits) {
    if (cursor < 0) throw StoreError(L"A listing page number cannot be negative.");
    return dir.IsRoot() ? ListRoot(cursor, limits) : ListBucket(dir, cursor, limits);
}

void S3Store::PutChunk(Listing& listing, size_t index, const std::wstring& startToken, s3::ListPage&& page,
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

// Where the answer after the one starting at start begins, or nothing when that one is the last.
static std::optional<std::pair<size_t, size_t>> NextStart(const std::vector<Entry>& entries, size_t chunk,
                                                          size_t last, size_t chunks, bool complete) {
    if (last < entries.size()) return std::make_pair(chunk, last);
    if (chunk + 1 < chunks || !complete) return std::make_pair(chunk + 1, size_t{0});
    return std::nullopt;
}

ListPage S3Store::Serve(Listing& listing, Cut& cut, int cursor) {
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

void S3Store::Trim(const std::shared_ptr<Listing>& serving) {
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

ListPage S3Store::ListBucket(const S3Path& dir, int cursor, const PageLimits& limits) {
    const int pageSize = std::clamp(limits.maxEntries, 1, 1000);
    const FolderKey folder{dir.Bucket(), dir.IsBucket() ? std::wstring() : dir.Key() + L"/", pageSize};
    const std::wstring& bucket = std::get<0>(folder);
    const std::wstring& prefix = std::get<1>(folder);
    const auto refused = [&] {
        return StoreError(L"Page " + std::to_wstring(cursor) + L" of the listing of " + dir.Display() +
                          L" is no longer known; refresh the folder to list it again.");
    };
    std::shared_ptr<Listing> listing;
    {
        std::lock_guard<std::mutex> g(m_cacheLock);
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
        const uint64_t generation = CacheGeneration();
        s3::ListPage page;
        Check(FetchChunk(bucket, prefix, pageSize, L"", &page), dir);
        std::lock_guard<std::mutex> g(m_cacheLock);
        PutChunk(*fresh, 0, L"", std::move(page), generation);
        prefetchNext = !fresh->complete;
        if (m_cacheLifetime.count() == 0) fresh->stale = true;   // read for this reading only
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
            std::lock_guard<std::mutex> g(m_cacheLock);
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
                                 std::max<std::chrono::steady_clock::duration>(m_cacheLifetime, kPageLifetime);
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
            Check(FetchChunk(bucket, prefix, pageSize, token, &page), dir);
        std::lock_guard<std::mutex> g(m_cacheLock);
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

S3Store::ChangeScope::ChangeScope(S3Store& store, std::wstring bucket) : m_store(store), m_bucket(std::move(bucket)) {
    std::lock_guard<std::mutex> g(m_store.m_cacheLock);
    InFlight& f = m_store.m_inFlight[m_bucket];
    m_overlapped = f.running > 0;
    m_startedBefore = f.started++;
    ++f.running;
}

S3Store::ChangeScope::~ChangeScope() {
    std::lock_guard<std::mutex> g(m_store.m_cacheLock);
    const auto it = m_store.m_inFlight.find(m_bucket);
    if (it != m_store.m_inFlight.end() && --it->second.running == 0) m_store.m_inFlight.erase(it);
}

bool S3Store::ChangeScope::Overlapped() {
    const auto it = m_store.m_inFlight.find(m_bucket);
    return m_overlapped || it == m_store.m_inFlight.end() || it->second.started != m_startedBefore + 1;
}

void S3Store::Rebuild(Listing& listing, size_t fromChunk, std::vector<Item> tail) {
    try {
        Recut(listing, fromChunk, std::move(tail));
    } catch (...) {
        listing.stale = true;   // half rebuilt: never served to a new reading
        throw;
    }
}

void S3Store::Recut(Listing& listing, size_t fromChunk, std::vector<Item> tail) {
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

namespace {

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

void S3Store::Upsert(Listing& listing, Item item) {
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

void S3Store::EraseObjects(Listing& listing, const std::set<std::wstring>& keys) {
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

void S3Store::Erase(Listing& listing, const std::wstring& key, bool prefix) {
    const auto [c, i] = Locate(listing.chunks, key);
    const auto& items = *listing.chunks[c].items;
    if (i >= items.size() || items[i].key != key || items[i].prefix != prefix) return;
    std::vector<Item> tail;
    for (size_t k = c; k < listing.chunks.size(); ++k)
        tail.insert(tail.end(), listing.chunks[k].items->begin(), listing.chunks[k].items->end());
    tail.erase(tail.begin() + static_cast<ptrdiff_t>(i));
    Rebuild(listing, c, std::move(tail));
}

bool S3Store::ShowsObject(const std::wstring& bucket, const std::wstring& key) {
    const size_t slash = key.rfind(L'/');
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : key.substr(0, slash + 1);
    if (folder == key) return false;   // a folder's marker: no listing shows what it holds
    bool shows = false;
    ForEachListing(bucket, [&](const std::shared_ptr<Listing>& listing) {
        shows = shows || (listing->prefix == folder && Usable(listing));
    });
    return shows;
}

void S3Store::InvalidateLocked(const std::wstring& bucket, const std::wstring& key, bool root) {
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

void S3Store::Invalidate(const std::wstring& bucket, const std::wstring& key, bool root) {
    std::lock_guard<std::mutex> g(m_cacheLock);
    InvalidateLocked(bucket, key, root);
}

void S3Store::Added(ChangeScope& scope, const std::wstring& bucket, const std::wstring& key, bool needsHead) {
    std::optional<Item> object;
    bool wanted = false;
    {
        std::lock_guard<std::mutex> g(m_cacheLock);
        wanted = needsHead && ShowsObject(bucket, key);
    }
    if (wanted) {
        // What a listing shows for the object is what S3 keeps: an upload's answer has no time
        // (a multipart one no size either), so it is asked for.
        s3::ObjectHead head;
        ++m_heads;
        if (!m_client.HeadObject(bucket, key, &head).ok()) return Invalidate(bucket, key);
        object = Item{key, false, head.size, ParseHttpTime(head.lastModified), head.etag};
    }
    std::lock_guard<std::mutex> g(m_cacheLock);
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

void S3Store::Removed(ChangeScope& scope, const std::wstring& bucket, const std::vector<std::wstring>& keys) {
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
        std::lock_guard<std::mutex> g(m_cacheLock);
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
        s3::ListPage page;
        if (ListObjects(bucket, folder, L"", L"", 1, &page).ok())
            emptyFolders[folder] = page.objects.empty() && page.commonPrefixes.empty();
    }
    std::lock_guard<std::mutex> g(m_cacheLock);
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

std::optional<Entry> S3Store::Stat(const S3Path& path) {
    if (path.IsRoot()) return std::nullopt;
    s3::ListPage page;
    if (path.IsBucket()) {
        const s3::Status s = ListObjects(path.Bucket(), L"", L"", L"", 1, &page);
        if (s.code == L"NoSuchBucket") return std::nullopt;
        Check(s, path);
        Entry e;
        e.name = path.Bucket();
        e.kind = EntryKind::Bucket;
        return e;
    }
    s3::ObjectHead head;
    const s3::Status s = m_client.HeadObject(path.Bucket(), path.Key(), &head);
    if (s.ok()) {
        Entry e;
        e.name = path.Name();
        e.kind = EntryKind::File;
        e.size = head.size;
        e.etag = head.etag;
        return e;
    }
    if (s.code != L"NoSuchKey" && s.code != L"NotFound") Fail(s, path);
    Check(ListObjects(path.Bucket(), path.Key() + L"/", L"", L"", 1, &page), path);
    if (page.objects.empty() && page.commonPrefixes.empty()) return std::nullopt;
    Entry e;
    e.name = path.Name();
    e.kind = EntryKind::Folder;
    return e;
}

void S3Store::Walk(const S3Path& dir, const std::function<void(const S3Path&, const Entry&)>& visit) {
    if (dir.IsRoot()) throw StoreError(L"The whole account cannot be walked at once.");
    const std::wstring bucket = dir.Bucket();
    const std::wstring prefix = dir.IsBucket() ? std::wstring() : dir.Key() + L"/";
    std::map<std::vector<std::wstring>, Entry> found;  // ordered by parts: parents first, then their children
    std::wstring token;
    for (;;) {
        s3::ListPage page;
        Check(ListObjects(bucket, prefix, L"", token, 1000, &page), dir);
        for (const auto& o : page.objects) {
            if (o.key.size() <= prefix.size()) continue;
            const bool marker = o.key.back() == L'/';
            const S3Path path = PathOf(bucket, marker ? o.key.substr(0, o.key.size() - 1) : o.key);
            // Every folder on the way down exists even without a marker of its own.
            for (size_t n = dir.parts.size() + 1; n < path.parts.size(); ++n) {
                std::vector<std::wstring> parts(path.parts.begin(), path.parts.begin() + static_cast<long>(n));
                Entry folder;
                folder.name = parts.back();
                folder.kind = EntryKind::Folder;
                found.emplace(parts, folder);
            }
            Entry e;
            e.name = path.Name();
            e.kind = marker ? EntryKind::Folder : EntryKind::File;
            e.size = o.size;
            e.etag = o.etag;
            e.lastModified = ParseIsoTime(o.lastModified);
            found[path.parts] = e;
        }
        if (!page.truncated) break;
        token = page.nextToken;
    }
    for (const auto& [parts, entry] : found) visit(S3Path{parts}, entry);
}

void S3Store::CreateBucket(const std::wstring& name) {
    S3Path path;
    path.parts.push_back(name);
    // In us-east-1 S3 answers 200 to creating a bucket one already owns: ask first, so that an
    // existing name is refused as the user expects.
    if (IsExternal(name) || Stat(path)) throw StoreError(L"A bucket named \"" + name + L"\" already exists.");
    ChangeScope scope(*this, name);
    const s3::Status s = m_client.CreateBucket(name);
    if (!s.ok()) {
        Invalidate(name, L"", true);
        Fail(s, path);
    }
    bool kept = false;
    {
        std::lock_guard<std::mutex> g(m_cacheLock);
        InvalidateLocked(name, L"", false);   // listings of an earlier bucket of that name
        kept = m_buckets && !m_buckets->stale && Fresh(m_buckets->read);
    }
    if (!kept) return;
    // The list of buckets shows its creation time, which only the list of buckets tells.
    std::vector<s3::BucketInfo> buckets;
    ++m_listRequests;
    const s3::Status listed = m_client.ListBuckets(&buckets);
    const auto it = std::find_if(buckets.begin(), buckets.end(), [&](const s3::BucketInfo& b) { return b.name == name; });
    std::lock_guard<std::mutex> g(m_cacheLock);
    if (!m_buckets) return;
    if (!listed.ok() || it == buckets.end() || scope.Overlapped()) {
        m_buckets->stale = true;
        return;
    }
    auto& owned = m_buckets->owned;
    owned.erase(std::remove_if(owned.begin(), owned.end(), [&](const s3::BucketInfo& b) { return b.name == name; }),
                owned.end());
    owned.push_back(*it);
}

void S3Store::CreateFolder(const S3Path& path) {
    if (path.parts.size() < 2) throw StoreError(L"A folder is made inside a bucket.");
    // A marker put over an existing name would replace a file of that name without a word.
    if (Stat(path))
        throw StoreError(L"\"" + path.Name() + L"\" already exists in \"" + path.Parent().Display() + L"\".");
    ChangeScope scope(*this, path.Bucket());
    const std::wstring marker = path.Key() + L"/";
    const s3::Status s = m_client.PutObject(path.Bucket(), marker, std::string());
    if (!s.ok()) {
        Invalidate(path.Bucket(), marker);
        Fail(s, path);
    }
    Added(scope, path.Bucket(), marker, false);
}

void S3Store::PutFile(const std::wstring& localFile, const S3Path& key, Progress* progress) {
    if (key.parts.size() < 2) throw StoreError(L"A file is uploaded into a bucket or a folder.");
    ChangeScope scope(*this, key.Bucket());
    const s3::Status s = m_client.PutObjectFromFile(key.Bucket(), key.Key(), localFile, Adapt(progress));
    if (!s.ok()) {
        // A failed upload leaves the object as it was, but one whose answer was lost may have landed.
        Invalidate(key.Bucket(), key.Key());
        Fail(s, key);
    }
    Added(scope, key.Bucket(), key.Key(), true);
}

bool S3Store::PutFileIfUnchanged(const std::wstring& localFile, const S3Path& key, const std::wstring& etag,
                                 Progress* progress) {
    if (key.parts.size() < 2) throw StoreError(L"A file is uploaded into a bucket or a folder.");
    ChangeScope scope(*this, key.Bucket());
    s3::Status s = m_client.PutObjectFromFile(key.Bucket(), key.Key(), localFile, Adapt(progress), etag);
    // The Ceph RADOS Gateway (16.2) compares a PUT's If-Match with the ETag without its quotes and
    // refuses the quoted form S3 hands out even when it matches; moto takes the quoted form. A
    // refusal of the quoted form is asked again unquoted: an object that really changed is refused
    // both ways.
    if (s.http == 412 && etag.size() > 2 && etag.front() == L'"' && etag.back() == L'"')
        s = m_client.PutObjectFromFile(key.Bucket(), key.Key(), localFile, Adapt(progress), etag.substr(1, etag.size() - 2));
    // 412 Precondition Failed: the object has another ETag now, and nothing was written.
    if (s.http == 412) return false;
    if (!s.ok()) {
        Invalidate(key.Bucket(), key.Key());
        Fail(s, key);
    }
    Added(scope, key.Bucket(), key.Key(), true);
    return true;
}

void S3Store::GetFile(const S3Path& key, const std::wstring& localFile, Progress* progress) {
    if (key.parts.size() < 2) throw StoreError(L"Only files are downloaded one by one.");
    // The client writes the download beside the target under this name and moves it over the
    // target once whole.
    JournalRecord partial = RecordPartialFile(localFile + L".tarven-partial");
    Check(m_client.GetObjectToFile(key.Bucket(), key.Key(), localFile, Adapt(progress)), key);
}

bool S3Store::AbortUnfinishedUpload(const std::wstring& endpoint, const std::string& bucket, const std::string& key,
                                    const std::string& uploadId) {
    if (endpoint != m_endpoint) return false;
    std::wstring b, k, id;
    for (auto [from, to] : {std::pair{&bucket, &b}, std::pair{&key, &k}, std::pair{&uploadId, &id}}) {
        const int n = MultiByteToWideChar(CP_UTF8, 0, from->data(), static_cast<int>(from->size()), nullptr, 0);
        to->resize(static_cast<size_t>(n > 0 ? n : 0));
        if (n > 0) MultiByteToWideChar(CP_UTF8, 0, from->data(), static_cast<int>(from->size()), to->data(), n);
    }
    const s3::Status s = m_client.AbortMultipartUpload(b, k, id);
    // An upload the server no longer knows is gone as well.
    return s.ok() || s.http == 404;
}

void S3Store::CopyObject(const S3Path& from, const S3Path& to, Progress* progress) {
    if (from.parts.size() < 2 || to.parts.size() < 2) throw StoreError(L"Only objects are copied one by one.");
    ChangeScope scope(*this, to.Bucket());
    const s3::Status s = m_client.CopyObject(from.Bucket(), from.Key(), to.Bucket(), to.Key(), Adapt(progress));
    if (!s.ok()) {
        Invalidate(to.Bucket(), to.Key());
        Fail(s, to);
    }
    Added(scope, to.Bucket(), to.Key(), true);
}

void S3Store::DeleteObjects(const std::vector<S3Path>& keys,
                            const std::function<void(const S3Path&, const std::wstring&)>& failed) {
    std::map<std::wstring, std::vector<const S3Path*>> byBucket;
    for (const auto& k : keys) {
        if (k.parts.size() < 2) {
            failed(k, L"Only objects are deleted here.");
            continue;
        }
        byBucket[k.Bucket()].push_back(&k);
    }
    for (const auto& [bucket, paths] : byBucket) {
        std::vector<std::wstring> names;
        std::map<std::wstring, const S3Path*> byKey;
        for (const S3Path* p : paths) {
            names.push_back(p->Key());
            byKey[p->Key()] = p;
        }
        std::vector<s3::DeleteFailure> failures;
        ChangeScope scope(*this, bucket);
        const s3::Status s = m_client.DeleteObjects(bucket, names, &failures);
        // What a refused batch left is not known key by key: those listings are read again.
        if (s.ok()) Removed(scope, bucket, names);
        else for (const auto& name : names) Invalidate(bucket, name);
        for (const auto& f : failures) {
            const auto it = byKey.find(f.key);
            if (it != byKey.end()) failed(*it->second, f.status.Text());
        }
        if (!s.ok() && failures.empty()) {
            for (const S3Path* p : paths) failed(*p, s.Text());
        }
    }
}

void S3Store::DeleteFolder(const S3Path& path) {
    if (path.parts.size() < 2) throw StoreError(L"A folder lies inside a bucket.");
    ChangeScope scope(*this, path.Bucket());
    const std::wstring marker = path.Key() + L"/";
    const s3::Status s = m_client.DeleteObject(path.Bucket(), marker);
    if (!s.ok()) {
        Invalidate(path.Bucket(), marker);
        Fail(s, path);
    }
    Removed(scope, path.Bucket(), {marker});
}

void S3Store::DeleteBucket(const std::wstring& name) {
    ChangeScope scope(*this, name);
    if (IsExternal(name)) {
        // The list of buckets reads the external ones from the settings each time.
        m_settings.RemoveExternalBucket(name);
        Invalidate(name, L"");
        return;
    }
    S3Path path;
    path.parts.push_back(name);
    const s3::Status s = m_client.DeleteBucket(name);
    std::lock_guard<std::mutex> g(m_cacheLock);
    InvalidateLocked(name, L"", !s.ok() || scope.Overlapped());
    if (!s.ok()) Fail(s, path);
    if (m_buckets) {
        auto& owned = m_buckets->owned;
        owned.erase(std::remove_if(owned.begin(), owned.end(), [&](const s3::BucketInfo& b) { return b.name == name; }),
                    owned.end());
    }
}

Acl S3Store::GetAcl(const S3Path& path) {
    if (path.IsRoot()) throw StoreError(L"The account itself has no ACL; select a bucket, folder or file.");
    std::wstring key = path.IsBucket() ? std::wstring() : path.Key();
    if (!key.empty()) {
        const auto entry = Stat(path);
        if (!entry) throw StoreError(path.Display() + L" does not exist.");
        if (entry->kind == EntryKind::Folder) key += L"/";  // the folder's marker carries its ACL
    }
    s3::Acl acl;
    const s3::Status s = m_client.GetAcl(path.Bucket(), key, &acl);
    if (s.code == L"NoSuchKey" && !key.empty() && key.back() == L'/')
        throw StoreError(L"The folder " + path.Display() + L" has no marker object of its own, so it has no ACL; "
                         L"the objects inside it have theirs.");
    Check(s, path);
    Acl result;
    result.owner = acl.ownerName.empty() ? acl.ownerId : acl.ownerName + L" (" + acl.ownerId + L")";
    for (const auto& g : acl.grants) result.grants.push_back({Grantee(g), g.permission});
    return result;
}

void S3Store::PutCannedAcl(const S3Path& path, CannedAcl acl) {
    if (path.IsRoot()) throw StoreError(L"The account itself has no ACL; select a bucket, folder or file.");
    std::wstring key = path.IsBucket() ? std::wstring() : path.Key();
    if (!key.empty()) {
        const auto entry = Stat(path);
        if (!entry) throw StoreError(path.Display() + L" does not exist.");
        if (entry->kind == EntryKind::Folder) key += L"/";
    }
    if (key.empty() || key.back() == L'/') {
        Check(m_client.PutCannedAcl(path.Bucket(), key, CannedAclName(acl)), path);
        return;
    }
    // An ACL write may give the object a new modification time (the RADOS Gateway's listings show
    // one): the kept listings take what S3 now keeps for it, as after an upload.
    ChangeScope scope(*this, path.Bucket());
    Check(m_client.PutCannedAcl(path.Bucket(), key, CannedAclName(acl)), path);
    Added(scope, path.Bucket(), key, true);
}

std::wstring S3Store::ExternalBucketPrompt() {
    return L"Name of a bucket owned by another account that you may read:";
}

std::wstring S3Store::AddExternalBucket(const std::wstring& userText) {
    std::wstring name = userText;
    while (!name.empty() && (name.back() == L' ' || name.back() == L'/')) name.pop_back();
    while (!name.empty() && name.front() == L' ') name.erase(0, 1);
    const s3::Status valid = s3::CheckBucketName(name);
    if (!valid.ok()) throw StoreError(valid.Text());
    S3Path path;
    path.parts.push_back(name);
    s3::ListPage page;
    Check(ListObjects(name, L"", L"", L"", 1, &page), path);
    // The list of buckets reads the external ones from the settings each time.
    m_settings.SetExternalBucket(name, L"");
    return name;
}

std::wstring S3Store::Url(const S3Path& path) {
    if (path.IsRoot()) return {};
    return m_client.ObjectUrl(path.Bucket(), path.Key());
}

void S3Store::CloudFront(const std::vector<S3Path>&) {
    throw StoreError(L"CloudFront distributions are managed in the AWS console; Tarven does not create or change them.");
}

}  // namespace tarven::companion

