// The product in Wine's own explorer.exe: TarvenNSE.dll registered with regsvr32 in this
// program's own prefix, the real companion on a temporary directory store, the real trace
// monitor writing into a file, and Explorer read from outside through its windows.
#include "ExplorerHarness.h"
#include "FileDropWindow.h"

#include "companion/CompanionHarness.h"
#include "module/Guids.h"
#include "Resources.h"
#include "view/RefreshOpenViews.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace tarven;
using namespace tarven::test;

namespace {

constexpr wchar_t kRootName[] = L"Tarven S3";
constexpr wchar_t kPipeLine[] = L"CreatePipeAndListen hPipe: ";
constexpr DWORD kWindowMs = 30000;

std::wstring Quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

bool Contains(const std::vector<std::wstring>& names, const std::wstring& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Once per program: the extension registered the way a user installs it, and the trace monitor.
class ProductEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const std::wstring dll = BinDir() + L"\\TarvenNSE.dll";
        ASSERT_EQ(RunToEnd(L"regsvr32.exe /s " + Quoted(dll), 60000), 0u) << "regsvr32 of the built DLL";
        // The extension stages dragged-out items in C:\Temp\; a user's machine has it (README).
        CreateDirectoryW(L"C:\\Temp", nullptr);
        m_work = std::make_unique<TempDir>();
        s_trace = std::make_unique<TraceLog>(*m_work / L"trace.txt");
        ASSERT_TRUE(s_trace->WaitReady()) << "the trace monitor's window";
    }
    void TearDown() override {
        s_trace.reset();
        RunToEnd(L"regsvr32.exe /s /u " + Quoted(BinDir() + L"\\TarvenNSE.dll"), 60000);
        m_work.reset();
    }

    static inline std::unique_ptr<TraceLog> s_trace;

private:
    std::unique_ptr<TempDir> m_work;
};

[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ProductEnvironment);

// Each test: a fresh store with two buckets, a folder and files; the companion serving it; and
// an Explorer of the test's own, ended by its process id.
class ExplorerTest : public ::testing::Test {
protected:
    void SetUp() override {
        MakeFolder(m_store / L"photos");
        MakeFolder(m_store / L"photos\\2024");
        WriteFileText(m_store / L"photos\\2024\\beach.jpg", std::string(3000, 'b'));
        WriteFileText(m_store / L"photos\\cover.png", std::string(1234, 'c'));
        MakeFolder(m_store / L"reports");
        WriteFileText(m_store / L"reports\\q1.txt", "first quarter\n");
        m_companion = std::make_unique<CompanionProcess>(m_store.Path(), m_settings / L"companion.ini",
                                                         std::vector<std::wstring>{L"--hidden"});
        ASSERT_TRUE(m_companion->WaitReady()) << "the companion's pipe";
    }
    void TearDown() override {
        // A fault in the extension ends Explorer (the prefix shows no crash dialog): every test
        // fails on it, whatever it checked.
        if (m_explorer) {
            EXPECT_TRUE(m_explorer->Running()) << "Explorer ended during the test";
            m_explorer->Stop();
        }
        m_companion.reset();
    }

    TraceLog& Traces() { return *ProductEnvironment::s_trace; }

    // Starts C:\windows\system32\explorer.exe itself ("wine explorer" goes through start.exe,
    // whose process id is not Explorer's) and waits for its main window.
    static HWND StartExplorerProcess(std::unique_ptr<ChildProcess>& process, const std::wstring& arguments = {}) {
        std::wstring line = L"C:\\windows\\system32\\explorer.exe";
        if (!arguments.empty()) line += L" " + arguments;
        process = std::make_unique<ChildProcess>(line);
        if (!process->Started()) return nullptr;
        HWND frame = nullptr;
        WaitUntil(
            [&] {
                const auto frames = TopWindows(process->Pid(), L"ExplorerWClass");
                frame = frames.empty() ? nullptr : frames.front();
                return frame != nullptr;
            },
            kWindowMs);
        return frame;
    }
    HWND StartExplorer(const std::wstring& arguments = {}) { return StartExplorerProcess(m_explorer, arguments); }

    // Explorer's trace lines from the index on, for a failure's message.
    std::string TraceSince(size_t index) {
        std::string text;
        const auto lines = Traces().LinesOf(ExplorerPid());
        for (size_t i = index; i < lines.size(); ++i) {
            for (wchar_t c : lines[i]) text += c < 0x80 ? static_cast<char>(c) : '?';
            text += '\n';
        }
        return text;
    }

    // The message boxes process pid shows, caption and text, for a failure's message.
    static std::string BoxesOf(DWORD pid) {
        std::string text;
        for (HWND box : TopWindows(pid, L"#32770")) {
            if (!IsWindowVisible(box)) continue;
            for (wchar_t c : WindowText(box) + L": " + ControlText(box, 0xFFFF) + L"\n")
                text += c < 0x80 ? static_cast<char>(c) : '?';
        }
        return text;
    }

    DWORD ExplorerPid() const { return m_explorer ? m_explorer->Pid() : 0; }

    // The first list view inside the frame that shows this name.
    HWND ListShowing(HWND frame, const std::wstring& name, DWORD timeoutMs = kWindowMs) {
        HWND found = nullptr;
        WaitUntil(
            [&] {
                for (HWND list : Descendants(frame, L"SysListView32"))
                    if (Contains(ListNames(list), name)) {
                        found = list;
                        return true;
                    }
                return false;
            },
            timeoutMs);
        return found;
    }

    // The list of the extension's view in the frame once it shows name.
    HWND ViewShowing(HWND frame, const std::wstring& name, DWORD timeoutMs = kWindowMs) {
        HWND found = nullptr;
        WaitUntil(
            [&] {
                for (HWND view : Descendants(frame, L"TarvenViewClass"))
                    for (HWND list : Descendants(view, L"SysListView32"))
                        if (ListIndexOf(list, name) >= 0) {
                            found = list;
                            return true;
                        }
                return false;
            },
            timeoutMs);
        return found;
    }

    // Explorer on the Desktop, "Tarven S3" opened from the Desktop's list with a double click,
    // until the extension's view lists the bucket expected.
    HWND OpenRoot(HWND& frame, const std::wstring& expect = L"photos") { return OpenRootIn(m_explorer, frame, expect); }
    HWND OpenRootIn(std::unique_ptr<ChildProcess>& process, HWND& frame, const std::wstring& expect = L"photos") {
        frame = StartExplorerProcess(process);
        if (!frame) return nullptr;
        HWND desktop = ListShowing(frame, kRootName);
        if (!desktop) return nullptr;
        DoubleClickListItem(desktop, ListIndexOf(desktop, kRootName));
        return ViewShowing(frame, expect);
    }

    // Opens name in the view's list with a double click; the new view's list once it shows
    // expect.
    HWND Open(HWND frame, HWND list, const std::wstring& name, const std::wstring& expect) {
        if (!DoubleClickListItem(list, ListIndexOf(list, name))) return nullptr;
        HWND next = nullptr;
        WaitUntil([&] { return (next = ViewShowing(frame, expect, 0)) != nullptr && next != list; }, kWindowMs);
        return next != list ? next : nullptr;
    }

    static std::vector<std::wstring> Row(HWND list, const std::wstring& name) {
        for (auto& row : ListRows(list))
            if (!row.empty() && row[0] == name) return row;
        return {};
    }

    // A point of the list's background below its items.
    static POINT Background(HWND list) {
        RECT client{};
        GetClientRect(list, &client);
        POINT p{client.right / 2, client.bottom - 20};
        ClientToScreen(list, &p);
        return p;
    }

    POINT ItemPoint(HWND list, const std::wstring& name) {
        RECT r{};
        ListItemRect(list, ListIndexOf(list, name), r);
        return Middle(r);
    }

    TempDir m_store;
    TempDir m_settings;
    std::unique_ptr<CompanionProcess> m_companion;
    std::unique_ptr<ChildProcess> m_explorer;
};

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
// listing request reaches the companion from Explorer's own process.
//
// Wine 8's tree shows no children under "Tarven S3" all the same: its tree control makes each
// child with SHCreateShellItem(parent folder, child), which asks the parent for IPersistFolder2
// and gives up with E_NOINTERFACE ("fill_sublevel SHCreateShellItem failed with 0x80004002").
// The folder serves IPersistFolder only, so the request is what can be checked here.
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
    EXPECT_EQ(ListRows(root), (std::vector<std::vector<std::wstring>>{{L"photos", L"Bucket", L""},
                                                                     {L"reports", L"Bucket", L""}}));
    HWND bucket = Open(frame, root, L"photos", L"cover.png");
    ASSERT_NE(bucket, nullptr) << "the bucket's view";
    EXPECT_EQ(ListRows(bucket), (std::vector<std::vector<std::wstring>>{{L"2024", L"Folder", L""},
                                                                       {L"cover.png", L"File", L"1234"}}));
    HWND folder = Open(frame, bucket, L"2024", L"beach.jpg");
    ASSERT_NE(folder, nullptr) << "the folder's view";
    EXPECT_EQ(ListRows(folder), (std::vector<std::vector<std::wstring>>{{L"beach.jpg", L"File", L"3000"}}));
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
    EXPECT_EQ(Row(bucket, L"q2.txt"), (std::vector<std::wstring>{L"q2.txt", L"File", L"29"}));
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
    EXPECT_EQ(Row(root, L"videos"), (std::vector<std::wstring>{L"videos", L"Bucket", L""}));
    KeyPress(VK_ESCAPE);  // the new entry's label edit
}

// Two Explorer windows side by side: the extension's view of the bucket "photos" on the left,
// and on the right a second window: another view of the extension, or a Wine file window
// (Explorer on a folder of this computer).
//
// A drop into a view lands in the view's own folder, whatever entry is under the pointer (the
// list carries the folder's drop target), and Wine's tree shows no children of "Tarven S3", so
// the way to drop onto another folder of the extension is that folder's own view.
class TwoWindowsTest : public ExplorerTest {
protected:
    void SetUp() override {
        ExplorerTest::SetUp();
        if (HasFatalFailure()) return;
        HWND root = OpenRoot(m_frame);
        ASSERT_NE(root, nullptr);
        m_bucket = Open(m_frame, root, L"photos", L"cover.png");
        ASSERT_NE(m_bucket, nullptr);
    }
    void TearDown() override {
        if (m_other) {
            EXPECT_TRUE(m_other->Running()) << "the second Explorer ended during the test";
            m_other->Stop();
        }
        ExplorerTest::TearDown();
    }

    // Puts the second window beside the first, so that each list is reachable with the pointer.
    void SideBySide(HWND other) {
        SetWindowPos(m_frame, nullptr, 0, 0, 630, 600, SWP_NOZORDER | SWP_NOACTIVATE);
        SetWindowPos(other, nullptr, 640, 0, 630, 600, SWP_NOZORDER | SWP_NOACTIVATE);
        WaitUntil(
            [&] {
                RECT a{}, b{};
                GetWindowRect(m_frame, &a);
                GetWindowRect(other, &b);
                return a.right <= b.left;
            },
            kWindowMs);
    }

    // The extension's view of photos/2024 in the second window.
    HWND OtherFolderView() {
        HWND frame = nullptr;
        HWND root = OpenRootIn(m_other, frame);
        if (!root) return nullptr;
        HWND bucket = Open(frame, root, L"photos", L"cover.png");
        if (!bucket) return nullptr;
        HWND folder = Open(frame, bucket, L"2024", L"beach.jpg");
        if (folder) SideBySide(frame);
        return folder;
    }

    // Explorer on a folder of this computer holding one file, in the second window.
    HWND FileWindow() {
        m_local = m_pc / L"local";  // no blank: Wine's Explorer gives up on a /root path with one
        MakeFolder(m_local);
        WriteFileText(m_local + L"\\upload-me.txt", "from this computer\n");
        HWND frame = StartExplorerProcess(m_other, L"/root," + m_local);
        if (!frame) return nullptr;
        HWND list = ListShowing(frame, L"upload-me.txt");
        if (list) SideBySide(frame);
        return list;
    }

    HWND m_frame = nullptr, m_bucket = nullptr;
    std::unique_ptr<ChildProcess> m_other;
    TempDir m_pc;
    std::wstring m_local;
};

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
    EXPECT_EQ(place.Dropped(), (std::vector<std::wstring>{L"C:\\Temp\\cover.png"})) << "the staged file";
    EXPECT_EQ(ReadFileText(pc / L"cover.png"), std::string(1234, 'c')) << "downloaded before the drop";
    EXPECT_TRUE(FileExists(m_store / L"photos\\cover.png")) << "still in the store";
}

}  // namespace
