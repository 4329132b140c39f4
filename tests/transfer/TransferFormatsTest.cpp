#include "pidl/PidlManager.h"
#include "transfer/TransferFormats.h"
#include "transfer/StagingFolder.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace tarven;

namespace {

class TransferFormats : public testing::Test {
protected:
    void SetUp() override {
        test::EnsureModule();
        ASSERT_EQ(NewStagingFolder(staging, hold), S_OK);
    }
    void TearDown() override {
        for (auto& m : media)
            if (m.hGlobal) GlobalFree(m.hGlobal);
        for (const auto& path : cleanup) {
            DeleteFileW(path.c_str());
            RemoveDirectoryW(path.c_str());
        }
        hold.reset();
        RemoveStagedTree(staging);
    }
    unique_pidl Item(const std::wstring& name, const wchar_t* folder) {
        ItemRecord r;
        r.Name = name;
        r.Folder = folder;
        return unique_pidl(pm.Create(r));
    }
    std::vector<BYTE> Bytes(HGLOBAL h) {
        const BYTE* p = static_cast<const BYTE*>(GlobalLock(h));
        std::vector<BYTE> out(p, p + GlobalSize(h));
        GlobalUnlock(h);
        return out;
    }

    CPidlManager pm;
    STGMEDIUM media[2] = {};
    std::vector<TransferRecord> transfers;
    std::vector<std::wstring> cleanup;
    std::wstring staging;   // the selection's own folder below the user's staging folder
    unique_handle hold;
};

}  // namespace

TEST_F(TransferFormats, OneFileInABucket) {
    unique_pidl bucket = Item(L"bk", L"3");
    unique_pidl file = Item(L"a.txt", L"2");
    LPCITEMIDLIST selection[] = {file.get()};
    cleanup.push_back(staging + L"a.txt");
    DeleteFileW((staging + L"a.txt").c_str());

    ASSERT_EQ(PidlsToFormats(pm, bucket.get(), selection, 1, media, transfers, staging), S_OK);
    EXPECT_EQ(media[0].tymed, static_cast<DWORD>(TYMED_HGLOBAL));
    EXPECT_EQ(media[1].tymed, static_cast<DWORD>(TYMED_HGLOBAL));
    EXPECT_EQ(media[0].pUnkForRelease, nullptr);

    // Private block: the chain's items, the file's item, three end bytes, three more.
    const std::vector<BYTE> ids = Bytes(media[0].hGlobal);
    const UINT bucketItems = bucket->mkid.cb;
    ASSERT_EQ(ids.size(), bucketItems + 137u + 3 + 3);
    EXPECT_EQ(std::memcmp(ids.data(), bucket.get(), bucketItems), 0);
    EXPECT_EQ(std::memcmp(ids.data() + bucketItems, file.get(), 137), 0);
    for (size_t i = bucketItems + 137; i < ids.size(); ++i) EXPECT_EQ(ids[i], 0);

    // File list: 20-byte header, the staged path and its zero, the list's zero.
    const std::vector<BYTE> drop = Bytes(media[1].hGlobal);
    const std::wstring staged = staging + L"a.txt";
    ASSERT_EQ(drop.size(), 20 + 2 * (staged.size() + 1) + 2);
    const DWORD header[5] = {20, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(drop.data(), header, 20), 0);
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(drop.data() + 20)), staged);
    EXPECT_EQ(drop[drop.size() - 2], 0);
    EXPECT_EQ(drop[drop.size() - 1], 0);

    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0], (TransferRecord{staging + L"a.txt", L"bk/a.txt", false}));

    // The placeholder is an empty file.
    EXPECT_EQ(CreatePlaceholders(transfers), S_OK);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW((staging + L"a.txt").c_str(), GetFileExInfoStandard, &data));
    EXPECT_FALSE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(data.nFileSizeLow, 0u);
}

TEST_F(TransferFormats, ChainOfSixtyBytesGivesA203ByteBlock) {
    // Any chain works: readers use only the extension's own items of each list.
    std::vector<BYTE> chain(60, 0x41);
    chain[0] = 60;
    chain[1] = 0;
    chain.push_back(0);
    chain.push_back(0);
    unique_pidl file = Item(L"a.txt", L"2");
    LPCITEMIDLIST selection[] = {file.get()};
    cleanup.push_back(staging + L"a.txt");
    ASSERT_EQ(PidlsToFormats(pm, reinterpret_cast<LPCITEMIDLIST>(chain.data()), selection, 1, media, transfers, staging), S_OK);
    const std::vector<BYTE> ids = Bytes(media[0].hGlobal);
    ASSERT_EQ(ids.size(), 203u);
    EXPECT_EQ(std::memcmp(ids.data() + 60, file.get(), 137), 0);
    for (size_t i = 197; i < 203; ++i) EXPECT_EQ(ids[i], 0) << i;
    EXPECT_EQ(transfers[0].RemotePath, L"a.txt");
    // The block is walked list by list, each step to the end of the previous list.
    const LPCITEMIDLIST first = reinterpret_cast<LPCITEMIDLIST>(ids.data());
    EXPECT_EQ(pm.GetListEnd(first), ids.data() + 200);
}

TEST_F(TransferFormats, TwoItemsKeepSelectionOrderAndFoldersAreDirectories) {
    unique_pidl bucket = Item(L"bk", L"3");
    unique_pidl folder = Item(L"docs", L"1");
    unique_pidl file = Item(L"b.bin", L"2");
    LPCITEMIDLIST selection[] = {folder.get(), file.get()};
    cleanup.push_back(staging + L"b.bin");
    cleanup.push_back(staging + L"docs");
    transfers.push_back({L"stale", L"stale", true});   // from an earlier selection

    ASSERT_EQ(PidlsToFormats(pm, bucket.get(), selection, 2, media, transfers, staging), S_OK);
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[0], (TransferRecord{staging + L"docs", L"bk/docs", true}));
    EXPECT_EQ(transfers[1], (TransferRecord{staging + L"b.bin", L"bk/b.bin", false}));

    const std::vector<BYTE> drop = Bytes(media[1].hGlobal);
    const std::wstring docs = staging + L"docs";
    ASSERT_EQ(drop.size(), 20u + 2 * (docs.size() + 1) + 2 * (docs.size() + 2) + 2);
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(drop.data() + 20)), docs);
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(drop.data() + 20 + 2 * (docs.size() + 1))),
              staging + L"b.bin");

    const std::vector<BYTE> ids = Bytes(media[0].hGlobal);
    LPCITEMIDLIST list = reinterpret_cast<LPCITEMIDLIST>(ids.data());
    std::vector<std::wstring> paths;
    while (list->mkid.cb) {
        wchar_t path[MAX_PATH];
        DWORD count = MAX_PATH;
        ASSERT_EQ(pm.GetPath(list, path, &count), S_OK);
        paths.push_back(path);
        list = reinterpret_cast<LPCITEMIDLIST>(pm.GetListEnd(list));
    }
    EXPECT_EQ(paths, (std::vector<std::wstring>{L"bk/docs", L"bk/b.bin"}));

    CreatePlaceholders(transfers);
    EXPECT_TRUE(GetFileAttributesW((staging + L"docs").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_NE(GetFileAttributesW((staging + L"b.bin").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(TransferFormats, HostileNamesAreStagedInsideTheStagingDirectory) {
    unique_pidl bucket = Item(L"bk", L"3");
    unique_pidl file = Item(L"..\\..\\Windows\\x.dll", L"2");
    LPCITEMIDLIST selection[] = {file.get()};
    ASSERT_EQ(PidlsToFormats(pm, bucket.get(), selection, 1, media, transfers, staging), S_OK);
    EXPECT_EQ(transfers[0].LocalPath, staging + L".._.._Windows_x.dll");
    EXPECT_EQ(transfers[0].RemotePath, L"bk/..\\..\\Windows\\x.dll");   // the S3 key is kept as it is
}

TEST_F(TransferFormats, FailuresLeaveNoMedia) {
    unique_pidl bucket = Item(L"bk", L"3");
    EXPECT_EQ(PidlsToFormats(pm, bucket.get(), nullptr, 0, media, transfers, staging), E_FAIL);

    // A name whose staging path would pass 259 units fails the whole selection; one that just
    // fits is staged.
    unique_pidl ok = Item(L"fine.txt", L"2");
    unique_pidl longName = Item(std::wstring(MAX_PATH - staging.size(), L'n'), L"2");
    unique_pidl fits = Item(std::wstring(MAX_PATH - 1 - staging.size(), L'n'), L"2");
    LPCITEMIDLIST fitting[] = {fits.get()};
    ASSERT_EQ(PidlsToFormats(pm, nullptr, fitting, 1, media, transfers, staging), S_OK);
    EXPECT_EQ(transfers[0].LocalPath.size(), MAX_PATH - 1u);
    for (auto& m : media) ReleaseStgMedium(&m);
    media[0] = media[1] = STGMEDIUM{};
    LPCITEMIDLIST selection[] = {ok.get(), longName.get()};
    EXPECT_EQ(PidlsToFormats(pm, nullptr, selection, 2, media, transfers, staging), HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_EQ(media[0].hGlobal, nullptr);
    EXPECT_EQ(media[1].hGlobal, nullptr);

    // So does a remote path that does not fit.
    unique_pidl deepBucket = Item(std::wstring(200, L'b'), L"3");
    unique_pidl deepFile = Item(std::wstring(100, L'f'), L"2");
    LPCITEMIDLIST deep[] = {deepFile.get()};
    EXPECT_EQ(PidlsToFormats(pm, deepBucket.get(), deep, 1, media, transfers, staging), E_FAIL);
    EXPECT_EQ(media[0].hGlobal, nullptr);
}

TEST_F(TransferFormats, PlaceholdersNeverReplaceWhatIsThere) {
    const std::wstring path = staging + L"kept.txt";
    cleanup.push_back(path);
    {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        WriteFile(h, "data", 4, &written, nullptr);
        CloseHandle(h);
    }
    const std::vector<TransferRecord> records = {
        {path, L"bk/kept.txt", false},
        {staging + L"no-such-directory\\x.txt", L"bk/x.txt", false},   // staging place missing: ignored
        {path, L"bk/kept.txt", true},                                   // a file where a folder goes
    };
    EXPECT_EQ(CreatePlaceholders(records), S_OK);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, 4u);
    EXPECT_EQ(GetFileAttributesW((staging + L"no-such-directory").c_str()), INVALID_FILE_ATTRIBUTES);
}
