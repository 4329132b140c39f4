// The view's share of Explorer's window: UI activation with the merged menu and the status text,
// focus, activation of entries, label edits, the context menu of a right click (the folder's
// real menu, answered like a user would), and the new bucket or folder command.
#include "view/ViewFixture.h"

#include "link/Requests.h"
#include "support/MessageBoxAnswerer.h"
#include "support/PopupMenuAnswerer.h"
#include "support/TraceCatcher.h"

using namespace tarven;
using namespace tarven::test;

namespace {

struct MenuItem {
    UINT id;
    std::wstring text;
    bool operator==(const MenuItem&) const = default;
};
std::ostream& operator<<(std::ostream& out, const MenuItem& item) {
    return out << item.id << ":" << testing::PrintToString(item.text);
}

std::vector<MenuItem> ReadMenu(HMENU menu) {
    std::vector<MenuItem> items;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
        wchar_t text[64] = {};
        GetMenuStringW(menu, static_cast<UINT>(i), text, 64, MF_BYPOSITION);
        MENUITEMINFOW info{};
        info.cbSize = sizeof(info);
        info.fMask = MIIM_ID;
        GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info);
        items.push_back(MenuItem{info.wID, text});
    }
    return items;
}

std::wstring CommandText(CommandId id, const std::wstring& dir, std::vector<std::wstring> names = {}) {
    CommandRequest request;
    request.Id = id;
    request.CurrentDir = dir;
    for (auto& name : names) {
        ItemRecord item;
        item.Name = name;
        request.Items.push_back(item);
    }
    return BuildCommandRequest(request);
}

void Activate(HWND window, int index) {
    NMITEMACTIVATE activate{};
    activate.hdr.code = LVN_ITEMACTIVATE;
    activate.hdr.idFrom = kViewListId;
    activate.iItem = index;
    SendMessageW(window, WM_NOTIFY, kViewListId, reinterpret_cast<LPARAM>(&activate));
}

}  // namespace

TEST_F(ViewTest, UIActivateMergesTheMenuAndWritesTheStatusBarInAFullBrowser) {
    auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
    auto view = ViewOf(bucket.get());
    HWND window = Host(view.get(), browser.get());
    S3ShellView* object = Object(view.get());
    const std::vector<MenuItem> help = ReadMenu(browser->HelpPopup());

    EXPECT_EQ(view->UIActivate(SVUIA_ACTIVATE_FOCUS), S_OK);
    HMENU merged = object->MergedMenu();
    ASSERT_NE(merged, nullptr);
    // With the focus: no Edit popup, and the About item at the end of Help.
    EXPECT_EQ(ReadMenu(merged), (std::vector<MenuItem>{{FCIDM_MENU_FILE, L"&File"},
                                                      {FCIDM_MENU_VIEW, L"&View"},
                                                      {FCIDM_MENU_HELP, L"&Help"}}));
    std::vector<MenuItem> withAbout = help;
    withAbout.push_back({kViewAboutCommand, L"&About NSF"});
    EXPECT_EQ(ReadMenu(browser->HelpPopup()), withAbout);
    EXPECT_TRUE(IsMenu(browser->EditPopup())) << "the browser's Edit popup is taken out, never destroyed";
    ASSERT_EQ(browser->MenuSets().size(), 1u);
    EXPECT_EQ(browser->MenuSets()[0], std::make_pair(merged, window));

    ASSERT_EQ(browser->ControlMessages().size(), 2u);
    EXPECT_EQ(browser->ControlMessages()[0].control, static_cast<UINT>(FCW_STATUS));
    EXPECT_EQ(browser->ControlMessages()[0].message, static_cast<UINT>(SB_SETPARTS));
    EXPECT_EQ(browser->ControlMessages()[0].parts, std::vector<int>{-1});
    EXPECT_EQ(browser->ControlMessages()[1].message, static_cast<UINT>(SB_SETTEXTW));
    EXPECT_EQ(browser->ControlMessages()[1].wParam, 0u);
    EXPECT_EQ(browser->ControlMessages()[1].text, L"Tarven NSE 1.4.0 R 121");

    // The same state again changes nothing, not even the status bar.
    EXPECT_EQ(view->UIActivate(SVUIA_ACTIVATE_FOCUS), S_OK);
    EXPECT_EQ(browser->ControlMessages().size(), 2u);
    EXPECT_EQ(browser->MenuSets().size(), 1u);

    // Without the focus the Edit popup stays; the old menu went first, and only one About item
    // is ever in Help.
    EXPECT_EQ(view->UIActivate(SVUIA_ACTIVATE_NOFOCUS), S_OK);
    EXPECT_EQ(object->UIState(), static_cast<UINT>(SVUIA_ACTIVATE_NOFOCUS));
    EXPECT_EQ(ReadMenu(object->MergedMenu()), (std::vector<MenuItem>{{FCIDM_MENU_FILE, L"&File"},
                                                                     {FCIDM_MENU_EDIT, L"&Edit"},
                                                                     {FCIDM_MENU_VIEW, L"&View"},
                                                                     {FCIDM_MENU_HELP, L"&Help"}}));
    EXPECT_EQ(ReadMenu(browser->HelpPopup()), withAbout);
    EXPECT_EQ(browser->RemoveMenusCalls(), 1);
    EXPECT_EQ(browser->ControlMessages().size(), 4u);
    // In-place activation counts as activation without the focus.
    EXPECT_EQ(view->UIActivate(SVUIA_INPLACEACTIVATE), S_OK);
    EXPECT_EQ(ReadMenu(object->MergedMenu()).size(), 4u);

    // The About command has no action.
    EXPECT_EQ(SendMessageW(window, WM_COMMAND, MAKEWPARAM(kViewAboutCommand, 0), 0), 0);

    EXPECT_EQ(view->UIActivate(SVUIA_DEACTIVATE), S_OK);
    EXPECT_EQ(object->MergedMenu(), nullptr);
    EXPECT_EQ(browser->MenuSets().back(), std::make_pair(HMENU{}, HWND{}));
    EXPECT_EQ(ReadMenu(browser->HelpPopup()), help) << "the About item leaves with the view";
    EXPECT_EQ(browser->ControlMessages().size(), 6u) << "deactivation writes no status text";
    EXPECT_EQ(view->DestroyViewWindow(), S_OK);
}

TEST_F(ViewTest, AWineLikeBrowserGetsNoMenuAndNoStatusTextAndTheViewStillWorks) {
    MessageBoxAnswerer boxes;
    auto browser = TestShellBrowser::Make(BrowserFlavour::WineLike);
    auto view = ViewOf(bucket.get());
    HWND window = Host(view.get(), browser.get());
    S3ShellView* object = Object(view.get());
    for (UINT state : {SVUIA_ACTIVATE_FOCUS, SVUIA_ACTIVATE_NOFOCUS, SVUIA_DEACTIVATE, SVUIA_ACTIVATE_FOCUS}) {
        EXPECT_EQ(view->UIActivate(state), S_OK);
        EXPECT_EQ(object->UIState(), state);
        EXPECT_EQ(object->MergedMenu(), nullptr);
    }
    EXPECT_EQ(browser->InsertMenusCalls(), 3);
    EXPECT_TRUE(browser->MenuSets().empty());
    EXPECT_TRUE(browser->ControlMessages().empty());
    // Focus through the list: the browser refuses to hear of it, the state changes all the same.
    EXPECT_EQ(view->UIActivate(SVUIA_ACTIVATE_NOFOCUS), S_OK);
    SetFocus(Object(view.get())->ListWindow());
    EXPECT_EQ(object->UIState(), static_cast<UINT>(SVUIA_ACTIVATE_FOCUS));
    EXPECT_GE(browser->ViewWindowActiveCalls(), 1);
    EXPECT_EQ(SendMessageW(window, WM_COMMAND, MAKEWPARAM(kViewRefreshCommand, 0), 0), 0);
    EXPECT_EQ(Names(object->ListWindow()).size(), 4u);
    EXPECT_EQ(view->DestroyViewWindow(), S_OK);
    EXPECT_TRUE(boxes.Answered().empty());
}

TEST_F(ViewTest, FocusOnTheListActivatesWithFocusAndLosingItKeepsTheViewActive) {
    auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
    auto view = ViewOf(bucket.get());
    Host(view.get(), browser.get());
    S3ShellView* object = Object(view.get());
    SetFocus(browser->Frame());
    SetFocus(object->ListWindow());
    EXPECT_EQ(object->UIState(), static_cast<UINT>(SVUIA_ACTIVATE_FOCUS));
    EXPECT_GE(browser->ViewWindowActiveCalls(), 1);
    EXPECT_EQ(ReadMenu(object->MergedMenu()).size(), 3u);
    SetFocus(browser->Frame());
    EXPECT_EQ(object->UIState(), static_cast<UINT>(SVUIA_ACTIVATE_NOFOCUS));
    EXPECT_EQ(ReadMenu(object->MergedMenu()).size(), 4u);
    EXPECT_EQ(view->DestroyViewWindow(), S_OK);
    EXPECT_EQ(object->MergedMenu(), nullptr) << "the focus leaving with the window merges nothing again";
}

TEST_F(ViewTest, ActivatingABucketOrFolderNavigatesIntoItAndAFileOnlyTraces) {
    auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
    TraceCatcher traces;
    auto view = ViewOf(bucket.get());
    HWND window = Host(view.get(), browser.get());
    HWND list = Object(view.get())->ListWindow();
    ASSERT_EQ(Names(list), (std::vector<std::wstring>{L"alpha", L"zeta", L"A.txt", L"b.txt"}));

    traces.Clear();
    Activate(window, 1);   // the folder "zeta"
    ASSERT_EQ(browser->Navigations().size(), 1u);
    EXPECT_EQ(browser->Navigations()[0].flags, static_cast<UINT>(SBSP_RELATIVE));
    const LPCITEMIDLIST zeta = EntryPidl(list, 1);
    EXPECT_EQ(browser->Navigations()[0].pidl,
              std::vector<BYTE>(reinterpret_cast<const BYTE*>(zeta), reinterpret_cast<const BYTE*>(zeta) + ILGetSize(zeta)));
    std::vector<std::wstring> lines;
    for (const auto& text : traces.Texts())
        if (text.find(L"S3ShellView::OnItemActivated for ") != std::wstring::npos) lines.push_back(text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(L"949"), std::wstring::npos);
    EXPECT_NE(lines[1].find(L"950"), std::wstring::npos);

    Activate(window, 2);    // the file "A.txt"
    Activate(window, 99);   // no such entry
    EXPECT_EQ(browser->Navigations().size(), 1u);

    // A host that replaces the view inside BrowseObject, destroying and releasing it there,
    // finds nothing of the view touched afterwards.
    IShellView* raw = view.detach();
    browser->OnBrowse([raw] {
        raw->DestroyViewWindow();
        raw->Release();
    });
    const long locks = Module().LockCount();
    Activate(window, 0);
    EXPECT_EQ(browser->Navigations().size(), 2u);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_LT(Module().LockCount(), locks) << "the view is gone once its handler returned";
}

TEST_F(ViewTest, LabelEditsRenameThroughTheFolderAndEscKeepsTheName) {
    auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
    auto view = ViewOf(bucket.get());
    Host(view.get(), browser.get());
    HWND list = Object(view.get())->ListWindow();
    ASSERT_TRUE(WaitUntilListed(view.get()));
    SetFocus(list);

    // Esc: nothing is asked, the label stays.
    HWND edit = reinterpret_cast<HWND>(SendMessageW(list, LVM_EDITLABELW, 2, 0));
    ASSERT_NE(edit, nullptr);
    const size_t before = companion.Requests().size();
    SetWindowTextW(edit, L"renamed.txt");
    SendMessageW(edit, WM_KEYDOWN, VK_ESCAPE, 0);
    Pump();
    EXPECT_EQ(CellText(list, 2, 0), L"A.txt");
    EXPECT_EQ(companion.Requests().size(), before);

    // Enter: the companion renames, the row shows the new name where the order puts it, alone
    // selected, and the folder is read again (here it already holds the new name).
    SetListing(L"/$/bk/", Listing(Entry(L"b.txt", L"2", L"5") + Entry(L"zeta", L"1") + Entry(L"c.txt", L"2", L"10") +
                                  Entry(L"alpha", L"1")));
    edit = reinterpret_cast<HWND>(SendMessageW(list, LVM_EDITLABELW, 2, 0));
    ASSERT_NE(edit, nullptr);
    SetWindowTextW(edit, L"c.txt");
    SendMessageW(edit, WM_KEYDOWN, VK_RETURN, 0);
    ASSERT_TRUE(WaitUntilListed(view.get()));
    Pump();
    EXPECT_EQ(Names(list), (std::vector<std::wstring>{L"alpha", L"zeta", L"b.txt", L"c.txt"}));
    EXPECT_EQ(NamesWith(list, LVNI_SELECTED), std::vector<std::wstring>{L"c.txt"});
    bool asked = false;
    for (const auto& request : companion.Requests())
        if (request == L"<TarvenNSE><Command>S3Rename</Command><Details><Loc>S3</Loc><Name>/$/bk/A.txt</Name></Details>"
                       L"<Details><Loc>S3</Loc><Name>c.txt</Name></Details></TarvenNSE>")
            asked = true;
    EXPECT_TRUE(asked);

    // A folder opens its edit too; F2 opens the focused entry's.
    SendMessageW(list, WM_KEYDOWN, VK_ESCAPE, 0);
    Select(list, {0});
    LVITEMW focus{};
    focus.stateMask = focus.state = LVIS_FOCUSED;
    SendMessageW(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&focus));
    SendMessageW(list, WM_KEYDOWN, VK_F2, 0);
    edit = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETEDITCONTROL, 0, 0));
    ASSERT_NE(edit, nullptr);
    wchar_t label[64] = {};
    GetWindowTextW(edit, label, 64);
    EXPECT_STREQ(label, L"alpha");
    SendMessageW(edit, WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_EQ(view->DestroyViewWindow(), S_OK);
}

TEST_F(ViewTest, BucketsKeepTheirNames) {
    auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
    auto view = ViewOf(root.get());
    Host(view.get(), browser.get());
    HWND list = Object(view.get())->ListWindow();
    ASSERT_TRUE(WaitUntilListed(view.get()));
    SetFocus(list);
    EXPECT_EQ(SendMessageW(list, LVM_EDITLABELW, 0, 0), 0);
    EXPECT_EQ(view->DestroyViewWindow(), S_OK);
}

// ---- the context menu ---------------------------------------------------------------------

TEST_F(ViewTest, RightClickShowsTheFoldersMenuForTheSelectionAndRunsTheChosenItem) {
    auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
    auto view = ViewOf(bucket.get());
    HWND window = Host(view.get(), browser.get());
    HWND list = Object(view.get())->ListWindow();
    companion.WaitForExchanges(1);
    const size_t listed = companion.Requests().size();

    // Nothing selected: the folder's background menu; dismissing it runs nothing.
    {
        PopupMenuAnswerer popup(std::nullopt);
        EXPECT_EQ(SendMessageW(window, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(list), MAKELPARAM(100, 120)), 0);
        EXPECT_TRUE(popup.Answered());
        EXPECT_EQ(popup.Items(), (std::vector<std::wstring>{L"&Paste", L"-", L"&New Bucket / Folder", L"&External Bucket",
                                                             L"&Cloud Front", L"-", L"&Properties"}));
        EXPECT_EQ(popup.Place().left, 100);
        EXPECT_EQ(popup.Place().top, 120);
    }
    EXPECT_EQ(companion.Requests().size(), listed);

    // The background's New Bucket / Folder reaches the view's own command: the view asks the
    // companion for the name (here the user cancels).
    companion.Script(FakeReply::Answer(OkWith(L"")));
    {
        PopupMenuAnswerer popup(L"&New Bucket / Folder");
        SendMessageW(window, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(list), MAKELPARAM(100, 120));
        EXPECT_TRUE(popup.Answered());
    }
    ASSERT_EQ(companion.Requests().size(), listed + 1);
    EXPECT_EQ(companion.Requests().back(), CommandText(CmdS3DlgNewFolderName, L"/$/bk/"));

    // Three entries selected: their identifiers in list order (each traced), the item menu,
    // and Delete chosen: the confirmation, then one request naming the three.
    TraceCatcher traces;
    Select(list, {3, 0, 2});   // b.txt, alpha, A.txt: list order is alpha, A.txt, b.txt
    companion.Script(FakeReply::Answer(kOkAnswer));
    {
        MessageBoxAnswerer confirm(IDOK, std::wstring(L"Notice"));
        PopupMenuAnswerer popup(L"&Delete");
        SendMessageW(window, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(list), MAKELPARAM(50, 60));
        EXPECT_TRUE(popup.Answered());
        EXPECT_EQ(popup.Items().front(), L"Cu&t");
        EXPECT_EQ(confirm.Answered().size(), 1u);
    }
    // The delete goes on in the background; the refresh it ends in reads the folder again.
    ASSERT_TRUE(WaitUntilListed(view.get()));
    std::vector<std::wstring> lines;
    for (const auto& text : traces.Texts())
        if (text.find(L"S3ShellView::OnContextMenu") != std::wstring::npos) lines.push_back(text);
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) EXPECT_NE(line.find(L"1005"), std::wstring::npos) << testing::PrintToString(line);
    EXPECT_NE(lines[0].find(L"alpha"), std::wstring::npos);
    EXPECT_NE(lines[1].find(L"A.txt"), std::wstring::npos);
    EXPECT_NE(lines[2].find(L"b.txt"), std::wstring::npos);
    const std::vector<std::wstring> requests = companion.Requests();
    ASSERT_GE(requests.size(), listed + 2);
    const std::wstring& deleted = requests[listed + 1];
    EXPECT_NE(deleted.find(L"<Command>S3Delete</Command>"), std::wstring::npos) << testing::PrintToString(deleted);
    const size_t alpha = deleted.find(L"/$/bk/alpha<");
    const size_t a = deleted.find(L"/$/bk/A.txt<");
    const size_t b = deleted.find(L"/$/bk/b.txt<");
    EXPECT_TRUE(alpha != std::wstring::npos && a != std::wstring::npos && b != std::wstring::npos && alpha < a && a < b)
        << testing::PrintToString(deleted);
    // The delete refreshed every open view, this one included.
    EXPECT_EQ(requests.back(), ListRequest(L"/$/bk/"));

    // From the keyboard (lParam -1) the menu opens by the focused entry, on the screen.
    Select(list, {1});
    LVITEMW focus{};
    focus.stateMask = LVIS_FOCUSED;
    focus.state = LVIS_FOCUSED;
    SendMessageW(list, LVM_SETITEMSTATE, 1, reinterpret_cast<LPARAM>(&focus));
    {
        PopupMenuAnswerer popup(std::nullopt);
        SendMessageW(window, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(list), static_cast<LPARAM>(-1));
        EXPECT_TRUE(popup.Answered());
        RECT item{};
        item.left = LVIR_LABEL;
        SendMessageW(list, LVM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&item));
        POINT corner{item.left, item.bottom};
        ClientToScreen(list, &corner);
        EXPECT_EQ(popup.Place().left, corner.x);
        EXPECT_EQ(popup.Place().top, corner.y);
    }
    EXPECT_EQ(view->DestroyViewWindow(), S_OK);
}

// ---- new bucket or folder ------------------------------------------------------------------

TEST_F(ViewTest, NewFolderAsksForTheNameMakesItRefreshesEveryViewAndFocusesTheNewEntry) {
    auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
    auto otherBrowser = TestShellBrowser::Make(BrowserFlavour::WineLike);
    auto view = ViewOf(bucket.get());
    auto other = ViewOf(bucket.get());
    HWND window = Host(view.get(), browser.get());
    Host(other.get(), otherBrowser.get());
    HWND list = Object(view.get())->ListWindow();
    ASSERT_TRUE(companion.WaitForExchanges(2));
    const size_t listed = companion.Requests().size();

    SetListing(L"/$/bk/", Listing(Entry(L"alpha", L"1") + Entry(L"new", L"1") + Entry(L"New", L"1")));
    companion.Script(FakeReply::Answer(OkWith(L"New")));
    companion.Script(FakeReply::Answer(kOkAnswer));
    EXPECT_EQ(SendMessageW(window, WM_COMMAND, MAKEWPARAM(kViewNewFolderCommand, 0), 0), S_OK);
    // The folder is made in the background; both views then read the folder again.
    ASSERT_TRUE(WaitUntilListed(view.get()));
    ASSERT_TRUE(WaitUntilListed(other.get()));
    const std::vector<std::wstring> all = companion.Requests();
    const std::vector<std::wstring> requests(all.begin() + static_cast<long>(listed), all.end());
    // The name, then the folder with "/" appended, then this view's refresh and the other's.
    EXPECT_EQ(requests, (std::vector<std::wstring>{CommandText(CmdS3DlgNewFolderName, L"/$/bk/"),
                                                   CommandText(CmdS3MkDir, L"/$/bk/", {L"New/"}),
                                                   ListRequest(L"/$/bk/"), ListRequest(L"/$/bk/")}));
    EXPECT_EQ(Names(Object(other.get())->ListWindow()), (std::vector<std::wstring>{L"alpha", L"new", L"New"}));
    // The entry whose label is the typed name exactly (letter case included) has the focus.
    const int focused = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED));
    EXPECT_EQ(CellText(list, focused, 0), L"New");
    // Its label edit is open, as Explorer opens a new folder's, and has the keyboard.
    HWND edit = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETEDITCONTROL, 0, 0));
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(GetFocus(), edit);
    SendMessageW(edit, WM_KEYDOWN, VK_ESCAPE, 0);

    // The user cancels: no folder, no refresh.
    companion.Script(FakeReply::Answer(OkWith(L"")));
    const size_t before = companion.Requests().size();
    EXPECT_EQ(SendMessageW(window, WM_COMMAND, MAKEWPARAM(kViewNewFolderCommand, 0), 0), static_cast<LRESULT>(E_FAIL));
    EXPECT_EQ(companion.Requests().size(), before + 1);

    EXPECT_EQ(other->DestroyViewWindow(), S_OK);
    EXPECT_EQ(view->DestroyViewWindow(), S_OK);

    // At the root the companion is asked for a bucket: the directory is the root's.
    auto rootView = ViewOf(root.get());
    HWND rootWindow = Host(rootView.get(), browser.get());
    companion.Script(FakeReply::Answer(OkWith(L"")));
    const size_t atRoot = companion.Requests().size();
    SendMessageW(rootWindow, WM_COMMAND, MAKEWPARAM(kViewNewFolderCommand, 0), 0);
    ASSERT_EQ(companion.Requests().size(), atRoot + 1);
    EXPECT_EQ(companion.Requests().back(), CommandText(CmdS3DlgNewFolderName, L"/$/"));
    EXPECT_EQ(rootView->DestroyViewWindow(), S_OK);
}
