// The installer as a user meets it, in a fresh Wine prefix of these tests' own: msiexec installs
// TarvenSetup-<version>.msi quietly, Wine's Explorer shows "Tarven S3" with the buckets the
// installed companion serves, a 32-bit program reaches the namespace through the 32-bit DLL, the
// next version upgrades in place and keeps the user's settings, and msiexec /x leaves nothing of
// the product behind. The tests run in this order, each on what the one before left.
#include "e2e/ExplorerHarness.h"

#include "companion/CompanionHarness.h"
#include "link/PipeClient.h"
#include "protocol/Guids.h"
#include "tarven_version.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <msi.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace tarven;
using namespace tarven::test;

namespace {

constexpr wchar_t kRootName[] = L"Tarven S3";
const wchar_t* const kPipe = PipeName();
constexpr wchar_t kUpgradeCode[] = L"{03784336-93BC-4646-9576-51F83C9F6ED4}";
constexpr wchar_t kInstallDir[] = L"C:\\Program Files\\Tarven NSE";
constexpr DWORD kInstallMs = 120000;
constexpr DWORD kWindowMs = 30000;

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
std::string Narrow(const std::wstring& s) {
    std::string out;
    for (wchar_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}
std::wstring Lower(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
}
// A Unix path of the build tree, which Wine maps under drive Z:.
std::wstring FromUnix(const char* path) {
    std::wstring out = L"Z:";
    for (const char* p = path; *p; ++p) out += *p == '/' ? L'\\' : static_cast<wchar_t>(*p);
    return out;
}
std::wstring Quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

const std::wstring kInstaller = FromUnix(TARVEN_INSTALLER);
const std::wstring kNextInstaller = FromUnix(TARVEN_NEXT_INSTALLER);

std::wstring KnownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::wstring out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) out = path;
    CoTaskMemFree(path);
    return out;
}
std::wstring SettingsFile() { return KnownFolder(FOLDERID_RoamingAppData) + L"\\Tarven\\TarvenCompanion.ini"; }

// msiexec with these arguments, quietly, with a log; its exit code.
DWORD Msiexec(const std::wstring& arguments) {
    static int run = 0;
    const std::wstring log = L"C:\\msiexec-" + std::to_wstring(++run) + L".log";
    return RunToEnd(L"C:\\windows\\system32\\msiexec.exe " + arguments + L" /qn /l*v " + log, kInstallMs);
}

bool PipeServed() { return WaitNamedPipeW(kPipe, 0) || GetLastError() == ERROR_SEM_TIMEOUT; }

// The processes whose program lives in the install folder.
std::vector<std::wstring> ProcessesOfOurs() {
    std::vector<std::wstring> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return {L"(no process list)"};
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process) continue;
        wchar_t image[MAX_PATH] = {};
        DWORD length = MAX_PATH;
        if (QueryFullProcessImageNameW(process, 0, image, &length) &&
            Lower(image).rfind(Lower(kInstallDir) + L"\\", 0) == 0)
            found.push_back(image);
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return found;
}

// Every file under a folder, relative to it, in lower case.
void FilesUnder(const std::wstring& folder, const std::wstring& prefix, std::set<std::wstring>* out) {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            FilesUnder(folder + L"\\" + name, prefix + name + L"\\", out);
        else
            out->insert(Lower(prefix + name));
    } while (FindNextFileW(find, &data));
    FindClose(find);
}

// The machine a PE file is built for (0x8664 x64, 0x14C x86), 0 when it is not one.
WORD MachineOf(const std::wstring& path) {
    std::ifstream file(path.c_str(), std::ios::binary);
    char header[4096] = {};
    file.read(header, sizeof header);
    const auto got = static_cast<size_t>(file.gcount());
    if (got < 0x40 || header[0] != 'M' || header[1] != 'Z') return 0;
    DWORD pe = 0;
    memcpy(&pe, header + 0x3C, sizeof pe);
    if (pe > got - 6 || memcmp(header + pe, "PE\0\0", 4) != 0) return 0;
    WORD machine = 0;
    memcpy(&machine, header + pe + 4, sizeof machine);
    return machine;
}

std::wstring ReadText(HKEY root, const std::wstring& path, const wchar_t* name, REGSAM view) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return {};
    wchar_t data[1024] = {};
    DWORD bytes = sizeof data - sizeof(wchar_t);
    const LSTATUS status = RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, data, &bytes);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? data : std::wstring();
}

// The registry keys that mention the product: the key's own path names one of the class
// identifiers or "Tarven", or one of its values does in its name or text. Both views are in it:
// the 32-bit view is the Wow6432Node keys of the 64-bit one.
class RegistryScan {
public:
    RegistryScan() {
        m_marks = {L"tarven", Lower(kFolderClsidText), Lower(kViewClsidText)};
        Walk(HKEY_LOCAL_MACHINE, L"HKLM", L"Software");
        Walk(HKEY_CURRENT_USER, L"HKCU", L"Software");
    }
    const std::set<std::wstring>& Keys() const { return m_keys; }

private:
    bool Marked(const std::wstring& text) const {
        const std::wstring lower = Lower(text);
        for (const auto& mark : m_marks)
            if (lower.find(mark) != std::wstring::npos) return true;
        return false;
    }
    void Walk(HKEY root, const std::wstring& rootName, const std::wstring& path) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return;
        bool ours = Marked(path);
        std::vector<BYTE> data(65536);
        for (DWORD i = 0; !ours; ++i) {
            wchar_t name[16384];
            DWORD nameLength = 16384, type = 0, bytes = static_cast<DWORD>(data.size() - 4);
            std::fill(data.begin(), data.end(), 0);
            const LSTATUS status = RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data.data(), &bytes);
            if (status == ERROR_MORE_DATA) continue;
            if (status != ERROR_SUCCESS) break;
            ours = Marked(name) || ((type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) &&
                                    Marked(reinterpret_cast<const wchar_t*>(data.data())));
        }
        if (ours) m_keys.insert(Lower(rootName + L"\\" + path));
        std::vector<std::wstring> subkeys;
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            DWORD nameLength = 256;
            if (RegEnumKeyExW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            subkeys.push_back(name);
        }
        RegCloseKey(key);
        for (const auto& sub : subkeys) Walk(root, rootName, path + L"\\" + sub);
    }

    std::vector<std::wstring> m_marks;
    std::set<std::wstring> m_keys;
};

// The Windows Installer's own record of an installed product (its product, components, folders
// and the Add or Remove Programs entry): it belongs to msiexec, not to the product.
bool InstallerBookkeeping(const std::wstring& key) {
    for (const wchar_t* prefix : {L"hklm\\software\\microsoft\\windows\\currentversion\\installer\\",
                                  L"hklm\\software\\classes\\installer\\",
                                  L"hklm\\software\\microsoft\\windows\\currentversion\\uninstall\\{",
                                  L"hkcu\\software\\microsoft\\installer\\"})
        if (key.rfind(prefix, 0) == 0) return true;
    return false;
}

// What the product itself leaves in the registry when installed: both DLLs' registrations, each
// in its own view, and the companion's start at log-on.
std::set<std::wstring> ExpectedKeys() {
    const std::wstring f = kFolderClsidText, v = kViewClsidText;
    std::set<std::wstring> keys{L"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"};
    // Wine shows the 32-bit classes under both names that Windows gives them.
    for (const std::wstring classes : {L"HKLM\\Software\\Classes\\CLSID\\", L"HKLM\\Software\\Classes\\Wow6432Node\\CLSID\\",
                                       L"HKLM\\Software\\Wow6432Node\\Classes\\CLSID\\"}) {
        for (const wchar_t* sub : {L"", L"\\InProcServer32", L"\\DefaultIcon", L"\\ShellFolder"})
            keys.insert(classes + f + sub);
        keys.insert(classes + v);
        keys.insert(classes + v + L"\\InprocServer32");
    }
    for (const std::wstring software : {L"HKLM\\Software\\", L"HKLM\\Software\\Wow6432Node\\"}) {
        keys.insert(software + L"Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace\\" + f);
        keys.insert(software + L"Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved");
    }
    std::set<std::wstring> lower;
    for (const auto& key : keys) lower.insert(Lower(key));
    return lower;
}

std::string Lines(const std::set<std::wstring>& keys) {
    std::string out;
    for (const auto& key : keys) out += "\n  " + Narrow(key);
    return out;
}

// The products installed under the product's upgrade code, with their versions.
std::vector<std::wstring> InstalledVersions() {
    std::vector<std::wstring> versions;
    wchar_t product[39] = {};
    for (DWORD i = 0; MsiEnumRelatedProductsW(kUpgradeCode, 0, i, product) == ERROR_SUCCESS; ++i) {
        wchar_t version[64] = {};
        DWORD length = 64;
        MsiGetProductInfoW(product, INSTALLPROPERTY_VERSIONSTRING, version, &length);
        versions.push_back(version);
    }
    return versions;
}

// The Start-menu folder of the product: Windows puts a per-machine package's entries in the
// common Start menu; Wine's msiexec puts them in the installing user's.
std::vector<std::wstring> MenuFolders() {
    return {KnownFolder(FOLDERID_CommonPrograms) + L"\\Tarven NSE", KnownFolder(FOLDERID_Programs) + L"\\Tarven NSE"};
}

// The store the installed companion serves, named in its settings file before installation, as
// a user who set up the companion before would have it.
class PackageEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        s_store = std::make_unique<TempDir>();
        MakeFolder(*s_store / L"photos");
        MakeFolder(*s_store / L"photos\\2024");
        WriteFileText(*s_store / L"photos\\cover.png", std::string(1234, 'c'));
        MakeFolder(*s_store / L"reports");
        SHCreateDirectoryExW(nullptr, (KnownFolder(FOLDERID_RoamingAppData) + L"\\Tarven").c_str(), nullptr);
        WriteFileText(SettingsFile(), "[Companion]\r\nStore=" + Narrow(s_store->Path()) + "\r\n");
        s_tempExisted = FolderExists(L"C:\\Temp");
    }
    void TearDown() override { s_store.reset(); }

    static inline std::unique_ptr<TempDir> s_store;
    static inline bool s_tempExisted = false;
};

[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new PackageEnvironment);

}  // namespace

TEST(Package, InstallsQuietlyAndStartsTheCompanion) {
    ASSERT_TRUE(RegistryScan().Keys().empty()) << "a fresh prefix with something of ours:" << Lines(RegistryScan().Keys());
    ASSERT_EQ(Msiexec(L"/i " + Quoted(kInstaller)), 0u) << Narrow(kInstaller);
    EXPECT_EQ(InstalledVersions(), std::vector<std::wstring>{Wide(TARVEN_VERSION_TEXT)});
    EXPECT_TRUE(WaitUntil(PipeServed, 20000)) << "the companion started after installation serves the pipe";
    EXPECT_EQ(ProcessesOfOurs(), std::vector<std::wstring>{std::wstring(kInstallDir) + L"\\TarvenCompanion.exe"});
}

TEST(Package, PutsItsFilesInProgramFilesAndTheStartMenu) {
    std::set<std::wstring> files;
    FilesUnder(kInstallDir, L"", &files);
    EXPECT_EQ(files, (std::set<std::wstring>{L"readme.txt", L"tarvencompanion.exe", L"tarvennse.dll",
                                             L"tarventrace.exe", L"x86\\tarvennse.dll"}));
    EXPECT_EQ(MachineOf(std::wstring(kInstallDir) + L"\\TarvenNSE.dll"), IMAGE_FILE_MACHINE_AMD64);
    EXPECT_EQ(MachineOf(std::wstring(kInstallDir) + L"\\x86\\TarvenNSE.dll"), IMAGE_FILE_MACHINE_I386);

    std::set<std::wstring> entries;
    for (const auto& folder : MenuFolders()) FilesUnder(folder, L"", &entries);
    EXPECT_EQ(entries, (std::set<std::wstring>{L"tarven companion.lnk", L"tarven nse readme.lnk",
                                               L"tarven trace monitor.lnk"}));
    EXPECT_EQ(FolderExists(L"C:\\Temp"), PackageEnvironment::s_tempExisted) << "C:\\Temp is not the installer's";
}

TEST(Package, RegistersEachDllInItsOwnViewAndNothingElseOfOurs) {
    const std::wstring server = std::wstring(L"CLSID\\") + kFolderClsidText + L"\\InProcServer32";
    EXPECT_EQ(Lower(ReadText(HKEY_CLASSES_ROOT, server, nullptr, KEY_WOW64_64KEY)),
              Lower(std::wstring(kInstallDir) + L"\\TarvenNSE.dll"));
    EXPECT_EQ(Lower(ReadText(HKEY_CLASSES_ROOT, server, nullptr, KEY_WOW64_32KEY)),
              Lower(std::wstring(kInstallDir) + L"\\x86\\TarvenNSE.dll"));
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"Tarven Companion",
                       KEY_WOW64_64KEY),
              L"\"" + std::wstring(kInstallDir) + L"\\TarvenCompanion.exe\"");

    std::set<std::wstring> ours;
    const RegistryScan scan;
    for (const auto& key : scan.Keys())
        if (!InstallerBookkeeping(key)) ours.insert(key);
    const std::set<std::wstring> expected = ExpectedKeys();
    std::set<std::wstring> unexpected, missing;
    std::set_difference(ours.begin(), ours.end(), expected.begin(), expected.end(), std::inserter(unexpected, unexpected.end()));
    std::set_difference(expected.begin(), expected.end(), ours.begin(), ours.end(), std::inserter(missing, missing.end()));
    EXPECT_TRUE(unexpected.empty()) << "keys of ours that the product should not make:" << Lines(unexpected);
    EXPECT_TRUE(missing.empty()) << "keys the product should make:" << Lines(missing);
}

// Wine's Explorer, started as a user would after installation: the Desktop lists "Tarven S3",
// and opening it lists the store's buckets, which only the installed companion can have told.
TEST(Package, ExplorerShowsTheRootAndTheBucketsOfTheInstalledCompanion) {
    ChildProcess explorer(L"C:\\windows\\system32\\explorer.exe");
    ASSERT_TRUE(explorer.Started());
    HWND frame = nullptr;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto frames = TopWindows(explorer.Pid(), L"ExplorerWClass");
            frame = frames.empty() ? nullptr : frames.front();
            return frame != nullptr;
        },
        kWindowMs))
        << "Explorer's window";
    HWND desktop = nullptr;
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (HWND list : Descendants(frame, L"SysListView32"))
                if (ListIndexOf(list, kRootName) >= 0) desktop = list;
            return desktop != nullptr;
        },
        kWindowMs))
        << "\"Tarven S3\" in the Desktop's list";
    ASSERT_TRUE(DoubleClickListItem(desktop, ListIndexOf(desktop, kRootName)));
    std::vector<std::wstring> buckets;
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (HWND view : Descendants(frame, L"TarvenViewClass"))
                for (HWND list : Descendants(view, L"SysListView32")) buckets = ListNames(list);
            return buckets == std::vector<std::wstring>{L"photos", L"reports"};
        },
        kWindowMs))
        << "the extension's view lists " << buckets.size() << " items";
    EXPECT_TRUE(explorer.Running()) << "Explorer ended";
    explorer.Stop();
}

// A 32-bit program walks the Desktop the way a 32-bit file dialog does: "Tarven S3" is there, its
// buckets and a bucket's items are listed, and the DLL it loaded is the 32-bit one.
TEST(Package, AThirtyTwoBitProgramListsTheNamespaceThroughThe32BitDll) {
    TempDir work;
    const std::wstring output = work / L"probe.txt";
    ChildProcess probe(Quoted(FromUnix(TARVEN_WIN32_BIN_DIR "/shell_probe.exe")) + L" \"Tarven S3\" photos", output);
    ASSERT_TRUE(probe.Started());
    EXPECT_EQ(probe.WaitExit(kWindowMs), 0u) << ReadFileText(output);
    std::vector<std::string> lines;
    std::string text = ReadFileText(output), line;
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    std::string module = "module " + Narrow(std::wstring(kInstallDir)) + "\\x86\\TarvenNSE.dll";
    for (auto& l : lines)
        if (l.rfind("module ", 0) == 0) std::transform(l.begin(), l.end(), l.begin(), ::tolower);
    std::transform(module.begin(), module.end(), module.begin(), ::tolower);
    EXPECT_EQ(lines, (std::vector<std::string>{"item photos", "item reports", "item photos/2024",
                                               "item photos/cover.png", module}));
}

TEST(Package, TheNextVersionUpgradesInPlaceAndKeepsAChangedSettingAndTheOlderOneDoesNotGoBack) {
    // The user changed a setting since installation.
    WriteFileText(SettingsFile(), ReadFileText(SettingsFile()) + "PageSize=7\r\n");
    const std::string settings = ReadFileText(SettingsFile());
    ASSERT_EQ(Msiexec(L"/i " + Quoted(kNextInstaller)), 0u) << Narrow(kNextInstaller);
    EXPECT_EQ(InstalledVersions(), std::vector<std::wstring>{Wide(TARVEN_NEXT_VERSION)}) << "one product, the new one";
    EXPECT_EQ(ReadFileText(SettingsFile()), settings);
    EXPECT_TRUE(WaitUntil(PipeServed, 20000)) << "the new companion serves the pipe";
    EXPECT_EQ(ProcessesOfOurs(), std::vector<std::wstring>{std::wstring(kInstallDir) + L"\\TarvenCompanion.exe"});
    std::set<std::wstring> files;
    FilesUnder(kInstallDir, L"", &files);
    EXPECT_EQ(files.size(), 5u);
    EXPECT_FALSE(ReadText(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + kFolderClsidText + L"\\InProcServer32",
                          nullptr, KEY_WOW64_32KEY)
                     .empty())
        << "the 32-bit registration after the upgrade";

    // The older package refuses to go over the newer one, and changes nothing.
    EXPECT_NE(Msiexec(L"/i " + Quoted(kInstaller)), 0u) << "a downgrade";
    EXPECT_EQ(InstalledVersions(), std::vector<std::wstring>{Wide(TARVEN_NEXT_VERSION)});
    EXPECT_EQ(ProcessesOfOurs(), std::vector<std::wstring>{std::wstring(kInstallDir) + L"\\TarvenCompanion.exe"});
}

TEST(Package, UninstallLeavesNoFileKeyOrProcessOfOursButTheSettings) {
    const std::string settings = ReadFileText(SettingsFile());
    ASSERT_EQ(Msiexec(L"/x " + Quoted(kNextInstaller)), 0u);
    EXPECT_TRUE(InstalledVersions().empty());
    EXPECT_FALSE(FolderExists(kInstallDir));
    for (const auto& folder : MenuFolders()) EXPECT_FALSE(FolderExists(folder)) << Narrow(folder);
    EXPECT_EQ(FolderExists(L"C:\\Temp"), PackageEnvironment::s_tempExisted) << "C:\\Temp is not the installer's";
    EXPECT_EQ(ProcessesOfOurs(), std::vector<std::wstring>{});
    EXPECT_FALSE(PipeServed());
    const std::set<std::wstring> left = RegistryScan().Keys();
    EXPECT_TRUE(left.empty()) << "keys left:" << Lines(left);
    EXPECT_EQ(ReadFileText(SettingsFile()), settings) << "the user's settings stay unless asked";
}

TEST(Package, UninstallRemovesTheSettingsWhenAsked) {
    ASSERT_EQ(Msiexec(L"/i " + Quoted(kInstaller)), 0u);
    ASSERT_TRUE(FileExists(SettingsFile()));
    ASSERT_EQ(Msiexec(L"/x " + Quoted(kInstaller) + L" REMOVESETTINGS=1"), 0u);
    EXPECT_FALSE(FileExists(SettingsFile()));
    EXPECT_FALSE(FolderExists(KnownFolder(FOLDERID_RoamingAppData) + L"\\Tarven"));
    EXPECT_TRUE(InstalledVersions().empty());
    EXPECT_EQ(ProcessesOfOurs(), std::vector<std::wstring>{});
}
