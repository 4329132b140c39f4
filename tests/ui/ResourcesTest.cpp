// The resources as the shipped module carries them: read back from the built TarvenNSE.dll.
#include "resources/resource.h"
#include "support/TestSupport.h"
#include "tarven_version.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace tarven;

namespace {

std::wstring DllPath() { return test::BinDir() + L"\\TarvenNSE.dll"; }

// Widens char by char without a code page, which is right for ASCII text only.
std::wstring Wide(const char* text) { return std::wstring(text, text + std::strlen(text)); }

// Gathers the ids of one resource type for EnumResourceNamesW, with the target vector passed
// through param. An integer id comes in the place of the name pointer and is read from its low
// word; names that are real strings are passed over. Returning TRUE keeps the enumeration going.
BOOL CALLBACK CollectIntegerName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) {
    if (IS_INTRESOURCE(name))
        reinterpret_cast<std::vector<WORD>*>(param)->push_back(LOWORD(reinterpret_cast<ULONG_PTR>(name)));
    return TRUE;
}

class ModuleResources : public ::testing::Test {
protected:
    void SetUp() override {
        // Mapped as data only: the DLL's code does not run and its imports are not loaded, yet the
        // resource functions work on the handle.
        m_dll = LoadLibraryExW(DllPath().c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(m_dll, nullptr) << GetLastError();
    }
    void TearDown() override {
        // TearDown runs even when the assertion in SetUp failed, so the handle may be null.
        if (m_dll) FreeLibrary(m_dll);
    }
    HMODULE m_dll = nullptr;
};

TEST_F(ModuleResources, StringTableInBritishEnglish) {
    const struct {
        UINT id;
        const wchar_t* text;
    } strings[] = {
        {IDS_PROJECTNAME, L"Tarven NSE"},
        {IDS_ROOTNAME, L"Tarven Nse"},
        {IDS_INFOTIP, L"Tarven NSE 1.4.0 R 121"},
        {IDS_DESCRIPTION, L"Tarven S3"},
        {IDS_VIEWCLASS, L"TarvenViewClass"},
    };
    // Pins the numbers as well, since a change in resource.h could otherwise move both sides of
    // the check at once. 103 is left out, and the lookup of 103 below expects no string.
    static_assert(IDS_PROJECTNAME == 100 && IDS_ROOTNAME == 101 && IDS_INFOTIP == 102 &&
                  IDS_DESCRIPTION == 104 && IDS_VIEWCLASS == 105);
    for (const auto& s : strings) {
        wchar_t text[MAX_PATH] = {};
        // LoadStringW returns the length without the closing zero, so a text cut short or run on
        // fails here as well.
        EXPECT_EQ(LoadStringW(m_dll, s.id, text, MAX_PATH), static_cast<int>(wcslen(s.text))) << s.id;
        EXPECT_STREQ(text, s.text);
    }
    wchar_t text[MAX_PATH] = L"x";
    EXPECT_EQ(LoadStringW(m_dll, 103, text, MAX_PATH), 0);
    // Strings are stored in blocks of 16: ids 96 to 111 are block 7.
    EXPECT_NE(FindResourceExW(m_dll, RT_STRING, MAKEINTRESOURCEW(7),
                              MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_UK)),
              nullptr);
}

TEST_F(ModuleResources, FiveIconGroupsOfTwo256ColourImages) {
    std::vector<WORD> groups;
    EnumResourceNamesW(m_dll, RT_GROUP_ICON, CollectIntegerName, reinterpret_cast<LONG_PTR>(&groups));
    // 201 first: the registration's "module,0" icon is the root's.
    EXPECT_EQ(groups, (std::vector<WORD>{IDI_ROOT, IDI_FOLDER_CLOSED, IDI_FOLDER_OPEN, IDI_FILE, IDI_BUCKET}));

#pragma pack(push, 2)
    // The layout of an entry as stored in a module, ending in the 2-byte id of the RT_ICON image.
    // It takes 14 bytes; default packing would pad it to 16, and the second entry would be read
    // from the wrong place.
    struct GroupEntry {
        BYTE width, height, colours, reserved;
        WORD planes, bitCount;
        DWORD bytes;
        WORD id;
    };
#pragma pack(pop)
    static_assert(sizeof(GroupEntry) == 14);

    for (WORD group : groups) {
        HRSRC found = FindResourceW(m_dll, MAKEINTRESOURCEW(group), RT_GROUP_ICON);
        ASSERT_NE(found, nullptr) << group;
        const auto* dir = static_cast<const BYTE*>(LockResource(LoadResource(m_dll, found)));
        ASSERT_NE(dir, nullptr);
        ASSERT_GE(SizeofResource(m_dll, found), 6u);
        WORD count = 0;
        // The group starts with a 6-byte header of three WORDs, the count last, at offset 4. The
        // size check before it keeps this read inside the resource.
        std::memcpy(&count, dir + 4, sizeof(count));
        ASSERT_EQ(count, 2) << group;
        ASSERT_GE(SizeofResource(m_dll, found), 6u + 2 * sizeof(GroupEntry));
        std::vector<int> sizes;
        for (WORD i = 0; i < count; ++i) {
            GroupEntry entry;
            // The entries follow the header without gaps: the first at offset 6, the second at 20.
            // Copying avoids reading fields at unaligned addresses.
            std::memcpy(&entry, dir + 6 + i * sizeof(GroupEntry), sizeof(entry));
            sizes.push_back(entry.width);
            EXPECT_EQ(entry.width, entry.height);
            EXPECT_EQ(entry.bitCount, 8) << group;
            // The image itself: a DIB of that size at 8 bits with a 256-entry palette.
            HRSRC image = FindResourceW(m_dll, MAKEINTRESOURCEW(entry.id), RT_ICON);
            ASSERT_NE(image, nullptr);
            // A 40-byte header and 256 palette entries of 4 bytes: at least 1064 bytes before any
            // pixels.
            ASSERT_GE(SizeofResource(m_dll, image), sizeof(BITMAPINFOHEADER) + 256 * 4);
            BITMAPINFOHEADER header;
            std::memcpy(&header, LockResource(LoadResource(m_dll, image)), sizeof(header));
            EXPECT_EQ(header.biWidth, entry.width);
            EXPECT_EQ(header.biHeight, 2 * entry.width);   // colours and mask
            EXPECT_EQ(header.biBitCount, 8);
        }
        EXPECT_EQ(sizes, (std::vector<int>{32, 16})) << group;
    }
}

// Every shipped binary carries one version block, from the build's one version number, with the
// company, a description of its own and the copyright.
TEST(ModuleVersion, EveryBinaryCarriesTheBuildsVersion) {
    const struct {
        const wchar_t* file;
        const wchar_t* description;
        DWORD type;
    } binaries[] = {
        {L"TarvenNSE.dll", L"Tarven NSE", VFT_DLL},
        {L"TarvenCompanion.exe", L"Tarven Companion", VFT_APP},
        {L"TarvenTrace.exe", L"Tarven Trace Monitor", VFT_APP},
    };
    // Packed as in the fixed version block, two 16-bit parts to a DWORD: major 1 and minor 4 would
    // give 0x00010004.
    const DWORD versionMS = (TARVEN_VERSION_MAJOR << 16) | TARVEN_VERSION_MINOR;
    const DWORD versionLS = (TARVEN_VERSION_PATCH << 16) | TARVEN_VERSION_BUILD;
    const std::wstring versionText = Wide(TARVEN_VERSION_TEXT);
    for (const auto& binary : binaries) {
        const std::wstring path = test::BinDir() + L"\\" + binary.file;
        // Narrowed unit by unit for the failure messages only.
        const std::string what(path.begin(), path.end());
        DWORD handle = 0;
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
        ASSERT_GT(size, 0u) << what << ": " << GetLastError();
        std::vector<BYTE> block(size);
        ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data())) << what;

        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        // VerQueryValueW gives pointers into block and no copies, so block has to outlive each
        // value read from it below.
        ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length)) << what;
        ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
        EXPECT_EQ(fixed->dwFileVersionMS, versionMS) << what;
        EXPECT_EQ(fixed->dwFileVersionLS, versionLS) << what;
        EXPECT_EQ(fixed->dwProductVersionMS, versionMS) << what;
        EXPECT_EQ(fixed->dwProductVersionLS, versionLS) << what;
        EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS__WINDOWS32)) << what;
        EXPECT_EQ(fixed->dwFileType, binary.type) << what;
        // Only the bits named in the mask count; none may be set, so a debug or prerelease mark
        // fails.
        EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << what;

        struct Translation {
            WORD language, codePage;
        };
        Translation* translations = nullptr;
        ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                                   reinterpret_cast<void**>(&translations), &length));
        // One pair of two WORDs, 4 bytes in all; a second language would double the length.
        ASSERT_EQ(length, sizeof(Translation)) << what << ": the only translation";
        EXPECT_EQ(translations->language, 0x0409);
        EXPECT_EQ(translations->codePage, 1200);

        const struct {
            const wchar_t* name;
            std::wstring value;
        } strings[] = {
            {L"CompanyName", Wide(TARVEN_COMPANY)},
            {L"FileDescription", binary.description},
            {L"FileVersion", versionText},
            {L"LegalCopyright", Wide(TARVEN_COPYRIGHT)},
            {L"ProductName", L"Tarven NSE"},
            {L"ProductVersion", versionText},
        };
        for (const auto& s : strings) {
            // The key is the translation checked above in hexadecimal: language 0409, then code
            // page 1200, which is 04b0.
            const std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + s.name;
            wchar_t* value = nullptr;
            ASSERT_TRUE(VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &length))
                << what << ": " << std::string(s.name, s.name + wcslen(s.name));
            EXPECT_EQ(std::wstring(value), s.value) << what;
        }
        wchar_t* original = nullptr;
        ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\OriginalFilename",
                                   reinterpret_cast<void**>(&original), &length));
        // File names are compared without regard to case, as Windows does.
        EXPECT_EQ(_wcsicmp(original, binary.file), 0) << what;
    }
}

}  // namespace
