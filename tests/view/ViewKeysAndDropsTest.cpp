// The keyboard in the view's list (Enter, Delete, Backspace, as Wine's and Windows' lists deliver
// them) and drops onto the rows of buckets and folders.
#include "view/ViewFixture.h"

#include "support/FakeDataObject.h"
#include "support/MessageBoxAnswerer.h"

#include <shlobj.h>

using namespace tarven;
using namespace tarven::test;

namespace {

void Focus(HWND list, int index) {
    Select(list, {index});
    LVITEMW focus{};
    focus.stateMask = LVIS_FOCUSED;
    focus.state = LVIS_FOCUSED;
    SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&focus));
}

std::vector<BYTE> Bytes(LPCITEMIDLIST pidl) {
    const BYTE* p = reinterpret_cast<const BYTE*>(pidl);
    return std::vector<BYTE>(p, p + ILGetSize(pidl));
}

// A key pressed in the list, as the user's keyboard delivers it to the focused list.
void Press(HWND list, WORD key) {
    SendMessageW(list, WM_KEYDOWN, key, 0);
    SendMessageW(list, WM_KEYUP, key, 0xC0000000);
}

POINTL RowPoint(HWND list, int index) {
    RECT r{};
    r.left = LVIR_LABEL;
    SendMessageW(list, LVM_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&r));
    POINT p{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    ClientToScreen(list, &p);
    return POINTL{p.x, p.y};
}

// The middle of the entry's Size cell.
POINTL SizeCellPoint(HWND list, int index) {
    RECT r{};
    r.top = 2;
    r.left = LVIR_BOUNDS;
    SendMessageW(list, LVM_GETSUBITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&r));
    POINT p{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    ClientToScreen(list, &p);
    return POINTL{p.x, p.y};
}

POINTL EmptySpace(HWND list) {
    RECT client{};
    GetClientRect(list, &client);
    POINT p{client.right / 2, client.bottom - 5};
    ClientToScreen(list, &p);
    return POINTL{p.x, p.y};
}

bool DropMarked(HWND list, int index) {
    return (SendMessageW(list, LVM_GETITEMSTATE, static_cast<WPARAM>(index), LVIS_DROPHILITED) & LVIS_DROPHILITED) != 0;
}

std::wstring UploadInto(const std::wstring& dir) {
    return L"<TarvenNSE><Command>PCToS3</Command><Details><Loc>PC</Loc><Folder></Folder><Name>C:\\x\\a.txt</Name>"
           L"</Details><Details><Loc>S3</Loc><CurrentDir>" + dir + L"</CurrentDir></Details></TarvenNSE>";
}

class ViewKeys : public ViewTest {
protected:
    void SetUp() override {
        ViewTest::SetUp();
        browser = TestShellBrowser::Make(BrowserFlavour::Full);
        view = ViewOf(bucket.get());
        window = Host(view.get(), browser.get());
        list = Object(view.get())->ListWindow();
        ASSERT_EQ(Names(list), (std::vector<std::wstring>{L"alpha", L"zeta", L"A.txt", L"b.txt"}));
    }
    void TearDown() override {
        if (view) view->DestroyViewWindow();
        view.reset();
        ViewTest::TearDown();
    }

    com_ptr<TestShellBrowser> browser;
    com_ptr<IShellView> view;
    HWND window = nullptr;
    HWND list = nullptr;
};

}  // namespace

// Enter opens the focused bucket or folder however the list reports it: Wine's list sends
// NM_RETURN and then LVN_ITEMACTIVATE with a bare header (whatever lies after it is not the
// notification's), Windows' list names no entry (-1). A file is opened instead: its local copy is
// asked of the companion.
TEST_F(ViewKeys, EnterOpensTheFocusedFolderHoweverTheActivationComes) {
    const auto sendActivate = [&](int iItem, bool afterReturn) {
        if (afterReturn) {
            NMHDR ret{list, static_cast<UINT_PTR>(kViewListId), static_cast<UINT>(NM_RETURN)};
            SendMessageW(window, WM_NOTIFY, kViewListId, reinterpret_cast<LPARAM>(&ret));
        }
        // What follows the header is left over on the sender's stack: here a valid entry, the
        // file b.txt, that must not be taken for the one to open.
        NMITEMACTIVATE activate{};
        activate.hdr = NMHDR{list, static_cast<UINT_PTR>(kViewListId), static_cast<UINT>(LVN_ITEMACTIVATE)};
        activate.iItem = iItem;
        SendMessageW(window, WM_NOTIFY, kViewListId, reinterpret_cast<LPARAM>(&activate));
    };
    const struct {
        const char* name;
        std::function<void()> enter;
    } cases[] = {
        {"the real list's Enter", [&] { Press(list, VK_RETURN); }},
        {"Wine's bare activation after NM_RETURN", [&] { sendActivate(3, true); }},
        {"Windows' activation without an entry", [&] { sendActivate(-1, false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = browser->Navigations().size();
        Focus(list, 1);   // the folder "zeta"
        c.enter();
        ASSERT_EQ(browser->Navigations().size(), before + 1);
        EXPECT_EQ(browser->Navigations().back().flags, static_cast<UINT>(SBSP_RELATIVE));
        EXPECT_EQ(browser->Navigations().back().pidl, Bytes(EntryPidl(list, 1)));

        Select(list, {});
        Focus(list, 2);   // the file "A.txt"
        c.enter();
        ASSERT_TRUE(WaitUntilSettled());
        EXPECT_EQ(browser->Navigations().size(), before + 1) << "a file is not browsed into";
        EXPECT_EQ(companion.Requests().back(),
                  L"<TarvenNSE><Command>S3Open</Command><Details><Loc>S3</Loc><CurrentDir>/$/bk/</CurrentDir>"
                  L"<Name>/$/bk/A.txt</Name></Details></TarvenNSE>");
    }
    // A mouse activation after all that still names its own entry.
    Focus(list, 2);
    sendActivate(0, false);
    ASSERT_FALSE(browser->Navigations().empty());
    EXPECT_EQ(browser->Navigations().back().pidl, Bytes(EntryPidl(list, 0)));
}

// Delete asks the way the menu's Delete does and deletes the selection only after OK;
// Backspace goes up to the parent; other keys and Delete without a selection do nothing.
TEST_F(ViewKeys, DeleteAsksAndDeletesTheSelectionAndBackspaceGoesUp) {
    companion.WaitForExchanges(1);
    const size_t listed = companion.Requests().size();

    Select(list, {});
    Press(list, VK_DELETE);
    EXPECT_EQ(companion.Requests().size(), listed) << "nothing selected, nothing asked";

    Select(list, {2, 3});   // A.txt, b.txt
    {
        MessageBoxAnswerer cancel(IDCANCEL, std::wstring(L"Notice"));
        Press(list, VK_DELETE);
        ASSERT_EQ(cancel.Answered().size(), 1u);
        EXPECT_EQ(cancel.Answered()[0].text, L"This Delete operation is permanent,\nAre you sure?");
        EXPECT_EQ(cancel.Answered()[0].owner, GetAncestor(list, GA_ROOT)) << "owned by the view's top-level window";
    }
    EXPECT_EQ(companion.Requests().size(), listed) << "Cancel deletes nothing";

    companion.Script(FakeReply::Answer(kOkAnswer));
    {
        MessageBoxAnswerer ok(IDOK, std::wstring(L"Notice"));
        Press(list, VK_DELETE);
        EXPECT_EQ(ok.Answered().size(), 1u);
    }
    const auto requests = companion.Requests();
    ASSERT_GT(requests.size(), listed);
    const std::wstring& deleted = requests[listed];
    EXPECT_NE(deleted.find(L"<Command>S3Delete</Command>"), std::wstring::npos) << testing::PrintToString(deleted);
    EXPECT_NE(deleted.find(L"/$/bk/A.txt<"), std::wstring::npos);
    EXPECT_NE(deleted.find(L"/$/bk/b.txt<"), std::wstring::npos);
    EXPECT_EQ(deleted.find(L"/$/bk/alpha<"), std::wstring::npos);

    Press(list, 'X');
    EXPECT_TRUE(browser->Navigations().empty());
    Press(list, VK_BACK);
    ASSERT_EQ(browser->Navigations().size(), 1u);
    EXPECT_EQ(browser->Navigations()[0].flags, static_cast<UINT>(SBSP_PARENT));
    EXPECT_TRUE(browser->Navigations()[0].pidl.empty());
}

// PC files dragged over the view: a bucket's or folder's row is the drop place (marked while
// the pointer is over it) and gets the upload; a file's row and empty space give the folder the
// view shows. The effect is the folder's drop targets': nothing at the root's background.
TEST_F(ViewKeys, DropsOnFolderRowsGoIntoThatFolderAndElsewhereIntoTheViewedOne) {
    companion.SetResponder([this](const std::wstring& request) {
        if (request.find(L"<Command>PCToS3</Command>") != std::wstring::npos) return FakeReply::Answer(kOkAnswer);
        std::lock_guard<std::mutex> lock(listingsMutex);
        for (const auto& [name, answer] : listings)
            if (request == ListRequest(name)) return FakeReply::Answer(answer);
        return FakeReply::Answer(Listing(L""));
    });
    IDropTarget* target = Object(view.get())->ListDropTarget();
    ASSERT_NE(target, nullptr);
    auto data = FakeDataObject::Make();
    data->Offer(CF_HDROP, DropFilesBlock({L"C:\\x\\a.txt"}));

    // Over the folder "zeta", on to the file "A.txt", back to "zeta", out again.
    DWORD effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
    EXPECT_EQ(target->DragEnter(data.get(), MK_LBUTTON, RowPoint(list, 1), &effect), S_OK);
    EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_COPY));
    EXPECT_TRUE(DropMarked(list, 1));
    effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
    EXPECT_EQ(target->DragOver(MK_LBUTTON, RowPoint(list, 2), &effect), S_OK);
    EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_COPY)) << "the bucket's own background";
    EXPECT_FALSE(DropMarked(list, 1));
    EXPECT_FALSE(DropMarked(list, 2)) << "a file is no drop place";
    effect = DROPEFFECT_COPY;
    target->DragOver(MK_LBUTTON, RowPoint(list, 1), &effect);
    EXPECT_TRUE(DropMarked(list, 1));
    EXPECT_EQ(target->DragLeave(), S_OK);
    EXPECT_FALSE(DropMarked(list, 1));

    const struct {
        const char* name;
        POINTL at;
        std::wstring dir;
    } drops[] = {
        {"on the folder's row", RowPoint(list, 1), L"/$/bk/zeta/"},
        {"on the folder row's Size cell", SizeCellPoint(list, 1), L"/$/bk/zeta/"},
        {"on a file's row", RowPoint(list, 2), L"/$/bk/"},
        {"on empty space", EmptySpace(list), L"/$/bk/"},
    };
    for (const auto& d : drops) {
        SCOPED_TRACE(d.name);
        const size_t before = companion.Requests().size();
        effect = DROPEFFECT_COPY;
        ASSERT_EQ(target->DragEnter(data.get(), MK_LBUTTON, d.at, &effect), S_OK);
        effect = DROPEFFECT_COPY;
        EXPECT_EQ(target->Drop(data.get(), 0, d.at, &effect), S_OK);
        EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_COPY));
        ASSERT_TRUE(companion.WaitForExchanges(before + 1));
        EXPECT_EQ(companion.Requests().at(before), UploadInto(d.dir));
        EXPECT_FALSE(DropMarked(list, 1));
    }

    // At the root only the buckets' rows take files.
    view->DestroyViewWindow();
    view = ViewOf(root.get());
    Host(view.get(), browser.get());
    list = Object(view.get())->ListWindow();
    ASSERT_EQ(Names(list), (std::vector<std::wstring>{L"archive", L"photos"}));
    target = Object(view.get())->ListDropTarget();
    effect = DROPEFFECT_COPY;
    target->DragEnter(data.get(), MK_LBUTTON, RowPoint(list, 1), &effect);
    EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_COPY));
    effect = DROPEFFECT_COPY;
    target->DragOver(MK_LBUTTON, EmptySpace(list), &effect);
    EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_NONE));
    const size_t before = companion.Requests().size();
    effect = DROPEFFECT_COPY;
    EXPECT_EQ(target->Drop(data.get(), 0, EmptySpace(list), &effect), S_OK);
    EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_NONE));
    EXPECT_EQ(companion.Requests().size(), before) << "nothing uploads outside a bucket";
}

// Alt+Enter: the properties of the selection, or of the open folder when nothing is selected,
// whether it comes through the view's TranslateAccelerator (Windows' Explorer) or reaches the
// list itself (Wine's). The request names the top-level window around the view as the owner.
TEST_F(ViewKeys, AltEnterAsksForThePropertiesOfTheSelectionOrOfTheFolder) {
    companion.WaitForExchanges(1);
    companion.Script(FakeReply::Answer(kOkAnswer));
    const std::wstring owner =
        L"<Owner>" + std::to_wstring(reinterpret_cast<uintptr_t>(GetAncestor(window, GA_ROOT))) + L"</Owner>";
    const struct {
        const char* what;
        std::vector<int> selected;
        bool throughTheView;
        std::vector<std::wstring> names;
    } cases[] = {
        {"two files, to the list", {2, 3}, false, {L"/$/bk/A.txt", L"/$/bk/b.txt"}},
        {"a folder, through the view", {0}, true, {L"/$/bk/alpha"}},
        {"nothing selected: the folder", {}, false, {L"/$/bk"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Select(list, c.selected);
        const size_t before = companion.Requests().size();
        MSG msg{list, WM_SYSKEYDOWN, VK_RETURN, 0x20000001};
        if (c.throughTheView) {
            EXPECT_EQ(view->TranslateAccelerator(&msg), S_OK);
        } else {
            SendMessageW(list, msg.message, msg.wParam, msg.lParam);
        }
        ASSERT_TRUE(companion.WaitForExchanges(before + 1));
        const std::wstring request = companion.Requests().at(before);
        EXPECT_EQ(request.rfind(L"<TarvenNSE><Command>S3Properties</Command>" + owner, 0), 0u) << testing::PrintToString(request);
        for (const auto& name : c.names)
            EXPECT_NE(request.find(L"<Name>" + name + L"</Name>"), std::wstring::npos) << testing::PrintToString(request);
        EXPECT_EQ(companion.Requests().size(), before + 1) << "one request, whichever way the key came";
    }
    // Other keys are not the view's to translate.
    MSG other{list, WM_KEYDOWN, VK_RETURN, 0};
    EXPECT_EQ(view->TranslateAccelerator(&other), S_FALSE);
}
