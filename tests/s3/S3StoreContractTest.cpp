// The store contract (StoreContract.h) against the S3 store: the companion started with --s3 on
// the local server the fixture started, what the buckets hold put and read back with the S3
// client directly. Runs once per server of the table (tests/s3/CMakeLists.txt).
#include "S3TestSupport.h"

#include "CompanionHarness.h"
#include "StoreContract.h"
#include "Text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tarven;
using namespace tarven::test;
using tarven::s3::test::Server;

namespace {

class S3ContractStore final : public ContractStore {
public:
    // Every bucket a case made (through the client or the companion) goes with its objects: the
    // server is shared with the suites that run after this one, whose lists of buckets must not
    // fill up with what the cases left.
    ~S3ContractStore() override {
        m_companion.reset();
        if (!m_ready) return;
        std::vector<s3::BucketInfo> buckets;
        if (!m_client.ListBuckets(&buckets).ok()) return;
        for (const auto& bucket : buckets) {
            if (bucket.name.rfind(OwnBucketPrefix(), 0) != 0) continue;
            for (int round = 0; round < 50; ++round) {
                s3::ListPage page;
                if (!m_client.ListObjects(bucket.name, L"", L"", L"", 1000, &page).ok() || page.objects.empty()) break;
                std::vector<std::wstring> keys;
                for (const auto& object : page.objects) keys.push_back(object.key);
                if (!m_client.DeleteObjects(bucket.name, keys).ok()) break;
            }
            EXPECT_TRUE(m_client.DeleteBucket(bucket.name).ok()) << "left on the server: " << Ascii(bucket.name);
        }
    }

    void Prepare() override {
        REQUIRE_LOCAL_S3();
        // A "/" delimiter and folder prefixes: see UncheckedSignatures.
        m_unchecked = std::make_unique<s3::test::UncheckedSignatures>();
        ASSERT_TRUE(m_client.Init(s3::test::LocalConfig(Server().endpoint), Server().credentials).ok());
        m_ready = true;
    }

    void Start(int pageSize) override {
        m_companion.reset();
        const std::wstring ini = m_settings / L"companion.ini";
        DeleteFileW(ini.c_str());
        std::wstring text = L"\xFEFF[Companion]\r\n";
        if (pageSize) text += L"PageSize=" + std::to_wstring(pageSize) + L"\r\n";
        WriteFileText(ini, std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2));
        const CompanionProcess::Environment environment = {
            {L"AWS_ACCESS_KEY_ID", s3::FromUtf8(Server().credentials.accessKeyId)},
            {L"AWS_SECRET_ACCESS_KEY", s3::FromUtf8(Server().credentials.secretAccessKey)},
            {L"AWS_SESSION_TOKEN", L""},
            {L"AWS_PROFILE", L""},
            // Never a credentials file of the machine's user.
            {L"AWS_SHARED_CREDENTIALS_FILE", m_settings / L"no-credentials"},
        };
        m_companion = std::make_unique<CompanionProcess>(
            std::vector<std::wstring>{L"--s3", L"--endpoint", Server().endpoint, L"--settings", ini}, environment);
        ASSERT_TRUE(m_companion->WaitReady()) << "the companion did not start serving";
    }
    DWORD CompanionPid() const override { return m_companion ? m_companion->Pid() : 0; }
    const std::wstring& Pc() const override { return m_pc.Path(); }

    // Process ids come round again under Wine, and a server keeps what an earlier run left.
    std::wstring NewBucketName() override {
        static int counter = 0;
        return OwnBucketPrefix() + std::to_wstring(GetTickCount64() % 100000000) + L"-" + std::to_wstring(++counter);
    }
    static std::wstring OwnBucketPrefix() { return L"ct-" + std::to_wstring(GetCurrentProcessId()) + L"-"; }
    void MakeBucket(const std::wstring& bucket) override { ASSERT_TRUE(m_client.CreateBucket(bucket).ok()); }
    bool HasBucket(const std::wstring& bucket) override {
        s3::ListPage page;
        return m_client.ListObjects(bucket, L"", L"", L"", 1, &page).ok();
    }
    void Put(const std::wstring& bucket, const std::wstring& key, const std::string& content) override {
        ASSERT_TRUE(m_client.PutObject(bucket, key, content).ok());
    }
    void PutMany(const std::wstring& bucket, const std::wstring& prefix, const std::vector<std::wstring>& names) override {
        std::atomic<size_t> next{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> writers;
        for (int t = 0; t < 8; ++t)
            writers.emplace_back([&] {
                for (size_t i = next++; i < names.size(); i = next++)
                    if (!m_client.PutObject(bucket, prefix + names[i], std::string(names[i].begin(), names[i].end())).ok())
                        ++failed;
            });
        for (auto& t : writers) t.join();
        ASSERT_EQ(failed.load(), 0);
    }
    void PutFolder(const std::wstring& bucket, const std::wstring& key) override { Put(bucket, key + L"/", ""); }
    std::string Content(const std::wstring& bucket, const std::wstring& key) override {
        const std::wstring file = m_fetched / L"fetched.tmp";
        if (!m_client.GetObjectToFile(bucket, key, file).ok()) return "<missing>";
        const std::string content = ReadFileText(file);
        DeleteFileW(file.c_str());
        return content;
    }
    bool HasFolder(const std::wstring& bucket, const std::wstring& key) override {
        s3::ListPage page;
        EXPECT_TRUE(m_client.ListObjects(bucket, key + L"/", L"", L"", 1, &page).ok());
        return !page.objects.empty();
    }
    bool HasAcls() override { return s3::test::Supports(s3::test::Feature::AclWrites); }

private:
    std::unique_ptr<s3::test::UncheckedSignatures> m_unchecked;
    s3::S3Client m_client;
    TempDir m_settings;
    TempDir m_fetched;
    TempDir m_pc{TempDir::Place::Staging};   // downloads go only into the staging folder
    std::unique_ptr<CompanionProcess> m_companion;
    bool m_ready = false;
};

std::unique_ptr<ContractStore> MakeS3Store() { return std::make_unique<S3ContractStore>(); }

}  // namespace

INSTANTIATE_TEST_SUITE_P(S3, StoreContractTest, testing::Values(ContractStoreKind{"s3", &MakeS3Store}), StoreContractName);
