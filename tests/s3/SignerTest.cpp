// Signature Version 4 against AWS's published S3 examples (AKIAIOSFODNN7EXAMPLE, 24 May 2013) and
// against botocore's S3SigV4Auth on requests of our own; the botocore signatures were computed
// with botocore 1.43 when these tests were written.
#include "Crypto.h"
#include "SigV4.h"
#include "Text.h"

#include <gtest/gtest.h>

using namespace tarven::s3;

namespace {

struct SigningCase {
    const char* name;
    SignedRequest request;
    const char* accessKey;
    const char* secret;
    const char* token;
    const char* amzDate;
    const char* region;
    const char* expectedSignature;
    const char* expectedSignedHeaders;
};

const char kExampleKey[] = "AKIAIOSFODNN7EXAMPLE";
const char kExampleSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const char kExampleDate[] = "20130524T000000Z";
const char kExampleHost[] = "examplebucket.s3.amazonaws.com";

std::vector<SigningCase> Cases() {
    const std::string putHash = Hex(Sha256("Welcome to Amazon S3."));
    return {
        {"aws GET object with Range",
         {"GET", "/test.txt", {},
          {{"Host", kExampleHost}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmptyPayloadHash},
           {"x-amz-date", kExampleDate}},
          kEmptyPayloadHash},
         kExampleKey, kExampleSecret, "", kExampleDate, "us-east-1",
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41", "host;range;x-amz-content-sha256;x-amz-date"},
        {"aws PUT object with a $ in the key",
         {"PUT", "/test%24file.text", {},
          {{"Host", kExampleHost}, {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
           {"x-amz-storage-class", "REDUCED_REDUNDANCY"}, {"x-amz-content-sha256", putHash}, {"x-amz-date", kExampleDate}},
          putHash},
         kExampleKey, kExampleSecret, "", kExampleDate, "us-east-1",
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd",
         "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class"},
        {"aws GET bucket lifecycle (a sub-resource without a value)",
         {"GET", "/", {{"lifecycle", ""}},
          {{"Host", kExampleHost}, {"x-amz-content-sha256", kEmptyPayloadHash}, {"x-amz-date", kExampleDate}},
          kEmptyPayloadHash},
         kExampleKey, kExampleSecret, "", kExampleDate, "us-east-1",
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543", "host;x-amz-content-sha256;x-amz-date"},
        {"aws list objects, query given out of order",
         {"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}},
          {{"Host", kExampleHost}, {"x-amz-content-sha256", kEmptyPayloadHash}, {"x-amz-date", kExampleDate}},
          kEmptyPayloadHash},
         kExampleKey, kExampleSecret, "", kExampleDate, "us-east-1",
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7", "host;x-amz-content-sha256;x-amz-date"},
        {"botocore: path style, port, hostile key, session token, other region",
         {"PUT", "/my.bucket/dir%20one/%C3%BCn%C3%AF%2Bc%C3%B8de%20%281%29%26x%3Dy%3F%23%25~%2A.txt", {},
          {{"Host", "127.0.0.1:9000"}, {"x-amz-content-sha256", Hex(Sha256("abc"))}, {"x-amz-date", "20240229T235959Z"},
           {"x-amz-acl", "public-read"}, {"x-amz-security-token", "TOKEN/with+chars="}},
          Hex(Sha256("abc"))},
         "AKIDTEST", "secret/With+Plus=", "TOKEN/with+chars=", "20240229T235959Z", "eu-central-1",
         "032cd2769d7f7536075d98cc26f3994f100f65c1677235ee7ddf25b9b8bdb90d",
         "host;x-amz-acl;x-amz-content-sha256;x-amz-date;x-amz-security-token"},
        {"botocore: ListObjectsV2 with a token and prefix that need encoding",
         {"GET", "/bucket-one",
          {{"list-type", "2"}, {"encoding-type", "url"}, {"max-keys", "1000"}, {"prefix", "a b/\xC3\xBC"},
           {"delimiter", "/"}, {"continuation-token", "1/a+b=c"}},
          {{"Host", "localhost:4566"}, {"x-amz-content-sha256", kEmptyPayloadHash}, {"x-amz-date", "20240101T000000Z"}},
          kEmptyPayloadHash},
         "AKIDTEST", "secret/With+Plus=", "", "20240101T000000Z", "us-west-2",
         "f2f7df62b40edcb7bb0de1d94b6c336ac4c38cf120ccfefdccdb72de21777e7a", "host;x-amz-content-sha256;x-amz-date"},
    };
}

}  // namespace

TEST(SigV4, MatchesPublishedExamplesAndBotocore) {
    for (const SigningCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        Credentials credentials;
        credentials.accessKeyId = c.accessKey;
        credentials.secretAccessKey = c.secret;
        credentials.sessionToken = c.token;
        const std::string header = AuthorizationHeader(c.request, credentials, c.amzDate, c.region);
        const std::string date = std::string(c.amzDate).substr(0, 8);
        EXPECT_EQ(header, std::string("AWS4-HMAC-SHA256 Credential=") + c.accessKey + "/" + date + "/" + c.region +
                              "/s3/aws4_request, SignedHeaders=" + c.expectedSignedHeaders +
                              ", Signature=" + c.expectedSignature);
    }
}

TEST(SigV4, CanonicalRequestOfThePublishedGetExample) {
    const SignedRequest r{"GET", "/test.txt", {},
                          {{"Host", kExampleHost}, {"Range", "bytes=0-9"},
                           {"x-amz-content-sha256", kEmptyPayloadHash}, {"x-amz-date", kExampleDate}},
                          kEmptyPayloadHash};
    EXPECT_EQ(CanonicalRequest(r),
              "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
              "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
              "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SigV4, HeaderValuesAreTrimmedAndRunsOfBlanksFolded) {
    const SignedRequest r{"GET", "/", {}, {{" X-Amz-Meta-A ", "  one   two\t three  "}, {"host", "h"}}, "UNSIGNED-PAYLOAD"};
    EXPECT_EQ(CanonicalRequest(r), "GET\n/\n\nhost:h\nx-amz-meta-a:one two three\n\nhost;x-amz-meta-a\nUNSIGNED-PAYLOAD");
}

TEST(UriEncoding, EncodesEverythingButUnreservedCharacters) {
    struct {
        std::string in;
        bool keepSlash;
        std::string out;
    } cases[] = {
        {"AZaz09-_.~", false, "AZaz09-_.~"},
        {"a b+c", false, "a%20b%2Bc"},
        {"dir/sub/", true, "dir/sub/"},
        {"dir/sub/", false, "dir%2Fsub%2F"},
        {"?#&=%", true, "%3F%23%26%3D%25"},
        {"\xC3\xBC", false, "%C3%BC"},
        {std::string("\0\x7f", 2), false, "%00%7F"},
    };
    for (const auto& c : cases) EXPECT_EQ(UriEncode(c.in, c.keepSlash), c.out) << c.in;
    std::string decoded;
    EXPECT_TRUE(UriDecode("a+b%2Bc%C3%BC", true, &decoded));
    EXPECT_EQ(decoded, "a b+c\xC3\xBC");
    for (const char* bad : {"%", "%4", "%zz", "abc%"}) EXPECT_FALSE(UriDecode(bad, true, &decoded)) << bad;
}

TEST(Crypto, DigestsAndEncodings) {
    EXPECT_EQ(Hex(Sha256("")), kEmptyPayloadHash);
    EXPECT_EQ(Base64(Md5("")), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(Hex(Md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Base64(Bytes{'a'}), "YQ==");
    EXPECT_EQ(Base64(Bytes{'a', 'b'}), "YWI=");
    EXPECT_EQ(Base64(Bytes{'a', 'b', 'c'}), "YWJj");
    // RFC 4231, test case 2.
    const std::string key = "Jefe";
    EXPECT_EQ(Hex(HmacSha256(Bytes(key.begin(), key.end()), "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// AWS's documented presigned address: GET examplebucket/test.txt for 86400 seconds from
// 24 May 2013, host examplebucket.s3.amazonaws.com ("Authenticating Requests: Using Query
// Parameters").
TEST(PresignedQuery, MatchesAwsDocumentedExample) {
    Credentials credentials;
    credentials.accessKeyId = kExampleKey;
    credentials.secretAccessKey = kExampleSecret;
    const std::string query =
        PresignedQuery("GET", "/test.txt", kExampleHost, credentials, kExampleDate, "us-east-1", 86400);
    EXPECT_EQ(query,
              "X-Amz-Algorithm=AWS4-HMAC-SHA256"
              "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
              "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
              "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");

    // Everything signed changes the signature: the path, the host, the time, the validity; a
    // session token joins the signed query.
    const auto signature = [](const std::string& q) { return q.substr(q.rfind('=') + 1); };
    const std::string base = signature(query);
    EXPECT_NE(signature(PresignedQuery("GET", "/test2.txt", kExampleHost, credentials, kExampleDate, "us-east-1", 86400)), base);
    EXPECT_NE(signature(PresignedQuery("GET", "/test.txt", "other.s3.amazonaws.com", credentials, kExampleDate, "us-east-1", 86400)), base);
    EXPECT_NE(signature(PresignedQuery("GET", "/test.txt", kExampleHost, credentials, "20130524T000001Z", "us-east-1", 86400)), base);
    EXPECT_NE(signature(PresignedQuery("GET", "/test.txt", kExampleHost, credentials, kExampleDate, "us-east-1", 3600)), base);
    credentials.sessionToken = "token/with+reserved=";
    const std::string withToken =
        PresignedQuery("GET", "/test.txt", kExampleHost, credentials, kExampleDate, "us-east-1", 86400);
    EXPECT_NE(withToken.find("&X-Amz-Security-Token=token%2Fwith%2Breserved%3D&X-Amz-SignedHeaders=host"), std::string::npos)
        << withToken;
    EXPECT_NE(signature(withToken), base);
}
