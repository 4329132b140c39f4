// Every operation of the S3 client against a real S3-compatible server on 127.0.0.1 (moto's
// server, started by the ctest fixture, with signature checking on: a request signed wrongly is
// refused exactly as AWS refuses it).
#include "S3TestSupport.h"
#include "Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

using namespace tarven::s3;
using namespace tarven::s3::test;

namespace {

std::string Narrow(const std::wstring& w) {
    std::string out;
    for (wchar_t c : w) out.push_back(c < 0x80 ? char(c) : '?');
    return out;
}

// Evaluates the expression once and, on an error, prints the status text and returns from the
// enclosing function, so it works only in functions returning void. The do/while makes it one
// statement, which lets it stand as the body of an unbraced for loop.
#define ASSERT_OK(expr)                                   \
    do {                                                  \
        const ::tarven::s3::Status s_ = (expr);           \
        ASSERT_TRUE(s_.ok()) << Narrow(s_.Text());        \
    } while (0)
// The non-fatal twin of ASSERT_OK: the failure is recorded and the function goes on, so a loop
// over many keys reports each key that fails instead of stopping at the first.
#define EXPECT_OK(expr)                                   \
    do {                                                  \
        const ::tarven::s3::Status s_ = (expr);           \
        EXPECT_TRUE(s_.ok()) << Narrow(s_.Text());        \
    } while (0)

// googletest builds a new fixture object for each test, so each one has its own client, bucket and
// local folder. There is no TearDown: a bucket stays on the server unless the test deletes it, so
// a test must not expect ListBuckets to return its bucket alone.
class LocalServerTest : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can take an initialised
    // client and an existing, empty bucket for granted.
    void SetUp() override {
        REQUIRE_LOCAL_S3();
        config = LocalConfig(Server().endpoint);
        ASSERT_OK(client.Init(config, Server().credentials));
        // Static, so it goes on counting across fixture objects of one process. The number keeps
        // bucket names apart even where two test names are cut to the same text.
        static int counter = 0;
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        // S3 bucket names take lower-case letters, digits and hyphens and at most 63 characters,
        // so the test name is lower-cased, stripped of other characters and cut at 40. As the
        // second test of a run, MoreThanOneThousandKeysPageAndDeleteInBatches gets
        // "t2-morethanonethousandkeyspageanddeletei".
        std::wstring name = L"t" + std::to_wstring(++counter) + L"-";
        for (const char* p = info->name(); *p && name.size() < 40; ++p)
            if (isalnum(static_cast<unsigned char>(*p))) name.push_back(static_cast<wchar_t>(tolower(*p)));
        bucket = name;
        ASSERT_OK(client.CreateBucket(bucket));
    }

    // Follows the continuation tokens without a delimiter, so keys at any depth below the prefix
    // come back as one flat list. On an error it records a failure and returns what it has so far;
    // it returns a value, which rules out the ASSERT macros here.
    std::vector<std::wstring> AllKeys(const std::wstring& prefix = L"") {
        std::vector<std::wstring> keys;
        std::wstring token;
        // The bound of 100 pages, up to 100,000 keys, ends the loop even if a server keeps
        // answering that the listing is truncated.
        for (int pages = 0; pages < 100; ++pages) {
            ListPage page;
            // The token is empty on the first round, which asks for the start of the listing;
            // later rounds pass the token of the page before.
            const Status s = client.ListObjects(bucket, prefix, L"", token, 1000, &page);
            EXPECT_TRUE(s.ok()) << Narrow(s.Text());
            if (!s.ok()) break;
            for (auto& o : page.objects) keys.push_back(o.key);
            if (!page.truncated) break;
            token = page.nextToken;
        }
        return keys;
    }

    // Kept as a member so that a test can copy it, change thresholds or part sizes, and initialise
    // a second client against the same server.
    ClientConfig config;
    S3Client client;
    std::wstring bucket;
    TempDir dir;
};

}  // namespace

TEST_F(LocalServerTest, FoldersComeFromPrefixesAndMarkers) {
    // Has to live as long as the test does, because the listings below send "/" as delimiter and
    // inside prefixes.
    UncheckedSignatures unchecked;
    for (const wchar_t* key : {L"top.txt", L"folder/", L"folder/a.txt", L"folder/sub/b.txt", L"other/c.txt"})
        ASSERT_OK(client.PutObject(bucket, key, key[0] == L'f' && key[6] == 0 ? "" : "data"));

    std::vector<BucketInfo> buckets;
    ASSERT_OK(client.ListBuckets(&buckets));
    // Looks for this bucket among the others, since buckets of earlier tests may still be on the
    // server.
    EXPECT_TRUE(std::any_of(buckets.begin(), buckets.end(), [&](const BucketInfo& b) { return b.name == bucket; }));

    // With "/" as delimiter the five keys fold into three entries: top.txt stays an object, the
    // three keys starting with "folder/" become one common prefix, and other/c.txt becomes
    // "other/".
    ListPage root;
    ASSERT_OK(client.ListObjects(bucket, L"", L"/", L"", 1000, &root));
    ASSERT_EQ(root.objects.size(), 1u);
    EXPECT_EQ(root.objects[0].key, L"top.txt");
    EXPECT_EQ(root.objects[0].size, 4u);
    EXPECT_FALSE(root.objects[0].etag.empty());
    EXPECT_FALSE(root.objects[0].lastModified.empty());
    EXPECT_EQ(root.commonPrefixes, (std::vector<std::wstring>{L"folder/", L"other/"}));

    ListPage folder;
    // The prefix itself is cut off before the delimiter is looked for. Nothing is left of
    // "folder/" and no slash is left in "a.txt", so both are objects, while "sub/b.txt" still
    // holds a slash and folds into "folder/sub/".
    ASSERT_OK(client.ListObjects(bucket, L"folder/", L"/", L"", 1000, &folder));
    std::vector<std::wstring> keys;
    for (const auto& o : folder.objects) keys.push_back(o.key);
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"folder/", L"folder/a.txt"}));  // the marker lists itself
    EXPECT_EQ(folder.commonPrefixes, std::vector<std::wstring>{L"folder/sub/"});
}

TEST_F(LocalServerTest, MoreThanOneThousandKeysPageAndDeleteInBatches) {
    // S3 returns at most 1,000 keys in a page and takes at most 1,000 in one delete request. 1,005
    // is just enough to need a second page, and a second batch, of five.
    const int count = 1005;
    // Shared by the eight writers: whoever increments it owns that index, so no key is written
    // twice and none is left out.
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&] {
            // Taking and incrementing is one atomic step. Each thread stops at its first index
            // past the end, so the counter finishes at 1,013, eight above the count.
            for (int i; (i = next++) < count;) {
                wchar_t key[32];
                // Four zero-padded digits make the byte order of the keys equal their numeric
                // order, which is why the last key of the listing can be expected to be k1004.
                wsprintfW(key, L"many/k%04d", i);
                // Failures are counted and asserted after the join: a fatal assertion inside the
                // lambda would leave the lambda, not the test.
                if (!client.PutObject(bucket, key, "x").ok()) ++failures;
            }
        });
    // The writers use locals of this function by reference, and destroying a joinable std::thread
    // ends the process, so all must be joined before an assertion can return.
    for (auto& w : writers) w.join();
    ASSERT_EQ(failures, 0);

    ListPage first, second;
    // The prefix is plain text, not a folder: "many" without a slash matches every key starting
    // with these letters, here all 1,005.
    ASSERT_OK(client.ListObjects(bucket, L"many", L"", L"", 1000, &first));
    EXPECT_EQ(first.objects.size(), 1000u);
    ASSERT_TRUE(first.truncated);
    ASSERT_FALSE(first.nextToken.empty());
    ASSERT_OK(client.ListObjects(bucket, L"many", L"", first.nextToken, 1000, &second));
    EXPECT_EQ(second.objects.size(), 5u);
    EXPECT_FALSE(second.truncated);
    EXPECT_EQ(second.objects.back().key, L"many/k1004");

    const std::vector<std::wstring> keys = AllKeys(L"many");
    ASSERT_EQ(keys.size(), 1005u);
    // The count alone would accept a key listed twice in place of a missing one; the set shows
    // that all 1,005 are different.
    EXPECT_EQ(std::set<std::wstring>(keys.begin(), keys.end()).size(), 1005u);
    std::vector<DeleteFailure> failed;
    // One call gets all 1,005 keys. S3 can answer a batch delete with success and still report
    // single keys as failed, so the list of failures is checked apart from the status.
    ASSERT_OK(client.DeleteObjects(bucket, keys, &failed));
    EXPECT_TRUE(failed.empty());
    EXPECT_TRUE(AllKeys().empty());
}

TEST_F(LocalServerTest, FilesGoUpAndComeDownIntact) {
    const std::string content = PatternBytes(300000, 1);
    WriteFileBytes(dir.File(L"up.bin"), content);
    // A file without bytes is the edge case: a request with an empty body on the way up, nothing
    // to write on the way down.
    WriteFileBytes(dir.File(L"empty.bin"), "");
    ASSERT_OK(client.PutObjectFromFile(bucket, L"docs/up.bin", dir.File(L"up.bin")));
    ASSERT_OK(client.PutObjectFromFile(bucket, L"docs/empty.bin", dir.File(L"empty.bin")));

    ObjectHead head;
    ASSERT_OK(client.HeadObject(bucket, L"docs/up.bin", &head));
    EXPECT_EQ(head.size, content.size());
    EXPECT_FALSE(head.etag.empty());

    // The target already exists, so the download has to replace its contents, not merely create a
    // file.
    WriteFileBytes(dir.File(L"down.bin"), "placeholder");
    // The callback changes these without a lock and expects progress not to go back, so it relies
    // on its calls coming one after another. The parallel transfers in the next test need a mutex
    // and a maximum instead.
    uint64_t lastDone = 0, lastTotal = 0;
    ASSERT_OK(client.GetObjectToFile(bucket, L"docs/up.bin", dir.File(L"down.bin"), [&](uint64_t done, uint64_t total) {
        EXPECT_GE(done, lastDone);
        lastDone = done;
        lastTotal = total;
        return true;
    }));
    EXPECT_EQ(ReadFileBytes(dir.File(L"down.bin")), content);
    EXPECT_EQ(lastDone, content.size());
    EXPECT_EQ(lastTotal, content.size());
    ASSERT_OK(client.GetObjectToFile(bucket, L"docs/empty.bin", dir.File(L"down-empty.bin")));
    EXPECT_EQ(ReadFileBytes(dir.File(L"down-empty.bin")), "");
}

TEST_F(LocalServerTest, LargeFilesUploadAndDownloadInParallelPartsAndCopyInParts) {
    ClientConfig parts = config;
    // 5 MiB is the smallest size S3 accepts for a part other than the last, so these settings
    // reach the multipart paths with the smallest possible file.
    parts.multipartThreshold = 5u << 20;
    parts.partSize = 5u << 20;
    parts.parallelParts = 3;
    parts.copyMultipartThreshold = 5u << 20;
    parts.copyPartSize = 5u << 20;
    S3Client multipart;
    ASSERT_OK(multipart.Init(parts, Server().credentials));

    // 12,583,035 bytes split into two parts of 5,242,880 and a last one of 2,097,275, so a short
    // final part is covered as well.
    const std::string content = PatternBytes((12u << 20) + 123, 2);
    WriteFileBytes(dir.File(L"big.bin"), content);
    // Several parts are under way at once, so the progress callback may be entered from more than
    // one thread.
    std::mutex lock;
    uint64_t lastDone = 0;
    int calls = 0;
    ASSERT_OK(multipart.PutObjectFromFile(bucket, L"big.bin", dir.File(L"big.bin"), [&](uint64_t done, uint64_t total) {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(total, content.size());
        EXPECT_LE(done, total);
        // Reports from parallel parts can arrive out of order; the maximum keeps a late, smaller
        // one from hiding that the end was reached.
        lastDone = std::max(lastDone, done);
        ++calls;
        return true;
    }));
    EXPECT_EQ(lastDone, content.size());
    // More calls than the three parts: progress has to move within parts too, not just once as
    // each one ends.
    EXPECT_GT(calls, 3);

    ObjectHead head;
    ASSERT_OK(client.HeadObject(bucket, L"big.bin", &head));
    EXPECT_EQ(head.size, content.size());
    // The ETag S3 gives a multipart object ends in a hyphen and the number of parts. It proves
    // that the file really went up in three parts, which size and content alone cannot show.
    if (Supports(Feature::MultipartETag)) {
        EXPECT_NE(head.etag.find(L"-3"), std::wstring::npos) << Narrow(head.etag);  // three parts
    }

    if (Supports(Feature::MultipartCopy)) {
        // The object is larger than copyMultipartThreshold, so the copy is made from ranges of 5
        // MiB put together on the server.
        ASSERT_OK(multipart.CopyObject(bucket, L"big.bin", bucket, L"copies/big.bin"));
        ASSERT_OK(client.GetObjectToFile(bucket, L"copies/big.bin", dir.File(L"copy.bin")));
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 12 MiB strings on a
        // mismatch.
        EXPECT_TRUE(ReadFileBytes(dir.File(L"copy.bin")) == content);
    }

    // From the threshold on, a download comes in ranges, several at once, over what was there.
    WriteFileBytes(dir.File(L"ranged.bin"), PatternBytes(20u << 20, 9));
    // Without this reset the maximum would still hold the upload's final value, and the check
    // after the download would pass whatever the download reported.
    lastDone = 0;
    ASSERT_OK(multipart.GetObjectToFile(bucket, L"big.bin", dir.File(L"ranged.bin"), [&](uint64_t done, uint64_t total) {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(total, content.size());
        EXPECT_LE(done, total);
        lastDone = std::max(lastDone, done);
        return true;
    }));
    EXPECT_EQ(lastDone, content.size());
    // The file held 20 MiB before, more than the object, so a tail left over from the old contents
    // would make this comparison fail.
    EXPECT_TRUE(ReadFileBytes(dir.File(L"ranged.bin")) == content);
    // A cancelled one leaves the file as it was and nothing beside it.
    WriteFileBytes(dir.File(L"kept.bin"), "kept");
    // Returning false from the callback cancels the transfer. That happens once 3 MiB are
    // reported, when part of the object has already arrived.
    EXPECT_EQ(multipart.GetObjectToFile(bucket, L"big.bin", dir.File(L"kept.bin"),
                                        [](uint64_t done, uint64_t) { return done < (3u << 20); })
                  .code,
              L"Cancelled");
    EXPECT_EQ(ReadFileBytes(dir.File(L"kept.bin")), "kept");
    EXPECT_EQ(GetFileAttributesW(dir.File(L"kept.bin.tarven-partial").c_str()), INVALID_FILE_ATTRIBUTES);
    // The parts of an unfinished upload do not show among the objects, so they have to be asked
    // for separately. After a completed upload and copy none may remain.
    if (Supports(Feature::ListUploads)) {
        std::vector<std::pair<std::wstring, std::wstring>> unfinished;
        ASSERT_OK(client.ListMultipartUploads(bucket, L"", &unfinished));
        EXPECT_TRUE(unfinished.empty());
    }
}

TEST_F(LocalServerTest, ACancelledUploadLeavesNothingBehind) {
    ClientConfig parts = config;
    parts.multipartThreshold = 5u << 20;
    parts.partSize = 5u << 20;
    S3Client multipart;
    ASSERT_OK(multipart.Init(parts, Server().credentials));
    // 11 MiB make parts of 5, 5 and 1 MiB. The callback below cancels at 6 MiB, more than one part
    // holds, so the multipart upload is already open and has to be aborted.
    WriteFileBytes(dir.File(L"big.bin"), PatternBytes(11u << 20, 3));

    const Status s = multipart.PutObjectFromFile(bucket, L"half.bin", dir.File(L"big.bin"),
                                                 [](uint64_t done, uint64_t) { return done < (6u << 20); });
    EXPECT_EQ(s.code, L"Cancelled");
    if (Supports(Feature::ListUploads)) {
        std::vector<std::pair<std::wstring, std::wstring>> unfinished;
        ASSERT_OK(client.ListMultipartUploads(bucket, L"", &unfinished));
        EXPECT_TRUE(unfinished.empty());
    }
    ObjectHead head;
    // An answer to HEAD has no body and so no error document; the client has to derive this code
    // from the status.
    EXPECT_EQ(client.HeadObject(bucket, L"half.bin", &head).code, L"NoSuchKey");

    // A single-request upload cancelled half-way is not stored either.
    WriteFileBytes(dir.File(L"small.bin"), PatternBytes(1u << 20, 4));
    // 512 KiB is half of the file, so the request is cut off while its body is being sent.
    EXPECT_EQ(client.PutObjectFromFile(bucket, L"small.bin", dir.File(L"small.bin"),
                                       [](uint64_t done, uint64_t) { return done < (512u << 10); })
                  .code,
              L"Cancelled");
    if (Supports(Feature::AtomicPut)) {
        EXPECT_EQ(client.HeadObject(bucket, L"small.bin", &head).code, L"NoSuchKey");
    }
}

TEST_F(LocalServerTest, CopyDeleteAndBucketRemoval) {
    ASSERT_OK(client.PutObject(bucket, L"src/a.txt", "alpha"));
    // The source remains after a copy, so the bucket now holds two objects, and both must go
    // before the bucket can.
    ASSERT_OK(client.CopyObject(bucket, L"src/a.txt", bucket, L"dst/a.txt"));
    ASSERT_OK(client.GetObjectToFile(bucket, L"dst/a.txt", dir.File(L"a.txt")));
    EXPECT_EQ(ReadFileBytes(dir.File(L"a.txt")), "alpha");

    EXPECT_EQ(client.CopyObject(bucket, L"src/none.txt", bucket, L"dst/none.txt").code, L"NoSuchKey");
    // The refused delete must leave bucket and objects in place, as the next two steps empty the
    // bucket and then delete it for good.
    EXPECT_EQ(client.DeleteBucket(bucket).code, L"BucketNotEmpty");
    ASSERT_OK(client.DeleteObjects(bucket, AllKeys()));
    ASSERT_OK(client.DeleteBucket(bucket));
    ListPage page;
    EXPECT_EQ(client.ListObjects(bucket, L"", L"", L"", 10, &page).code, L"NoSuchBucket");
}

TEST_F(LocalServerTest, CannedAclsOnObjectsAndBuckets) {
    REQUIRE_FEATURE(Feature::AclWrites);
    ASSERT_OK(client.PutObject(bucket, L"shared.txt", "x"));
    Acl acl;
    ASSERT_OK(client.GetAcl(bucket, L"shared.txt", &acl));
    // A new object starts with a single grant, full control for its owner, so the grants found
    // later come from the canned ACLs.
    ASSERT_EQ(acl.grants.size(), 1u);
    EXPECT_EQ(acl.grants[0].permission, L"FULL_CONTROL");
    EXPECT_EQ(acl.grants[0].type, L"CanonicalUser");

    ASSERT_OK(client.PutCannedAcl(bucket, L"shared.txt", L"public-read"));
    ASSERT_OK(client.GetAcl(bucket, L"shared.txt", &acl));
    // S3 names groups by URI, and the end of the URI tells which group it is, hence the search
    // inside the string.
    EXPECT_TRUE(std::any_of(acl.grants.begin(), acl.grants.end(), [](const Grant& g) {
        return g.type == L"Group" && g.uri.find(L"AllUsers") != std::wstring::npos && g.permission == L"READ";
    }));

    // An empty key addresses the bucket itself, here and in GetAcl.
    ASSERT_OK(client.PutCannedAcl(bucket, L"", L"authenticated-read"));
    ASSERT_OK(client.GetAcl(bucket, L"", &acl));
    EXPECT_TRUE(std::any_of(acl.grants.begin(), acl.grants.end(), [](const Grant& g) {
        return g.uri.find(L"AuthenticatedUsers") != std::wstring::npos;
    }));
    EXPECT_EQ(client.PutCannedAcl(bucket, L"shared.txt", L"everyone-please").code, L"InvalidArgument");
}

TEST_F(LocalServerTest, WrongCredentialsAndMissingThingsReachTheUserAsS3Says) {
    // Two different refusals: a known key id whose secret does not fit, and a key id the server
    // has no account for.
    Credentials wrongSecret = Server().credentials;
    wrongSecret.secretAccessKey += "x";
    Credentials unknownKey = Server().credentials;
    unknownKey.accessKeyId = "AKIANOTAKEY000000000";
    const bool messages = Supports(Feature::ErrorMessages);
    struct {
        const char* name;
        Credentials creds;
        const wchar_t* code;
        // False where the server does not compare signatures: it would accept the wrong secret, so
        // the case is passed over.
        bool checked;
    } cases[] = {{"wrong secret", wrongSecret, L"SignatureDoesNotMatch", Supports(Feature::SignatureCheck)},
                 {"unknown key", unknownKey, L"InvalidAccessKeyId", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.checked) continue;
        S3Client other;
        // Init has to succeed even with bad credentials; they are first put to the test by the
        // request that follows.
        ASSERT_OK(other.Init(config, c.creds));
        std::vector<BucketInfo> buckets;
        const Status s = other.ListBuckets(&buckets);
        EXPECT_EQ(s.code, c.code) << Narrow(s.Text());
        if (messages) {
            EXPECT_FALSE(s.message.empty());
        }
        // Error texts are shown to the user and must not carry the secret. The altered secret
        // contains the real one, so this search would find either of them.
        EXPECT_EQ(s.Text().find(Widen(Server().credentials.secretAccessKey)), std::wstring::npos);
    }
    ListPage page;
    const Status missing = client.ListObjects(L"no-such-bucket-here", L"", L"", L"", 10, &page);
    EXPECT_EQ(missing.code, L"NoSuchBucket");
    if (messages) {
        EXPECT_FALSE(missing.message.empty());
    }
    EXPECT_EQ(client.GetObjectToFile(bucket, L"absent.txt", dir.File(L"absent.txt")).code, L"NoSuchKey");
    // A failed download must not leave an empty file that could be taken for the object.
    EXPECT_FALSE(FileExists(dir.File(L"absent.txt")));
}

TEST_F(LocalServerTest, HostileKeysRoundTripUnchanged) {
    REQUIRE_FEATURE(Feature::HostileKeys);
    UncheckedSignatures unchecked;
    // Characters with a meaning in paths, query strings, headers or XML, a leading "..", an empty
    // path segment, a tab and letters beyond ASCII: each would arrive as another key if it were
    // not encoded, or were encoded twice.
    const std::vector<std::wstring> keys = {
        L"a b/\u00fcml+\u20ac (1)&x=y?#%.txt", L"../escape", L"dir//double", L"semi;colon,comma!$'*@[]",
        L"tab\tand\u65e5\u672c",
    };
    for (const auto& key : keys) {
        SCOPED_TRACE(Narrow(key));
        // The narrowed key serves as content, so a download shows which object it came from. The
        // first key stores "a b/?ml+? (1)&x=y?#%.txt".
        EXPECT_OK(client.PutObject(bucket, key, Narrow(key)));
    }
    // Both lists are sorted the same way before comparing, because the server's order follows
    // UTF-8 bytes and need not match the order of wide strings.
    std::vector<std::wstring> listed = AllKeys();
    std::sort(listed.begin(), listed.end());
    std::vector<std::wstring> expected = keys;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    for (const auto& key : keys) {
        SCOPED_TRACE(Narrow(key));
        // In a copy the source key travels in a header and the new key in the path, so both
        // encodings are exercised at once.
        EXPECT_OK(client.CopyObject(bucket, key, bucket, L"copy/" + key));
        EXPECT_OK(client.GetObjectToFile(bucket, L"copy/" + key, dir.File(L"k.bin")));
        EXPECT_EQ(ReadFileBytes(dir.File(L"k.bin")), Narrow(key));
    }
    // Deletes originals and copies together; these keys travel inside an XML body, a further place
    // where they must survive unchanged.
    EXPECT_OK(client.DeleteObjects(bucket, AllKeys()));
    EXPECT_TRUE(AllKeys().empty());
}

// The same operations with the bucket in the path and in the Host header, against a server that
// checks the signature of both (the Host header is signed).
class VirtualHostTest : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_LOCAL_S3();
        REQUIRE_FEATURE(Feature::VirtualHosted);
        ASSERT_FALSE(Server().virtualHost.empty()) << "the server's state names no domain for its buckets";
    }
};

TEST_F(VirtualHostTest, PathStyleAndVirtualHostedRequestsReachTheSameBuckets) {
    // An empty domain leaves the bucket in the path; a domain moves it into the host name.
    const struct {
        const char* name;
        std::wstring domain;
    } styles[] = {{"path style", L""}, {"virtual-hosted", Server().virtualHost}};
    // This client keeps to path style in both rounds and serves as the independent reader.
    S3Client path;
    ASSERT_OK(path.Init(LocalConfig(Server().endpoint), Server().credentials));
    for (const auto& style : styles) {
        SCOPED_TRACE(style.name);
        ClientConfig config = LocalConfig(Server().endpoint);
        config.virtualHostDomain = style.domain;
        S3Client client;
        ASSERT_OK(client.Init(config, Server().credentials));
        // The process id keeps runs apart and the suffix keeps the two rounds apart. The name
        // becomes part of a host name, so it holds just lower-case letters, digits and hyphens.
        const std::wstring bucket = L"vhost-" + std::to_wstring(GetCurrentProcessId()) + (style.domain.empty() ? L"-p" : L"-v");
        ASSERT_OK(client.CreateBucket(bucket));
        ASSERT_OK(client.PutObject(bucket, L"dir/a b.txt", "virtual"));
        ASSERT_OK(client.PutObject(bucket, L"top.txt", "top"));
        ListPage page;
        ASSERT_OK(client.ListObjects(bucket, L"", L"/", L"", 1000, &page));
        ASSERT_EQ(page.objects.size(), 1u);
        EXPECT_EQ(page.objects[0].key, L"top.txt");
        EXPECT_EQ(page.commonPrefixes, std::vector<std::wstring>{L"dir/"});
        ObjectHead head;
        ASSERT_OK(client.HeadObject(bucket, L"dir/a b.txt", &head));
        EXPECT_EQ(head.size, 7u);
        ASSERT_OK(client.CopyObject(bucket, L"dir/a b.txt", bucket, L"copy.txt"));
        // What one addressing wrote, the other reads.
        TempDir dir;
        ASSERT_OK(path.GetObjectToFile(bucket, L"copy.txt", dir.File(L"copy.txt")));
        EXPECT_EQ(ReadFileBytes(dir.File(L"copy.txt")), "virtual");
        if (Supports(Feature::AclWrites)) {
            Acl acl;
            ASSERT_OK(client.GetAcl(bucket, L"", &acl));
            EXPECT_FALSE(acl.grants.empty());
        }
        ASSERT_OK(client.DeleteObjects(bucket, {L"dir/a b.txt", L"top.txt", L"copy.txt"}));
        ASSERT_OK(client.DeleteBucket(bucket));
        // The deletion is confirmed through the other client, so both addressings must have meant
        // the same bucket.
        EXPECT_EQ(path.ListObjects(bucket, L"", L"", L"", 1, &page).code, L"NoSuchBucket");
    }
}

namespace {

// A GET of the address exactly as a browser would send it: no header of ours, nothing signed.
HttpResponse FetchAddress(const std::wstring& address) {
    HttpResponse response;
    const size_t schemeEnd = address.find(L"://");
    const size_t pathStart = address.find(L'/', schemeEnd + 3);
    HttpCall call;
    EXPECT_TRUE(ParseEndpoint(address.substr(0, pathStart), &call.url).ok()) << Narrow(address);
    // A presigned address is percent-encoded and therefore ASCII, so each wide character fits into
    // one byte. It is sent exactly as it stands, since encoding it again would break the
    // signature.
    for (size_t i = pathStart; i < address.size(); ++i) call.pathAndQuery.push_back(static_cast<char>(address[i]));
    call.pathAndQuery.erase(0, 1);   // the default "/"
    HttpClient http;
    EXPECT_TRUE(http.Open({}, true).ok());
    bool retryable = false;
    const Status s = http.Send(call, &response, &retryable);
    EXPECT_TRUE(s.ok()) << Narrow(s.Text());
    return response;
}

std::string AmzDateFromNow(LONGLONG seconds) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t{};
    t.LowPart = now.dwLowDateTime;
    t.HighPart = now.dwHighDateTime;
    // FILETIME counts units of 100 ns, 10,000,000 to the second. A negative offset wraps when made
    // unsigned, and the addition wraps back, so -7200 really subtracts 72,000,000,000 units.
    t.QuadPart += static_cast<ULONGLONG>(seconds * 10000000LL);
    now.dwLowDateTime = t.LowPart;
    now.dwHighDateTime = t.HighPart;
    SYSTEMTIME st{};
    FileTimeToSystemTime(&now, &st);
    // The text has 16 characters: eight digits for the day, "T", six for the time in UTC and "Z".
    char text[32];
    wsprintfA(text, "%04u%02u%02uT%02u%02u%02uZ", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
    return text;
}

}  // namespace

TEST_F(LocalServerTest, PresignedAddressFetchesTheObjectUntilItExpires) {
    // A pointer, so that the guard can be created just for servers that cannot check a presigned
    // signature and still last until the end of the test.
    std::unique_ptr<UncheckedSignatures> unchecked;
    if (!Supports(Feature::PresignedSignature)) unchecked = std::make_unique<UncheckedSignatures>();
    const std::string body = PatternBytes(5000, 7);
    for (const wchar_t* key : {L"shared.bin", L"a folder/name with spaces & signs+.txt"}) {
        ASSERT_OK(client.PutObject(bucket, key, body));
        std::wstring address;
        ASSERT_OK(client.PresignGet(bucket, key, 3600, &address));
        // rfind with position 0 tests for a prefix: the address must start with the endpoint and
        // carry the bucket in its path.
        EXPECT_EQ(address.rfind(Server().endpoint + L"/" + bucket + L"/", 0), 0u) << Narrow(address);
        const HttpResponse fetched = FetchAddress(address);
        EXPECT_EQ(fetched.status, 200u) << Narrow(key) << ": " << fetched.body.substr(0, 300);
        EXPECT_TRUE(fetched.body == body) << Narrow(key);
    }
    // The validity is S3's: 1 second to 7 days.
    std::wstring address;
    // 0 and 604,801 seconds lie just outside the permitted range, one at each end.
    EXPECT_FALSE(client.PresignGet(bucket, L"shared.bin", 0, &address).ok());
    EXPECT_FALSE(client.PresignGet(bucket, L"shared.bin", 7 * 24 * 3600 + 1, &address).ok());
    // A refused call must not hand out an address; this variable has been passed to refused calls
    // alone so far.
    EXPECT_TRUE(address.empty());

    // An address signed two hours ago for one hour no longer works; one that is still valid does.
    REQUIRE_FEATURE(Feature::PresignedExpiry);
    // Signed 7,200 seconds ago and valid for 3,600, so it ran out an hour ago. The address signed
    // 1,800 seconds ago below has half its hour left.
    ASSERT_OK(client.PresignGet(bucket, L"shared.bin", 3600, &address, AmzDateFromNow(-7200)));
    const HttpResponse expired = FetchAddress(address);
    EXPECT_EQ(expired.status, 403u) << expired.body.substr(0, 300);
    EXPECT_FALSE(expired.body == body);
    ASSERT_OK(client.PresignGet(bucket, L"shared.bin", 3600, &address, AmzDateFromNow(-1800)));
    EXPECT_EQ(FetchAddress(address).status, 200u);
    // A signature that is not the account's is refused too.
    REQUIRE_FEATURE(Feature::PresignedSignature);
    ASSERT_OK(client.PresignGet(bucket, L"shared.bin", 3600, &address));
    // Swaps the last character for a different hex digit, so the length stays the same and the
    // address is certain to differ from the signed one.
    address[address.size() - 1] = address.back() == L'0' ? L'1' : L'0';
    EXPECT_EQ(FetchAddress(address).status, 403u);
}
