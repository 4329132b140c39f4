// The list as the user meets it in large folders: every entry shown once with its texts and icon,
// sorted by each column both ways exactly as the folder's CompareIDs orders them, the selection
// and the focus following their entries through sorts, what a refresh keeps, type-to-find, and
// the list's own questions about rows it does not have.
#include "view/ViewFixture.h"
#include "view/ItemTexts.h"

#include "folder/SortParams.h"

#include <set>

using namespace tarven;
using namespace tarven::test;

namespace {

void Focus(HWND list, int index) {
    LVITEMW focus{};
    focus.stateMask = LVIS_FOCUSED;
    focus.state = LVIS_FOCUSED;
    SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&focus));
}

int IndexOf(HWND list, const std::wstring& name) {
    const std::vector<std::wstring> names = Names(list);
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<int>(i);
    return -1;
}

// A large folder: names that differ only in letter case, digits, non-ASCII letters and
// repeated sizes, one folder in seven; served in pages as the companion cuts them.
struct LargeFolder {
    std::vector<std::wstring> pages;
    std::map<std::wstring, Row> rows;   // by name: what each entry must show
};

LargeFolder MakeLargeFolder(int count, int perPage) {
    static const wchar_t* stems[] = {L"report", L"Report", L"zebra", L"\u00e9t\u00e9", L"Alpha", L"alpha_", L"10", L"9"};
    LargeFolder folder;
    std::wstring body;
    int inPage = 0;
    std::vector<std::wstring> bodies;
    for (int i = 0; i < count; ++i) {
        const bool isFolder = i % 7 == 0;
        const unsigned scrambled = static_cast<unsigned>(i) * 2654435761u;
        std::wstring name = std::wstring(stems[scrambled % std::size(stems)]) + std::to_wstring(scrambled % 100003) +
                            L"-" + std::to_wstring(i) + (isFolder ? L"" : L".dat");
        // Sizes around the kilobyte, so that the cells show both rounding and the exact number
        // sorts rows of one shown size.
        const unsigned bytes = scrambled % 5000;
        const std::wstring size = isFolder ? L"0" : std::to_wstring(bytes);
        body += Entry(name, isFolder ? L"1" : L"2", size);
        const std::wstring shown = isFolder ? L"" : std::to_wstring((bytes + 1023) / 1024) + L" KB";
        folder.rows[name] = Row{name, isFolder ? L"Folder" : L"File", shown, isFolder ? 1 : 3};
        if (++inPage == perPage) {
            bodies.push_back(std::move(body));
            body.clear();
            inPage = 0;
        }
    }
    if (!body.empty() || bodies.empty()) bodies.push_back(std::move(body));
    for (size_t page = 0; page < bodies.size(); ++page)
        folder.pages.push_back(Listing(bodies[page], page + 1 < bodies.size() ? static_cast<int>(page + 1) : 0));
    return folder;
}

class ViewListTest : public ViewTest {
protected:
    // Serves the bucket's listing from `pages`, page by page.
    void ServePages(const std::vector<std::wstring>& pages) {
        companion.SetResponder([pages](const std::wstring& request) {
            for (size_t page = 0; page < pages.size(); ++page)
                if (request == ListRequest(L"/$/bk/", static_cast<int>(page))) return FakeReply::Answer(pages[page]);
            return FakeReply::Answer(Listing(L""));
        });
    }

    // Every neighbouring pair of the list in the order the folder's CompareIDs defines for the
    // column (Explorer's form of the call: ascending; descending is its reverse). Reports the
    // first pair out of order.
    ::testing::AssertionResult InFolderOrder(HWND list, USHORT column, bool ascending) {
        const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
        for (int i = 0; i + 1 < count; ++i) {
            LPCITEMIDLIST first = EntryPidl(list, i);
            LPCITEMIDLIST second = EntryPidl(list, i + 1);
            if (!first || !second) return ::testing::AssertionFailure() << "no identifier for entry " << i;
            const HRESULT order = ascending ? bucket->CompareIDs(column, reinterpret_cast<PCUIDLIST_RELATIVE>(first),
                                                                  reinterpret_cast<PCUIDLIST_RELATIVE>(second))
                                            : bucket->CompareIDs(column, reinterpret_cast<PCUIDLIST_RELATIVE>(second),
                                                                 reinterpret_cast<PCUIDLIST_RELATIVE>(first));
            if (FAILED(order)) return ::testing::AssertionFailure() << "CompareIDs failed for entry " << i;
            if (static_cast<short>(HRESULT_CODE(order)) > 0)
                return ::testing::AssertionFailure()
                       << "entries " << i << " and " << i + 1 << " out of order: " << testing::PrintToString(CellText(list, i, 0))
                       << " then " << testing::PrintToString(CellText(list, i + 1, 0));
        }
        return ::testing::AssertionSuccess();
    }
};

}  // namespace

TEST_F(ViewListTest, ALargeFolderShowsEveryEntryOnceAndSortsByEachColumnBothWays) {
    const LargeFolder folder = MakeLargeFolder(10000, 40);
    ServePages(folder.pages);
    auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
    auto view = ViewOf(bucket.get());
    HWND window = Host(view.get(), browser.get());
    ASSERT_NE(window, nullptr);
    HWND list = Object(view.get())->ListWindow();
    EXPECT_EQ(companion.Requests().size(), folder.pages.size());

    const std::vector<Row> rows = Rows(list);
    ASSERT_EQ(rows.size(), folder.rows.size());
    std::set<std::wstring> seen;
    for (const Row& row : rows) {
        auto expected = folder.rows.find(row.name);
        ASSERT_NE(expected, folder.rows.end()) << testing::PrintToString(row.name);
        EXPECT_EQ(row, expected->second);
        EXPECT_TRUE(seen.insert(row.name).second) << "shown twice: " << testing::PrintToString(row.name);
    }
    EXPECT_TRUE(InFolderOrder(list, SortByName, true)) << "as opened";

    const struct {
        int column;
        USHORT code;
        bool ascending;
    } clicks[] = {
        {0, SortByName, false}, {0, SortByName, true}, {1, SortByType, true},
        {1, SortByType, false}, {2, SortBySize, true}, {2, SortBySize, false},
    };
    for (const auto& click : clicks) {
        ClickHeader(list, click.column);
        EXPECT_TRUE(InFolderOrder(list, click.code, click.ascending))
            << "column " << click.column << (click.ascending ? " ascending" : " descending");
    }
    EXPECT_EQ(static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)), 10000);

    // A refresh to a smaller folder shows exactly the new entries, in name order.
    const LargeFolder smaller = MakeLargeFolder(150, 40);
    ServePages(smaller.pages);
    EXPECT_EQ(view->Refresh(), S_OK);
    ASSERT_TRUE(WaitUntilListed(view.get()));
    const std::vector<Row> after = Rows(list);
    ASSERT_EQ(after.size(), 150u);
    for (const Row& row : after) EXPECT_EQ(smaller.rows.count(row.name), 1u) << testing::PrintToString(row.name);
    EXPECT_TRUE(InFolderOrder(list, SortByName, true)) << "after the refresh";
    EXPECT_EQ(view->DestroyViewWindow(), S_OK);
}

TEST_F(ViewListTest, SelectionAndFocusFollowTheirEntriesThroughSortsAndRefreshes) {
    SetListing(L"/$/bk/", Listing(Entry(L"b.txt", L"2", L"5") + Entry(L"zeta", L"1") + Entry(L"A.txt", L"2", L"10") +
                                  Entry(L"alpha", L"1") + Entry(L"c.txt", L"2", L"200")));
    auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
    auto view = ViewOf(bucket.get());
    HWND window = Host(view.get(), browser.get());
    HWND list = Object(view.get())->ListWindow();
    ASSERT_EQ(Names(list), (std::vector<std::wstring>{L"alpha", L"zeta", L"A.txt", L"b.txt", L"c.txt"}));

    Select(list, {IndexOf(list, L"zeta"), IndexOf(list, L"c.txt")});
    Focus(list, IndexOf(list, L"A.txt"));
    for (int column : {0, 2, 1, 0}) {
        ClickHeader(list, column);
        std::vector<std::wstring> selected = NamesWith(list, LVNI_SELECTED);
        std::sort(selected.begin(), selected.end());
        EXPECT_EQ(selected, (std::vector<std::wstring>{L"c.txt", L"zeta"})) << "after a click on column " << column;
        EXPECT_EQ(SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0), 2) << column;
        EXPECT_EQ(NamesWith(list, LVNI_FOCUSED), (std::vector<std::wstring>{L"A.txt"})) << column;
    }

    // A refresh reads the folder anew and sorts it by name again; the rows stay meanwhile, and
    // the selection and the focus stay on their items, also on those whose facts changed. An
    // item that is gone takes its selection with it.
    SetListing(L"/$/bk/", Listing(Entry(L"b.txt", L"2", L"5") + Entry(L"zeta", L"1") + Entry(L"A.txt", L"2", L"11") +
                                  Entry(L"alpha", L"1") + Entry(L"d.txt", L"2", L"1")));
    SendMessageW(window, WM_COMMAND, MAKEWPARAM(kViewRefreshCommand, 0), 0);
    EXPECT_EQ(Names(list).size(), 5u) << "the shown rows stay while the folder is read";
    ASSERT_TRUE(WaitUntilListed(view.get()));
    EXPECT_EQ(Names(list), (std::vector<std::wstring>{L"alpha", L"zeta", L"A.txt", L"b.txt", L"d.txt"}));
    EXPECT_EQ(NamesWith(list, LVNI_SELECTED), (std::vector<std::wstring>{L"zeta"}));
    EXPECT_EQ(NamesWith(list, LVNI_FOCUSED), (std::vector<std::wstring>{L"A.txt"}));
    EXPECT_EQ(Rows(list)[2].size, CellText(list, 2, 2));
    EXPECT_EQ(view->DestroyViewWindow(), S_OK);
}

TEST_F(ViewListTest, ASelectionInALargeListSurvivesASortByEveryColumn) {
    const LargeFolder folder = MakeLargeFolder(3000, 40);
    ServePages(folder.pages);
    auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
    auto view = ViewOf(bucket.get());
    Host(view.get(), browser.get());
    HWND list = Object(view.get())->ListWindow();
    std::vector<int> chosen;
    for (int i = 0; i < 3000; i += 7) chosen.push_back(i);
    Select(list, chosen);
    std::vector<std::wstring> before = NamesWith(list, LVNI_SELECTED);
    std::sort(before.begin(), before.end());
    ASSERT_EQ(before.size(), chosen.size());
    for (int column : {2, 1, 0}) {
        ClickHeader(list, column);
        std::vector<std::wstring> after = NamesWith(list, LVNI_SELECTED);
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before) << "after a click on column " << column;
    }
    EXPECT_EQ(view->DestroyViewWindow(), S_OK);
}

TEST_F(ViewListTest, TypingAndTheListsSearchFindEntriesByTheirLabels) {
    auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
    auto view = ViewOf(bucket.get());
    Host(view.get(), browser.get());
    HWND list = Object(view.get())->ListWindow();
    ASSERT_EQ(Names(list), (std::vector<std::wstring>{L"alpha", L"zeta", L"A.txt", L"b.txt"}));

    // Type-to-find: the first label after the focused entry starting with the letter, any case,
    // wrapping around to the start.
    SetFocus(list);
    const struct {
        wchar_t typed;
        const wchar_t* found;
    } typing[] = {{L'b', L"b.txt"}, {L'Z', L"zeta"}, {L'a', L"A.txt"}, {L'a', L"alpha"}};
    for (const auto& key : typing) {
        // Keys further apart than the list's search delay start a new search each.
        Sleep(600);
        SendMessageW(list, WM_CHAR, key.typed, 1);   // a repeat count of 1: the list ignores 0
        EXPECT_EQ(NamesWith(list, LVNI_FOCUSED), (std::vector<std::wstring>{key.found})) << static_cast<char>(key.typed);
        EXPECT_EQ(NamesWith(list, LVNI_SELECTED), (std::vector<std::wstring>{key.found})) << static_cast<char>(key.typed);
    }

    // The list's own search from the start: whole labels and beginnings, any case.
    const struct {
        UINT flags;
        const wchar_t* text;
        int found;
    } searches[] = {
        {LVFI_STRING, L"a.txt", 2},
        {LVFI_STRING, L"ZETA", 1},
        {LVFI_STRING, L"zet", -1},
        {LVFI_PARTIAL | LVFI_STRING, L"zet", 1},
        {LVFI_PARTIAL | LVFI_STRING, L"B", 3},
        {LVFI_STRING, L"missing", -1},
    };
    for (const auto& search : searches) {
        LVFINDINFOW find{};
        find.flags = search.flags;
        find.psz = search.text;
        EXPECT_EQ(SendMessageW(list, LVM_FINDITEMW, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&find)),
                  search.found)
            << testing::PrintToString(std::wstring(search.text));
    }
    EXPECT_EQ(view->DestroyViewWindow(), S_OK);
}

TEST_F(ViewListTest, TheListGetsTextsThatFitItsBuffersAndNothingForRowsItDoesNotHave) {
    const std::wstring longest(259, L'n');
    SetListing(L"/$/bk/", Listing(Entry(L"alpha", L"1") + Entry(longest, L"2", L"7")));
    auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
    auto view = ViewOf(bucket.get());
    Host(view.get(), browser.get());
    HWND list = Object(view.get())->ListWindow();
    EXPECT_EQ(CellText(list, 1, 0), longest);
    EXPECT_EQ(CellText(list, 1, 2), L"1 KB");

    const struct {
        int index, subItem, capacity;
        const wchar_t* text;
    } cases[] = {
        {0, 0, 4, L"alp"},   // cut to the buffer, zero included
        {0, 1, 3, L"Fo"},
        {0, 0, 1, L""},
        {1, 2, 3, L"1 "},
        {0, 2, 64, L""},     // a folder has no size
        {0, 4, 64, L""},     // a column the list does not have
        {2, 0, 64, L""},     // past the last entry
        {-1, 0, 64, L""},
    };
    for (const auto& c : cases) {
        wchar_t text[80];
        std::fill(std::begin(text), std::end(text), L'#');
        LVITEMW item{};
        item.iSubItem = c.subItem;
        item.pszText = text;
        item.cchTextMax = c.capacity;
        SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(c.index), reinterpret_cast<LPARAM>(&item));
        const std::wstring got = c.capacity > 0 && text[0] != L'#' ? std::wstring(text) : std::wstring();
        EXPECT_EQ(got, c.text) << c.index << "/" << c.subItem << "/" << c.capacity;
        EXPECT_EQ(text[c.capacity], L'#') << "written past the buffer: " << c.index << "/" << c.subItem;
    }
    EXPECT_EQ(EntryPidl(list, 2), nullptr);
    EXPECT_EQ(EntryPidl(list, -1), nullptr);
    EXPECT_EQ(view->DestroyViewWindow(), S_OK);
}

namespace {

std::wstring EntryAt(const std::wstring& name, const wchar_t* folder, const std::wstring& size,
                     const std::wstring& modified) {
    return L"<Entry>" + Field(L"Name", name) + Field(L"Size", size) + Field(L"Folder", folder) +
           Field(L"LastModified", modified) + L"<ETag>e</ETag></Entry>";
}

// What the user's settings make of a UTC time: the local time in the short date and time forms.
std::wstring LocalText(WORD year, WORD month, WORD day, WORD hour, WORD minute) {
    SYSTEMTIME utc{year, month, 0, day, hour, minute, 0, 0};
    SYSTEMTIME local{};
    EXPECT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
    wchar_t date[80] = {};
    wchar_t time[80] = {};
    GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &local, nullptr, date, 80);
    GetTimeFormatW(LOCALE_USER_DEFAULT, TIME_NOSECONDS, &local, nullptr, time, 80);
    return std::wstring(date) + L" " + time;
}

}  // namespace

TEST(ItemTexts, SizesAreWholeKilobytesRoundedUpInTheUsersNumberFormat) {
    const struct {
        int64_t bytes;
        const wchar_t* text;
    } cases[] = {
        {0, L"0 KB"},          {1, L"1 KB"},           {1024, L"1 KB"},
        {1025, L"2 KB"},       {3287040, L"3,210 KB"}, {3287041, L"3,211 KB"},
        {2147483648LL, L"2,097,152 KB"},               {10995116277760LL, L"10,737,418,240 KB"},
        {-5, L"0 KB"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatKilobytes(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(FormatLocalTime(FILETIME{}), L"");
}

TEST_F(ViewListTest, TheDateModifiedColumnShowsLocalTimesSortsOlderFirstAndCanBeHidden) {
    SetListing(L"/$/bk/", Listing(EntryAt(L"new.txt", L"2", L"3287040", L"2024-05-01T10:20:30.000Z") +
                                  EntryAt(L"docs", L"1", L"", L"") +
                                  EntryAt(L"old.txt", L"2", L"1", L"2019-12-31T23:59:59.000Z") +
                                  EntryAt(L"mid.txt", L"2", L"0", L"2022-06-15T08:00:00.000Z") +
                                  EntryAt(L"odd.txt", L"2", L"5", L"yesterday")));
    auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
    auto view = ViewOf(bucket.get());
    Host(view.get(), browser.get());
    S3ShellView* object = Object(view.get());
    HWND list = object->ListWindow();
    ASSERT_EQ(Names(list), (std::vector<std::wstring>{L"docs", L"mid.txt", L"new.txt", L"odd.txt", L"old.txt"}));

    const struct {
        int row;
        std::wstring size, modified;
    } cells[] = {
        {0, L"", L""},   // a folder has neither
        {1, L"0 KB", LocalText(2022, 6, 15, 8, 0)},
        {2, L"3,210 KB", LocalText(2024, 5, 1, 10, 20)},
        {3, L"1 KB", L""},   // a time the extension cannot read shows nothing
        {4, L"1 KB", LocalText(2019, 12, 31, 23, 59)},
    };
    for (const auto& c : cells) {
        EXPECT_EQ(CellText(list, c.row, 2), c.size) << c.row;
        EXPECT_EQ(CellText(list, c.row, 3), c.modified) << c.row;
    }

    // Ascending: folders first, then the older first (no time counts as the oldest);
    // the next click turns it round.
    ClickHeader(list, 3);
    EXPECT_EQ(Names(list), (std::vector<std::wstring>{L"docs", L"odd.txt", L"old.txt", L"mid.txt", L"new.txt"}));
    ClickHeader(list, 3);
    EXPECT_EQ(Names(list), (std::vector<std::wstring>{L"new.txt", L"mid.txt", L"old.txt", L"odd.txt", L"docs"}));
    EXPECT_EQ(object->SortColumn(), 3);

    // Hiding the sorted column takes the sort back to Name; shown again, it comes last.
    object->ToggleColumn(SortByModified);
    HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    EXPECT_EQ(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0), 3);
    EXPECT_EQ(object->SortColumn(), 0);
    EXPECT_EQ(Names(list), (std::vector<std::wstring>{L"docs", L"mid.txt", L"new.txt", L"odd.txt", L"old.txt"}));
    object->ToggleColumn(SortByType);
    object->ToggleColumn(SortByModified);
    object->ToggleColumn(SortByName);   // Name always stays
    using Columns = std::vector<S3ShellView::ViewColumn>;
    EXPECT_EQ(object->CurrentColumns(), (Columns{{0, 240}, {2, 80}, {3, 140}}));
    EXPECT_EQ(CellText(list, 2, 1), L"3,210 KB") << "the cells follow their columns";
    EXPECT_EQ(CellText(list, 2, 2), LocalText(2024, 5, 1, 10, 20));
    EXPECT_EQ(view->DestroyViewWindow(), S_OK);
}
