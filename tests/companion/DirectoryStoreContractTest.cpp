// The store contract (StoreContract.h) against the directory store: a temporary folder whose
// folders are the buckets, read and written on disk.
#include "StoreContract.h"

#include "CompanionHarness.h"

#include <gtest/gtest.h>

using namespace tarven::test;

namespace {

// Runs the StoreContractTest suite on a companion process whose store is a temporary folder. The
// class turns a bucket and key into a disk path, so the suite can plant and inspect objects
// directly on disk while the companion serves the same folder. Start must run before anything that
// needs the process; until then CompanionPid returns 0.
std::wstring Backslashed(std::wstring key) {
    for (wchar_t& c : key)
        if (c == L'/') c = L'\\';
    return key;
}

class DirectoryContractStore final : public ContractStore {
public:
    void Start(int pageSize) override {
        // The old process has to go first: the assignment below builds the new companion before it
        // drops the old one, so two would run on the same folder and ini file.
        m_companion.reset();
        std::vector<std::wstring> extra;
        // A page size of 0 adds no option, so the companion keeps its own default.
        if (pageSize) extra = {L"--page-size", std::to_wstring(pageSize)};
        m_companion = std::make_unique<CompanionProcess>(m_store.Path(), m_settings / L"companion.ini", extra);
        ASSERT_TRUE(m_companion->WaitReady()) << "the companion did not start serving";
    }
    DWORD CompanionPid() const override { return m_companion ? m_companion->Pid() : 0; }
    const std::wstring& Pc() const override { return m_pc.Path(); }

    std::wstring NewBucketName() override { return L"b" + std::to_wstring(++m_buckets); }
    void MakeBucket(const std::wstring& bucket) override { MakeFolder(m_store / bucket); }
    bool HasBucket(const std::wstring& bucket) override { return FolderExists(m_store / bucket); }
    void Put(const std::wstring& bucket, const std::wstring& key, const std::string& content) override {
        const std::wstring path = Path(bucket, key);
        MakeFolders(path.substr(0, path.find_last_of(L'\\')));
        WriteFileText(path, content);
    }
    void PutFolder(const std::wstring& bucket, const std::wstring& key) override { MakeFolders(Path(bucket, key)); }
    std::string Content(const std::wstring& bucket, const std::wstring& key) override {
        const std::wstring path = Path(bucket, key);
        // The marker keeps an absent file apart from an empty one, which reads as "".
        return FileExists(path) ? ReadFileText(path) : "<missing>";
    }
    bool HasFolder(const std::wstring& bucket, const std::wstring& key) override { return FolderExists(Path(bucket, key)); }
    bool HasAcls() override { return true; }

private:
    std::wstring Path(const std::wstring& bucket, const std::wstring& key) const {
        return m_store / (bucket + L"\\" + Backslashed(key));
    }
    void MakeFolders(const std::wstring& path) {
        // Ends the recursion at the store folder or at the first parent that exists. For b1\x\y
        // with only b1 there, x is made before y.
        if (path.size() <= m_store.Path().size() || FolderExists(path)) return;
        MakeFolders(path.substr(0, path.find_last_of(L'\\')));
        MakeFolder(path);
    }

    TempDir m_store;
    TempDir m_settings;
    TempDir m_pc{TempDir::Place::Staging};   // downloads go only into the staging folder
    // Declared after the folders, so it is destroyed before them.
    std::unique_ptr<CompanionProcess> m_companion;
    int m_buckets = 0;
};

std::unique_ptr<ContractStore> MakeDirectoryStore() { return std::make_unique<DirectoryContractStore>(); }

}  // namespace

INSTANTIATE_TEST_SUITE_P(Directory, StoreContractTest, testing::Values(ContractStoreKind{"directory", &MakeDirectoryStore}),
                         StoreContractName);
