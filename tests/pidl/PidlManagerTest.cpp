#include "pidl/PidlManager.h"

#include "module/S3Module.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace tarven;
using namespace tarven::pidl_layout;

namespace {

class PidlTest : public testing::Test {
protected:
    void SetUp() override { test::EnsureModule(); }

    // An owned one-item list made by Create.
    unique_pidl Make(const wchar_t* name, const wchar_t* folder = L"2", const wchar_t* size = L"",
                     const wchar_t* modified = L"") {
        ItemRecord r;
        r.Name = name;
        r.Folder = folder;
        r.Size = size;
        r.LastModified = modified;
        return unique_pidl(pm.Create(r));
    }
    // The bytes of one item of a list made by Create.
    std::vector<BYTE> ItemBytes(LPCITEMIDLIST item) {
        const BYTE* p = reinterpret_cast<const BYTE*>(item);
        return std::vector<BYTE>(p, p + item->mkid.cb);
    }
    unique_pidl Chain(std::initializer_list<LPCITEMIDLIST> parts) {
        unique_pidl out;
        for (LPCITEMIDLIST p : parts) out.reset(pm.Concatenate(out.get(), p));
        return out;
    }
    static LPCITEMIDLIST AsList(const std::vector<BYTE>& bytes) {
        return reinterpret_cast<LPCITEMIDLIST>(bytes.data());
    }
    std::wstring Path(LPCITEMIDLIST list, DWORD capacity = MAX_PATH, HRESULT* hr = nullptr) {
        std::vector<wchar_t> buffer(capacity + 1, L'#');
        DWORD count = capacity;
        const HRESULT result = pm.GetPath(list, buffer.data(), &count);
        if (hr) *hr = result;
        EXPECT_EQ(buffer[capacity], L'#') << "written past the capacity";
        const std::wstring text(buffer.data());
        if (SUCCEEDED(result) && !text.empty()) {
            EXPECT_EQ(count, text.size() + 1);
        }
        return text;
    }

    CPidlManager pm;
};

std::vector<BYTE> ForeignItem(BYTE fill, size_t size) {
    std::vector<BYTE> item(size, fill);
    item[0] = static_cast<BYTE>(size);
    item[1] = static_cast<BYTE>(size >> 8);
    return item;
}

}  // namespace

TEST_F(PidlTest, CreateWritesTheExactLayout) {
    unique_pidl list = Make(L"a", L"2", L"12", L"2024");
    ASSERT_TRUE(list);
    const BYTE* b = reinterpret_cast<const BYTE*>(list.get());
    WORD size;
    std::memcpy(&size, b, 2);
    EXPECT_EQ(size, 129);
    EXPECT_EQ(pm.GetSize(list.get()), 132u);
    EXPECT_EQ(std::memcmp(b + 2, L"trvnPdl", 16), 0);
    uint32_t type;
    std::memcpy(&type, b + 18, 4);
    EXPECT_EQ(type, 2u);
    for (size_t i = 22; i < 38; ++i) EXPECT_EQ(b[i], 0) << "reserved byte " << i;
    EXPECT_EQ(std::memcmp(b + 38, L"12", 6), 0);           // PidlData offset 36, with its zero
    for (size_t i = 44; i < 70; ++i) EXPECT_EQ(b[i], 0) << "size field tail " << i;
    EXPECT_EQ(std::memcmp(b + 70, L"2024", 10), 0);
    for (size_t i = 80; i < 102; ++i) EXPECT_EQ(b[i], 0) << "date field tail " << i;
    EXPECT_EQ(std::memcmp(b + 102, L"a", 4), 0);           // PidlData offset 100
    for (size_t i = 106; i < 132; ++i) EXPECT_EQ(b[i], 0) << "trailing zero " << i;
}

TEST_F(PidlTest, CreateEmptyNameAndLongTexts) {
    unique_pidl empty = Make(L"");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->mkid.cb, 127);
    EXPECT_EQ(pm.GetSize(empty.get()), 130u);
    EXPECT_TRUE(pm.IsOwnItem(empty.get()));

    // Size and date texts over 15 units are cut to 15 and keep their zero inside the field.
    unique_pidl longTexts = Make(L"n", L"2", L"12345678901234567890", L"2024-01-02T03:04:05.000Z");
    ASSERT_TRUE(longTexts);
    const BYTE* b = reinterpret_cast<const BYTE*>(longTexts.get());
    EXPECT_EQ(std::memcmp(b + 38, L"123456789012345", 30), 0);
    EXPECT_EQ(b[68], 0);
    EXPECT_EQ(b[69], 0);
    // A whole ISO time is kept in its basic form, which fits the field.
    EXPECT_EQ(std::memcmp(b + 70, L"20240102T030405", 30), 0);
    EXPECT_EQ(b[100], 0);
    EXPECT_EQ(b[101], 0);
    wchar_t text[MAX_PATH];
    EXPECT_EQ(pm.GetItemSizeText(longTexts.get(), text), S_OK);
    EXPECT_STREQ(text, L"123456789012345");
    EXPECT_EQ(pm.GetItemName(longTexts.get(), text), S_OK);
    EXPECT_STREQ(text, L"n");

    // 259 units is the longest name; longer names (or names with a zero unit) give no item.
    EXPECT_TRUE(Make(std::wstring(259, L'x').c_str()));
    EXPECT_EQ(Make(std::wstring(259, L'x').c_str())->mkid.cb, 2 * 259 + 127);
    ItemRecord tooLong;
    tooLong.Name.assign(260, L'x');
    EXPECT_EQ(pm.Create(tooLong), nullptr);
    ItemRecord embedded;
    embedded.Name = std::wstring(L"a\0b", 3);
    EXPECT_EQ(pm.Create(embedded), nullptr);
}

TEST_F(PidlTest, TypeCodesAndNames) {
    const struct {
        const wchar_t* folder;
        uint32_t type;
        const wchar_t* name;
        bool container;
    } cases[] = {
        {L"2", 2, L"File", false},  {L"1", 1, L"Folder", true}, {L"3", 3, L"Bucket", true},
        {L"", 3, L"Bucket", true},  {L"01", 3, L"Bucket", true}, {L"2 ", 3, L"Bucket", true},
    };
    for (const auto& c : cases) {
        unique_pidl list = Make(L"x", c.folder);
        EXPECT_EQ(pm.GetItemType(list.get()), c.type);
        EXPECT_EQ(pm.IsContainer(list.get()), c.container);
        wchar_t name[MAX_PATH];
        EXPECT_EQ(pm.GetTypeName(list.get(), name), S_OK);
        EXPECT_STREQ(name, c.name);
    }
    // An unknown code reads as "File" and is a container (only 2 is not).
    unique_pidl list = Make(L"x");
    uint32_t seven = 7;
    std::memcpy(reinterpret_cast<BYTE*>(list.get()) + kTypeCode, &seven, 4);
    wchar_t name[MAX_PATH];
    pm.GetTypeName(list.get(), name);
    EXPECT_STREQ(name, L"File");
    EXPECT_TRUE(pm.IsContainer(list.get()));
    // No last item: type 0, a container.
    const std::vector<BYTE> empty = test::MakeList({});
    EXPECT_EQ(pm.GetItemType(nullptr), 0u);
    EXPECT_EQ(pm.GetItemType(AsList(empty)), 0u);
    EXPECT_TRUE(pm.IsContainer(nullptr));
}

TEST_F(PidlTest, SizesCopiesAndConcatenation) {
    unique_pidl a = Make(L"a");     // 129
    unique_pidl bb = Make(L"bb");   // 131
    unique_pidl ab(pm.Concatenate(a.get(), bb.get()));
    ASSERT_TRUE(ab);
    EXPECT_EQ(pm.GetSize(ab.get()), 263u);
    const BYTE* p = reinterpret_cast<const BYTE*>(ab.get());
    EXPECT_EQ(std::memcmp(p, a.get(), 129), 0);
    EXPECT_EQ(std::memcmp(p + 129, bb.get(), 131), 0);
    EXPECT_EQ(p[260], 0);
    EXPECT_EQ(p[261], 0);
    EXPECT_EQ(p[262], 0);

    EXPECT_EQ(pm.GetSize(nullptr), 0u);
    const std::vector<BYTE> emptyList = test::MakeList({});
    EXPECT_EQ(pm.GetSize(AsList(emptyList)), 3u);

    unique_pidl copy(pm.Copy(ab.get()));
    EXPECT_EQ(std::memcmp(copy.get(), ab.get(), 263), 0);
    EXPECT_EQ(pm.Copy(nullptr), nullptr);
    unique_pidl onlyB(pm.Concatenate(nullptr, bb.get()));
    EXPECT_EQ(pm.GetSize(onlyB.get()), 134u);
    unique_pidl onlyA(pm.Concatenate(a.get(), nullptr));
    EXPECT_EQ(pm.GetSize(onlyA.get()), 132u);
    EXPECT_EQ(pm.Concatenate(nullptr, nullptr), nullptr);

    // A list from Explorer ends after the two-byte zero; the copy gets three end bytes.
    const std::vector<BYTE> explorer = test::MakeList({ItemBytes(a.get())});
    ASSERT_EQ(explorer.size(), 131u);
    unique_pidl fromExplorer(pm.Copy(AsList(explorer)));
    EXPECT_EQ(pm.GetSize(fromExplorer.get()), 132u);
    EXPECT_EQ(reinterpret_cast<const BYTE*>(fromExplorer.get())[131], 0);
}

TEST_F(PidlTest, WalkingLists) {
    unique_pidl chain = Chain({Make(L"one").get(), Make(L"two").get(), Make(L"three").get()});
    LPCITEMIDLIST last = pm.GetLastItem(chain.get());
    wchar_t name[MAX_PATH];
    pm.GetItemName(last, name);
    EXPECT_STREQ(name, L"three");
    pm.GetItemName(chain.get(), name);
    EXPECT_STREQ(name, L"one");
    EXPECT_EQ(pm.GetNextItem(nullptr), nullptr);
    EXPECT_EQ(pm.GetLastItem(nullptr), nullptr);
    const std::vector<BYTE> emptyList = test::MakeList({});
    EXPECT_EQ(pm.GetLastItem(AsList(emptyList)), nullptr);
    EXPECT_EQ(pm.GetNextItem(AsList(emptyList)), AsList(emptyList));
    EXPECT_TRUE(pm.IsEmpty(AsList(emptyList)));
    EXPECT_EQ(pm.GetData(chain.get()), reinterpret_cast<const BYTE*>(chain.get()) + 2);
    EXPECT_EQ(pm.GetData(nullptr), nullptr);

    // Lists written back to back: the end of the first is the start of the second.
    unique_pidl first = Make(L"a");
    unique_pidl second = Make(L"bb");
    std::vector<BYTE> block(reinterpret_cast<const BYTE*>(first.get()),
                            reinterpret_cast<const BYTE*>(first.get()) + 132);
    block.insert(block.end(), reinterpret_cast<const BYTE*>(second.get()),
                 reinterpret_cast<const BYTE*>(second.get()) + 134);
    EXPECT_EQ(pm.GetListEnd(AsList(block)), block.data() + 132);
    EXPECT_EQ(pm.GetListEnd(nullptr), nullptr);
}

TEST_F(PidlTest, PathsSkipShellItemsAndJoinOwnNames) {
    unique_pidl own = Chain({Make(L"bk", L"3").get(), Make(L"f", L"1").get(), Make(L"b.txt").get()});
    std::vector<std::vector<BYTE>> items = {ForeignItem(0x41, 20), ForeignItem(0x42, 9)};
    for (LPCITEMIDLIST i = own.get(); i->mkid.cb; i = pm.GetNextItem(i)) items.push_back(ItemBytes(i));
    const std::vector<BYTE> absolute = test::MakeList(items);

    DWORD count = MAX_PATH;
    wchar_t buffer[MAX_PATH];
    EXPECT_EQ(pm.GetPath(AsList(absolute), buffer, &count), S_OK);
    EXPECT_STREQ(buffer, L"bk/f/b.txt");
    EXPECT_EQ(count, 11u);
    EXPECT_EQ(Path(own.get()), L"bk/f/b.txt");

    // Only shell items: that is an identifier of the root, empty text, count 0.
    const std::vector<BYTE> shellOnly = test::MakeList({ForeignItem(0x41, 20)});
    count = MAX_PATH;
    EXPECT_EQ(pm.GetPath(AsList(shellOnly), buffer, &count), S_OK);
    EXPECT_STREQ(buffer, L"");
    EXPECT_EQ(count, 0u);

    // Root: empty, count 0; "ROOT" for the trace form.
    count = MAX_PATH;
    EXPECT_EQ(pm.GetPath(nullptr, buffer, &count), S_OK);
    EXPECT_EQ(count, 0u);
    count = MAX_PATH;
    buffer[0] = L'\0';
    EXPECT_EQ(pm.GetPathOrRoot(nullptr, buffer, &count), S_OK);
    EXPECT_STREQ(buffer, L"ROOT");
    count = MAX_PATH;
    EXPECT_EQ(pm.GetPathOrRoot(own.get(), buffer, &count), S_OK);
    EXPECT_STREQ(buffer, L"bk/f/b.txt");

    // Absent count.
    buffer[0] = L'z';
    EXPECT_EQ(pm.GetPath(own.get(), buffer, nullptr), E_FAIL);
    EXPECT_STREQ(buffer, L"");
}

TEST_F(PidlTest, PathThatDoesNotFitFailsWithoutWritingPastTheCapacity) {
    unique_pidl chain = Chain({Make(L"bucket", L"3").get(), Make(L"folder", L"1").get()});
    HRESULT hr = S_OK;
    EXPECT_EQ(Path(chain.get(), 14, &hr), L"bucket/folder");   // 13 units and the zero: fits
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(Path(chain.get(), 13, &hr), L"");
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(Path(chain.get(), 3, &hr), L"");
    EXPECT_EQ(hr, E_FAIL);

    // Two names of 259 units each cannot share one 260-unit buffer.
    unique_pidl big = Chain({Make(std::wstring(259, L'b').c_str(), L"3").get(),
                             Make(std::wstring(259, L'c').c_str()).get()});
    EXPECT_EQ(Path(big.get(), MAX_PATH, &hr), L"");
    EXPECT_EQ(hr, E_FAIL);
}

TEST_F(PidlTest, ChildPaths) {
    unique_pidl bucket = Make(L"bk", L"3");
    unique_pidl file = Make(L"a.txt");
    wchar_t buffer[MAX_PATH];
    DWORD count = MAX_PATH;
    EXPECT_EQ(pm.GetChildPath(bucket.get(), file.get(), buffer, &count), S_OK);
    EXPECT_STREQ(buffer, L"bk/a.txt");
    count = MAX_PATH;
    EXPECT_EQ(pm.GetChildPath(nullptr, bucket.get(), buffer, &count), S_OK);
    EXPECT_STREQ(buffer, L"bk");
    count = MAX_PATH;
    EXPECT_EQ(pm.GetChildPath(nullptr, nullptr, buffer, &count), E_FAIL);
    const std::vector<BYTE> emptyList = test::MakeList({}, true);
    count = MAX_PATH;
    EXPECT_EQ(pm.GetChildPath(AsList(emptyList), AsList(emptyList), buffer, &count), E_FAIL);
}

TEST_F(PidlTest, RecognisingOwnItems) {
    unique_pidl own = Make(L"name");
    EXPECT_TRUE(pm.IsOwnItem(own.get()));
    EXPECT_FALSE(pm.IsOwnItem(nullptr));

    std::vector<BYTE> bytes = ItemBytes(own.get());
    // Only the signature text up to its zero unit is compared: what follows it is not looked at.
    std::vector<BYTE> sigTail = bytes;
    std::fill(sigTail.begin() + 18, sigTail.begin() + 38, BYTE(0x55));
    EXPECT_TRUE(pm.IsOwnItem(AsList(test::MakeList({sigTail}))));

    std::vector<BYTE> wrongSig = bytes;
    wrongSig[2] = 'X';
    EXPECT_FALSE(pm.IsOwnItem(AsList(test::MakeList({wrongSig}))));

    const std::vector<BYTE> zero = test::MakeList({});
    EXPECT_FALSE(pm.IsOwnItem(AsList(zero)));
}

TEST_F(PidlTest, CorruptItemsAreNeverReadPastTheirEnd) {
    unique_pidl own = Make(L"name", L"2", L"42");
    const std::vector<BYTE> good = ItemBytes(own.get());

    // Truncated: the signature is there, the size field says the item ends early. The bytes
    // beyond the declared end belong to the next item (here: 0xEE filler, then the list end).
    std::vector<std::vector<BYTE>> corrupt;
    for (WORD size : {WORD(18), WORD(40), WORD(101), WORD(126)}) {
        std::vector<BYTE> item(good.begin(), good.begin() + size);
        item[0] = static_cast<BYTE>(size);
        item[1] = 0;
        corrupt.push_back(item);
    }
    // A name without a zero unit inside the item.
    std::vector<BYTE> noZero = good;
    noZero.resize(good.size() - 23);
    noZero[0] = static_cast<BYTE>(noZero.size());
    for (size_t i = 102; i + 1 < noZero.size(); i += 2) noZero[i] = 'x', noZero[i + 1] = 0;
    noZero[noZero.size() - 1] = 'x';
    corrupt.push_back(noZero);

    for (const auto& item : corrupt) {
        SCOPED_TRACE(testing::Message() << "item of " << item.size() << " bytes");
        // Put the item on the heap with nothing readable beyond the list end.
        std::vector<BYTE> list = test::MakeList({item});
        auto* heap = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, list.size()));
        std::memcpy(heap, list.data(), list.size());
        LPCITEMIDLIST p = reinterpret_cast<LPCITEMIDLIST>(heap);
        EXPECT_FALSE(pm.IsOwnItem(p));
        wchar_t text[MAX_PATH] = L"zz";
        EXPECT_EQ(pm.GetItemName(p, text), E_INVALIDARG);
        EXPECT_STREQ(text, L"");
        EXPECT_EQ(pm.GetItemSizeText(p, text), E_INVALIDARG);
        EXPECT_EQ(pm.GetItemType(p), 0u);
        DWORD count = MAX_PATH;
        EXPECT_EQ(pm.GetPath(p, text, &count), S_OK);
        EXPECT_STREQ(text, L"");
        HeapFree(GetProcessHeap(), 0, heap);
    }

    // A size text field without its zero unit is read up to the field's end only.
    std::vector<BYTE> fullSize = good;
    for (size_t i = 38; i < 70; i += 2) fullSize[i] = '9', fullSize[i + 1] = 0;
    wchar_t text[MAX_PATH];
    EXPECT_EQ(pm.GetItemSizeText(AsList(test::MakeList({fullSize})), text), S_OK);
    EXPECT_EQ(std::wstring(text), std::wstring(16, L'9'));
}

TEST_F(PidlTest, ShortBuffersGetCutTexts) {
    unique_pidl own = Make(L"abcdef", L"3", L"12345");
    wchar_t small[4] = {L'#', L'#', L'#', L'#'};
    EXPECT_EQ(pm.GetItemName(own.get(), small, 3), S_OK);
    EXPECT_STREQ(small, L"ab");
    EXPECT_EQ(small[3], L'#');
    EXPECT_EQ(pm.GetTypeName(own.get(), small, 3), S_OK);
    EXPECT_STREQ(small, L"Bu");
    EXPECT_EQ(pm.GetItemSizeText(own.get(), small, 3), S_OK);
    EXPECT_STREQ(small, L"12");
    EXPECT_EQ(pm.GetItemName(own.get(), nullptr, 3), E_POINTER);
}

TEST_F(PidlTest, RootRecognition) {
    // Explorer reaches the root by several identifiers (the Desktop's item, a junction folder's
    // path): whatever was recorded first, a list with none of the extension's items is the root,
    // and one with any of them is not.
    Module().m_pidlRoot.reset();
    unique_pidl documents;
    {
        LPITEMIDLIST raw = nullptr;
        ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_PERSONAL, &raw), S_OK);
        documents.reset(raw);
    }
    unique_pidl bucket = Make(L"bk", L"3");
    unique_pidl child(pm.Concatenate(documents.get(), bucket.get()));
    const std::vector<BYTE> emptyList = test::MakeList({});
    for (const bool recorded : {false, true}) {
        SCOPED_TRACE(recorded ? "with a recorded root" : "before any root is recorded");
        EXPECT_TRUE(pm.IsRoot(nullptr));
        EXPECT_TRUE(pm.IsRoot(AsList(emptyList)));
        EXPECT_TRUE(pm.IsRoot(documents.get()));
        EXPECT_FALSE(pm.IsRoot(bucket.get()));
        EXPECT_FALSE(pm.IsRoot(child.get()));
        if (!recorded) {
            LPITEMIDLIST other = nullptr;
            ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_WINDOWS, &other), S_OK);
            unique_pidl otherOwned(other);
            ASSERT_TRUE(Module().RecordRootOnce(other));
        }
    }
    EXPECT_EQ(Path(child.get()), L"bk");
    EXPECT_EQ(Path(documents.get()), L"");

    // The part of a list before its first own item is the root it descends from.
    unique_pidl rootPart(pm.CopyRootPart(child.get()));
    EXPECT_TRUE(ILIsEqual(reinterpret_cast<PCIDLIST_ABSOLUTE>(rootPart.get()),
                          reinterpret_cast<PCIDLIST_ABSOLUTE>(documents.get())));
    unique_pidl whole(pm.CopyRootPart(documents.get()));
    EXPECT_TRUE(ILIsEqual(reinterpret_cast<PCIDLIST_ABSOLUTE>(whole.get()),
                          reinterpret_cast<PCIDLIST_ABSOLUTE>(documents.get())));
    Module().m_pidlRoot.reset();
}

// Explorer hands back lists from its own stores, possibly corrupt: the shell's comparison reads a
// class id from a registered-folder item (0x1F) whatever its size says, and a 4-byte such item
// once read 16 bytes past the list's end (found by the fuzzer, when the root test still asked the
// shell to compare). The list is placed right before a
// page the process may not read, so any read past its end faults.
TEST_F(PidlTest, RootTestReadsNothingPastAShortShellItem) {
    Module().m_pidlRoot.reset();
    // A registered folder with a name (My Computer), as the root's own item is once registered.
    std::vector<BYTE> rootItem = {0x14, 0x00, 0x1F, 0x50};
    const CLSID computer = {0x20D04FE0, 0x3AEA, 0x1069, {0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D}};
    const BYTE* id = reinterpret_cast<const BYTE*>(&computer);
    rootItem.insert(rootItem.end(), id, id + sizeof computer);
    const std::vector<BYTE> root = test::MakeList({rootItem});
    ASSERT_TRUE(Module().RecordRootOnce(AsList(root)));

    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    BYTE* pages = static_cast<BYTE*>(VirtualAlloc(nullptr, 2 * info.dwPageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(pages, nullptr);
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(pages + info.dwPageSize, info.dwPageSize, PAGE_NOACCESS, &old));
    const BYTE shortList[] = {0x04, 0x00, 0x1F, 0x50, 0x00, 0x00};
    BYTE* list = pages + info.dwPageSize - sizeof shortList;
    std::memcpy(list, shortList, sizeof shortList);

    // Holding none of the extension's items, it counts as the root; what matters is that the
    // walk reads nothing past its end.
    EXPECT_TRUE(pm.IsRoot(reinterpret_cast<LPCITEMIDLIST>(list)));
    EXPECT_TRUE(pm.IsRoot(AsList(root)));
    VirtualFree(pages, 0, MEM_RELEASE);
    Module().m_pidlRoot.reset();
}

TEST_F(PidlTest, TheLastModifiedTimeIsKeptWholeAndOlderIdentifiersStillRead) {
    const auto utc = [](WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s) {
        SYSTEMTIME t{y, mo, 0, d, h, mi, s, 0};
        FILETIME f{};
        SystemTimeToFileTime(&t, &f);
        return f;
    };
    const auto same = [](const FILETIME& a, const FILETIME& b) {
        return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
    };
    const struct {
        const char* what;
        const wchar_t* listed;   // the listing's LastModified text
        HRESULT result;
        FILETIME time;
    } cases[] = {
        {"the companion's ISO time", L"2024-05-01T10:20:30.000Z", S_OK, utc(2024, 5, 1, 10, 20, 30)},
        {"without milliseconds", L"2024-05-01T10:20:30Z", S_OK, utc(2024, 5, 1, 10, 20, 30)},
        {"a date alone", L"2024-01-01", S_OK, utc(2024, 1, 1, 0, 0, 0)},
        {"no time", L"", S_FALSE, FILETIME{}},
        {"not a time", L"yesterday", S_FALSE, FILETIME{}},
        {"a month that is none", L"2024-13-01T10:20:30.000Z", S_FALSE, FILETIME{}},
    };
    for (const auto& c : cases) {
        unique_pidl item = Make(L"a", L"2", L"1", c.listed);
        FILETIME time{1, 1};
        EXPECT_EQ(pm.GetItemModified(item.get(), &time), c.result) << c.what;
        EXPECT_TRUE(same(time, c.time)) << c.what;
    }

    // An identifier stored by an earlier version holds the ISO text cut to 15 units: read to
    // the ten minutes it keeps.
    unique_pidl item = Make(L"a", L"2", L"1", L"");
    std::vector<BYTE> stored = ItemBytes(item.get());
    std::memcpy(stored.data() + 70, L"2024-05-01T10:2", 30);
    stored.insert(stored.end(), {0, 0, 0});
    FILETIME time{};
    EXPECT_EQ(pm.GetItemModified(AsList(stored), &time), S_OK);
    EXPECT_TRUE(same(time, utc(2024, 5, 1, 10, 20, 0)));
    // A field without its zero unit is read within the field, and a foreign item not at all.
    std::memcpy(stored.data() + 70, L"2024-05-01T10:21", 32);
    EXPECT_EQ(pm.GetItemModified(AsList(stored), &time), S_OK);
    EXPECT_TRUE(same(time, utc(2024, 5, 1, 10, 21, 0)));
    const std::vector<BYTE> foreign = ForeignItem(0x41, 200);
    std::vector<BYTE> foreignList = foreign;
    foreignList.insert(foreignList.end(), {0, 0});
    EXPECT_EQ(pm.GetItemModified(AsList(foreignList), &time), E_INVALIDARG);
    EXPECT_EQ(pm.GetItemModified(item.get(), nullptr), E_POINTER);
}
