/*
 * Checks what a CS3Module holds after its set-up calls, and the entry points of the built DLL. The
 * module tests make a module on the stack, feed it one input (a version, a path, a registry value)
 * and read the result back through its getters, so nothing carries over between them in the
 * object. The registration test works on the real HKEY_CLASSES_ROOT entry of the folder class, so
 * its fixture saves the default value before the test and puts it back afterwards. The last test
 * loads TarvenNSE.dll from the build directory and looks up its exports.
 */
#include "protocol/Guids.h"
#include "module/S3Module.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace tarven;

TEST(ModuleData, ModuleInitFillsFormatsAllocatorAndVersion) {
    CS3Module module;
    ASSERT_EQ(module.ModuleInit(nullptr, 0, GetModuleHandleW(nullptr)), S_OK);
    EXPECT_NE(module.Malloc(), nullptr);
    EXPECT_TRUE(module.ServerReady());
    EXPECT_EQ(module.Root(), nullptr);

    // Pointers to members pair each format field with the name it must be registered under, so one
    // loop can check them all.
    const struct {
        CLIPFORMAT CS3Module::*member;
        const wchar_t* name;
    } formats[] = {
        {&CS3Module::m_cfNSEDragDrop, L"NSEDRAGDROP"},
        {&CS3Module::m_cfShellIDList, L"Shell IDList Array"},
        {&CS3Module::m_cfFileContents, L"FileContents"},
        {&CS3Module::m_cfPasteSucceeded, L"Paste Succeeded"},
        {&CS3Module::m_cfFileGroupDescriptor, L"FileGroupDescriptorW"},
        {&CS3Module::m_cfPerformedDropEffect, L"Performed DropEffect"},
        {&CS3Module::m_cfPreferredDropEffect, L"Preferred DropEffect"},
        {&CS3Module::m_cfLogicalPerformedDropEffect, L"Logical Performed DropEffect"},
        {&CS3Module::m_cfPersistOnFlush, L"OleClipboardPersistOnFlush"},
        {&CS3Module::m_cfTargetCLSID, L"TargetCLSID"},
    };
    for (const auto& f : formats) {
        const CLIPFORMAT value = module.*(f.member);
        EXPECT_NE(value, 0) << std::string(f.name, f.name + wcslen(f.name));
        // Registering a name a second time returns the id it already has, so equal ids prove the
        // member was registered under this name. Registered ids lie between 0xC000 and 0xFFFF and
        // fit a CLIPFORMAT.
        EXPECT_EQ(value, static_cast<CLIPFORMAT>(RegisterClipboardFormatW(f.name)));
    }

    OSVERSIONINFOW expected{};
    // GetVersionExW fails unless the structure's size is filled in first.
    expected.dwOSVersionInfoSize = sizeof(expected);
    ASSERT_TRUE(GetVersionExW(&expected));
    EXPECT_EQ(module.OsMajor(), static_cast<WORD>(expected.dwMajorVersion));
    EXPECT_EQ(module.OsMinor(), static_cast<WORD>(expected.dwMinorVersion));
}

TEST(ModuleData, OnlyVersion51IsSpecial) {
    // The last row sets a bit above the low word: 0x10005 cut to a WORD is 5, so with minor 1 it
    // counts as version 5.1.
    const struct {
        DWORD major, minor;
        bool special;
    } cases[] = {{5, 1, true}, {5, 2, false}, {6, 1, false}, {10, 0, false}, {0x10005, 1, true}};
    for (const auto& c : cases) {
        CS3Module module;
        OSVERSIONINFOW info{};
        info.dwMajorVersion = c.major;
        info.dwMinorVersion = c.minor;
        module.RecordVersion(info);
        EXPECT_EQ(module.OsMajor(), static_cast<WORD>(c.major));
        EXPECT_EQ(module.IsOsVersion51(), c.special) << c.major << "." << c.minor;
    }
}

TEST(ModuleData, InstallDirectoryIsEverythingBeforeTheLastBackslash) {
    // The directory carries no trailing backslash, even for a drive root ("C:"), and a path
    // without a backslash gives an empty one.
    const struct {
        const wchar_t* path;
        const wchar_t* dir;
    } cases[] = {
        {L"C:\\Program Files\\Tarven\\TarvenNSE.dll", L"C:\\Program Files\\Tarven"},
        {L"TarvenNSE.dll", L""},
        {L"C:\\TarvenNSE.dll", L"C:"},
        {L"", L""},
    };
    for (const auto& c : cases) {
        CS3Module module;
        module.RecordInstallDir(c.path);
        EXPECT_STREQ(module.InstallDir(), c.dir);
    }
}

namespace {

// Writes the folder's InProcServer32 default value for one test and puts back what was there.
class RegistrationFixture : public testing::Test {
protected:
    const std::wstring key = std::wstring(L"CLSID\\") + kFolderClsidText + L"\\InProcServer32";

    void SetUp() override {
        wchar_t value[MAX_PATH + 1] = {};
        // 260 units are offered out of the 261 in the buffer, so the last one stays zero.
        DWORD bytes = MAX_PATH * sizeof(wchar_t);
        m_had = RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &bytes) ==
                ERROR_SUCCESS;
        if (m_had) m_saved = value;
    }
    // Write creates the class key along with InProcServer32 when they are absent, so without a
    // saved value the whole class key goes.
    void TearDown() override {
        if (m_had) Write(m_saved.c_str());
        else RegDeleteTreeW(HKEY_CLASSES_ROOT, (std::wstring(L"CLSID\\") + kFolderClsidText).c_str());
    }
    void Write(const wchar_t* path) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        // The size is in bytes and counts the terminator: "TarvenNSE.dll" has 13 characters and is
        // stored as 28 bytes.
        RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path),
                       static_cast<DWORD>((wcslen(path) + 1) * sizeof(wchar_t)));
        RegCloseKey(k);
    }
    void Remove() { RegDeleteTreeW(HKEY_CLASSES_ROOT, (std::wstring(L"CLSID\\") + kFolderClsidText).c_str()); }

    bool m_had = false;
    std::wstring m_saved;
};

}  // namespace

TEST_F(RegistrationFixture, FindInstallDirectoryReadsTheRegistrationBack) {
    CS3Module module;
    Write(L"C:\\Program Files\\Tarven NSE\\TarvenNSE.dll");
    EXPECT_EQ(module.FindInstallDirectory(), S_OK);
    EXPECT_STREQ(module.InstallDir(), L"C:\\Program Files\\Tarven NSE");

    // The same module is used again, so the empty result must replace the directory found before.
    Write(L"TarvenNSE.dll");
    EXPECT_EQ(module.FindInstallDirectory(), S_OK);
    EXPECT_STREQ(module.InstallDir(), L"");

    // The longest value that fits 260 units still ends inside the member.
    std::wstring longPath = L"C:\\" + std::wstring(250, L'd') + L"\\x.dll";
    // 3 + 250 + 6 characters make 259, which is already MAX_PATH - 1; with its terminator the
    // value fills 260 units. The directory is the first 253 characters.
    longPath.resize(MAX_PATH - 1);
    Write(longPath.c_str());
    EXPECT_EQ(module.FindInstallDirectory(), S_OK);
    EXPECT_EQ(std::wstring(module.InstallDir()), longPath.substr(0, longPath.rfind(L'\\')));

    Remove();
    EXPECT_EQ(module.FindInstallDirectory(), E_FAIL);
}

TEST(ModuleDll, LoadsAndExportsItsEntryPointsByNameAndOrdinal) {
    const std::wstring path = test::BinDir() + L"\\TarvenNSE.dll";
    HMODULE dll = LoadLibraryW(path.c_str());
    ASSERT_NE(dll, nullptr) << "LoadLibrary failed: " << GetLastError();
    const char* names[] = {"DllCanUnloadNow", "DllGetClassObject", "DllInstall", "DllRegisterServer",
                           "DllUnregisterServer"};
    // Ordinals count from 1 and the array from 0. Both lookups must give one address, so a shifted
    // ordinal shows even though each export exists.
    for (int ordinal = 1; ordinal <= 5; ++ordinal) {
        FARPROC byName = GetProcAddress(dll, names[ordinal - 1]);
        FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(ordinal));
        EXPECT_NE(byName, nullptr) << names[ordinal - 1];
        EXPECT_EQ(byName, byOrdinal) << names[ordinal - 1];
    }
    auto install = reinterpret_cast<HRESULT(STDAPICALLTYPE*)(BOOL, LPCWSTR)>(GetProcAddress(dll, "DllInstall"));
    ASSERT_NE(install, nullptr);
    EXPECT_EQ(install(TRUE, L"anything"), S_OK);
    EXPECT_TRUE(FreeLibrary(dll));
}
