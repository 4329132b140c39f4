// The client against a server that misbehaves on demand: errors to retry and errors not to, a
// dropped connection, a body cut short, silence, a bucket in another region, a 200 that carries an
// error, lies in a listing. Each must end in a clear Status, promptly, with nothing lost.
#include "S3TestSupport.h"
#include "Text.h"

#include "S3Store.h"
#include "Settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace tarven::s3;
using namespace tarven::s3::test;

namespace {

// Cuts each wchar_t down to a char, which is lossless just for ASCII. That is enough for the port
// number and for text printed when a check fails; don't use it to build a key or body that a check
// compares.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Carries a BucketName besides Code and Message, so the test of the user-facing text also shows
// that Text() is built from the code and message alone.
const char kNoSuchBucket[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchBucket</Code>"
    "<Message>The specified bucket does not exist</Message><BucketName>nope-bucket</BucketName></Error>";
const char kSlowDown[] = "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>";
// A complete last page with no entries: IsTruncated is false, so a listing call needs no further
// page. It also answers requests that aren't listings, where just the status matters or where the
// wrong root element is the point.
const char kEmptyListing[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>bucket-one</Name>"
    "<IsTruncated>false</IsTruncated></ListBucketResult>";

// gtest builds a new fixture for each TEST_F, so scripts, seen requests and a bucket region the
// client has remembered don't carry over from one test to the next. The server is declared before
// the client, so it is destroyed after it and still listens while the client shuts down.
class ScriptedTest : public testing::Test {
protected:
    // With no argument the endpoint is empty and LocalConfig supplies the settings. A test that
    // needs other settings must start from LocalConfig itself, since a config that has an endpoint
    // keeps its remaining fields as they are. The endpoint is then set to the scripted server in
    // both cases.
    void Start(ClientConfig config = {}) {
        if (config.endpoint.empty()) config = LocalConfig(server.Endpoint());
        config.endpoint = server.Endpoint();
        Credentials creds;
        creds.accessKeyId = "AKIDSCRIPTED";
        creds.secretAccessKey = "scripted-secret";
        creds.source = L"the test";
        const Status s = client.Init(config, creds);
        ASSERT_TRUE(s.ok()) << Narrow(s.Text());
    }
    // The empty prefix and empty token are left out of the query: the request carries delimiter,
    // encoding-type, list-type and max-keys, as the virtual-host test spells out.
    Status List(ListPage* page) { return client.ListObjects(L"bucket-one", L"", L"/", L"", 1000, page); }

    ScriptedServer server;
    S3Client client;
};

}  // namespace

TEST_F(ScriptedTest, RetriesWhatS3AsksToRetryAndNothingElse) {
    struct {
        const char* name;
        std::vector<Reply> script;
        const wchar_t* code;  // empty: success
        // The total sent, first try included: two SlowDown answers and a good one make 3. The
        // bounded cases script one reply, which repeats, so 4 is where the client itself gives up.
        size_t requests;
    } cases[] = {
        {"503 SlowDown twice, then fine", {Reply::Status(503, kSlowDown), Reply::Status(503, kSlowDown), Reply::Status(200, kEmptyListing)}, L"", 3},
        {"500 then fine", {Reply::Status(500), Reply::Status(200, kEmptyListing)}, L"", 2},
        {"dropped connection then fine", {Reply::Drop(), Reply::Status(200, kEmptyListing)}, L"", 2},
        {"always 500: bounded", {Reply::Status(500, "<Error><Code>InternalError</Code><Message>We encountered an internal error.</Message></Error>")}, L"InternalError", 4},
        {"always dropped: bounded", {Reply::Drop()}, L"ConnectionFailed", 4},
        {"404 is not retried", {Reply::Status(404, kNoSuchBucket)}, L"NoSuchBucket", 1},
        {"403 is not retried", {Reply::Status(403, "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated does not match</Message></Error>")}, L"SignatureDoesNotMatch", 1},
    };
    Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The exact counts below depend on Script() also starting the list of seen requests
        // afresh; otherwise the second case would find 5 requests instead of 2.
        server.Script(c.script);
        ListPage page;
        const Status s = List(&page);
        EXPECT_EQ(s.code, c.code) << Narrow(s.Text());
        EXPECT_EQ(server.Requests().size(), c.requests);
    }
}

TEST_F(ScriptedTest, TheUserSeesS3sCodeAndMessage) {
    Start();
    server.Script({Reply::Status(404, kNoSuchBucket)});
    ListPage page;
    // Text() joins code and message with a colon and a space.
    EXPECT_EQ(List(&page).Text(), L"NoSuchBucket: The specified bucket does not exist");
    // With no XML to read a code from, AccessDenied has to be derived from the 403 itself.
    server.Script({Reply::Status(403)});  // HEAD answers have no body: the status speaks
    ObjectHead head;
    EXPECT_EQ(client.HeadObject(L"bucket-one", L"k", &head).code, L"AccessDenied");
}

TEST_F(ScriptedTest, ASilentServerTimesOutInsteadOfHanging) {
    ClientConfig config = LocalConfig(server.Endpoint());
    // Keeps the test short: two tries of 300 ms, plus whatever pause the client makes between
    // them. The single Stall reply repeats, so the second try meets silence as well.
    config.http.receiveTimeoutMs = 300;
    config.maxAttempts = 2;
    Start(config);
    server.Script({Reply::Stall()});
    ListPage page;
    const Status s = List(&page);
    EXPECT_EQ(s.code, L"ConnectionFailed");
    // A dropped connection ends in the same ConnectionFailed code, so the message is what tells a
    // timeout apart.
    EXPECT_NE(s.message.find(L"in time"), std::wstring::npos) << Narrow(s.message);
}

TEST_F(ScriptedTest, ADownloadCutShortIsRetriedAndAFailedOneLeavesTheOldFile) {
    Start();
    TempDir dir;
    const std::wstring target = dir.File(L"placeholder.txt");
    WriteFileBytes(target, "old");
    // CutShort announces 200000 bytes and sends 100000, so the client can notice the loss from the
    // announced length. The seed makes the content the same on each run.
    const std::string body = PatternBytes(200000, 7);

    // The second try must start the file over. Had it appended to what the first one left, the
    // file would hold 300000 bytes.
    server.Script({Reply::CutShort(body), Reply::Status(200, body)});
    ASSERT_TRUE(client.GetObjectToFile(L"bucket-one", L"k", target).ok());
    EXPECT_EQ(ReadFileBytes(target), body);  // not the first half followed by the whole

    WriteFileBytes(target, "old");
    // The one reply repeats, so the retries are cut short too and the download fails for good.
    server.Script({Reply::CutShort(body)});
    EXPECT_EQ(client.GetObjectToFile(L"bucket-one", L"k", target).code, L"ConnectionFailed");
    // The old content survives because the target is replaced after a whole body has come; until
    // then the bytes belong in the partial file, which must be gone after the failure too.
    EXPECT_EQ(ReadFileBytes(target), "old");
    EXPECT_FALSE(FileExists(target + L".tarven-partial"));

    // An error answer has a body as well, and that XML must not end up in the target file.
    server.Script({Reply::Status(404, "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>")});
    EXPECT_EQ(client.GetObjectToFile(L"bucket-one", L"k", target).code, L"NoSuchKey");
    EXPECT_EQ(ReadFileBytes(target), "old");
}

TEST_F(ScriptedTest, ABucketInAnotherRegionIsSignedForThatRegionAtTheSameEndpoint) {
    Start();
    Reply redirect = Reply::Status(301, "<Error><Code>PermanentRedirect</Code><Message>The bucket you are attempting "
                                        "to access must be addressed using the specified endpoint.</Message>"
                                        "<Endpoint>evil.example.com</Endpoint></Error>");
    // The header names the region to sign for. The Endpoint element in the body names another
    // host, which the client must ignore.
    redirect.headers = {{"x-amz-bucket-region", "eu-west-3"}};
    // Three requests use this script: the redirected one, its repeat, and the second listing,
    // which gets the last reply again.
    server.Script({redirect, Reply::Status(200, kEmptyListing)});
    ListPage page;
    ASSERT_TRUE(List(&page).ok());
    ListPage again;
    ASSERT_TRUE(List(&again).ok());  // the region is remembered: no second redirect
    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 3u);
    // The region is read from the credential scope in the Authorization header: the first request
    // is signed for us-east-1, the later two for eu-west-3.
    EXPECT_NE(seen[0].Header("authorization").find("/us-east-1/s3/"), std::string::npos);
    EXPECT_NE(seen[1].Header("authorization").find("/eu-west-3/s3/"), std::string::npos);
    EXPECT_NE(seen[2].Header("authorization").find("/eu-west-3/s3/"), std::string::npos);
    // rfind with position 0 is a starts-with check. The port is left open, and the redirect must
    // not have moved any of the three requests to another host.
    for (const auto& r : seen) EXPECT_EQ(r.Header("host").rfind("127.0.0.1:", 0), 0u);

    // A region that is not a region name is not followed anywhere.
    redirect.headers = {{"x-amz-bucket-region", "x.evil/../"}};
    // Uses bucket-two below because the client already remembers a region for bucket-one. The
    // redirect's own code comes back as the error, since no usable region was given.
    server.Script({redirect});
    EXPECT_EQ(client.ListObjects(L"bucket-two", L"", L"/", L"", 10, &page).code, L"PermanentRedirect");
}

TEST_F(ScriptedTest, KeysNeverChangeTheRequestsPathOrQuery) {
    Start();
    // A segment that is exactly "." or ".." has its dots encoded, so that no URL handling can fold
    // it into the path; "..a", ".b" and "..." keep theirs. Slashes stay, doubled ones included,
    // and a percent sign in the key is encoded again: "%25" becomes "%2525".
    struct {
        const wchar_t* key;
        const char* target;
    } cases[] = {
        {L"../../other-bucket/x", "/bucket-one/%2E%2E/%2E%2E/other-bucket/x"},
        {L"a/./b/..", "/bucket-one/a/%2E/b/%2E%2E"},
        {L"q?acl&x=1#frag", "/bucket-one/q%3Facl%26x%3D1%23frag"},
        {L"sp ace+plus%25", "/bucket-one/sp%20ace%2Bplus%2525"},
        {L"\u00fcml/\u20ac", "/bucket-one/%C3%BCml/%E2%82%AC"},
        {L"dir//double/", "/bucket-one/dir//double/"},
        {L"..a/.b./...", "/bucket-one/..a/.b./..."},
    };
    server.Script({Reply::Status(200)});
    for (const auto& c : cases) EXPECT_TRUE(client.PutObject(L"bucket-one", c.key, "x").ok());
    const auto seen = server.Requests();
    // Must hold before the loop, which pairs request i with case i.
    ASSERT_EQ(seen.size(), std::size(cases));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].method, "PUT");
        EXPECT_EQ(seen[i].target, cases[i].target);
    }

    // Prefixes and tokens are query values: encoded, never able to add a parameter.
    server.Script({Reply::Status(200, kEmptyListing)});
    ListPage page;
    // The "&acl=" inside the prefix must come out as "%26acl%3D" and the token "t+/=" as
    // "t%2B%2F%3D". The expected query also fixes the order of the parameters, sorted by name.
    ASSERT_TRUE(client.ListObjects(L"bucket-one", L"a b/?&acl=", L"/", L"t+/=", 1000, &page).ok());
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].target,
              "/bucket-one?continuation-token=t%2B%2F%3D&delimiter=%2F&encoding-type=url&list-type=2&max-keys=1000"
              "&prefix=a%20b%2F%3F%26acl%3D");

    // Names that would break out of the path are refused before anything is sent.
    server.Script({Reply::Status(200)});
    // A 200 is scripted, so a name that slipped through would show up as a success and as a seen
    // request. "ab" is below S3's minimum of three characters.
    for (const wchar_t* bucket : {L"..", L"a/b", L"bucket?x", L"ab", L"-bucket", L"bucket.", L"b\u00fccket"})
        EXPECT_EQ(client.PutObject(bucket, L"k", "x").code, L"InvalidBucketName") << Narrow(bucket);
    // Half of a UTF-16 surrogate pair has no valid UTF-8 form, so the key can't be put into a URL
    // faithfully.
    const wchar_t loneSurrogate[] = {L'a', wchar_t(0xD800), 0};
    EXPECT_EQ(client.PutObject(L"bucket-one", loneSurrogate, "x").code, L"InvalidKey");
    EXPECT_EQ(client.PutObject(L"bucket-one", L"", "x").code, L"InvalidKey");
    // S3 limits a key to 1024 bytes of UTF-8; 1025 ASCII letters are one byte over.
    EXPECT_EQ(client.PutObject(L"bucket-one", std::wstring(1025, L'k'), "x").code, L"KeyTooLong");
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ScriptedTest, ACopyThatFailsInsideA200IsAFailure) {
    Start();
    const char head[] = "";
    Reply headOk = Reply::Status(200, head);
    // The copy takes two requests, and the second, which carries the copy source, gets the error
    // document under status 200. Judging by the status alone would report a copy that was never
    // made.
    server.Script({headOk, Reply::Status(200, "<?xml version=\"1.0\"?>\n<Error><Code>AccessDenied</Code>"
                                             "<Message>Access Denied</Message></Error>")});
    EXPECT_EQ(client.CopyObject(L"bucket-one", L"a", L"bucket-one", L"b").Text(), L"AccessDenied: Access Denied");
    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].Header("x-amz-copy-source"), "/bucket-one/a");
    EXPECT_NE(seen[1].Header("authorization").find("x-amz-copy-source"), std::string::npos);  // signed
}

TEST_F(ScriptedTest, ListingsThatLieAreErrors) {
    Start();
    // Each body comes with status 200, so just the parsing can reject it. In "a%zz" the listing
    // declares url encoding, which means keys are percent-decoded, and "zz" is not a hex pair.
    struct {
        const char* name;
        const char* body;
    } cases[] = {
        {"truncated without a token (would page forever)",
         "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>a</Key></Contents></ListBucketResult>"},
        {"cut off", "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>a</Ke"},
        {"another document", "<ListAllMyBucketsResult></ListAllMyBucketsResult>"},
        {"a broken escape in a key", "<ListBucketResult><EncodingType>url</EncodingType><Contents><Key>a%zz</Key>"
                                     "</Contents></ListBucketResult>"},
        {"HTML from a proxy", "<html><body>Gateway</body></html>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.Script({Reply::Status(200, c.body)});
        ListPage page;
        EXPECT_EQ(List(&page).code, L"MalformedAnswer");
    }
}

TEST_F(ScriptedTest, DeleteObjectsSendsAValidBatchAndReportsWhatS3KeptBack) {
    Start();
    server.Script({Reply::Status(200, "<DeleteResult><Error><Key>b &amp; c</Key><Code>AccessDenied</Code>"
                                      "<Message>Access Denied</Message></Error></DeleteResult>")});
    std::vector<DeleteFailure> failures;
    // The answer lists failures and nothing else, so "a" and "<d>" count as deleted. One kept key
    // is enough to make the overall status fail with that key's code, although HTTP said 200.
    const Status s = client.DeleteObjects(L"bucket-one", {L"a", L"b & c", L"<d>"}, &failures);
    EXPECT_EQ(s.code, L"AccessDenied");
    ASSERT_EQ(failures.size(), 1u);
    // The key comes back with its XML entity decoded, so a caller can match it against the keys it
    // passed in.
    EXPECT_EQ(failures[0].key, L"b & c");
    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/bucket-one?delete");
    // Keys go into the XML escaped; a raw "&" or "<" would make the batch malformed or change
    // which keys it names.
    EXPECT_NE(seen[0].body.find("<Key>b &amp; c</Key>"), std::string::npos);
    EXPECT_NE(seen[0].body.find("<Key>&lt;d&gt;</Key>"), std::string::npos);
    EXPECT_FALSE(seen[0].Header("content-md5").empty());
}

TEST_F(ScriptedTest, VirtualHostedBucketsAreNamedInTheHostHeaderOnTheEndpointsConnection) {
    ClientConfig config = LocalConfig(server.Endpoint());
    config.virtualHostDomain = L"s3.tarven.test";
    Start(config);
    const std::string port = Narrow(server.Endpoint().substr(server.Endpoint().rfind(L':') + 1));
    // One reply serves all four requests below. For the PUTs the status is enough; ListBuckets
    // must reject the body.
    server.Script({Reply::Status(200, kEmptyListing)});
    ASSERT_TRUE(client.PutObject(L"bucket-one", L"a b/c.txt", "x").ok());
    ListPage page;
    ASSERT_TRUE(List(&page).ok());
    // A name with dots is not one DNS label: path style, as on AWS. So is the list of buckets.
    ASSERT_TRUE(client.PutObject(L"dotted.bucket", L"k", "x").ok());
    std::vector<BucketInfo> buckets;
    EXPECT_FALSE(client.ListBuckets(&buckets).ok());  // the script's listing is not a list of buckets
    // With the bucket in the host, the path starts at the key, or is "/" for a listing. The
    // endpoint's port stays in the Host header in both styles.
    struct {
        const char* target;
        std::string host;
    } expected[] = {
        {"/a%20b/c.txt", "bucket-one.s3.tarven.test:" + port},
        {"/?delimiter=%2F&encoding-type=url&list-type=2&max-keys=1000", "bucket-one.s3.tarven.test:" + port},
        {"/dotted.bucket/k", "127.0.0.1:" + port},
        {"/", "127.0.0.1:" + port},
    };
    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), std::size(expected));
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(expected[i].target);
        EXPECT_EQ(seen[i].target, expected[i].target);
        EXPECT_EQ(seen[i].Header("host"), expected[i].host);  // one Host header, the signed one
        EXPECT_NE(seen[i].Header("authorization").find("SignedHeaders=host;"), std::string::npos);
    }
    // The URL names the virtual host, not the address the client connects to.
    EXPECT_EQ(client.ObjectUrl(L"bucket-one", L"a b"), L"http://bucket-one.s3.tarven.test:" + Widen(port) + L"/a%20b");

    // The domain goes into every Host header: nothing but a host name is taken.
    for (const wchar_t* domain : {L"s3.tarven.test:80", L"evil\r\nX-Injected: 1", L"a..b", L".lead", L"s3/x"}) {
        config.virtualHostDomain = domain;
        // Init() must refuse the domain by itself, so a new client is used for each one and
        // nothing is sent.
        S3Client other;
        Credentials creds;
        creds.accessKeyId = "AKIDSCRIPTED";
        creds.secretAccessKey = "scripted-secret";
        EXPECT_EQ(other.Init(config, creds).code, L"InvalidEndpoint") << Narrow(domain);
    }
}

// The S3 store's kept listing of a folder that takes longer to read than the cache's lifetime (a
// slow line, a large folder): its age counts from its last page, so it is served again while it is
// young, and S3 is asked again once it is old.
TEST(ScriptedStoreTest, AListingSlowerToReadThanTheCacheLifetimeIsKeptFromWhenItWasWhole) {
    ScriptedServer server;
    // Declared before the settings and the store, so the folder is removed after both are
    // destroyed.
    TempDir dir;
    tarven::companion::Settings settings(dir.File(L"companion.ini"));
    tarven::companion::S3StoreOptions options;
    options.endpoint = server.Endpoint();
    options.client = LocalConfig(server.Endpoint());
    Credentials creds;
    creds.accessKeyId = "AKIDSCRIPTED";
    creds.secretAccessKey = "scripted-secret";
    options.credentials = creds;
    // One second is shorter than the 1.4 s the scripted listing takes. Counted from the first
    // request, the listing would be out of date as soon as it was complete.
    options.listingCacheSeconds = 1;
    tarven::companion::S3Store store(options, settings);

    const auto object = [](const char* key) {
        return std::string("<Contents><Key>") + key +
               "</Key><LastModified>2024-05-01T10:00:00.000Z</LastModified><ETag>&quot;e&quot;</ETag><Size>1</Size></Contents>";
    };
    const std::string first = "<ListBucketResult><Name>bucket-one</Name><KeyCount>1</KeyCount><MaxKeys>1</MaxKeys>"
                              "<IsTruncated>true</IsTruncated><NextContinuationToken>t1</NextContinuationToken>" +
                              object("a.txt") + "</ListBucketResult>";
    const std::string last = "<ListBucketResult><Name>bucket-one</Name><KeyCount>1</KeyCount><MaxKeys>1</MaxKeys>"
                             "<IsTruncated>false</IsTruncated>" + object("b.txt") + "</ListBucketResult>";
    // Two pages of 700 ms each: the whole listing takes longer than the cache's second.
    server.Script({Reply::Slow(Reply::Status(200, first), 700), Reply::Slow(Reply::Status(200, last), 700),
                   Reply::Slow(Reply::Status(200, last), 700)});
    tarven::companion::PageLimits limits;
    // One entry per page matches the one object in each scripted answer, so reading the folder
    // takes exactly two S3 requests.
    limits.maxEntries = 1;
    const tarven::companion::S3Path folder{{L"bucket-one"}};
    // Follows the store's cursor from 0 until it returns to 0, which marks the end. The limit of
    // 10 names ends the loop if pages with entries kept coming, so the test fails on the
    // comparison instead of running on.
    const auto names = [&] {
        std::vector<std::wstring> seen;
        int cursor = 0;
        do {
            const auto page = store.List(folder, cursor, limits);
            for (const auto& e : page.entries) seen.push_back(e.name);
            cursor = page.next;
        } while (cursor != 0 && seen.size() < 10);
        return seen;
    };
    const std::vector<std::wstring> both{L"a.txt", L"b.txt"};
    EXPECT_EQ(names(), both);
    // Taken once the last page is in, so it is never earlier than the moment the listing became
    // whole. Waiting 1200 ms from here therefore passes the one-second lifetime with at least 200
    // ms to spare.
    const auto whole = std::chrono::steady_clock::now();
    ASSERT_EQ(server.Requests().size(), 2u);

    // Read again at once: the kept listing, though its first page was asked for over a second ago.
    EXPECT_EQ(names(), both);
    // Still 2: both names came from the kept listing, with no request for either page.
    EXPECT_EQ(server.Requests().size(), 2u);

    // A second after it was whole, S3 is asked again (a last page: nothing is asked for ahead).
    std::this_thread::sleep_until(whole + std::chrono::milliseconds(1200));
    // Takes the third scripted reply. It is not truncated, so no request for a second page follows
    // and the count stops at 3.
    store.List(folder, 0, limits);
    EXPECT_EQ(server.Requests().size(), 3u);
}
