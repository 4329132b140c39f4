// The companion as a Windows program: its icon in the notification area (Wine's own tray: with no
// system tray on the X display, Wine's explorer.exe keeps the icons as child windows of its
// "Wine System Tray" window) and the commands of the icon's menu, sent as WM_COMMAND to the
// icon's window as the menu sends them.
#include "CompanionHarness.h"
#include "NotifyIcon.h"
#include "Resources.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <shellapi.h>

#include <string>
#include <vector>

using namespace tarven::test;

namespace {

// Cuts each unit to a char, so only ASCII text comes through intact; enough for the failure
// message it is used in.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

BOOL CALLBACK CountChild(HWND, LPARAM param) {
    ++*reinterpret_cast<int*>(param);
    return TRUE;
}

// param is the counter of TrayIcons, handed on to CountChild. TRUE keeps the enumeration going, so
// the icons of each window with that title are added up.
BOOL CALLBACK CountTrayIcons(HWND window, LPARAM param) {
    wchar_t title[64] = {};
    GetWindowTextW(window, title, 64);
    if (std::wstring(title) == L"Wine System Tray") EnumChildWindows(window, CountChild, param);
    return TRUE;
}

int TrayIcons() {
    int count = 0;
    EnumWindows(CountTrayIcons, reinterpret_cast<LPARAM>(&count));
    return count;
}

// The count is looked at before the deadline, so at least one look is made even with a time-out of
// 0.
bool WaitTrayIcons(int expected, DWORD timeoutMs = 10000) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (TrayIcons() != expected) {
        if (GetTickCount64() >= deadline) return false;
        Sleep(20);
    }
    return true;
}

// What FindTopLevel looks for and where it leaves the result. A pid of 0 or a null name matches
// any window.
struct Search {
    DWORD pid;
    const wchar_t* className;
    const wchar_t* title;
    HWND found;
};

BOOL CALLBACK FindTopLevel(HWND window, LPARAM param) {
    auto* s = reinterpret_cast<Search*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (s->pid && owner != s->pid) return TRUE;
    wchar_t text[256] = {};
    if (s->className) {
        GetClassNameW(window, text, 256);
        if (std::wstring(text) != s->className) return TRUE;
    }
    if (s->title) {
        GetWindowTextW(window, text, 256);
        if (std::wstring(text) != s->title) return TRUE;
    }
    s->found = window;
    // FALSE ends the enumeration at the first match. EnumWindows then returns FALSE too, which is
    // why the caller reads found and not the return value.
    return FALSE;
}

HWND WaitTopLevel(DWORD pid, const wchar_t* className, const wchar_t* title, DWORD timeoutMs = 10000) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        Search search{pid, className, title, nullptr};
        EnumWindows(FindTopLevel, reinterpret_cast<LPARAM>(&search));
        if (search.found || GetTickCount64() >= deadline) return search.found;
        Sleep(20);
    }
}

std::wstring VersionOf(const std::wstring& file) {
    DWORD ignored = 0;
    std::vector<BYTE> block(GetFileVersionInfoSizeW(file.c_str(), &ignored));
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    // A size of 0 leaves the block empty and must be caught before its data is used. info points
    // into the block, so it is valid only while the block lives.
    if (block.empty() || !GetFileVersionInfoW(file.c_str(), 0, static_cast<DWORD>(block.size()), block.data()) ||
        !VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length))
        return {};
    return std::to_wstring(HIWORD(info->dwFileVersionMS)) + L"." + std::to_wstring(LOWORD(info->dwFileVersionMS)) + L"." +
           std::to_wstring(HIWORD(info->dwFileVersionLS)) + L"." + std::to_wstring(LOWORD(info->dwFileVersionLS));
}

class CompanionAppTest : public testing::Test {
protected:
    void SetUp() override {
        // Taken before the companion starts: other programs may have icons there, so the tests
        // compare with this number and not with zero.
        iconsBefore = TrayIcons();
        companion = std::make_unique<CompanionProcess>(store.Path(), settings / L"companion.ini");
        ASSERT_TRUE(companion->WaitReady());
        notify = WaitTopLevel(companion->Pid(), tarven::companion::kNotifyWindowClass, nullptr);
        ASSERT_NE(notify, nullptr) << "the icon's window";
    }

    // Declared ahead of the companion so that they are destroyed after it: the process is stopped
    // before its folders are deleted.
    TempDir store, settings;
    std::unique_ptr<CompanionProcess> companion;
    HWND notify = nullptr;
    int iconsBefore = 0;
};

TEST_F(CompanionAppTest, IconIsAddedComesBackWhenTheTaskbarDoesAndGoesWithQuit) {
    ASSERT_TRUE(WaitTrayIcons(iconsBefore + 1)) << TrayIcons();
    // Explorer restarting: its new notification area knows no icon, and it says TaskbarCreated.
    NOTIFYICONDATAW data{};
    // The shell knows an icon by its window and uID together, so both must be those the companion
    // added it with.
    data.cbSize = sizeof data;
    data.hWnd = notify;
    data.uID = 1;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    ASSERT_TRUE(WaitTrayIcons(iconsBefore));
    // A registered message has the same number in every process that registers the same string, so
    // the companion recognises this one.
    PostMessageW(notify, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(WaitTrayIcons(iconsBefore + 1)) << TrayIcons();

    PostMessageW(notify, WM_COMMAND, IDM_TRAY_QUIT, 0);
    EXPECT_EQ(companion->WaitExit(10000), 0u);
    EXPECT_TRUE(WaitTrayIcons(iconsBefore)) << "the icon goes with the companion";
}

TEST_F(CompanionAppTest, MenuCommandsOpenTheirWindows) {
    struct Case {
        int command;
        const wchar_t* caption;
    };
    const Case cases[] = {
        {IDM_TRAY_TRANSFERS, kTransfersCaption},
        {IDM_TRAY_ACCOUNT, L"Account - Tarven"},
        {IDM_TRAY_ABOUT, L"About Tarven Companion"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.command);
        PostMessageW(notify, WM_COMMAND, c.command, 0);
        HWND window = WaitForWindow(companion->Pid(), c.caption);
        ASSERT_NE(window, nullptr);
        if (c.command == IDM_TRAY_ABOUT) {
            // Read from the program file itself, so the expected text follows the version that was
            // built.
            const std::wstring version = VersionOf(BinDir() + L"\\TarvenCompanion.exe");
            // With an empty version the search below would be for "Version " alone and would prove
            // nothing.
            ASSERT_FALSE(version.empty());
            EXPECT_NE(ControlText(window, IDC_INFO).find(L"Version " + version), std::wstring::npos)
                << Narrow(ControlText(window, IDC_INFO));
        }
        PostMessageW(window, WM_CLOSE, 0, 0);
        EXPECT_TRUE(WaitWindowGone(window));
    }

    // The trace monitor is a program of its own, "Plurbit" its window; closed again here.
    PostMessageW(notify, WM_COMMAND, IDM_TRAY_TRACE, 0);
    // The monitor runs in a process whose id is not known here, so it is looked for by title only.
    HWND monitor = WaitTopLevel(0, nullptr, L"Plurbit");
    ASSERT_NE(monitor, nullptr);
    PostMessageW(monitor, WM_CLOSE, 0, 0);
    EXPECT_TRUE(WaitWindowGone(monitor));

    EXPECT_TRUE(RawExchange(L"<Request><Command>List</Command></Request>").ok) << "still serving";
}

}  // namespace
