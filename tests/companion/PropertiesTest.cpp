// Properties and Copy link against the real TarvenCompanion.exe on a temporary directory store:
// the properties window shows what the file or folder has, is owned by the window the request
// names (when that is a window), and the directory store makes no links.
#include "CompanionHarness.h"

#include "PropertiesWindow.h"

#include "folder/S3NSEFolder.h"
#include "link/CommandExchange.h"
#include "link/PipeClient.h"
#include "link/ResponseReader.h"

#include <gtest/gtest.h>

using namespace tarven;
using namespace tarven::test;
using namespace tarven::companion;

namespace {

// Sends property and link requests straight to a running companion, without a menu, and reads the
// windows it opens through their controls. A request carries the command, the current folder, full
// item paths and the owner window. The windows fill in after they open, so a test first waits for
// the window by its title and then polls for a text that shows the facts have arrived. One test
// needs no companion and checks the size and metadata texts directly.
CommandRequest Owned(CommandId id, const std::wstring& dir, const std::vector<std::wstring>& names, HWND owner) {
    CommandRequest request;
    request.Id = id;
    request.CurrentDir = dir;
    for (const auto& name : names) {
        ItemRecord item;
        item.Name = name;
        request.Items.push_back(item);
    }
    request.Owner = owner;
    return request;
}

// The facts page once it shows `part` (the window reads them on a thread of its own).
std::wstring FactsOnceThere(HWND window, const std::wstring& part, DWORD timeoutMs = 10000) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    std::wstring text;
    while (GetTickCount64() < deadline) {
        text = ControlText(window, IDC_PROP_FACTS);
        if (text.find(part) != std::wstring::npos) break;
        Sleep(50);
    }
    // On a timeout this is the last text read rather than an empty string, so the failing check
    // can print what the window did show.
    return text;
}

class PropertiesTest : public testing::Test {
protected:
    void SetUp() override {
        MakeFolder(store / L"bk");
        MakeFolder(store / L"bk\\docs");
        MakeFolder(store / L"bk\\docs\\deeper");
        // The sizes feed the totals below: 5 + 3000 + 2000 = 5005 bytes in three files, two of
        // them one level deeper.
        WriteFileText(store / L"bk\\docs\\a.txt", "12345");
        WriteFileText(store / L"bk\\docs\\deeper\\b.bin", std::string(3000, 'b'));
        WriteFileText(store / L"bk\\docs\\deeper\\c.bin", std::string(2000, 'c'));
        companion = std::make_unique<CompanionProcess>(store.Path(), settings.Path() + L"\\companion.ini");
        ASSERT_TRUE(companion->WaitReady()) << "the companion did not start serving";
        // An Explorer window of the test's own to own the companion's.
        owner = CreateWindowExW(0, L"STATIC", L"Explorer stand-in", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(owner, nullptr);
    }
    void TearDown() override {
        // The handle is still null when SetUp stopped before creating the window, and TearDown
        // runs even then.
        if (owner) DestroyWindow(owner);
        companion.reset();
    }
    void Send(const CommandRequest& request) {
        CommandOutcome outcome;
        // Two separate results: S_OK says the exchange with the companion worked, while a refusal
        // is part of a working exchange and has to be checked on its own.
        EXPECT_EQ(SendCommand(request, outcome), S_OK);
        EXPECT_FALSE(outcome.Refused()) << "a refusal: " << testing::PrintToString(outcome.refusal);
    }

    TempDir store;
    TempDir settings;
    std::unique_ptr<CompanionProcess> companion;
    HWND owner = nullptr;
};

}  // namespace

TEST_F(PropertiesTest, AFileShowsItsSizeTimesAndETagInAWindowOwnedByTheAskingWindow) {
    // The current folder ends in a slash, while the item is given by its full path and not
    // relative to that folder.
    Send(Owned(CmdS3Properties, L"/$/bk/docs/", {L"/$/bk/docs/a.txt"}, owner));
    HWND window = WaitForWindow(companion->Pid(), L"Properties - a.txt");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(GetWindow(window, GW_OWNER), owner);
    // Waits for the ETag line only; the other facts are expected to be there by then.
    const std::wstring facts = FactsOnceThere(window, L"ETag: ");
    for (const wchar_t* part : {L"Name: a.txt", L"Location: s3://bk/docs/a.txt", L"Size: 5 bytes", L"Last modified: ",
                                L"Created: ", L"ETag: ", L"Attributes: "})
        EXPECT_NE(facts.find(part), std::wstring::npos) << testing::PrintToString(part) << " in " << testing::PrintToString(facts);
    EXPECT_NE(facts.find(L"Folder on this PC: " + store.Path()), std::wstring::npos);
    // A local file keeps no metadata: nothing to change, nothing to apply.
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(window, IDC_PROP_CONTENTTYPE)));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(window, IDC_PROP_APPLY)));
    // The ACL has a page of its own.
    const ULONGLONG deadline = GetTickCount64() + 10000;
    while (ControlText(window, IDC_PROP_ACL).find(L"Grants:") == std::wstring::npos && GetTickCount64() < deadline) Sleep(50);
    // Reads the page once more, because the loop above also ends when its ten seconds are over.
    EXPECT_NE(ControlText(window, IDC_PROP_ACL).find(L"Grants:"), std::wstring::npos);
    PressButton(window, IDCANCEL);
    EXPECT_TRUE(WaitWindowGone(window));
}

TEST_F(PropertiesTest, AFolderShowsItsTotalsAndAnOwnerThatIsNoWindowIsLeftOut) {
    // A handle that names no window: the window still opens, owned by nobody.
    Send(Owned(CmdS3Properties, L"/$/bk/", {L"/$/bk/docs"}, reinterpret_cast<HWND>(static_cast<uintptr_t>(0x7FFFFFF0))));
    HWND window = WaitForWindow(companion->Pid(), L"Properties - docs");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(GetWindow(window, GW_OWNER), nullptr);
    // The total size marks the end of the count; the other numbers are compared in the same text.
    const std::wstring facts = FactsOnceThere(window, L"Total size: 5,005 bytes");
    // The objects are a.txt, b.bin and c.bin; the one folder is deeper, as docs itself is not
    // counted.
    EXPECT_NE(facts.find(L"Objects: 3\r\n"), std::wstring::npos) << testing::PrintToString(facts);
    EXPECT_NE(facts.find(L"Folders: 1\r\n"), std::wstring::npos) << testing::PrintToString(facts);
    // 5005 / 1024 is 4.887, shown as 4.88: the decimals are cut and not rounded up.
    EXPECT_NE(facts.find(L"Total size: 5,005 bytes (4.88 KB)"), std::wstring::npos) << testing::PrintToString(facts);
    // Once the total is there, no text of a count in progress may remain.
    EXPECT_EQ(facts.find(L"Counting"), std::wstring::npos);
    PressButton(window, IDOK);
    EXPECT_TRUE(WaitWindowGone(window));
}

TEST_F(PropertiesTest, TheDirectoryStoreMakesNoLinksAndSaysSo) {
    // The question the menu asks: refused, so the menu leaves Copy link out.
    CommandRequest question;
    // Only the command is set, with no items and no owner: this asks whether links can be made at
    // all.
    question.Id = CmdS3CopyLink;
    std::wstring answer;
    // Goes through the raw exchange, so that the summary and error text of the answer can be
    // checked as they arrive.
    ASSERT_EQ(RunExchange(BuildCommandRequest(question).c_str(), answer, 5000), S_OK);
    const CommandResult result = ResponseReader::ReadCommandResult(answer.c_str(), answer.size());
    EXPECT_EQ(result.Summary, L"failed");
    EXPECT_NE(result.ErrorDetails.find(L"folder on this PC"), std::wstring::npos);
    EXPECT_FALSE(S3NSEFolder::_CompanionMakesLinks());

    // Asked all the same (by its verb): the same refusal, and nothing on the clipboard.
    CommandOutcome outcome;
    // Calls SendCommand directly because the fixture's Send would report the expected refusal as a
    // failure.
    EXPECT_EQ(SendCommand(Owned(CmdS3CopyLink, L"/$/bk/docs/", {L"/$/bk/docs/a.txt"}, owner), outcome), S_OK);
    ASSERT_TRUE(outcome.Refused());
    EXPECT_NE(outcome.refusal.find(L"Links are made for objects in S3"), std::wstring::npos);
}

TEST(PropertiesTexts, SizesAndMetadataLines) {
    EXPECT_EQ(SizeText(0), L"0 bytes");
    EXPECT_EQ(SizeText(1), L"1 byte");
    EXPECT_EQ(SizeText(1023), L"1,023 bytes");
    EXPECT_EQ(SizeText(3287040), L"3,287,040 bytes (3.13 MB)");
    // 10 times 2 to the 40th. The short form has three digits in all, hence 10.0 here and 3.13
    // above.
    EXPECT_EQ(SizeText(10995116277760ULL), L"10,995,116,277,760 bytes (10.0 TB)");
    std::vector<std::pair<std::wstring, std::wstring>> metadata;
    std::wstring error;
    // Covers three rules at once: blanks around name and value are dropped, an empty line is
    // skipped, and only the first colon divides, so project:x:y gives the value x:y.
    ASSERT_TRUE(ParseMetadataText(L" owner : ann \r\n\r\nproject:x:y\r\n", metadata, error));
    EXPECT_EQ(metadata, (std::vector<std::pair<std::wstring, std::wstring>>{{L"owner", L"ann"}, {L"project", L"x:y"}}));
    // Lines are joined by a line break with none after the last, and each gets one blank after the
    // colon whatever was typed.
    EXPECT_EQ(MetadataText(metadata), L"owner: ann\r\nproject: x:y");
    // A line without a colon is refused, and the error quotes it so the user can find it.
    EXPECT_FALSE(ParseMetadataText(L"owner ann", metadata, error));
    EXPECT_NE(error.find(L"\"owner ann\""), std::wstring::npos);
    // An empty name is refused even though a value follows.
    EXPECT_FALSE(ParseMetadataText(L": value", metadata, error));
}

TEST_F(PropertiesTest, TheAccountItselfCountsEveryBucket) {
    // Made while the companion is already running, so the count has to come from the disk as it is
    // at the time of the request.
    MakeFolder(store / L"second");
    WriteFileText(store / L"second\\d.txt", "dd");
    // The item is the root path itself, which stands for all buckets together.
    Send(Owned(CmdS3Properties, L"/$/", {L"/$/"}, owner));
    HWND window = WaitForWindow(companion->Pid(), L"Properties - Tarven S3");
    ASSERT_NE(window, nullptr);
    // The 5005 bytes from SetUp plus the 2 of d.txt; the objects likewise go from three to four.
    const std::wstring facts = FactsOnceThere(window, L"Total size: 5,007 bytes");
    EXPECT_NE(facts.find(L"Buckets: 2\r\n"), std::wstring::npos) << testing::PrintToString(facts);
    EXPECT_NE(facts.find(L"Objects: 4\r\n"), std::wstring::npos) << testing::PrintToString(facts);
    PressButton(window, IDCANCEL);
    EXPECT_TRUE(WaitWindowGone(window));
}
