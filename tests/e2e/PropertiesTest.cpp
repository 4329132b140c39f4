// Properties in Wine's own Explorer: the menu's Properties on a file opens the companion's
// window with the file's size and ETag, owned by the Explorer window; Alt+Enter on a folder shows
// its totals; the view's Date modified column shows each file's time.
#include "ExplorerFixture.h"

#include "PropertiesWindow.h"

using namespace tarven;
using namespace tarven::test;
using tarven::companion::kPropertiesCaption;

namespace {

std::wstring FactsOnceThere(HWND window, const std::wstring& part) {
    std::wstring text;
    WaitUntil(
        [&] {
            text = ControlText(window, IDC_PROP_FACTS);
            return text.find(part) != std::wstring::npos;
        },
        kWindowMs);
    return text;
}

void AltEnter() {
    INPUT keys[4]{};
    for (INPUT& key : keys) key.type = INPUT_KEYBOARD;
    keys[0].ki.wVk = VK_MENU;
    keys[1].ki.wVk = VK_RETURN;
    keys[2].ki.wVk = VK_RETURN;
    keys[2].ki.dwFlags = KEYEVENTF_KEYUP;
    keys[3].ki.wVk = VK_MENU;
    keys[3].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(4, keys, sizeof keys[0]);
}

}  // namespace

TEST_F(ExplorerTest, PropertiesShowAFilesSizeAndETagAndAFoldersTotalsAndTheViewShowsDateModified) {
    HWND frame = nullptr;
    HWND root = OpenRoot(frame);
    ASSERT_NE(root, nullptr);
    HWND bucket = Open(frame, root, L"photos", L"cover.png");
    ASSERT_NE(bucket, nullptr);

    // The columns: Date modified is the fourth; sizes in whole kilobytes.
    HWND header = reinterpret_cast<HWND>(SendMessageW(bucket, LVM_GETHEADER, 0, 0));
    ASSERT_EQ(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0), 4);
    const std::vector<std::wstring> row = Row(bucket, L"cover.png");
    ASSERT_EQ(row.size(), 4u);
    EXPECT_EQ(row[2], L"2 KB");
    SYSTEMTIME now{};
    GetLocalTime(&now);
    EXPECT_NE(row[3].find(std::to_wstring(now.wYear)), std::wstring::npos) << Narrow(row[3]);

    // The file's menu: Properties.
    MouseClick(ItemPoint(bucket, L"cover.png"), /*right=*/true);
    ASSERT_TRUE(WaitUntil([] { return !OpenMenus().empty(); }, kWindowMs)) << "the context menu";
    KeyPress('P');   // "&Properties"
    HWND window = WaitForWindow(m_companion->Pid(), kPropertiesCaption + std::wstring(L"cover.png"), kWindowMs);
    ASSERT_NE(window, nullptr) << "the properties window";
    EXPECT_EQ(GetWindow(window, GW_OWNER), frame) << "owned by the Explorer window";
    const std::wstring facts = FactsOnceThere(window, L"ETag: ");
    EXPECT_NE(facts.find(L"Size: 1,234 bytes (1.20 KB)"), std::wstring::npos) << Narrow(facts);
    EXPECT_NE(facts.find(L"ETag: "), std::wstring::npos) << Narrow(facts);
    // Explorer answers meanwhile.
    DWORD_PTR ignored = 0;
    EXPECT_NE(SendMessageTimeoutW(frame, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 2000, &ignored), 0);
    PressButton(window, IDCANCEL);
    ASSERT_TRUE(WaitWindowGone(window, kWindowMs));

    // Alt+Enter on the folder "2024" (the first entry): its totals.
    RECT client{};
    GetClientRect(bucket, &client);
    POINT empty{client.right - 10, client.bottom - 10};
    ClientToScreen(bucket, &empty);
    MouseClick(empty);
    KeyPress(VK_HOME);
    WaitUntil([&] { return SendMessageW(bucket, LVM_GETSELECTEDCOUNT, 0, 0) == 1; }, kWindowMs);
    AltEnter();
    window = WaitForWindow(m_companion->Pid(), kPropertiesCaption + std::wstring(L"2024"), kWindowMs);
    ASSERT_NE(window, nullptr) << "Alt+Enter opened the folder's properties";
    const std::wstring totals = FactsOnceThere(window, L"Total size: 3,000 bytes");
    EXPECT_NE(totals.find(L"Objects: 1\r\n"), std::wstring::npos) << Narrow(totals);
    PressButton(window, IDOK);
    EXPECT_TRUE(WaitWindowGone(window, kWindowMs));
}
