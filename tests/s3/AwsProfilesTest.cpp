// The AWS CLI's profiles as the companion reads them: which file and which line give a profile's
// keys, in the AWS CLI's order, what a credential_process must print, the messages for what the
// companion does not do (role_arn, an SSO sign-in), and that the keys a process prints are the
// ones the requests are signed with (a scripted server reads the Authorization header).
#include "S3TestSupport.h"

#include "Accounts.h"
#include "AwsProfiles.h"
#include "Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarven;
using namespace tarven::s3::test;

namespace {

// Lossy: anything outside ASCII becomes a question mark. The config texts below are built with it
// too, so the temporary directory's path must be ASCII for a profile to find its script.
std::string Narrow(const std::wstring& w) {
    std::string out;
    for (wchar_t c : w) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// A batch file that prints text (each line echoed) and ends with the exit code.
std::wstring Script(const TempDir& dir, const std::string& name, const std::string& output, int exitCode = 0) {
    const std::wstring path = dir.File(s3::FromUtf8(name));
    // The leading @ keeps cmd from printing the command lines, so standard output holds the text
    // alone. The text passes through echo, so it must not hold characters cmd acts on outside
    // quotes, such as an ampersand. The code given to exit /b becomes that of the cmd /c which
    // runs the file.
    WriteFileBytes(path, "@echo " + output + "\r\n@exit /b " + std::to_string(exitCode) + "\r\n");
    return path;
}

// A complete answer of a credential_process: Version 1, both keys and a session token. The expiry
// lies far ahead so that the keys count as current whenever the tests run.
const char kProcessKeys[] =
    "{\"Version\": 1, \"AccessKeyId\": \"AKIDPROCESS\", \"SecretAccessKey\": \"process-secret\", "
    "\"SessionToken\": \"process-token\", \"Expiration\": \"2099-01-01T00:00:00Z\"}";

// One pair of files serves all cases, each profile standing for one source of keys or one reason
// to refuse.
TEST(AwsProfiles, KeysComeFromTheFilesInTheAwsCliOrder) {
    TempDir dir;
    const std::wstring good = Script(dir, "good.cmd", kProcessKeys);
    // Three ways for a process to give no keys: a non-zero exit code, output that is not JSON, and
    // JSON whose Version is not 1. The last two share one message.
    const std::wstring failing = Script(dir, "failing.cmd", "nothing here", 3);
    const std::wstring notJson = Script(dir, "notjson.cmd", "AccessKeyId=AKID");
    const std::wstring version2 = Script(dir, "v2.cmd", "{\"Version\": 2, \"AccessKeyId\": \"A\", \"SecretAccessKey\": \"S\"}");
    // The order of the sections matters, as the list of names at the end expects it. In "process"
    // the indented addressing_style line belongs to the s3 setting above it, and the
    // credential_process after it must still be read as the profile's own. loop1 and loop2 name
    // each other as source, so following them has to stop by itself.
    const std::string config =
        "[default]\nregion = eu-west-1\n"
        "[profile both]\ncredential_process = cmd /c \"" + Narrow(good) + "\"\n"
        "[profile process]\nregion = eu-central-1\nendpoint_url = http://127.0.0.1:7480\n"
        "s3 =\n  addressing_style = path\ncredential_process = cmd /c \"" + Narrow(good) + "\"\n"
        "[profile failing]\ncredential_process = cmd /c \"" + Narrow(failing) + "\"\n"
        "[profile notjson]\ncredential_process = cmd /c \"" + Narrow(notJson) + "\"\n"
        "[profile v2]\ncredential_process = cmd /c \"" + Narrow(version2) + "\"\n"
        "[profile inconfig]\naws_access_key_id = AKIDCONFIG\naws_secret_access_key = config-secret\n"
        // Roles the companion cannot assume say so before anything is sent.
        "[profile role]\nrole_arn = arn:aws:iam::123456789012:role/reader\nsource_profile = default\n"
        "mfa_serial = arn:aws:iam::123456789012:mfa/me\n"
        "[profile ec2role]\nrole_arn = arn:aws:iam::123456789012:role/reader\ncredential_source = Ec2InstanceMetadata\n"
        "[profile loop1]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = loop2\n"
        "[profile loop2]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = loop1\n"
        "[profile sso]\nsso_session = corp\nsso_account_id = 123456789012\n"
        "[sso-session corp]\nsso_start_url = https://example.awsapps.com/start\n";
    // Section names here have no "profile" in front, unlike those in the config file. The made-up
    // secrets in both files contain the word "secret", which lets the failing cases search a
    // message for any of them.
    const std::string credentials =
        "[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = default-secret\n"
        "[both]\naws_access_key_id = AKIDFILE\naws_secret_access_key = file-secret\n";
    WriteFileBytes(dir.File(L"config"), config);
    WriteFileBytes(dir.File(L"credentials"), credentials);

    struct Case {
        const wchar_t* profile;
        const char* keyId;          // null: a failure whose text holds `failure`
        const char* token;
        const wchar_t* failure;
    };
    const Case cases[] = {
        {L"default", "AKIDDEFAULT", "", nullptr},
        {L"both", "AKIDFILE", "", nullptr},                 // the credentials file before the process
        {L"process", "AKIDPROCESS", "process-token", nullptr},
        {L"inconfig", "AKIDCONFIG", "", nullptr},
        {L"failing", nullptr, nullptr, L"ended with code 3"},
        {L"notjson", nullptr, nullptr, L"did not print"},
        {L"v2", nullptr, nullptr, L"did not print"},
        {L"role", nullptr, nullptr, L"mfa_serial"},
        {L"ec2role", nullptr, nullptr, L"credential_source"},
        {L"loop1", nullptr, nullptr, L"a loop"},
        {L"sso", nullptr, nullptr, L"aws sso login --profile sso"},
        {L"missing", nullptr, nullptr, L"is not in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.profile));
        s3::Credentials out;
        // Both paths are passed in, so these cases do not depend on the AWS variables that name
        // the files.
        const s3::Status s = s3::LoadProfileCredentials(dir.File(L"config"), dir.File(L"credentials"), c.profile, &out);
        if (c.keyId) {
            // An ASSERT leaves the whole test, so a failure here also skips the remaining cases;
            // the trace above names the profile.
            ASSERT_TRUE(s.ok()) << Narrow(s.Text());
            EXPECT_EQ(out.accessKeyId, c.keyId);
            // Keys written in a file come without a token, so an empty one is expected there; only
            // the process gives one.
            EXPECT_EQ(out.sessionToken, c.token);
        } else {
            ASSERT_FALSE(s.ok());
            EXPECT_NE(s.Text().find(c.failure), std::wstring::npos) << Narrow(s.Text());
            EXPECT_EQ(s.Text().find(L"secret"), std::wstring::npos) << "no secret in a message";
        }
    }

    // Reading a profile's settings is separate from getting its keys: no process is run for these
    // values, and a role or SSO profile can be read although its keys cannot be had. A config file
    // that does not exist gives empty settings.
    const s3::ProfileConfig process = s3::ReadProfileConfig(dir.File(L"config"), L"process");
    EXPECT_EQ(process.region, L"eu-central-1");
    EXPECT_EQ(process.endpointUrl, L"http://127.0.0.1:7480");
    EXPECT_EQ(s3::ReadProfileConfig(dir.File(L"config"), L"default").region, L"eu-west-1");
    EXPECT_EQ(s3::ReadProfileConfig(dir.File(L"config"), L"role").sourceProfile, L"default");
    EXPECT_TRUE(s3::ReadProfileConfig(dir.File(L"config"), L"sso").sso);
    EXPECT_TRUE(s3::ReadProfileConfig(dir.File(L"nowhere"), L"default").region.empty());

    // ListAwsProfiles takes no paths and finds the files through these two variables. Passing null
    // afterwards removes them from the process.
    SetEnvironmentVariableW(L"AWS_CONFIG_FILE", dir.File(L"config").c_str());
    SetEnvironmentVariableW(L"AWS_SHARED_CREDENTIALS_FILE", dir.File(L"credentials").c_str());
    const std::vector<std::wstring> names = s3::ListAwsProfiles();
    SetEnvironmentVariableW(L"AWS_CONFIG_FILE", nullptr);
    SetEnvironmentVariableW(L"AWS_SHARED_CREDENTIALS_FILE", nullptr);
    // The config file's order, with "default" and "both" listed once although both files have
    // them. The sso-session section is no profile, so "corp" must not appear.
    EXPECT_EQ(names, (std::vector<std::wstring>{L"default", L"both", L"process", L"failing", L"notjson", L"v2", L"inconfig",
                                                L"role", L"ec2role", L"loop1", L"loop2", L"sso"}));
}

// The whole way from a profile's name to a signed request: TestConnection reads the profile, runs
// its process and lists the buckets at the scripted server, which keeps the headers it was sent.
TEST(AwsProfiles, AProcessesKeysSignTheRequests) {
    TempDir dir;
    const std::wstring good = Script(dir, "good.cmd", kProcessKeys);
    ScriptedServer server;
    WriteFileBytes(dir.File(L"config"), "[profile p]\nregion = eu-central-1\nendpoint_url = " + Narrow(server.Endpoint()) +
                                            "\ncredential_process = cmd /c \"" + Narrow(good) + "\"\n");
    // The bucket's name occurs nowhere else, so finding it in the result shows that this reply was
    // read.
    server.Script({Reply::Status(200,
                                 "<?xml version=\"1.0\"?><ListAllMyBucketsResult><Owner><ID>o</ID></Owner><Buckets>"
                                 "<Bucket><Name>from-the-process</Name><CreationDate>2026-01-01T00:00:00.000Z</CreationDate>"
                                 "</Bucket></Buckets></ListAllMyBucketsResult>")});
    companion::Account account;
    account.name = L"p";
    account.kind = companion::AccountKind::S3Compatible;
    account.keys = companion::KeySource::Profile;
    account.profile = L"p";   // its endpoint and region from the profile
    SetEnvironmentVariableW(L"AWS_CONFIG_FILE", dir.File(L"config").c_str());
    // No such file is written, so the process is the only source of keys for the profile, whatever
    // credentials file the user has.
    SetEnvironmentVariableW(L"AWS_SHARED_CREDENTIALS_FILE", dir.File(L"none").c_str());
    const std::wstring result = companion::TestConnection(account, {});
    // Cleared before the checks, so that a failed ASSERT cannot leave the variables pointing into
    // a directory that is gone.
    SetEnvironmentVariableW(L"AWS_CONFIG_FILE", nullptr);
    SetEnvironmentVariableW(L"AWS_SHARED_CREDENTIALS_FILE", nullptr);
    EXPECT_NE(result.find(L"1 bucket(s): from-the-process."), std::wstring::npos) << Narrow(result);
    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    // A Signature Version 4 credential reads key id, date, region, service, aws4_request. The key
    // id and the rest are looked for separately because the date between them changes from day to
    // day.
    EXPECT_NE(seen[0].Header("authorization").find("Credential=AKIDPROCESS/"), std::string::npos);
    EXPECT_NE(seen[0].Header("authorization").find("/eu-central-1/s3/aws4_request"), std::string::npos);
    // Temporary keys are valid only together with their token, so it has to travel with the
    // request.
    EXPECT_EQ(seen[0].Header("x-amz-security-token"), "process-token");
}

TEST(AwsProfiles, ARoleProfileAssumesItsRoleWithTheSourceProfilesKeys) {
    TempDir dir;
    ScriptedServer sts;
    const std::string endpoint = Narrow(sts.Endpoint());
    // The reader's endpoint_url sends the STS call to the scripted server. Its role_arn carries an
    // ampersand and its external_id a blank, to show how the form body encodes them.
    WriteFileBytes(dir.File(L"config"),
                   "[profile base]\nregion = eu-west-2\n"
                   "[profile reader]\nrole_arn = arn:aws:iam::123456789012:role/reader&Action=Other\nsource_profile = base\n"
                   "external_id = ext 1\nrole_session_name = tarven-test\nregion = eu-west-2\nendpoint_url = " + endpoint + "\n");
    WriteFileBytes(dir.File(L"credentials"), "[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n");
    // Replies are used in order: the first load below gets the role's keys, the second the
    // refusal.
    sts.Script({Reply::Status(200,
                              "<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><AssumeRoleResult>"
                              "<Credentials><AccessKeyId>ASIAROLE</AccessKeyId><SecretAccessKey>role-secret</SecretAccessKey>"
                              "<SessionToken>role-token</SessionToken><Expiration>2099-01-01T00:00:00Z</Expiration>"
                              "</Credentials></AssumeRoleResult></AssumeRoleResponse>"),
                Reply::Status(403,
                              "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>User: base is not "
                              "authorized to perform: sts:AssumeRole</Message></Error></ErrorResponse>")});
    s3::Credentials out;
    const s3::Status s = s3::LoadProfileCredentials(dir.File(L"config"), dir.File(L"credentials"), L"reader", &out);
    ASSERT_TRUE(s.ok()) << Narrow(s.Text());
    EXPECT_EQ(out.accessKeyId, "ASIAROLE");
    EXPECT_EQ(out.secretAccessKey, "role-secret");
    EXPECT_EQ(out.sessionToken, "role-token");
    const auto seen = sts.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    // Every value encoded: the role's "&Action=Other" stays inside RoleArn.
    EXPECT_EQ(seen[0].body,
              "Action=AssumeRole&DurationSeconds=3600&RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Freader%26Action%3DOther"
              "&RoleSessionName=tarven-test&ExternalId=ext%201&Version=2011-06-15");
    // Signed with the source profile's keys, since the role's do not exist yet, and for the
    // service sts rather than s3.
    EXPECT_NE(seen[0].Header("authorization").find("Credential=AKIDBASE/"), std::string::npos);
    EXPECT_NE(seen[0].Header("authorization").find("/eu-west-2/sts/aws4_request"), std::string::npos);

    // STS's refusal as STS gives it.
    const s3::Status refused = s3::LoadProfileCredentials(dir.File(L"config"), dir.File(L"credentials"), L"reader", &out);
    // That this load fails also shows that it asked STS again instead of reusing the role's keys
    // from the first.
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.code, L"AccessDenied");
    EXPECT_NE(refused.Text().find(L"is not authorized to perform: sts:AssumeRole"), std::wstring::npos) << Narrow(refused.Text());
}

// Each case starts with a refused request and allows exactly one refresh; what the refresh gives
// decides whether a second request follows.
TEST(AwsProfiles, KeysThatRanOutAreReadAgainAndTheRequestSignedAgainOnce) {
    ScriptedServer server;
    const std::string expired =
        "<Error><Code>ExpiredToken</Code><Message>The provided token has expired.</Message></Error>";
    const std::string listing = "<ListAllMyBucketsResult><Buckets><Bucket><Name>b</Name></Bucket></Buckets></ListAllMyBucketsResult>";
    struct Case {
        const char* name;
        bool refreshWorks;
        // The second case has one reply for two requests: it relies on the server repeating its
        // last reply.
        std::vector<Reply> script;
        bool ok;
        std::vector<std::string> signedBy;   // the key id of each request, in order
    };
    const Case cases[] = {
        {"new keys", true, {Reply::Status(400, expired), Reply::Status(200, listing)}, true, {"AKIDOLD", "AKIDNEW"}},
        {"still expired: once only", true, {Reply::Status(400, expired)}, false, {"AKIDOLD", "AKIDNEW"}},
        {"no new keys", false, {Reply::Status(400, expired)}, false, {"AKIDOLD"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.Script(c.script);
        // One server serves all the cases, so a case looks only at the requests that came after
        // this point.
        const size_t before = server.Requests().size();
        s3::ClientConfig config = LocalConfig(server.Endpoint());
        int refreshes = 0;
        // Stands in for reading the profile again. It captures the counter and the case by
        // reference, so the client that holds it must not outlive this round of the loop; it is
        // declared after both.
        config.refreshCredentials = [&](s3::Credentials* out) {
            ++refreshes;
            if (!c.refreshWorks) return s3::Status::Fail(L"CredentialProcess", L"it ended with code 1");
            out->accessKeyId = "AKIDNEW";
            out->secretAccessKey = "new-secret";
            out->sessionToken = "new-token";
            return s3::Status::Ok();
        };
        s3::Credentials old;
        old.accessKeyId = "AKIDOLD";
        old.secretAccessKey = "old-secret";
        old.sessionToken = "old-token";
        s3::S3Client client;
        ASSERT_TRUE(client.Init(config, old).ok());
        std::vector<s3::BucketInfo> buckets;
        const s3::Status s = client.ListBuckets(&buckets);
        EXPECT_EQ(s.ok(), c.ok) << Narrow(s.Text());
        // S3's own answer is what the caller sees, even when the refresh failed with an error of
        // its own: CredentialProcess does not replace ExpiredToken.
        if (!c.ok) EXPECT_EQ(s.code, L"ExpiredToken");
        // Exactly one in the second case too, where the new keys are refused as well; without that
        // limit a lasting ExpiredToken would be retried for ever.
        EXPECT_EQ(refreshes, 1);
        const auto seen = server.Requests();
        // An ASSERT, because the loop below indexes the requests by the expected count.
        ASSERT_EQ(seen.size() - before, c.signedBy.size());
        for (size_t i = 0; i < c.signedBy.size(); ++i)
            EXPECT_NE(seen[before + i].Header("authorization").find("Credential=" + c.signedBy[i] + "/"), std::string::npos) << i;
        EXPECT_NE(client.Identity().find(L"AKIDOLD"), std::wstring::npos) << "the account stays the one it started as";
    }
}

}  // namespace
