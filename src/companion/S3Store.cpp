#include "S3Store.h"

#include <algorithm>
#include <memory>
#include <set>
#include <system_error>

namespace tarven::companion {

namespace {

constexpr auto kTokenLifetime = std::chrono::minutes(30);
constexpr size_t kMaxTokens = 10000;
constexpr size_t kMaxCachedPages = 2000;
// Listings being read at once that may each have their next page asked for ahead.
constexpr size_t kMaxPrefetches = 8;
// S3 pages being cut into answers at once (each up to 1000 entries).
constexpr size_t kMaxHeldPages = 8;

// Runs at the end of the scope, also when the scope ends with a refusal: a change that failed
// half-way may still have changed what a listing shows.
template <class F>
struct Finally {
    F f;
    ~Finally() { f(); }
};
template <class F>
Finally(F) -> Finally<F>;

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

// One S3 page of a "/" listing under prefix as the folder's entries, sorted by name: its objects
// as files, its common prefixes and "name/" markers as folders, each folder once.
std::vector<Entry> PageEntries(const s3::ListPage& page, const std::wstring& prefix) {
    std::vector<Entry> entries;
    entries.reserve(page.objects.size() + page.commonPrefixes.size());
    std::set<std::wstring> folders;
    for (const auto& p : page.commonPrefixes) {
        if (p.size() <= prefix.size() + 1 || p.compare(0, prefix.size(), prefix) != 0) continue;
        folders.insert(p.substr(prefix.size(), p.size() - prefix.size() - 1));
    }
    for (const auto& o : page.objects) {
        if (o.key.size() <= prefix.size() || o.key.compare(0, prefix.size(), prefix) != 0) continue;  // the folder's own marker
        const std::wstring name = o.key.substr(prefix.size());
        if (name.back() == L'/') {  // a "name/" marker can only come here without a delimiter in between
            folders.insert(name.substr(0, name.size() - 1));
            continue;
        }
        Entry e;
        e.name = name;
        e.kind = EntryKind::File;
        e.size = o.size;
        e.lastModified = ParseIsoTime(o.lastModified);
        e.etag = o.etag;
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

bool S3Store::FindToken(const TokenKey& key, PagePosition* position) {
    std::lock_guard<std::mutex> g(m_tokenLock);
    const auto it = m_tokens.find(key);
    if (it == m_tokens.end() || std::chrono::steady_clock::now() - it->second.kept > kTokenLifetime) return false;
    *position = it->second.position;
    return true;
}

void S3Store::KeepToken(const TokenKey& key, const PagePosition& position) {
    std::lock_guard<std::mutex> g(m_tokenLock);
    const auto now = std::chrono::steady_clock::now();
    if (m_tokens.size() >= kMaxTokens) {
        for (auto it = m_tokens.begin(); it != m_tokens.end();)
            it = now - it->second.kept > kTokenLifetime ? m_tokens.erase(it) : std::next(it);
        if (m_tokens.size() >= kMaxTokens) m_tokens.clear();
    }
    m_tokens[key] = {position, now};
}

bool S3Store::FindCached(const CacheKey& key, ListPage* page) {
    if (m_cacheLifetime.count() == 0) return false;
    std::lock_guard<std::mutex> g(m_cacheLock);
    const auto it = m_cache.find(key);
    if (it == m_cache.end()) return false;
    if (std::chrono::steady_clock::now() - it->second.kept > m_cacheLifetime) {
        m_cache.erase(it);
        return false;
    }
    *page = it->second.page;
    return true;
}

uint64_t S3Store::CacheGeneration() {
    std::lock_guard<std::mutex> g(m_cacheLock);
    return m_generation;
}

void S3Store::KeepCached(const CacheKey& key, const ListPage& page, uint64_t generation) {
    if (m_cacheLifetime.count() == 0) return;
    std::lock_guard<std::mutex> g(m_cacheLock);
    if (generation != m_generation) return;
    const auto now = std::chrono::steady_clock::now();
    if (m_cache.size() >= kMaxCachedPages) {
        for (auto it = m_cache.begin(); it != m_cache.end();)
            it = now - it->second.kept > m_cacheLifetime ? m_cache.erase(it) : std::next(it);
        if (m_cache.size() >= kMaxCachedPages) m_cache.clear();
    }
    m_cache[key] = {page, now};
}

void S3Store::Invalidate(const std::wstring& bucket, const std::wstring& key, bool root) {
    std::lock_guard<std::mutex> g(m_cacheLock);
    ++m_generation;
    for (auto it = m_cache.begin(); it != m_cache.end();) {
        const std::wstring& cachedBucket = std::get<0>(it->first);
        const std::wstring& prefix = std::get<1>(it->first);
        const bool stale = cachedBucket.empty()
                               ? root
                               : cachedBucket == bucket && (key.empty() || key.compare(0, prefix.size(), prefix) == 0 ||
                                                            prefix.compare(0, key.size(), key) == 0);
        it = stale ? m_cache.erase(it) : std::next(it);
    }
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
                fetched.status = m_client.ListObjects(bucket, prefix, L"/", token, pageSize, &fetched.page);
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
    Check(m_client.ListBuckets(&buckets), S3Path{});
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
    const CacheKey key{dir.IsRoot() ? std::wstring() : dir.Bucket(),
                       dir.IsRoot() || dir.IsBucket() ? std::wstring() : dir.Key() + L"/",
                       std::clamp(limits.maxEntries, 1, 1000), limits.maxCost, cursor};
    ListPage page;
    if (FindCached(key, &page)) return page;
    const uint64_t generation = CacheGeneration();
    page = dir.IsRoot() ? ListRoot(cursor, limits) : ListBucket(dir, cursor, limits);
    KeepCached(key, page, generation);
    return page;
}

ListPage S3Store::ListBucket(const S3Path& dir, int cursor, const PageLimits& limits) {
    const int pageSize = std::clamp(limits.maxEntries, 1, 1000);
    const std::wstring bucket = dir.Bucket();
    const std::wstring prefix = dir.IsBucket() ? std::wstring() : dir.Key() + L"/";
    PagePosition position;
    if (cursor > 0 && !FindToken({bucket, prefix, pageSize, cursor}, &position))
        throw StoreError(L"Page " + std::to_wstring(cursor) + L" of the listing of " + dir.Display() +
                         L" is no longer known; refresh the folder to list it again.");
    const PrefetchKey pageKey{bucket, prefix, pageSize, position.token};
    HeldPage held;
    // Page 0 always asks S3: a listing starts afresh. A later page that starts inside the S3
    // page an earlier one read is cut from what that one read.
    if (cursor == 0 || position.skip == 0 || !FindHeld(pageKey, &held)) {
        held.generation = CacheGeneration();
        s3::ListPage page;
        Fetched fetched;
        if (!position.token.empty() && TakePrefetched(pageKey, &fetched))
            page = std::move(fetched.page);
        else
            Check(m_client.ListObjects(bucket, prefix, L"/", position.token, pageSize, &page), dir);
        held.entries = std::make_shared<const std::vector<Entry>>(PageEntries(page, prefix));
        held.truncated = page.truncated;
        held.nextToken = std::move(page.nextToken);
        // The next S3 page is asked for while the extension reads this one's answers.
        if (held.truncated) StartPrefetch({bucket, prefix, pageSize, held.nextToken});
    }
    const std::vector<Entry>& entries = *held.entries;
    // An answer that would grow too long ends the page early; the next page takes up the same S3
    // page where this one stopped.
    ListPage result;
    const size_t first = std::min(position.skip, entries.size());
    const size_t last = PageEnd(entries, first, limits);
    if (last < entries.size()) {
        KeepToken({bucket, prefix, pageSize, cursor + 1}, {position.token, last});
        result.next = cursor + 1;
        Hold(pageKey, held);
    } else {
        Release(pageKey);
        if (held.truncated) {
            KeepToken({bucket, prefix, pageSize, cursor + 1}, {held.nextToken, 0});
            result.next = cursor + 1;
        }
    }
    result.entries.assign(entries.begin() + static_cast<ptrdiff_t>(first), entries.begin() + static_cast<ptrdiff_t>(last));
    return result;
}

void S3Store::Hold(const PrefetchKey& key, HeldPage page) {
    page.kept = std::chrono::steady_clock::now();
    std::shared_ptr<const std::vector<Entry>> dropped;   // freed outside the lock
    std::lock_guard<std::mutex> g(m_heldLock);
    if (!m_held.count(key) && m_held.size() >= kMaxHeldPages) {
        auto oldest = m_held.begin();
        for (auto it = m_held.begin(); it != m_held.end(); ++it)
            if (it->second.kept < oldest->second.kept) oldest = it;
        dropped = std::move(oldest->second.entries);
        m_held.erase(oldest);
    }
    m_held[key] = std::move(page);
}

bool S3Store::FindHeld(const PrefetchKey& key, HeldPage* page) {
    const uint64_t generation = CacheGeneration();
    std::lock_guard<std::mutex> g(m_heldLock);
    const auto it = m_held.find(key);
    if (it == m_held.end()) return false;
    // One read before a change of the store's own may not show it; an old one is asked for again
    // (as a look-ahead is), so a listing read slowly still shows what changed meanwhile.
    const auto lifetime = std::max<std::chrono::steady_clock::duration>(m_cacheLifetime, std::chrono::seconds(10));
    if (it->second.generation != generation || std::chrono::steady_clock::now() - it->second.kept > lifetime) {
        m_held.erase(it);
        return false;
    }
    *page = it->second;
    return true;
}

void S3Store::Release(const PrefetchKey& key) {
    std::lock_guard<std::mutex> g(m_heldLock);
    m_held.erase(key);
}

std::optional<Entry> S3Store::Stat(const S3Path& path) {
    if (path.IsRoot()) return std::nullopt;
    s3::ListPage page;
    if (path.IsBucket()) {
        const s3::Status s = m_client.ListObjects(path.Bucket(), L"", L"", L"", 1, &page);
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
    Check(m_client.ListObjects(path.Bucket(), path.Key() + L"/", L"", L"", 1, &page), path);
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
        Check(m_client.ListObjects(bucket, prefix, L"", token, 1000, &page), dir);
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
    Finally changed{[&] { Invalidate(name, L"", true); }};
    Check(m_client.CreateBucket(name), path);
}

void S3Store::CreateFolder(const S3Path& path) {
    if (path.parts.size() < 2) throw StoreError(L"A folder is made inside a bucket.");
    // A marker put over an existing name would replace a file of that name without a word.
    if (Stat(path))
        throw StoreError(L"\"" + path.Name() + L"\" already exists in \"" + path.Parent().Display() + L"\".");
    Finally changed{[&] { Invalidate(path.Bucket(), path.Key() + L"/"); }};
    Check(m_client.PutObject(path.Bucket(), path.Key() + L"/", std::string()), path);
}

void S3Store::PutFile(const std::wstring& localFile, const S3Path& key, Progress* progress) {
    if (key.parts.size() < 2) throw StoreError(L"A file is uploaded into a bucket or a folder.");
    Finally changed{[&] { Invalidate(key.Bucket(), key.Key()); }};
    Check(m_client.PutObjectFromFile(key.Bucket(), key.Key(), localFile, Adapt(progress)), key);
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
    Finally changed{[&] { Invalidate(to.Bucket(), to.Key()); }};
    Check(m_client.CopyObject(from.Bucket(), from.Key(), to.Bucket(), to.Key(), Adapt(progress)), to);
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
        Finally changed{[&] {
            for (const auto& name : names) Invalidate(bucket, name);
        }};
        const s3::Status s = m_client.DeleteObjects(bucket, names, &failures);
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
    Finally changed{[&] { Invalidate(path.Bucket(), path.Key() + L"/"); }};
    Check(m_client.DeleteObject(path.Bucket(), path.Key() + L"/"), path);
}

void S3Store::DeleteBucket(const std::wstring& name) {
    Finally changed{[&] { Invalidate(name, L"", true); }};
    if (IsExternal(name)) {
        m_settings.RemoveExternalBucket(name);
        return;
    }
    S3Path path;
    path.parts.push_back(name);
    Check(m_client.DeleteBucket(name), path);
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
    Check(m_client.PutCannedAcl(path.Bucket(), key, CannedAclName(acl)), path);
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
    Check(m_client.ListObjects(name, L"", L"", L"", 1, &page), path);
    m_settings.SetExternalBucket(name, L"");
    Invalidate(name, L"", true);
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
