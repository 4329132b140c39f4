// The view's New Bucket / Folder against the real TarvenCompanion.exe on a temporary directory
// store: the companion's own name dialog is answered like a user would, and the folder that
// appears on disk and in the view shows what the command did.
#include "CompanionHarness.h"

#include "Resources.h"

#include "folder/S3NSEFolder.h"
#include "protocol/Guids.h"
#include "module/S3Module.h"
#include "pidl/PidlManager.h"
#include "support/MessageBoxAnswerer.h"
#include "support/TestShellBrowser.h"
#include "support/TestSupport.h"
#include "view/S3ShellView.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <future>

using namespace tarven;
using namespace tarven::test;

namespace {

// Each test gets its own store directory, companion process and pair of folder objects: the root
// and the bucket "bk" bound through it. The views read what the companion serves, so no test body
// runs before WaitReady has succeeded.
class ViewNewFolderTest : public testing::Test {
protected:
    void SetUp() override {
        EnsureModule();
        if (!Module().ImageLists().Small()) Module().CreateImageLists();
        // The module outlives a single test, so its root is dropped here and again in TearDown;
        // otherwise the root from one test could reach the next.
        Module().m_pidlRoot.reset();
        std::vector<BYTE> item = {0x14, 0x00, 0x1F, 0x50};
        const BYTE* clsid = reinterpret_cast<const BYTE*>(&CLSID_TarvenFolder);
        item.insert(item.end(), clsid, clsid + sizeof(CLSID));
        rootBytes = MakeList({item});
        S3NSEFolder* raw = nullptr;
        ASSERT_EQ(S3NSEFolder::Create(&raw), S_OK);
        root = com_ptr<S3NSEFolder>::copy(raw);
        root->Initialize(reinterpret_cast<PCIDLIST_ABSOLUTE>(rootBytes.data()));
        ItemRecord record;
        record.Name = L"bk";
        record.Folder = L"3";
        bucketItem.reset(CPidlManager().Create(record));
        // The bucket is bound through the root, as a shell would do it. At this point neither the
        // companion nor the directory "bk" exists, so binding has to succeed without asking the
        // store.
        ASSERT_EQ(root->BindToObject(reinterpret_cast<PCUIDLIST_RELATIVE>(bucketItem.get()), nullptr,
                                     IID_IShellFolder, bucket.put_void()),
                  S_OK);
        MakeFolder(store / L"bk");
        WriteFileText(store / L"bk\\a.txt", "a");
        // The store is filled first, so the companion finds "bk" and a.txt from the start. Its ini
        // file goes into a second directory, because the tests compare the contents of the store.
        companion = std::make_unique<CompanionProcess>(store.Path(), settings.Path() + L"\\companion.ini");
        ASSERT_TRUE(companion->WaitReady()) << "the companion did not start serving";
    }
    void TearDown() override {
        companion.reset();
        bucket.reset();
        root.reset();
        Module().m_pidlRoot.reset();
    }

    // Hosts a view of the folder; the view window.
    HWND Host(IShellFolder* folder, com_ptr<IShellView>& view, TestShellBrowser* browser) {
        EXPECT_EQ(folder->CreateViewObject(nullptr, IID_IShellView, view.put_void()), S_OK);
        FOLDERSETTINGS settings{FVM_DETAILS, 0};
        RECT area = browser->ViewRect();
        HWND window = nullptr;
        EXPECT_EQ(view->CreateViewWindow(nullptr, &settings, browser, &area, &window), S_OK);
        return window;
    }
    // Answers the companion's name dialog with `name` (or cancels it) while the view waits.
    std::future<bool> AnswerDialog(const std::wstring& caption, std::optional<std::wstring> name) {
        // The process id is read here and captured by value with the other arguments, so the
        // worker thread never touches the fixture.
        const DWORD pid = companion->Pid();
        // A thread of its own is needed because the test's thread is blocked in SendMessageW until
        // the dialog closes. The future gives false if the dialog did not appear.
        return std::async(std::launch::async, [pid, caption, name] {
            HWND dialog = WaitForWindow(pid, caption);
            if (!dialog) return false;
            if (name) {
                SetControlText(dialog, IDC_TEXT, *name);
                PressButton(dialog, IDOK);
            } else {
                PressButton(dialog, IDCANCEL);
            }
            return true;
        });
    }
    static std::vector<std::wstring> Names(IShellView* view) {
        // The cast holds only for views made by this extension. The list belongs to this process,
        // so a plain local buffer can be passed; names come back in row order, which makes the
        // comparisons check sorting too.
        HWND list = static_cast<S3ShellView*>(view)->ListWindow();
        std::vector<std::wstring> names;
        const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
        for (int i = 0; i < count; ++i) {
            wchar_t text[MAX_PATH] = {};
            LVITEMW item{};
            item.pszText = text;
            item.cchTextMax = MAX_PATH;
            SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
            names.push_back(text);
        }
        return names;
    }

    TempDir store;
    TempDir settings;
    std::unique_ptr<CompanionProcess> companion;
    std::vector<BYTE> rootBytes;
    unique_pidl bucketItem;
    com_ptr<S3NSEFolder> root;
    com_ptr<IShellFolder> bucket;
};

}  // namespace

TEST_F(ViewNewFolderTest, TheNameTypedInTheCompanionsDialogBecomesAFolderInTheOpenBucket) {
    // Stands by for the whole test; the last check requires that it had nothing to answer, so
    // neither the success nor the cancel may raise a message box.
    MessageBoxAnswerer refusals(IDOK);
    auto browser = TestShellBrowser::Make(BrowserFlavour::WineLike);
    com_ptr<IShellView> view;
    HWND window = Host(bucket.get(), view, browser.get());
    ASSERT_TRUE(WaitUntilSettled(view.get()));
    EXPECT_EQ(Names(view.get()), std::vector<std::wstring>{L"a.txt"});

    // Must start before the command is sent: SendMessageW returns only once the command is done,
    // and the command waits for the dialog.
    auto answered = AnswerDialog(L"New Folder", std::wstring(L"reports"));
    EXPECT_EQ(SendMessageW(window, WM_COMMAND, MAKEWPARAM(kViewNewFolderCommand, 0), 0), S_OK);
    EXPECT_TRUE(answered.get());
    ASSERT_TRUE(WaitUntilSettled(view.get()));
    EXPECT_TRUE(FolderExists(store / L"bk\\reports"));
    // Folders come before files: by name alone a.txt would be first.
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"reports", L"a.txt"}));

    // Cancelled: nothing is made and the command says so.
    auto cancelled = AnswerDialog(L"New Folder", std::nullopt);
    // The window procedure hands back the command's HRESULT. E_FAIL is negative, so the cast to
    // LRESULT extends its sign, and the comparison needs that same widening.
    EXPECT_EQ(SendMessageW(window, WM_COMMAND, MAKEWPARAM(kViewNewFolderCommand, 0), 0), static_cast<LRESULT>(E_FAIL));
    EXPECT_TRUE(cancelled.get());
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"reports", L"a.txt"}));
    EXPECT_EQ(view->DestroyViewWindow(), S_OK);
    EXPECT_TRUE(refusals.Answered().empty());
}

TEST_F(ViewNewFolderTest, AtTheRootTheCompanionMakesABucket) {
    MessageBoxAnswerer refusals(IDOK);
    auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
    com_ptr<IShellView> view;
    HWND window = Host(root.get(), view, browser.get());
    ASSERT_TRUE(WaitUntilSettled(view.get()));
    EXPECT_EQ(Names(view.get()), std::vector<std::wstring>{L"bk"});
    // The command id is the same as inside a bucket; only the view's folder differs, and the
    // caption "New Bucket" shows that the companion was asked for the other kind.
    auto answered = AnswerDialog(L"New Bucket", std::wstring(L"media"));
    EXPECT_EQ(SendMessageW(window, WM_COMMAND, MAKEWPARAM(kViewNewFolderCommand, 0), 0), S_OK);
    EXPECT_TRUE(answered.get());
    ASSERT_TRUE(WaitUntilSettled(view.get()));
    EXPECT_TRUE(FolderExists(store / L"media"));
    EXPECT_EQ(Names(view.get()), (std::vector<std::wstring>{L"bk", L"media"}));
    EXPECT_EQ(view->DestroyViewWindow(), S_OK);
    EXPECT_TRUE(refusals.Answered().empty());
}
