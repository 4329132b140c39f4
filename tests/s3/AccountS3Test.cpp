// The account window and the AWS CLI's profiles against the local S3 server: a typed-in secret
// goes to the Credential Manager and nowhere else, Test connection lists the buckets or shows
// S3's refusal as it is, and a profile whose keys come from a credential_process signs the
// companion's requests. The profile rules themselves (which file, which order, the messages) are
// held against a scripted server and small config files in the AwsProfiles tests.
#include "S3TestSupport.h"

#include "Accounts.h"
#include "AwsProfiles.h"
#include "CompanionHarness.h"
#include "Resources.h"
#include "SecretStore.h"
#include "Text.h"

#include "link/FolderListing.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <wincred.h>

#include <functional>
#include <string>
#include <vector>

using namespace tarven;
namespace harness = tarven::test;
using tarven::s3::test::Server;

namespace {

std::string Narrow(const std::wstring& w) {
    std::string out;
    for (wchar_t c : w) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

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

bool Has(const std::vector<std::wstring>& names, const std::wstring& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Every file below folder (recursively) whose bytes hold needle.
void FilesHolding(const std::wstring& folder, const std::string& needle, std::vector<std::wstring>* found) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = folder + L"\\" + name;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            FilesHolding(path, needle, found);
        } else if (data.nFileSizeHigh == 0 && data.nFileSizeLow < (64u << 20)) {
            const std::string bytes = s3::test::ReadFileBytes(path);
            if (bytes.find(needle) != std::string::npos) found->push_back(path);
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
}

// The secret in UTF-8 and in UTF-16, in the prefix's registry files and the users' folders.
std::vector<std::wstring> PrefixFilesHolding(const std::string& secret) {
    std::string wide;
    for (char c : secret) wide += c, wide += '\0';
    std::vector<std::wstring> found;
    wchar_t prefix[MAX_PATH] = {};
    std::wstring registry;
    if (GetEnvironmentVariableW(L"WINEPREFIX", prefix, MAX_PATH)) {
        registry = L"Z:" + std::wstring(prefix);
        std::replace(registry.begin(), registry.end(), L'/', L'\\');
    }
    for (const std::string& needle : {secret, wide}) {
        for (const wchar_t* file : {L"user.reg", L"system.reg", L"userdef.reg"}) {
            if (registry.empty()) continue;
            const std::wstring path = registry + L"\\" + file;
            if (s3::test::ReadFileBytes(path).find(needle) != std::string::npos) found.push_back(path);
        }
        FilesHolding(L"C:\\users", needle, &found);
    }
    return found;
}

// Real input, as a user gives it: a click into the control (the pointer moved there first), then
// each character as a key press of its own.
void ClickAndType(HWND control, const std::wstring& text) {
    RECT r{};
    GetWindowRect(control, &r);
    const POINT at{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    INPUT mouse[3] = {};
    for (INPUT& m : mouse) {
        m.type = INPUT_MOUSE;
        m.mi.dx = static_cast<LONG>((at.x * 65535LL + width / 2) / (width - 1));
        m.mi.dy = static_cast<LONG>((at.y * 65535LL + height / 2) / (height - 1));
        m.mi.dwFlags = MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_MOVE;
    }
    mouse[1].mi.dwFlags |= MOUSEEVENTF_LEFTDOWN;
    mouse[2].mi.dwFlags |= MOUSEEVENTF_LEFTUP;
    SendInput(3, mouse, sizeof(INPUT));
    const ULONGLONG deadline = GetTickCount64() + 5000;
    GUITHREADINFO info{sizeof info};
    while ((!GetGUIThreadInfo(GetWindowThreadProcessId(control, nullptr), &info) || info.hwndFocus != control) &&
           GetTickCount64() < deadline)
        Sleep(20);
    for (wchar_t c : text) {
        INPUT key[2] = {};
        key[0].type = key[1].type = INPUT_KEYBOARD;
        key[0].ki.wScan = key[1].ki.wScan = c;
        key[0].ki.dwFlags = KEYEVENTF_UNICODE;
        key[1].ki.dwFlags = KEYEVENTF_UNICODE | KEYEVENTF_KEYUP;
        SendInput(2, key, sizeof(INPUT));
    }
    // Typed in once the field is as long as the text.
    const ULONGLONG typed = GetTickCount64() + 5000;
    while (SendMessageW(control, WM_GETTEXTLENGTH, 0, 0) < static_cast<LRESULT>(text.size()) && GetTickCount64() < typed)
        Sleep(20);
}

class S3AccountTest : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_LOCAL_S3();
        ASSERT_TRUE(client.Init(s3::test::LocalConfig(Server().endpoint), Server().credentials).ok());
        bucket = L"acct-" + std::to_wstring(GetCurrentProcessId());
        ASSERT_TRUE(client.CreateBucket(bucket).ok());
    }
    void TearDown() override {
        companion.reset();
        client.DeleteBucket(bucket);
    }

    s3::S3Client client;
    std::wstring bucket;
    s3::test::TempDir store, settings;
    std::unique_ptr<harness::CompanionProcess> companion;
};

TEST_F(S3AccountTest, TypedSecretIsKeptInTheCredentialManagerOnlyAndTestConnectionShowsWhatS3Says) {
    const std::wstring ini = settings.File(L"companion.ini");
    companion = std::make_unique<harness::CompanionProcess>(std::vector<std::wstring>{L"--store", store.path(), L"--settings", ini},
                                                            harness::CompanionProcess::Environment{});
    ASSERT_TRUE(companion->WaitReady());
    HWND window = harness::OpenAccountWindow(companion->Pid());
    ASSERT_NE(window, nullptr);
    const std::wstring name = L"server " + std::to_wstring(GetCurrentProcessId());
    const std::wstring keyId = s3::FromUtf8(Server().credentials.accessKeyId);
    // A server that does not check signatures takes any secret: one unlike its key id (s3rver's
    // are the same word), so that the key id in the ini file is not taken for the secret.
    const bool checked = s3::test::Supports(s3::test::Feature::SignatureCheck);
    const std::string secret =
        checked ? Server().credentials.secretAccessKey : "unchecked-secret-" + std::to_string(GetCurrentProcessId());
    harness::SetControlText(window, IDC_ACC_NAME, name);
    harness::ClickButton(window, IDC_ACC_KIND_OTHER);
    harness::SetControlText(window, IDC_ACC_ENDPOINT, Server().endpoint);
    harness::SetControlText(window, IDC_ACC_REGION, s3::test::LocalConfig(Server().endpoint).region);
    harness::ClickButton(window, IDC_ACC_KEYS_TYPED);
    harness::SetControlText(window, IDC_ACC_KEY_ID, keyId);

    std::wstring result;
    if (checked) {
        const std::wstring wrong = L"wrong-secret-" + std::to_wstring(GetCurrentProcessId());
        harness::SetControlText(window, IDC_ACC_SECRET, wrong);
        harness::PressButton(window, IDC_ACC_TEST);
        EXPECT_TRUE(harness::WaitForControlText(window, IDC_ACC_RESULT, L"The server answered: ", &result)) << Narrow(result);
        EXPECT_TRUE(result.find(L"SignatureDoesNotMatch") != std::wstring::npos ||
                    result.find(L"AccessDenied") != std::wstring::npos)
            << Narrow(result);
        EXPECT_EQ(result.find(wrong), std::wstring::npos);
    }
    harness::SetControlText(window, IDC_ACC_SECRET, L"");
    SetForegroundWindow(window);
    ClickAndType(GetDlgItem(window, IDC_ACC_SECRET), s3::FromUtf8(secret));
    harness::PressButton(window, IDC_ACC_TEST);
    EXPECT_TRUE(harness::WaitForControlText(window, IDC_ACC_RESULT, L"Connected to ", &result)) << Narrow(result);
    EXPECT_NE(result.find(bucket), std::wstring::npos) << Narrow(result);

    harness::PressButton(window, IDC_ACC_SAVE);
    EXPECT_TRUE(harness::WaitForControlText(window, IDC_ACC_RESULT, L"is saved", &result)) << Narrow(result);
    EXPECT_EQ(harness::ControlText(window, IDC_ACC_SECRET), L"") << "the secret is not shown after it is saved";
    EXPECT_NE(harness::ControlText(window, IDC_ACC_SECRET_NOTE).find(L"Credential Manager"), std::wstring::npos);

    // In the Credential Manager, as a generic credential of this user.
    PCREDENTIALW credential = nullptr;
    ASSERT_TRUE(CredReadW((L"Tarven S3/" + name).c_str(), CRED_TYPE_GENERIC, 0, &credential));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize), secret);
    EXPECT_EQ(std::wstring(credential->UserName), keyId);
    CredFree(credential);
    // And in no file: the ini file has the key id, not the secret; nor any file of the prefix.
    EXPECT_EQ(s3::test::ReadFileBytes(ini).find(secret), std::string::npos);
    wchar_t prefix[MAX_PATH];
    ASSERT_NE(GetEnvironmentVariableW(L"WINEPREFIX", prefix, MAX_PATH), 0u) << "the prefix's registry files are read too";
    const auto holding = PrefixFilesHolding(secret);
    EXPECT_TRUE(holding.empty()) << Narrow(holding.empty() ? L"" : holding.front());

    // Used: a new companion serves the account with the kept secret.
    harness::PressButton(window, IDC_ACC_USE);
    EXPECT_EQ(companion->WaitExit(20000), 0u);
    const ULONGLONG deadline = GetTickCount64() + 20000;
    while (!Has(BucketNames(), bucket) && GetTickCount64() < deadline) Sleep(50);
    EXPECT_TRUE(Has(BucketNames(), bucket));
    EXPECT_EQ(harness::RunCompanion(L"--quit", 20000), 0u);
    companion::AccountBook(ini).Remove(name);
    EXPECT_FALSE(CredReadW((L"Tarven S3/" + name).c_str(), CRED_TYPE_GENERIC, 0, &credential)) << "deleted with its account";
}

TEST_F(S3AccountTest, ProfileWithACredentialProcessSignsTheCompanionsRequests) {
    // The process prints the server's keys; the companion has no other way to them.
    const std::wstring script = settings.File(L"keys.cmd");
    s3::test::WriteFileBytes(script, "@echo {\"Version\": 1, \"AccessKeyId\": \"" + Server().credentials.accessKeyId +
                                         "\", \"SecretAccessKey\": \"" + Server().credentials.secretAccessKey + "\"}\r\n");
    const std::wstring config = settings.File(L"config");
    s3::test::WriteFileBytes(config, "[profile tarven-process]\nregion = " +
                                         Narrow(s3::test::LocalConfig(Server().endpoint).region) + "\nendpoint_url = " +
                                         Narrow(Server().endpoint) + "\ncredential_process = cmd /c \"" + Narrow(script) +
                                         "\"\n");
    const std::wstring ini = settings.File(L"companion.ini");
    companion = std::make_unique<harness::CompanionProcess>(
        std::vector<std::wstring>{L"--profile", L"tarven-process", L"--settings", ini, L"--hidden"},
        harness::CompanionProcess::Environment{{L"AWS_ACCESS_KEY_ID", L""},
                                               {L"AWS_SECRET_ACCESS_KEY", L""},
                                               {L"AWS_PROFILE", L""},
                                               {L"AWS_CONFIG_FILE", config},
                                               {L"AWS_SHARED_CREDENTIALS_FILE", settings.File(L"no-credentials")}});
    ASSERT_TRUE(companion->WaitReady());
    EXPECT_TRUE(Has(BucketNames(), bucket)) << "listed with the process's keys, at the profile's endpoint_url";
}

}  // namespace
