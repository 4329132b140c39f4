// The S3 store's part of the properties window and of shared links: an object's HEAD, a
// bucket's region, creation date and versioning, metadata changed by a copy of the object onto
// itself, and presigned addresses.
#include "S3Store.h"

#include "SigV4.h"

#include <cwchar>

namespace tarven::companion {

namespace {

// Turns a failed status into the StoreError the caller sees, with the object's path after the
// status text. Being noreturn, it lets callers carry on after their check without a return of
// their own.
[[noreturn]] void Refuse(const s3::Status& status, const S3Path& path) {
    throw StoreError(status.Text() + L" (" + path.Display() + L")");
}

// "Wed, 01 May 2024 10:20:30 GMT", as HEAD writes Last-Modified; zero for anything else.
FILETIME FromHttpDate(const std::wstring& text) {
    // Stays zero on every path that does not end in a valid conversion, so a caller can take zero
    // to mean "no date".
    FILETIME time{};
    wchar_t month[4] = {};
    unsigned day = 0, year = 0, hour = 0, minute = 0, second = 0;
    // The weekday is skipped by starting behind the comma; text without a comma is not in this
    // form and gives zero.
    const size_t comma = text.find(L',');
    if (comma == std::wstring::npos ||
        swscanf(text.c_str() + comma + 1, L" %2u %3ls %4u %2u:%2u:%2u", &day, month, &year, &hour, &minute, &second) != 6)
        return time;
    // The month is matched against these fixed English names, case included, because HTTP dates do
    // not follow the user's locale.
    static const wchar_t* const kMonths[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                             L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
    for (WORD m = 0; m < 12; ++m) {
        if (std::wcscmp(month, kMonths[m]) != 0) continue;
        // SYSTEMTIME counts months from 1, so "May" at index 4 becomes 5. The weekday may stay 0,
        // since SystemTimeToFileTime ignores it. The hour is taken as it stands, as both the GMT
        // text and FILETIME are in UTC.
        SYSTEMTIME t{static_cast<WORD>(year), static_cast<WORD>(m + 1), 0, static_cast<WORD>(day),
                     static_cast<WORD>(hour), static_cast<WORD>(minute), static_cast<WORD>(second), 0};
        // The conversion refuses impossible dates such as 31 February, which then also end up as
        // zero.
        if (!SystemTimeToFileTime(&t, &time)) time = FILETIME{};
    }
    return time;
}

}  // namespace

// An empty endpoint means Amazon's own service; otherwise the endpoint itself serves as the name
// to show.
std::wstring S3Store::Location() {
    return m_endpoint.empty() ? std::wstring(L"AWS S3") : m_endpoint;
}

// One HEAD supplies all the facts. A path needs at least two parts, a bucket and something inside
// it, so a bare bucket is refused before any request is sent.
ObjectFacts S3Store::Facts(const S3Path& object) {
    if (object.parts.size() < 2) throw StoreError(object.Display() + L" is not a file.");
    s3::ObjectHead head;
    const s3::Status s = m_client.HeadObject(object.Bucket(), object.Key(), &head);
    if (!s.ok()) Refuse(s, object);
    ObjectFacts facts;
    facts.size = head.size;
    facts.lastModified = FromHttpDate(head.lastModified);
    facts.etag = head.etag;
    // S3 leaves the storage class out of a HEAD answer for standard objects, so an empty value is
    // shown as STANDARD.
    facts.storageClass = head.storageClass.empty() ? L"STANDARD" : head.storageClass;
    facts.contentType = head.contentType;
    facts.cacheControl = head.cacheControl;
    facts.contentDisposition = head.contentDisposition;
    facts.encryption = head.serverSideEncryption;
    if (!head.kmsKeyId.empty()) facts.encryption += L" (" + head.kmsKeyId + L")";
    facts.metadata = head.metadata;
    return facts;
}

// Makes three independent requests and returns a filled optional even when all of them fail; the
// facts that could not be read then stay empty.
std::optional<BucketFacts> S3Store::FactsOfBucket(const std::wstring& bucket) {
    BucketFacts facts;
    // Each fact on its own: a server that knows one and not another still shows the rest.
    if (!m_client.BucketLocation(bucket, &facts.region).ok()) facts.region.clear();
    std::wstring versioning;
    // S3 reports no status at all for a bucket whose versioning was never switched on, so success
    // with an empty text is an answer of its own, distinct from a failed request, which leaves the
    // field untouched.
    if (m_client.BucketVersioning(bucket, &versioning).ok())
        facts.versioning = versioning.empty() ? L"Never enabled" : versioning;
    std::vector<s3::BucketInfo> buckets;
    // The creation date is picked out of the list of buckets. A bucket that this list does not
    // name, such as one of another account, keeps an empty date.
    if (m_client.ListBuckets(&buckets).ok())
        for (const auto& info : buckets)
            if (info.name == bucket) facts.created = info.creationDate;
    return facts;
}

// The order matters: HEAD collects the present values, the ACL is read while the old one still
// exists, the copy replaces the metadata, and last the public grants are restored. A throw before
// the copy leaves the object as it was.
void S3Store::ChangeMetadata(const S3Path& object, const MetadataChange& change) {
    if (object.parts.size() < 2) throw StoreError(L"Only objects have metadata to change: " + object.Display() + L".");
    s3::ObjectHead head;
    s3::Status s = m_client.HeadObject(object.Bucket(), object.Key(), &head);
    if (!s.ok()) Refuse(s, object);
    // The shift binds tighter than the comparison, so the limit is 5 * 2^30 = 5368709120 bytes; an
    // object of exactly that size still passes.
    if (head.size > 5ull << 30)
        throw StoreError(object.Display() + L" is larger than 5 GB, the most a copy onto itself can change.");
    // Everything the object has is sent again, so that only what the change names is new.
    s3::ObjectMetadata metadata;
    // An unset field in the change keeps the HEAD's value, while a field set to an empty text
    // replaces it. With no contentType in the change, an object of type "text/plain" is sent
    // "text/plain" again.
    metadata.contentType = change.contentType.value_or(head.contentType);
    metadata.cacheControl = change.cacheControl.value_or(head.cacheControl);
    metadata.contentDisposition = change.contentDisposition.value_or(head.contentDisposition);
    metadata.contentEncoding = head.contentEncoding;
    metadata.contentLanguage = head.contentLanguage;
    metadata.expires = head.expires;
    metadata.storageClass = change.storageClass.value_or(head.storageClass);
    if (metadata.storageClass.empty()) metadata.storageClass = L"STANDARD";
    // Encryption is named again too, because a copy that names none gets the bucket's default
    // instead of the object's present key.
    metadata.serverSideEncryption = head.serverSideEncryption;
    metadata.kmsKeyId = head.kmsKeyId;
    // User metadata is exchanged as a whole, not merged: a change that sets it must hold every
    // entry that is to remain.
    metadata.metadata = change.metadata.value_or(head.metadata);
    // The copy gets the default ACL: the grants to everyone that the object had are put back.
    s3::Acl acl;
    // Must come before the copy, which resets the ACL. A failed read does not stop the change; the
    // restoring step below is then skipped.
    const bool haveAcl = m_client.GetAcl(object.Bucket(), object.Key(), &acl).ok();
    ChangeScope scope(m_cache, object.Bucket());
    s = m_client.ReplaceMetadata(object.Bucket(), object.Key(), metadata);
    if (!s.ok()) {
        // An error does not prove that the server left the object alone, for example when the
        // answer was lost, so what is cached for it is dropped before throwing.
        m_cache.Invalidate(object.Bucket(), object.Key());
        Refuse(s, object);
    }
    m_cache.Added(scope, object.Bucket(), object.Key(), true);
    if (haveAcl) {
        // An ACL lists one permission per grant, so the flags are gathered over all grants: READ
        // and WRITE for AllUsers arrive as two entries and together give public-read-write.
        bool publicRead = false, publicWrite = false, authenticatedRead = false;
        for (const auto& grant : acl.grants) {
            if (grant.uri.find(L"/global/AllUsers") != std::wstring::npos) {
                publicRead = publicRead || grant.permission == L"READ";
                publicWrite = publicWrite || grant.permission == L"WRITE";
            }
            if (grant.uri.find(L"/global/AuthenticatedUsers") != std::wstring::npos && grant.permission == L"READ")
                authenticatedRead = true;
        }
        // The wider grant wins: public-read already covers signed-in users, so authenticated-read
        // is chosen when there is no public read. Null means there is nothing to put back.
        const wchar_t* canned = publicRead && publicWrite ? L"public-read-write"
                                : publicRead             ? L"public-read"
                                : authenticatedRead      ? L"authenticated-read"
                                                         : nullptr;
        if (canned) {
            s = m_client.PutCannedAcl(object.Bucket(), object.Key(), canned);
            // The copy is already done here and is not undone, so the message has to say that the
            // metadata did change.
            if (!s.ok()) throw StoreError(L"The metadata of " + object.Display() + L" changed, but its ACL could not be put back: " + s.Text());
        }
    }
}

// Whoever holds the link can fetch the object until it expires, without credentials of their own.
// The lifetime is handed to PresignGet as given, and a refusal there is thrown like a failed HEAD.
std::wstring S3Store::ShareLink(const S3Path& object, unsigned seconds) {
    if (object.parts.size() < 2) throw StoreError(L"Links are made for files: " + object.Display() + L" is not one.");
    // The HEAD says the object is there, and teaches the client the bucket's region, which the
    // signature names.
    s3::ObjectHead head;
    s3::Status s = m_client.HeadObject(object.Bucket(), object.Key(), &head);
    if (!s.ok()) Refuse(s, object);
    std::wstring url;
    s = m_client.PresignGet(object.Bucket(), object.Key(), seconds, &url);
    if (!s.ok()) Refuse(s, object);
    return url;
}

}  // namespace tarven::companion
