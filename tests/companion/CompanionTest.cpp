// The real TarvenCompanion.exe against a temporary directory store, driven through the
// extension's own ListFolder and SendCommand (and a raw pipe client for what the extension never
// sends). Each test checks the files that appear and disappear on disk. What every store does
// with the same requests (listing, new folders, upload, download, copy, delete, ACLs) is in
// StoreContract.cpp; here is what only the directory store does.
#include "CompanionHarness.h"
#include "StoreContract.h"

#include "Answer.h"
#include "Resources.h"

#include "link/CommandExchange.h"
#include "link/FolderListing.h"
#include "link/PipeClient.h"
#include "link/ResponseReader.h"
#include "transfer/StagingFolder.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <cwctype>
#include <future>

using namespace tarven;
using namespace tarven::test;

namespace {

// Only Name and, if given, Folder are set; the record's other fields keep their defaults.
ItemRecord Item(const std::wstring& name, const std::wstring& folder = L"") {
    ItemRecord record;
    record.Name = name;
    record.Folder = folder;
    return record;
}

// How a name is written depends on the command: new folders are given relative to dir with a
// trailing slash ("photos/"), while delete, copy and download take the full path ("/$/b/d"). dir
// is usually a store path, but for CmdS3ToPC it is the target folder on the PC.
CommandRequest Command(CommandId id, const std::wstring& dir, std::vector<std::wstring> names = {}) {
    CommandRequest request;
    request.Id = id;
    request.CurrentDir = dir;
    for (auto& name : names) request.Items.push_back(Item(name));
    return request;
}

// gtest builds a new fixture for each test, so each one starts with an empty store, fresh settings
// and a companion of its own.
class CompanionTest : public testing::Test {
protected:
    void SetUp() override { StartCompanion({}); }

    // Also called by tests that need other arguments or a restart. Store and settings paths stay
    // the same, so files and saved settings carry over to the next companion. A failed ASSERT
    // returns from this helper only: within SetUp gtest then skips the test body, but a test that
    // calls it directly runs on.
    void StartCompanion(const std::vector<std::wstring>& extra) {
        // The old companion has to be gone before the next one is constructed. make_unique would
        // otherwise start the new process first, and a second start on the same pipe just brings
        // the running one forward and exits.
        companion.reset();
        companion = std::make_unique<CompanionProcess>(store.Path(), settings.Path() + L"\\companion.ini", extra);
        ASSERT_TRUE(companion->WaitReady()) << "the companion did not start serving";
    }

    // A wrong result is recorded as a non-fatal failure and the items are returned all the same.
    // The root is asked for as "/$/", a bucket or folder by its bare path, such as "alpha/docs".
    std::vector<ItemRecord> List(const std::wstring& folder, HRESULT expected = S_OK) {
        std::vector<ItemRecord> items;
        CommandRequest request;
        request.Id = CmdList;
        request.CurrentDir = folder;
        EXPECT_EQ(ListFolder(request, items), expected);
        return items;
    }

    // Makes one "name:Folder" text per item, in the order listed, so comparing the vectors checks
    // order and kind together. In the expected values 3 marks a bucket, 1 a folder and 2 a file.
    static std::vector<std::wstring> Names(const std::vector<ItemRecord>& items) {
        std::vector<std::wstring> names;
        for (const auto& item : items) names.push_back(item.Name + L":" + item.Folder);
        return names;
    }

    // Sends the command; returns the companion's refusals (each text) and the result.
    std::vector<std::wstring> Send(const CommandRequest& request, std::wstring* result = nullptr) {
        return SendForRefusals(request, result);
    }

    // Sends the command on another thread, since it waits for a companion dialog the test
    // answers meanwhile.
    std::future<std::pair<std::wstring, std::vector<std::wstring>>> SendAsync(CommandRequest request) {
        // launch::async is needed: a deferred call would not send anything until get(), long after
        // the test had looked for the dialog. The request is copied into the lambda, but the
        // fixture is used through this. The future's destructor waits for the thread, so a test
        // that returns early still blocks until the command has been answered.
        return std::async(std::launch::async, [this, request] {
            std::wstring value;
            auto refusals = Send(request, &value);
            return std::make_pair(value, refusals);
        });
    }

    // The path on disk of something in the store, with backslashes. Tests use it to prepare and
    // check files directly, without going through the companion.
    std::wstring S(const std::wstring& relative) const { return store / relative; }

    // Members are destroyed in reverse order, so the companion declared last is stopped before the
    // folders it works on are removed. Keep it below them.
    TempDir store;
    TempDir settings;
    TempDir pc{TempDir::Place::Staging};   // downloads go only into the staging folder
    std::unique_ptr<CompanionProcess> companion;
};

// False for an empty list, so a command that was accepted when it should have been refused fails
// the check as well.
bool Contains(const std::vector<std::wstring>& texts, const std::wstring& part) {
    for (const auto& t : texts)
        if (t.find(part) != std::wstring::npos) return true;
    return false;
}

}  // namespace

TEST_F(CompanionTest, ListsBucketsFoldersAndFilesInNameOrder) {
    MakeFolder(S(L"zeta"));
    MakeFolder(S(L"alpha"));
    WriteFileText(S(L"loose.txt"), "not a bucket");
    MakeFolder(S(L"alpha\\docs"));
    WriteFileText(S(L"alpha\\b.txt"), "12345");
    // The ampersand and the accented letter have to survive the trip through the XML answer. The
    // dot ends the \x escape, which would otherwise swallow any hex digits that followed.
    WriteFileText(S(L"alpha\\A & b\x00e9.txt"), "");

    // loose.txt lies directly in the store's root, where only folders count as buckets, so it is
    // left out.
    EXPECT_EQ(Names(List(L"/$/")), (std::vector<std::wstring>{L"alpha:3", L"zeta:3"}));
    const auto items = List(L"alpha");
    // Files and folders are sorted together by name: docs comes after b.txt instead of being
    // grouped ahead of the files.
    EXPECT_EQ(Names(items), (std::vector<std::wstring>{L"A & b\x00e9.txt:2", L"b.txt:2", L"docs:1"}));
    EXPECT_EQ(items[1].Size, L"5");
    EXPECT_EQ(items[1].LastModified.size(), 24u);
    EXPECT_FALSE(items[1].ETag.empty());
    EXPECT_TRUE(List(L"alpha/docs").empty());
    // A folder that is not there, or a path the store refuses, lists as nothing.
    EXPECT_TRUE(List(L"nothere").empty());
    EXPECT_TRUE(List(L"alpha/..").empty());
}

TEST_F(CompanionTest, ListsPageByPage) {
    MakeFolder(S(L"many"));
    // Counting from 10000 gives all names the same length, so name order is also number order:
    // f10000 to f11000. 1001 files are one more than a page of 1000 holds.
    for (int i = 0; i < 1001; ++i) WriteFileText(S(L"many\\f" + std::to_wstring(10000 + i)), "");
    const auto items = List(L"many");
    ASSERT_EQ(items.size(), 1001u);
    EXPECT_EQ(items.front().Name, L"f10000");
    EXPECT_EQ(items.back().Name, L"f11000");

    // The first page holds 1000 and names the next page; the second is the last.
    const auto first = RawExchange(L"<TarvenNSE><Command>List</Command><Details><Loc>S3</Loc><Name>/$/many/</Name>"
                                   L"</Details><More>0</More></TarvenNSE>");
    const auto page = ResponseReader::ReadListingPage(first.Text().c_str(), first.Text().size());
    EXPECT_GT(page.Items.size(), 0u);
    EXPECT_EQ(page.More, 1);

    StartCompanion({L"--page-size", L"3"});
    // With 3 to a page, 1001 files make 333 full pages and a last one of 2. Item 3 is the first of
    // the second page, so f10003 there shows that nothing is lost or repeated where pages meet.
    const auto small = List(L"many");
    EXPECT_EQ(small.size(), 1001u);
    EXPECT_EQ(small[3].Name, L"f10003");
}

TEST_F(CompanionTest, PagesMadeAheadNeverShowAnEarlierStore) {
    // The companion makes page n + 1 while the extension reads page n. A listing that starts
    // again, or a change through the product, must not be answered from pages made before.
    StartCompanion({L"--page-size", L"2"});
    MakeFolder(S(L"b"));
    for (const wchar_t* name : {L"c", L"d", L"e", L"f", L"g"}) WriteFileText(S(L"b\\") + name, "");
    // Sent raw because ListFolder reads on to the last page. A single exchange stops after the
    // first, leaving the page made ahead unread.
    const std::wstring firstPage =
        L"<TarvenNSE><Command>List</Command><Details><Loc>S3</Loc><Name>/$/b/</Name></Details><More>0</More></TarvenNSE>";
    RawExchange(firstPage);   // page 1 is made meanwhile
    WriteFileText(S(L"b\\a"), "");   // outside the product: every page after "a" moves by one
    // The first page was c, d and the one made ahead e, f. With "a" added the pages are a, c then
    // d, e then f, g; a leftover e, f after a, c would lose d.
    EXPECT_EQ(Names(List(L"b")), (std::vector<std::wstring>{L"a:2", L"c:2", L"d:2", L"e:2", L"f:2", L"g:2"}));

    // Now a, c is read and d, e is made ahead. The delete of d has to discard that page, or the
    // next listing would still show d.
    RawExchange(firstPage);
    EXPECT_TRUE(Send(Command(CmdS3Delete, L"/$/b/", {L"/$/b/d"})).empty());
    EXPECT_EQ(Names(List(L"b")), (std::vector<std::wstring>{L"a:2", L"c:2", L"e:2", L"f:2", L"g:2"}));
}

TEST_F(CompanionTest, MakesBucketsAndFoldersAndRefusesExistingNames) {
    EXPECT_TRUE(Send(Command(CmdS3MkDir, L"/$/", {L"photos/"})).empty());
    EXPECT_TRUE(FolderExists(S(L"photos")));
    EXPECT_TRUE(Send(Command(CmdS3MkDir, L"/$/photos/", {L"2024/"})).empty());
    EXPECT_TRUE(FolderExists(S(L"photos\\2024")));

    // Making something that exists is an error, not a silent success, for buckets and folders
    // alike.
    EXPECT_TRUE(Contains(Send(Command(CmdS3MkDir, L"/$/", {L"photos/"})), L"already exists"));
    EXPECT_TRUE(Contains(Send(Command(CmdS3MkDir, L"/$/photos/", {L"2024/"})), L"already exists"));
    // A missing bucket is not created on the way to the folder.
    EXPECT_TRUE(Contains(Send(Command(CmdS3MkDir, L"/$/nobucket/", {L"x/"})), L"does not exist"));
}

TEST_F(CompanionTest, RefusesHostileNamesAndTouchesNothingOutsideTheStore) {
    TempDir outside;
    WriteFileText(outside / L"secret.txt", "keep me");
    MakeFolder(S(L"b"));
    // From the store, the outside folder is a sibling two levels up.
    const std::wstring up = L"/$/b/../../" + outside.Path().substr(outside.Path().find_last_of(L'\\') + 1);
    // Besides path steps and separators, these are names Windows treats specially: CON and nul.txt
    // are devices even with an extension, a trailing dot is dropped by Win32, a colon marks a
    // drive or a stream, and * is a wildcard.
    const std::vector<std::wstring> hostile = {L"..", L".", L"a\\b", L"c:evil", L"CON", L"nul.txt", L"x\x0007", L"dot.", L"a*"};
    for (const auto& name : hostile) {
        // Each name is tried as a folder inside a bucket and then as a bucket, since the two are
        // made at different levels of the store.
        EXPECT_FALSE(Send(Command(CmdS3MkDir, L"/$/b/", {name + L"/"})).empty()) << testing::PrintToString(name);
        EXPECT_FALSE(Send(Command(CmdS3MkDir, L"/$/", {name + L"/"})).empty()) << testing::PrintToString(name);
    }
    // A path can arrive as an item's name or as the current folder, with either kind of slash, so
    // delete, download, copy and new folder are each tried with one that climbs out of the store.
    EXPECT_FALSE(Send(Command(CmdS3Delete, L"/$/b/", {up + L"/secret.txt"})).empty());
    EXPECT_FALSE(Send(Command(CmdS3Delete, L"/$/b/", {L"/$/b/..\\..\\secret.txt"})).empty());
    EXPECT_FALSE(Send(Command(CmdS3ToPC, pc.Path(), {up + L"/secret.txt"})).empty());
    EXPECT_FALSE(Send(Command(CmdS3ToS3, L"/$/b/", {up + L"/secret.txt"})).empty());
    EXPECT_FALSE(Send(Command(CmdS3MkDir, L"/$/b/../../", {L"escaped/"})).empty());
    // A refusal text alone proves little; these checks show that the file was neither deleted nor
    // copied to the PC or into the bucket.
    EXPECT_EQ(ReadFileText(outside / L"secret.txt"), "keep me");
    EXPECT_FALSE(FileExists(pc / L"secret.txt"));
    EXPECT_FALSE(FileExists(S(L"b\\secret.txt")));
    // Only "b" was ever made.
    EXPECT_EQ(Names(List(L"/$/")), (std::vector<std::wstring>{L"b:3"}));
    EXPECT_TRUE(List(L"b").empty());
}

TEST_F(CompanionTest, DownloadsGoOnlyIntoTheUsersOwnStagingFolder) {
    MakeFolder(S(L"b"));
    WriteFileText(S(L"b\\staging-only.txt"), "from s3");
    TempDir outside;
    // The path comes with a trailing backslash. It has to go, or root + "-evil" would name a
    // folder inside the staging folder instead of one beside it, and cutting at the last backslash
    // would not give the parent.
    std::wstring root = StagingDirectory();
    root.pop_back();   // "...\Tarven\Staging"
    // Not all of these lead outside: the "\.\x" path and the "\\?\" form of pc's path name places
    // within the staging folder. They are refused too, so the spelling of a target counts as well
    // as where it ends up.
    const std::wstring hostile[] = {
        L"C:\\Temp",
        L"c:\\temp\\",
        outside.Path(),
        root + L"-evil",                                         // shares the text, not the folder
        root.substr(0, root.find_last_of(L'\\')),                // the parent
        pc.Path() + L"\\..\\..\\..\\Roaming",
        pc.Path() + L"\\.\\x",
        L"Tarven\\Staging",                                      // relative
        L"C:Temp",                                               // relative to the drive's current folder
        L"\\Temp",
        L"\\\\?\\" + pc.Path(),
        L"\\\\.\\" + pc.Path(),
        L"\\\\localhost\\C$\\Temp",
        L"//localhost/C$/Temp",
        pc.Path() + L":stream",
        L"C:\\users\\someone-else\\AppData\\Local\\Tarven\\Staging\\x",
    };
    for (const std::wstring& target : hostile) {
        SCOPED_TRACE(testing::PrintToString(target));
        const auto refusals = Send(Command(CmdS3ToPC, target, {L"/$/b/staging-only.txt"}));
        // The wording is checked so that a refusal for some other reason, such as a missing
        // source, does not pass.
        EXPECT_TRUE(Contains(refusals, L"staging folder")) << testing::PrintToString(refusals);
    }
    for (const std::wstring& place : {std::wstring(L"C:\\Temp"), outside.Path(), root + L"-evil", pc.Path() + L"\\..\\..\\..\\Roaming"})
        EXPECT_FALSE(FileExists(place + L"\\staging-only.txt")) << testing::PrintToString(place);
    EXPECT_FALSE(FolderExists(root + L"-evil"));

    // Below the staging folder, in any case of letters, is where a download goes.
    std::wstring shouted = pc.Path() + L"\\Sub";
    for (wchar_t& c : shouted) c = static_cast<wchar_t>(towupper(c));
    // The Sub folder does not exist yet, so the download has to create it. Reading it back as
    // "sub" works because Windows file names ignore case.
    EXPECT_TRUE(Send(Command(CmdS3ToPC, shouted, {L"/$/b/staging-only.txt"})).empty());
    EXPECT_EQ(ReadFileText(pc / L"sub\\staging-only.txt"), "from s3");
}

TEST_F(CompanionTest, NewFolderNameDialogAnswersTheNameOrNothing) {
    MakeFolder(S(L"b"));
    // The current folder decides what is being named: at "/$/" the dialog is captioned New Bucket,
    // inside a bucket New Folder.
    auto pending = SendAsync(Command(CmdS3DlgNewFolderName, L"/$/"));
    HWND dialog = WaitForWindow(companion->Pid(), L"New Bucket");
    ASSERT_NE(dialog, nullptr);
    SetControlText(dialog, IDC_TEXT, L"fresh & new");
    PressButton(dialog, IDOK);
    auto [value, refusals] = pending.get();
    EXPECT_EQ(value, L"fresh & new");
    EXPECT_TRUE(refusals.empty());

    pending = SendAsync(Command(CmdS3DlgNewFolderName, L"/$/b/"));
    dialog = WaitForWindow(companion->Pid(), L"New Folder");
    ASSERT_NE(dialog, nullptr);
    // Text is typed before Cancel to show that it is dropped. Cancelling is not a refusal: the
    // value is empty and there is no error.
    SetControlText(dialog, IDC_TEXT, L"ignored");
    PressButton(dialog, IDCANCEL);
    std::tie(value, refusals) = pending.get();
    EXPECT_EQ(value, L"");
    EXPECT_TRUE(refusals.empty());
}

TEST_F(CompanionTest, AnswersWhoseLengthWouldBeAMultipleOf1024Bytes) {
    // The name typed into the dialog comes back as the answer's Value; choose its length so the
    // answer is exactly 2048 bytes before the companion pads it.
    const size_t fixed = companion::OkAnswer(L"x").size() - 1;
    // fixed is the answer's length in characters without the name. Were it 100, the name would be
    // 924 letters, making 1024 characters, which at two bytes each is 2048 bytes.
    const std::wstring name(1024 - fixed, L'n');
    ASSERT_EQ(companion::OkAnswer(name).size() * 2, 2048u);
    auto pending = SendAsync(Command(CmdS3DlgNewFolderName, L"/$/"));
    HWND dialog = WaitForWindow(companion->Pid(), L"New Bucket");
    ASSERT_NE(dialog, nullptr);
    SetControlText(dialog, IDC_TEXT, name);
    PressButton(dialog, IDOK);
    EXPECT_EQ(pending.get().first, name);

    // On the wire: one newline more, never a multiple of 1024.
    const std::wstring prefix = L"<TarvenNSE><Command>";
    // The refusal repeats the unknown command between the quotes, so the request sets the answer's
    // length: fixed text plus command come to 512 characters, or 1024 bytes. The added newline
    // makes the 1026 expected below.
    const size_t refusalFixed = companion::RefusalAnswer(L"The companion does not know the command \"\".").size();
    const std::wstring command(512 - refusalFixed, L'q');
    const auto raw = RawExchange(prefix + command + L"</Command></TarvenNSE>");
    ASSERT_TRUE(raw.ok);
    EXPECT_EQ(raw.bytes.size(), 1026u);
    EXPECT_EQ(raw.Text().back(), L'\n');
}

TEST_F(CompanionTest, ExternalBucketsAreListedAndForgottenNotDeleted) {
    TempDir elsewhere;
    const std::wstring folder = elsewhere / L"shared";
    MakeFolder(folder);
    WriteFileText(folder + L"\\doc.txt", "doc");
    MakeFolder(S(L"own"));

    auto pending = SendAsync(Command(CmdS3ExternalBuckets, L"/$/"));
    HWND dialog = WaitForWindow(companion->Pid(), L"External Bucket");
    ASSERT_NE(dialog, nullptr);
    SetControlText(dialog, IDC_TEXT, folder);
    PressButton(dialog, IDOK);
    EXPECT_TRUE(pending.get().second.empty());

    // The new bucket takes the last part of the folder's path as its name and is listed just like
    // one of the store's own.
    EXPECT_EQ(Names(List(L"/$/")), (std::vector<std::wstring>{L"own:3", L"shared:3"}));
    EXPECT_EQ(Names(List(L"shared")), (std::vector<std::wstring>{L"doc.txt:2"}));
    EXPECT_TRUE(Send(Command(CmdS3ToS3, L"/$/own/", {L"/$/shared/doc.txt"})).empty());
    EXPECT_EQ(ReadFileText(S(L"own\\doc.txt")), "doc");

    // Kept in the settings: a restarted companion still lists it.
    StartCompanion({});
    EXPECT_EQ(Names(List(L"/$/")), (std::vector<std::wstring>{L"own:3", L"shared:3"}));

    // A folder that overlaps the store is refused.
    pending = SendAsync(Command(CmdS3ExternalBuckets, L"/$/"));
    dialog = WaitForWindow(companion->Pid(), L"External Bucket");
    ASSERT_NE(dialog, nullptr);
    // This folder lies inside the store, so its files would be reachable under two bucket names.
    SetControlText(dialog, IDC_TEXT, S(L"own"));
    PressButton(dialog, IDOK);
    EXPECT_TRUE(Contains(pending.get().second, L"overlaps the store"));

    // Deleting it forgets it; the folder and its files stay where they are.
    EXPECT_TRUE(Send(Command(CmdS3Delete, L"/$/", {L"/$/shared"})).empty());
    EXPECT_EQ(Names(List(L"/$/")), (std::vector<std::wstring>{L"own:3"}));
    EXPECT_EQ(ReadFileText(folder + L"\\doc.txt"), "doc");
}

TEST_F(CompanionTest, DisplaysItemDetails) {
    MakeFolder(S(L"b"));
    WriteFileText(S(L"b\\shown.txt"), "twelve bytes");
    // Sent on this thread, since Display answers without waiting for its window to be closed. If
    // it held the answer back as the name dialogs do, this call would never return.
    EXPECT_TRUE(Send(Command(CmdS3Display, L"/$/b/", {L"/$/b/shown.txt"})).empty());
    HWND window = WaitForWindow(companion->Pid(), L"Display");
    ASSERT_NE(window, nullptr);
    // Read before the window is cancelled, as its controls go with it.
    const std::wstring text = ControlText(window, IDC_INFO);
    PressButton(window, IDCANCEL);
    for (const wchar_t* part : {L"Name: shown.txt", L"Key: shown.txt", L"Bucket: b", L"Size: 12 bytes", L"Last modified: ",
                                L"ETag: \"", L"URL: file:"})
        EXPECT_NE(text.find(part), std::wstring::npos) << testing::PrintToString(std::wstring(part)) << "\n"
                                                       << testing::PrintToString(text);
}

TEST_F(CompanionTest, SynchronizesNewerFilesBothWaysAndDeletesNothing) {
    MakeFolder(S(L"b"));
    MakeFolder(S(L"b\\f"));
    // One file for each case: only in the store, newer in the store, older in the store, and
    // further down only on the PC.
    WriteFileText(S(L"b\\f\\only-store.txt"), "store");
    WriteFileText(S(L"b\\f\\both.txt"), "store is newer");
    WriteFileText(S(L"b\\f\\stale.txt"), "store is older");
    // Files written one after the other differ by moments. Moving one copy back an hour leaves no
    // doubt which is newer.
    SetFileAge(S(L"b\\f\\stale.txt"), -3600);
    const std::wstring local = pc / L"mirror";
    MakeFolder(local);
    WriteFileText(local + L"\\only-pc.txt", "pc");
    WriteFileText(local + L"\\both.txt", "pc is older");
    SetFileAge(local + L"\\both.txt", -3600);
    WriteFileText(local + L"\\stale.txt", "pc is newer");

    auto pending = SendAsync(Command(CmdSynch, L"/$/b/", {L"/$/b/f"}));
    HWND dialog = WaitForWindow(companion->Pid(), L"Synchronize");
    ASSERT_NE(dialog, nullptr);
    SetControlText(dialog, IDC_TEXT, local);
    PressButton(dialog, IDOK);
    EXPECT_TRUE(pending.get().second.empty());
    EXPECT_EQ(ReadFileText(local + L"\\only-store.txt"), "store");
    EXPECT_EQ(ReadFileText(S(L"b\\f\\only-pc.txt")), "pc");
    EXPECT_EQ(ReadFileText(local + L"\\both.txt"), "store is newer");
    EXPECT_EQ(ReadFileText(S(L"b\\f\\stale.txt")), "pc is newer");

    // The folder is remembered for the item; nothing was deleted on either side.
    DeleteFileW((local + L"\\only-pc.txt").c_str());
    pending = SendAsync(Command(CmdSynch, L"/$/b/", {L"/$/b/f"}));
    dialog = WaitForWindow(companion->Pid(), L"Synchronize");
    ASSERT_NE(dialog, nullptr);
    // The dialog opens with the folder chosen last time already filled in, so OK alone repeats the
    // run.
    EXPECT_EQ(ControlText(dialog, IDC_TEXT), local);
    PressButton(dialog, IDOK);
    EXPECT_TRUE(pending.get().second.empty());
    // A file missing on one side counts as one to copy, not as a deletion to pass on: only-pc.txt
    // stays in the store and comes back to the PC.
    EXPECT_TRUE(FileExists(S(L"b\\f\\only-pc.txt")));
    EXPECT_EQ(ReadFileText(local + L"\\only-pc.txt"), "pc");
}

TEST_F(CompanionTest, CloudFrontIsRefusedWithAReason) {
    MakeFolder(S(L"b"));
    const auto refusals = Send(Command(CmdS3CloudFront, L"/$/", {L"/$/b"}));
    EXPECT_TRUE(Contains(refusals, L"no CloudFront distributions"));
    CommandOutcome outcome;
    // S_OK speaks only of the exchange: the request was delivered and answered. The refusal itself
    // is carried in the outcome.
    EXPECT_EQ(SendCommand(Command(CmdLast, L""), outcome), S_OK);
    EXPECT_TRUE(outcome.Refused());
    EXPECT_EQ(outcome.value, L"");
}

TEST_F(CompanionTest, RefusesMalformedRequestsAndGoesOnServing) {
    MakeFolder(S(L"b"));
    WriteFileText(S(L"b\\keep.txt"), "kept");
    // Each case pairs the raw bytes of a request with a phrase its refusal must contain, so that
    // the right check has to catch it. The three-byte case is one and a half UTF-16 characters.
    const struct {
        std::vector<BYTE> request;
        const wchar_t* says;
    } cases[] = {
        {Bytes(L"not xml at all"), L"does not end with"},
        {Bytes(L"<TarvenNSE><Command>List</Command><Details><Loc>S3</Loc><Name>/$/</Name>"), L"cut off"},
        {Bytes(L"<TarvenNSE><Command>Format C:</Command></TarvenNSE>"), L"does not know the command"},
        {Bytes(L"<TarvenNSE><Command>List</Command><Details><Loc>S3</Loc><Name>/$/</Name></Details><More>-1</More></TarvenNSE>"),
         L"page number"},
        {Bytes(L"<TarvenNSE><Command>S3MkDir</Command></TarvenNSE>"), L"exactly one <Details>"},
        {Bytes(L"<TarvenNSE><Command>S3Delete</Command><Details><Loc>PC</Loc><CurrentDir/></Details>"
               L"<Details><Loc>S3</Loc><CurrentDir>/$/b/</CurrentDir><Name>b/x</Name></Details></TarvenNSE>"),
         L"does not begin with /$/"},
        {std::vector<BYTE>{'<', 0, 'T'}, L"odd number of bytes"},
        // Wine's XmlLite reads the undefined entity as nothing: the delete would hit keep.txt.
        {Bytes(L"<TarvenNSE><Command>S3Delete</Command><Details><Loc>PC</Loc><CurrentDir/></Details>"
               L"<Details><Loc>S3</Loc><CurrentDir>/$/b/</CurrentDir><Name>/$/b/keep.txt&bogus;</Name></Details></TarvenNSE>"),
         L"undefined entity reference &bogus;"},
    };
    for (const auto& c : cases) {
        // All cases go to the same companion, so each answer also shows that it survived the
        // request before. The answer must be readable by the extension's own parser, not merely
        // arrive.
        const auto raw = RawExchange(c.request);
        ASSERT_TRUE(raw.ok);
        const std::wstring text = raw.Text();
        const auto result = ResponseReader::ReadCommandResult(text.c_str(), text.size());
        EXPECT_EQ(result.Summary, L"failed");
        EXPECT_NE(result.ErrorDetails.find(c.says), std::wstring::npos) << testing::PrintToString(result.ErrorDetails);
    }
    EXPECT_EQ(Names(List(L"/$/")), (std::vector<std::wstring>{L"b:3"}));
    EXPECT_TRUE(FileExists(S(L"b\\keep.txt")));
}

TEST_F(CompanionTest, TwoClientsAtOnceAndAClientThatNeverWrites) {
    StartCompanion({L"--read-timeout", L"1000"});
    MakeFolder(S(L"b"));
    // A client that connects and says nothing.
    ASSERT_TRUE(WaitNamedPipeW(PipeName(), 20000));
    // Stays connected while the dialog and the listing below are served, so the companion has
    // three clients at the same time.
    HANDLE silent = CreateFileW(PipeName(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(silent, INVALID_HANDLE_VALUE);
    // A client held in a dialog.
    auto pending = SendAsync(Command(CmdS3DlgNewFolderName, L"/$/b/"));
    HWND dialog = WaitForWindow(companion->Pid(), L"New Folder");
    ASSERT_NE(dialog, nullptr);
    // Meanwhile a listing goes through.
    EXPECT_EQ(Names(List(L"/$/")), (std::vector<std::wstring>{L"b:3"}));
    SetControlText(dialog, IDC_TEXT, L"later");
    PressButton(dialog, IDOK);
    EXPECT_EQ(pending.get().first, L"later");

    // The silent client is let go with a refusal once its read time is up.
    DWORD mode = PIPE_READMODE_MESSAGE;
    // A client's pipe handle starts in byte mode; this switches it to reading whole messages.
    SetNamedPipeHandleState(silent, &mode, nullptr, nullptr);
    wchar_t buffer[512] = {};
    DWORD read = 0;
    // Blocks until the companion gives up waiting for a request. At most 1022 of the buffer's 1024
    // bytes are filled, so the last character stays zero and ends the string.
    ReadFile(silent, buffer, sizeof buffer - 2, &read, nullptr);
    CloseHandle(silent);
    EXPECT_NE(std::wstring(buffer).find(L"No request arrived"), std::wstring::npos) << testing::PrintToString(std::wstring(buffer));
    EXPECT_EQ(Names(List(L"/$/")), (std::vector<std::wstring>{L"b:3"}));
}

TEST_F(CompanionTest, PipeAdmitsOnlyTheCurrentUser) {
    ASSERT_TRUE(WaitNamedPipeW(PipeName(), 20000));
    // READ_CONTROL is the right needed to read the pipe's security descriptor.
    HANDLE pipe = CreateFileW(PipeName(), GENERIC_READ | READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    // Both dacl and the ace taken from it point into descriptor, so it is freed only after the
    // last comparison.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD rc = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                     nullptr, &descriptor);
    CloseHandle(pipe);
    ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
    // A null DACL would mean no restriction at all, giving everyone full access, so it has to be
    // ruled out before the entries are counted.
    ASSERT_NE(dacl, nullptr);
    EXPECT_EQ(dacl->AceCount, 1);
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<void**>(&ace)));
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    // Receives a TOKEN_USER with the SID it points to stored behind it. A SID takes at most 68
    // bytes, so 256 is ample.
    BYTE user[256];
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, user, sizeof user, &size);
    CloseHandle(token);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // The SID is embedded in the entry and begins at SidStart, hence the address of that field.
    EXPECT_TRUE(EqualSid(&ace->SidStart, reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
    LocalFree(descriptor);
}

TEST_F(CompanionTest, SecondStartBringsTheFirstForwardAndQuitEndsIt) {
    // Started normally, the companion is an icon: its status window is not shown.
    EXPECT_EQ(WaitForWindow(companion->Pid(), L"Tarven Companion", 500), nullptr);
    TempDir otherStore;
    HANDLE second = nullptr;
    // With no time to wait, the call hands over the process handle, and the test waits on it,
    // reads the exit code and closes it itself.
    RunCompanion(L"--store \"" + otherStore.Path() + L"\" --settings \"" + (settings / L"second.ini") + L"\"", 0, &second);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(WaitForSingleObject(second, 10000), WAIT_OBJECT_0);
    // Starts at a value that is not expected, so a failed GetExitCodeProcess cannot pass for exit
    // code 0.
    DWORD code = 99;
    GetExitCodeProcess(second, &code);
    CloseHandle(second);
    EXPECT_EQ(code, 0u);
    HWND status = WaitForWindow(companion->Pid(), L"Tarven Companion");
    ASSERT_NE(status, nullptr) << "the first companion's window came forward";
    EXPECT_NE(ControlText(status, IDC_STATUS).find(store.Path()), std::wstring::npos) << "the first one still serves its store";
    EXPECT_FALSE(FileExists(settings / L"second.ini")) << "the second start read nothing";
    EXPECT_TRUE(List(L"/$/").empty());

    // Two processes end here: the short-lived one that passes on --quit, and the companion it was
    // meant for, which exits by itself with 0.
    EXPECT_EQ(RunCompanion(L"--quit", 20000), 0u);
    EXPECT_EQ(companion->WaitExit(10000), 0u);
    std::vector<ItemRecord> items;
    CommandRequest request;
    request.Id = CmdList;
    request.CurrentDir = L"/$/";
    // With no companion left to serve the pipe, the extension's call reports that it could not
    // open it.
    EXPECT_EQ(ListFolder(request, items), LINK_E_OPEN);
}

TEST_F(CompanionTest, AnotherProgramOnThePipeNameStopsTheCompanion) {
    // The fixture's companion must give up the pipe name before this process can take it.
    EXPECT_EQ(RunCompanion(L"--quit", 20000), 0u);
    ASSERT_EQ(companion->WaitExit(10000), 0u);
    // Not a companion: this process holds the pipe's name.
    HANDLE squatter = CreateNamedPipeW(PipeName(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 4096,
                                       4096, 0, nullptr);
    // The pipe allows a single instance, so nobody else can create one under this name while the
    // handle is open. Nothing here ever reads from it or answers.
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
    HANDLE other = nullptr;
    RunCompanion(L"--store \"" + store.Path() + L"\" --settings \"" + (settings / L"other.ini") + L"\"", 0, &other);
    ASSERT_NE(other, nullptr);
    // The message box has the same caption as the status window, so it is the process id that
    // tells which companion it belongs to.
    HWND box = WaitForWindow(GetProcessId(other), L"Tarven Companion");
    ASSERT_NE(box, nullptr);
    // The message box's text is read through control id 0xFFFF.
    EXPECT_NE(ControlText(box, 0xFFFF).find(L"already answers on " + std::wstring(PipeName()) + L":"), std::wstring::npos)
        << ControlText(box, 0xFFFF);
    // The process stays until its box is answered, so without this press the wait below would run
    // out.
    PressButton(box, IDOK);
    ASSERT_EQ(WaitForSingleObject(other, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(other, &code);
    CloseHandle(other);
    CloseHandle(squatter);
    // Differs from the 0 of a second start that finds a real companion, so a caller can tell the
    // two apart.
    EXPECT_EQ(code, 2u);
}
