/*
 * Turns bucket and object calls into S3 requests and reads the answers back into plain structs. A
 * typical method checks and converts its names with ToArgs, fills an Operation, hands it to
 * m_executor, then parses the headers or XML that come back. Init has to succeed first: it bounds
 * the sizes and counts in m_config that the transfers divide by, sets up m_addressing and opens
 * the executor. Large uploads, copies and downloads are split into parts by UploadParts, CopyParts
 * and DownloadRanges, which leave running out of memory to the handlers of the methods that call
 * them. Failures come back as a Status, with MalformedAnswer for an answer that arrived but does
 * not have the expected shape.
 */
#include "S3Client.h"

#include "Crypto.h"
#include "S3Multipart.h"
#include "S3Xml.h"
#include "Text.h"

#include <algorithm>
#include <new>

namespace tarven::s3 {

namespace {

// S3 takes at most 1000 keys in one multi-object delete.
constexpr size_t kDeleteBatch = 1000;
// 5 MiB (5,242,880 bytes) is the least S3 accepts for a part of a multipart upload other than the
// last one. DownloadRanges uses it as a floor for its ranges as well.
constexpr uint64_t kMinPartSize = 5ull << 20;

// A ranged download the server did not answer as asked (no ranges, or the object changed
// half-way): the object is fetched again in one request.
const wchar_t* const kRangesRefused = L"RangesRefused";

// ASCII only, unlike iswalnum, which may accept accented letters depending on the locale.
bool IsAlnum(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
}

// Reads the leading digits and stops at the first other character, so "120" gives 120, "12x" gives
// 12 and an empty text gives 0. A size absent from an answer therefore reads as 0 and not as an
// error.
uint64_t ParseUnsigned(const std::wstring& text) {
    uint64_t v = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') break;
        v = v * 10 + static_cast<uint64_t>(c - L'0');
    }
    return v;
}

// The names in the form an Operation takes them. The key stays empty for a request about the
// bucket itself.
struct Utf8Args {
    std::string bucket, key;
};

// Checks come before conversion, which is why the results of ToUtf8 are not looked at here: a
// bucket name that passed is plain ASCII, and CheckKey has already tried the same conversion. With
// keyRequired false an empty key is accepted and means the bucket; a key that is given is still
// checked.
Status ToArgs(const std::wstring& bucket, const std::wstring& key, bool keyRequired, Utf8Args* out) {
    Status s = CheckBucketName(bucket);
    if (!s.ok()) return s;
    ToUtf8(bucket, &out->bucket);
    if (keyRequired || !key.empty()) {
        s = CheckKey(key);
        if (!s.ok()) return s;
        ToUtf8(key, &out->key);
    }
    return Status::Ok();
}

}  // namespace

Status CheckBucketName(const std::wstring& bucket) {
    if (bucket.size() < 3 || bucket.size() > 255)
        return Status::Fail(L"InvalidBucketName", L"a bucket name has 3 to 63 characters: \"" + bucket + L"\"");
    // Keeping to these characters leaves out '/', '?', '%' and anything that is not ASCII, so a
    // name cannot add a path segment or a query to a request. Upper-case letters and '_' pass.
    for (wchar_t c : bucket)
        if (!IsAlnum(c) && c != L'.' && c != L'-' && c != L'_')
            return Status::Fail(L"InvalidBucketName", L"a bucket name holds only letters, digits, '.', '-' and '_': \"" +
                                                          bucket + L"\"");
    // front() and back() need a non-empty string, which the length test above has ensured.
    if (!IsAlnum(bucket.front()) || !IsAlnum(bucket.back()))
        return Status::Fail(L"InvalidBucketName", L"a bucket name begins and ends with a letter or digit: \"" + bucket + L"\"");
    return Status::Ok();
}

// The limit counts UTF-8 bytes, not characters: 400 characters of three bytes each make 1200 bytes
// and are refused, while 1024 ASCII letters pass.
Status CheckKey(const std::wstring& key) {
    std::string utf8;
    if (key.empty()) return Status::Fail(L"InvalidKey", L"an object key cannot be empty");
    if (!ToUtf8(key, &utf8)) return Status::Fail(L"InvalidKey", L"the object key is not valid Unicode");
    if (utf8.size() > 1024) return Status::Fail(L"KeyTooLong", L"an object key is at most 1024 bytes long");
    return Status::Ok();
}

// Being noexcept, the method would end the process if an exception left it; the function-level try
// turns a failed allocation anywhere in the body into a Status. The other noexcept methods here
// follow the same pattern.
Status S3Client::Init(const ClientConfig& config, const Credentials& credentials) noexcept try {
    m_config = config;
    m_executor.SetCredentials(credentials);
    m_firstAccessKeyId = credentials.accessKeyId;
    if (credentials.empty()) return Status::Fail(L"NoCredentials", L"no access key and secret were given");
    Status s = m_addressing.Init(m_config);
    if (!s.ok()) return s;
    // Sizes below the minimum are raised without an error, so a configured 1 MiB becomes 5 MiB.
    // This also keeps zero out of the divisions that count parts.
    m_config.partSize = std::max(m_config.partSize, kMinPartSize);
    m_config.copyPartSize = std::max(m_config.copyPartSize, kMinPartSize);
    // At least one attempt and one stream remain whatever the configuration says: 0 becomes 1, and
    // 50 becomes 10 attempts or 16 streams.
    m_config.maxAttempts = std::clamp(m_config.maxAttempts, 1, 10);
    m_config.parallelParts = std::clamp(m_config.parallelParts, 1, 16);
    // The second argument is true only for a custom endpoint on this machine, never for AWS. It
    // needs the endpoint that m_addressing.Init has just worked out, so the two calls cannot
    // change places.
    return m_executor.Open(m_config.http, !m_addressing.Aws() && m_addressing.Endpoint().IsLoopback());
} catch (const std::bad_alloc&) {
    return OutOfMemory();
}

// The Operation keeps its defaults: with no bucket and no key it addresses the service itself,
// whose answer is the list of buckets.
Status S3Client::ListBuckets(std::vector<BucketInfo>* buckets) noexcept try {
    buckets->clear();
    Operation op;
    HttpResponse response;
    Status s = m_executor.Execute(op, &response);
    if (!s.ok()) return s;
    XmlElement root;
    s = ParseXml(response.body, &root);
    if (!s.ok()) return s;
    // Some other well-formed document, such as a page from a proxy, would otherwise pass for an
    // account without buckets.
    if (root.name != L"ListAllMyBucketsResult")
        return Status::Fail(L"MalformedAnswer", L"the server's answer is not a bucket list");
    // An answer without a Buckets element is taken as an empty list and succeeds.
    if (const XmlElement* list = root.Child(L"Buckets"))
        for (const XmlElement* b : list->Children(L"Bucket"))
            buckets->push_back({b->ChildText(L"Name"), b->ChildText(L"CreationDate")});
    return Status::Ok();
} catch (const std::bad_alloc&) {
    return OutOfMemory();
}

// Fetches one page. To read a whole listing, call again with page->nextToken as the continuation
// token for as long as page->truncated is true, keeping prefix and delimiter the same. The page is
// cleared at the start, but a failure while reading the answer can leave it partly filled, so use
// it only when the Status is ok.
Status S3Client::ListObjects(const std::wstring& bucket, const std::wstring& prefix, const std::wstring& delimiter,
                             const std::wstring& continuationToken, int maxKeys, ListPage* page) noexcept try {
    *page = ListPage{};
    Utf8Args args;
    Status s = ToArgs(bucket, L"", false, &args);
    if (!s.ok()) return s;
    Operation op;
    op.bucket = args.bucket;
    // Asking for url encoding lets the server name keys holding characters that XML cannot carry.
    // The page size is forced into what S3 allows: 0 asks for 1 key and 5000 for 1000.
    op.query = {{"list-type", "2"}, {"encoding-type", "url"},
                {"max-keys", std::to_string(std::clamp(maxKeys, 1, 1000))}};
    std::string text;
    if (!prefix.empty()) {
        if (!ToUtf8(prefix, &text)) return Status::Fail(L"InvalidKey", L"the prefix is not valid Unicode");
        op.query.emplace_back("prefix", text);
    }
    if (!delimiter.empty()) {
        if (!ToUtf8(delimiter, &text)) return Status::Fail(L"InvalidKey", L"the delimiter is not valid Unicode");
        op.query.emplace_back("delimiter", text);
    }
    if (!continuationToken.empty()) {
        if (!ToUtf8(continuationToken, &text)) return Status::Fail(L"InvalidToken", L"the continuation token is not valid");
        op.query.emplace_back("continuation-token", text);
    }
    HttpResponse response;
    s = m_executor.Execute(op, &response);
    if (!s.ok()) return s;
    XmlElement root;
    s = ParseXml(response.body, &root);
    if (!s.ok()) return s;
    if (root.name != L"ListBucketResult") return Status::Fail(L"MalformedAnswer", L"the server's answer is not a listing");

    // Decoding depends on what the answer declares, not on what was asked. A server that ignores
    // encoding-type sends keys as they are, and decoding those would turn a key really named
    // "a%20b" into "a b".
    const bool urlEncoded = root.ChildText(L"EncodingType") == L"url";
    // Returns false when the value cannot be converted or unescaped; out is set only on success.
    auto decode = [urlEncoded](const std::wstring& value, std::wstring* out) {
        if (!urlEncoded) {
            *out = value;
            return true;
        }
        std::string bytes, decoded;
        if (!ToUtf8(value, &bytes) || !UriDecode(bytes, true, &decoded)) return false;
        *out = FromUtf8(decoded);
        return true;
    };
    for (const XmlElement* c : root.Children(L"Contents")) {
        ObjectInfo info;
        // An empty key fails the whole listing, because an entry without a name could not be
        // passed to any of the object calls.
        if (!decode(c->ChildText(L"Key"), &info.key) || info.key.empty())
            return Status::Fail(L"MalformedAnswer", L"the server's listing holds an unreadable key");
        info.lastModified = c->ChildText(L"LastModified");
        info.etag = c->ChildText(L"ETag");
        info.size = ParseUnsigned(c->ChildText(L"Size"));
        page->objects.push_back(std::move(info));
    }
    // With a delimiter, S3 folds the keys that share a beginning into one prefix: for "a/1", "a/2"
    // and "b" with delimiter "/", the objects hold "b" and the prefixes hold "a/".
    for (const XmlElement* p : root.Children(L"CommonPrefixes")) {
        std::wstring value;
        if (!decode(p->ChildText(L"Prefix"), &value) || value.empty())
            return Status::Fail(L"MalformedAnswer", L"the server's listing holds an unreadable prefix");
        page->commonPrefixes.push_back(std::move(value));
    }
    page->truncated = root.ChildText(L"IsTruncated") == L"true";
    page->nextToken = root.ChildText(L"NextContinuationToken");
    // Without a token a truncated listing cannot go on; saying so beats listing one page forever.
    if (page->truncated && page->nextToken.empty())
        return Status::Fail(L"MalformedAnswer", L"the server's listing is truncated but gives no continuation token");
    return Status::Ok();
} catch (const std::bad_alloc&) {
    return OutOfMemory();
}

// Everything comes from the response headers, as a HEAD answer has no body. Headers the server did
// not send leave empty fields.
Status S3Client::HeadObject(const std::wstring& bucket, const std::wstring& key, ObjectHead* head) noexcept try {
    *head = ObjectHead{};
    Utf8Args args;
    Status s = ToArgs(bucket, key, true, &args);
    if (!s.ok()) return s;
    Operation op;
    op.method = L"HEAD";
    op.bucket = args.bucket;
    op.key = args.key;
    HttpResponse response;
    s = m_executor.Execute(op, &response);
    if (!s.ok()) {
        // Without a body the server cannot send its own error code along with the 404, so the
        // failure gets the code and message that S3 gives when a GET names a missing key. Callers
        // can then test for NoSuchKey in both cases.
        if (s.http == 404 && s.code == L"NotFound") s.code = L"NoSuchKey", s.message = L"The specified key does not exist.";
        return s;
    }
    head->size = ParseUnsigned(Widen(response.Header("content-length")));
    head->etag = FromUtf8(response.Header("etag"));
    head->lastModified = FromUtf8(response.Header("last-modified"));
    head->contentType = FromUtf8(response.Header("content-type"));
    head->cacheControl = FromUtf8(response.Header("cache-control"));
    head->contentDisposition = FromUtf8(response.Header("content-disposition"));
    head->contentEncoding = FromUtf8(response.Header("content-encoding"));
    head->contentLanguage = FromUtf8(response.Header("content-language"));
    head->expires = FromUtf8(response.Header("expires"));
    head->storageClass = FromUtf8(response.Header("x-amz-storage-class"));
    head->serverSideEncryption = FromUtf8(response.Header("x-amz-server-side-encryption"));
    head->kmsKeyId = FromUtf8(response.Header("x-amz-server-side-encryption-aws-kms-key-id"));
    // Collects the user metadata under its bare names: the prefix is 11 characters long, so
    // "x-amz-meta-owner" is stored as "owner". The comparison is exact and matches lower-case
    // header names only.
    for (const auto& [name, value] : response.headers)
        if (name.rfind("x-amz-meta-", 0) == 0) head->metadata.emplace_back(FromUtf8(name.substr(11)), FromUtf8(value));
    return Status::Ok();
} catch (const std::bad_alloc&) {
    return OutOfMemory();
}

// Sends data as one request whatever its size, without progress or parts; PutObjectFromFile is the
// way for large content.
Status S3Client::PutObject(const std::wstring& bucket, const std::wstring& key, const std::string& data) noexcept try {
    Utf8Args args;
    Status s = ToArgs(bucket, key, true, &args);
    if (!s.ok()) return s;
    Operation op;
    op.method = L"PUT";
    op.bucket = args.bucket;
    op.key = args.key;
    op.body.memory = data;
    HttpResponse response;
    return m_executor.Execute(op, &response);
} catch (const std::bad_alloc&) {
    return OutOfMemory();
}

// The size is read once, before anything is sent, and decides between a single PUT and
// UploadParts. The same number then fixes the body length and the total that progress sees.
Status S3Client::PutObjectFromFile(const std::wstring& bucket, const std::wstring& key, const std::wstring& path,
                                   const Progress& progress, const std::wstring& ifMatch) noexcept try {
    Utf8Args args;
    Status s = ToArgs(bucket, key, true, &args);
    if (!s.ok()) return s;
    WIN32_FILE_ATTRIBUTE_DATA data;
    // The attribute call succeeds for directories too, so these need a test of their own.
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return Status::Fail(L"FileError", L"cannot read " + path);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // A high half of 1 and a low half of 0 give 4 GiB.
    const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    // 5 GiB is the most S3 takes in a single PUT, so a larger file goes in parts even when the
    // configured threshold is higher.
    if (size >= m_config.multipartThreshold || size > (5ull << 30))
        return UploadParts(args.bucket, args.key, path, size, progress);

    Operation op;
    op.method = L"PUT";
    op.bucket = args.bucket;
    op.key = args.key;
    op.body.file = path;
    op.body.length = size;
    // With If-Match the server stores the file only while the object still has this ETag, and
    // answers 412 otherwise. An empty ifMatch makes the PUT unconditional.
    if (!ifMatch.empty()) {
        std::string etag;
        if (!ToUtf8(ifMatch, &etag)) return Status::Fail(L"InvalidArgument", L"the ETag to match is not text");
        op.headers.emplace_back("If-Match", etag);
    }
    // The callback refers to the caller's progress, which works because Execute returns before
    // this method does. The count is capped at size, so progress never sees more than the whole,
    // and its result is passed back to the executor.
    if (progress)
        op.progress = [&progress, size](uint64_t moved) { return progress(std::min(moved, size), size); };
    HttpResponse response;
    return m_executor.Execute(op, &response);
} catch (const std::bad_alloc&) {
    return OutOfMemory();
}

// Uploads the file in pieces that each read their own stretch of it. RunMultipart supplies the
// upload id and the zero-based part index; the function given here sends one part and hands back
// its ETag. Count, offsets and lengths must all come from the same partSize, or the pieces would
// overlap or leave gaps.
Status S3Client::UploadParts(const std::string& bucket, const std::string& key, const std::wstring& path,
                             uint64_t size, const Progress& progress) {
    // The configured size is only the starting point; what FitPartSize returns is what the rest of
    // the method has to use.
    const uint64_t partSize = FitPartSize(size, m_config.partSize);
    // Rounds up, so 12 MiB in parts of 5 MiB makes 3 parts. An empty file would come out as 0 and
    // is raised to one part of length 0.
    const size_t parts = static_cast<size_t>(std::max<uint64_t>(1, (size + partSize - 1) / partSize));
    PartProgress partProgress(progress, size, parts);
    return RunMultipart(m_executor, m_config, bucket, key, parts, L"the server started an upload without an upload id",
                        [&](size_t part, const std::string& uploadId, std::string* etag) {
                            Operation op;
                            op.method = L"PUT";
                            op.bucket = bucket;
                            op.key = key;
                            // S3 numbers parts from 1, while the index here starts at 0.
                            op.query = {{"partNumber", std::to_string(part + 1)}, {"uploadId", uploadId}};
                            op.body.file = path;
                            op.body.offset = part * partSize;
                            // The last part takes what is left: for 12 MiB in parts of 5 MiB, part
                            // index 2 starts at 10 MiB and is 2 MiB long.
                            op.body.length = std::min(partSize, size - op.body.offset);
                            op.progress = partProgress.ForPart(part, op.body.length);
                            HttpResponse answer;
                            Status st = m_executor.Execute(op, &answer);
                            if (!st.ok()) return st;
                            *etag = answer.Header("etag");
                            // Completing a multipart upload means listing the ETag of each part,
                            // so a part without one could not be put into the object.
                            if (etag->empty())
                                return Status::Fail(L"MalformedAnswer", L"the server stored a part without an ETag");
                            return Status::Ok();
                        });
}

// Downloads next to the target under a temporary name and renames at the end, so a failed download
// leaves an existing file at path as it was. Both ways through the method delete the partial file
// on failure.
Status S3Client::GetObjectToFile(const std::wstring& bucket, const std::wstring& key, const std::wstring& path,
                                 const Progress& progress) noexcept try {
    Utf8Args args;
    Status s = ToArgs(bucket, key, true, &args);
    if (!s.ok()) return s;
    uint64_t total = 0;
    ObjectHead head;
    // The size is wanted for progress totals and for splitting into ranges, so the extra HEAD is
    // sent only when there is a progress callback. Without one the download is a single request.
    if (progress) {
        s = HeadObject(bucket, key, &head);
        if (!s.ok()) return s;
        total = head.size;
    }
    // Staying in the target's folder keeps the final rename on one volume; MoveFileExW as called
    // here does not move a file to another one.
    const std::wstring partial = path + L".tarven-partial";
    // A large object whose size and version are known comes in ranges, several at once, as large
    // uploads go in parts. A server that does not answer ranges gets the single request below.
    if (progress && total >= m_config.multipartThreshold && m_config.parallelParts > 1 && !head.etag.empty()) {
        s = DownloadRanges(args.bucket, args.key, head, partial, progress);
        if (s.ok()) {
            if (!MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING))
                s = Status::Fail(L"FileError", L"cannot write " + path + L" (error " + std::to_wstring(GetLastError()) + L")");
            if (!s.ok()) DeleteFileW(partial.c_str());
            return s;
        }
        // Only a refusal of ranges goes on to the single request. Other failures end the download
        // here, as fetching everything again would not answer them.
        DeleteFileW(partial.c_str());
        if (s.code != kRangesRefused) return s;
    }
    // CREATE_ALWAYS empties a partial file left by an earlier run, and share mode 0 keeps other
    // programs from opening it while it is written.
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Status::Fail(L"FileError", L"cannot write " + partial + L" (error " + std::to_wstring(GetLastError()) + L")");

    Operation op;
    op.bucket = args.bucket;
    op.key = args.key;
    op.toFile = file;
    // Each attempt has to start with an empty file. If one attempt broke off after 700 bytes, the
    // next would otherwise append to them, or leave an old tail behind a shorter body.
    op.beforeAttempt = [file] {
        LARGE_INTEGER zero{};
        SetFilePointerEx(file, zero, nullptr, FILE_BEGIN);
        SetEndOfFile(file);
    };
    if (progress) op.progress = [&progress, total](uint64_t moved) { return progress(moved, total); };
    HttpResponse response;
    s = m_executor.Execute(op, &response);
    // The handle must be closed before the rename: it was opened without sharing, so MoveFileExW
    // would fail while it is open. A failed close counts as a failed download, because data may
    // not have reached the file.
    const bool closed = CloseHandle(file) != 0;
    if (s.ok() && !closed) s = Status::Fail(L"FileError", L"cannot finish writing " + partial);
    if (s.ok() && !MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING))
        s = Status::Fail(L"FileError", L"cannot write " + path + L" (error " + std::to_wstring(GetLastError()) + L")");
    if (!s.ok()) DeleteFileW(partial.c_str());
    return s;
} catch (const std::bad_alloc&) {
    return OutOfMemory();
}

// Fills partial with the object by fetching ranges at the same time. The caller ensures a
// non-empty ETag in head, and also renames or deletes the file afterwards. A result of
// kRangesRefused means that one plain request may still work; other codes are final.
Status S3Client::DownloadRanges(const std::string& bucket, const std::string& key, const ObjectHead& head,
                                const std::wstring& partial, const Progress& progress) {
    const uint64_t size = head.size;
    // One range per stream: every request costs the server a look-up of the object (some
    // S3-compatible servers read the whole object for each range), so few large ranges.
    const uint64_t streams = static_cast<uint64_t>(m_config.parallelParts);
    // The largest of three sizes wins. For 100 MiB, 4 streams and a part size of 8 MiB, an even
    // share is 25 MiB, giving 4 ranges. For 12 MiB the share would be 3 MiB, so 8 MiB is used and
    // there are 2 ranges, of 8 and 4 MiB.
    const uint64_t partSize = std::max({m_config.partSize, kMinPartSize, (size + streams - 1) / streams});
    const size_t parts = static_cast<size_t>((size + partSize - 1) / partSize);
    std::string etag;
    ToUtf8(head.etag, &etag);

    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Status::Fail(L"FileError", L"cannot write " + partial + L" (error " + std::to_wstring(GetLastError()) + L")");
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    // Gives the file its full length before any data arrives, so a disk without room shows up
    // before the download starts, and each stream can write at its own offset.
    const bool sized = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    // Saved at once, because CloseHandle may replace the thread's last error.
    const DWORD sizeError = GetLastError();
    CloseHandle(file);
    if (!sized) return Status::Fail(L"FileError", L"cannot make room for " + partial + L" (error " + std::to_wstring(sizeError) + L")");

    PartProgress partProgress(progress, size, parts);
    Status s = RunParts(parts, m_config.parallelParts, [&](size_t part) {
        // Example with partSize 100 and size 250: part 2 has first 200 and length 50, and asks for
        // bytes=200-249, since both ends of an HTTP range are included.
        const uint64_t first = part * partSize, length = std::min(partSize, size - first);
        // Each part opens a handle of its own, because the file position belongs to the handle and
        // streams sharing one would move it under each other. FILE_SHARE_WRITE lets these handles
        // be open together, and OPEN_EXISTING keeps the length set above.
        HANDLE out = CreateFileW(partial.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE)
            return Status::Fail(L"FileError", L"cannot write " + partial + L" (error " + std::to_wstring(GetLastError()) + L")");
        Operation op;
        op.bucket = bucket;
        op.key = key;
        // Every range of the same version of the object: a change half-way fails the download.
        op.headers = {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(first + length - 1)},
                      {"If-Match", etag}};
        op.toFile = out;
        // Goes back to the start of this range for each attempt. Unlike in the single request, the
        // file is not cut here: SetEndOfFile would remove what other streams have written further
        // on.
        op.beforeAttempt = [out, first] {
            LARGE_INTEGER at;
            at.QuadPart = static_cast<LONGLONG>(first);
            SetFilePointerEx(out, at, nullptr, FILE_BEGIN);
        };
        op.progress = partProgress.ForPart(part, length);
        HttpResponse answer;
        Status st = m_executor.Execute(op, &answer);
        const bool closed = CloseHandle(out) != 0;
        // 412 is the answer to If-Match when the object has changed since the HEAD. The ranges no
        // longer belong together, but one request can still fetch the new version whole, so this
        // is reported as a refusal of ranges.
        if (!st.ok()) return answer.status == 412 ? Status::Fail(kRangesRefused, st.Text()) : st;
        // Exactly the range asked for, or the bytes written are not where they belong.
        const std::string range = answer.Header("content-range");
        // The trailing slash ends the comparison cleanly: "bytes 0-99/" does not match an answer
        // of "bytes 0-999/5000". The total after the slash is not compared.
        const std::string expected = "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/";
        // A server that ignores Range answers 200 with the object from byte 0, which would land at
        // the wrong offset for any part but the first. The byte count also catches a body shorter
        // or longer than its header says.
        if (answer.status != 206 || range.compare(0, expected.size(), expected) != 0 || answer.bodyBytes != length)
            return Status::Fail(kRangesRefused, L"the server did not answer the range asked for");
        // Tested last, so a refusal of ranges is still reported as one even if closing the file
        // failed too.
        if (!closed) return Status::Fail(L"FileError", L"cannot finish writing " + partial);
        return Status::Ok();
    });
    return s;
}

// The server copies the data itself; nothing passes through this machine. The HEAD comes first
// because the size decides between one request and CopyParts, and it also makes a missing source
// fail before the target is touched.
Status S3Client::CopyObject(const std::wstring& sourceBucket, const std::wstring& sourceKey, const std::wstring& bucket,
                            const std::wstring& key, const Progress& progress) noexcept try {
    Utf8Args source, target;
    Status s = ToArgs(sourceBucket, sourceKey, true, &source);
    if (!s.ok()) return s;
    s = ToArgs(bucket, key, true, &target);
    if (!s.ok()) return s;
    ObjectHead head;
    s = HeadObject(sourceBucket, sourceKey, &head);
    if (!s.ok()) return s;
    if (head.size > m_config.copyMultipartThreshold)
        return CopyParts(source.bucket, source.key, head.size, target.bucket, target.key, progress);

    Operation op;
    op.method = L"PUT";
    op.bucket = target.bucket;
    op.key = target.key;
    op.headers = {{"x-amz-copy-source", CopySource(source.bucket, source.key)}};
    // S3 can begin its answer to a copy with status 200 and report a failure in the body
    // afterwards, so the status alone does not prove that the copy was made.
    op.errorMayComeWith200 = true;
    HttpResponse response;
    s = m_executor.Execute(op, &response);
    // There is nothing to report along the way, so progress is called once with the full size. Its
    // result is ignored, as the copy is already done and can no longer be cancelled.
    if (s.ok() && progress) progress(head.size, head.size);
    return s;
} catch (const std::bad_alloc&) {
    return OutOfMemory();
}

// S3 cannot edit metadata in place, so the object is copied onto itself with the REPLACE
// directive. This drops the metadata it had: a field left empty here is removed, not kept. To
// change one value, read the rest with HeadObject and pass it along.
Status S3Client::ReplaceMetadata(const std::wstring& bucket, const std::wstring& key,
                                 const ObjectMetadata& metadata) noexcept try {
    Utf8Args args;
    Status s = ToArgs(bucket, key, true, &args);
    if (!s.ok()) return s;
    Operation op;
    op.method = L"PUT";
    op.bucket = args.bucket;
    op.key = args.key;
    op.headers = {{"x-amz-copy-source", CopySource(args.bucket, args.key)},
                  {"x-amz-metadata-directive", "REPLACE"}};
    // Header values travel as UTF-8 and must not carry a line break: one would start a header of
    // the caller's choosing.
    const auto add = [&](const char* name, const std::wstring& value) -> bool {
        // An empty value sends no header and is not an error.
        if (value.empty()) return true;
        if (value.find_first_of(L"\r\n") != std::wstring::npos) return false;
        std::string utf8;
        ToUtf8(value, &utf8);
        op.headers.emplace_back(name, utf8);
        return true;
    };
    // The chain stops at the first refused value. The headers after it are then missing from op,
    // which does no harm because op is not sent in that case.
    bool clean = add("Content-Type", metadata.contentType) && add("Cache-Control", metadata.cacheControl) &&
                 add("Content-Disposition", metadata.contentDisposition) &&
                 add("Content-Encoding", metadata.contentEncoding) && add("Content-Language", metadata.contentLanguage) &&
                 add("Expires", metadata.expires) && add("x-amz-storage-class", metadata.storageClass) &&
                 add("x-amz-server-side-encryption", metadata.serverSideEncryption) &&
                 add("x-amz-server-side-encryption-aws-kms-key-id", metadata.kmsKeyId);
    for (const auto& [name, value] : metadata.metadata) {
        std::string lower;
        ToUtf8(name, &lower);
        // Header names ignore case and S3 keeps metadata names in lower case, so "Owner" is sent
        // as x-amz-meta-owner.
        lower = ToLowerAscii(lower);
        // A metadata name is a header name: letters, digits, '-' and '_' only.
        if (lower.empty() || lower.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_") != std::string::npos)
            return Status::Fail(L"InvalidArgument", L"The metadata name \"" + name + L"\" may hold only letters, digits, - and _.");
        const std::string header = "x-amz-meta-" + lower;
        // Testing clean first preserves an earlier refusal; assigning the result of add alone
        // would let a later good value hide it.
        clean = clean && add(header.c_str(), value);
    }
    if (!clean) return Status::Fail(L"InvalidArgument", L"A value may not hold a line break.");
    op.errorMayComeWith200 = true;
    HttpResponse response;
    return m_executor.Execute(op, &response);
} catch (const std::bad_alloc&) {
    return OutOfMemory();
}

// Shared by the calls that read one setting of a bucket. The subresource is sent as a query name
// with an empty value, rootName is the element the answer must start with, and what completes the
// error message. The parsed tree stays in root for the caller to read.
Status S3Client::BucketSubresource(const std::wstring& bucket, const char* subresource, const wchar_t* rootName,
                                   const wchar_t* what, XmlElement* root) noexcept try {
    Utf8Args args;
    Status s = ToArgs(bucket, L"", false, &args);
    if (!s.ok()) return s;
    Operation op;
    op.bucket = args.bucket;
    op.query = {{subresource, ""}};
    HttpResponse response;
    s = m_executor.Execute(op, &response);
    if (!s.ok()) return s;
    s = ParseXml(response.body, root);
    if (!s.ok()) return s;
    if (root->name != rootName) return Status::Fail(L"MalformedAnswer", std::wstring(L"the server's answer is not ") + what);
    return Status::Ok();
} catch (const std::bad_alloc&) {
    return OutOfMemory();
}

// S3 leaves the constraint empty for buckets in us-east-1, so an empty text is translated to that
// name. An answer that is not a location at all has already failed in BucketSubresource.
Status S3Client::BucketLocation(const std::wstring& bucket, std::wstring* region) noexcept try {
    region->clear();
    XmlElement root;
    const Status s = BucketSubresource(bucket, "location", L"LocationConstraint", L"a location", &root);
    if (!s.ok()) return s;
    *region = root.text.empty() ? L"us-east-1" : root.text;
    return Status::Ok();
} catch (const std::bad_alloc&) {
    return OutOfMemory();
}

// A bucket that never had versioning switched on has no Status element in its answer, so state
// stays empty and the call succeeds. Otherwise it is the server's word, Enabled or Suspended.
Status S3Client::BucketVersioning(const std::wstring& bucket, std::wstring* state) noexcept try {
    state->clear();
    XmlElement root;
    const Status s = BucketSubresource(bucket, "versioning", L"VersioningConfiguration", L"a versioning state", &root);
    if (!s.ok()) return s;
    *state = root.ChildText(L"Status");
    return Status::Ok();
} catch (const std::bad_alloc&) {
    return OutOfMemory();
}

// The counterpart of UploadParts for data already on the server: each part names a byte range of
// the source instead of carrying a body. The size must be above 0, or the end of the first range
// would wrap around; CopyObject ensures this by coming here only when the size exceeds a
// threshold.
Status S3Client::CopyParts(const std::string& sourceBucket, const std::string& sourceKey, uint64_t size,
                           const std::string& bucket, const std::string& key, const Progress& progress) {
    const uint64_t partSize = FitPartSize(size, m_config.copyPartSize);
    const size_t parts = static_cast<size_t>(std::max<uint64_t>(1, (size + partSize - 1) / partSize));
    const std::string copySource = CopySource(sourceBucket, sourceKey);
    PartProgress partProgress(progress, size, parts);
    return RunMultipart(m_executor, m_config, bucket, key, parts, L"the server started a copy without an upload id",
                        [&](size_t part, const std::string& uploadId, std::string* etag) {
                            // last is the final byte included. With size 25 and partSize 10, part
                            // 2 has first 20 and last 24, and the range is bytes=20-24.
                            const uint64_t first = part * partSize, last = std::min(size, first + partSize) - 1;
                            Operation op;
                            op.method = L"PUT";
                            op.bucket = bucket;
                            op.key = key;
                            op.query = {{"partNumber", std::to_string(part + 1)}, {"uploadId", uploadId}};
                            op.headers = {{"x-amz-copy-source", copySource},
                                          {"x-amz-copy-source-range",
                                           "bytes=" + std::to_string(first) + "-" + std::to_string(last)}};
                            op.errorMayComeWith200 = true;
                            HttpResponse answer;
                            Status st = m_executor.Execute(op, &answer);
                            if (!st.ok()) return st;
                            // A copied part returns its ETag inside the XML body, whereas an
                            // uploaded part returns it in a header.
                            XmlElement result;
                            st = ParseXml(answer.body, &result);
                            if (!st.ok()) return st;
                            ToUtf8(result.ChildText(L"ETag"), etag);
                            if (etag->empty())
                                return Status::Fail(L"MalformedAnswer", L"the server copied a part without an ETag");
                            // No bytes pass through here to be counted, so progress moves by a
                            // whole part once it is copied: last - first + 1 bytes, 5 in the
                            // example of 20 to 24. A false result cancels the copy.
                            if (!partProgress.PartDone(part, last - first + 1))
                                return Status::Fail(L"Cancelled", L"the copy was cancelled");
                            return Status::Ok();
                        });
}

// S3 also reports success when the key does not exist, so an ok Status does not show that there
// was an object.
Status S3Client::DeleteObject(const std::wstring& bucket, const std::wstring& key) noexcept try {
    Utf8Args args;
    Status s = ToArgs(bucket, key, true, &args);
    if (!s.ok()) return s;
    Operation op;
    op.method = L"DELETE";
    op.bucket = args.bucket;
    op.key = args.key;
    HttpResponse response;
    return m_executor.Execute(op, &response);
} catch (const std::bad_alloc&) {
    return OutOfMemory();
}

// Deletes as many keys as it can and collects failures per key instead of stopping at the first.
// The Status returned is ok only if nothing failed; otherwise it sums up the first failure. With
// an invalid bucket name the method returns early and leaves failures unchanged.
Status S3Client::DeleteObjects(const std::wstring& bucket, const std::vector<std::wstring>& keys,
                               std::vector<DeleteFailure>* failures) noexcept try {
    std::vector<DeleteFailure> failed;
    Utf8Args args;
    Status s = ToArgs(bucket, L"", false, &args);
    if (!s.ok()) return s;

    // XML 1.0 cannot carry most control characters: such keys are deleted one by one.
    std::vector<std::pair<std::wstring, std::string>> batchable;
    for (const auto& key : keys) {
        // A key that fails the check is recorded and skipped, and the others still go ahead.
        s = CheckKey(key);
        if (!s.ok()) {
            failed.push_back({key, s});
            continue;
        }
        std::string utf8;
        ToUtf8(key, &utf8);
        // The cast matters: where char is signed, the bytes of non-ASCII UTF-8 are negative and
        // would count as control characters. Tab, line feed and carriage return are the three
        // below 0x20 that XML 1.0 allows.
        const bool xmlSafe = std::none_of(utf8.begin(), utf8.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
        });
        if (xmlSafe) {
            batchable.emplace_back(key, std::move(utf8));
        } else {
            s = DeleteObject(bucket, key);
            if (!s.ok()) failed.push_back({key, s});
        }
    }

    // For 2500 keys the batches are 0 to 999, 1000 to 1999 and 2000 to 2499.
    for (size_t start = 0; start < batchable.size(); start += kDeleteBatch) {
        const size_t end = std::min(batchable.size(), start + kDeleteBatch);
        // In quiet mode the server lists only the keys it could not delete, so an answer without
        // Error elements means that the batch was deleted.
        std::string body = "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Quiet>true</Quiet>";
        for (size_t i = start; i < end; ++i) body += "<Object><Key>" + XmlEscape(batchable[i].second) + "</Key></Object>";
        body += "</Delete>";
        Operation op;
        op.method = L"POST";
        op.bucket = args.bucket;
        op.query = {{"delete", ""}};
        // S3 wants a checksum of the body with this request. It has to be computed before the next
        // statement moves body away, or it would be the digest of an emptied string.
        op.headers = {{"Content-MD5", Base64(Md5(body))}, {"Content-Type", "application/xml"}};
        op.body.memory = std::move(body);
        HttpResponse response;
        s = m_executor.Execute(op, &response);
        // A failed request counts against each key of its batch, and the following batches are
        // still sent.
        if (!s.ok()) {
            for (size_t i = start; i < end; ++i) failed.push_back({batchable[i].first, s});
            continue;
        }
        XmlElement root;
        s = ParseXml(response.body, &root);
        if (!s.ok() || root.name != L"DeleteResult") {
            // S3 may have deleted them; we cannot tell which, so none is reported as done.
            const Status why = s.ok() ? Status::Fail(L"MalformedAnswer", L"the server's answer is not a delete result") : s;
            for (size_t i = start; i < end; ++i) failed.push_back({batchable[i].first, why});
            continue;
        }
        for (const XmlElement* e : root.Children(L"Error"))
            failed.push_back({e->ChildText(L"Key"), Status::Fail(e->ChildText(L"Code"), e->ChildText(L"Message"))});
    }
    // failures may be null when only the summary is of interest. The list is copied because the
    // summary below still reads it.
    if (failures) *failures = failed;
    if (failed.empty()) return Status::Ok();
    Status first = failed.front().status;
    // With three failures, the first being "a.txt" with the message "Access Denied", the text
    // reads "a.txt: Access Denied (and 2 more)".
    first.message = failed.front().key + L": " + first.message +
                    (failed.size() > 1 ? L" (and " + std::to_wstring(failed.size() - 1) + L" more)" : L"");
    // The code may come from an Error element in the answer; when that gave none, the summary
    // still gets one.
    if (first.code.empty()) first.code = L"DeleteFailed";
    return first;
} catch (const std::bad_alloc&) {
    return OutOfMemory();
}

// Creates the bucket in the configured region. The region goes into the XML without escaping,
// which relies on m_addressing.Init having checked it in Init.
Status S3Client::CreateBucket(const std::wstring& bucket) noexcept try {
    Utf8Args args;
    Status s = ToArgs(bucket, L"", false, &args);
    if (!s.ok()) return s;
    Operation op;
    op.method = L"PUT";
    op.bucket = args.bucket;
    std::string region;
    ToUtf8(m_config.region, &region);
    // us-east-1 is S3's default and is not accepted as a LocationConstraint, so for that region
    // the body stays empty.
    if (region != "us-east-1")
        op.body.memory = "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
                         region + "</LocationConstraint></CreateBucketConfiguration>";
    HttpResponse response;
    s = m_executor.Execute(op, &response);
    // Later requests for the bucket can then be signed for the right region at once. A failed
    // creation records nothing, as the bucket may belong to someone else in another region.
    if (s.ok()) m_addressing.RememberRegion(args.bucket, region);
    return s;
} catch (const std::bad_alloc&) {
    return OutOfMemory();
}

// S3 refuses to delete a bucket that still holds objects, so empty it first.
Status S3Client::DeleteBucket(const std::wstring& bucket) noexcept try {
    Utf8Args args;
    Status s = ToArgs(bucket, L"", false, &args);
    if (!s.ok()) return s;
    Operation op;
    op.method = L"DELETE";
    op.bucket = args.bucket;
    HttpResponse response;
    return m_executor.Execute(op, &response);
} catch (const std::bad_alloc&) {
    return OutOfMemory();
}

// An empty key reads the ACL of the bucket, any other key that of the object. Elements missing
// from the answer leave their fields empty, and an answer without an AccessControlList gives no
// grants.
Status S3Client::GetAcl(const std::wstring& bucket, const std::wstring& key, Acl* acl) noexcept try {
    *acl = Acl{};
    Utf8Args args;
    Status s = ToArgs(bucket, key, false, &args);
    if (!s.ok()) return s;
    Operation op;
    op.bucket = args.bucket;
    op.key = args.key;
    op.query = {{"acl", ""}};
    HttpResponse response;
    s = m_executor.Execute(op, &response);
    if (!s.ok()) return s;
    XmlElement root;
    s = ParseXml(response.body, &root);
    if (!s.ok()) return s;
    if (root.name != L"AccessControlPolicy") return Status::Fail(L"MalformedAnswer", L"the server's answer is not an ACL");
    if (const XmlElement* owner = root.Child(L"Owner")) {
        acl->ownerId = owner->ChildText(L"ID");
        acl->ownerName = owner->ChildText(L"DisplayName");
    }
    if (const XmlElement* list = root.Child(L"AccessControlList")) {
        for (const XmlElement* g : list->Children(L"Grant")) {
            Grant grant;
            grant.permission = g->ChildText(L"Permission");
            if (const XmlElement* who = g->Child(L"Grantee")) {
                grant.id = who->ChildText(L"ID");
                grant.displayName = who->ChildText(L"DisplayName");
                grant.uri = who->ChildText(L"URI");
                grant.email = who->ChildText(L"EmailAddress");
            }
            // The type is worked out from the fields that are filled, not read from the answer. A
            // URI makes it a Group, otherwise an e-mail address makes it AmazonCustomerByEmail,
            // and what remains, including a grant without a Grantee, is a CanonicalUser.
            grant.type = !grant.uri.empty() ? L"Group" : !grant.email.empty() ? L"AmazonCustomerByEmail" : L"CanonicalUser";
            acl->grants.push_back(std::move(grant));
        }
    }
    return Status::Ok();
} catch (const std::bad_alloc&) {
    return OutOfMemory();
}

// Sets one of S3's predefined ACLs, which replaces the grants that were there before. As in
// GetAcl, an empty key means the bucket.
Status S3Client::PutCannedAcl(const std::wstring& bucket, const std::wstring& key, const std::wstring& cannedAcl) noexcept try {
    static const wchar_t* const known[] = {L"private", L"public-read", L"public-read-write", L"authenticated-read",
                                           L"aws-exec-read", L"bucket-owner-read", L"bucket-owner-full-control"};
    // The comparison is exact, so "Private" is refused. It also means that the header value sent
    // below can only be one of the listed words.
    if (std::none_of(std::begin(known), std::end(known), [&](const wchar_t* k) { return cannedAcl == k; }))
        return Status::Fail(L"InvalidArgument", L"\"" + cannedAcl + L"\" is not a canned ACL");
    Utf8Args args;
    Status s = ToArgs(bucket, key, false, &args);
    if (!s.ok()) return s;
    Operation op;
    op.method = L"PUT";
    op.bucket = args.bucket;
    op.key = args.key;
    op.query = {{"acl", ""}};
    std::string canned;
    ToUtf8(cannedAcl, &canned);
    op.headers = {{"x-amz-acl", canned}};
    HttpResponse response;
    return m_executor.Execute(op, &response);
} catch (const std::bad_alloc&) {
    return OutOfMemory();
}

// Lists uploads that were started but neither completed nor aborted. Each pair holds the key and
// the upload id, the two values AbortMultipartUpload needs besides the bucket.
Status S3Client::ListMultipartUploads(const std::wstring& bucket, const std::wstring& prefix,
                                      std::vector<std::pair<std::wstring, std::wstring>>* uploads) noexcept try {
    uploads->clear();
    Utf8Args args;
    Status s = ToArgs(bucket, L"", false, &args);
    if (!s.ok()) return s;
    Operation op;
    op.bucket = args.bucket;
    op.query = {{"uploads", ""}};
    std::string p;
    if (!prefix.empty() && ToUtf8(prefix, &p)) op.query.emplace_back("prefix", p);
    HttpResponse response;
    s = m_executor.Execute(op, &response);
    if (!s.ok()) return s;
    XmlElement root;
    s = ParseXml(response.body, &root);
    if (!s.ok()) return s;
    for (const XmlElement* u : root.Children(L"Upload")) uploads->emplace_back(u->ChildText(L"Key"), u->ChildText(L"UploadId"));
    return Status::Ok();
} catch (const std::bad_alloc&) {
    return OutOfMemory();
}

// Ends an unfinished upload so that the server discards the parts stored for it. An upload id
// belongs to one key, so both must come from the same entry of the listing.
Status S3Client::AbortMultipartUpload(const std::wstring& bucket, const std::wstring& key,
                                      const std::wstring& uploadId) noexcept try {
    Utf8Args args;
    Status s = ToArgs(bucket, key, true, &args);
    if (!s.ok()) return s;
    Operation op;
    op.method = L"DELETE";
    op.bucket = args.bucket;
    op.key = args.key;
    std::string id;
    ToUtf8(uploadId, &id);
    op.query = {{"uploadId", id}};
    HttpResponse response;
    return m_executor.Execute(op, &response);
} catch (const std::bad_alloc&) {
    return OutOfMemory();
}

// Makes a link that fetches the object without further credentials until it expires. It is
// computed here without sending a request, so a link to a missing object is made just the same. A
// non-empty amzDate replaces the current time as the moment of signing, from which the lifetime
// counts.
Status S3Client::PresignGet(const std::wstring& bucket, const std::wstring& key, unsigned seconds, std::wstring* url,
                            const std::string& amzDate) noexcept try {
    url->clear();
    // Seven days is the longest that Signature Version 4 allows for a presigned request.
    if (seconds == 0 || seconds > kLongestPresignSeconds)
        return Status::Fail(L"InvalidArgument", L"A link works for 1 second to 7 days.");
    Utf8Args args;
    Status s = ToArgs(bucket, key, true, &args);
    if (!s.ok()) return s;
    uint64_t generation = 0;
    const Credentials credentials = m_executor.CurrentCredentials(&generation);
    if (credentials.empty()) return Status::Fail(L"NoCredentials", L"Links are signed with the account's keys, and there are none.");
    Operation op;
    op.method = L"GET";
    op.bucket = args.bucket;
    op.key = args.key;
    // The signature is tied to a region, so the one remembered for the bucket is used, or the
    // configured one if the bucket has not been seen yet.
    const std::string region = m_addressing.RegionFor(args.bucket);
    HttpCall call;
    std::string now;
    // Building the call as for a real request gives the link the same host, path style and key
    // encoding. The call is never sent; its address and the time in now are all that is used.
    m_executor.BuildCall(op, region, &call, &now);
    // The host is part of what is signed and must be the one the link points to, so a separate
    // Host header, where there is one, takes the place of the url's own.
    const std::string host = call.hostHeader.empty() ? call.url.HostHeader() : call.hostHeader;
    const std::string path = call.pathAndQuery;
    // The signature covers the path as the server rebuilds it, while the link keeps the escaped
    // one. For the key "a/../b" the link holds "%2E%2E", which is signed as "..". The operation
    // has no query of its own, so path is only a path here.
    const std::string query = PresignedQuery("GET", CanonicalPath(path), host, credentials,
                                             amzDate.empty() ? now : amzDate, region, seconds);
    *url = std::wstring(call.url.https ? L"https://" : L"http://") + Widen(host) + Widen(path) + L"?" + Widen(query);
    return Status::Ok();
} catch (const std::bad_alloc&) {
    return OutOfMemory();
}

// The plain address without a signature. The names are not checked, and no request is sent.
std::wstring S3Client::ObjectUrl(const std::wstring& bucket, const std::wstring& key) const {
    std::string b, k;
    ToUtf8(bucket, &b);
    ToUtf8(key, &k);
    return m_addressing.ObjectUrl(b, k);
}

// Uses the access key id given to Init, not the one in use now, so the text stays the same if the
// executor later signs with other credentials.
std::wstring S3Client::Identity() const {
    return L"s3 " + m_addressing.Where() + L" " + Widen(m_firstAccessKeyId);
}

// Unlike Identity, this asks the executor about its credentials at the time of the call, so the
// text can change.
std::wstring S3Client::Describe() const {
    return m_addressing.Where() + L", region " + m_config.region + L", " + m_executor.DescribeCredentials();
}

}  // namespace tarven::s3
