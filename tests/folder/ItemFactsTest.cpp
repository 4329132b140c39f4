// What Explorer and the view learn about items: attributes, display names and ordering.
#include "folder/FolderFixture.h"
#include "folder/SortParams.h"

#include <algorithm>
#include <climits>

using namespace tarven;
using namespace tarven::test;

namespace {

// Checks what a folder reports about its items: attribute words, display names and the order its
// comparison gives. The helpers turn the COM calls into plain values, so a test can hold expected
// results in a table and loop over it. Ordering tests depend on a sort record being registered on
// the calling thread by an ActiveSort for as long as comparisons run; otherwise the folder reads
// the same lParam as a column number. Items made in a test are owned by unique_pidl locals, and
// the vectors passed to the helpers hold borrowed pointers.
class ItemFacts : public FolderTest {
protected:
    // The word goes both ways: on entry it holds the bits asked for, on return the answer. A
    // caller that loops must therefore reload it before each call. An empty vector gives a count
    // of 0.
    HRESULT Attributes(std::vector<LPCITEMIDLIST> items, SFGAOF& word) {
        return docs->GetAttributesOf(static_cast<UINT>(items.size()),
                                     reinterpret_cast<PCUITEMID_CHILD_ARRAY>(items.data()), &word);
    }
    // On failure the name is cleared, so a text left from an earlier call cannot pass for a
    // result. This is why the tables below pair each refused combination with an empty text.
    HRESULT Name(S3NSEFolder* folder, LPCITEMIDLIST item, SHGDNF flags, std::wstring& name) {
        STRRET value{};
        const HRESULT hr = folder->GetDisplayNameOf(reinterpret_cast<PCUITEMID_CHILD>(item), flags, &value);
        name = SUCCEEDED(hr) ? TakeStrRet(value) : L"";
        return hr;
    }
    // The comparison CompareIDs' answer carries; the answer must be a success code.
    int Compare(LPARAM lParam, LPCITEMIDLIST a, LPCITEMIDLIST b) {
        const HRESULT hr = docs->CompareIDs(lParam, reinterpret_cast<PCUIDLIST_RELATIVE>(a),
                                            reinterpret_cast<PCUIDLIST_RELATIVE>(b));
        EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
        // The cast to short restores the sign: HRESULT_CODE of 0x0000FFFF is 65535, and only as a
        // 16-bit signed value does it become -1. A failure reads as 0 after the expectation has
        // been recorded.
        return SUCCEEDED(hr) ? static_cast<short>(HRESULT_CODE(hr)) : 0;
    }
    // Sorts the names with CompareIDs the way the view's list does, under the registered record.
    std::vector<std::wstring> Sorted(std::vector<LPCITEMIDLIST> items, USHORT column, bool ascending) {
        // The record serves twice: it is registered below, and its address is the lParam of every
        // comparison. Both must refer to this same object, because the folder recognises the
        // record by its address.
        SortParams params{docs.get(), column, ascending ? TRUE : FALSE};
        // Must stay in scope until the sort has finished. Without it the address would be taken
        // for a column number and the direction in the record would be ignored.
        ActiveSort active(&params);
        // A stable sort makes ties predictable: items that compare as 0 keep their input order in
        // both directions, which the test of sorting by type relies on.
        std::stable_sort(items.begin(), items.end(), [&](LPCITEMIDLIST a, LPCITEMIDLIST b) {
            return Compare(reinterpret_cast<LPARAM>(&params), a, b) < 0;
        });
        std::vector<std::wstring> names;
        for (LPCITEMIDLIST item : items) {
            wchar_t name[MAX_PATH];
            pm.GetItemName(item, name, MAX_PATH);
            names.push_back(name);
        }
        return names;
    }

    // A list holding no identifier, which the folder takes to mean itself. It is a member so that
    // the pointer Empty() hands out stays valid for the whole test.
    const std::vector<BYTE> empty = MakeList({});
    LPCITEMIDLIST Empty() const { return reinterpret_cast<LPCITEMIDLIST>(empty.data()); }
};

}  // namespace

// ---- attributes

TEST_F(ItemFacts, AttributesOfItemsAreTheirMaskAndWhatEveryItemShares) {
    unique_pidl b = MakeBucket(L"b2");
    unique_pidl f = MakeFolder(L"sub");
    unique_pidl x = MakeFile(L"x.txt");
    constexpr SFGAOF asked = SFGAO_FOLDER | SFGAO_CANDELETE;
    // The two wide rows ask for 0xFEFFFFFF instead of all bits because the missing bit,
    // 0x01000000, is SFGAO_VALIDATE, and a request with it fails. Several items give the AND of
    // their answers: a bucket keeps only SFGAO_FOLDER of the two bits asked, a file only
    // SFGAO_CANDELETE, so together they leave 0.
    const struct {
        const char* name;
        std::vector<LPCITEMIDLIST> items;
        SFGAOF in;
        SFGAOF out;
    } cases[] = {
        {"a bucket loses what the item mask lacks", {b.get()}, asked, SFGAO_FOLDER},
        {"a folder the same", {f.get()}, asked, SFGAO_FOLDER},
        {"a file keeps what it asked for but is no folder", {x.get()}, asked, SFGAO_CANDELETE},
        {"a bucket and a file share nothing asked", {b.get(), x.get()}, asked, 0},
        {"every bit for a bucket is the item mask", {b.get()}, 0xFEFFFFFF, 0xF8800103},
        {"every bit for a file is all but the container bits", {x.get()}, 0xFEFFFFFF,
         0xFEFFFFFF & ~static_cast<SFGAOF>(SFGAO_HASSUBFOLDER | SFGAO_FOLDER | SFGAO_FILESYSANCESTOR |
                                           SFGAO_BROWSABLE | SFGAO_STORAGEANCESTOR | SFGAO_DROPTARGET)},
        {"the folder itself", {Empty()}, 0xFEFFFFFF, 0xF8800140},
        {"the folder itself first decides for the whole array", {Empty(), x.get()}, 0xFEFFFFFF, 0xF8800140},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, since the call overwrites the word and the table row is const.
        SFGAOF word = c.in;
        EXPECT_EQ(Attributes(c.items, word), S_OK);
        EXPECT_EQ(word, c.out) << std::hex << word;
    }
}

// Two cases leave the caller's word as it was: an empty selection, which succeeds, and a request
// containing SFGAO_VALIDATE, which fails.
TEST_F(ItemFacts, AttributesForNoItemOrForValidationChangeNothing) {
    unique_pidl x = MakeFile(L"x.txt");
    SFGAOF word = 0x12345678;
    EXPECT_EQ(Attributes({}, word), S_OK);
    EXPECT_EQ(word, 0x12345678u);

    // The validation bit decides alone. Adding SFGAO_FOLDER, which a file would otherwise lose
    // from the word, or every other bit still gives E_FAIL, and no partly masked answer is
    // written.
    for (SFGAOF asked : {SFGAOF{SFGAO_VALIDATE}, SFGAOF{SFGAO_VALIDATE | SFGAO_FOLDER}, SFGAOF{0xFFFFFFFF}}) {
        word = asked;
        EXPECT_EQ(Attributes({x.get()}, word), E_FAIL);
        EXPECT_EQ(word, asked);
    }
}

// The two error codes tell the arguments apart: a missing array or a null entry in it is
// E_INVALIDARG, while a missing output word is E_POINTER.
TEST_F(ItemFacts, AttributesRefuseMissingPointers) {
    SFGAOF word = SFGAO_FOLDER;
    EXPECT_EQ(docs->GetAttributesOf(1, nullptr, &word), E_INVALIDARG);
    LPCITEMIDLIST holes[] = {nullptr};
    EXPECT_EQ(docs->GetAttributesOf(1, reinterpret_cast<PCUITEMID_CHILD_ARRAY>(holes), &word), E_INVALIDARG);
    unique_pidl x = MakeFile(L"x.txt");
    LPCITEMIDLIST one[] = {x.get()};
    EXPECT_EQ(docs->GetAttributesOf(1, reinterpret_cast<PCUITEMID_CHILD_ARRAY>(one), nullptr), E_POINTER);
}

// ---- display names

TEST_F(ItemFacts, DisplayNamesForEveryFlagCombination) {
    unique_pidl report = MakeFile(L"report.txt");
    // SHGDN_FORPARSING is accepted only together with SHGDN_FORADDRESSBAR, and that pair switches
    // the full name to another root name and to backslashes. With SHGDN_INFOLDER added, the short
    // name is the same as without parsing. Unknown bits are refused, not ignored, as the rows with
    // 2 and 0x0100 show.
    const struct {
        const char* name;
        SHGDNF flags;
        HRESULT hr;
        const wchar_t* text;
    } cases[] = {
        {"normal", SHGDN_NORMAL, S_OK, L"Tarven Nse/bk/docs/report.txt"},
        {"in folder", SHGDN_INFOLDER, S_OK, L"report.txt"},
        {"normal for the address bar", SHGDN_NORMAL | SHGDN_FORADDRESSBAR, S_OK,
         L"Tarven Nse/bk/docs/report.txt"},
        {"in folder for the address bar", SHGDN_INFOLDER | SHGDN_FORADDRESSBAR, S_OK, L"report.txt"},
        {"for parsing", SHGDN_FORPARSING, E_INVALIDARG, L""},
        {"for parsing in folder", SHGDN_INFOLDER | SHGDN_FORPARSING, E_INVALIDARG, L""},
        // The address bar's editing name: the location of the item as Explorer shows it.
        {"for parsing for the address bar", SHGDN_FORPARSING | SHGDN_FORADDRESSBAR, S_OK,
         L"Tarven S3\\bk\\docs\\report.txt"},
        {"in folder for parsing for the address bar", SHGDN_INFOLDER | SHGDN_FORPARSING | SHGDN_FORADDRESSBAR,
         S_OK, L"report.txt"},
        {"for editing", SHGDN_INFOLDER | SHGDN_FOREDITING, E_INVALIDARG, L""},
        {"an unknown relation", 2, E_INVALIDARG, L""},
        {"an unknown modifier", SHGDN_INFOLDER | 0x0100, E_INVALIDARG, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring name;
        EXPECT_EQ(Name(docs.get(), report.get(), c.flags, name), c.hr);
        EXPECT_EQ(name, c.text);
    }
}

// A null item and an empty list are treated alike, and the check for them comes before the flags
// count: SHGDN_FORPARSING alone and SHGDN_FOREDITING are refused for a file but succeed here.
TEST_F(ItemFacts, DisplayNameOfTheFolderItselfIsTheRootNameWhateverTheFlags) {
    for (SHGDNF flags : {SHGDNF{SHGDN_NORMAL}, SHGDNF{SHGDN_FORPARSING}, SHGDNF{SHGDN_INFOLDER | SHGDN_FOREDITING}}) {
        std::wstring name;
        EXPECT_EQ(Name(docs.get(), Empty(), flags, name), S_OK);
        EXPECT_EQ(name, L"Tarven Nse");
        EXPECT_EQ(Name(docs.get(), nullptr, flags, name), S_OK);
        EXPECT_EQ(name, L"Tarven Nse");
    }
}

TEST_F(ItemFacts, DisplayNamesAtTheRootAndForOddItems) {
    std::wstring name;
    // The root has no path of its own, so the full name of a bucket is the root name, a slash and
    // the bucket name.
    EXPECT_EQ(Name(root.get(), bucketItem.get(), SHGDN_NORMAL, name), S_OK);
    EXPECT_EQ(name, L"Tarven Nse/bk");
    // The Desktop asks the root for the whole way down to the open folder in one identifier.
    unique_pidl way(pm.Concatenate(bucketItem.get(), folderItem.get()));
    EXPECT_EQ(Name(root.get(), way.get(), SHGDN_FORPARSING | SHGDN_FORADDRESSBAR, name), S_OK);
    EXPECT_EQ(name, L"Tarven S3\\bk\\docs");

    // An item with an empty name gives an error of its own, not success with empty text. The
    // helper yields an empty string either way, so the result code is what tells the two apart.
    unique_pidl nameless = MakeFile(L"");
    EXPECT_EQ(Name(docs.get(), nameless.get(), SHGDN_INFOLDER, name), FOLDER_E_EMPTY_NAME);

    // The shell's own item is not ours: it has no name to give.
    EXPECT_EQ(Name(docs.get(), reinterpret_cast<LPCITEMIDLIST>(rootBytes.data()), SHGDN_INFOLDER, name),
              E_INVALIDARG);
    STRRET value{};
    EXPECT_EQ(docs->GetDisplayNameOf(reinterpret_cast<PCUITEMID_CHILD>(bucketItem.get()), SHGDN_NORMAL, nullptr),
              E_POINTER);
    (void)value;
}

TEST_F(ItemFacts, AFullNameLongerThanAPathBufferIsReturnedWhole) {
    // bk/docs/ and a 251-unit name make a path of 259 units, the most a path can have; with the
    // root name and "/" in front the full name needs 270.
    const std::wstring longName(251, L'n');
    unique_pidl item = MakeFile(longName);
    std::wstring name;
    ASSERT_EQ(Name(docs.get(), item.get(), SHGDN_NORMAL, name), S_OK);
    EXPECT_EQ(name, L"Tarven Nse/bk/docs/" + longName);
    EXPECT_EQ(name.size(), 270u);

    // One unit more and the path itself cannot be built: a failure, never a cut path.
    unique_pidl tooLong = MakeFile(longName + L"n");
    EXPECT_EQ(Name(docs.get(), tooLong.get(), SHGDN_NORMAL, name), E_FAIL);
    // The short name needs no path, so the item whose full name failed at 260 units still gives
    // all its 252 units here.
    EXPECT_EQ(Name(docs.get(), tooLong.get(), SHGDN_INFOLDER, name), S_OK);
    EXPECT_EQ(name.size(), 252u);
}

// ---- ordering

TEST_F(ItemFacts, SortingByNamePutsContainersFirstAscendingAndLastDescending) {
    unique_pidl gamma = MakeFile(L"gamma");
    unique_pidl beta = MakeFolder(L"Beta");
    unique_pidl alphaFile = MakeFile(L"alpha");
    unique_pidl alpha = MakeBucket(L"alpha");
    unique_pidl zed = MakeFolder(L"zed");
    unique_pidl betaFile = MakeFile(L"Beta.txt");
    // The mixed case matters: in plain code unit order "Beta" would come before "alpha", as a
    // capital B is 0x42 and a small a is 0x61. The expected lists show that case does not decide.
    // Descending is the exact reverse, so containers move to the end as well.
    const std::vector<LPCITEMIDLIST> items = {gamma.get(), beta.get(), alphaFile.get(),
                                              alpha.get(), zed.get(), betaFile.get()};
    EXPECT_EQ(Sorted(items, SortByName, true),
              (std::vector<std::wstring>{L"alpha", L"Beta", L"zed", L"alpha", L"Beta.txt", L"gamma"}));
    EXPECT_EQ(Sorted(items, SortByName, false),
              (std::vector<std::wstring>{L"gamma", L"Beta.txt", L"alpha", L"zed", L"Beta", L"alpha"}));
}

TEST(SizeText, ReadsLeadingDigitsOverTheWhole64BitRangeAndSaturates) {
    // Reading skips leading blanks, takes a sign and stops at the first character that is no
    // digit; with no digits the value is 0. The two rows around 9223372036854775807 show the edge:
    // that value is reached exactly, and one more stays at INT64_MAX where wrapping would turn it
    // negative.
    const struct {
        const wchar_t* text;
        int64_t value;
    } cases[] = {
        {L"", 0},
        {L"abc", 0},
        {L"  42", 42},
        {L"+7", 7},
        {L"-7", -7},
        {L"12abc", 12},
        {L"9223372036854775807", INT64_MAX},
        {L"9223372036854775808", INT64_MAX},
        {L"99999999999999999999999", INT64_MAX},
        {L"-99999999999999999999999", INT64_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(CPidlManager::ParseSizeText(c.text), c.value) << testing::PrintToString(c.text);
}

TEST_F(ItemFacts, SortingByDateModifiedPutsContainersFirstThenTheOlder) {
    // Builds the item from a record directly, because these rows need a chosen modification time.
    // The manager is a temporary; the returned item is owned by the unique_pidl.
    const auto at = [](const wchar_t* name, const wchar_t* folder, const wchar_t* modified) {
        ItemRecord record;
        record.Name = name;
        record.Folder = folder;
        record.LastModified = modified;
        return unique_pidl(CPidlManager().Create(record));
    };
    unique_pidl recent = at(L"recent", L"2", L"2024-05-01T10:20:31.000Z");
    unique_pidl earlier = at(L"earlier", L"2", L"2024-05-01T10:20:30.000Z");
    unique_pidl none = at(L"none", L"2", L"");
    // Its date is the newest of all, so its first place in the ascending list can only come from
    // being a container. An empty date counts as older than any other.
    unique_pidl folder = at(L"folder", L"1", L"2030-01-01T00:00:00.000Z");
    const std::vector<LPCITEMIDLIST> items = {recent.get(), folder.get(), none.get(), earlier.get()};
    EXPECT_EQ(Sorted(items, SortByModified, true),
              (std::vector<std::wstring>{L"folder", L"none", L"earlier", L"recent"}));
    EXPECT_EQ(Sorted(items, SortByModified, false),
              (std::vector<std::wstring>{L"recent", L"earlier", L"none", L"folder"}));
}

// Size runs against the flag: with the ascending flag a larger file comes first, so comparing 5
// with 7 gives 1. The single comparisons below use the same flag.
TEST_F(ItemFacts, SortingBySizePutsTheLargerFirstUnderTheAscendingFlag) {
    unique_pidl one = MakeFile(L"one", L"1");
    unique_pidl big = MakeFile(L"big", L"300");
    unique_pidl twenty = MakeFile(L"twenty", L"20");
    EXPECT_EQ(Sorted({one.get(), big.get(), twenty.get()}, SortBySize, true),
              (std::vector<std::wstring>{L"big", L"twenty", L"one"}));
    EXPECT_EQ(Sorted({one.get(), big.get(), twenty.get()}, SortBySize, false),
              (std::vector<std::wstring>{L"one", L"twenty", L"big"}));

    // One registration covers all the rows below. Each row builds two files, so containers never
    // influence these results.
    SortParams params{docs.get(), SortBySize, TRUE};
    ActiveSort active(&params);
    const LPARAM record = reinterpret_cast<LPARAM>(&params);
    // Text order would fail the row of 10995116277760 against 4294967296, since "1" sorts before
    // "4". A signed 32-bit value would fail the row of 2147483648, which would wrap to a negative
    // number and seem smaller than 2147483647.
    const struct {
        const wchar_t* a;
        const wchar_t* b;
        int expected;
    } cases[] = {
        {L"0012", L"12", 0},
        // 64-bit sizes: objects of 2 GiB, 4 GiB and 10 TB order by their real size.
        {L"3221225472", L"5368709120", 1},        // 3 GB is smaller than 5 GB
        {L"2147483648", L"2147483647", -1},       // 2 GiB is more than the 32-bit limit
        {L"4294967296", L"4294967295", -1},       // 4 GiB is more than 4 GiB less a byte
        {L"10995116277760", L"4294967296", -1},   // 10 TB
        {L"10995116277760", L"010995116277760", 0},
        {L"", L"0", 0},                       // no digits reads 0
        {L"12abc", L"12", 0},
        {L"5", L"7", 1},
        {L"7", L"5", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << std::string(c.a, c.a + wcslen(c.a)));
        unique_pidl a = MakeFile(L"a", c.a);
        // The names differ on purpose: rows such as "0012" against "12" still expect 0, so equal
        // sizes are a tie and the name does not break it.
        unique_pidl b = MakeFile(L"b", c.b);
        EXPECT_EQ(Compare(record, a.get(), b.get()), c.expected);
    }
}

TEST_F(ItemFacts, SortingByTypePutsContainersFirstThenByTypeWord) {
    unique_pidl file1 = MakeFile(L"a");
    unique_pidl folder = MakeFolder(L"b");
    unique_pidl file2 = MakeFile(L"c");
    unique_pidl bucketX = MakeBucket(L"d");
    // Buckets come before folders and folders before files, against the order of the names. The
    // two files tie and keep their input order, so the descending list starts with a, c and not c,
    // a.
    EXPECT_EQ(Sorted({file1.get(), folder.get(), file2.get(), bucketX.get()}, SortByType, true),
              (std::vector<std::wstring>{L"d", L"b", L"a", L"c"}));
    EXPECT_EQ(Sorted({file1.get(), folder.get(), file2.get(), bucketX.get()}, SortByType, false),
              (std::vector<std::wstring>{L"a", L"c", L"b", L"d"}));

    SortParams params{docs.get(), SortByType, TRUE};
    ActiveSort active(&params);
    // Asks for the tie directly, since a sorted list alone cannot show whether two neighbours
    // compared as equal.
    EXPECT_EQ(Compare(reinterpret_cast<LPARAM>(&params), file1.get(), file2.get()), 0);
}

TEST_F(ItemFacts, CompareIDsAnswersASuccessCodeCarryingTheSign) {
    unique_pidl a = MakeFile(L"a");
    unique_pidl b = MakeFile(L"b");
    // The raw answer as the shell reads it: a success code, the comparison in the short of its
    // code word. A bare -1 would be a failure code and a shell caller would drop the order.
    const struct {
        const char* name;
        LPCITEMIDLIST first;
        LPCITEMIDLIST second;
        HRESULT answer;
        short sign;
    } cases[] = {
        {"less", a.get(), b.get(), static_cast<HRESULT>(0x0000FFFF), -1},
        {"equal", a.get(), a.get(), S_OK, 0},
        {"greater", b.get(), a.get(), static_cast<HRESULT>(0x00000001), 1},
        {"the root goes first", Empty(), a.get(), static_cast<HRESULT>(0x0000FFFF), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls the folder without the Compare helper, which would reduce the answer to its sign
        // and hide the upper half of the code. An lParam of 0 means the name column.
        const HRESULT hr = docs->CompareIDs(0, reinterpret_cast<PCUIDLIST_RELATIVE>(c.first),
                                            reinterpret_cast<PCUIDLIST_RELATIVE>(c.second));
        EXPECT_TRUE(SUCCEEDED(hr));
        EXPECT_EQ(hr, c.answer);
        EXPECT_EQ(static_cast<short>(HRESULT_CODE(hr)), c.sign);
        // The decoding helper must agree with the cast a shell caller would make by hand.
        EXPECT_EQ(ComparisonOf(hr), c.sign);
    }

    // Any comparison value keeps its sign in the answer, however large; a failure code is never
    // read as an order.
    for (int value : {-70000, -2, 2, 70000, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(value);
        EXPECT_TRUE(SUCCEEDED(ComparisonAnswer(value)));
        EXPECT_EQ(ComparisonOf(ComparisonAnswer(value)), value < 0 ? -1 : 1);
    }
    // The last value, 0xFFFFFFFF, has 0xFFFF in its low half and would decode as -1 if the failure
    // bit were not looked at first.
    for (HRESULT failure : {E_FAIL, E_INVALIDARG, static_cast<HRESULT>(-1)}) {
        SCOPED_TRACE(failure);
        EXPECT_EQ(ComparisonOf(failure), 0);
    }
}

TEST_F(ItemFacts, TheRootSortsFirstAscendingAndLastDescending) {
    unique_pidl x = MakeFile(L"x");
    // Size is included because it puts larger files first under the ascending flag; the root's
    // place follows the flag in the ordinary sense for every column here.
    for (USHORT column : {SortByName, SortByType, SortBySize}) {
        SCOPED_TRACE(column);
        for (bool ascending : {true, false}) {
            SortParams params{docs.get(), column, ascending ? TRUE : FALSE};
            ActiveSort active(&params);
            const LPARAM record = reinterpret_cast<LPARAM>(&params);
            EXPECT_EQ(Compare(record, Empty(), x.get()), ascending ? -1 : 1);
            EXPECT_EQ(Compare(record, x.get(), Empty()), ascending ? 1 : -1);
            // An empty list and a null pointer both mean the root, so they are equal in either
            // direction.
            EXPECT_EQ(Compare(record, Empty(), nullptr), 0);
        }
    }
}

TEST_F(ItemFacts, ExplorersLParamIsAColumnNumberAndNeverAnAddress) {
    // The sizes and names are chosen so that each column answers differently for small against
    // large: name gives -1, type gives 0 and size gives 1.
    unique_pidl small = MakeFile(L"a", L"1");
    unique_pidl large = MakeFile(L"b", L"300");
    unique_pidl folder = MakeFolder(L"z");
    // lParam 0 and every value that is not the registered record: column in the low 16 bits,
    // SHCIDS_ flags above, always ascending.
    const struct {
        const char* name;
        LPARAM lParam;
        LPCITEMIDLIST a;
        LPCITEMIDLIST b;
        int expected;
    } cases[] = {
        {"0 sorts by name", 0, small.get(), large.get(), -1},
        {"0 puts folders first", 0, small.get(), folder.get(), 1},
        {"canonical only, name", static_cast<LPARAM>(SHCIDS_CANONICALONLY), large.get(), small.get(), 1},
        {"all fields, name", static_cast<LPARAM>(SHCIDS_ALLFIELDS), small.get(), small.get(), 0},
        {"column 2 is size", 2, small.get(), large.get(), 1},
        {"column 2 with a flag", static_cast<LPARAM>(SHCIDS_CANONICALONLY | 2), small.get(), large.get(), 1},
        {"column 1 is type", 1, small.get(), folder.get(), 1},
        {"an unknown column is name", 9, small.get(), large.get(), -1},
        // Values that look like addresses are never read: a wild pointer, and the address of a
        // record nobody registered.
        {"a wild address", static_cast<LPARAM>(0x00007FF012345670), small.get(), large.get(), -1},
    };
    // For the wild address the low 16 bits are 0x5670, which is no known column, so the result is
    // that of the name column, -1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Compare(c.lParam, c.a, c.b), c.expected);
    }

    // A real record that is not registered for this thread's sort is not read either: it would
    // say size descending, but the value is read as the column number in its low 16 bits.
    SortParams stray{docs.get(), SortBySize, FALSE};
    const LPARAM address = reinterpret_cast<LPARAM>(&stray);
    const USHORT lowColumn = static_cast<USHORT>(address & 0xFFFF);
    // The address of a local differs from run to run, so the expected result is worked out from
    // its low 16 bits: size gives 1, type gives 0, and every other number falls back to name, -1.
    const int expected = lowColumn == SortBySize ? 1 : lowColumn == SortByType ? 0 : -1;
    EXPECT_EQ(Compare(address, small.get(), large.get()), expected);

    // The registration ends with its scope.
    {
        // The same address now stands for the record, because registering it is what makes the
        // folder read the fields.
        ActiveSort active(&stray);
        EXPECT_EQ(Compare(address, small.get(), large.get()), -1);   // size, descending
    }
    EXPECT_EQ(Compare(address, small.get(), large.get()), expected);
}


namespace {

// Hands the thread a record and two events, all borrowed from the test. They live in the test's
// locals, so the test waits for the thread before it closes the handles and returns.
struct SortOnOtherThread {
    SortParams* params;
    HANDLE registered;
    HANDLE done;
};

// A named thread function: in 32-bit code CreateThread calls it with __stdcall, which a lambda
// does not convert to.
DWORD WINAPI HoldSortOnOtherThread(void* p) {
    auto* s = static_cast<SortOnOtherThread*>(p);
    // Constructed and destroyed on this thread, because the registration belongs to the thread
    // that makes it. It ends when the function returns, after the wait below.
    ActiveSort active(s->params);
    // Signalled only once the registration exists, so the test cannot compare too early. The
    // following wait keeps the registration alive until the test is done, for ten seconds at most.
    SetEvent(s->registered);
    WaitForSingleObject(s->done, 10000);
    return 0;
}

}  // namespace

TEST_F(ItemFacts, ARecordRegisteredOnAnotherThreadIsNotReadHere) {
    unique_pidl small = MakeFile(L"a", L"1");
    unique_pidl large = MakeFile(L"b", L"300");
    SortParams params{docs.get(), SortBySize, FALSE};
    const LPARAM address = reinterpret_cast<LPARAM>(&params);
    // Registered on this thread it reads size descending.
    int onThisThread = 0;
    {
        ActiveSort active(&params);
        // The result is kept and checked after the scope, when the record is no longer registered
        // on this thread.
        onThisThread = Compare(address, small.get(), large.get());
    }
    EXPECT_EQ(onThisThread, -1);
    // Registered on another thread only, this thread sees a plain number.
    HANDLE registered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SortOnOtherThread shared{&params, registered, done};
    HANDLE thread = CreateThread(nullptr, 0, HoldSortOnOtherThread, &shared, 0, nullptr);
    // Without this wait the comparison could run before the other thread has registered the
    // record, and the test would show nothing about two threads.
    ASSERT_EQ(WaitForSingleObject(registered, 10000), WAIT_OBJECT_0);
    const USHORT lowColumn = static_cast<USHORT>(address & 0xFFFF);
    const int expected = lowColumn == SortBySize ? 1 : lowColumn == SortByType ? 0 : -1;
    // Has to come before the done event is set, while the other thread still holds its
    // registration.
    EXPECT_EQ(Compare(address, small.get(), large.get()), expected);
    SetEvent(done);
    // The thread uses the shared struct and the record on this stack, so it should have finished
    // before the handles are closed and the locals go away.
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    CloseHandle(registered);
    CloseHandle(done);
}
