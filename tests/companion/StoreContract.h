// What every store behind the companion must do, whatever holds its buckets: the same requests
// the extension sends (listing, new bucket and folder, upload, download, copy, delete, rename,
// move, ACLs where the store keeps them) and the same answers, each case run once against every
// store. A store takes part through a ContractStore: it starts the real TarvenCompanion.exe on
// itself, and puts and reads back what its buckets hold without the companion.
//
// The cases are in StoreContract.cpp; each test program that runs them names its stores with
// INSTANTIATE_TEST_SUITE_P(<Store>, StoreContractTest,
// testing::Values(ContractStoreKind{"<name>", &Make...Store}), StoreContractName).
#pragma once

#include "link/ItemRecord.h"
#include "link/Requests.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace tarven::test {

class ContractStore {
public:
    virtual ~ContractStore() = default;
    // What a case needs before it starts; may GTEST_SKIP() (a server that is not there).
    virtual void Prepare() {}
    // (Re)starts the companion on the store; pageSize 0 leaves the companion's own page size.
    virtual void Start(int pageSize = 0) = 0;
    virtual DWORD CompanionPid() const = 0;
    // A folder under the user's staging folder, where downloads may go (and uploads come from).
    virtual const std::wstring& Pc() const = 0;

    // A bucket name nobody uses yet, not made.
    virtual std::wstring NewBucketName() = 0;
    virtual void MakeBucket(const std::wstring& bucket) = 0;
    virtual bool HasBucket(const std::wstring& bucket) = 0;
    // key: "/"-separated below the bucket. Put makes what the store needs above it.
    virtual void Put(const std::wstring& bucket, const std::wstring& key, const std::string& content) = 0;
    // Many small files at once: prefix + each name, the name as content.
    virtual void PutMany(const std::wstring& bucket, const std::wstring& prefix, const std::vector<std::wstring>& names);
    // An empty folder (on S3: its marker).
    virtual void PutFolder(const std::wstring& bucket, const std::wstring& key) = 0;
    // The file's content, or "<missing>".
    virtual std::string Content(const std::wstring& bucket, const std::wstring& key) = 0;
    // Whether the folder is there, empty or not (on S3: its marker or anything below it).
    virtual bool HasFolder(const std::wstring& bucket, const std::wstring& key) = 0;
    // Whether the store keeps ACLs the companion shows and sets (a server may lack them).
    virtual bool HasAcls() = 0;
};

// Helpers the store suites share.
// Each item as "name:folder flag".
std::vector<std::wstring> ItemNames(const std::vector<ItemRecord>& items);
// Sends the command; returns the companion's refusal (none or one text) and the answer's value.
std::vector<std::wstring> SendForRefusals(const CommandRequest& request, std::wstring* result = nullptr);
bool AnyContains(const std::vector<std::wstring>& texts, const std::wstring& part);
// The text with every unit outside ASCII as '?', for failure messages.
std::string Ascii(const std::wstring& text);

// One store the cases run against: its name (the test name's suffix) and how one is made.
struct ContractStoreKind {
    const char* name;
    std::unique_ptr<ContractStore> (*make)();
};
inline void PrintTo(const ContractStoreKind& kind, std::ostream* out) { *out << kind.name; }
std::string StoreContractName(const testing::TestParamInfo<ContractStoreKind>& info);

class StoreContractTest : public testing::TestWithParam<ContractStoreKind> {
protected:
    void SetUp() override;
    void TearDown() override;

    std::vector<ItemRecord> List(const std::wstring& folder);
    static std::vector<std::wstring> Names(const std::vector<ItemRecord>& items);
    // Sends the command; returns the refusals shown (each text) and the answer's value.
    std::vector<std::wstring> Send(const CommandRequest& request, std::wstring* result = nullptr);
    // On another thread, for a command that waits on a companion window the test works meanwhile.
    std::future<std::vector<std::wstring>> SendAsync(const CommandRequest& request);
    // The text of the companion's information window with this caption, closed afterwards.
    std::wstring InfoWindowText(const std::wstring& caption);
    std::wstring ReadAcl(const std::wstring& dir, const std::wstring& item, const std::wstring& name);

    // "/$/<bucket><rest>"
    std::wstring B(const std::wstring& rest = L"") const { return L"/$/" + bucket + rest; }

    std::unique_ptr<ContractStore> store;
    std::wstring bucket;   // made by SetUp
};

}  // namespace tarven::test
