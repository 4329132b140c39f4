/*
 * Checks which source LoadCredentials takes a key pair from: a named profile, the AWS_*
 * environment variables or the default profile of the shared file. The fixture writes a sample
 * file into a temporary folder, points AWS_SHARED_CREDENTIALS_FILE at it and clears the other
 * variables, so the machine's own settings can't decide a result. Environment variables belong to
 * the whole process, so tests that rely on them can't run at the same time in one process.
 */
#include "Credentials.h"
#include "S3TestSupport.h"

#include <gtest/gtest.h>

#include <optional>

using namespace tarven::s3;
using tarven::s3::test::TempDir;
using tarven::s3::test::WriteFileBytes;

namespace {

// Sets environment variables for one test and puts back what was there.
class EnvGuard {
public:
    // Saves before it overwrites. A name set twice is saved twice, and the destructor undoes the
    // entries newest first, so the oldest value is written last. A null value removes the
    // variable.
    void Set(const wchar_t* name, const wchar_t* value) {
        wchar_t old[1024];
        const DWORD n = GetEnvironmentVariableW(name, old, ARRAYSIZE(old));
        m_saved.emplace_back(name, n ? std::optional<std::wstring>(std::wstring(old, n)) : std::nullopt);
        SetEnvironmentVariableW(name, value);
    }
    ~EnvGuard() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it)
            SetEnvironmentVariableW(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    }

private:
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> m_saved;
};

// Each profile tries a different spelling: a byte order mark before the first line, CRLF and LF
// endings, spaces around "=" or none, a secret that itself ends in "=", a "[profile other]" header
// and an upper-case name. "[empty]" exists but holds no keys.
const char kFile[] =
    "\xEF\xBB\xBF# shared credentials\r\n"
    "[default]\r\n"
    "aws_access_key_id = AKIDDEFAULT\r\n"
    "aws_secret_access_key = default/secret\r\n"
    "\n"
    "[work]\n"
    "; a comment\n"
    "aws_access_key_id=AKIDWORK\n"
    "aws_secret_access_key=work+secret=\n"
    "aws_session_token = token-of-work\n"
    "[profile other]\n"
    "AWS_ACCESS_KEY_ID = AKIDOTHER\n"
    "aws_secret_access_key = other-secret\n"
    "[empty]\n"
    "region = eu-west-1\n";

class CredentialsTest : public testing::Test {
protected:
    void SetUp() override {
        path = dir.File(L"credentials");
        WriteFileBytes(path, kFile);
        env.Set(L"AWS_SHARED_CREDENTIALS_FILE", path.c_str());
        for (const wchar_t* n : {L"AWS_ACCESS_KEY_ID", L"AWS_SECRET_ACCESS_KEY", L"AWS_SESSION_TOKEN", L"AWS_PROFILE"})
            env.Set(n, nullptr);
    }
    TempDir dir;
    std::wstring path;
    // Declared last and so destroyed first: the variables are restored before path and dir go.
    EnvGuard env;
};

}  // namespace

TEST_F(CredentialsTest, ProfilesFromTheSharedFile) {
    struct {
        const wchar_t* explicitProfile;
        const wchar_t* awsProfile;
        const char* id;
        const char* secret;
        const char* token;
    } cases[] = {
        {L"", nullptr, "AKIDDEFAULT", "default/secret", ""},
        {L"", L"work", "AKIDWORK", "work+secret=", "token-of-work"},
        {L"work", nullptr, "AKIDWORK", "work+secret=", "token-of-work"},
        {L"other", L"work", "AKIDOTHER", "other-secret", ""},  // --profile beats AWS_PROFILE
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id);
        // Bypasses env, which is fine because SetUp has already saved AWS_PROFILE.
        SetEnvironmentVariableW(L"AWS_PROFILE", c.awsProfile);
        Credentials creds;
        const Status s = LoadCredentials(c.explicitProfile, &creds);
        ASSERT_TRUE(s.ok()) << std::string(s.Text().begin(), s.Text().end());
        EXPECT_EQ(creds.accessKeyId, c.id);
        EXPECT_EQ(creds.secretAccessKey, c.secret);
        EXPECT_EQ(creds.sessionToken, c.token);
    }
}

TEST_F(CredentialsTest, EnvironmentComesFirstUnlessAProfileIsNamed) {
    env.Set(L"AWS_ACCESS_KEY_ID", L"AKIDENV");
    env.Set(L"AWS_SECRET_ACCESS_KEY", L"env-secret");
    env.Set(L"AWS_SESSION_TOKEN", L"env-token");
    Credentials creds;
    ASSERT_TRUE(LoadCredentials(L"", &creds).ok());
    EXPECT_EQ(creds.accessKeyId, "AKIDENV");
    EXPECT_EQ(creds.sessionToken, "env-token");
    // The three variables are still set here, so only the named profile can turn the result into
    // AKIDWORK.
    ASSERT_TRUE(LoadCredentials(L"work", &creds).ok());
    EXPECT_EQ(creds.accessKeyId, "AKIDWORK");
}

TEST_F(CredentialsTest, MissingOrIncompleteProfilesAreClearErrorsWithoutSecrets) {
    Credentials creds;
    Status s = LoadCredentials(L"nobody", &creds);
    EXPECT_EQ(s.code, L"NoCredentials");
    EXPECT_NE(s.message.find(L"nobody"), std::wstring::npos);
    s = LoadCredentials(L"empty", &creds);
    EXPECT_EQ(s.code, L"NoCredentials");
    SetEnvironmentVariableW(L"AWS_SHARED_CREDENTIALS_FILE", dir.File(L"absent").c_str());
    EXPECT_EQ(LoadCredentials(L"", &creds).code, L"NoCredentials");
}

TEST_F(CredentialsTest, DescriptionShowsTheKeyIdNeverTheSecret) {
    Credentials creds;
    ASSERT_TRUE(LoadCredentials(L"work", &creds).ok());
    const std::wstring text = creds.Describe();
    EXPECT_NE(text.find(L"AKIDWORK"), std::wstring::npos);
    // Searched without the final "=", so a secret cut short by that one character is found too.
    EXPECT_EQ(text.find(L"work+secret"), std::wstring::npos);
    EXPECT_EQ(text.find(L"token-of-work"), std::wstring::npos);
}
