// The view's sort against the folder's CompareIDs: from any starting order, for every column in
// both directions, the entries end exactly where a stable sort calling CompareIDs for every pair
// puts them, ties included, whether the collation keys are used or CompareIDs alone.
#include "view/ViewFixture.h"

#include "folder/SortParams.h"
#include "view/EntrySort.h"

#include <algorithm>

using namespace tarven;
using namespace tarven::test;

namespace {

int FolderCompare(LPCITEMIDLIST first, LPCITEMIDLIST second, const SortParams& params) noexcept {
    return ComparisonOf(params.pFolder->CompareIDs(reinterpret_cast<LPARAM>(&params),
                                                   reinterpret_cast<PCUIDLIST_RELATIVE>(first),
                                                   reinterpret_cast<PCUIDLIST_RELATIVE>(second)));
}

std::vector<unique_pidl> Copies(const std::vector<unique_pidl>& items) {
    std::vector<unique_pidl> copies;
    for (const unique_pidl& item : items) copies.emplace_back(CPidlManager().Copy(item.get()));
    return copies;
}

std::vector<std::vector<BYTE>> Bytes(const std::vector<unique_pidl>& items) {
    std::vector<std::vector<BYTE>> bytes;
    for (const unique_pidl& item : items) {
        const BYTE* start = reinterpret_cast<const BYTE*>(item.get());
        bytes.emplace_back(start, start + ILGetSize(item.get()));
    }
    return bytes;
}

class EntrySortTest : public ViewTest {
protected:
    // Sorts `start` both ways (the keys' way and CompareIDs alone) for every column and
    // direction, checks they agree, and returns the paths the view's sort took.
    std::vector<EntrySortPath> ExpectSameAsCompareIDs(const std::vector<unique_pidl>& start, const char* what) {
        std::vector<EntrySortPath> paths;
        for (USHORT column : {SortByName, SortByType, SortBySize, SortByModified}) {
            for (BOOL ascending : {TRUE, FALSE}) {
                SortParams params;
                params.pFolder = bucket.get();
                params.uColumn = column;
                params.bAscending = ascending;
                ActiveSort scope(&params);
                std::vector<unique_pidl> expected = Copies(start);
                std::stable_sort(expected.begin(), expected.end(), [&](const unique_pidl& a, const unique_pidl& b) {
                    return FolderCompare(a.get(), b.get(), params) < 0;
                });
                std::vector<unique_pidl> sorted = Copies(start);
                paths.push_back(SortEntries(sorted, params, &FolderCompare, pm));
                EXPECT_EQ(Bytes(sorted), Bytes(expected))
                    << what << ", column " << column << (ascending ? " ascending" : " descending");
            }
        }
        return paths;
    }
};

}  // namespace

TEST_F(EntrySortTest, OrdersExactlyAsCompareIDsFromAnyStartIncludingTies) {
    // Names the system's collation treats in special ways: letter case, accents, punctuation it
    // weighs lightly, digits, expansions, full-width and non-BMP characters, an unpaired
    // surrogate; each as a folder and as a file, with sizes that repeat or do not parse.
    const wchar_t* names[] = {
        L"report", L"Report", L"REPORT", L"co-op", L"coop", L"co_op", L"it's", L"its", L"\u00e9t\u00e9", L"ete",
        L"Ete", L"10", L"9", L"file10", L"file9", L"file 9", L"_a", L"-a", L"a", L"\u00df", L"ss", L"SS",
        L"\u00e6", L"ae", L"\uff21", L"A", L"\U0001F600", L"a\U0001F600", L"\u65e5\u672c", L"\u0130", L"i",
        L"\u0131", L"\u03a9", L"\u03c9", L"~", L"!", L"a b", L"a  b", L"x\xd800y", L"Z",
    };
    const wchar_t* sizes[] = {L"5",  L"10", L"5",          L"abc",          L"-3", L"99999999999",
                              L"0",  L"",   L"2147483648", L"10995116277760", L"4294967296"};
    std::vector<unique_pidl> listed;
    for (size_t n = 0; n < std::size(names); ++n) {
        listed.push_back(MakeItem(names[n], L"2", sizes[(2 * n) % std::size(sizes)]));
        listed.push_back(MakeItem(names[n], n % 3 ? L"1" : L"3", sizes[(2 * n + 1) % std::size(sizes)]));
    }
    ExpectSameAsCompareIDs(listed, "as listed");
    std::vector<unique_pidl> reversed = Copies(listed);
    std::reverse(reversed.begin(), reversed.end());
    ExpectSameAsCompareIDs(reversed, "reversed");
    // Sorted by size first: the name sort's ties then come in that order.
    SortParams bySize;
    bySize.pFolder = bucket.get();
    bySize.uColumn = SortBySize;
    std::vector<unique_pidl> sizeFirst = Copies(listed);
    {
        ActiveSort scope(&bySize);
        SortEntries(sizeFirst, bySize, &FolderCompare, pm);
    }
    ExpectSameAsCompareIDs(sizeFirst, "sorted by size first");
}

TEST_F(EntrySortTest, OrdinaryNamesSortByKeysAndForeignIdentifiersByCompareIDsAlone) {
    std::vector<unique_pidl> listed;
    for (int i = 0; i < 500; ++i) {
        const unsigned scrambled = static_cast<unsigned>(i) * 2654435761u;
        listed.push_back(MakeItem((i % 2 ? L"Item" : L"item") + std::to_wstring(scrambled % 1000) + L".dat",
                                  i % 9 ? L"2" : L"1", std::to_wstring(scrambled % 50).c_str()));
    }
    for (EntrySortPath path : ExpectSameAsCompareIDs(listed, "ordinary names"))
        EXPECT_EQ(path, EntrySortPath::Keys) << "ordinary names should not need CompareIDs for every pair";

    // An identifier of another namespace (Explorer hands such lists back) has no name the keys
    // can read: CompareIDs alone sorts, with the same result as ever.
    const std::vector<BYTE> foreign = MakeList({{0x14, 0x00, 0x1F, 0x50, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}});
    listed.emplace_back(CPidlManager().Copy(reinterpret_cast<LPCITEMIDLIST>(foreign.data())));
    ASSERT_NE(listed.back(), nullptr);
    for (EntrySortPath path : ExpectSameAsCompareIDs(listed, "with a foreign identifier"))
        EXPECT_EQ(path, EntrySortPath::Comparisons);
}
