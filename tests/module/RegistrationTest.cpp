// Registration: the exact registry content, what removal takes away and what it leaves, a second
// registration, the notifications afterwards, and the built DLL through regsvr32.
#include "ChangeWatcher.h"

#include "protocol/Guids.h"
#include "server/Registration.h"
#include "server/ServerTable.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <string>
#include <thread>
#include <vector>

using namespace tarven;
using tarven::test::ChangeWatcher;
using tarven::test::Notified;

namespace {

// Held as std::wstring so that the paths below can be joined with +.
const std::wstring kF = kFolderClsidText;
const std::wstring kV = kViewClsidText;
const std::wstring kNameSpace = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace";
const std::wstring kApproved = L"Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
// Someone else's entries beside ours, which neither registration nor removal may touch.
const std::wstring kForeign = L"{0F0F0F0F-0000-4000-8000-00000000F00D}";

// What registration must return when one of its texts is absent; the tests compare against this
// exact code, not just any failure.
constexpr HRESULT kMissingString = HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);

std::wstring DllPath() { return test::BinDir() + L"\\TarvenNSE.dll"; }

// For failure messages only: a character outside ASCII becomes '?', so the result must not be used
// as a path or key name.
std::string Narrow(const std::wstring& s) {
    std::string out;
    for (wchar_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// Every helper works in one registry view, the 64-bit one unless told: KEY_WOW64_64KEY or
// KEY_WOW64_32KEY.
bool KeyExists(HKEY root, const std::wstring& path, REGSAM view = KEY_WOW64_64KEY) {
    HKEY key = nullptr;
    // The view flag is part of the access mask and picks which of the two registries the path is
    // looked up in. Any failure to open counts as absent.
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// A null name asks about the key's default value. No data is fetched: with null output pointers
// the query just reports whether the value is there.
bool ValueExists(HKEY root, const std::wstring& path, const wchar_t* name, REGSAM view = KEY_WOW64_64KEY) {
    HKEY raw = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | view, &raw) != ERROR_SUCCESS) return false;
    unique_hkey key(raw);
    return RegQueryValueExW(key.get(), name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// Creates the key and any missing parents, then writes a string; a null name sets the default
// value. A failed ASSERT leaves only this helper, so the calling test records the failure and runs
// on.
void SetText(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& text,
             REGSAM view = KEY_WOW64_64KEY) {
    HKEY raw = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &raw, nullptr),
              ERROR_SUCCESS);
    unique_hkey key(raw);
    ASSERT_EQ(RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
}

// RegDeleteTreeW takes no view flag, so the key is opened in the wanted view and emptied through
// its handle. The emptied key is then deleted by RegDeleteKeyExW, which does take the view. An
// absent key is no error.
void DeleteTree(HKEY root, const std::wstring& path, REGSAM view) {
    HKEY raw = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS | view, &raw) != ERROR_SUCCESS) return;
    unique_hkey key(raw);
    RegDeleteTreeW(key.get(), nullptr);
    // Closed before the delete, because a key that still has an open handle is only marked for
    // deletion and lingers until the handle closes.
    key.reset();
    RegDeleteKeyExW(root, path.c_str(), view, 0);
}

// Removes one value and leaves its key, for lists such as the approved extensions that others
// share. An absent key or value is ignored.
void DeleteValue(HKEY root, const std::wstring& path, const std::wstring& name, REGSAM view) {
    HKEY raw = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_SET_VALUE | view, &raw) != ERROR_SUCCESS) return;
    unique_hkey key(raw);
    RegDeleteValueW(key.get(), name.c_str());
}

// One line per key ("path\") and per value ("path | name | type | data"), sorted, for a key and
// everything under it; nothing when the key is absent.
void DumpKey(HKEY root, const std::wstring& path, REGSAM view, std::vector<std::wstring>* out) {
    HKEY raw = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &raw) != ERROR_SUCCESS) return;
    unique_hkey key(raw);
    out->push_back(path + L"\\");
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // The length goes in as the buffer's capacity and comes back as the name's length, so it
        // has to be set afresh for each value.
        DWORD nameLength = 256, type = 0;
        BYTE data[2048] = {};
        // One wchar_t of the zeroed buffer is held back, so a string stored without its terminator
        // still ends inside the buffer.
        DWORD bytes = sizeof(data) - sizeof(wchar_t);
        if (RegEnumValueW(key.get(), i, name, &nameLength, nullptr, &type, data, &bytes) != ERROR_SUCCESS) break;
        // An empty name is the key's default value, written as "@" in the dump.
        std::wstring line = path + L" | " + (nameLength ? name : L"@") + L" | ";
        if (type == REG_SZ) {
            line += L"REG_SZ | " + std::wstring(reinterpret_cast<const wchar_t*>(data));
        } else if (type == REG_DWORD) {
            wchar_t number[16];
            // Eight hex digits with leading zeros, the form in which Expected writes its number,
            // as in 0xF8000140.
            swprintf(number, 16, L"0x%08lX", *reinterpret_cast<const DWORD*>(data));
            line += L"REG_DWORD | " + std::wstring(number);
        } else {
            line += L"type " + std::to_wstring(type);
        }
        out->push_back(line);
    }
    std::vector<std::wstring> subkeys;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameLength = 256;
        if (RegEnumKeyExW(key.get(), i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        subkeys.push_back(name);
    }
    // The path grows with each level, so every line names its full place below the root, and one
    // sorted list can hold several trees.
    for (const auto& sub : subkeys) DumpKey(root, path + L"\\" + sub, view, out);
}

// Adds the line for a single value, for a key shared with other programs where a dump of the whole
// key would bring in their entries. A type other than REG_SZ gives "other", which matches no
// expected line.
void DumpValue(HKEY root, const std::wstring& path, const std::wstring& name, REGSAM view,
               std::vector<std::wstring>* out) {
    wchar_t data[1024] = {};
    DWORD bytes = sizeof(data) - sizeof(wchar_t), type = 0;
    HKEY raw = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | view, &raw) != ERROR_SUCCESS) return;
    unique_hkey key(raw);
    if (RegGetValueW(key.get(), nullptr, name.c_str(), RRF_RT_ANY, &type, data, &bytes) != ERROR_SUCCESS) return;
    out->push_back(path + L" | " + name + L" | " + (type == REG_SZ ? L"REG_SZ | " + std::wstring(data) : L"other"));
}

// The two registry views: what 64-bit programs see and what 32-bit programs see (Wow6432Node).
constexpr REGSAM kViews[] = {KEY_WOW64_64KEY, KEY_WOW64_32KEY};
const char* ViewName(REGSAM view) { return view == KEY_WOW64_32KEY ? "32-bit view" : "64-bit view"; }

// Everything that belongs to the extension in one registry view.
std::vector<std::wstring> DumpOurs(REGSAM view = KEY_WOW64_64KEY) {
    // Two class keys, the namespace key and one value in the approved list. Sorting makes the
    // comparison independent of the order in which the registry enumerates.
    std::vector<std::wstring> lines;
    DumpKey(HKEY_CLASSES_ROOT, L"CLSID\\" + kF, view, &lines);
    DumpKey(HKEY_CLASSES_ROOT, L"CLSID\\" + kV, view, &lines);
    DumpKey(HKEY_LOCAL_MACHINE, kNameSpace + L"\\" + kF, view, &lines);
    DumpValue(HKEY_LOCAL_MACHINE, kApproved, kF, view, &lines);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The registry content of a registered module at `module`, written out by hand.
std::vector<std::wstring> Expected(const std::wstring& module) {
    const std::wstring f = L"CLSID\\" + kF, v = L"CLSID\\" + kV;
    // The dump compares names with their case, so the spellings InProcServer32 under the folder
    // and InprocServer32 under the view are both checked as written, although the registry itself
    // would find either. A line ending in a backslash stands for the key itself, so an extra empty
    // key shows up too.
    std::vector<std::wstring> lines = {
        f + L"\\",
        f + L" | @ | REG_SZ | Tarven S3",
        f + L" | InfoTip | REG_SZ | Tarven NSE 1.4.0 R 121",
        f + L"\\InProcServer32\\",
        f + L"\\InProcServer32 | @ | REG_SZ | " + module,
        f + L"\\InProcServer32 | ThreadingModel | REG_SZ | Apartment",
        f + L"\\DefaultIcon\\",
        f + L"\\DefaultIcon | @ | REG_SZ | " + module,
        f + L"\\ShellFolder\\",
        f + L"\\ShellFolder | Attributes | REG_DWORD | 0xF8000140",
        v + L"\\",
        v + L" | @ | REG_SZ | TarvenViewClass",
        v + L"\\InprocServer32\\",
        v + L"\\InprocServer32 | @ | REG_SZ | " + module,
        v + L"\\InprocServer32 | ThreadingModel | REG_SZ | Apartment",
        kNameSpace + L"\\" + kF + L"\\",
        kNameSpace + L"\\" + kF + L" | @ | REG_SZ | Tarven S3",
        kApproved + L" | " + kF + L" | REG_SZ | Tarven S3",
    };
    std::sort(lines.begin(), lines.end());
    return lines;
}

// After the comparison of the whole lists, each differing line is reported on its own, which is
// easier to read than two long vectors. Passing {} as `expected` demands that nothing is left.
void ExpectSame(const std::vector<std::wstring>& got, const std::vector<std::wstring>& expected) {
    EXPECT_EQ(got, expected);
    if (got == expected) return;
    for (const auto& line : got)
        if (std::find(expected.begin(), expected.end(), line) == expected.end())
            ADD_FAILURE() << "unexpected: " << Narrow(line);
    for (const auto& line : expected)
        if (std::find(got.begin(), got.end(), line) == got.end()) ADD_FAILURE() << "missing: " << Narrow(line);
}

// A complete set of texts. The description and the info tip must stay equal to the ones spelled
// out in Expected.
Replacements Full() {
    Replacements values;
    values.module = DllPath();
    values.description = L"Tarven S3";
    values.infoTip = L"Tarven NSE 1.4.0 R 121";
    values.projectName = L"Tarven NSE";
    return values;
}

// Leaves the prefix's registry as it found it, in both views: removes the extension's entries and
// the foreign ones the cases add, and the parent keys that registration created.
class Registry : public testing::Test {
protected:
    void SetUp() override {
        for (REGSAM view : kViews) {
            for (const auto* parent : {&kNameSpace, &kApproved}) {
                // Walks from each key up to "Software" and notes the levels that do not exist yet.
                // It has to run before the first registration, which may create them.
                for (std::wstring path = *parent; !path.empty(); path = path.substr(0, path.rfind(L'\\'))) {
                    if (!KeyExists(HKEY_LOCAL_MACHINE, path, view)) m_created.push_back({path, view});
                    // Ends the walk at "Software". Without a backslash rfind gives npos, substr
                    // would return the same text again, and the loop would never finish.
                    if (path.find(L'\\') == std::wstring::npos) break;
                }
            }
        }
        // Deepest first.
        std::sort(m_created.begin(), m_created.end(),
                  [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
        m_created.erase(std::unique(m_created.begin(), m_created.end()), m_created.end());
        // Clears what an earlier run may have left. The product's removal is used here, and the
        // 32-bit view is then cleared by hand, since the product code in this program is expected
        // to work on the 64-bit view.
        ASSERT_EQ(ApplyRegistration(Full(), false), S_OK);
        RemoveOurs(KEY_WOW64_32KEY);
        // A fatal failure here skips the test body, while TearDown still runs. Each test can
        // therefore count on starting without any of our entries in either view.
        for (REGSAM view : kViews) ASSERT_TRUE(DumpOurs(view).empty()) << ViewName(view);
    }
    void TearDown() override {
        // EXPECT rather than ASSERT, so the cleaning by hand below still happens when the
        // product's removal fails.
        EXPECT_EQ(ApplyRegistration(Full(), false), S_OK);
        for (REGSAM view : kViews) {
            RemoveOurs(view);
            DeleteTree(HKEY_CLASSES_ROOT, L"CLSID\\" + kForeign, view);
            DeleteTree(HKEY_LOCAL_MACHINE, kNameSpace + L"\\" + kForeign, view);
            DeleteValue(HKEY_LOCAL_MACHINE, kApproved, kForeign, view);
        }
        // RegDeleteKeyExW refuses a key that still has subkeys. Hence the deepest keys go first,
        // and a parent in which something else has appeared meanwhile stays. The result is ignored
        // for that reason.
        for (const auto& [path, view] : m_created) RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), view, 0);
    }

    // What a registration of either build leaves in `view`, taken away without the product's code.
    static void RemoveOurs(REGSAM view) {
        DeleteTree(HKEY_CLASSES_ROOT, L"CLSID\\" + kF, view);
        DeleteTree(HKEY_CLASSES_ROOT, L"CLSID\\" + kV, view);
        DeleteTree(HKEY_LOCAL_MACHINE, kNameSpace + L"\\" + kF, view);
        DeleteValue(HKEY_LOCAL_MACHINE, kApproved, kF, view);
    }

    // Someone else's class, namespace entries and approvals, in both views.
    static void AddForeignEntries() {
        for (REGSAM view : kViews) {
            SetText(HKEY_CLASSES_ROOT, L"CLSID\\" + kForeign, nullptr, L"someone else", view);
            SetText(HKEY_LOCAL_MACHINE, kNameSpace + L"\\" + kForeign, nullptr, L"someone else", view);
            SetText(HKEY_LOCAL_MACHINE, kApproved, kForeign.c_str(), L"someone else", view);
        }
    }
    static void ExpectForeignEntries() {
        for (REGSAM view : kViews) {
            EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\" + kForeign, view)) << ViewName(view);
            EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kNameSpace + L"\\" + kForeign, view)) << ViewName(view);
            EXPECT_TRUE(ValueExists(HKEY_LOCAL_MACHINE, kApproved, kForeign.c_str(), view)) << ViewName(view);
        }
    }
    // Looks at the 64-bit view. Removal must take our entries out of these shared keys and leave
    // the keys themselves.
    static void ExpectParentsKept() {
        EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID"));
        for (const auto* parent : {&kNameSpace, &kApproved})
            EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, *parent)) << Narrow(*parent);
    }

    // The parent keys that were absent at the start, each with its view. Just these are deleted at
    // the end, so keys that were there before are not touched.
    std::vector<std::pair<std::wstring, REGSAM>> m_created;
};

}  // namespace

TEST_F(Registry, RegisteringWritesExactlyTheContentAndASecondTimeRebuildsIt) {
    // Added before the first registration, so that both registrations have a chance to damage
    // them.
    AddForeignEntries();
    ASSERT_EQ(ApplyRegistration(Full(), true), S_OK);
    ExpectSame(DumpOurs(), Expected(DllPath()));
    // The 32-bit view is the 32-bit build's: a 64-bit registration writes nothing there.
    ExpectSame(DumpOurs(KEY_WOW64_32KEY), {});

    // Leftovers inside the force-removed keys must not survive a second registration.
    SetText(HKEY_CLASSES_ROOT, L"CLSID\\" + kF + L"\\Stale", nullptr, L"old");
    // A stray value next to the genuine ones, where the line above adds a stray subkey: rebuilding
    // must clear both kinds.
    SetText(HKEY_CLASSES_ROOT, L"CLSID\\" + kF + L"\\InProcServer32", L"Stale", L"old");
    SetText(HKEY_CLASSES_ROOT, L"CLSID\\" + kV + L"\\Stale", nullptr, L"old");
    SetText(HKEY_LOCAL_MACHINE, kNameSpace + L"\\" + kF, L"Stale", L"old");
    // The approved list is shared, so this key cannot be removed and rebuilt. Here the old text
    // has to be overwritten in place.
    SetText(HKEY_LOCAL_MACHINE, kApproved, kF.c_str(), L"old name");
    ASSERT_EQ(ApplyRegistration(Full(), true), S_OK);
    ExpectSame(DumpOurs(), Expected(DllPath()));
    ExpectForeignEntries();
}

TEST_F(Registry, UnregisteringRemovesOnlyTheExtensionsOwnEntries) {
    AddForeignEntries();
    ASSERT_EQ(ApplyRegistration(Full(), true), S_OK);
    ASSERT_EQ(ApplyRegistration(Full(), false), S_OK);
    ExpectSame(DumpOurs(), {});
    ExpectParentsKept();
    ExpectForeignEntries();
    EXPECT_EQ(ApplyRegistration(Full(), false), S_OK) << "unregistering what is not registered succeeds";
}

TEST_F(Registry, AMissingTextStopsRegistrationBeforeAnythingIsWritten) {
    const struct {
        const char* what;
        std::optional<std::wstring> Replacements::*member;
    } cases[] = {
        {"string 104 (the name)", &Replacements::description},
        {"string 102 (the info tip)", &Replacements::infoTip},
        {"the module path", &Replacements::module},
    };
    for (const auto& c : cases) {
        // Starts from the full set each time, so exactly one text is missing and the error can be
        // put down to it.
        Replacements values = Full();
        values.*(c.member) = std::nullopt;
        EXPECT_EQ(ApplyRegistration(values, true), kMissingString) << c.what;
        // The returned error alone would not show a half-written registration; the empty dump
        // does.
        ExpectSame(DumpOurs(), {});
    }
    // Removal needs none of the texts: a module without its strings can still be unregistered.
    ASSERT_EQ(ApplyRegistration(Full(), true), S_OK);
    EXPECT_EQ(ApplyRegistration(Replacements{}, false), S_OK);
    ExpectSame(DumpOurs(), {});
}

namespace {

// The refresh callback is passed as a plain function, so what it saw is kept in globals. The
// window starts as 1, a value that is not null, so a null found later must have come from a call.
int g_refreshCalls = 0;
HWND g_refreshLeftOut = reinterpret_cast<HWND>(1);
void RecordRefresh(HWND leftOut) {
    ++g_refreshCalls;
    g_refreshLeftOut = leftOut;
}

}  // namespace

// Runs each row against a fresh module whose version is set by hand, so the behaviour for 5.1 can
// be checked on any system. A failed registration still notifies. The 5.2 row shows that the extra
// steps belong to 5.1 and not to all of major version 5.
TEST_F(Registry, NotificationsFollowRegistrationAndOnVersion51TheOpenViewsAndTheRoot) {
    ChangeWatcher watcher;
    ASSERT_TRUE(watcher.Registered());
    // One item of 8 bytes: two for the size itself (0x08, 0x00) and six of data. The last row
    // expects these same bytes back in the removal event.
    const std::vector<BYTE> root = test::MakeList({{0x08, 0x00, 't', 'r', 'v', 'n', 'x', 'y'}});
    enum Action { Register, RegisterWithoutStrings, Unregister };
    const struct {
        const char* what;
        DWORD major, minor;
        Action action;
        bool rootRecorded;
        HRESULT expected;
        std::vector<ChangeWatcher::Event> events;
        int refreshes;
    } cases[] = {
        {"register on 10.0", 10, 0, Register, false, S_OK, {Notified(SHCNE_ASSOCCHANGED)}, 0},
        {"register on 5.2", 5, 2, Register, false, S_OK, {Notified(SHCNE_ASSOCCHANGED)}, 0},
        {"register on 5.1", 5, 1, Register, false, S_OK, {Notified(SHCNE_ASSOCCHANGED)}, 1},
        {"failed register on 5.1", 5, 1, RegisterWithoutStrings, false, kMissingString,
         {Notified(SHCNE_ASSOCCHANGED)}, 1},
        {"unregister on 10.0", 10, 0, Unregister, true, S_OK, {Notified(SHCNE_ASSOCCHANGED)}, 0},
        {"unregister on 5.1 with no folder in the process", 5, 1, Unregister, false, S_OK,
         {Notified(SHCNE_ASSOCCHANGED), Notified(SHCNE_RMDIR)}, 0},
        {"unregister on 5.1 after a folder was initialised", 5, 1, Unregister, true, S_OK,
         {Notified(SHCNE_ASSOCCHANGED), {SHCNE_RMDIR, root}}, 0},
    };
    for (const auto& c : cases) {
        CS3Module module;
        OSVERSIONINFOW version{};
        version.dwMajorVersion = c.major;
        version.dwMinorVersion = c.minor;
        module.RecordVersion(version);
        if (c.rootRecorded) {
            // Each row has a new module, so this is its first recording and must be accepted. Rows
            // that leave it out expect the removal event without an item list.
            ASSERT_TRUE(module.RecordRootOnce(reinterpret_cast<LPCITEMIDLIST>(root.data())));
        }
        g_refreshCalls = 0;
        g_refreshLeftOut = reinterpret_cast<HWND>(1);
        // Throws away events that have arrived so far, so the next Take returns those of this
        // row's action.
        watcher.Take();

        HRESULT hr = E_FAIL;
        switch (c.action) {
            case Register: hr = RegisterServer(module, Full(), RecordRefresh); break;
            case RegisterWithoutStrings: hr = RegisterServer(module, Replacements{}, RecordRefresh); break;
            // Takes no refresh callback, which is why the unregister rows all expect 0 refreshes.
            case Unregister: hr = UnregisterServer(module, Full()); break;
        }
        EXPECT_EQ(hr, c.expected) << c.what;
        EXPECT_EQ(watcher.Take(), c.events) << c.what;
        EXPECT_EQ(g_refreshCalls, c.refreshes) << c.what;
        if (c.refreshes) {
            EXPECT_EQ(g_refreshLeftOut, nullptr) << c.what << ": no view is left out";
        }
    }
}

namespace {

// The system's two regsvr32 programs: the 64-bit one and the 32-bit one, which runs a 32-bit DLL.
constexpr wchar_t kRegsvr64[] = L"C:\\windows\\system32\\regsvr32.exe";
constexpr wchar_t kRegsvr32[] = L"C:\\windows\\syswow64\\regsvr32.exe";

// Runs regsvr32 (the 64-bit one on the built DLL unless told) and gives its exit code.
DWORD RunRegsvr32(const std::wstring& switches, const wchar_t* exe = kRegsvr64,
                  const std::wstring& dll = DllPath()) {
    // The program name comes first, as a process expects of its command line, and the DLL's path
    // is quoted because it may contain blanks.
    std::wstring commandLine = L"regsvr32.exe " + switches + L" \"" + dll + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    // Wine was seen, once in a fresh prefix, to refuse a process start with ERROR_INTERNAL_ERROR
    // and start the same program at the next try: a start is tried a few times before it counts.
    DWORD startError = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // CreateProcessW may write into the command line, so it gets the string's own buffer and
        // not a constant.
        if (CreateProcessW(exe, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            startError = 0;
            break;
        }
        startError = GetLastError();
        Sleep(500);
    }
    if (startError) {
        ADD_FAILURE() << "cannot start regsvr32: " << startError;
        // Not 0, so a caller that expects success fails as well. For a caller that expects a
        // refusal, the failure recorded above is what counts.
        return 0xFFFFFFFF;
    }
    unique_handle process(pi.hProcess), thread(pi.hThread);
    // A module whose start-up deadlocks under the loader lock hangs regsvr32 here.
    if (WaitForSingleObject(process.get(), 60000) != WAIT_OBJECT_0) {
        // TerminateProcess returns before the process is gone. The wait makes sure it no longer
        // holds the DLL or changes the registry when the next step starts.
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), INFINITE);
        ADD_FAILURE() << Narrow(exe) << " " << Narrow(switches) << " did not finish within a minute";
        return 0xFFFFFFFF;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    return code;
}

// The strings registration needs, as the built DLL has them (names of those it lacks).
std::string MissingStringsOfTheDll() {
    // Mapped as data, the DLL can be asked for its strings without its start-up code running in
    // this process. The result is empty when all are present, and otherwise lists the missing
    // numbers, as in " 102 104".
    HMODULE dll = LoadLibraryExW(DllPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!dll) return "the DLL itself";
    std::string missing;
    for (UINT id : {100u, 102u, 104u}) {
        const wchar_t* text = nullptr;
        // With a buffer size of 0, LoadStringW stores a pointer to the resource itself and returns
        // the length of the text. Only the length is used, so nothing points into the DLL after
        // FreeLibrary.
        if (LoadStringW(dll, id, reinterpret_cast<LPWSTR>(&text), 0) <= 0) missing += " " + std::to_string(id);
    }
    FreeLibrary(dll);
    return missing;
}

bool SameTextIgnoringCase(const std::wstring& a, const std::wstring& b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towlower(x) == std::towlower(y);
           });
}

// The module file that the folder class of `view` names.
std::wstring RegisteredModule(REGSAM view) {
    // Gives an empty string when the key or its default value cannot be read, which the callers
    // see as not registered.
    wchar_t module[MAX_PATH] = {};
    DWORD bytes = sizeof(module) - sizeof(wchar_t);
    HKEY raw = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, (L"CLSID\\" + kF + L"\\InProcServer32").c_str(), 0, KEY_QUERY_VALUE | view,
                      &raw) != ERROR_SUCCESS)
        return {};
    unique_hkey key(raw);
    if (RegGetValueW(key.get(), nullptr, nullptr, RRF_RT_REG_SZ, nullptr, module, &bytes) != ERROR_SUCCESS) return {};
    return module;
}

}  // namespace

TEST_F(Registry, Regsvr32RegistersAndUnregistersTheBuiltDll) {
    const std::string missing = MissingStringsOfTheDll();
    if (!missing.empty()) {
        // Without its strings the module must refuse to register rather than write empty names,
        // and must still unregister.
        EXPECT_NE(RunRegsvr32(L"/s"), 0u) << "registration without strings" << missing << " reported success";
        ExpectSame(DumpOurs(), {});
        EXPECT_EQ(RunRegsvr32(L"/u /s"), 0u);
        GTEST_SKIP() << "TarvenNSE.dll has no string" << missing
                     << " yet (the string table comes with the module's resources): checked that regsvr32 "
                        "refuses to register and writes nothing; the registry content is checked once the "
                        "DLL has its strings";
    }
    AddForeignEntries();
    ASSERT_EQ(RunRegsvr32(L"/s"), 0u);
    // The path is read back because its letter case may differ from DllPath(). It is first checked
    // against the DLL ignoring case, and then has to appear identically in each entry that names
    // the module.
    const std::wstring module = RegisteredModule(KEY_WOW64_64KEY);
    ASSERT_FALSE(module.empty());
    EXPECT_TRUE(SameTextIgnoringCase(module, DllPath())) << Narrow(module);
    ExpectSame(DumpOurs(), Expected(module));

    ASSERT_EQ(RunRegsvr32(L"/s"), 0u) << "registering twice";
    ExpectSame(DumpOurs(), Expected(module));

    ASSERT_EQ(RunRegsvr32(L"/u /s"), 0u);
    ExpectSame(DumpOurs(), {});
    ExpectParentsKept();
    ExpectForeignEntries();
}

// The 64-bit DLL registers the 64-bit view and the 32-bit DLL the 32-bit view, with the same class
// identifiers; removing either build leaves the other's registration whole.
TEST_F(Registry, EachBuildRegistersItsOwnViewAndRemovingOneLeavesTheOther) {
#ifndef TARVEN_WIN32_BIN_DIR
    GTEST_SKIP() << "this build tree has no 32-bit build of TarvenNSE.dll (no i686 cross-compiler was found)";
#else
    // A Unix path of the build tree, which Wine maps under drive Z:.
    std::wstring dll32 = L"Z:";
    // For example, /build/TarvenNSE.dll becomes Z:\build\TarvenNSE.dll.
    for (const char c : std::string(TARVEN_WIN32_BIN_DIR "/TarvenNSE.dll")) dll32 += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    ASSERT_NE(GetFileAttributesW(dll32.c_str()), INVALID_FILE_ATTRIBUTES) << Narrow(dll32);
    ASSERT_NE(GetFileAttributesW(kRegsvr32), INVALID_FILE_ATTRIBUTES)
        << "this Wine prefix has no 32-bit support (Debian's wine32 package)";
    AddForeignEntries();

    ASSERT_EQ(RunRegsvr32(L"/s"), 0u);
    // Kept for the whole test: after each step on the 32-bit side, the 64-bit view must still
    // match this first registration.
    const std::wstring module64 = RegisteredModule(KEY_WOW64_64KEY);
    ExpectSame(DumpOurs(KEY_WOW64_64KEY), Expected(module64));
    ExpectSame(DumpOurs(KEY_WOW64_32KEY), {});

    ASSERT_EQ(RunRegsvr32(L"/s", kRegsvr32, dll32), 0u);
    const std::wstring module32 = RegisteredModule(KEY_WOW64_32KEY);
    EXPECT_TRUE(SameTextIgnoringCase(module32, dll32)) << Narrow(module32);
    ExpectSame(DumpOurs(KEY_WOW64_32KEY), Expected(module32));
    ExpectSame(DumpOurs(KEY_WOW64_64KEY), Expected(module64));

    // Removal is tried in both directions. First the 64-bit build goes while the 32-bit one stays;
    // then the 64-bit one is registered again and the 32-bit one goes.
    ASSERT_EQ(RunRegsvr32(L"/u /s"), 0u);
    ExpectSame(DumpOurs(KEY_WOW64_64KEY), {});
    ExpectSame(DumpOurs(KEY_WOW64_32KEY), Expected(module32));

    ASSERT_EQ(RunRegsvr32(L"/s"), 0u);
    ASSERT_EQ(RunRegsvr32(L"/u /s", kRegsvr32, dll32), 0u);
    ExpectSame(DumpOurs(KEY_WOW64_32KEY), {});
    ExpectSame(DumpOurs(KEY_WOW64_64KEY), Expected(module64));
    ExpectForeignEntries();
#endif
}

TEST_F(Registry, ComCreatesTheFolderAndTheViewThroughTheRegistration) {
    const std::string missing = MissingStringsOfTheDll();
    if (!missing.empty()) GTEST_SKIP() << "TarvenNSE.dll has no string" << missing << " yet, so it cannot register";
    // Without a creation function CoCreateInstance could not succeed, so the test is skipped
    // before anything is registered.
    if (!ServerClasses()[0].create || !ServerClasses()[1].create)
        GTEST_SKIP() << "the class table has no creation function for the folder or the view yet";
    ASSERT_EQ(RunRegsvr32(L"/s"), 0u);

    // As Explorer does it: an OLE thread, the class through its registration, the folder
    // initialised with its absolute identifier under the Desktop.
    std::thread([] {
        // A failed ASSERT in here leaves only the thread's function, so the unregistration after
        // the join still runs.
        ASSERT_EQ(OleInitialize(nullptr), S_OK);
        {
            // The inner block ends before OleUninitialize, so the interface pointers are gone
            // while COM is still running on this thread.
            com_ptr<IPersistFolder> folder;
            ASSERT_EQ(CoCreateInstance(CLSID_TarvenFolder, nullptr, CLSCTX_INPROC_SERVER, IID_IPersistFolder,
                                       folder.put_void()),
                      S_OK);
            PIDLIST_ABSOLUTE raw = nullptr;
            // A name of the form "::{class id}" is resolved through the namespace entry that
            // registration wrote, and gives the folder's absolute identifier. unique_pidl then
            // owns the list.
            ASSERT_EQ(SHParseDisplayName((L"::" + kF).c_str(), nullptr, &raw, 0, nullptr), S_OK);
            unique_pidl root(raw);
            EXPECT_EQ(folder->Initialize(root.get()), S_OK);
            com_ptr<IShellFolder> shellFolder;
            EXPECT_EQ(folder->QueryInterface(IID_IShellFolder, shellFolder.put_void()), S_OK);

            // A view made through its class object alone has no folder yet.
            com_ptr<IShellView> view;
            EXPECT_EQ(CoCreateInstance(CLSID_TarvenView, nullptr, CLSCTX_INPROC_SERVER, IID_IShellView,
                                       view.put_void()),
                      S_OK);

            using CanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();
            // COM has loaded the DLL by now, and this call adds no reference, so there is no
            // FreeLibrary to match it.
            HMODULE dll = GetModuleHandleW(L"TarvenNSE.dll");
            ASSERT_NE(dll, nullptr);
            auto canUnloadNow = reinterpret_cast<CanUnloadNowFn>(GetProcAddress(dll, "DllCanUnloadNow"));
            // Three interface pointers are still held here. They are released by hand below, not
            // by the end of the block, so that the next answer can be checked with nothing
            // outstanding.
            EXPECT_EQ(canUnloadNow(), S_FALSE);
            view.reset();
            shellFolder.reset();
            folder.reset();
            EXPECT_EQ(canUnloadNow(), S_OK) << "objects made through COM left locks on the module";
        }
        OleUninitialize();
    }).join();
    EXPECT_EQ(RunRegsvr32(L"/u /s"), 0u);
}
