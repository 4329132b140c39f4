// The account window driven as a user would (its controls set, its buttons clicked, from this
// process), on directory-store accounts: switching the account in use hands the pipe to a new
// companion on the new store and refreshes the open views; a first run opens the window once.
#include "CompanionHarness.h"
#include "NotifyIcon.h"
#include "Resources.h"

#include "link/FolderListing.h"
#include "link/PipeClient.h"
#include "protocol/RefreshOpenViews.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tarven;
using namespace tarven::test;

namespace {

std::vector<std::wstring> BucketNames() {
    std::vector<ItemRecord> items;
    CommandRequest request;
    request.Id = CmdList;
    request.CurrentDir = L"/$/";
    if (ListFolder(request, items) != S_OK) return {L"<no answer>"};
    std::vector<std::wstring> names;
    for (const auto& item : items) names.push_back(item.Name);
    return names;
}

// An Explorer window as the extension's refresh finds it: a frame of Wine's Explorer class with a
// view window inside, on a thread of its own that counts the refresh commands the view receives.
class FakeExplorerView {
public:
    FakeExplorerView() {
        m_thread = std::thread([this] { Run(); });
        while (!m_ready) Sleep(5);
    }
    ~FakeExplorerView() {
        PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
        m_thread.join();
    }
    int Refreshes() const { return m_refreshes; }

private:
    static LRESULT CALLBACK ViewProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_COMMAND && LOWORD(wParam) == kRefreshViewCommand) {
            auto* self = reinterpret_cast<FakeExplorerView*>(GetWindowLongPtrW(window, GWLP_USERDATA));
            if (self) ++self->m_refreshes;
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }
    void Run() {
        m_threadId = GetCurrentThreadId();
        WNDCLASSW frame{};
        frame.lpfnWndProc = DefWindowProcW;
        frame.lpszClassName = L"ExplorerWClass";
        RegisterClassW(&frame);
        WNDCLASSW view{};
        view.lpfnWndProc = DefWindowProcW;
        view.lpszClassName = L"TarvenViewClass";
        RegisterClassW(&view);
        HWND top = CreateWindowW(L"ExplorerWClass", L"Tarven S3", WS_OVERLAPPEDWINDOW, 0, 0, 200, 200, nullptr, nullptr,
                                 nullptr, nullptr);
        HWND child = CreateWindowW(L"TarvenViewClass", L"", WS_CHILD, 0, 0, 100, 100, top, nullptr, nullptr, nullptr);
        SetWindowLongPtrW(child, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        // The class may be the extension's own, registered by an earlier test of this process:
        // the window takes this procedure whatever its class's.
        SetWindowLongPtrW(child, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ViewProc));
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        m_ready = true;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        DestroyWindow(top);
    }

    std::thread m_thread;
    DWORD m_threadId = 0;
    std::atomic<bool> m_ready{false};
    std::atomic<int> m_refreshes{0};
};

bool WaitFor(const std::function<bool()>& condition, DWORD timeoutMs = 20000) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (!condition()) {
        if (GetTickCount64() >= deadline) return false;
        Sleep(50);
    }
    return true;
}

TEST(AccountWindow, SwitchingAccountsServesTheNewStoreAndRefreshesOpenViews) {
    TempDir first, second, settings;
    MakeFolder(first / L"alpha");
    MakeFolder(second / L"beta");
    const std::wstring ini = settings / L"companion.ini";
    FakeExplorerView view;
    CompanionProcess companion(first.Path(), ini);
    ASSERT_TRUE(companion.WaitReady());
    EXPECT_EQ(BucketNames(), std::vector<std::wstring>{L"alpha"});

    HWND window = test::OpenAccountWindow(companion.Pid());
    ASSERT_NE(window, nullptr);
    SetControlText(window, IDC_ACC_NAME, L"Second = [folder]");   // characters the ini file would take apart
    ClickButton(window, IDC_ACC_KIND_LOCAL);
    SetControlText(window, IDC_ACC_FOLDER, second.Path());
    ClickButton(window, IDC_ACC_TEST);
    EXPECT_TRUE(WaitForControlText(window, IDC_ACC_RESULT, L"1 bucket(s): beta."));
    const int before = view.Refreshes();
    PressButton(window, IDC_ACC_USE);

    // The companion hands over: it ends, and the one it started serves the second folder.
    EXPECT_EQ(companion.WaitExit(20000), 0u);
    EXPECT_TRUE(WaitFor([] { return BucketNames() == std::vector<std::wstring>{L"beta"}; }));
    EXPECT_TRUE(WaitFor([&] { return view.Refreshes() > before; })) << "the open view was refreshed";
    const std::string bytes = ReadFileText(ini);   // UTF-16, with its byte-order mark
    const std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
    EXPECT_NE(text.find(L"Account=Second%0020%003D%0020%005Bfolder%005D"), std::wstring::npos);
    EXPECT_NE(text.find(L"[Account Second%0020%003D%0020%005Bfolder%005D]"), std::wstring::npos);

    // The new companion uses the saved account from now on, even when started again.
    EXPECT_EQ(RunCompanion(L"--quit", 20000), 0u);
    CompanionProcess again(std::vector<std::wstring>{L"--settings", ini, L"--hidden"}, {});
    ASSERT_TRUE(again.WaitReady());
    EXPECT_EQ(BucketNames(), std::vector<std::wstring>{L"beta"});
}

TEST(AccountWindow, FirstRunOpensItOnceWithTheLocalFolderChosen) {
    TempDir settings, home;
    const std::wstring ini = settings / L"companion.ini";
    const CompanionProcess::Environment noAws = {
        {L"AWS_ACCESS_KEY_ID", L""}, {L"AWS_SECRET_ACCESS_KEY", L""}, {L"AWS_PROFILE", L""},
        {L"AWS_CONFIG_FILE", home / L"no-config"}, {L"AWS_SHARED_CREDENTIALS_FILE", home / L"no-credentials"},
    };
    {
        CompanionProcess companion(std::vector<std::wstring>{L"--settings", ini}, noAws);
        ASSERT_TRUE(companion.WaitReady());
        HWND window = WaitForWindow(companion.Pid(), L"Account - Tarven");
        ASSERT_NE(window, nullptr) << "a first run opens the account window";
        EXPECT_EQ(SendMessageW(GetDlgItem(window, IDC_ACC_KIND_LOCAL), BM_GETCHECK, 0, 0), BST_CHECKED);
        for (int note : {IDC_ACC_KIND_LOCAL_NOTE, IDC_ACC_KIND_AWS_NOTE, IDC_ACC_KIND_OTHER_NOTE})
            EXPECT_GT(ControlText(window, note).size(), 20u) << note;
        EXPECT_NE(ControlText(window, IDC_ACC_RESULT).find(L"Welcome"), std::wstring::npos);
        PostMessageW(window, WM_CLOSE, 0, 0);
        EXPECT_TRUE(WaitWindowGone(window));
    }
    // The settings file is there now: no window again.
    CompanionProcess companion(std::vector<std::wstring>{L"--settings", ini}, noAws);
    ASSERT_TRUE(companion.WaitReady());
    EXPECT_EQ(WaitForWindow(companion.Pid(), L"Account - Tarven", 1500), nullptr);
    // AWS keys in the environment: not a first run either.
    companion.Stop();
    TempDir otherSettings;
    CompanionProcess withKeys(std::vector<std::wstring>{L"--settings", otherSettings / L"companion.ini"},
                              {{L"AWS_ACCESS_KEY_ID", L"AKIDEXAMPLE"}, {L"AWS_SECRET_ACCESS_KEY", L"x"}});
    ASSERT_TRUE(withKeys.WaitReady());
    EXPECT_EQ(WaitForWindow(withKeys.Pid(), L"Account - Tarven", 1500), nullptr);
}

TEST(AccountWindow, AnAccountInUseThatCannotStartOpensTheWindowWithTheReason) {
    TempDir settings;
    const std::wstring ini = settings / L"companion.ini";
    // Its secret is not in the Credential Manager (removed there, or another PC's ini file).
    const std::wstring text = L"\xFEFF[Companion]\r\nAccount=gone\r\n[Account gone]\r\nKind=S3Compatible\r\n"
                              L"Endpoint=http://127.0.0.1:9\r\nKeys=Typed\r\nAccessKeyId=AKIDGONE\r\n";
    WriteFileText(ini, std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2));
    CompanionProcess companion(std::vector<std::wstring>{L"--settings", ini}, {});
    HWND window = WaitForWindow(companion.Pid(), L"Account - Tarven");
    ASSERT_NE(window, nullptr);
    std::wstring result;
    EXPECT_TRUE(WaitForControlText(window, IDC_ACC_RESULT, L"could not start", &result));
    EXPECT_NE(result.find(L"no secret access key in the Windows Credential Manager"), std::wstring::npos);
    EXPECT_EQ(ControlText(window, IDC_ACC_NAME), L"gone");
    EXPECT_FALSE(WaitNamedPipeW(tarven::PipeName(), 200)) << "nothing is served meanwhile";
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(companion.WaitExit(10000), 3u);
}

}  // namespace
