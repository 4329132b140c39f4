// The product in Wine's own explorer.exe: TarvenNSE.dll registered with regsvr32 in this
// program's own prefix, the real companion on a temporary directory store, the real trace
// monitor writing into a file, and Explorer read from outside through its windows.
#include "ExplorerFixture.h"
#include "FileDropWindow.h"

#include "Resources.h"
#include "protocol/Staging.h"
#include "protocol/RefreshOpenViews.h"

using namespace tarven;
using namespace tarven::test;

namespace {

// After regsvr32, plain Explorer opens on the Desktop, and the Desktop's list and its tree hold
// the extension's root under its registered name.
TEST_F(ExplorerTest, DesktopShowsTheExtensionsRoot) {
    HWND frame = StartExplorer();
    ASSERT_NE(frame, nullptr) << "Explorer's window";
    EXPECT_NE(ListShowing(frame, kRootName), nullptr) << "\"Tarven S3\" in the Desktop's list";
    HWND tree = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (tree = FirstDescendant(frame, L"SysTreeView32")) != nullptr; }, kWindowMs));
    EXPECT_TRUE(WaitUntil([&] { return TreeFind(tree, {L"Desktop", kRootName}) != nullptr; }, kWindowMs))
        << "\"Tarven S3\" under the Desktop in the tree";
}

// Opening "Tarven S3" in the tree makes Explorer bind the extension's folder and list it: the
// listing request reaches the companion from Explorer's own process. (What the tree then shows
// is in NavigationTest.)
TEST_F(ExplorerTest, OpeningTheRootInTheTreeListsItThroughTheCompanion) {
    HWND frame = StartExplorer();
    ASSERT_NE(frame, nullptr);
    HWND tree = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (tree = FirstDescendant(frame, L"SysTreeView32")) != nullptr; }, kWindowMs));
    HTREEITEM root = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (root = TreeFind(tree, {L"Desktop", kRootName})) != nullptr; }, kWindowMs));
    const size_t before = Traces().CountOf(ExplorerPid(), kPipeLine);
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(root), SMTO_ABORTIFHUNG, 20000,
                        &ignored);
    EXPECT_TRUE(WaitUntil([&] { return Traces().CountOf(ExplorerPid(), kPipeLine) > before; }, kWindowMs))
        << "a connection to the companion from Explorer";
}

// The store's buckets in the root's view, a bucket's folders and files and a folder's files,
// each with its type word and size, reached by double clicks as a user does.
TEST_F(ExplorerTest, RootBucketAndFolderListTheirItemsWithTypesAndSizes) {
    HWND frame = nullptr;
    HWND root = OpenRoot(frame);
    ASSERT_NE(root, nullptr) << "the extension's view listing the buckets";
    EXPECT_EQ(NameTypeSize(root), (std::vector<std::vector<std::wstring>>{{L"photos", L"Bucket", L""},
                                                                     {L"reports", L"Bucket", L""}}));
    HWND bucket = Open(frame, root, L"photos", L"cover.png");
    ASSERT_NE(bucket, nullptr) << "the bucket's view";
    EXPECT_EQ(NameTypeSize(bucket), (std::vector<std::vector<std::wstring>>{{L"2024", L"Folder", L""},
                                                                           {L"cover.png", L"File", L"2 KB"}}));
    HWND folder = Open(frame, bucket, L"2024", L"beach.jpg");
    ASSERT_NE(folder, nullptr) << "the folder's view";
    EXPECT_EQ(NameTypeSize(folder), (std::vector<std::vector<std::wstring>>{{L"beach.jpg", L"File", L"3 KB"}}));
}

// A file put into the store by someone else shows in the open view once the views are refreshed.
// Wine's Explorer has no F5 or View > Refresh, so the refresh comes the way the extension sends it
// to the views of other windows and processes: its refresh message to every open view.
TEST_F(ExplorerTest, FileAddedToTheStoreAppearsAfterRefresh) {
    HWND frame = nullptr;
    HWND root = OpenRoot(frame);
    ASSERT_NE(root, nullptr);
    HWND bucket = Open(frame, root, L"reports", L"q1.txt");
    ASSERT_NE(bucket, nullptr);
    WriteFileText(m_store / L"reports\\q2.txt", "second quarter, a bit longer\n");
    EXPECT_EQ(ListIndexOf(bucket, L"q2.txt"), -1) << "not before the refresh";
    RefreshOpenViews(nullptr);
    ASSERT_TRUE(WaitUntil([&] { return ListIndexOf(bucket, L"q2.txt") >= 0; }, kWindowMs));
    const std::vector<std::wstring> row = Row(bucket, L"q2.txt");
    EXPECT_EQ(std::vector<std::wstring>(row.begin(), row.begin() + std::min<size_t>(row.size(), 3)),
              (std::vector<std::wstring>{L"q2.txt", L"File", L"1 KB"}));
}

// Right click on a file, Delete from the extension's menu, OK in the confirmation: the object is
// gone from the store and from the list; Cancel first leaves both alone.
TEST_F(ExplorerTest, ContextMenuDeleteAsksAndRemovesFromStoreAndList) {
    HWND frame = nullptr;
    HWND root = OpenRoot(frame);
    ASSERT_NE(root, nullptr);
    HWND bucket = Open(frame, root, L"photos", L"cover.png");
    ASSERT_NE(bucket, nullptr);

    for (const int answer : {IDCANCEL, IDOK}) {
        MouseClick(ItemPoint(bucket, L"cover.png"), /*right=*/true);
        ASSERT_TRUE(WaitUntil([] { return !OpenMenus().empty(); }, kWindowMs)) << "the context menu";
        KeyPress('D');  // "&Delete"
        HWND box = WaitForWindow(ExplorerPid(), L"Notice", kWindowMs);
        ASSERT_NE(box, nullptr) << "the confirmation";
        EXPECT_EQ(ControlText(box, 0xFFFF), L"This Delete operation is permanent,\nAre you sure?");
        EXPECT_EQ(GetWindow(box, GW_OWNER), frame) << "the question belongs to the Explorer window";
        PressButton(box, answer);
        ASSERT_TRUE(WaitWindowGone(box, kWindowMs));
        if (answer == IDCANCEL) {
            EXPECT_TRUE(FileExists(m_store / L"photos\\cover.png")) << "Cancel deletes nothing";
            EXPECT_GE(ListIndexOf(bucket, L"cover.png"), 0);
        }
    }
    EXPECT_TRUE(WaitUntil([&] { return !FileExists(m_store / L"photos\\cover.png"); }, kWindowMs));
    EXPECT_TRUE(WaitUntil([&] { return ListIndexOf(bucket, L"cover.png") < 0; }, kWindowMs));
    EXPECT_GE(ListIndexOf(bucket, L"2024"), 0) << "the rest stays";
}

// The background menu's New Bucket / Folder asks for the name in the companion's dialog; the
// bucket is made in the store and the root's list shows it.
TEST_F(ExplorerTest, NewBucketThroughTheCompanionsDialog) {
    HWND frame = nullptr;
    HWND root = OpenRoot(frame);
    ASSERT_NE(root, nullptr);
    MouseClick(Background(root), /*right=*/true);
    ASSERT_TRUE(WaitUntil([] { return !OpenMenus().empty(); }, kWindowMs)) << "the background menu";
    KeyPress('N');  // "&New Bucket / Folder"
    HWND dialog = WaitForWindow(m_companion->Pid(), L"New Bucket", kWindowMs);
    ASSERT_NE(dialog, nullptr) << "the companion's name dialog";
    SetControlText(dialog, IDC_TEXT, L"videos");
    PressButton(dialog, IDOK);
    EXPECT_TRUE(WaitUntil([&] { return FolderExists(m_store / L"videos"); }, kWindowMs));
    EXPECT_TRUE(WaitUntil([&] { return ListIndexOf(root, L"videos") >= 0; }, kWindowMs));
    const std::vector<std::wstring> row = Row(root, L"videos");
    EXPECT_EQ(std::vector<std::wstring>(row.begin(), row.begin() + std::min<size_t>(row.size(), 3)),
              (std::vector<std::wstring>{L"videos", L"Bucket", L""}));
    KeyPress(VK_ESCAPE);  // the new entry's label edit
}

TEST_F(TwoWindowsTest, ObjectDraggedOntoAnotherFolderOfTheExtensionIsCopiedInTheStore) {
    HWND folder = OtherFolderView();
    ASSERT_NE(folder, nullptr) << "the second view, on photos/2024";
    MouseDrag(ItemPoint(m_bucket, L"cover.png"), Background(folder));
    EXPECT_TRUE(WaitUntil([&] { return FileExists(m_store / L"photos\\2024\\cover.png"); }, kWindowMs));
    EXPECT_EQ(ReadFileText(m_store / L"photos\\2024\\cover.png"), std::string(1234, 'c'));
    EXPECT_TRUE(FileExists(m_store / L"photos\\cover.png")) << "a copy, not a move";
    EXPECT_TRUE(WaitUntil([&] { return ListIndexOf(folder, L"cover.png") >= 0; }, kWindowMs))
        << "the target's view lists the copy";
}

TEST_F(TwoWindowsTest, FileDraggedFromAFileWindowIsUploaded) {
    HWND files = FileWindow();
    ASSERT_NE(files, nullptr) << "the file window's list";
    MouseDrag(ItemPoint(files, L"upload-me.txt"), Background(m_bucket));
    EXPECT_TRUE(WaitUntil([&] { return FileExists(m_store / L"photos\\upload-me.txt"); }, kWindowMs));
    EXPECT_EQ(ReadFileText(m_store / L"photos\\upload-me.txt"), "from this computer\n");
    EXPECT_TRUE(WaitUntil([&] { return ListIndexOf(m_bucket, L"upload-me.txt") >= 0; }, kWindowMs))
        << "the view lists the upload";
}

// Dragged out of the view, an object is downloaded into the staging folder before the drop place
// receives it, and the drop place gets the file with its contents.
//
// Wine's own file window does not take the drop: its folder's drop target accepts only the
// "Shell IDList Array" format (the extension offers "NSEDRAGDROP" and CF_HDROP, as Windows
// Explorer's folders take), so it answers every DragOver with DROPEFFECT_NONE and gets DragLeave
// instead of Drop. The drop place here is a window of this test that takes CF_HDROP and copies the
// files, as Windows Explorer's folders do.
TEST_F(TwoWindowsTest, ObjectDraggedOutIsDownloadedAndHandedToTheDropPlace) {
    TempDir pc;
    SetWindowPos(m_frame, nullptr, 0, 0, 630, 600, SWP_NOZORDER | SWP_NOACTIVATE);
    FileDropWindow place(RECT{640, 0, 1270, 600}, pc.Path());
    ASSERT_NE(place.Window(), nullptr);
    const size_t before = Traces().LinesOf(ExplorerPid()).size();
    EXPECT_TRUE(MouseDrag(ItemPoint(m_bucket, L"cover.png"), POINT{950, 300})) << "the drag began";
    ASSERT_TRUE(WaitUntil([&] { return !place.Dropped().empty(); }, kWindowMs))
        << "no drop arrived; Explorer traced:\n" << TraceSince(before) << BoxesOf(ExplorerPid());
    // Staged in a folder of the drag's own in the user's staging folder, under the item's name.
    const std::vector<std::wstring> dropped = place.Dropped();
    ASSERT_EQ(dropped.size(), 1u);
    const std::wstring staging = StagingDirectory();
    EXPECT_EQ(_wcsnicmp(dropped[0].c_str(), staging.c_str(), staging.size()), 0) << Narrow(dropped[0]);
    EXPECT_EQ(dropped[0].find(L'\\', staging.size()), dropped[0].size() - std::wstring(L"\\cover.png").size())
        << Narrow(dropped[0]);
    EXPECT_EQ(dropped[0].substr(dropped[0].size() - 10), L"\\cover.png");
    EXPECT_EQ(ReadFileText(pc / L"cover.png"), std::string(1234, 'c')) << "downloaded before the drop";
    EXPECT_TRUE(WaitUntil([&] { return !FileExists(dropped[0]); }, kWindowMs))
        << "the staged copy outlived the drag";
    EXPECT_TRUE(FileExists(m_store / L"photos\\cover.png")) << "still in the store";
}

}  // namespace
