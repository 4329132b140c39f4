// The staging folder's own rules: what the removal of staged copies may touch, and what the
// companion's start-up sweep leaves alone.
#include "transfer/StagingFolder.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace tarven;

namespace {

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void WriteSome(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << testing::PrintToString(path);
    DWORD written = 0;
    WriteFile(file, "data", 4, &written, nullptr);
    CloseHandle(file);
}

// A folder outside the staging folder that a link inside it points to.
class Outside {
public:
    Outside() {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        m_path = std::wstring(base) + L"tarven-staging-outside-" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(m_path.c_str(), nullptr);
        WriteSome(m_path + L"\\keep.txt");
    }
    ~Outside() {
        DeleteFileW((m_path + L"\\keep.txt").c_str());
        RemoveDirectoryW(m_path.c_str());
    }
    const std::wstring& Path() const { return m_path; }

private:
    std::wstring m_path;
};

}  // namespace

TEST(StagingFolder, IsTheUsersOwnAndEachSelectionGetsANewFolderInIt) {
    const std::wstring root = StagingDirectory();
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(root.back(), L'\\');
    EXPECT_NE(_wcsnicmp(root.c_str(), L"C:\\Temp\\", 8), 0);
    EXPECT_NE(root.find(L"\\Tarven\\Staging\\"), std::wstring::npos);
    EXPECT_TRUE(GetFileAttributesW(root.c_str()) & FILE_ATTRIBUTE_DIRECTORY);

    std::wstring first, second;
    unique_handle firstHold, secondHold;
    ASSERT_EQ(NewStagingFolder(first, firstHold), S_OK);
    ASSERT_EQ(NewStagingFolder(second, secondHold), S_OK);
    EXPECT_NE(first, second);
    for (const std::wstring& folder : {first, second}) {
        EXPECT_EQ(folder.compare(0, root.size(), root), 0);
        EXPECT_EQ(folder.find(L'\\', root.size()), folder.size() - 1) << "directly in the staging folder";
        // Held: neither removed nor renamed under the data object's feet.
        EXPECT_FALSE(RemoveDirectoryW(folder.c_str()));
        EXPECT_TRUE(Exists(folder));
    }
    firstHold.reset();
    secondHold.reset();
    RemoveStagedTree(first);
    RemoveStagedTree(second);
    EXPECT_FALSE(Exists(first));
    EXPECT_FALSE(Exists(second));
}

TEST(StagingFolder, RemovalTakesLinksAwayWithoutEnteringThem) {
    Outside outside;
    std::wstring folder;
    unique_handle hold;
    ASSERT_EQ(NewStagingFolder(folder, hold), S_OK);
    ASSERT_TRUE(CreateDirectoryW((folder + L"tree").c_str(), nullptr));
    WriteSome(folder + L"tree\\a.txt");
    SetFileAttributesW((folder + L"tree\\a.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    const bool linked = CreateSymbolicLinkW((folder + L"tree\\link").c_str(), outside.Path().c_str(),
                                            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    hold.reset();
    RemoveStagedTree(folder);
    EXPECT_FALSE(Exists(folder)) << "a read-only file or a link kept the folder";
    EXPECT_TRUE(Exists(outside.Path() + L"\\keep.txt")) << "the removal went through the link";
    if (!linked) GTEST_SKIP() << "no directory links here: only the plain tree was removed";
}

TEST(StagingFolder, TheSweepLeavesWhatALiveDataObjectHolds) {
    std::wstring held, left;
    unique_handle hold, leftHold;
    ASSERT_EQ(NewStagingFolder(held, hold), S_OK);
    ASSERT_EQ(NewStagingFolder(left, leftHold), S_OK);
    WriteSome(held + L"in-use.txt");
    WriteSome(left + L"crashed.txt");
    leftHold.reset();   // as after a crash: nobody holds it any more
    const std::wstring stray = StagingDirectory() + L"stray-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
    WriteSome(stray);

    SweepStagingDirectory();
    EXPECT_TRUE(Exists(held + L"in-use.txt"));
    EXPECT_FALSE(Exists(left)) << "a folder nobody holds";
    EXPECT_FALSE(Exists(stray));

    hold.reset();
    RemoveStagedTree(held);
}
