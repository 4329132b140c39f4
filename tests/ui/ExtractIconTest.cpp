/*
 * Tests an icon extractor the way its caller uses it: build an item list, create the extractor
 * from it, ask GetIconLocation for an icon number, then have Extract turn a number into icon
 * handles. The number comes from the last item's type and the flags, while Extract works from the
 * number alone. The icons come from image lists held by the module, which the fixture creates
 * before a test body runs if they are not there yet. The module also counts a lock for a living
 * extractor, so references taken in a test have to be given back.
 */
#include "IconTestSupport.h"

#include "module/S3Module.h"
#include "resources/resource.h"
#include "support/TestSupport.h"
#include "ui/ExtractIcon.h"
#include "module/ShellImageLists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

using namespace tarven;

namespace {

// Expected on success: the location text is not a file name, and the caller is not to cache the
// icon.
constexpr UINT kResultFlags = GIL_NOTFILENAME | GIL_DONTCACHE;

// The shell's own item leading to our root, as it precedes our items in an absolute list.
std::vector<BYTE> ShellItem() {
    // The size includes the two size bytes, stored low byte first, so 20 and 0 describe the whole
    // vector. The other 18 bytes are filler that the extractor must not take for one of our items.
    std::vector<BYTE> item(20, 0x41);
    item[0] = 20;
    item[1] = 0;
    return item;
}

class ExtractIconTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::EnsureModule();
        // The lists stay in the module between tests, so they are created only when missing.
        if (!Module().ImageLists().Small()) {
            ASSERT_TRUE(Module().CreateImageLists());
        }
    }

    // An extractor for the list, with the test's reference.
    static com_ptr<IExtractIconW> Make(LPCITEMIDLIST list) {
        CExtractIcon* raw = nullptr;
        // A fatal ASSERT needs a void function, so a failure is recorded here and an empty pointer
        // goes back for the caller to check.
        EXPECT_EQ(CExtractIcon::Create(list, &raw), S_OK);
        if (!raw) return {};
        // Takes the reference that the com_ptr gives up at the end of its life. The lock count
        // test depends on this pair balancing.
        raw->AddRef();
        return com_ptr<IExtractIconW>(raw);
    }
    // The bytes need to live only until the call returns, because the extractor copies them. Some
    // tests therefore pass a temporary list.
    static com_ptr<IExtractIconW> Make(const std::vector<BYTE>& list) {
        return Make(reinterpret_cast<LPCITEMIDLIST>(list.data()));
    }
};

// The location is "SNSF", the icon number, then the flags in decimal. An open folder for the shell
// is icon 2 with flags 1 + 2 = 3, so "SNSF23". Only folders change their number with GIL_OPENICON;
// 0x20 + 0x40 gives the 96 in "SNSF196".
TEST_F(ExtractIconTest, IconNumberAndLocationForEveryTypeAndFlag) {
    const struct {
        uint32_t type;
        UINT flags;
        int number;
        const wchar_t* location;
    } cases[] = {
        {ItemTypeFolder, 0, 1, L"SNSF10"},
        {ItemTypeFolder, GIL_OPENICON, 2, L"SNSF21"},
        {ItemTypeFolder, GIL_FORSHELL, 1, L"SNSF12"},
        {ItemTypeFolder, GIL_OPENICON | GIL_FORSHELL, 2, L"SNSF23"},
        {ItemTypeFolder, GIL_ASYNC | GIL_DEFAULTICON, 1, L"SNSF196"},
        {ItemTypeFile, 0, 3, L"SNSF30"},
        {ItemTypeFile, GIL_OPENICON, 3, L"SNSF31"},
        {ItemTypeFile, GIL_FORSHELL, 3, L"SNSF32"},
        {ItemTypeBucket, 0, 4, L"SNSF40"},
        {ItemTypeBucket, GIL_OPENICON, 4, L"SNSF41"},
        {ItemTypeBucket, GIL_FORSHELL, 4, L"SNSF42"},
        {ItemTypeBucket, GIL_OPENICON | GIL_FORSHELL, 4, L"SNSF43"},
        // Flags are written as a signed 32-bit number.
        {ItemTypeBucket, 0xFFFFFFFFu, 4, L"SNSF4-1"},
    };
    for (const auto& c : cases) {
        const auto list = test::MakeList({test::OwnItem(c.type)});
        auto extractor = Make(list);
        ASSERT_TRUE(extractor);
        wchar_t location[MAX_PATH];
        // Starts at a number that no success case expects, so an output left unwritten fails the
        // check.
        int number = -1;
        UINT flags = 0;
        ASSERT_EQ(extractor->GetIconLocation(c.flags, location, MAX_PATH, &number, &flags), S_OK)
            << c.type << "/" << c.flags;
        EXPECT_EQ(number, c.number) << c.type << "/" << c.flags;
        EXPECT_STREQ(location, c.location);
        EXPECT_EQ(flags, kResultFlags);
    }
}

TEST_F(ExtractIconTest, TheLastItemOfAnAbsoluteListGivesTheType) {
    // Shell item, bucket, folder: a folder's icon, however the bucket above it looks.
    const auto list = test::MakeList(
        {ShellItem(), test::OwnItem(ItemTypeBucket, L"bk"), test::OwnItem(ItemTypeFolder, L"f")});
    auto extractor = Make(list);
    wchar_t location[MAX_PATH];
    int number = -1;
    UINT flags = 0;
    ASSERT_EQ(extractor->GetIconLocation(GIL_OPENICON, location, MAX_PATH, &number, &flags), S_OK);
    // Taking the bucket instead would give 4 and "SNSF41".
    EXPECT_EQ(number, 2);
    EXPECT_STREQ(location, L"SNSF21");
}

// The text is optional: a null buffer succeeds whatever capacity is passed with it.
TEST_F(ExtractIconTest, WithoutLocationBufferNumberAndFlagsAreStillGiven) {
    const auto list = test::MakeList({test::OwnItem(ItemTypeFile)});
    auto extractor = Make(list);
    int number = -1;
    UINT flags = 0;
    EXPECT_EQ(extractor->GetIconLocation(0, nullptr, MAX_PATH, &number, &flags), S_OK);
    EXPECT_EQ(number, 3);
    EXPECT_EQ(flags, kResultFlags);
    EXPECT_EQ(extractor->GetIconLocation(0, nullptr, 0, &number, &flags), S_OK);
}

TEST_F(ExtractIconTest, ShortLocationBufferIsNeverWrittenPastItsSize) {
    const auto list = test::MakeList({test::OwnItem(ItemTypeFolder)});
    auto extractor = Make(list);
    // "SNSF21" needs 7 units with its zero.
    for (UINT capacity : {0u, 1u, 6u}) {
        wchar_t location[16];
        // The marker shows which units were touched, including those beyond the stated capacity.
        std::fill(std::begin(location), std::end(location), L'#');
        int number = -1;
        UINT flags = 0;
        EXPECT_EQ(extractor->GetIconLocation(GIL_OPENICON, location, capacity, &number, &flags),
                  HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER))
            << capacity;
        // With room for at least one unit, the text must come back empty. With capacity 0 not even
        // the zero may be written.
        if (capacity > 0) {
            EXPECT_EQ(location[0], L'\0') << capacity;
        }
        // Units inside the capacity must keep their marker too: with capacity 6, a truncated
        // "SNSF2" would fail here.
        for (UINT i = capacity > 0 ? 1 : 0; i < 16; ++i) EXPECT_EQ(location[i], L'#') << capacity << " at " << i;
    }
    wchar_t exact[7];
    int number = -1;
    UINT flags = 0;
    EXPECT_EQ(extractor->GetIconLocation(GIL_OPENICON, exact, 7, &number, &flags), S_OK);
    EXPECT_STREQ(exact, L"SNSF21");
}

TEST_F(ExtractIconTest, NoIconForNullEmptyForeignUnknownOrCorruptItems) {
    std::vector<BYTE> truncated = test::OwnItem(ItemTypeFile);   // signature, then cut short
    truncated.resize(40);
    // The size byte follows the new length, so the item is refused for being too short and not for
    // a size that disagrees with its bytes.
    truncated[0] = 40;
    std::vector<BYTE> unterminated = test::OwnItem(ItemTypeFile, L"name");
    // Overwrites everything from the name to the item's end, so a search for the zero has to stop
    // at the item's boundary.
    for (size_t i = pidl_layout::kName; i < unterminated.size(); ++i) unterminated[i] = 'x';

    const struct {
        const char* what;
        std::vector<BYTE> list;
    } cases[] = {
        {"empty list", test::MakeList({})},
        {"shell item only", test::MakeList({ShellItem()})},
        {"a shell item after ours (the last item decides)",
         test::MakeList({test::OwnItem(ItemTypeBucket), ShellItem()})},
        {"type 0", test::MakeList({test::OwnItem(0)})},
        {"type 7", test::MakeList({test::OwnItem(7)})},
        {"item cut short after its signature", test::MakeList({truncated})},
        {"name without its zero inside the item", test::MakeList({unterminated})},
        {"one-byte item", test::MakeList({{1}})},
    };
    for (const auto& c : cases) {
        // Exactly as long as the list: a read past its end faults.
        test::GuardedBytes guarded(c.list);
        auto extractor = Make(guarded.List());
        // Creation succeeds even for a bad list; the refusal comes from GetIconLocation.
        ASSERT_TRUE(extractor) << c.what;
        // Begins non-empty, so the empty text expected below must have been written by the failing
        // call.
        wchar_t location[MAX_PATH] = L"unchanged";
        int number = -1;
        UINT flags = 0;
        EXPECT_EQ(extractor->GetIconLocation(0, location, MAX_PATH, &number, &flags), E_FAIL) << c.what;
        EXPECT_EQ(number, -1) << c.what;
        EXPECT_STREQ(location, L"") << c.what;
    }

    auto none = Make(nullptr);
    ASSERT_TRUE(none);
    int number = -1;
    UINT flags = 0;
    EXPECT_EQ(none->GetIconLocation(0, nullptr, 0, &number, &flags), E_FAIL);
    // A missing output pointer is reported ahead of the unusable item, which alone would give
    // E_FAIL.
    EXPECT_EQ(none->GetIconLocation(0, nullptr, 0, nullptr, &flags), E_POINTER);
    EXPECT_EQ(none->GetIconLocation(0, nullptr, 0, &number, nullptr), E_POINTER);
}

TEST_F(ExtractIconTest, KeepsItsOwnCopyOfTheItem) {
    auto list = test::MakeList({test::OwnItem(ItemTypeBucket)});
    auto extractor = Make(list);
    std::fill(list.begin(), list.end(), 0);   // the caller frees or reuses its identifier
    int number = -1;
    UINT flags = 0;
    // An extractor that still pointed at the caller's bytes would now see zeros and fail.
    EXPECT_EQ(extractor->GetIconLocation(0, nullptr, 0, &number, &flags), S_OK);
    EXPECT_EQ(number, 4);
}

TEST_F(ExtractIconTest, ExtractGivesTheIconsOfBothImageListsInResourceOrder) {
    auto extractor = Make(test::MakeList({test::OwnItem(ItemTypeFile)}));
    // Indexed by icon number, so the order must match the numbers from GetIconLocation: 1 and 2
    // for folders, 3 for a file, 4 for a bucket. The extractor is for a file, yet all five can be
    // extracted.
    const WORD resources[] = {IDI_ROOT, IDI_FOLDER_CLOSED, IDI_FOLDER_OPEN, IDI_FILE, IDI_BUCKET};
    const struct {
        int cx, cy;
        bool large;
    } sizes[] = {{GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), true},
                 {GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), false}};

    for (const auto& s : sizes) {
        // Restarts for each size, so pictures are compared only with others of the same size.
        std::vector<std::vector<uint32_t>> seen;
        for (UINT number = 0; number < 5; ++number) {
            HICON large = nullptr, small = nullptr;
            // The location text and the requested sizes play no part.
            ASSERT_EQ(extractor->Extract(L"SNSF00", number, &large, &small, MAKELONG(48, 24)), S_OK);
            ASSERT_NE(large, nullptr) << number;
            ASSERT_NE(small, nullptr) << number;
            // Both icons are requested in each pass, but only the one of the size under test is
            // examined.
            HICON got = s.large ? large : small;
            SIZE size{};
            const auto pixels = test::IconPixels(got, &size);
            EXPECT_EQ(size.cx, s.cx) << number;
            EXPECT_EQ(size.cy, s.cy) << number;

            // The same picture as the icon group it was loaded from.
            HICON resource = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr),
                                                           MAKEINTRESOURCEW(resources[number]),
                                                           IMAGE_ICON, s.cx, s.cy, LR_DEFAULTCOLOR));
            ASSERT_NE(resource, nullptr);
            EXPECT_EQ(pixels, test::IconPixels(resource)) << "icon " << number << (s.large ? " large" : " small");
            DestroyIcon(resource);

            // A real picture: partly transparent (the magenta background shows), and at least a
            // quarter of it drawn.
            const auto background = std::count(pixels.begin(), pixels.end(), 0x00FF00FFu);
            EXPECT_GT(background, 0) << number;
            // For a 32 by 32 icon, at most 1024 * 3 / 4 = 768 pixels may be background, leaving
            // 256 or more drawn.
            EXPECT_LE(background, static_cast<long>(pixels.size()) * 3 / 4) << number;
            for (size_t other = 0; other < seen.size(); ++other)
                EXPECT_NE(pixels, seen[other]) << number << " looks like " << other;
            seen.push_back(pixels);

            // Extract hands the icons over to the caller, who destroys both.
            DestroyIcon(large);
            DestroyIcon(small);
        }
    }
}

TEST_F(ExtractIconTest, ExtractFillsOnlyTheIconsAskedForAndNothingForUnknownNumbers) {
    auto extractor = Make(test::MakeList({test::OwnItem(ItemTypeFile)}));
    HICON icon = nullptr;
    EXPECT_EQ(extractor->Extract(nullptr, 3, &icon, nullptr, 0), S_OK);
    EXPECT_NE(icon, nullptr);
    DestroyIcon(icon);
    icon = nullptr;
    EXPECT_EQ(extractor->Extract(nullptr, 3, nullptr, &icon, 0), S_OK);
    EXPECT_NE(icon, nullptr);
    DestroyIcon(icon);
    EXPECT_EQ(extractor->Extract(nullptr, 3, nullptr, nullptr, 0), S_OK);

    // Valid numbers are 0 to 4, so 5 is the first one past the end, and the last value would be -1
    // if read as signed.
    for (UINT number : {5u, 100u, 0xFFFFFFFFu}) {
        // Non-null markers prove that Extract clears the handles even though it reports S_OK.
        HICON large = reinterpret_cast<HICON>(1), small = reinterpret_cast<HICON>(1);
        EXPECT_EQ(extractor->Extract(nullptr, number, &large, &small, 0), S_OK);
        EXPECT_EQ(large, nullptr) << number;
        EXPECT_EQ(small, nullptr) << number;
    }
}

TEST_F(ExtractIconTest, AnswersOnlyItsInterfacesAndHoldsOneModuleLock) {
    // Only the difference counts, since other objects may already hold locks.
    const long before = Module().LockCount();
    {
        auto extractor = Make(test::MakeList({test::OwnItem(ItemTypeFile)}));
        EXPECT_EQ(Module().LockCount(), before + 1);

        void* p = nullptr;
        ASSERT_EQ(extractor->QueryInterface(IID_IUnknown, &p), S_OK);
        // The IUnknown pointer must equal the IExtractIconW pointer.
        EXPECT_EQ(p, static_cast<void*>(extractor.get()));
        // A successful query adds a reference. Without this release the extractor would outlive
        // the block and its lock would remain.
        static_cast<IUnknown*>(p)->Release();
        ASSERT_EQ(extractor->QueryInterface(IID_IExtractIconW, &p), S_OK);
        static_cast<IUnknown*>(p)->Release();
        for (const IID* iid : {&IID_IExtractIconA, &IID_IContextMenu, &IID_IPersist}) {
            // A refused query must overwrite the marker with null.
            p = reinterpret_cast<void*>(1);
            EXPECT_EQ(extractor->QueryInterface(*iid, &p), E_NOINTERFACE);
            EXPECT_EQ(p, nullptr);
        }
        EXPECT_EQ(extractor->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    }
    EXPECT_EQ(Module().LockCount(), before);
    // The missing output pointer causes this error, because a null list alone is accepted.
    EXPECT_EQ(CExtractIcon::Create(nullptr, nullptr), E_POINTER);
}

}  // namespace
