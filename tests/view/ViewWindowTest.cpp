// The view hosted in a test shell browser: its window and list, filling and sorting, header
// clicks, refresh, the saved view state, destruction, and the diagnostic message boxes.
#include "view/ViewFixture.h"
#include "folder/SortParams.h"

#include "support/MessageBoxAnswerer.h"
#include "support/TraceCatcher.h"
#include "protocol/RefreshOpenViews.h"

using namespace tarven;
using namespace tarven::test;

namespace {

// Hosts an S3ShellView in a test shell browser, gives it folder listings through the scripted
// companion, and checks what comes out: list rows, columns, requests, saved bytes, reference
// counts and message boxes. Tests that must hold in both browser flavours are written against
// HostedView and run once per flavour, while the plain ViewTest ones choose a browser themselves.
// A listing has to be set before Host or a refresh, because that is when the view asks for it.
// After a refresh the tests wait with WaitUntilListed before they read rows. The companion's
// request log grows through a whole test, so request counts add up over its views and refreshes.
class HostedView : public ViewTest, public testing::WithParamInterface<BrowserFlavour> {};

// Sends the notification straight to the view's window instead of through the header control, so a
// test can name the mouse button. SendMessageW returns only after the view has handled it, so the
// order can be read at once.
void NotifyHeaderClick(HWND window, int column, int button) {
    NMHEADERW notify{};
    notify.hdr.code = HDN_ITEMCLICKW;
    notify.hdr.idFrom = 0;
    notify.iItem = column;
    notify.iButton = button;
    SendMessageW(window, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&notify));
}

}  // namespace

TEST_P(HostedView, ShowsTheFolderItemsSortedWithTypesSizesAndIcons) {
    auto browser = TestShellBrowser::Make(GetParam());
    // Lives for the whole test, so the check at the end covers both views from creation to
    // destruction.
    MessageBoxAnswerer boxes;
    auto view = ViewOf(bucket.get());
    HWND window = Host(view.get(), browser.get());
    ASSERT_NE(window, nullptr);
    HWND list = Object(view.get())->ListWindow();
    ASSERT_NE(list, nullptr);

    wchar_t className[64] = {};
    GetClassNameW(window, className, 64);
    // The class name is spelled out again where a window without a view is created, further down.
    // A renamed class needs both places changed.
    EXPECT_STREQ(className, L"TarvenViewClass");
    EXPECT_EQ(GetParent(window), browser->Frame());
    EXPECT_EQ(GetDlgCtrlID(list), kViewListId);
    // The mask keeps only the bits that choose icon, report, small icon or list view, so other
    // style bits can change without failing this.
    EXPECT_EQ(GetWindowLongW(list, GWL_STYLE) & LVS_TYPEMASK, LVS_REPORT);
    HWND got = nullptr;
    EXPECT_EQ(view->GetWindow(&got), S_OK);
    EXPECT_EQ(got, window);

    // Folders first, each kind by name regardless of case; the type word, the size text and
    // the icon of the kind.
    EXPECT_EQ(Rows(list), (std::vector<Row>{{L"alpha", L"Folder", L"", 1},
                                            {L"zeta", L"Folder", L"", 1},
                                            {L"A.txt", L"File", L"1 KB", 3},
                                            {L"b.txt", L"File", L"1 KB", 3}}));
    // Exactly one request: showing the folder for the first time reads it once.
    EXPECT_EQ(companion.Requests(), (std::vector<std::wstring>{ListRequest(L"/$/bk/")}));

    // The columns and the shared image lists.
    const wchar_t* titles[] = {L"Name", L"Type", L"Size", L"Date modified"};
    // The same widths stand in kDefaultColumns below; a new default has to be entered in both.
    const int widths[] = {240, 120, 80, 140};
    for (int i = 0; i < 4; ++i) {
        wchar_t title[32] = {};
        LVCOLUMNW column{};
        // Only the fields named in the mask are filled in. The text goes to the buffer in pszText,
        // which has room for 31 characters and the terminator.
        column.mask = LVCF_TEXT | LVCF_WIDTH;
        column.pszText = title;
        column.cchTextMax = 32;
        ASSERT_TRUE(SendMessageW(list, LVM_GETCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column)));
        EXPECT_STREQ(title, titles[i]);
        EXPECT_EQ(column.cx, widths[i]);
    }
    // The handles are compared, not the pictures, so a list with its own copy of the icons would
    // fail here.
    EXPECT_EQ(reinterpret_cast<HIMAGELIST>(SendMessageW(list, LVM_GETIMAGELIST, LVSIL_SMALL, 0)),
              Module().ImageLists().Small());
    EXPECT_EQ(reinterpret_cast<HIMAGELIST>(SendMessageW(list, LVM_GETIMAGELIST, LVSIL_NORMAL, 0)),
              Module().ImageLists().Large());

    // The root shows buckets.
    auto rootView = ViewOf(root.get());
    // The bucket's view is still open in the first browser, so the root's view gets a browser of
    // its own.
    auto otherBrowser = TestShellBrowser::Make(GetParam());
    ASSERT_NE(Host(rootView.get(), otherBrowser.get()), nullptr);
    EXPECT_EQ(Rows(Object(rootView.get())->ListWindow()),
              (std::vector<Row>{{L"archive", L"Bucket", L"", 4}, {L"photos", L"Bucket", L"", 4}}));

    EXPECT_EQ(rootView->DestroyViewWindow(), S_OK);
    EXPECT_EQ(view->DestroyViewWindow(), S_OK);
    EXPECT_TRUE(boxes.Answered().empty()) << "no host flavour is a reason for a message box";
}

TEST_P(HostedView, ListsEmptyWhenTheFolderIsEmptyOrTheCompanionIsGone) {
    auto browser = TestShellBrowser::Make(GetParam());
    // Set before the view is hosted, so that the very first fill already finds an answer without
    // entries.
    SetListing(L"/$/bk/", Listing(L""));
    auto view = ViewOf(bucket.get());
    ASSERT_NE(Host(view.get(), browser.get()), nullptr);
    HWND list = Object(view.get())->ListWindow();
    EXPECT_TRUE(Rows(list).empty());

    // No companion at all: the window is still made, the list stays empty.
    companion.SetResponder(nullptr);
    MessageBoxAnswerer boxes;
    auto other = ViewOf(bucket.get());
    auto otherBrowser = TestShellBrowser::Make(GetParam());
    ASSERT_NE(Host(other.get(), otherBrowser.get()), nullptr);
    EXPECT_TRUE(Rows(Object(other.get())->ListWindow()).empty());
    // S_OK says that there was a list to refresh, not that the companion answered. After the
    // window is destroyed the same call gives E_FAIL, as the refresh test shows.
    EXPECT_EQ(view->Refresh(), S_OK);
    EXPECT_TRUE(Rows(list).empty());
    EXPECT_EQ(other->DestroyViewWindow(), S_OK);
    EXPECT_EQ(view->DestroyViewWindow(), S_OK);
}

TEST_P(HostedView, HeaderClicksSortByTheClickedColumnAndFlipOnTheSameOne) {
    auto browser = TestShellBrowser::Make(GetParam());
    // Two files of one size, to show that Size sorts by the number and not by the text.
    SetListing(L"/$/bk/", Listing(Entry(L"b.txt", L"2", L"5") + Entry(L"zeta", L"1") + Entry(L"A.txt", L"2", L"10") +
                                  Entry(L"alpha", L"1") + Entry(L"c.txt", L"2", L"200")));
    auto view = ViewOf(bucket.get());
    HWND window = Host(view.get(), browser.get());
    S3ShellView* object = Object(view.get());
    HWND list = object->ListWindow();
    ASSERT_EQ(Names(list), (std::vector<std::wstring>{L"alpha", L"zeta", L"A.txt", L"b.txt", L"c.txt"}));

    // The steps are one continuous run: each click starts from the column and direction the
    // previous one left. A click on a new column sorts ascending, a second click on it flips, so
    // moving or removing a step changes what the later ones must expect.
    const struct {
        const char* what;
        int column;
        std::vector<std::wstring> order;
    } steps[] = {
        // The list opens in ascending name order with the Name column as the last sort, so the
        // first click on Name sorts descending.
        {"Name", 0, {L"c.txt", L"b.txt", L"A.txt", L"zeta", L"alpha"}},
        {"Name again", 0, {L"alpha", L"zeta", L"A.txt", L"b.txt", L"c.txt"}},
        {"Type", 1, {L"alpha", L"zeta", L"A.txt", L"b.txt", L"c.txt"}},
        {"Type again", 1, {L"A.txt", L"b.txt", L"c.txt", L"alpha", L"zeta"}},
        // Ascending by size puts the larger first; the folders (size 0) come last.
        {"Size", 2, {L"c.txt", L"A.txt", L"b.txt", L"alpha", L"zeta"}},
    };
    for (const auto& step : steps) {
        ClickHeader(list, step.column);
        const std::vector<std::wstring> names = Names(list);
        // Equal keys may come in any order: compare only what the column decides.
        if (step.column == 1) {
            std::vector<std::wstring> kinds;
            for (const Row& row : Rows(list)) kinds.push_back(row.type);
            std::vector<std::wstring> expected;
            // The expected kind is derived from the name: a dot means a file, no dot a folder.
            // Names added to this listing have to keep to that.
            for (const auto& name : step.order) expected.push_back(name.find(L'.') == std::wstring::npos ? L"Folder" : L"File");
            EXPECT_EQ(kinds, expected) << step.what;
        } else if (step.column == 2) {
            // The three file sizes differ, so their order is fixed, while the two folders tie at 0
            // and are left out. Larger first gives 200, 10, 5, which is c, A, b. Compared as text
            // the digits would give 5, 200, 10, which is b, c, A.
            EXPECT_EQ(std::vector<std::wstring>(names.begin(), names.begin() + 3),
                      std::vector<std::wstring>(step.order.begin(), step.order.begin() + 3))
                << step.what;
        } else {
            EXPECT_EQ(names, step.order) << step.what;
        }
    }
    EXPECT_EQ(object->SortColumn(), 2);
    EXPECT_EQ(object->SortAscending(), TRUE);

    // Another button than the left one does not sort.
    const std::vector<std::wstring> before = Names(list);
    // Button 1 is the right one. The click goes to Name while the last sort was by Size, so if it
    // did sort, both the order and the sort column would change.
    NotifyHeaderClick(window, 0, 1);
    EXPECT_EQ(Names(list), before);
    EXPECT_EQ(object->SortColumn(), 2);

    // A refresh lists in ascending name order again and keeps the last header sort, so the
    // next click on Size flips to descending (smaller first).
    SendMessageW(window, WM_COMMAND, MAKEWPARAM(kViewRefreshCommand, 0), 0);
    // The rows are read only once the new listing is in; the command's return alone does not
    // promise that.
    ASSERT_TRUE(WaitUntilListed(view.get()));
    EXPECT_EQ(Names(list), (std::vector<std::wstring>{L"alpha", L"zeta", L"A.txt", L"b.txt", L"c.txt"}));
    ClickHeader(list, 2);
    const std::vector<std::wstring> descending = Names(list);
    // Smaller first now, so the folders with size 0 lead and the files 5, 10, 200 are the last
    // three: b, A, c.
    EXPECT_EQ(std::vector<std::wstring>(descending.end() - 3, descending.end()),
              (std::vector<std::wstring>{L"b.txt", L"A.txt", L"c.txt"}));
    EXPECT_EQ(object->SortAscending(), FALSE);
    EXPECT_EQ(view->DestroyViewWindow(), S_OK);
}

// The request count traces the whole test: 1 when the view is hosted, 2 after the command, 3 after
// the refresh of every view, still 3 when this view is left out, 4 after Refresh, and still 4
// after the Refresh that fails.
TEST_P(HostedView, RefreshCommandAndOpenViewsRefreshReList) {
    auto browser = TestShellBrowser::Make(GetParam());
    auto view = ViewOf(bucket.get());
    HWND window = Host(view.get(), browser.get());
    HWND list = Object(view.get())->ListWindow();
    // The folder alpha comes first before and after the refresh, so its name cannot show that the
    // list was built anew, but its pointer can. The pointer is kept for comparison only and must
    // not be read after the refresh.
    const LPCITEMIDLIST firstEntry = EntryPidl(list, 0);

    SetListing(L"/$/bk/", Listing(Entry(L"new.txt", L"2", L"1") + Entry(L"alpha", L"1")));
    EXPECT_EQ(SendMessageW(window, WM_COMMAND, MAKEWPARAM(kViewRefreshCommand, 0), 0), 0);
    ASSERT_TRUE(WaitUntilListed(view.get()));
    EXPECT_EQ(Names(list), (std::vector<std::wstring>{L"alpha", L"new.txt"}));
    EXPECT_NE(EntryPidl(list, 0), firstEntry);

    // The refresh of every open view reaches it inside the browser's frame.
    SetListing(L"/$/bk/", Listing(Entry(L"later", L"1")));
    // Null leaves no view out. Passing a view's window, as below, skips that view.
    RefreshOpenViews(nullptr);
    ASSERT_TRUE(WaitUntilListed(view.get()));
    EXPECT_EQ(Names(list), (std::vector<std::wstring>{L"later"}));
    RefreshOpenViews(window);
    EXPECT_EQ(companion.Requests().size(), 3u) << "the view left out is not refreshed";

    EXPECT_EQ(view->Refresh(), S_OK);
    ASSERT_TRUE(WaitUntilListed(view.get()));
    EXPECT_EQ(companion.Requests().size(), 4u);
    EXPECT_EQ(view->DestroyViewWindow(), S_OK);
    // Without a list, a refresh does nothing; the command still answers 0.
    EXPECT_EQ(view->Refresh(), E_FAIL);
    EXPECT_EQ(companion.Requests().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Browsers, HostedView, testing::Values(BrowserFlavour::Full, BrowserFlavour::WineLike),
                         [](const testing::TestParamInfo<BrowserFlavour>& info) {
                             // The test framework needs a distinct name of letters, digits and
                             // underscores for each parameter. A third flavour needs a name of its
                             // own here, since it would otherwise become a second "Wine".
                             return info.param == BrowserFlavour::Full ? "Windows" : "Wine";
                         });

// ---- view state ------------------------------------------------------------------------------

namespace {

// Little-endian 32-bit values, as the view state holds them.
std::vector<BYTE> StateBytes(std::initializer_list<DWORD> values) {
    std::vector<BYTE> bytes;
    // The low byte goes first, with shifts of 0, 8, 16 and 24: 300 is 0x12C and becomes 2C 01 00
    // 00.
    for (DWORD v : values)
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<BYTE>(v >> shift));
    return bytes;
}

using Columns = std::vector<S3ShellView::ViewColumn>;
// Pairs of column number and width, in the order shown. The view also falls back to these when a
// saved state has no usable columns.
const Columns kDefaultColumns = {{0, 240}, {1, 120}, {2, 80}, {3, 140}};

}  // namespace

TEST_F(ViewTest, ViewStateRoundTripsTheViewModeAndTheColumnsAndStillReadsTheModeOnlyState) {
    auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
    auto view = ViewOf(bucket.get());
    Host(view.get(), browser.get(), FVM_LIST, FWF_SHOWSELALWAYS);
    FOLDERSETTINGS settings{};
    EXPECT_EQ(view->GetCurrentInfo(&settings), S_OK);
    EXPECT_EQ(settings.ViewMode, static_cast<UINT>(FVM_LIST)) << "no state saved yet";
    EXPECT_EQ(settings.fFlags, static_cast<UINT>(FWF_SHOWSELALWAYS));
    EXPECT_EQ(Object(view.get())->CurrentColumns(), kDefaultColumns);
    // The user hides Type and widens Name; the state keeps both.
    HWND list = Object(view.get())->ListWindow();
    Object(view.get())->ToggleColumn(SortByType);
    // Name is the first column with or without Type, so index 0 still means Name after the hiding.
    // Indexes of the columns behind Type would have moved.
    SendMessageW(list, LVM_SETCOLUMNWIDTH, 0, 300);
    EXPECT_EQ(view->SaveViewState(), S_OK);
    const std::vector<BYTE> written = browser->WrittenViewState();
    // The values are 2 where the mode-only state has 1, the view mode, the number of columns, then
    // a number and width for each. Type is missing because it is hidden, and Size and Date
    // modified keep their numbers 2 and 3 although they are now second and third in the list.
    EXPECT_EQ(written, StateBytes({2, FVM_LIST, 3, 0, 300, 2, 80, 3, 140}));
    EXPECT_EQ(view->DestroyViewWindow(), S_OK);

    // The next view of the folder reports the saved mode, not the one Explorer passes in, and
    // shows the saved columns. The list itself is in report view either way.
    const struct {
        const char* what;
        std::vector<BYTE> state;
        // The mode is 7 where the state holds a complete mode value, even if its columns are bad.
        // The cut state has five bytes, the first value and one byte of the mode, so the FVM_ICON
        // passed to Host stays.
        UINT expected;
        // Saved columns are taken all or not at all. With an unknown column, the record {0, 100}
        // is good by itself, yet Name still comes back with its default 240 because the record
        // after it is not.
        Columns columns;
    } cases[] = {
        {"the saved state", written, FVM_LIST, {{0, 300}, {2, 80}, {3, 140}}},
        {"the mode-only state of earlier versions", StateBytes({1, 7}), 7, kDefaultColumns},
        {"columns in another order", StateBytes({2, 7, 2, 0, 100, 3, 90}), 7, {{0, 100}, {3, 90}}},
        {"a cut state keeps Explorer's mode", {1, 0, 0, 0, 0x07}, FVM_ICON, kDefaultColumns},
        {"an empty state", {}, FVM_ICON, kDefaultColumns},
        // Column records the view never writes leave the columns as they come by default.
        {"a cut column record", StateBytes({2, 7, 2, 0, 100, 3}), 7, kDefaultColumns},
        {"Name not first", StateBytes({2, 7, 2, 1, 100, 0, 90}), 7, kDefaultColumns},
        {"an unknown column", StateBytes({2, 7, 2, 0, 100, 9, 90}), 7, kDefaultColumns},
        {"a repeated column", StateBytes({2, 7, 3, 0, 100, 2, 90, 2, 90}), 7, kDefaultColumns},
        {"an absurd width", StateBytes({2, 7, 1, 0, 0x7FFFFFFF}), 7, kDefaultColumns},
        {"too many columns", StateBytes({2, 7, 5000}), 7, kDefaultColumns},
    };
    for (const auto& c : cases) {
        // Stored before Host, because each new view picks up the state while it is being hosted.
        browser->StoreViewState(c.state);
        auto next = ViewOf(bucket.get());
        // FVM_ICON differs from the saved FVM_LIST and from 7, so the reported mode shows whether
        // it came from the state or from the host.
        Host(next.get(), browser.get(), FVM_ICON);
        EXPECT_EQ(next->GetCurrentInfo(&settings), S_OK);
        EXPECT_EQ(settings.ViewMode, c.expected) << c.what;
        EXPECT_EQ(GetWindowLongW(Object(next.get())->ListWindow(), GWL_STYLE) & LVS_TYPEMASK, LVS_REPORT) << c.what;
        EXPECT_EQ(Object(next.get())->CurrentColumns(), c.columns) << c.what;
        HWND header = reinterpret_cast<HWND>(SendMessageW(Object(next.get())->ListWindow(), LVM_GETHEADER, 0, 0));
        // CurrentColumns tells what the view believes; the header's item count shows that the list
        // really has that many columns.
        EXPECT_EQ(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0), static_cast<LRESULT>(c.columns.size())) << c.what;
        EXPECT_EQ(next->DestroyViewWindow(), S_OK);
    }

    // Wine's Explorer has no stream: nothing is read or written, and nothing fails.
    auto wine = TestShellBrowser::Make(BrowserFlavour::WineLike);
    auto other = ViewOf(bucket.get());
    Host(other.get(), wine.get(), FVM_SMALLICON);
    EXPECT_EQ(other->SaveViewState(), S_OK);
    EXPECT_EQ(other->GetCurrentInfo(&settings), S_OK);
    EXPECT_EQ(settings.ViewMode, static_cast<UINT>(FVM_SMALLICON));
    EXPECT_TRUE(wine->WrittenViewState().empty());
    EXPECT_EQ(other->DestroyViewWindow(), S_OK);
}

// ---- lifetime ------------------------------------------------------------------------------

TEST_F(ViewTest, DestroyViewWindowReleasesTheWindowTheBrowserAndTheDropTarget) {
    auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
    // The count before any view is hosted. A hosted view holds the browser, and each later check
    // wants exactly this number back, so a reference too many or too few shows.
    const ULONG browserRefs = browser->RefCount();
    {
        auto view = ViewOf(bucket.get());
        HWND window = Host(view.get(), browser.get());
        HWND list = Object(view.get())->ListWindow();
        EXPECT_GT(browser->RefCount(), browserRefs);
        // The folder's drop target is registered on the list: a second registration is refused.
        com_ptr<IDropTarget> another;
        // A second drop target from the same folder, needed only to try the registration. It is
        // released with the scope, before the module's locks are counted.
        ASSERT_EQ(bucket->CreateViewObject(nullptr, IID_IDropTarget, another.put_void()), S_OK);
        EXPECT_EQ(RegisterDragDrop(list, another.get()), DRAGDROP_E_ALREADYREGISTERED);
        // Gives the destruction something to undo. Without it the checks for the deactivated state
        // and the missing menu would pass on a view that was never active.
        EXPECT_EQ(view->UIActivate(SVUIA_ACTIVATE_FOCUS), S_OK);

        EXPECT_EQ(view->DestroyViewWindow(), S_OK);
        EXPECT_FALSE(IsWindow(window));
        EXPECT_FALSE(IsWindow(list));
        // The view object still exists here, so DestroyViewWindow itself has to let go of the
        // browser, not the view's last release.
        EXPECT_EQ(browser->RefCount(), browserRefs);
        EXPECT_EQ(Object(view.get())->UIState(), static_cast<UINT>(SVUIA_DEACTIVATE));
        EXPECT_EQ(Object(view.get())->MergedMenu(), nullptr);
        // Starts as a non-null value, so the null afterwards proves that GetWindow clears the
        // result when it fails.
        HWND none = reinterpret_cast<HWND>(1);
        EXPECT_EQ(view->GetWindow(&none), E_FAIL);
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(view->DestroyViewWindow(), E_FAIL) << "a second time finds nothing to destroy";
    }
    // Counted after the scope has released its pointers. The same figure is expected after each of
    // the three ways a view can end in this test.
    EXPECT_EQ(Module().LockCount(), baseLocks + 2) << "the view, its drop target and its enumerator are gone";

    // A host that only releases the view takes the window down with it.
    HWND left = nullptr;
    {
        auto view = ViewOf(bucket.get());
        left = Host(view.get(), browser.get());
        ASSERT_TRUE(IsWindow(left));
    }
    EXPECT_FALSE(IsWindow(left));
    EXPECT_EQ(browser->RefCount(), browserRefs);
    EXPECT_EQ(Module().LockCount(), baseLocks + 2);

    // The host destroying its frame first frees the entries and revokes the drop target.
    {
        // Uses a browser of its own, because its frame is destroyed and could not host another
        // view.
        auto host = TestShellBrowser::Make(BrowserFlavour::WineLike);
        auto view = ViewOf(bucket.get());
        HWND window = Host(view.get(), host.get());
        // Destroying the frame destroys its child windows too, so the view loses its window while
        // the test still holds the object. DestroyViewWindow then has nothing left to destroy and
        // answers E_FAIL.
        DestroyWindow(host->Frame());
        EXPECT_FALSE(IsWindow(window));
        EXPECT_EQ(view->DestroyViewWindow(), E_FAIL);
    }
    EXPECT_EQ(Module().LockCount(), baseLocks + 2);
}

TEST_F(ViewTest, ServesItsInterfacesAndAnswersTheOperationsItDoesNotOffer) {
    auto view = ViewOf(bucket.get());
    com_ptr<IOleWindow> window;
    EXPECT_EQ(view->QueryInterface(IID_IOleWindow, window.put_void()), S_OK);
    // IShellView derives from IOleWindow, so both requests should give the same pointer.
    EXPECT_EQ(static_cast<void*>(window.get()), static_cast<void*>(view.get()));
    com_ptr<INameSpaceTreeControlDropHandler> handler;
    EXPECT_EQ(view->QueryInterface(__uuidof(INameSpaceTreeControlDropHandler), handler.put_void()), S_OK);
    com_ptr<IUnknown> other;
    EXPECT_EQ(view->QueryInterface(IID_IShellFolder, other.put_void()), E_NOINTERFACE);
    EXPECT_EQ(view->QueryInterface(IID_IShellView2, other.put_void()), E_NOINTERFACE);

    // S_FALSE tells the host that the view did not use the key, so the host goes on handling it.
    EXPECT_EQ(view->TranslateAccelerator(nullptr), S_FALSE);
    EXPECT_EQ(view->ContextSensitiveHelp(TRUE), E_NOTIMPL);
    EXPECT_EQ(view->EnableModeless(TRUE), E_NOTIMPL);
    EXPECT_EQ(view->AddPropertySheetPages(0, nullptr, 0), E_NOTIMPL);
    EXPECT_EQ(view->SelectItem(nullptr, SVSI_SELECT), E_NOTIMPL);

    // GetItemObject never gives an object; only IDropSource shows its box first.
    MessageBoxAnswerer boxes;
    // IDropSource is one of four interfaces asked for, so exactly one box after the loop also
    // proves that the other three showed none.
    for (REFIID riid : {IID_IContextMenu, IID_IDataObject, IID_IDropSource, IID_IUnknown}) {
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(view->GetItemObject(SVGIO_SELECTION, riid, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
    ASSERT_EQ(boxes.Answered().size(), 1u);
    EXPECT_EQ(boxes.Answered()[0].caption, L"NSE");
    EXPECT_EQ(boxes.Answered()[0].text, L"S3ShellView::GetItemObject  IID_IDropSource");
}

TEST_F(ViewTest, ClassObjectMakesViewsWithoutAFolderAndAggregates) {
    EnsureModule();
    MessageBoxAnswerer boxes;
    {
        com_ptr<IShellView> view;
        ASSERT_EQ(S3ShellView::CreateInstance(nullptr, IID_IShellView, view.put_void()), S_OK);
        auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
        FOLDERSETTINGS settings{FVM_DETAILS, 0};
        RECT area = browser->ViewRect();
        HWND window = reinterpret_cast<HWND>(1);
        // A view made by the class object has no folder, so creating its window fails and shows
        // the box checked at the end. With no window made, DestroyViewWindow fails as well.
        EXPECT_EQ(view->CreateViewWindow(nullptr, &settings, browser.get(), &area, &window), E_FAIL);
        EXPECT_EQ(view->DestroyViewWindow(), E_FAIL);
    }
    // An outer object gets the inner unknown; the view's interfaces delegate to the outer one.
    struct Outer : IUnknown {
        ULONG refs = 1;
        com_ptr<IUnknown> inner;
        // The outer object answers only for IUnknown and passes the rest to the inner one. COM
        // needs a single IUnknown for the whole aggregate; handing that request to the inner
        // object would expose a second identity.
        IFACEMETHODIMP QueryInterface(REFIID riid, void** ppv) noexcept override {
            if (IsEqualIID(riid, IID_IUnknown)) {
                *ppv = this;
                AddRef();
                return S_OK;
            }
            return inner->QueryInterface(riid, ppv);
        }
        IFACEMETHODIMP_(ULONG) AddRef() noexcept override { return ++refs; }
        // Only counts and never deletes, since the object lives on the stack.
        IFACEMETHODIMP_(ULONG) Release() noexcept override { return --refs; }
    } outer;
    void* bad = reinterpret_cast<void*>(1);
    // An aggregated object may be asked only for IUnknown at creation, because the outer object
    // needs the inner one's own, non-delegating IUnknown. Another interface is refused and the
    // result cleared.
    EXPECT_EQ(S3ShellView::CreateInstance(&outer, IID_IShellView, &bad), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(bad, nullptr);
    ASSERT_EQ(S3ShellView::CreateInstance(&outer, IID_IUnknown, outer.inner.put_void()), S_OK);
    com_ptr<IShellView> view;
    ASSERT_EQ(outer.inner->QueryInterface(IID_IShellView, view.put_void()), S_OK);
    // One reference is the test's own and one is the view pointer's. The inner pointer does not
    // count here, because it keeps the view alive through the view's own count.
    EXPECT_EQ(outer.refs, 2u) << "the view's reference is the outer object's";
    com_ptr<IUnknown> controlling;
    EXPECT_EQ(view->QueryInterface(IID_IUnknown, controlling.put_void()), S_OK);
    EXPECT_EQ(controlling.get(), static_cast<IUnknown*>(&outer));
    controlling.reset();
    // Has to go before inner: the interface belongs to the inner object, and releasing it after
    // that object is gone would touch freed memory. With controlling reset as well, the outer
    // count falls from 3 to 1.
    view.reset();
    EXPECT_EQ(outer.refs, 1u);
    outer.inner.reset();

    ASSERT_EQ(boxes.Answered().size(), 1u);
    EXPECT_EQ(boxes.Answered()[0].caption, L"NSF");
    EXPECT_EQ(boxes.Answered()[0].text, L"S3ShellView::CreateViewWindow() m_pFolder==NULL");
}

TEST_F(ViewTest, DiagnosticBoxesForAViewWithoutFolderAndForTheTreeDropHandler) {
    MessageBoxAnswerer boxes;
    S3ShellView* raw = nullptr;
    ASSERT_EQ(S3ShellView::Create(&raw), S_OK);
    com_ptr<S3ShellView> view = com_ptr<S3ShellView>::copy(raw);
    EXPECT_EQ(view->_Init(nullptr, nullptr), E_FAIL);

    // The box texts are compared whole, so the number of asterisks has to match exactly.
    const std::wstring stars(97, L'*');
    DWORD effect = 0;
    // The six drop handler methods accept null arguments, answer S_OK and each show the same box,
    // which accounts for the six equal entries in the expected list.
    EXPECT_EQ(view->OnDragEnter(nullptr, nullptr, FALSE, 0, &effect), S_OK);
    EXPECT_EQ(view->OnDragOver(nullptr, nullptr, 0, &effect), S_OK);
    EXPECT_EQ(view->OnDragPosition(nullptr, nullptr, 0, 0), S_OK);
    EXPECT_EQ(view->OnDrop(nullptr, nullptr, 0, 0, &effect), S_OK);
    EXPECT_EQ(view->OnDropPosition(nullptr, nullptr, 0, 0), S_OK);
    EXPECT_EQ(view->OnDragLeave(nullptr), S_OK);

    // A window of the view's class without a view is refused at creation, with no box.
    auto host = ViewOf(bucket.get());
    auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
    HWND window = Host(host.get(), browser.get());
    EXPECT_EQ(CreateWindowExW(0, L"TarvenViewClass", nullptr, WS_CHILD, 0, 0, 1, 1, browser->Frame(), nullptr,
                              Module().Instance(), nullptr),
              nullptr);
    // The tree view's begin-drag reaching the view window.
    NMTREEVIEWW tree{};
    // Only the code is set and the sender's id stays 0, so the view has to recognise this
    // notification by its code alone.
    tree.hdr.code = TVN_BEGINDRAGW;
    EXPECT_EQ(SendMessageW(window, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&tree)), 0);
    EXPECT_EQ(host->DestroyViewWindow(), S_OK);

    std::vector<std::wstring> texts;
    // Caption and text are joined, so that one comparison covers both along with the number and
    // order of the boxes. The refused window would show up as an extra entry between the last drag
    // box and the tree's.
    for (const auto& box : boxes.Answered()) texts.push_back(box.caption + L"|" + box.text);
    const std::wstring drag = L"NSE|S3ShellView::Drag proc activated " + stars;
    EXPECT_EQ(texts, (std::vector<std::wstring>{L"NSF|S3ShellView::_Init() pFolder==NULL", drag, drag, drag, drag,
                                                drag, drag,
                                                L"NSE|S3ShellView::OnTreeBeginDrag  activated " + stars}));
}
