// The item context menu: what it inserts into a real menu, the commands it runs by offset and by
// verb (against the fake companion, with the real message boxes answered), the texts it names
// for Explorer, and its set-up and release.
#include "link/Background.h"
#include "ui/ContextMenu.h"

#include "folder/FolderFixture.h"
#include "link/PipeClient.h"
#include "support/FakeCompanion.h"
#include "support/MessageBoxAnswerer.h"
#include "support/TraceCatcher.h"
#include "support/ViewStandIns.h"

#include <algorithm>
#include <cstring>
#include <functional>

using namespace tarven;
using namespace tarven::test;

namespace {

// The reply the tests script for a command that succeeds.
constexpr wchar_t kOk[] = L"<Results><Summary>ok</Summary></Results>";

// A popup menu that is not attached to a window is not freed by the system, so the tests own
// theirs through unique_menu.
struct MenuDestroyer {
    void operator()(HMENU menu) const noexcept { DestroyMenu(menu); }
};
using unique_menu = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDestroyer>;

// The identifier is the one in the menu, idCmdFirst plus the command's offset, and the text keeps
// its ampersand, so a comparison covers both.
struct MenuEntry {
    UINT id;
    std::wstring text;
    bool operator==(const MenuEntry&) const = default;
};

// Lets a failed comparison print readable entries; a wide string cannot be written to a narrow
// stream directly, hence PrintToString.
std::ostream& operator<<(std::ostream& out, const MenuEntry& entry) {
    return out << entry.id << ":" << testing::PrintToString(entry.text);
}

// The items of a menu as the user sees them, in order.
std::vector<MenuEntry> ReadMenu(HMENU menu) {
    std::vector<MenuEntry> entries;
    const int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        wchar_t text[128] = {};
        // Built anew for each item because GetMenuItemInfoW writes the text's length back into
        // cch, which would shrink the buffer size seen by the next call.
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_ID | MIIM_STRING;
        info.dwTypeData = text;
        info.cch = 128;
        GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info);
        entries.push_back({info.wID, text});
    }
    return entries;
}

// The default item's position, or -1.
int DefaultPosition(HMENU menu) { return static_cast<int>(GetMenuDefaultItem(menu, TRUE, 0)); }

// Builds the exact request for a command on several items: one PC block with an empty directory,
// then one S3 block per name in selection order. The names are full paths, such as
// /$/bk/docs/x.txt, and the directory is repeated in each block.
std::wstring ItemListRequest(const std::wstring& command, const std::wstring& dir,
                             const std::vector<std::wstring>& names) {
    std::wstring text = L"<TarvenNSE><Command>" + command +
                        L"</Command><Details><Loc>PC</Loc><CurrentDir></CurrentDir></Details>";
    for (const auto& name : names)
        text += L"<Details><Loc>S3</Loc><CurrentDir>" + dir + L"</CurrentDir><Name>" + name + L"</Name></Details>";
    return text + L"</TarvenNSE>";
}

// The same form with the asking window first, as S3Properties and S3CopyLink carry it.
std::wstring OwnedRequest(const std::wstring& command, HWND owner, const std::wstring& dir,
                          const std::vector<std::wstring>& names) {
    std::wstring text = ItemListRequest(command, dir, names);
    const size_t at = text.find(L"</Command>") + 10;
    return text.insert(at, L"<Owner>" + std::to_wstring(reinterpret_cast<uintptr_t>(owner)) + L"</Owner>");
}

// A verb pointer whose high part is zero is read as a command offset. The offset counts from
// idCmdFirst, so it is not the identifier stored in the menu.
HRESULT InvokeOffset(IContextMenu* menu, UINT offset) {
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof info;
    info.lpVerb = MAKEINTRESOURCEA(offset);
    info.nShow = SW_SHOWNORMAL;
    return menu->InvokeCommand(&info);
}

// A verb in the basic structure: the narrow text is the verb.
HRESULT InvokeNarrow(IContextMenu* menu, const char* verb) {
    CMINVOKECOMMANDINFO info{};
    // The basic size tells the menu that no wide fields follow, so it has to work from the narrow
    // verb.
    info.cbSize = sizeof info;
    info.lpVerb = verb;
    return menu->InvokeCommand(&info);
}

// A verb in the extended structure, both texts given as Explorer does; `unicode` sets
// CMIC_MASK_UNICODE, without which the wide text is not the caller's verb.
HRESULT InvokeExtended(IContextMenu* menu, const char* narrow, const wchar_t* wide, bool unicode = true) {
    CMINVOKECOMMANDINFOEX info{};
    // The full size announces the extended structure; the cast below is valid because that
    // structure begins with the same fields as the basic one.
    info.cbSize = sizeof info;
    info.fMask = unicode ? CMIC_MASK_UNICODE : 0;
    info.lpVerb = narrow;
    info.lpVerbW = wide;
    return menu->InvokeCommand(reinterpret_cast<CMINVOKECOMMANDINFO*>(&info));
}

// Gives each test two owner windows, one of Explorer's class and one of the view's class, and a
// file and a folder to select. It also checks after each test that the module's lock count is back
// where it started, so a menu or a thread that stays behind makes the test fail.
class ContextMenuTest : public FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        // Read after the base set-up, so locks taken there are in both readings and cancel out.
        locksBefore = Module().LockCount();
        frame = windows.Frame(L"ExplorerWClass");
        view = windows.Child(frame, L"TarvenViewClass");
        x = MakeFile(L"x.txt");
        old = MakeFolder(L"old");
    }
    void TearDown() override {
        // Commands end in the background; their threads hold the module until they are done.
        EXPECT_TRUE(WaitForBackgroundWork(20000));
        // Compared after the wait, since a running command would still be counted, and before the
        // base tear-down, which could change the number.
        EXPECT_EQ(Module().LockCount(), locksBefore) << "a menu was not released";
        FolderTest::TearDown();
    }

    // Makes a menu that is ready for use. An empty selection goes in as a null pointer with count
    // 0, which asks for the background menu; SetUpFailures shows that a null pointer with another
    // count is refused.
    com_ptr<CContextMenu> NewMenu(S3NSEFolder* folder, HWND owner, std::vector<LPCITEMIDLIST> selection) {
        CContextMenu* raw = nullptr;
        EXPECT_EQ(CContextMenu::Create(&raw), S_OK);
        // Create returns the object without a reference held for the caller. The one taken here is
        // what keeps the menu alive, and dropping it brings the final release.
        com_ptr<CContextMenu> menu = com_ptr<CContextMenu>::copy(raw);
        EXPECT_EQ(menu->_Init(folder, owner, selection.empty() ? nullptr : selection.data(),
                              static_cast<UINT>(selection.size())),
                  S_OK);
        return menu;
    }

    long locksBefore = 0;
    ViewStandIns windows;
    HWND frame = nullptr;
    HWND view = nullptr;
    unique_pidl x, old;
};

// Separators read as {0, ""}. Identifiers are 1 + the offset.
const MenuEntry kSeparatorEntry = {0, L""};
const std::vector<MenuEntry> kBackground = {{1 + 15, L"&Paste"},
                                            kSeparatorEntry,
                                            {1 + 1, L"&New Bucket / Folder"},
                                            {1 + 5, L"&External Bucket"},
                                            {1 + 7, L"&Cloud Front"},
                                            kSeparatorEntry,
                                            {1 + 0, L"&Properties"}};
// A selection of files only: Open (the default) and Open with first.
const std::vector<MenuEntry> kFiles = {{1 + 11, L"&Open"}, {1 + 12, L"Open &with\x2026"}, kSeparatorEntry};
// Explorer's order: the clipboard, then Delete and Rename, then the extension's own, Properties last.
std::vector<MenuEntry> SelectionItems(bool withPaste) {
    std::vector<MenuEntry> items = {{1 + 13, L"Cu&t"}, {1 + 14, L"&Copy"}};
    if (withPaste) items.push_back({1 + 15, L"&Paste"});
    const std::vector<MenuEntry> rest = {kSeparatorEntry,
                                         {1 + 2, L"&Delete"},
                                         {1 + 16, L"Rena&me"},
                                         kSeparatorEntry,
                                         {1 + 3, L"&Read ACL"},
                                         {1 + 4, L"&Set ACL"},
                                         {1 + 5, L"&External Bucket"},
                                         {1 + 9, L"D&isplay"},
                                         {1 + 6, L"S&ynchronize"},
                                         {1 + 7, L"&Cloud Front"},
                                         kSeparatorEntry,
                                         {1 + 0, L"&Properties"}};
    items.insert(items.end(), rest.begin(), rest.end());
    return items;
}
const std::vector<MenuEntry> kSelection = SelectionItems(false);
constexpr HRESULT kIdCount = MAKE_HRESULT(SEVERITY_SUCCESS, 0, 18);

// Whether the item with this identifier is greyed.
bool Greyed(HMENU menu, UINT id) { return (GetMenuState(menu, id, MF_BYCOMMAND) & MF_GRAYED) != 0; }

void EmptyTheClipboard() {
    if (OpenClipboard(nullptr)) {
        EmptyClipboard();
        CloseClipboard();
    }
}

}  // namespace

TEST_F(ContextMenuTest, InsertsTheBackgroundOrTheSelectionItemsWhateverTheItemsAre) {
    unique_pidl file2 = MakeFile(L"y.txt");
    std::vector<MenuEntry> filesThenSelection = kFiles;
    filesThenSelection.insert(filesThenSelection.end(), kSelection.begin(), kSelection.end());
    const std::vector<MenuEntry> oneContainer = SelectionItems(true);
    const struct {
        const char* name;
        S3NSEFolder* folder;
        std::vector<LPCITEMIDLIST> selection;
        const std::vector<MenuEntry>& expected;
        int defaultPosition;
        std::vector<UINT> greyed;   // with an empty clipboard
    } cases[] = {
        {"root background", root.get(), {}, kBackground, 2, {1 + 15}},
        {"folder background", docs.get(), {}, kBackground, 2, {1 + 15}},
        // A bucket is neither cut nor renamed; a bucket or folder takes a paste.
        {"a bucket at the root", root.get(), {bucketItem.get()}, oneContainer, -1, {1 + 13, 1 + 15, 1 + 16}},
        {"a folder", docs.get(), {old.get()}, oneContainer, -1, {1 + 15}},
        {"one file", docs.get(), {x.get()}, filesThenSelection, 0, {}},
        {"two files", docs.get(), {x.get(), file2.get()}, filesThenSelection, 0, {1 + 16}},
        {"files and a folder", docs.get(), {x.get(), file2.get(), old.get()}, kSelection, -1, {1 + 16}},
    };
    EmptyTheClipboard();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        com_ptr<CContextMenu> menu = NewMenu(c.folder, nullptr, c.selection);
        unique_menu popup(CreatePopupMenu());
        EXPECT_EQ(menu->QueryContextMenu(popup.get(), 0, 1, 100, CMF_NORMAL), kIdCount);
        EXPECT_EQ(ReadMenu(popup.get()), c.expected);
        EXPECT_EQ(DefaultPosition(popup.get()), c.defaultPosition);   // Open, New Bucket / Folder, or none
        for (const MenuEntry& entry : c.expected) {
            if (entry.id == 0) continue;
            const bool greyed = std::find(c.greyed.begin(), c.greyed.end(), entry.id) != c.greyed.end();
            EXPECT_EQ(Greyed(popup.get(), entry.id), greyed) << testing::PrintToString(entry.text);
        }
    }
}

TEST_F(ContextMenuTest, PasteIsOfferedOnceTheClipboardHoldsFilesOrItems) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(DROPFILES) + 4 * sizeof(wchar_t));
    static_cast<DROPFILES*>(GlobalLock(block))->pFiles = sizeof(DROPFILES);
    GlobalUnlock(block);
    SetClipboardData(CF_HDROP, block);
    CloseClipboard();
    for (auto* folder : {root.get(), docs.get()}) {
        com_ptr<CContextMenu> menu = NewMenu(folder, nullptr, {});
        unique_menu popup(CreatePopupMenu());
        ASSERT_EQ(menu->QueryContextMenu(popup.get(), 0, 1, 100, CMF_NORMAL), kIdCount);
        EXPECT_FALSE(Greyed(popup.get(), 1 + 15));
    }
    EmptyTheClipboard();
}

TEST_F(ContextMenuTest, InsertedBelowTheHostsItemsLeavesTheHostsFirstItemTheDefault) {
    com_ptr<CContextMenu> menu = NewMenu(docs.get(), nullptr, {old.get()});
    unique_menu popup(CreatePopupMenu());
    AppendMenuW(popup.get(), MF_STRING, 500, L"&Open");
    AppendMenuW(popup.get(), MF_STRING, 501, L"Host's last");
    EXPECT_EQ(menu->QueryContextMenu(popup.get(), 1, 30, 60, CMF_NORMAL), kIdCount);
    std::vector<MenuEntry> expected = {{500, L"&Open"}};
    for (MenuEntry entry : SelectionItems(true)) {
        if (entry.id) entry.id += 29;
        expected.push_back(entry);
    }
    expected.push_back({501, L"Host's last"});
    EXPECT_EQ(ReadMenu(popup.get()), expected);
    EXPECT_EQ(DefaultPosition(popup.get()), 0);

    // Position -1: appended, in order, after the host's items.
    com_ptr<CContextMenu> background = NewMenu(docs.get(), nullptr, {});
    unique_menu host(CreatePopupMenu());
    AppendMenuW(host.get(), MF_STRING, 500, L"&Open");
    EXPECT_EQ(background->QueryContextMenu(host.get(), static_cast<UINT>(-1), 1, 100, CMF_NORMAL), kIdCount);
    std::vector<MenuEntry> appended = {{500, L"&Open"}};
    appended.insert(appended.end(), kBackground.begin(), kBackground.end());
    EXPECT_EQ(ReadMenu(host.get()), appended);
}

TEST_F(ContextMenuTest, RefusesTooFewCommandIdentifiersAndInsertsNothing) {
    com_ptr<CContextMenu> menu = NewMenu(docs.get(), nullptr, {});
    const struct {
        UINT first, last;
        bool inserts;
    } cases[] = {
        {1, 18, false},                   // 18 is not greater than 1 + 17, the highest offset
        {1, 19, true},
        {1, 1, false},
        {0xFFFFFFF8u, 0xFFFFFFFFu, false},   // first + 10 goes past the top of the range
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << ".." << c.last);
        MessageBoxAnswerer answerer(IDOK);
        unique_menu popup(CreatePopupMenu());
        const HRESULT hr = menu->QueryContextMenu(popup.get(), 0, c.first, c.last, CMF_NORMAL);
        if (c.inserts) {
            EXPECT_EQ(hr, kIdCount);
            EXPECT_EQ(GetMenuItemCount(popup.get()), 7);
            EXPECT_TRUE(answerer.Answered().empty());
        } else {
            EXPECT_EQ(hr, E_FAIL);
            EXPECT_EQ(GetMenuItemCount(popup.get()), 0);
            ASSERT_EQ(answerer.Answered().size(), 1u);
            EXPECT_EQ(answerer.Answered()[0].text, L"CContextMenu::QueryContextMenu() idCmdLast>idCmdFirst+IDM_LAST");
            EXPECT_EQ(answerer.Answered()[0].caption, L"NSF");
        }
    }
}

TEST_F(ContextMenuTest, ChosenItemsRunTheirCommandForTheMenusSelection) {
    com_ptr<CContextMenu> menu = NewMenu(docs.get(), view, {x.get(), old.get()});
    unique_menu popup(CreatePopupMenu());
    ASSERT_EQ(menu->QueryContextMenu(popup.get(), 0, 1, 100, CMF_NORMAL), kIdCount);
    const std::wstring dir = L"/$/bk/docs/";
    const std::vector<std::wstring> names = {L"/$/bk/docs/x.txt", L"/$/bk/docs/old"};
    const struct {
        const wchar_t* text;
        std::wstring request;
    } cases[] = {
        {L"&Set ACL", ItemListRequest(L"S3WriteACL", dir, names)},
        {L"&External Bucket", ItemListRequest(L"S3ExternalBuckets", dir, names)},
        {L"&Cloud Front", ItemListRequest(L"S3CloudFront", dir, names)},
        {L"D&isplay", ItemListRequest(L"S3Display", dir, names)},
        // The companion's window is owned by the Explorer window around the view.
        {L"&Properties", OwnedRequest(L"S3Properties", GetAncestor(view, GA_ROOT), dir, names)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        UINT chosen = 0;
        for (const auto& entry : ReadMenu(popup.get()))
            if (entry.text == c.text) chosen = entry.id;
        ASSERT_NE(chosen, 0u);
        FakeCompanion companion;
        companion.Script(FakeReply::Answer(kOk));
        // As the view does: the chosen identifier minus idCmdFirst.
        EXPECT_EQ(InvokeOffset(menu.get(), chosen - 1), S_OK);
        ASSERT_TRUE(companion.WaitForExchanges(1));
        EXPECT_EQ(companion.Requests(), std::vector<std::wstring>{c.request});
    }
}

TEST_F(ContextMenuTest, VerbsAreMatchedExactlyWhetherOrNotTheMenuShowsThem) {
    com_ptr<CContextMenu> menu = NewMenu(docs.get(), nullptr, {old.get()});
    const std::wstring synch = ItemListRequest(L"Synch", L"/$/bk/docs/", {L"/$/bk/docs/old"});
    const std::wstring display = ItemListRequest(L"S3Display", L"/$/bk/docs/", {L"/$/bk/docs/old"});
    // No owner window was given to the menu: the request names none.
    const std::wstring properties = OwnedRequest(L"S3Properties", nullptr, L"/$/bk/docs/", {L"/$/bk/docs/old"});
    const std::wstring link = OwnedRequest(L"S3CopyLink", nullptr, L"/$/bk/docs/", {L"/$/bk/docs/old"});
    const struct {
        const char* name;
        std::function<HRESULT()> invoke;
        HRESULT expected;
        std::vector<std::wstring> requests;
    } cases[] = {
        {"Synchronize (no item shows it)", [&] { return InvokeNarrow(menu.get(), "Synchronize"); }, S_OK, {synch}},
        {"Synchronize, wide", [&] { return InvokeExtended(menu.get(), "Synchronize", L"Synchronize"); }, S_OK, {synch}},
        {"Properties", [&] { return InvokeNarrow(menu.get(), "Properties"); }, S_OK, {properties}},
        {"the shell's properties", [&] { return InvokeExtended(menu.get(), "properties", L"properties"); }, S_OK, {properties}},
        {"Copy link", [&] { return InvokeNarrow(menu.get(), "copylink"); }, S_OK, {link}},
        {"offset 17", [&] { return InvokeOffset(menu.get(), 17); }, S_OK, {link}},
        {"offset 18", [&] { return InvokeOffset(menu.get(), 18); }, E_INVALIDARG, {}},
        {"Web Link does nothing", [&] { return InvokeExtended(menu.get(), "Web Link", L"Web Link"); }, S_OK, {}},
        {"offset 0", [&] { return InvokeOffset(menu.get(), 0); }, S_OK, {properties}},
        {"offset 8", [&] { return InvokeOffset(menu.get(), 8); }, S_OK, {}},
        {"a shell verb the menu has not", [&] { return InvokeExtended(menu.get(), "explore", L"explore"); }, E_INVALIDARG, {}},
        {"the shell's rename outside the view", [&] { return InvokeNarrow(menu.get(), "rename"); }, E_NOTIMPL, {}},
        {"the verb GetCommandString names", [&] { return InvokeNarrow(menu.get(), "Create NSEFolder"); },
         E_INVALIDARG, {}},
        {"a verb longer than any", [&] { return InvokeNarrow(menu.get(), std::string(300, 'D').c_str()); },
         E_INVALIDARG, {}},
        {"empty verb", [&] { return InvokeExtended(menu.get(), "", L""); }, E_INVALIDARG, {}},
        {"offset 10 beeps", [&] { return InvokeOffset(menu.get(), 10); }, E_INVALIDARG, {}},
        {"open on a folder opens nothing", [&] { return InvokeNarrow(menu.get(), "open"); }, S_OK, {}},
        // The wide text counts only when the caller marks it as given; otherwise the narrow one.
        {"wide verb without CMIC_MASK_UNICODE", [&] { return InvokeExtended(menu.get(), "Display", L"Delete", false); },
         S_OK, {display}},
        {"wide verb absent", [&] { return InvokeExtended(menu.get(), "Display", nullptr); }, S_OK, {display}},
        {"wide verb wins when marked", [&] { return InvokeExtended(menu.get(), "Properties", L"Display"); }, S_OK,
         {display}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCompanion companion;
        companion.Script(FakeReply::Answer(kOk));
        MessageBoxAnswerer answerer(IDOK);
        EXPECT_EQ(c.invoke(), c.expected);
        if (!c.requests.empty()) {
            ASSERT_TRUE(companion.WaitForExchanges(c.requests.size()));
        }
        EXPECT_EQ(companion.Requests(), c.requests);
        EXPECT_TRUE(answerer.Answered().empty());
    }
}

// The confirmation is owned by the top-level window of the window the command came from: the
// invocation's hwnd, else the window the menu was made for; with neither it has no owner.
TEST_F(ContextMenuTest, DeleteByVerbOrOffsetAsksOwnedByTheInvokingWindowAndSendsTheSelection) {
    const std::wstring request = ItemListRequest(L"S3Delete", L"/$/bk/docs/", {L"/$/bk/docs/x.txt", L"/$/bk/docs/old"});
    struct Case {
        const char* name;
        bool byVerb;
        HWND menuOwner;
        HWND invokedFrom;
        HWND boxOwner;
    };
    const Case cases[] = {
        {"verb, no window", true, nullptr, nullptr, nullptr},
        {"offset, no window", false, nullptr, nullptr, nullptr},
        {"invoked from the view", true, nullptr, view, frame},
        {"menu made for the view", false, view, nullptr, frame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        com_ptr<CContextMenu> menu = NewMenu(docs.get(), c.menuOwner, {x.get(), old.get()});
        FakeCompanion companion;
        companion.Script(FakeReply::Answer(kOk));
        MessageBoxAnswerer answerer(IDOK);
        CMINVOKECOMMANDINFOEX info{};
        info.cbSize = sizeof info;
        info.fMask = CMIC_MASK_UNICODE;
        info.hwnd = c.invokedFrom;
        info.lpVerb = c.byVerb ? "Delete" : MAKEINTRESOURCEA(2);
        info.lpVerbW = c.byVerb ? L"Delete" : nullptr;
        EXPECT_EQ(menu->InvokeCommand(reinterpret_cast<CMINVOKECOMMANDINFO*>(&info)), S_OK);
        ASSERT_EQ(answerer.Answered().size(), 1u);
        EXPECT_EQ(answerer.Answered()[0].caption, L"Notice");
        EXPECT_EQ(answerer.Answered()[0].owner, c.boxOwner);
        ASSERT_TRUE(companion.WaitForExchanges(1));
        EXPECT_EQ(companion.Requests(), std::vector<std::wstring>{request});
    }
}

// Two conditions guard the command, and the number of items is tested first: two items outside the
// view get the message about the selection, not the one about the window.
TEST_F(ContextMenuTest, ReadAclNeedsOneItemAndTheView) {
    unique_pidl y = MakeFile(L"y.txt");
    const struct {
        const char* name;
        HWND owner;
        std::vector<LPCITEMIDLIST> selection;
        std::wstring box;   // empty: the command is sent
    } cases[] = {
        {"two items in the view", view, {x.get(), y.get()}, L"Only Select Single File"},
        {"two items elsewhere", frame, {x.get(), y.get()}, L"Only Select Single File"},
        {"one item in Explorer's own window", frame, {x.get()}, L"Don't support Read ACL except in Shell View window"},
        {"one item, no owner", nullptr, {x.get()}, L"Don't support Read ACL except in Shell View window"},
        {"one item in the view", view, {x.get()}, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        com_ptr<CContextMenu> menu = NewMenu(docs.get(), c.owner, c.selection);
        FakeCompanion companion;
        companion.Script(FakeReply::Answer(kOk));
        MessageBoxAnswerer answerer(IDOK);
        // A refusal is also S_OK; the user learns of it from the box and not the caller from the
        // code.
        EXPECT_EQ(InvokeNarrow(menu.get(), "Read ACL"), S_OK);
        if (c.box.empty()) {
            ASSERT_TRUE(companion.WaitForExchanges(1));
            // Spelled out because this request has no PC block in front, so ItemListRequest would
            // not match it.
            EXPECT_EQ(companion.Requests(),
                      std::vector<std::wstring>{L"<TarvenNSE><Command>S3ReadACL</Command><Details><Loc>S3</Loc>"
                                                L"<CurrentDir>/$/bk/docs/</CurrentDir><Name>/$/bk/docs/x.txt</Name>"
                                                L"</Details></TarvenNSE>"});
            EXPECT_TRUE(answerer.Answered().empty());
        } else {
            EXPECT_TRUE(companion.Requests().empty());
            ASSERT_EQ(answerer.Answered().size(), 1u);
            EXPECT_EQ(answerer.Answered()[0].text, c.box);
            EXPECT_EQ(answerer.Answered()[0].caption, L"Error");
        }
    }
}

// The menu does not create anything itself. With the view as owner it passes the work on as a
// window command; with another window or none it shows an error and returns S_OK all the same.
TEST_F(ContextMenuTest, NewBucketOrFolderIsTheViewsWorkAndRefusedElsewhere) {
    // Runs without a script through the whole test, so that a request sent by mistake would be
    // recorded and found at the end.
    FakeCompanion companion;
    for (HWND owner : {frame, static_cast<HWND>(nullptr)}) {
        com_ptr<CContextMenu> menu = NewMenu(root.get(), owner, {});
        MessageBoxAnswerer answerer(IDOK);
        EXPECT_EQ(InvokeOffset(menu.get(), 1), S_OK);
        ASSERT_EQ(answerer.Answered().size(), 1u);
        EXPECT_EQ(answerer.Answered()[0].text, L"Don't support create new folder except in Shell View window");
        EXPECT_EQ(answerer.Answered()[0].caption, L"Error");
    }
    // The refusal must come before anything is passed on: Explorer's window got no command.
    EXPECT_TRUE(windows.Commands(frame).empty());

    com_ptr<CContextMenu> menu = NewMenu(docs.get(), view, {});
    MessageBoxAnswerer answerer(IDOK);
    // The verb is the item's text without the ampersand.
    EXPECT_EQ(InvokeExtended(menu.get(), "New Bucket / Folder", L"New Bucket / Folder"), S_OK);
    // Exactly one command with the value 711 reaches the view; the view has to handle the same
    // number.
    EXPECT_EQ(windows.Commands(view), std::vector<WPARAM>{711});
    EXPECT_TRUE(answerer.Answered().empty());
    // The view asks the companion for the name itself; the menu sends nothing.
    EXPECT_TRUE(companion.Requests().empty());
}

TEST_F(ContextMenuTest, AFailingOperationsCodeIsReturned) {
    // No companion: the pipe does not open.
    com_ptr<CContextMenu> menu = NewMenu(docs.get(), view, {x.get()});
    MessageBoxAnswerer answerer(IDOK);
    // The failure to open the pipe comes back from InvokeCommand directly, so the connection is
    // made before the call returns and only later work is left to the background.
    EXPECT_EQ(InvokeNarrow(menu.get(), "Display"), LINK_E_OPEN);
    EXPECT_EQ(InvokeNarrow(menu.get(), "Read ACL"), LINK_E_OPEN);
    EXPECT_TRUE(answerer.Answered().empty());
}

TEST_F(ContextMenuTest, GetCommandStringGivesTheShellsOwnVerbs) {
    com_ptr<CContextMenu> menu = NewMenu(docs.get(), nullptr, {x.get()});
    const struct {
        UINT offset;
        const char* verb;
    } cases[] = {{11, "open"},   {12, "openas"}, {13, "cut"},    {14, "copy"},
                 {15, "paste"},  {2, "delete"},  {16, "rename"}, {0, "properties"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verb);
        char narrow[64] = {};
        ASSERT_EQ(menu->GetCommandString(c.offset, GCS_VERBA, nullptr, narrow, 64), S_OK);
        EXPECT_STREQ(narrow, c.verb);
        wchar_t help[256] = {};
        EXPECT_EQ(menu->GetCommandString(c.offset, GCS_HELPTEXTW, nullptr, reinterpret_cast<LPSTR>(help), 256), S_OK);
        EXPECT_NE(help[0], L'\0');
        // And the verb, in any letter case, reaches the same command (here: one that only
        // asks; Delete's confirmation is answered Cancel).
    }
    FakeCompanion companion;
    MessageBoxAnswerer answerer(IDCANCEL);
    EXPECT_EQ(InvokeNarrow(menu.get(), "DELETE"), S_OK);
    ASSERT_EQ(answerer.Answered().size(), 1u);
    EXPECT_EQ(InvokeNarrow(menu.get(), "Delete"), S_OK);   // the original verb still works
    EXPECT_EQ(answerer.Answered().size(), 2u);
    EXPECT_TRUE(companion.Requests().empty());
}

TEST_F(ContextMenuTest, GetCommandStringTextsAndKinds) {
    com_ptr<CContextMenu> menu = NewMenu(docs.get(), nullptr, {x.get()});
    const struct {
        UINT kind;
        UINT_PTR offset;
        HRESULT expected;
        const wchar_t* text;
    } cases[] = {
        {GCS_VERBA, 1, S_OK, L"Create NSEFolder"},
        {GCS_VERBA, 2, S_OK, L"delete"},
        {GCS_VERBW, 1, S_OK, L"Create NSEFolder"},
        {GCS_VERBW, 2, S_OK, L"delete"},
        {GCS_HELPTEXTA, 1, S_OK, L"Create a new folder object in Amazon S3"},
        {GCS_HELPTEXTA, 2, S_OK, L"Delete current object in Amazon S3"},
        {GCS_HELPTEXTW, 1, S_OK, L"Create a new folder object in Amazon S3"},
        {GCS_HELPTEXTW, 2, S_OK, L"Delete current object in Amazon S3"},
        {GCS_VERBW, 0, S_OK, L"properties"},
        {GCS_VERBW, 17, S_OK, L"copylink"},
        {GCS_VERBW, 3, E_INVALIDARG, nullptr},
        {GCS_HELPTEXTW, 9, E_INVALIDARG, nullptr},
        {GCS_VALIDATEA, 2, E_INVALIDARG, nullptr},
        {3, 2, E_INVALIDARG, nullptr},
        {GCS_VALIDATEW, 2, S_OK, nullptr},
        {GCS_VALIDATEW, 100, S_OK, nullptr},
        {7, 2, E_INVALIDARG, nullptr},
        {GCS_VERBICONW, 2, E_INVALIDARG, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << ", offset " << c.offset);
        wchar_t wide[MAX_PATH];
        char narrow[MAX_PATH];
        std::fill(std::begin(wide), std::end(wide), L'#');
        std::fill(std::begin(narrow), std::end(narrow), '#');
        const bool isWide = (c.kind & GCS_UNICODE) != 0;
        LPSTR buffer = isWide ? reinterpret_cast<LPSTR>(wide) : narrow;
        EXPECT_EQ(menu->GetCommandString(c.offset, c.kind, nullptr, buffer, MAX_PATH), c.expected);
        if (c.text && isWide) {
            EXPECT_EQ(std::wstring(wide), c.text);
        } else if (c.text) {
            EXPECT_EQ(std::string(narrow), std::string(c.text, c.text + std::wcslen(c.text)));
        }
        if (!c.text) {
            EXPECT_EQ(wide[0], L'#');
            EXPECT_EQ(narrow[0], '#');
        }
    }
    // Read ACL has no texts: every kind but GCS_VALIDATEW refuses it.
    for (UINT kind = 0; kind <= 7; ++kind) {
        SCOPED_TRACE(kind);
        wchar_t wide[MAX_PATH] = {};
        EXPECT_EQ(menu->GetCommandString(3, kind, nullptr, reinterpret_cast<LPSTR>(wide), MAX_PATH),
                  kind == GCS_VALIDATEW ? S_OK : E_INVALIDARG);
    }
}

TEST_F(ContextMenuTest, GetCommandStringNeverWritesPastTheBuffer) {
    com_ptr<CContextMenu> menu = NewMenu(docs.get(), nullptr, {});
    const UINT length = 16;   // "Create NSEFolder"
    // Size 16 holds the letters but not the closing zero, size 1 holds only the zero, and 17 fits
    // exactly.
    for (const UINT size : {length, 1u, length + 1}) {
        SCOPED_TRACE(size);
        wchar_t wide[40];
        char narrow[40];
        std::fill(std::begin(wide), std::end(wide), L'#');
        std::fill(std::begin(narrow), std::end(narrow), '#');
        const HRESULT expected = size > length ? S_OK : HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(menu->GetCommandString(1, GCS_VERBW, nullptr, reinterpret_cast<LPSTR>(wide), size), expected);
        EXPECT_EQ(menu->GetCommandString(1, GCS_VERBA, nullptr, narrow, size), expected);
        // Too short: an empty text, not a cut verb; nothing at or past `size` is touched.
        EXPECT_EQ(std::wstring(wide), size > length ? L"Create NSEFolder" : L"");
        EXPECT_EQ(std::string(narrow), size > length ? "Create NSEFolder" : "");
        // Starts at the size given to the call and not at the end of the text, because the space
        // inside the stated size may be used freely.
        for (UINT i = size; i < 40; ++i) {
            EXPECT_EQ(wide[i], L'#') << i;
            EXPECT_EQ(narrow[i], '#') << i;
        }
    }
    wchar_t untouched[4] = {L'#', L'#', L'#', L'#'};
    // With size 0 there is no room even for the closing zero, so the empty text of the other short
    // cases cannot be written and the buffer stays as it was.
    EXPECT_EQ(menu->GetCommandString(2, GCS_VERBW, nullptr, reinterpret_cast<LPSTR>(untouched), 0),
              HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(untouched[0], L'#');
    // A null buffer has its own code, whatever size goes with it.
    EXPECT_EQ(menu->GetCommandString(2, GCS_VERBW, nullptr, nullptr, MAX_PATH), E_POINTER);
}

TEST_F(ContextMenuTest, KeepsItsOwnCopiesOfTheSelection) {
    // Has to exist before the menu does, since the lines it should catch are written during _Init.
    TraceCatcher traces;
    com_ptr<CContextMenu> menu;
    {
        unique_pidl a = MakeFile(L"a.txt");
        unique_pidl b = MakeFolder(L"b");
        menu = NewMenu(docs.get(), nullptr, {a.get(), b.get()});
    }   // the caller's identifiers are gone
    std::vector<std::wstring> lines;
    // Other classes may trace in the meantime, so only this class's lines are kept.
    for (const auto& text : traces.Texts())
        if (text.find(L"CContextMenu::") != std::wstring::npos) lines.push_back(text);
    // Each item is traced twice, with the same name both times, and the items come in selection
    // order. The text is compared whole, so changing the trace numbers in _Init means changing it
    // here.
    EXPECT_EQ(lines, (std::vector<std::wstring>{
                         L"ln: 142: wo= 102 / 4000  CContextMenu::_Init--Pidl: a.txt",
                         L"ln: 143: wo= 102 / 4000  CContextMenu::_Init--Pidl: a.txt",
                         L"ln: 142: wo= 102 / 4000  CContextMenu::_Init--Pidl: b",
                         L"ln: 143: wo= 102 / 4000  CContextMenu::_Init--Pidl: b",
                     }));
    FakeCompanion companion;
    companion.Script(FakeReply::Answer(kOk));
    // Run after the caller's identifiers have been freed: a menu that had kept only their pointers
    // would be reading released memory at this point.
    EXPECT_EQ(InvokeNarrow(menu.get(), "Set ACL"), S_OK);
    ASSERT_TRUE(companion.WaitForExchanges(1));
    EXPECT_EQ(companion.Requests(), std::vector<std::wstring>{ItemListRequest(
                                        L"S3WriteACL", L"/$/bk/docs/", {L"/$/bk/docs/a.txt", L"/$/bk/docs/b"})});
}

TEST_F(ContextMenuTest, AnswersIContextMenuOnlyAndHoldsItsFolder) {
    com_ptr<CContextMenu> menu = NewMenu(docs.get(), nullptr, {});
    com_ptr<IUnknown> unknown;
    com_ptr<IContextMenu> plain;
    com_ptr<IContextMenu2> second;
    com_ptr<IContextMenu3> third;
    EXPECT_EQ(menu->QueryInterface(IID_IUnknown, unknown.put_void()), S_OK);
    EXPECT_EQ(menu->QueryInterface(IID_IContextMenu, plain.put_void()), S_OK);
    // A host that asks for the newer interfaces is turned down and falls back to the plain one;
    // the pointers must also stay empty, as checked below.
    EXPECT_EQ(menu->QueryInterface(IID_IContextMenu2, second.put_void()), E_NOINTERFACE);
    EXPECT_EQ(menu->QueryInterface(IID_IContextMenu3, third.put_void()), E_NOINTERFACE);
    EXPECT_FALSE(second);
    EXPECT_FALSE(third);

    // The menu outlives everything else's hold on its folder.
    S3NSEFolder* folder = docs.get();
    // AddRef returns the count after adding, so subtracting one gives the count before the call;
    // the Release that follows undoes the probe.
    const ULONG held = folder->AddRef() - 1;
    folder->Release();
    // Each of these pointers holds the menu, so all three must go before the menu is destroyed and
    // lets go of its folder.
    unknown.reset();
    plain.reset();
    menu.reset();
    // Exactly one reference has gone, the menu's own. With 3 held before, the count is now 2,
    // AddRef returns 3, and 3 - 1 equals 3 - 1.
    EXPECT_EQ(folder->AddRef() - 1, held - 1);
    folder->Release();
}

// The two kinds of bad input are treated differently: a missing folder is reported in a box and
// again at each later step, while a bad selection gives only an error code.
TEST_F(ContextMenuTest, SetUpFailures) {
    // No folder: said at set-up, and again at the final release of the half-made menu.
    {
        // Must be in place until after the final release, which shows a box of its own.
        MessageBoxAnswerer answerer(IDOK);
        CContextMenu* raw = nullptr;
        // Made by hand because NewMenu expects _Init to succeed.
        ASSERT_EQ(CContextMenu::Create(&raw), S_OK);
        com_ptr<CContextMenu> menu = com_ptr<CContextMenu>::copy(raw);
        EXPECT_EQ(menu->_Init(nullptr, nullptr, nullptr, 0), E_FAIL);
        EXPECT_EQ(InvokeOffset(menu.get(), 2), E_FAIL);
        // Released here and not at the end of the block, so that the third box has appeared before
        // the boxes are counted.
        menu.reset();
        ASSERT_EQ(answerer.Answered().size(), 3u);
        EXPECT_EQ(answerer.Answered()[0].text, L"CContextMenu()::_Init(pFolder==NULL)");
        EXPECT_EQ(answerer.Answered()[1].text, L"CContextMenu()::InvokeCommand() m_pFolder==NULL");
        EXPECT_EQ(answerer.Answered()[2].text, L"CContextMenu()::FinalRelease() m_pFolder==NULL");
        for (const auto& box : answerer.Answered()) EXPECT_EQ(box.caption, L"NSF");
    }
    // A selection that names nothing.
    {
        MessageBoxAnswerer answerer(IDOK);
        // The first entry is valid, so _Init finds the fault only if it looks beyond the start of
        // the array.
        LPCITEMIDLIST hole[] = {x.get(), nullptr};
        for (const auto& [selection, count] : {std::pair{static_cast<LPCITEMIDLIST*>(nullptr), 2u}, std::pair{hole, 2u}}) {
            CContextMenu* raw = nullptr;
            ASSERT_EQ(CContextMenu::Create(&raw), S_OK);
            com_ptr<CContextMenu> menu = com_ptr<CContextMenu>::copy(raw);
            EXPECT_EQ(menu->_Init(docs.get(), nullptr, selection, count), E_INVALIDARG);
        }
        // Checked after both menus are gone: since they were given a folder, their final release
        // is silent as well.
        EXPECT_TRUE(answerer.Answered().empty());
    }
}

namespace {

// An allocator that has nothing to give: every allocation fails.
class ExhaustedMalloc final : public IMalloc {
public:
    // Hands out the pointer without counting, in line with AddRef and Release below.
    IFACEMETHODIMP QueryInterface(REFIID riid, void** ppv) noexcept override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IMalloc)) {
            *ppv = this;
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed numbers are enough because the object lives on the test's stack and must not delete
    // itself when a caller releases it.
    IFACEMETHODIMP_(ULONG) AddRef() noexcept override { return 2; }
    IFACEMETHODIMP_(ULONG) Release() noexcept override { return 1; }
    IFACEMETHODIMP_(void*) Alloc(SIZE_T) noexcept override { return nullptr; }
    IFACEMETHODIMP_(void*) Realloc(void*, SIZE_T) noexcept override { return nullptr; }
    // Blocks allocated before the swap may be freed while this allocator is in place, so they go
    // back to the COM task allocator and are not dropped.
    IFACEMETHODIMP_(void) Free(void* block) noexcept override { CoTaskMemFree(block); }
    // -1 stands for an unknown size, and in DidAlloc for being unable to tell; this class keeps no
    // record of blocks.
    IFACEMETHODIMP_(SIZE_T) GetSize(void*) noexcept override { return static_cast<SIZE_T>(-1); }
    IFACEMETHODIMP_(int) DidAlloc(void*) noexcept override { return -1; }
    IFACEMETHODIMP_(void) HeapMinimize() noexcept override {}
};

}  // namespace

TEST_F(ContextMenuTest, AnIdentifierArrayThatCannotBeAllocatedFailsTheSetUp) {
    CContextMenu* raw = nullptr;
    ASSERT_EQ(CContextMenu::Create(&raw), S_OK);
    com_ptr<CContextMenu> menu = com_ptr<CContextMenu>::copy(raw);
    ExhaustedMalloc exhausted;
    com_ptr<IMalloc> shell = std::move(Module().m_pMalloc);
    Module().m_pMalloc = com_ptr<IMalloc>::copy(&exhausted);
    LPCITEMIDLIST selection[] = {x.get()};
    const HRESULT hr = menu->_Init(docs.get(), nullptr, selection, 1);
    Module().m_pMalloc = std::move(shell);
    EXPECT_EQ(hr, E_OUTOFMEMORY);
}
