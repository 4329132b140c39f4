/*
 * Carries out the companion's store operations as requests of an S3 client and keeps the cached
 * folder listings in step with them. Folder listings go through the cache, which calls back into
 * this class for pages, HEADs and emptiness checks; Stat and Walk ask S3 directly. Creations,
 * uploads, copies and deletes open a ChangeScope before their request, then tell the cache what
 * was added or removed, or invalidate the key when the request failed. Paths are lists of parts:
 * none is the account, one a bucket, two or more an object or folder. Multipart uploads are
 * journalled while open, so that a later run can abort them.
 */
#include "S3Store.h"

#include <winhttp.h>

#include <algorithm>
#include <memory>
#include <set>

namespace tarven::companion {

namespace {

// An HTTP date ("Thu, 24 Dec 2026 09:40:33 GMT", as a HEAD's Last-Modified) as a FILETIME; zero
// when it is not one.
FILETIME ParseHttpTime(const std::wstring& text) {
    SYSTEMTIME t{};
    FILETIME ft{};
    if (text.empty() || !WinHttpTimeToSystemTime(text.c_str(), &t)) return ft;
    // An HTTP date has whole seconds only, so the fraction is fixed at zero and equal dates give
    // equal FILETIMEs.
    t.wMilliseconds = 0;
    if (!SystemTimeToFileTime(&t, &ft)) return FILETIME{};
    return ft;
}

// Companion progress (bytes as they move, a Cancel) over the client's (done of total).
s3::Progress Adapt(Progress* progress) {
    if (!progress) return {};
    // Shared, because the callable may be copied: all copies then count on from one figure instead
    // of each starting at zero.
    auto last = std::make_shared<uint64_t>(0);
    return [progress, last](uint64_t done, uint64_t) {
        // Only growth is passed on. Totals of 100, 250, 250 advance by 100, 150 and nothing; after
        // a step back, as in 250, 80, 300, the advances are 250, nothing and 50, so no byte counts
        // twice.
        if (done > *last) {
            progress->Advance(done - *last);
            *last = done;
        }
        // False once the user has cancelled. The flag is looked at only here, so a Cancel takes
        // hold at the client's next progress call.
        return !progress->Cancelled();
    };
}

// Splits a key at each slash, behind the bucket as first part. Empty pieces are kept: "a//b" in
// bucket "k" gives k, a, an empty part and b. A trailing slash would likewise give an empty last
// part, which is why Walk strips a marker's slash before calling this.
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

// The name shown for a grant: a group's URI is cut to what follows its last slash (".../AllUsers"
// becomes "AllUsers"), then come the e-mail address, the display name with the id, and the bare
// id. A URI without a slash stays whole, as npos + 1 wraps to 0.
std::wstring Grantee(const s3::Grant& g) {
    if (!g.uri.empty()) return g.uri.substr(g.uri.find_last_of(L'/') + 1);
    if (!g.email.empty()) return g.email;
    return g.displayName.empty() ? g.id : g.displayName + L" (" + g.id + L")";
}

}  // namespace

S3Store::S3Store(const S3StoreOptions& options, Settings& settings)
    : m_settings(settings), m_cache(std::clamp(options.listingCacheSeconds, 0, 300), *this) {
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
    // Kept for the journal: upload records carry it, and AbortUnfinishedUpload compares against
    // it. It is set before the client starts, so the callback below never sees it empty by
    // accident.
    m_endpoint = options.endpoint;
    config.onMultipart = [this](const std::string& bucket, const std::string& key, const std::string& uploadId,
                                bool open) {
        // The record is made before the lock is taken; the lock guards only the map, which the
        // destructor reads too.
        JournalRecord record = open ? RecordUpload(m_endpoint, bucket, key, uploadId) : JournalRecord{};
        std::lock_guard<std::mutex> g(m_uploadsLock);
        // Erasing an entry destroys its record without the Keep that the destructor gives to
        // uploads still open.
        if (open) m_openUploads[uploadId] = std::move(record);
        else m_openUploads.erase(uploadId);
    };
    // The option has a default, but a caller may also set it to an empty string, which means the
    // same region.
    config.region = options.region.empty() ? L"us-east-1" : options.region;
    const s3::Status s = m_client.Init(config, credentials);
    if (!s.ok()) throw StoreError(L"The S3 store cannot start: " + s.Text());
}

S3Store::~S3Store() {
    // Must happen in the body: the records are destroyed with the members right after it.
    std::lock_guard<std::mutex> g(m_uploadsLock);
    for (auto& [id, record] : m_openUploads) record.Keep();
}

bool S3Store::IsExternal(const std::wstring& bucket) const {
    const auto external = m_settings.ExternalBuckets();
    return external.count(bucket) > 0;
}

s3::Status S3Store::ListObjects(const std::wstring& bucket, const std::wstring& prefix, const std::wstring& delimiter,
                                const std::wstring& token, int maxKeys, s3::ListPage* page) {
    // Counted before the answer is known, so a refused request counts as well.
    ++m_listRequests;
    return m_client.ListObjects(bucket, prefix, delimiter, token, maxKeys, page);
}

// The "/" delimiter makes S3 fold deeper keys together: under prefix "a/", the keys "a/b.txt" and
// "a/c/d.txt" come back as the object "a/b.txt" and the common prefix "a/c/".
s3::Status S3Store::ListFolderPage(const std::wstring& bucket, const std::wstring& prefix, int pageSize,
                                   const std::wstring& token, s3::ListPage* page) {
    return ListObjects(bucket, prefix, L"/", token, pageSize, page);
}

s3::Status S3Store::HeadItem(const std::wstring& bucket, const std::wstring& key, S3StoreItem* item) {
    s3::ObjectHead head;
    ++m_heads;
    const s3::Status s = m_client.HeadObject(bucket, key, &head);
    // A HEAD gives the time as an HTTP date, where listings give an ISO time, hence the different
    // parser. On failure the caller's item is left as it was.
    if (s.ok()) *item = S3StoreItem{key, false, head.size, ParseHttpTime(head.lastModified), head.etag};
    return s;
}

// One key is enough to decide. The folder's own marker counts as content, and folder must end in
// "/", or "a" would also match "ab.txt". On failure empty is not written.
s3::Status S3Store::FolderEmpty(const std::wstring& bucket, const std::wstring& folder, bool* empty) {
    s3::ListPage page;
    const s3::Status s = ListObjects(bucket, folder, L"", L"", 1, &page);
    if (s.ok()) *empty = page.objects.empty() && page.commonPrefixes.empty();
    return s;
}

ListPage S3Store::ListRoot(int cursor, const PageLimits& limits) {
    std::vector<s3::BucketInfo> buckets;
    if (auto kept = m_cache.KeptBuckets()) {
        buckets = std::move(*kept);
    } else {
        // Taken before the request and handed over with the answer, so that the cache can tell
        // whether something changed while the list was on its way.
        const uint64_t generation = m_cache.Generation();
        ++m_listRequests;
        Check(m_client.ListBuckets(&buckets), S3Path{});
        // Its age counts from the answer, as a folder's listing's does from its last page.
        m_cache.KeepBuckets(buckets, std::chrono::steady_clock::now(), generation);
    }
    // The set merges the account's own buckets with the external ones: a name in both shows once,
    // and the sorted order stays the same from page to page.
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
        // An external bucket is not in the account's list, so its creation time is unknown and
        // stays zero.
        e.lastModified = created.count(name) ? created[name] : FILETIME{};
        all.push_back(std::move(e));
    }
    return CutPage(std::move(all), cursor, limits);
}

ListPage S3Store::List(const S3Path& dir, int cursor, const PageLimits& limits) {
    if (cursor < 0) throw StoreError(L"A listing page number cannot be negative.");
    return dir.IsRoot() ? ListRoot(cursor, limits) : ListBucket(dir, cursor, limits);
}

ListPage S3Store::ListBucket(const S3Path& dir, int cursor, const PageLimits& limits) {
    // S3 returns at most 1000 keys for a request, and a page needs at least one: 5000 becomes
    // 1000, 0 becomes 1.
    const int pageSize = std::clamp(limits.maxEntries, 1, 1000);
    // The trailing slash keeps neighbours out: folder "a/b" is listed as "a/b/", which does not
    // match "a/bc". A bucket itself has an empty prefix.
    return m_cache.List(dir.Bucket(), dir.IsBucket() ? std::wstring() : dir.Key() + L"/", pageSize, cursor, limits, dir);
}

// Finds out what a path is, with nullopt for "not there". A file costs one HEAD; a folder or a
// missing name costs a listing more. When an object and a folder share a name, the file is
// reported.
std::optional<Entry> S3Store::Stat(const S3Path& path) {
    if (path.IsRoot()) return std::nullopt;
    s3::ListPage page;
    if (path.IsBucket()) {
        const s3::Status s = ListObjects(path.Bucket(), L"", L"", L"", 1, &page);
        // Only this code means absence. A refusal such as denied access must not pass for a free
        // name, since CreateBucket relies on the answer.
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
    // Both codes mean that no object has this key, which leaves the possibility of a folder. Other
    // failures say nothing about existence and are reported.
    if (s.code != L"NoSuchKey" && s.code != L"NotFound") Fail(s, path);
    // A folder exists when anything lies under its prefix: "docs" is found through the marker
    // "docs/" as well as through "docs/a.txt" alone.
    Check(ListObjects(path.Bucket(), path.Key() + L"/", L"", L"", 1, &page), path);
    if (page.objects.empty() && page.commonPrefixes.empty()) return std::nullopt;
    Entry e;
    e.name = path.Name();
    e.kind = EntryKind::Folder;
    return e;
}

// Reports everything below dir, at any depth, but not dir itself. All pages are gathered before
// the first visit, so a listing that fails halfway visits nothing, and the whole tree is held in
// memory meanwhile.
void S3Store::Walk(const S3Path& dir, const std::function<void(const S3Path&, const Entry&)>& visit) {
    if (dir.IsRoot()) throw StoreError(L"The whole account cannot be walked at once.");
    const std::wstring bucket = dir.Bucket();
    const std::wstring prefix = dir.IsBucket() ? std::wstring() : dir.Key() + L"/";
    // Key order would not do: "a-b" sorts before "a/b" because "-" precedes "/". Compared by parts
    // the order is a, a/b, a-b, which keeps each folder together with its content.
    std::map<std::vector<std::wstring>, Entry> found;  // ordered by parts: parents first, then their children
    std::wstring token;
    for (;;) {
        s3::ListPage page;
        Check(ListObjects(bucket, prefix, L"", token, 1000, &page), dir);
        for (const auto& o : page.objects) {
            // Each key starts with the prefix, so one no longer than it is the marker of dir
            // itself.
            if (o.key.size() <= prefix.size()) continue;
            const bool marker = o.key.back() == L'/';
            const S3Path path = PathOf(bucket, marker ? o.key.substr(0, o.key.size() - 1) : o.key);
            // Every folder on the way down exists even without a marker of its own.
            for (size_t n = dir.parts.size() + 1; n < path.parts.size(); ++n) {
                // With dir a bucket "k" and the key "a/b/c.txt", the path has four parts and n
                // runs over 2 and 3, giving the folders k/a and k/a/b.
                std::vector<std::wstring> parts(path.parts.begin(), path.parts.begin() + static_cast<long>(n));
                Entry folder;
                folder.name = parts.back();
                folder.kind = EntryKind::Folder;
                // emplace leaves an entry already found alone, so a marker's size, ETag and time
                // are not replaced by this bare folder. The assignment below does overwrite,
                // letting a marker fill in a folder first inferred from its content.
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
    // Opened after the checks but before the request, and handed to the cache with the outcome, so
    // that the change is marked for as long as it is under way.
    ChangeScope scope(m_cache, name);
    const s3::Status s = m_client.CreateBucket(name);
    if (!s.ok()) {
        // A failed answer does not prove that no bucket was made, so what is kept for the name is
        // dropped before the failure is reported.
        m_cache.Invalidate(name, L"", true);
        Fail(s, path);
    }
    if (!m_cache.BucketMade(name)) return;
    // The list of buckets shows its creation time, which only the list of buckets tells.
    std::vector<s3::BucketInfo> buckets;
    ++m_listRequests;
    const s3::Status listed = m_client.ListBuckets(&buckets);
    const auto it = std::find_if(buckets.begin(), buckets.end(), [&](const s3::BucketInfo& b) { return b.name == name; });
    // The bucket exists by now, so a failed or incomplete list is no error: the cache is told
    // without the creation time.
    m_cache.BucketCreated(scope, name, listed.ok() && it != buckets.end() ? std::optional(*it) : std::nullopt);
}

void S3Store::CreateFolder(const S3Path& path) {
    if (path.parts.size() < 2) throw StoreError(L"A folder is made inside a bucket.");
    // A marker put over an existing name would replace a file of that name without a word.
    if (Stat(path))
        throw StoreError(L"\"" + path.Name() + L"\" already exists in \"" + path.Parent().Display() + L"\".");
    ChangeScope scope(m_cache, path.Bucket());
    const std::wstring marker = path.Key() + L"/";
    // The marker is an empty object whose key ends in "/"; it makes a folder visible before
    // anything lies in it.
    const s3::Status s = m_client.PutObject(path.Bucket(), marker, std::string());
    if (!s.ok()) {
        m_cache.Invalidate(path.Bucket(), marker);
        Fail(s, path);
    }
    m_cache.Added(scope, path.Bucket(), marker, false);
}

// Unlike CreateFolder, this does not ask first: an object already under the key is replaced.
// PutFileIfUnchanged is the variant that guards against that.
void S3Store::PutFile(const std::wstring& localFile, const S3Path& key, Progress* progress) {
    if (key.parts.size() < 2) throw StoreError(L"A file is uploaded into a bucket or a folder.");
    ChangeScope scope(m_cache, key.Bucket());
    const s3::Status s = m_client.PutObjectFromFile(key.Bucket(), key.Key(), localFile, Adapt(progress));
    if (!s.ok()) {
        // A failed upload leaves the object as it was, but one whose answer was lost may have landed.
        m_cache.Invalidate(key.Bucket(), key.Key());
        Fail(s, key);
    }
    m_cache.Added(scope, key.Bucket(), key.Key(), true);
}

// Uploads only while the object still has the given ETag. False means the server refused for that
// reason; other failures are thrown, so callers must tell the two apart. The unquoted retry turns
// "abc" in quotes, five characters, into the inner three; an ETag of two bare quotes is not
// retried.
bool S3Store::PutFileIfUnchanged(const std::wstring& localFile, const S3Path& key, const std::wstring& etag,
                                 Progress* progress) {
    if (key.parts.size() < 2) throw StoreError(L"A file is uploaded into a bucket or a folder.");
    ChangeScope scope(m_cache, key.Bucket());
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
        m_cache.Invalidate(key.Bucket(), key.Key());
        Fail(s, key);
    }
    m_cache.Added(scope, key.Bucket(), key.Key(), true);
    return true;
}

void S3Store::GetFile(const S3Path& key, const std::wstring& localFile, Progress* progress) {
    if (key.parts.size() < 2) throw StoreError(L"Only files are downloaded one by one.");
    // The client writes the download beside the target under this name and moves it over the
    // target once whole.
    JournalRecord partial = RecordPartialFile(localFile + L".tarven-partial");
    // The record above must be a named local: it lives until the download returns or throws, so a
    // run cut short in between leaves the partial file's name in the journal.
    Check(m_client.GetObjectToFile(key.Bucket(), key.Key(), localFile, Adapt(progress)), key);
}

// Aborts an upload that an earlier run left open. True means that it is gone from the server,
// false that it may still be there.
bool S3Store::AbortUnfinishedUpload(const std::wstring& endpoint, const std::string& bucket, const std::string& key,
                                    const std::string& uploadId) {
    // An upload id means something only to the server that issued it.
    if (endpoint != m_endpoint) return false;
    std::wstring b, k, id;
    for (auto [from, to] : {std::pair{&bucket, &b}, std::pair{&key, &k}, std::pair{&uploadId, &id}}) {
        // The journal's strings are UTF-8, the client's UTF-16. The first call measures, the
        // second converts; lengths are passed explicitly, so no terminator is counted. An empty
        // string or a failed conversion gives n = 0 and an empty result.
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
    // Only the target's bucket changes; the source is merely read, so its listings stay as they
    // are.
    ChangeScope scope(m_cache, to.Bucket());
    const s3::Status s = m_client.CopyObject(from.Bucket(), from.Key(), to.Bucket(), to.Key(), Adapt(progress));
    if (!s.ok()) {
        m_cache.Invalidate(to.Bucket(), to.Key());
        Fail(s, to);
    }
    m_cache.Added(scope, to.Bucket(), to.Key(), true);
}

// Failures go to the callback path by path instead of ending the run, so one bad path or bucket
// does not stop the others.
void S3Store::DeleteObjects(const std::vector<S3Path>& keys,
                            const std::function<void(const S3Path&, const std::wstring&)>& failed) {
    // S3 deletes in batches within one bucket, hence the grouping. The pointers refer into keys,
    // which outlives the call.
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
        // Leads from the key named in a failure back to the caller's path.
        std::map<std::wstring, const S3Path*> byKey;
        for (const S3Path* p : paths) {
            names.push_back(p->Key());
            byKey[p->Key()] = p;
        }
        std::vector<s3::DeleteFailure> failures;
        ChangeScope scope(m_cache, bucket);
        const s3::Status s = m_client.DeleteObjects(bucket, names, &failures);
        // What a refused batch left is not known key by key: those listings are read again.
        if (s.ok()) m_cache.Removed(scope, bucket, names);
        else for (const auto& name : names) m_cache.Invalidate(bucket, name);
        for (const auto& f : failures) {
            const auto it = byKey.find(f.key);
            if (it != byKey.end()) failed(*it->second, f.status.Text());
        }
        // The request failed as a whole without naming keys, so each path of this bucket gets the
        // same message.
        if (!s.ok() && failures.empty()) {
            for (const S3Path* p : paths) failed(*p, s.Text());
        }
    }
}

// Deletes the marker only. Objects inside stay, and while there are any the folder still shows
// through its prefix. S3 also accepts deleting a key that does not exist, so a folder without a
// marker is no error.
void S3Store::DeleteFolder(const S3Path& path) {
    if (path.parts.size() < 2) throw StoreError(L"A folder lies inside a bucket.");
    ChangeScope scope(m_cache, path.Bucket());
    const std::wstring marker = path.Key() + L"/";
    const s3::Status s = m_client.DeleteObject(path.Bucket(), marker);
    if (!s.ok()) {
        m_cache.Invalidate(path.Bucket(), marker);
        Fail(s, path);
    }
    m_cache.Removed(scope, path.Bucket(), {marker});
}

void S3Store::DeleteBucket(const std::wstring& name) {
    ChangeScope scope(m_cache, name);
    // An external bucket belongs to another account: it is only forgotten here, and nothing is
    // sent to S3.
    if (IsExternal(name)) {
        // The list of buckets reads the external ones from the settings each time.
        m_settings.RemoveExternalBucket(name);
        m_cache.Invalidate(name, L"");
        return;
    }
    S3Path path;
    path.parts.push_back(name);
    const s3::Status s = m_client.DeleteBucket(name);
    // The cache hears of the outcome either way, and before the failure is reported: S3 refuses,
    // for one, to delete a bucket that still has objects.
    m_cache.BucketDeleted(scope, name, s.ok());
    if (!s.ok()) Fail(s, path);
}

Acl S3Store::GetAcl(const S3Path& path) {
    if (path.IsRoot()) throw StoreError(L"The account itself has no ACL; select a bucket, folder or file.");
    // An empty key stands for the bucket's own ACL. For the rest Stat decides between "a" and
    // "a/", as the path alone does not tell a file from a folder.
    std::wstring key = path.IsBucket() ? std::wstring() : path.Key();
    if (!key.empty()) {
        const auto entry = Stat(path);
        if (!entry) throw StoreError(path.Display() + L" does not exist.");
        if (entry->kind == EntryKind::Folder) key += L"/";  // the folder's marker carries its ACL
    }
    s3::Acl acl;
    const s3::Status s = m_client.GetAcl(path.Bucket(), key, &acl);
    // Stat also finds folders that exist only through their content; for these the marker is
    // missing, and the plain "no such key" would puzzle the user.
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
    // Buckets and folder markers are written without touching the kept listings; only a file's
    // entry is brought up to date below.
    if (key.empty() || key.back() == L'/') {
        Check(m_client.PutCannedAcl(path.Bucket(), key, CannedAclName(acl)), path);
        return;
    }
    // An ACL write may give the object a new modification time (the RADOS Gateway's listings show
    // one): the kept listings take what S3 now keeps for it, as after an upload.
    ChangeScope scope(m_cache, path.Bucket());
    Check(m_client.PutCannedAcl(path.Bucket(), key, CannedAclName(acl)), path);
    m_cache.Added(scope, path.Bucket(), key, true);
}

std::wstring S3Store::ExternalBucketPrompt() {
    return L"Name of a bucket owned by another account that you may read:";
}

std::wstring S3Store::AddExternalBucket(const std::wstring& userText) {
    std::wstring name = userText;
    while (!name.empty() && (name.back() == L' ' || name.back() == L'/')) name.pop_back();
    while (!name.empty() && name.front() == L' ') name.erase(0, 1);
    // Checked after trimming, so "  logs/ " is taken as "logs", while a text of blanks only
    // arrives here as an empty name.
    const s3::Status valid = s3::CheckBucketName(name);
    if (!valid.ok()) throw StoreError(valid.Text());
    S3Path path;
    path.parts.push_back(name);
    s3::ListPage page;
    // Listing one key proves that the bucket exists and may be read with these credentials. Only
    // then is the name saved.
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
