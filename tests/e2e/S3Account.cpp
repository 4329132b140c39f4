#include "S3Account.h"

#include "Text.h"

#include <gtest/gtest.h>

namespace tarven::test {

std::string S3Account::Start(const std::wstring& bucketPrefix, const std::wstring& settingsFile,
                             std::unique_ptr<CompanionProcess>& companion) {
    const auto& server = s3::test::Server();
    if (!m_client.Init(s3::test::LocalConfig(server.endpoint), server.credentials).ok()) return "no client for the server";
    static int counter = 0;
    m_bucket = bucketPrefix + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
    if (!m_client.CreateBucket(m_bucket).ok()) return "the bucket could not be made";
    m_bucketMade = true;
    m_relay = std::make_unique<RequestCountingRelay>(server.endpoint);
    // The credentials reach the companion through its environment only.
    const CompanionProcess::Environment environment = {
        {L"AWS_ACCESS_KEY_ID", s3::FromUtf8(server.credentials.accessKeyId)},
        {L"AWS_SECRET_ACCESS_KEY", s3::FromUtf8(server.credentials.secretAccessKey)},
        {L"AWS_SESSION_TOKEN", L""},
        {L"AWS_PROFILE", L""},
        {L"AWS_SHARED_CREDENTIALS_FILE", settingsFile + L".no-credentials"},
    };
    companion = std::make_unique<CompanionProcess>(
        std::vector<std::wstring>{L"--s3", L"--endpoint", m_relay->Endpoint(), L"--settings", settingsFile, L"--hidden"},
        environment);
    return companion->WaitReady() ? std::string() : "the companion's pipe";
}

std::vector<std::wstring> S3Account::Keys(const std::wstring& prefix) {
    std::vector<std::wstring> keys;
    std::wstring token;
    for (;;) {
        s3::ListPage page;
        if (!m_client.ListObjects(m_bucket, prefix, L"", token, 1000, &page).ok()) break;
        for (const auto& object : page.objects) keys.push_back(object.key);
        if (!page.truncated || page.nextToken.empty()) break;
        token = page.nextToken;
    }
    return keys;
}

S3Account::~S3Account() {
    m_relay.reset();
    if (!m_bucketMade) return;
    const std::vector<std::wstring> keys = Keys();
    if (!keys.empty()) m_client.DeleteObjects(m_bucket, keys);
    EXPECT_TRUE(m_client.DeleteBucket(m_bucket).ok()) << "the test's bucket is left on the server";
}

}  // namespace tarven::test
