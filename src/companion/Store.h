// The storage behind the companion. Two stores sit behind this one interface: the directory store
// (a local folder is the account) and the S3 store (an S3-compatible endpoint). The request
// dispatch and the tree operations in Transfers.cpp only ever talk to a Store.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarven::companion {

// A position in the account: parts[0] is the bucket, the rest are the key's components split at
// "/". No parts at all is the root of the account. The parts are exactly what the request said;
// each store decides which parts it can hold (the directory store refuses "..", ":" and the like,
// S3 takes almost anything).
struct S3Path {
    std::vector<std::wstring> parts;

    bool IsRoot() const noexcept { return parts.empty(); }
    bool IsBucket() const noexcept { return parts.size() == 1; }
    const std::wstring& Bucket() const { return parts.front(); }
    const std::wstring& Name() const { return parts.back(); }
    // The key inside the bucket: parts[1..] joined by "/" (empty for a bucket or the root).
    std::wstring Key() const;
    // "bucket/key" as shown to the user; "/" for the root.
    std::wstring Display() const;
    S3Path Child(const std::wstring& name) const;
    S3Path Parent() const;
    // True when this path is other or lies below it.
    bool IsSameOrBelow(const S3Path& other) const;

    bool operator==(const S3Path&) const = default;
};

// The kind codes the extension expects in a listing's "Folder" field.
enum class EntryKind { Folder = 1, File = 2, Bucket = 3 };

struct Entry {
    std::wstring name;
    EntryKind kind = EntryKind::File;
    uint64_t size = 0;            // files only
    FILETIME lastModified{};      // zero when the store does not know it
    std::wstring etag;            // files only; opaque
};

// One page of a listing. next is the cursor of the following page, 0 on the last page. The
// cursor is opaque to the dispatch: the directory store uses page numbers, the S3 store may hand
// out numbers that stand for the continuation tokens it keeps.
struct ListPage {
    std::vector<Entry> entries;
    int next = 0;
};

// How much one page may hold: at most maxEntries entries, and entries whose cost (the room each
// takes in the answer) adds up to at most maxCost. Both bounds hold on every page; an entry is
// never split, and a page always holds at least one entry when any are left.
struct PageLimits {
    int maxEntries = 1000;
    size_t maxCost = SIZE_MAX;
    std::function<size_t(const Entry&)> cost;
};

// Where a page that starts at entries[first] ends under limits: one past its last entry.
size_t PageEnd(const std::vector<Entry>& entries, size_t first, const PageLimits& limits);
// Page `cursor` of a whole, sorted listing. Pages are cut from the start every time, so page n is
// the same run of entries for as long as the listing does not change.
ListPage CutPage(std::vector<Entry> all, int cursor, const PageLimits& limits);

// A refusal the user reads: message is a whole sentence in the user's terms ("A folder named
// "x" already exists in bucket."), never an internal code alone.
class StoreError {
public:
    explicit StoreError(std::wstring message) : m_message(std::move(message)) {}
    const std::wstring& Message() const noexcept { return m_message; }

private:
    std::wstring m_message;
};

// The canned ACLs S3 defines and the Set ACL dialog offers.
enum class CannedAcl { Private, PublicRead, PublicReadWrite, AuthenticatedRead };
const wchar_t* CannedAclName(CannedAcl acl) noexcept;
// ISO 8601 in UTC with milliseconds, as S3 writes LastModified: 2024-05-01T10:20:30.000Z; empty
// for a zero time.
std::wstring FormatS3Time(const FILETIME& time);
std::optional<CannedAcl> CannedAclFromName(const std::wstring& name) noexcept;

struct AclGrant {
    std::wstring grantee;      // "owner (name)", "AllUsers", "AuthenticatedUsers"
    std::wstring permission;   // "FULL_CONTROL", "READ", "WRITE"
};
struct Acl {
    std::wstring owner;
    std::vector<AclGrant> grants;
};

// Transfer progress for long operations. The tree operations say which item moves next (Begin),
// a store reports bytes as they move (Advance) and stops with a StoreError when Cancelled() turns
// true; the tree operations stop between items too. Advance and Cancelled may be called from
// several threads (parts in parallel), never at the same time.
class Progress {
public:
    virtual ~Progress() = default;
    virtual void Begin(const std::wstring& item, uint64_t size) { (void)item, (void)size; }
    virtual void Advance(uint64_t bytes) = 0;
    virtual bool Cancelled() = 0;
};

// What the properties window shows of one object: what its HEAD says (S3), what the file has
// (directory store). Empty texts are what the store does not know or keep.
struct ObjectFacts {
    uint64_t size = 0;
    FILETIME lastModified{};
    FILETIME created{};              // the directory store's files only
    std::wstring etag;
    std::wstring storageClass;       // "STANDARD" when S3 names none
    std::wstring contentType;
    std::wstring cacheControl;
    std::wstring contentDisposition;
    std::wstring encryption;         // server-side encryption: AES256, aws:kms (and its key)
    std::wstring attributes;         // the directory store's file attributes ("read-only, hidden")
    std::vector<std::pair<std::wstring, std::wstring>> metadata;   // user metadata, names without x-amz-meta-
};

// A bucket's facts: its region, when it was made, and its versioning state ("Enabled",
// "Suspended", "Never enabled"). Empty texts are unknown.
struct BucketFacts {
    std::wstring region;
    std::wstring created;
    std::wstring versioning;
};

// A change of an object's metadata: each field that is set replaces the object's own; the rest
// of the object (its content, the other headers, its user metadata unless given) stays.
struct MetadataChange {
    std::optional<std::wstring> contentType;
    std::optional<std::wstring> cacheControl;
    std::optional<std::wstring> contentDisposition;
    std::optional<std::wstring> storageClass;
    std::optional<std::vector<std::pair<std::wstring, std::wstring>>> metadata;

    bool Empty() const noexcept {
        return !contentType && !cacheControl && !contentDisposition && !storageClass && !metadata;
    }
};

class Store {
public:
    virtual ~Store() = default;

    // One page of the buckets (at the root) or of a bucket's or folder's direct children, in
    // name order. cursor 0 is the first page.
    virtual ListPage List(const S3Path& dir, int cursor, const PageLimits& limits) = 0;
    // What is at path, or nothing when there is nothing.
    virtual std::optional<Entry> Stat(const S3Path& path) = 0;
    // Every object and folder below a bucket or folder, depth first, parents before their
    // children. The callback receives the path of each entry.
    virtual void Walk(const S3Path& dir, const std::function<void(const S3Path&, const Entry&)>& visit) = 0;

    virtual void CreateBucket(const std::wstring& name) = 0;
    virtual void CreateFolder(const S3Path& path) = 0;

    // Uploads one local file as the object at key, replacing an object that is there; on failure
    // the object that was there is left as it was. Keeps the file's modification time where the
    // store can.
    virtual void PutFile(const std::wstring& localFile, const S3Path& key, Progress* progress) = 0;
    // Uploads as PutFile does, but only over the version whose ETag the caller saw, where the store
    // can make the write conditional: false, with nothing written, when the object has another
    // version now. A store that cannot make it conditional uploads and says true.
    virtual bool PutFileIfUnchanged(const std::wstring& localFile, const S3Path& key, const std::wstring& etag,
                                    Progress* progress) {
        (void)etag;
        PutFile(localFile, key, progress);
        return true;
    }
    // Downloads one object into localFile (replacing it), streamed, never whole in memory; on
    // failure localFile is left as it was.
    virtual void GetFile(const S3Path& key, const std::wstring& localFile, Progress* progress) = 0;
    // Copies one object inside the account.
    virtual void CopyObject(const S3Path& from, const S3Path& to, Progress* progress) = 0;

    // Moves one item (a file, or a folder with everything in it) to another path of the account
    // in one step of the store's own, where it has one (the directory store: a rename on the
    // disk, which cannot leave half a folder behind). True when the item is now at to; false, with
    // nothing changed, when the store has no such step for these two paths (S3, or two disks): the
    // caller then copies and deletes. replace: a file at to is replaced; without it an existing
    // item at to is refused. Throws StoreError when the step itself fails.
    virtual bool MoveInPlace(const S3Path& from, const S3Path& to, bool replace) {
        (void)from, (void)to, (void)replace;
        return false;
    }
    // Whether two names that differ only in letter case name the same item (the directory store,
    // on a case-insensitive file system); S3 keys are case-sensitive.
    virtual bool NamesIgnoreCase() const { return false; }

    // Deletes objects. Reports each object that could not be deleted through failed (and goes on
    // with the rest), so that a store can delete in batches.
    virtual void DeleteObjects(const std::vector<S3Path>& keys,
                               const std::function<void(const S3Path&, const std::wstring&)>& failed) = 0;
    // Deletes an empty folder (directory store) or its marker (S3).
    virtual void DeleteFolder(const S3Path& path) = 0;
    // Deletes an emptied bucket. An external bucket is only forgotten: it belongs to someone else,
    // so its content is never deleted either (see IsExternalBucket).
    virtual void DeleteBucket(const std::wstring& name) = 0;
    virtual bool IsExternalBucket(const std::wstring& name) = 0;

    virtual Acl GetAcl(const S3Path& path) = 0;
    virtual void PutCannedAcl(const S3Path& path, CannedAcl acl) = 0;

    // External buckets: the dialog's prompt, and adding what the user typed (a bucket name for
    // S3, a folder path for the directory store). Returns the bucket's name as listed.
    virtual std::wstring ExternalBucketPrompt() = 0;
    virtual std::wstring AddExternalBucket(const std::wstring& userText) = 0;

    // What tells this account from every other one the companion may serve, the same at every
    // start: the endpoint and the access key id (S3), the root folder (directory store). The
    // cache of opened files keeps each account's copies apart by it. Never a secret. A store
    // that stands in for another (the benchmarks' timed store) says nothing and shares one cache.
    virtual std::wstring Identity() { return {}; }

    // The address of an item, for the Display window.
    virtual std::wstring Url(const S3Path& path) = 0;

    // ---- properties and shared links
    // Where the account is, as the properties window names it: the endpoint, or the folder.
    virtual std::wstring Location() { return {}; }
    // An object's facts; a StoreError when there is no such object.
    virtual ObjectFacts Facts(const S3Path& object) {
        const auto entry = Stat(object);
        if (!entry || entry->kind != EntryKind::File) throw StoreError(object.Display() + L" is not a file.");
        ObjectFacts facts;
        facts.size = entry->size;
        facts.lastModified = entry->lastModified;
        facts.etag = entry->etag;
        return facts;
    }
    // A bucket's facts; nothing where the store has none.
    virtual std::optional<BucketFacts> FactsOfBucket(const std::wstring& bucket) {
        (void)bucket;
        return std::nullopt;
    }
    // Whether objects keep metadata that ChangeMetadata can change.
    virtual bool KeepsMetadata() { return false; }
    virtual void ChangeMetadata(const S3Path& object, const MetadataChange& change) {
        (void)change;
        throw StoreError(L"A local folder keeps no metadata of its own for " + object.Display() + L".");
    }
    // Whether ShareLink can make links, and one: an address anyone can fetch the object with
    // for `seconds`, signed with the account's keys.
    virtual bool MakesLinks() { return false; }
    virtual std::wstring ShareLink(const S3Path& object, unsigned seconds) {
        (void)object, (void)seconds;
        throw StoreError(L"Links are made for objects in S3: this account is a folder on this PC.");
    }
    // CloudFront distributions of the given items; a store without them throws a StoreError
    // saying so.
    virtual void CloudFront(const std::vector<S3Path>& items) = 0;

    // Aborts a multipart upload that an earlier companion's death left open on endpoint (see
    // Journal.h). True when it is gone; false when this store cannot do it now (another endpoint,
    // no S3 at all, the server away).
    virtual bool AbortUnfinishedUpload(const std::wstring& endpoint, const std::string& bucket, const std::string& key,
                                       const std::string& uploadId) {
        (void)endpoint, (void)bucket, (void)key, (void)uploadId;
        return false;
    }
};

}  // namespace tarven::companion
