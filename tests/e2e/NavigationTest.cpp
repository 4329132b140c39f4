// Finding one's way in Wine's explorer.exe: the tree under "Tarven S3", the window naming the open
// folder, Explorer opened on a junction folder, the keyboard in the view, and drops onto the rows
// of folders. Every test fails when Explorer ends under it (the fixture checks it is running).
#include "ExplorerFixture.h"

using namespace tarven;
using namespace tarven::test;

namespace {

class NavigationTest : public ExplorerTest {
protected:
    HWND Tree(HWND frame) {
        HWND tree = nullptr;
        WaitUntil([&] { return (tree = FirstDescendant(frame, L"SysTreeView32")) != nullptr; }, kWindowMs);
        return tree;
    }
    static HTREEITEM WaitTreeItem(HWND tree, const std::vector<std::wstring>& path) {
        HTREEITEM item = nullptr;
        WaitUntil([&] { return (item = TreeFind(tree, path)) != nullptr; }, kWindowMs);
        return item;
    }
    // Expands the item as its button does, and waits until its children are what is expected.
    static bool ExpandTo(HWND tree, HTREEITEM item, const std::vector<std::wstring>& children) {
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(item), SMTO_ABORTIFHUNG,
                            kWindowMs, &ignored);
        return WaitUntil([&] { return TreeChildren(tree, item) == children; }, kWindowMs);
    }
    // A click at the start of the item's label: the full names are wider than the tree's pane.
    static void ClickTreeItem(HWND tree, HTREEITEM item) {
        RECT r{};
        if (TreeItemRect(tree, item, r)) MouseClick(POINT{r.left + 6, (r.top + r.bottom) / 2});
    }
    // Puts the keyboard focus into the list without opening anything (a click on empty space),
    // then presses the keys.
    static void KeysInList(HWND list, std::initializer_list<WORD> keys) {
        RECT client{};
        GetClientRect(list, &client);
        POINT p{client.right - 10, client.bottom - 10};
        ClientToScreen(list, &p);
        MouseClick(p);
        WaitUntil([&] { return GetFocusOf(list) == list; }, kWindowMs);
        for (WORD key : keys) KeyPress(key);
    }
    static HWND GetFocusOf(HWND window) {
        GUITHREADINFO info{};
        info.cbSize = sizeof info;
        return GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info) ? info.hwndFocus : nullptr;
    }
    bool WaitTitle(HWND frame, const std::wstring& title) {
        return WaitUntil([&] { return WindowText(frame) == title; }, kWindowMs);
    }
};

}  // namespace

// "Tarven S3" in the tree expands to the store's buckets, a bucket to its folders and nothing
// else (files are no tree items), a bucket with only files to nothing. Wine's tree labels items
// with their normal display names, the full names.
TEST_F(NavigationTest, TreeExpandsToBucketsAndThenToFoldersOnly) {
    HWND frame = StartExplorer();
    ASSERT_NE(frame, nullptr);
    HWND tree = Tree(frame);
    ASSERT_NE(tree, nullptr);
    HTREEITEM root = WaitTreeItem(tree, {L"Desktop", kRootName});
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(ExpandTo(tree, root, {L"Tarven Nse/photos", L"Tarven Nse/reports"}))
        << testing::PrintToString(TreeChildren(tree, root));
    HTREEITEM photos = TreeFind(tree, {L"Desktop", kRootName, L"Tarven Nse/photos"});
    EXPECT_TRUE(ExpandTo(tree, photos, {L"Tarven Nse/photos/2024"})) << testing::PrintToString(TreeChildren(tree, photos));
    HTREEITEM reports = TreeFind(tree, {L"Desktop", kRootName, L"Tarven Nse/reports"});
    EXPECT_TRUE(ExpandTo(tree, reports, {})) << testing::PrintToString(TreeChildren(tree, reports));
}

// A click on a bucket or a folder in the tree shows it in the view, and the window's title names
// the folder open. (Wine's location box keeps the name of "Tarven S3": it finds the way below it
// with ILFindChild, which refuses every identifier of a kind Wine does not know, ours included.)
TEST_F(NavigationTest, ClickOnATreeItemOpensItAndTheTitleNamesIt) {
    HWND frame = StartExplorer();
    ASSERT_NE(frame, nullptr);
    HWND tree = Tree(frame);
    HTREEITEM root = WaitTreeItem(tree, {L"Desktop", kRootName});
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(ExpandTo(tree, root, {L"Tarven Nse/photos", L"Tarven Nse/reports"}));
    HTREEITEM photos = TreeFind(tree, {L"Desktop", kRootName, L"Tarven Nse/photos"});
    ClickTreeItem(tree, photos);
    HWND bucket = ViewShowing(frame, L"cover.png");
    ASSERT_NE(bucket, nullptr) << "the bucket in the view";
    EXPECT_EQ(ListNames(bucket), (std::vector<std::wstring>{L"2024", L"cover.png"}));
    EXPECT_TRUE(WaitTitle(frame, L"Tarven Nse/photos")) << testing::PrintToString(WindowText(frame));

    ASSERT_TRUE(ExpandTo(tree, photos, {L"Tarven Nse/photos/2024"}));
    ClickTreeItem(tree, TreeFind(tree, {L"Desktop", kRootName, L"Tarven Nse/photos", L"Tarven Nse/photos/2024"}));
    HWND folder = ViewShowing(frame, L"beach.jpg");
    ASSERT_NE(folder, nullptr) << "the folder in the view";
    EXPECT_TRUE(WaitTitle(frame, L"Tarven Nse/photos/2024")) << testing::PrintToString(WindowText(frame));
    EXPECT_EQ(TreeSelection(tree), L"Tarven Nse/photos/2024");
}

// Explorer opened by a path on a junction folder shows the extension's root: its buckets, and
// the tree still expands "Tarven S3" under the Desktop.
TEST_F(NavigationTest, RootOpensThroughAJunctionFolder) {
    HWND frame = StartExplorer(L"/root," + MakeJunction());
    ASSERT_NE(frame, nullptr);
    HWND root = ViewShowing(frame, L"photos");
    ASSERT_NE(root, nullptr) << "the extension's view of the root";
    EXPECT_EQ(NameTypeSize(root), (std::vector<std::vector<std::wstring>>{{L"photos", L"Bucket", L""},
                                                                     {L"reports", L"Bucket", L""}}));
    HWND bucket = Open(frame, root, L"photos", L"cover.png");
    ASSERT_NE(bucket, nullptr) << "a bucket opened below the junction";
    EXPECT_TRUE(WaitTitle(frame, L"Tarven Nse/photos")) << testing::PrintToString(WindowText(frame));

    HWND tree = Tree(frame);
    HTREEITEM desktopRoot = WaitTreeItem(tree, {L"Desktop", kRootName});
    ASSERT_NE(desktopRoot, nullptr);
    EXPECT_TRUE(ExpandTo(tree, desktopRoot, {L"Tarven Nse/photos", L"Tarven Nse/reports"}))
        << testing::PrintToString(TreeChildren(tree, desktopRoot));
}

// Enter opens the selected folder; Backspace goes back up to the bucket.
TEST_F(NavigationTest, EnterOpensAFolderAndBackspaceGoesUp) {
    HWND frame = nullptr;
    HWND root = OpenRoot(frame);
    ASSERT_NE(root, nullptr);
    HWND bucket = Open(frame, root, L"photos", L"cover.png");
    ASSERT_NE(bucket, nullptr);
    KeysInList(bucket, {VK_HOME, VK_RETURN});   // "2024" is the first entry
    HWND folder = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (folder = ViewShowing(frame, L"beach.jpg", 0)) != nullptr; }, kWindowMs))
        << "Enter opened the folder";
    KeysInList(folder, {VK_BACK});
    EXPECT_TRUE(WaitUntil([&] { return ViewShowing(frame, L"cover.png", 0) != nullptr; }, kWindowMs))
        << "Backspace went up to the bucket";
}

// The Delete key asks as the menu's Delete does: Cancel keeps the object, OK deletes it from the
// store and the list.
TEST_F(NavigationTest, DeleteKeyAsksAndDeletes) {
    HWND frame = nullptr;
    HWND root = OpenRoot(frame);
    ASSERT_NE(root, nullptr);
    HWND bucket = Open(frame, root, L"photos", L"cover.png");
    ASSERT_NE(bucket, nullptr);
    for (const int answer : {IDCANCEL, IDOK}) {
        // "cover.png" is the last entry; Home first, as End keeps a focus that is already there.
        KeysInList(bucket, {VK_HOME, VK_END, VK_DELETE});
        HWND box = WaitForWindow(ExplorerPid(), L"Notice", kWindowMs);
        ASSERT_NE(box, nullptr) << "the confirmation";
        EXPECT_EQ(ControlText(box, 0xFFFF), L"This Delete operation is permanent,\nAre you sure?");
        PressButton(box, answer);
        ASSERT_TRUE(WaitWindowGone(box, kWindowMs));
        if (answer == IDCANCEL) EXPECT_TRUE(FileExists(m_store / L"photos\\cover.png")) << "Cancel deletes nothing";
    }
    EXPECT_TRUE(WaitUntil([&] { return !FileExists(m_store / L"photos\\cover.png"); }, kWindowMs));
    EXPECT_TRUE(WaitUntil([&] { return ListIndexOf(bucket, L"cover.png") < 0; }, kWindowMs));
    EXPECT_TRUE(FolderExists(m_store / L"photos\\2024")) << "only the selection goes";
}

// A file of this computer dropped onto a folder's row is uploaded into that folder.
TEST_F(TwoWindowsTest, FileDroppedOnAFolderRowIsUploadedIntoThatFolder) {
    HWND files = FileWindow();
    ASSERT_NE(files, nullptr) << "the file window's list";
    MouseDrag(ItemPoint(files, L"upload-me.txt"), ItemPoint(m_bucket, L"2024"));
    EXPECT_TRUE(WaitUntil([&] { return FileExists(m_store / L"photos\\2024\\upload-me.txt"); }, kWindowMs));
    EXPECT_EQ(ReadFileText(m_store / L"photos\\2024\\upload-me.txt"), "from this computer\n");
    EXPECT_FALSE(FileExists(m_store / L"photos\\upload-me.txt")) << "not into the bucket shown";
}

// An object dragged onto a folder's row of its own view is copied into that folder.
TEST_F(NavigationTest, ObjectDraggedOntoAFolderRowOfItsViewIsCopiedIntoIt) {
    HWND frame = nullptr;
    HWND root = OpenRoot(frame);
    ASSERT_NE(root, nullptr);
    HWND bucket = Open(frame, root, L"photos", L"cover.png");
    ASSERT_NE(bucket, nullptr);
    EXPECT_TRUE(MouseDrag(ItemPoint(bucket, L"cover.png"), ItemPoint(bucket, L"2024"))) << "the drag began";
    EXPECT_TRUE(WaitUntil([&] { return FileExists(m_store / L"photos\\2024\\cover.png"); }, kWindowMs));
    EXPECT_EQ(ReadFileText(m_store / L"photos\\2024\\cover.png"), std::string(1234, 'c'));
    EXPECT_TRUE(FileExists(m_store / L"photos\\cover.png")) << "a copy, not a move";
}

// The tree follows the view as Wine's Explorer has it follow: after every navigation (a folder
// opened in the view, Explorer's Back, Forward and Up) the tree expands to the open folder's item.
// Wine's browser only makes an item visible that the tree already holds (it selects nothing), and
// finds it by comparing shell items by their address-bar editing names: those of the extension's
// folders are what this checks.
TEST_F(NavigationTest, TreeExpandsToTheOpenFolderAfterOpeningBackForwardAndUp) {
    HWND frame = nullptr;
    HWND root = OpenRoot(frame);
    ASSERT_NE(root, nullptr);
    HWND tree = Tree(frame);
    ASSERT_NE(tree, nullptr);
    const std::vector<std::wstring> top{L"Desktop", kRootName};
    const std::vector<std::wstring> photos{L"Desktop", kRootName, L"Tarven Nse/photos"};
    const std::vector<std::wstring> year{L"Desktop", kRootName, L"Tarven Nse/photos", L"Tarven Nse/photos/2024"};
    HTREEITEM rootItem = WaitTreeItem(tree, top);
    ASSERT_TRUE(ExpandTo(tree, rootItem, {L"Tarven Nse/photos", L"Tarven Nse/reports"}));
    ASSERT_TRUE(ExpandTo(tree, TreeFind(tree, photos), {L"Tarven Nse/photos/2024"}));
    const auto collapse = [&] {
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(tree, TVM_EXPAND, TVE_COLLAPSE, reinterpret_cast<LPARAM>(rootItem), SMTO_ABORTIFHUNG,
                            kWindowMs, &ignored);
    };
    const auto shown = [&](const std::vector<std::wstring>& path) {
        return WaitUntil(
            [&] {
                RECT r{};
                return TreeItemRect(tree, TreeFind(tree, path), r);
            },
            kWindowMs);
    };

    collapse();
    HWND bucket = Open(frame, root, L"photos", L"cover.png");
    ASSERT_NE(bucket, nullptr);
    EXPECT_TRUE(shown(photos));
    collapse();
    ASSERT_NE(Open(frame, bucket, L"2024", L"beach.jpg"), nullptr);
    EXPECT_TRUE(shown(year));

    // Explorer's toolbar buttons: Back, Forward, Up.
    const struct {
        const char* name;
        WORD button;
        const wchar_t* lists;
        const std::vector<std::wstring>* item;
    } steps[] = {
        {"back", 0, L"cover.png", &photos},
        {"forward", 1, L"beach.jpg", &year},
        {"up", 2, L"cover.png", &photos},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        collapse();
        PostMessageW(frame, WM_COMMAND, MAKEWPARAM(step.button, BN_CLICKED), 0);
        EXPECT_TRUE(WaitUntil([&] { return ViewShowing(frame, step.lists, 0) != nullptr; }, kWindowMs));
        EXPECT_TRUE(shown(*step.item));
    }
}
