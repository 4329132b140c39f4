// The shell folder against the real TarvenCompanion.exe serving a temporary directory store:
// what the folders list, and what a delete removes from disk.
#include "link/Background.h"
#include "folder/FolderFixture.h"

#include "folder/RealCompanion.h"
#include "support/MessageBoxAnswerer.h"

#include <memory>

using namespace tarven;
using namespace tarven::test;

namespace {

// Lays out a store whose bk and bk\docs match the bucket and docs folders that FolderTest binds,
// so those inherited folders work against it too. The tests compare two views of it: Listed asks
// the shell folder, which goes through the companion, while IsFile and IsFolder look at the disk
// directly.
class CompanionFolder : public FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        // Parents stand before their children, so a folder's parent exists by the time it is
        // added. other gets no files and serves as the empty bucket.
        for (const wchar_t* folder : {L"bk", L"bk\\docs", L"bk\\docs\\old", L"other"})
            RealCompanion::AddFolder(companion.StorePath(folder));
        RealCompanion::AddFile(companion.StorePath(L"bk\\docs\\old\\inside.txt"), "inside");
        RealCompanion::AddFile(companion.StorePath(L"bk\\docs\\x.txt"), "x");
        RealCompanion::AddFile(companion.StorePath(L"bk\\docs\\y.txt"), "y");
        RealCompanion::AddFile(companion.StorePath(L"bk\\docs\\keep.txt"), "keep");
        RealCompanion::AddFile(companion.StorePath(L"bk\\top.txt"), "top");
        // Started last, so the store is complete before the first listing. A fatal failure in
        // SetUp keeps the test body from running.
        ASSERT_TRUE(companion.Start()) << "the companion did not start serving";
    }
    bool IsFile(const wchar_t* relative) const { return RealCompanion::IsFile(companion.StorePath(relative)); }
    bool IsFolder(const wchar_t* relative) const { return RealCompanion::IsFolder(companion.StorePath(relative)); }

    // Every item the folder enumerates, as "name:type", in the enumerator's order.
    std::vector<std::wstring> Listed(S3NSEFolder* folder) {
        com_ptr<IEnumIDList> items;
        EXPECT_EQ(folder->EnumObjects(nullptr, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, items.put()), S_OK);
        std::vector<std::wstring> names;
        // The failed EnumObjects is already recorded above; returning here avoids a call through a
        // null enumerator.
        if (!items) return names;
        LPITEMIDLIST item = nullptr;
        ULONG fetched = 0;
        while (items->Next(1, &item, &fetched) == S_OK) {
            unique_pidl owned(item);
            STRRET name{};
            EXPECT_EQ(folder->GetDisplayNameOf(reinterpret_cast<PCUITEMID_CHILD>(item), SHGDN_INFOLDER, &name), S_OK);
            wchar_t type[MAX_PATH] = {};
            pm.GetTypeName(item, type, MAX_PATH);
            names.push_back(TakeStrRet(name) + L":" + type);
            // Kept after the enumerator is gone, because ListedItem hands out bare pointers to
            // these items. Growth of the vector moves only the owners, not the items, so earlier
            // pointers stay valid.
            listed.push_back(std::move(owned));
        }
        return names;
    }
    // Searches what the Listed calls have gathered since the last clear and returns the first
    // match, so a name found in two folders yields the older item. The pointer is borrowed and
    // dies with listed.clear(); an unknown name gives null.
    LPCITEMIDLIST ListedItem(const std::wstring& name) const {
        for (const auto& item : listed) {
            wchar_t text[MAX_PATH] = {};
            pm.GetItemName(item.get(), text, MAX_PATH);
            if (name == text) return item.get();
        }
        return nullptr;
    }

    RealCompanion companion;
    std::vector<unique_pidl> listed;
};

}  // namespace

TEST_F(CompanionFolder, TheRootListsTheBucketsAndBoundFoldersListTheirItems) {
    MessageBoxAnswerer answerer(IDOK);   // nothing should be shown
    EXPECT_EQ(Listed(root.get()), (std::vector<std::wstring>{L"bk:Bucket", L"other:Bucket"}));

    // Bound through the items the root handed out, the way Explorer opens them.
    com_ptr<S3NSEFolder> bk = BindChild(root.get(), ListedItem(L"bk"));
    ASSERT_TRUE(bk);
    EXPECT_EQ(Listed(bk.get()), (std::vector<std::wstring>{L"docs:Folder", L"top.txt:File"}));
    com_ptr<S3NSEFolder> inDocs = BindChild(bk.get(), ListedItem(L"docs"));
    ASSERT_TRUE(inDocs);
    // Folders come first, then files by name: keep.txt was added to the store after x.txt and
    // y.txt but is listed before them.
    EXPECT_EQ(Listed(inDocs.get()),
              (std::vector<std::wstring>{L"old:Folder", L"keep.txt:File", L"x.txt:File", L"y.txt:File"}));
    com_ptr<S3NSEFolder> empty = BindChild(root.get(), ListedItem(L"other"));
    EXPECT_TRUE(Listed(empty.get()).empty());
    EXPECT_TRUE(answerer.Answered().empty());
}

TEST_F(CompanionFolder, DeleteRemovesExactlyTheSelectedFilesAndFolders) {
    com_ptr<S3NSEFolder> bk = BindChild(root.get(), bucketItem.get());
    // Called only to fill listed, so that docs can be found in it.
    Listed(bk.get());
    com_ptr<S3NSEFolder> inDocs = BindChild(bk.get(), ListedItem(L"docs"));
    listed.clear();
    Listed(inDocs.get());
    // These pointers belong to listed, which must not be cleared until both deletes are done.
    LPCITEMIDLIST selection[] = {ListedItem(L"x.txt"), ListedItem(L"old")};
    ASSERT_TRUE(selection[0] && selection[1]);
    {
        MessageBoxAnswerer answerer(IDCANCEL);
        EXPECT_EQ(inDocs->_DoDelete(nullptr, selection, 2), S_OK);
        // Waiting matters after Cancel too: a delete still running in the background could
        // otherwise slip past the disk checks below.
        EXPECT_TRUE(WaitForBackgroundWork(20000));
        EXPECT_EQ(answerer.Answered().size(), 1u);
    }
    EXPECT_TRUE(IsFile(L"bk\\docs\\x.txt")) << "deleted after Cancel";
    EXPECT_TRUE(IsFolder(L"bk\\docs\\old"));

    MessageBoxAnswerer answerer(IDOK);
    EXPECT_EQ(inDocs->_DoDelete(nullptr, selection, 2), S_OK);
    EXPECT_TRUE(WaitForBackgroundWork(20000));
    ASSERT_EQ(answerer.Answered().size(), 1u) << "only the confirmation";
    EXPECT_EQ(answerer.Answered()[0].caption, L"Notice");
    EXPECT_FALSE(IsFile(L"bk\\docs\\x.txt"));
    // old still held inside.txt, so this covers a folder with contents.
    EXPECT_FALSE(IsFolder(L"bk\\docs\\old"));
    EXPECT_TRUE(IsFile(L"bk\\docs\\y.txt"));
    EXPECT_TRUE(IsFile(L"bk\\docs\\keep.txt"));
    EXPECT_TRUE(IsFile(L"bk\\top.txt"));
    EXPECT_TRUE(IsFolder(L"other"));
    // Frees the items that selection points to, so the array is unusable from here on.
    listed.clear();
    EXPECT_EQ(Listed(inDocs.get()), (std::vector<std::wstring>{L"keep.txt:File", L"y.txt:File"}));
}

TEST_F(CompanionFolder, DeletingAnItemThatIsAlreadyGoneRemovesNothingElse) {
    // A view listed before someone else deleted the item: the companion counts it as deleted
    // (as S3 does), and the folder around it is left alone.
    unique_pidl ghost = MakeFile(L"ghost.txt");
    // ghost.txt was never in the store; this item stands for one left in a stale view.
    LPCITEMIDLIST selection[] = {ghost.get()};
    MessageBoxAnswerer answerer(IDOK);
    EXPECT_EQ(docs->_DoDelete(nullptr, selection, 1), S_OK);
    EXPECT_TRUE(WaitForBackgroundWork(20000));
    EXPECT_EQ(answerer.Answered().size(), 1u) << "only the confirmation";
    for (const wchar_t* file : {L"bk\\docs\\x.txt", L"bk\\docs\\y.txt", L"bk\\docs\\keep.txt", L"bk\\top.txt"}) {
        SCOPED_TRACE(testing::Message() << file);
        EXPECT_TRUE(IsFile(file));
    }
    EXPECT_TRUE(IsFolder(L"bk\\docs\\old"));
}
