// The item context menu against the real TarvenCompanion.exe on a temporary directory store:
// the menu comes from the folder as Explorer gets it, the user's choice is invoked, and the
// files on disk show what the command did.
#include "CompanionHarness.h"

#include "Resources.h"

#include "folder/S3NSEFolder.h"
#include "protocol/Guids.h"
#include "module/S3Module.h"
#include "pidl/PidlManager.h"
#include "support/MessageBoxAnswerer.h"
#include "support/TestSupport.h"
#include "support/ViewStandIns.h"

#include <gtest/gtest.h>

#include <future>

using namespace tarven;
using namespace tarven::test;

namespace {

// Follows a command from the shell item list to the files on disk. The fixture builds the folder
// objects in this process, starts a companion on a temporary store and asks a folder for the menu
// of a selection; a test then invokes a command by menu position or verb, answers the windows that
// come up and checks the result. The names bk and docs exist twice, as item lists for the folders
// and as folders on disk, and the two must agree.
unique_pidl Item(const std::wstring& name, const wchar_t* kind) {
    ItemRecord record;
    record.Name = name;
    // The kind is a digit kept as text: the tests here pass "1" for a folder, "2" for a file and
    // "3" for a bucket.
    record.Folder = kind;
    return unique_pidl(CPidlManager().Create(record));
}

com_ptr<S3NSEFolder> Bind(S3NSEFolder* parent, LPCITEMIDLIST child) {
    com_ptr<IShellFolder> bound;
    EXPECT_EQ(parent->BindToObject(reinterpret_cast<PCUIDLIST_RELATIVE>(child), nullptr, IID_IShellFolder,
                                   bound.put_void()),
              S_OK);
    // The cast holds only because the bound object is this extension's own class, living in the
    // same process.
    return com_ptr<S3NSEFolder>::copy(static_cast<S3NSEFolder*>(bound.get()));
}

class MenuCommandsTest : public testing::Test {
protected:
    void SetUp() override {
        EnsureModule();
        // The root list is module-wide state, so one left by an earlier test would otherwise carry
        // over into this one.
        Module().m_pidlRoot.reset();
        // "Tarven S3" as Explorer hands it to the first folder: a registered-folder item.
        std::vector<BYTE> item = {0x14, 0x00, 0x1F, 0x50};
        const BYTE* clsid = reinterpret_cast<const BYTE*>(&CLSID_TarvenFolder);
        // The first two bytes give the item's size, low byte first: 0x0014 is 20, the 4 bytes
        // above plus the 16 of the CLSID.
        item.insert(item.end(), clsid, clsid + sizeof(CLSID));
        rootBytes = MakeList({item});
        S3NSEFolder* raw = nullptr;
        ASSERT_EQ(S3NSEFolder::Create(&raw), S_OK);
        root = com_ptr<S3NSEFolder>::copy(raw);
        root->Initialize(reinterpret_cast<PCIDLIST_ABSOLUTE>(rootBytes.data()));
        bucketItem = Item(L"bk", L"3");
        docsItem = Item(L"docs", L"1");
        // Binding goes down one level at a time, root to bucket to docs, and has to succeed before
        // the folders exist on disk and before the companion runs.
        bucket = Bind(root.get(), bucketItem.get());
        docs = Bind(bucket.get(), docsItem.get());

        MakeFolder(store / L"bk");
        MakeFolder(store / L"bk\\docs");
        companion = std::make_unique<CompanionProcess>(store.Path(), settings.Path() + L"\\companion.ini");
        ASSERT_TRUE(companion->WaitReady()) << "the companion did not start serving";
    }
    void TearDown() override {
        companion.reset();
        docs.reset();
        bucket.reset();
        root.reset();
        Module().m_pidlRoot.reset();
    }

    // The menu of a selection in `folder`, as Explorer or the view gets it.
    com_ptr<IContextMenu> MenuFor(S3NSEFolder* folder, std::vector<LPCITEMIDLIST> selection, HWND owner) {
        com_ptr<IContextMenu> menu;
        // The selection is taken by value because the call wants a plain array of item pointers;
        // the items stay owned by the test and must outlive the call.
        EXPECT_EQ(folder->GetUIObjectOf(owner, static_cast<UINT>(selection.size()),
                                        reinterpret_cast<PCUITEMID_CHILD_ARRAY>(selection.data()), IID_IContextMenu,
                                        nullptr, menu.put_void()),
                  S_OK);
        return menu;
    }
    // Inserts the menu as the view does (position 0, identifiers 1 to 100); the identifier of
    // the item showing `text`, or 0.
    static UINT Choose(IContextMenu* menu, const std::wstring& text) {
        HMENU popup = CreatePopupMenu();
        UINT chosen = 0;
        // If the menu cannot be filled, the result stays 0, which no item can have because
        // identifiers start at 1.
        if (SUCCEEDED(menu->QueryContextMenu(popup, 0, 1, 100, CMF_NORMAL))) {
            for (int i = 0; i < GetMenuItemCount(popup); ++i) {
                wchar_t itemText[64] = {};
                GetMenuStringW(popup, static_cast<UINT>(i), itemText, 64, MF_BYPOSITION);
                // The whole text must match, including the & that marks the access key, so Delete
                // is looked up as "&Delete".
                if (text == itemText) chosen = GetMenuItemID(popup, i);
            }
        }
        // Only the number outlives the popup; the command itself is carried out by the
        // IContextMenu object.
        DestroyMenu(popup);
        return chosen;
    }
    static HRESULT Invoke(IContextMenu* menu, const char* verb) {
        // Zeroed, so no owner window, parameters or directory go along with the verb.
        CMINVOKECOMMANDINFO info{};
        info.cbSize = sizeof info;
        info.lpVerb = verb;
        return menu->InvokeCommand(&info);
    }

    TempDir store;
    TempDir settings;
    TempDir pc;
    std::unique_ptr<CompanionProcess> companion;
    std::vector<BYTE> rootBytes;
    unique_pidl bucketItem, docsItem;
    com_ptr<S3NSEFolder> root, bucket, docs;
};

}  // namespace

TEST_F(MenuCommandsTest, DeleteChosenInTheMenuRemovesTheSelectedItemsFromTheStore) {
    WriteFileText(store / L"bk\\docs\\a.txt", "a");
    WriteFileText(store / L"bk\\docs\\b.txt", "b");
    // A folder with a file in it, so the delete has to take the contents as well.
    MakeFolder(store / L"bk\\docs\\sub");
    WriteFileText(store / L"bk\\docs\\sub\\c.txt", "c");
    unique_pidl a = Item(L"a.txt", L"2");
    unique_pidl sub = Item(L"sub", L"1");

    com_ptr<IContextMenu> menu = MenuFor(docs.get(), {a.get(), sub.get()}, nullptr);
    ASSERT_TRUE(menu);
    const UINT chosen = Choose(menu.get(), L"&Delete");
    ASSERT_NE(chosen, 0u);
    // In place before the command is invoked, because InvokeCommand does not return until its
    // message box has been answered.
    MessageBoxAnswerer answerer(IDOK);
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof info;
    // A command is invoked by its offset from the first identifier given to QueryContextMenu,
    // which was 1: identifier 1 is offset 0. The macro leaves the high bits zero, which tells an
    // offset from a pointer to a verb string.
    info.lpVerb = MAKEINTRESOURCEA(chosen - 1);
    EXPECT_EQ(menu->InvokeCommand(&info), S_OK);
    ASSERT_TRUE(WaitUntilSettled());

    // The confirmation only: the companion carried the delete out without a refusal.
    ASSERT_EQ(answerer.Answered().size(), 1u);
    EXPECT_EQ(answerer.Answered()[0].caption, L"Notice");
    EXPECT_FALSE(FileExists(store / L"bk\\docs\\a.txt"));
    EXPECT_FALSE(FolderExists(store / L"bk\\docs\\sub"));
    // The neighbour that was not selected must survive.
    EXPECT_EQ(ReadFileText(store / L"bk\\docs\\b.txt"), "b");
}

TEST_F(MenuCommandsTest, ACancelledDeleteLeavesTheStoreAlone) {
    WriteFileText(store / L"bk\\docs\\a.txt", "a");
    unique_pidl a = Item(L"a.txt", L"2");
    com_ptr<IContextMenu> menu = MenuFor(docs.get(), {a.get()}, nullptr);
    ASSERT_TRUE(menu);
    MessageBoxAnswerer answerer(IDCANCEL);
    EXPECT_EQ(Invoke(menu.get(), "Delete"), S_OK);
    // Shows that the question was really asked; without this check a command that did nothing
    // would pass too.
    EXPECT_EQ(answerer.Answered().size(), 1u);
    EXPECT_EQ(ReadFileText(store / L"bk\\docs\\a.txt"), "a");
}

TEST_F(MenuCommandsTest, SynchronizeByVerbCopiesBetweenTheFolderAndThePc) {
    WriteFileText(store / L"bk\\docs\\from-store.txt", "store");
    const std::wstring local = pc / L"mirror";
    MakeFolder(local);
    WriteFileText(local + L"\\from-pc.txt", "pc");

    // The companion asks for the PC folder while the menu waits for its answer: the test
    // answers the companion's dialog from another thread.
    com_ptr<IContextMenu> menu = MenuFor(bucket.get(), {docsItem.get()}, nullptr);
    ASSERT_TRUE(menu);
    const DWORD pid = companion->Pid();
    // The process id and path are captured by value, so the thread touches no fixture state while
    // the main thread is inside InvokeCommand.
    auto answered = std::async(std::launch::async, [pid, local] {
        HWND dialog = WaitForWindow(pid, L"Synchronize");
        // Without a dialog the thread reports false instead of pressing buttons on a null window.
        if (!dialog) return false;
        SetControlText(dialog, IDC_TEXT, local);
        PressButton(dialog, IDOK);
        return true;
    });
    // Collects message boxes raised during the command; the list must still be empty at the end.
    MessageBoxAnswerer refusals(IDOK);
    EXPECT_EQ(Invoke(menu.get(), "Synchronize"), S_OK);
    // Waits for the answering thread, so the dialog has been dealt with before the files are
    // compared.
    EXPECT_TRUE(answered.get()) << "the companion did not ask for the folder";
    ASSERT_TRUE(WaitUntilSettled());
    EXPECT_TRUE(refusals.Answered().empty());
    // One file started on each side, so the two checks together prove copying in both directions.
    EXPECT_EQ(ReadFileText(local + L"\\from-store.txt"), "store");
    EXPECT_EQ(ReadFileText(store / L"bk\\docs\\from-pc.txt"), "pc");
}

TEST_F(MenuCommandsTest, ReadAclInTheViewShowsTheCompanionsAnswer) {
    WriteFileText(store / L"bk\\docs\\a.txt", "a");
    unique_pidl a = Item(L"a.txt", L"2");
    ViewStandIns windows;
    // A view window inside an Explorer-like frame, passed as the menu's owner where the other
    // tests pass null.
    HWND view = windows.Child(windows.Frame(L"ExplorerWClass"), L"TarvenViewClass");

    com_ptr<IContextMenu> menu = MenuFor(docs.get(), {a.get()}, view);
    ASSERT_TRUE(menu);
    MessageBoxAnswerer refusals(IDOK);
    EXPECT_EQ(Invoke(menu.get(), "Read ACL"), S_OK);
    HWND window = WaitForWindow(companion->Pid(), L"ACL - a.txt");
    ASSERT_NE(window, nullptr);
    // Read before the window is closed, since the control goes away with it; the text is checked
    // only afterwards, so a mismatch does not leave the window open.
    const std::wstring text = ControlText(window, IDC_INFO);
    PressButton(window, IDCANCEL);
    EXPECT_TRUE(WaitWindowGone(window));
    EXPECT_NE(text.find(L"Item: bk/docs/a.txt"), std::wstring::npos) << testing::PrintToString(text);
    EXPECT_TRUE(refusals.Answered().empty());
}
