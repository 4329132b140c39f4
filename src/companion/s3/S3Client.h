// The S3 operations the companion's S3 store is made of, over WinHTTP, signed with Signature
// Version 4. Every call is synchronous, returns a Status (never throws), retries what S3 asks to
// be retried (500, 503 SlowDown, dropped connections) a bounded number of times, follows a bucket
// to its own region, and may run on several threads at once. Where a request goes is
// S3Addressing's; signing, retries and redirects are S3Executor's; the multipart life cycle that
// uploads and copies share is S3Multipart's.
//
// Addressing: path style ("/bucket/key") on a custom endpoint and for bucket names with dots;
// virtual-hosted ("bucket.s3.region.amazonaws.com/key") on AWS otherwise, and on a custom endpoint
// given the domain it serves buckets under (ClientConfig::virtualHostDomain). Keys are percent-encoded
// byte by byte, so no key can change the host, the bucket or the query of a request.
#pragma once

#include "Credentials.h"
#include "Http.h"
#include "S3Addressing.h"
#include "S3Executor.h"
#include "Status.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarven::s3 {

struct XmlElement;

struct ClientConfig {
    std::wstring endpoint;               // empty: AWS; else "http(s)://host[:port]"
    std::wstring region = L"us-east-1";
    // A custom endpoint only: the domain the server takes buckets under (Ceph's rgw_dns_name,
    // MinIO's MINIO_DOMAIN). Requests for a bucket whose name is a DNS label then name it in the
    // Host header ("bucket.domain[:port]") and not in the path; the connection still goes to the
    // endpoint, so no wildcard DNS entry is needed. Empty: path style.
    std::wstring virtualHostDomain;
    HttpOptions http;
    int maxAttempts = 4;                 // per request, the first one included
    DWORD retryBaseDelayMs = 200;        // doubled on each retry, with jitter
    uint64_t multipartThreshold = 64ull << 20;    // uploads from this size go in parts
    uint64_t partSize = 16ull << 20;              // S3's minimum part is 5 MiB
    int parallelParts = 8;                        // parts in flight at once
    uint64_t copyMultipartThreshold = 5ull << 30; // CopyObject's limit
    uint64_t copyPartSize = 512ull << 20;
    // Told when a multipart upload or copy is opened on the server (open true) and when it is
    // completed or aborted there (open false), so that the caller can record the open ones and
    // abort, at its next start, one that the process's death cut off. An abort that failed (the
    // server away) is not told: the upload is still open.
    std::function<void(const std::string& bucket, const std::string& key, const std::string& uploadId, bool open)>
        onMultipart;
    // Temporary keys (a credential_process, an assumed role) run out: when S3 answers a request
    // with ExpiredToken, this gets new keys and the request is signed again with them, once. Empty:
    // the keys never change.
    std::function<Status(Credentials*)> refreshCredentials;
};

struct BucketInfo {
    std::wstring name;
    std::wstring creationDate;
};

struct ObjectInfo {
    std::wstring key;
    std::wstring lastModified;
    std::wstring etag;
    uint64_t size = 0;
};

struct ListPage {
    std::vector<ObjectInfo> objects;
    std::vector<std::wstring> commonPrefixes;  // full prefixes, ending in the delimiter
    bool truncated = false;
    std::wstring nextToken;                    // opaque; give back to get the next page
};

struct ObjectHead {
    uint64_t size = 0;
    std::wstring etag;
    std::wstring lastModified;
    std::wstring contentType;
    std::vector<std::pair<std::wstring, std::wstring>> metadata;  // x-amz-meta-* without the prefix
    std::wstring cacheControl;
    std::wstring contentDisposition;
    std::wstring contentEncoding;
    std::wstring contentLanguage;
    std::wstring expires;
    std::wstring storageClass;          // empty: STANDARD (S3 names no other class then)
    std::wstring serverSideEncryption;  // x-amz-server-side-encryption: AES256, aws:kms, ...
    std::wstring kmsKeyId;
};

// The headers of an object that a copy onto itself with x-amz-metadata-directive REPLACE writes
// anew: every one of them is sent, so what the caller does not change stays as it was.
struct ObjectMetadata {
    std::wstring contentType;
    std::wstring cacheControl;
    std::wstring contentDisposition;
    std::wstring contentEncoding;
    std::wstring contentLanguage;
    std::wstring expires;
    std::wstring storageClass;
    std::wstring serverSideEncryption;
    std::wstring kmsKeyId;
    std::vector<std::pair<std::wstring, std::wstring>> metadata;
};

struct Grant {
    std::wstring type;         // CanonicalUser, Group, AmazonCustomerByEmail
    std::wstring id;
    std::wstring displayName;
    std::wstring uri;
    std::wstring email;
    std::wstring permission;   // FULL_CONTROL, READ, WRITE, READ_ACP, WRITE_ACP
};

struct Acl {
    std::wstring ownerId;
    std::wstring ownerName;
    std::vector<Grant> grants;
};

struct DeleteFailure {
    std::wstring key;
    Status status;
};

// Called with the bytes done and the total of one transfer, possibly from several threads at once
// (never concurrently: calls are serialised). Returning false cancels the transfer.
using Progress = std::function<bool(uint64_t done, uint64_t total)>;

class S3Client {
public:
    S3Client() = default;
    S3Client(const S3Client&) = delete;
    S3Client& operator=(const S3Client&) = delete;

    Status Init(const ClientConfig& config, const Credentials& credentials) noexcept;

    // The endpoint and the access key id, never the secret: the same account at every start.
    std::wstring Identity() const;
    Status ListBuckets(std::vector<BucketInfo>* buckets) noexcept;
    // One page of ListObjectsV2; maxKeys 1 to 1000; an empty delimiter lists every key under prefix.
    Status ListObjects(const std::wstring& bucket, const std::wstring& prefix, const std::wstring& delimiter,
                       const std::wstring& continuationToken, int maxKeys, ListPage* page) noexcept;
    Status HeadObject(const std::wstring& bucket, const std::wstring& key, ObjectHead* head) noexcept;

    // PutObject, or a multipart upload from the threshold on (parts in parallel; aborted on any
    // failure or a cancel, so no half-written object is left).
    // With ifMatch (an ETag as the server gave it), a single-request upload is made conditional:
    // a server that knows If-Match refuses it with 412 when the object's ETag is another one now
    // (one that does not know it stores the upload). Uploads in parts are never conditional.
    Status PutObjectFromFile(const std::wstring& bucket, const std::wstring& key, const std::wstring& path,
                             const Progress& progress = {}, const std::wstring& ifMatch = {}) noexcept;
    Status PutObject(const std::wstring& bucket, const std::wstring& key, const std::string& data) noexcept;
    // Streams the object into path: written beside it first and put in place only when whole, so a
    // failed download leaves the old file (or the placeholder) as it was.
    Status GetObjectToFile(const std::wstring& bucket, const std::wstring& key, const std::wstring& path,
                           const Progress& progress = {}) noexcept;
    // Server-side copy; multipart copy from copyMultipartThreshold on.
    Status CopyObject(const std::wstring& sourceBucket, const std::wstring& sourceKey, const std::wstring& bucket,
                      const std::wstring& key, const Progress& progress = {}) noexcept;
    // A copy of the object onto itself with the given metadata in place of its own (objects up
    // to CopyObject's limit). The ACL is the copy's default afterwards: the caller puts it back.
    Status ReplaceMetadata(const std::wstring& bucket, const std::wstring& key, const ObjectMetadata& metadata) noexcept;
    // The bucket's region (GET ?location; "us-east-1" for S3's empty answer) and versioning state
    // ("Enabled", "Suspended", or empty when it never was switched on).
    Status BucketLocation(const std::wstring& bucket, std::wstring* region) noexcept;
    Status BucketVersioning(const std::wstring& bucket, std::wstring* state) noexcept;
    Status DeleteObject(const std::wstring& bucket, const std::wstring& key) noexcept;
    // DeleteObjects in batches of 1000. The keys S3 could not delete are listed in failures and the
    // result is then a failure naming the first of them.
    Status DeleteObjects(const std::wstring& bucket, const std::vector<std::wstring>& keys,
                         std::vector<DeleteFailure>* failures = nullptr) noexcept;

    Status CreateBucket(const std::wstring& bucket) noexcept;
    Status DeleteBucket(const std::wstring& bucket) noexcept;

    // key empty: the bucket's ACL.
    Status GetAcl(const std::wstring& bucket, const std::wstring& key, Acl* acl) noexcept;
    // A canned ACL: private, public-read, public-read-write, authenticated-read, ...
    Status PutCannedAcl(const std::wstring& bucket, const std::wstring& key, const std::wstring& cannedAcl) noexcept;

    // Unfinished multipart uploads (keys and upload ids) under a prefix, and their abort.
    Status ListMultipartUploads(const std::wstring& bucket, const std::wstring& prefix,
                                std::vector<std::pair<std::wstring, std::wstring>>* uploads) noexcept;
    Status AbortMultipartUpload(const std::wstring& bucket, const std::wstring& key, const std::wstring& uploadId) noexcept;

    // A presigned GET address of the object (query signing) that works for `seconds` (1 to 7
    // days' worth) from amzDate (YYYYMMDD'T'HHMMSS'Z'; empty: now), for the endpoint and the
    // addressing style every other request uses. Nothing is sent: the object is not checked.
    Status PresignGet(const std::wstring& bucket, const std::wstring& key, unsigned seconds, std::wstring* url,
                      const std::string& amzDate = {}) noexcept;
    // The object's address as a browser would use it.
    std::wstring ObjectUrl(const std::wstring& bucket, const std::wstring& key) const;
    // Where the client talks to and as whom: safe for a log.
    std::wstring Describe() const;

private:
    // GET of a bucket's subresource ("?location"), its answer read into root, which must be
    // named rootName; `what` names it in the refusal of any other answer.
    Status BucketSubresource(const std::wstring& bucket, const char* subresource, const wchar_t* rootName,
                             const wchar_t* what, XmlElement* root) noexcept;
    Status UploadParts(const std::string& bucket, const std::string& key, const std::wstring& path, uint64_t size,
                       const Progress& progress);
    Status DownloadRanges(const std::string& bucket, const std::string& key, const ObjectHead& head,
                          const std::wstring& partial, const Progress& progress);
    Status CopyParts(const std::string& sourceBucket, const std::string& sourceKey, uint64_t size,
                     const std::string& bucket, const std::string& key, const Progress& progress);

    ClientConfig m_config;
    std::string m_firstAccessKeyId;       // Identity and Describe stay those of the first keys
    Addressing m_addressing;
    S3Executor m_executor{m_config, m_addressing};
};

// Bucket names travel in hosts and paths: only S3's own characters are allowed (letters, digits,
// '.', '-', '_'), 3 to 255 of them.
Status CheckBucketName(const std::wstring& bucket);
// A key must be valid UTF-16 and at most 1024 bytes of UTF-8.
Status CheckKey(const std::wstring& key);

}  // namespace tarven::s3
