// The real TarvenCompanion.exe with its S3 store (--s3 --endpoint) against the local S3 server,
// driven through the extension's own ListFolder and SendCommand exactly as the directory store's
// tests drive it; what S3 then holds is read back with the S3 client directly. The test user's
// credentials reach the companion through its environment only. What every store does with the
// same requests is in tests/companion/StoreContract.cpp; here is what S3 adds.
#include "S3TestSupport.h"

#include "Answer.h"
#include "CommandOnThread.h"
#include "CompanionHarness.h"
#include "StoreContract.h"
#include "PropertiesWindow.h"
#include "Resources.h"
#include "link/PipeClient.h"
#include "Text.h"

#include "link/CommandExchange.h"
#include "link/FolderListing.h"
#include "link/ResponseReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <thread>

using namespace tarven;
namespace harness = tarven::test;
using tarven::s3::test::Server;
using tarven::companion::kCopyLinkCaption;
using tarven::companion::kLinkCopiedCaption;

namespace {

// Only the name is set here; the record's other fields keep their defaults, which is enough for
// the requests these tests send.
ItemRecord Item(const std::wstring& name) {
    ItemRecord record;
    record.Name = name;
    return record;
}

// What dir means depends on the command: for CmdPCToS3 it is the bucket that receives the files,
// for CmdS3ToPC the PC folder, for CmdS3MkDir the place where the new name is made. The names
// become items in the order given.
CommandRequest Command(CommandId id, const std::wstring& dir, std::vector<std::wstring> names = {}) {
    CommandRequest request;
    request.Id = id;
    request.CurrentDir = dir;
    for (auto& name : names) request.Items.push_back(Item(name));
    return request;
}

// One text per item, the name and its kind: in the expectations below ":1" is a folder, ":2" a
// file and ":3" a bucket. The number is not a size: a.txt holds one byte and still reads
// "a.txt:2".
std::vector<std::wstring> Names(const std::vector<ItemRecord>& items) { return harness::ItemNames(items); }
bool Contains(const std::vector<std::wstring>& texts, const std::wstring& part) { return harness::AnyContains(texts, part); }
// For failure messages, because gtest's streams take narrow text.
std::string Narrow(const std::wstring& w) { return harness::Ascii(w); }

// How one start of the companion differs from the ordinary one. Tests fill it in by position, so
// the order of the fields matters: endpoint, secret, settings lines.
struct Launch {
    std::wstring endpoint;                 // empty: the local server itself
    std::string secret;                    // empty: the test user's own
    std::vector<std::wstring> iniLines;    // [Companion] keys
};

// Two parties work on one bucket: the companion under test, and client, which prepares the bucket
// and reads the results back without the companion. SetUp neither starts the companion nor creates
// the bucket, so each test first calls Start with the settings it needs.
class S3CompanionTest : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_LOCAL_S3();
        // A "/" delimiter and folder prefixes: see UncheckedSignatures. The test with a wrong
        // secret turns the check back on.
        unchecked = std::make_unique<s3::test::UncheckedSignatures>();
        ASSERT_TRUE(client.Init(s3::test::LocalConfig(Server().endpoint), Server().credentials).ok());
        // The process id keeps runs apart and the counter keeps the tests of one run apart: the
        // third test of process 1234 gets cmp-1234-3. Derived fixtures call this SetUp too and so
        // share the counter. Small letters, digits and hyphens keep to S3's rules for bucket
        // names.
        static int counter = 0;
        bucket = L"cmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
    }

    // The process goes before the client and the temporary folders it works in are destroyed.
    void TearDown() override { companion.reset(); }

    // Can be called again within a test to restart with other settings. The ini is written afresh,
    // so no key of the former start lives on, but the settings folder itself stays, and with it
    // the journal in which the companion records its open uploads; the restart tests depend on
    // that.
    void Start(const Launch& launch = {}) {
        // The old companion must be gone before the new one is made: make_unique alone would start
        // the second process while the first still ran, since the assignment drops the old object
        // last.
        companion.reset();
        const std::wstring ini = settings / L"companion.ini";
        DeleteFileW(ini.c_str());
        // The byte order mark marks the file as UTF-16. The escape ends at the bracket only
        // because that is no hex digit; text beginning with a letter from A to F would be
        // swallowed into it.
        std::wstring text = L"\xFEFF[Companion]\r\n";
        for (const auto& line : launch.iniLines) text += line + L"\r\n";
        // The wide text goes out byte for byte, two bytes to a character on Windows: the header
        // line alone is 14 characters with its mark and line end, so 28 bytes.
        harness::WriteFileText(ini, std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2));
        // A start can change the secret but not the access key id, so the wrong-secret test can
        // still look for the test user's id in the status window.
        const harness::CompanionProcess::Environment environment = {
            {L"AWS_ACCESS_KEY_ID", s3::FromUtf8(Server().credentials.accessKeyId)},
            {L"AWS_SECRET_ACCESS_KEY",
             s3::FromUtf8(launch.secret.empty() ? Server().credentials.secretAccessKey : launch.secret)},
            {L"AWS_SESSION_TOKEN", L""},
            {L"AWS_PROFILE", L""},
            // Never a credentials file of the machine's user.
            {L"AWS_SHARED_CREDENTIALS_FILE", settings / L"no-credentials"},
        };
        companion = std::make_unique<harness::CompanionProcess>(
            std::vector<std::wstring>{L"--s3", L"--endpoint", launch.endpoint.empty() ? Server().endpoint : launch.endpoint,
                                      L"--settings", ini},
            environment);
        // A fatal assertion in a helper leaves only the helper. The test that called Start goes on
        // unless it looks at HasFatalFailure itself.
        ASSERT_TRUE(companion->WaitReady()) << "the companion did not start serving";
    }

    // Lists through the extension's own code, which collects page after page: with PageSize=2 a
    // folder of five files still comes back whole. A listing that S3 refuses arrives here as S_OK
    // with no items, as the missing bucket below shows, so an empty result alone does not prove
    // that a folder is empty.
    std::vector<ItemRecord> List(const std::wstring& folder) {
        std::vector<ItemRecord> items;
        CommandRequest request;
        request.Id = CmdList;
        request.CurrentDir = folder;
        EXPECT_EQ(ListFolder(request, items), S_OK);
        return items;
    }

    // Sends the command; returns the companion's refusals (each text) and the result.
    std::vector<std::wstring> Send(const CommandRequest& request, std::wstring* result = nullptr) {
        return harness::SendForRefusals(request, result);
    }

    // On another thread, for a command that waits on a companion window the test works meanwhile.
    std::future<std::vector<std::wstring>> SendAsync(CommandRequest request) {
        // The request is copied into the lambda because the parameter is gone once this function
        // returns. The future waits for its thread when it is destroyed, so the window the command
        // waits on has to be answered or the companion ended first.
        return std::async(std::launch::async, [this, request] { return Send(request); });
    }

    // Writes straight to S3, so the companion does not learn of the change. The tests of kept
    // listings use this as the change made elsewhere.
    void Put(const std::wstring& key, const std::string& content = "x") {
        ASSERT_TRUE(client.PutObject(bucket, key, content).ok()) << Narrow(key);
    }
    // The object's content, or "<missing>".
    std::string Object(const std::wstring& key) {
        // One fixed file name serves every call, so calls must not overlap. The file is deleted
        // after reading, which keeps it out of what a test finds in pc. Any failure of the request
        // gives "<missing>", not just an absent key.
        const std::wstring file = pc / L"fetched.tmp";
        if (!client.GetObjectToFile(bucket, key, file).ok()) return "<missing>";
        const std::string content = harness::ReadFileText(file);
        DeleteFileW(file.c_str());
        return content;
    }
    std::vector<std::wstring> Keys(const std::wstring& prefix = L"") {
        // Without a delimiter the keys come back whole at every depth, not grouped into folders.
        // This reads a single page of up to 1000 keys; AllKeys further down follows the pages for
        // larger folders.
        s3::ListPage page;
        EXPECT_TRUE(client.ListObjects(bucket, prefix, L"", L"", 1000, &page).ok());
        std::vector<std::wstring> keys;
        for (const auto& o : page.objects) keys.push_back(o.key);
        return keys;
    }
    // A listing of at most one key succeeds for an empty bucket too, so success means the bucket
    // is there. Every failure counts as absent.
    bool BucketExists(const std::wstring& name) {
        s3::ListPage page;
        return client.ListObjects(name, L"", L"", L"", 1, &page).ok();
    }

    // The text of the companion's information window with this caption, closed afterwards.
    std::wstring InfoWindowText(const std::wstring& caption) {
        HWND window = harness::WaitForWindow(companion->Pid(), caption);
        // A text instead of a null handle: the caller's search for its expected part fails and
        // prints which window was missing.
        if (!window) return L"(no window \"" + caption + L"\")";
        const std::wstring text = harness::ControlText(window, IDC_INFO);
        // Closed and waited for, so that a later search for the same caption cannot find this old
        // window.
        harness::PressButton(window, IDCANCEL);
        EXPECT_TRUE(harness::WaitWindowGone(window));
        return text;
    }

    // The path form in which commands name things in S3: for bucket cmp-1234-3, B(L"/f") gives
    // "/$/cmp-1234-3/f" and B() names the bucket itself. Destination folders are passed with a
    // slash at the end, items without one.
    std::wstring B(const std::wstring& rest = L"") const { return L"/$/" + bucket + rest; }

    // The server leaves signatures unchecked for as long as this object lives; resetting it in the
    // middle of a test turns the check on again.
    std::unique_ptr<s3::test::UncheckedSignatures> unchecked;
    s3::S3Client client;
    std::wstring bucket;
    // Holds the ini and the companion's journal, and lives as long as the test, so a restarted
    // companion finds what the one before it recorded.
    harness::TempDir settings;
    harness::TempDir pc{harness::TempDir::Place::Staging};   // downloads go only into the staging folder
    std::unique_ptr<harness::CompanionProcess> companion;
};

}  // namespace

// The steps build on each other: the folder docs made first is the target of the copy later, and
// it is what must be left once the originals are deleted.
TEST_F(S3CompanionTest, UploadsDownloadsCopiesMakesAndDeletes) {
    Start();
    EXPECT_TRUE(Send(Command(CmdS3MkDir, L"/$/", {bucket + L"/"})).empty());
    EXPECT_TRUE(Contains(Send(Command(CmdS3MkDir, L"/$/", {bucket + L"/"})), L"already exists"));
    EXPECT_TRUE(Send(Command(CmdS3MkDir, B(L"/"), {L"docs/"})).empty());
    // S3 has no folders of its own. The one just made exists as an object whose key ends in a
    // slash.
    EXPECT_EQ(Keys(), std::vector<std::wstring>{L"docs/"});

    // Upload: a file and a folder tree, an empty folder as its marker.
    harness::WriteFileText(pc / L"one.txt", "one");
    harness::MakeFolder(pc / L"tree");
    harness::MakeFolder(pc / L"tree\\sub");
    harness::MakeFolder(pc / L"tree\\empty");
    harness::WriteFileText(pc / L"tree\\sub\\deep.txt", "deep");
    // A key begins at the last part of the PC path and turns backslashes into slashes:
    // tree\sub\deep.txt under pc becomes tree/sub/deep.txt in the bucket, with nothing of pc's own
    // path in it.
    EXPECT_TRUE(Send(Command(CmdPCToS3, bucket, {pc / L"one.txt", pc / L"tree"})).empty());
    EXPECT_EQ(Object(L"one.txt"), "one");
    EXPECT_EQ(Object(L"tree/sub/deep.txt"), "deep");
    // An absent key would read "<missing>", so this also proves that the marker was written and
    // not just that it has no content.
    EXPECT_EQ(Object(L"tree/empty/"), "");

    // Download over the extension's placeholders.
    const std::wstring down = pc / L"down";
    harness::MakeFolder(down);
    harness::WriteFileText(down + L"\\one.txt", "");
    // The placeholder is a file even though the item is a folder in S3, so the download has to put
    // a folder in the place of this file.
    harness::WriteFileText(down + L"\\tree", "");
    EXPECT_TRUE(Send(Command(CmdS3ToPC, down, {B(L"/one.txt"), B(L"/tree")})).empty());
    EXPECT_EQ(harness::ReadFileText(down + L"\\one.txt"), "one");
    EXPECT_EQ(harness::ReadFileText(down + L"\\tree\\sub\\deep.txt"), "deep");
    EXPECT_TRUE(harness::FolderExists(down + L"\\tree\\empty"));
    // The key was never uploaded; the refusal must name the item so that the user knows which one
    // failed.
    EXPECT_TRUE(Contains(Send(Command(CmdS3ToPC, down, {B(L"/gone.txt")})), L"gone.txt"));

    // Copy inside S3: server-side, a folder as its tree; never a folder into itself.
    EXPECT_TRUE(Send(Command(CmdS3ToS3, B(L"/docs/"), {B(L"/one.txt"), B(L"/tree")})).empty());
    EXPECT_EQ(Object(L"docs/one.txt"), "one");
    EXPECT_EQ(Object(L"docs/tree/sub/deep.txt"), "deep");
    // The source is still there, which tells a copy from a move.
    EXPECT_EQ(Object(L"one.txt"), "one");
    // The target lies below the source, so the copies would become part of the tree being copied.
    EXPECT_TRUE(Contains(Send(Command(CmdS3ToS3, B(L"/tree/sub/"), {B(L"/tree")})), L"into itself"));

    // Delete: a file, a folder with everything under it, then the bucket (emptied first).
    EXPECT_TRUE(Send(Command(CmdS3Delete, B(L"/"), {B(L"/one.txt"), B(L"/tree")})).empty());
    EXPECT_EQ(Object(L"one.txt"), "<missing>");
    // The prefix has no slash, so it would catch a marker as well as the objects below the folder.
    EXPECT_TRUE(Keys(L"tree").empty());
    // The marker docs/ and the copies below it show as one folder entry, not as several.
    EXPECT_EQ(Names(List(bucket)), std::vector<std::wstring>{L"docs:1"});
    // The bucket still holds docs/ and its copies here. S3 refuses to delete a bucket with objects
    // in it, so this passes only if the companion empties it first.
    EXPECT_TRUE(Send(Command(CmdS3Delete, L"/$/", {B()})).empty());
    EXPECT_FALSE(BucketExists(bucket));
}

TEST_F(S3CompanionTest, DisplaysMetadataAndTheObjectsUrl) {
    Start();
    ASSERT_TRUE(client.CreateBucket(bucket).ok());
    Put(L"shown.txt", "twelve bytes");
    // The command returns while its window is still open, so it can be sent from this thread;
    // compare Synchronize, which waits for its dialog.
    EXPECT_TRUE(Send(Command(CmdS3Display, B(L"/"), {B(L"/shown.txt")})).empty());
    const std::wstring text = InfoWindowText(L"Display");
    // "twelve bytes" is twelve characters long, hence the size. The ETag is looked for with its
    // opening quote, since S3 gives ETags as quoted strings. The plain texts are wrapped in
    // std::wstring because the elements of the braced list must share one type.
    for (const std::wstring& part : {std::wstring(L"Name: shown.txt"), L"Bucket: " + bucket, std::wstring(L"Size: 12 bytes"),
                                    std::wstring(L"ETag: \""), L"URL: " + Server().endpoint + L"/" + bucket + L"/shown.txt"})
        EXPECT_NE(text.find(part), std::wstring::npos) << Narrow(part) << "\n" << Narrow(text);
}

TEST_F(S3CompanionTest, TheVirtualHostDomainSettingPutsBucketsInTheHostHeader) {
    REQUIRE_FEATURE(s3::test::Feature::VirtualHosted);
    // Only the companion gets this setting. The client keeps its own way of addressing buckets, so
    // the object it reads back shows that both ways reach the same bucket.
    Start({L"", "", {L"VirtualHostDomain=" + Server().virtualHost}});
    EXPECT_TRUE(Send(Command(CmdS3MkDir, L"/$/", {bucket + L"/"})).empty());
    harness::WriteFileText(pc / L"up.txt", "up");
    EXPECT_TRUE(Send(Command(CmdPCToS3, bucket, {pc / L"up.txt"})).empty());
    EXPECT_EQ(Object(L"up.txt"), "up");  // read back path-style
    EXPECT_EQ(Names(List(bucket)), std::vector<std::wstring>{L"up.txt:2"});
    EXPECT_TRUE(Send(Command(CmdS3Display, B(L"/"), {B(L"/up.txt")})).empty());
    const std::wstring port = Server().endpoint.substr(Server().endpoint.rfind(L':'));
    const std::wstring text = InfoWindowText(L"Display");
    EXPECT_NE(text.find(L"URL: http://" + bucket + L"." + Server().virtualHost + port + L"/up.txt"), std::wstring::npos)
        << Narrow(text);
}

TEST_F(S3CompanionTest, SynchronizesWithAPcFolder) {
    Start();
    ASSERT_TRUE(client.CreateBucket(bucket).ok());
    Put(L"f/only-s3.txt", "s3");
    const std::wstring local = pc / L"mirror";
    harness::MakeFolder(local);
    harness::WriteFileText(local + L"\\only-pc.txt", "pc");

    // The PC folder is not part of the request but is asked for in a dialog, and the command
    // returns only after it. Hence the second thread, while this one fills the dialog in.
    auto pending = SendAsync(Command(CmdSynch, B(L"/"), {B(L"/f")}));
    HWND dialog = harness::WaitForWindow(companion->Pid(), L"Synchronize");
    ASSERT_NE(dialog, nullptr);
    harness::SetControlText(dialog, IDC_TEXT, local);
    harness::PressButton(dialog, IDOK);
    // Getting the answer also waits for the transfers to end; looking at either side earlier would
    // race with them.
    EXPECT_TRUE(pending.get().empty());
    // Each side held one file the other lacked, so these two checks cover both directions.
    EXPECT_EQ(harness::ReadFileText(local + L"\\only-s3.txt"), "s3");
    EXPECT_EQ(Object(L"f/only-pc.txt"), "pc");
}

TEST_F(S3CompanionTest, S3sOwnErrorsReachTheUser) {
    Start();
    // Derived from this test's own bucket name, so it does not meet a bucket another test made.
    const std::wstring missing = bucket + L"-missing";
    EXPECT_TRUE(Contains(Send(Command(CmdS3ToPC, pc.Path(), {L"/$/" + missing + L"/x.txt"})), L"NoSuchBucket"));
    EXPECT_TRUE(Contains(Send(Command(CmdS3MkDir, L"/$/" + missing + L"/", {L"f/"})), L"NoSuchBucket"));
    // A listing has no place for a refusal: List expects S_OK, and the missing bucket shows as an
    // empty folder.
    EXPECT_TRUE(List(missing).empty());
    EXPECT_TRUE(Contains(Send(Command(CmdS3CloudFront, L"/$/", {L"/$/" + missing})), L"AWS console"));

    // A wrong secret, with the signature check on: S3's refusal, and the secret shown nowhere.
    if (!s3::test::Supports(s3::test::Feature::SignatureCheck)) return;
    // The check has to be on before the companion sends its first request with the wrong secret;
    // with the check off, the server would let the request through.
    unchecked.reset();
    // A text distinctive enough that finding it in a message or a window can only mean the secret
    // was shown.
    const std::string wrong = "wrong-secret-" + std::to_string(GetCurrentProcessId());
    Start({L"", wrong, {}});
    const auto refusals = Send(Command(CmdS3MkDir, L"/$/", {bucket + L"/"}));
    // Fatal, because the lines below read the first refusal and there must be one.
    ASSERT_EQ(refusals.size(), 1u);
    // Either code is accepted, as servers differ in how they name a signature that does not match.
    EXPECT_TRUE(refusals[0].find(L"SignatureDoesNotMatch") != std::wstring::npos ||
                refusals[0].find(L"AccessDenied") != std::wstring::npos)
        << Narrow(refusals[0]);
    EXPECT_EQ(refusals[0].find(s3::FromUtf8(wrong)), std::wstring::npos);
    EXPECT_FALSE(BucketExists(bucket));
    EXPECT_TRUE(List(L"/$/").empty());
    // The status window shows when the companion is started a second time.
    EXPECT_EQ(harness::RunCompanion(L"", 20000), 0u);
    HWND main = harness::WaitForWindow(companion->Pid(), L"Tarven Companion");
    ASSERT_NE(main, nullptr);
    const std::wstring status = harness::ControlText(main, IDC_STATUS);
    // The key id may be shown, as it tells the user which account is in use. Only the secret must
    // stay out of the window.
    EXPECT_NE(status.find(s3::FromUtf8(Server().credentials.accessKeyId)), std::wstring::npos) << Narrow(status);
    EXPECT_EQ(status.find(s3::FromUtf8(wrong)), std::wstring::npos);
}

// The test changes the bucket in two ways, by client and by the companion, and tells from the
// listings which of the two the companion knows about.
TEST_F(S3CompanionTest, KeptListingsFollowTheCompanionsOwnChanges) {
    // Five minutes is far longer than the test runs, so no kept listing grows old in it. Whatever
    // appears in a listing must have been put there by the companion.
    Start({L"", "", {L"ListingCacheSeconds=300"}});
    ASSERT_TRUE(client.CreateBucket(bucket).ok());
    Put(L"a.txt");
    // This first listing is the one that is kept. Without it the next one would come fresh from S3
    // and show elsewhere.txt.
    EXPECT_EQ(Names(List(bucket)), std::vector<std::wstring>{L"a.txt:2"});
    // A change made elsewhere shows once the kept listing is old: here, not yet.
    Put(L"elsewhere.txt");
    EXPECT_EQ(Names(List(bucket)), std::vector<std::wstring>{L"a.txt:2"});

    // Each change of the companion's own is put into the kept listings, above and below it; what
    // was changed elsewhere still waits for the listing to grow old.
    harness::WriteFileText(pc / L"mine.txt", "mine");
    EXPECT_TRUE(Send(Command(CmdPCToS3, bucket, {pc / L"mine.txt"})).empty());
    // The absence of elsewhere.txt is the point: had the companion dropped its kept listing and
    // asked S3 again, that file would be here as well.
    EXPECT_EQ(Names(List(bucket)), (std::vector<std::wstring>{L"a.txt:2", L"mine.txt:2"}));
    EXPECT_TRUE(Send(Command(CmdS3MkDir, B(L"/"), {L"f/"})).empty());
    EXPECT_EQ(Names(List(bucket)), (std::vector<std::wstring>{L"a.txt:2", L"f:1", L"mine.txt:2"}));
    // Even an empty folder's listing is kept once read, so f and then f/g are listed before
    // something is made in them. The later changes must reach those kept answers.
    EXPECT_TRUE(List(bucket + L"/f").empty());
    EXPECT_TRUE(Send(Command(CmdS3MkDir, B(L"/f/"), {L"g/"})).empty());
    EXPECT_TRUE(List(bucket + L"/f/g").empty());
    EXPECT_TRUE(Send(Command(CmdS3ToS3, B(L"/f/g/"), {B(L"/a.txt")})).empty());
    EXPECT_EQ(Names(List(bucket + L"/f/g")), std::vector<std::wstring>{L"a.txt:2"});
    // Deletes f while the listings of f and f/g are kept. They lie below the deleted folder and
    // must go too, or the last check of f/g would still show a.txt.
    EXPECT_TRUE(Send(Command(CmdS3Delete, B(L"/"), {B(L"/mine.txt"), B(L"/f")})).empty());
    EXPECT_EQ(Names(List(bucket)), std::vector<std::wstring>{L"a.txt:2"});
    EXPECT_TRUE(List(bucket + L"/f/g").empty());
    // The list of buckets as well.
    const std::wstring second = bucket + L"-2";
    // Reading the buckets once here makes the companion keep their list, so the next reading tests
    // the kept list and not a fresh one.
    const auto before = Names(List(L"/$/"));
    EXPECT_TRUE(Send(Command(CmdS3MkDir, L"/$/", {second + L"/"})).empty());
    auto after = Names(List(L"/$/"));
    // Looks for the one entry instead of comparing the whole list, since the server may hold
    // buckets of other tests.
    EXPECT_NE(std::find(after.begin(), after.end(), second + L":3"), after.end());
    EXPECT_TRUE(Send(Command(CmdS3Delete, L"/$/", {L"/$/" + second})).empty());
    after = Names(List(L"/$/"));
    EXPECT_EQ(std::find(after.begin(), after.end(), second + L":3"), after.end());

    // Without the cache every listing asks S3.
    Start({L"", "", {L"ListingCacheSeconds=0"}});
    // The file written directly near the start of the test shows at last, because this listing was
    // read from S3.
    EXPECT_EQ(Names(List(bucket)), (std::vector<std::wstring>{L"a.txt:2", L"elsewhere.txt:2"}));
    Put(L"later.txt");
    // A second change by client shows at once, so nothing was kept from the listing just before it
    // either.
    EXPECT_EQ(Names(List(bucket)), (std::vector<std::wstring>{L"a.txt:2", L"elsewhere.txt:2", L"later.txt:2"}));
}

TEST_F(S3CompanionTest, ANextPageAskedForAheadIsNotUsedAfterAChange) {
    // Two entries to a page make the four files below fill exactly two pages, a and b, then d and
    // e.
    Start({L"", "", {L"PageSize=2"}});
    ASSERT_TRUE(client.CreateBucket(bucket).ok());
    // The gap at c is deliberate. The new file falls to the start of the second page, which the
    // companion may already have fetched.
    for (const wchar_t* key : {L"a.txt", L"b.txt", L"d.txt", L"e.txt"}) Put(key);
    // Page 0 alone: the companion asks S3 for the following page while the extension reads it.
    const auto raw = harness::RawExchange(L"<TarvenNSE><Command>List</Command><Details><Loc>S3</Loc><Name>" + B(L"/") +
                                          L"</Name></Details><More>0</More></TarvenNSE>");
    // More is 1 when further pages follow. Were it 0, no next page would have been asked for and
    // the test would prove nothing.
    EXPECT_EQ(ResponseReader::ReadListingPage(raw.Text().c_str(), raw.Text().size()).More, 1);
    harness::WriteFileText(pc / L"c.txt", "c");
    EXPECT_TRUE(Send(Command(CmdPCToS3, bucket, {pc / L"c.txt"})).empty());
    // Read anew, the pages are a and b, c and d, then e. A second page kept from before the upload
    // would still begin with d, and c.txt would be missing.
    EXPECT_EQ(Names(List(bucket)), (std::vector<std::wstring>{L"a.txt:2", L"b.txt:2", L"c.txt:2", L"d.txt:2", L"e.txt:2"}));
}

// Transfers through a slow line, so that they last long enough to be watched and cancelled.
class S3CompanionCancelTest : public S3CompanionTest {
protected:
    // 30 times 2 to the 20th, or 31,457,280 bytes, which the transfers window shows as "30.0 MB";
    // CancelWhenShown looks for that text, so the two must change together.
    static constexpr size_t kSize = 30u << 20;

    void SetUp() override {
        S3CompanionTest::SetUp();
        // A skip or a fatal failure in the base SetUp ends only that function. Without this line
        // the setup would go on with no server to relay to.
        if (IsSkipped() || HasFatalFailure()) return;
        // Only the companion goes through the relay. The client talks to the server directly, so
        // preparing and checking objects stays fast.
        relay = std::make_unique<s3::test::SlowRelay>(Server().endpoint, 4u << 20);
        // With a threshold and a part size of 5 MB, the 30 MB file goes up as a multipart upload
        // of six parts, two at a time. S3 takes no part smaller than 5 MB other than the last.
        Start({relay->Endpoint(), "",
               {L"MultipartThresholdMB=5", L"MultipartChunkSizeMB=5", L"MaxConcurrentRequests=2"}});
        ASSERT_TRUE(client.CreateBucket(bucket).ok());
        big = pc / L"big.bin";
        s3::test::WriteFileBytes(big, s3::test::PatternBytes(kSize, 7));
    }
    void TearDown() override {
        // The companion ends first, while the relay it is connected through still exists.
        S3CompanionTest::TearDown();
        relay.reset();
    }

    // Waits for the transfers window's row of item, checks that it names the operation and
    // counts the item's bytes, and presses its Cancel.
    void CancelWhenShown(const std::wstring& operation, const std::wstring& item) {
        // Called on the test's thread while the command waits on another. The item is named as the
        // window's row shows it, bucket and key without the leading "/$/".
        HWND window = harness::WaitForWindow(companion->Pid(), harness::kTransfersCaption, 30000);
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(harness::WaitForTransferState(window, item, L"running")) << Narrow(item);
        EXPECT_EQ(harness::TransferText(window, item, IDC_TRANSFER_OPERATION), operation);
        const ULONGLONG deadline = GetTickCount64() + 30000;
        // The row can show before its total is known, so the text is polled for up to 30 seconds.
        // The check after the loop is what reports a timeout.
        while (harness::TransferText(window, item, IDC_TRANSFER_BYTES).find(L" of 30.0 MB") == std::wstring::npos &&
               GetTickCount64() < deadline)
            Sleep(20);
        EXPECT_NE(harness::TransferText(window, item, IDC_TRANSFER_BYTES).find(L" of 30.0 MB"), std::wstring::npos)
            << Narrow(harness::TransferText(window, item, IDC_TRANSFER_BYTES));
        ASSERT_TRUE(harness::PressTransferButton(window, item, IDC_TRANSFER_CANCEL));
        // Pressing the button only asks for the cancel. The state changes once the transfer has
        // really stopped, and that may take a while on the slow line.
        EXPECT_TRUE(harness::WaitForTransferState(window, item, L"cancelled", 60000));
    }

    std::unique_ptr<s3::test::SlowRelay> relay;
    std::wstring big;
};

TEST_F(S3CompanionCancelTest, CancelAbortsAMultipartUploadAndLeavesNoObject) {
    auto pending = SendAsync(Command(CmdPCToS3, bucket, {big}));
    CancelWhenShown(L"Upload", bucket + L"/big.bin");
    const auto refusals = pending.get();
    EXPECT_TRUE(Contains(refusals, L"Cancelled")) << (refusals.empty() ? "" : Narrow(refusals[0]));
    s3::ObjectHead head;
    // S3 makes the object only when a multipart upload is completed, so a cancelled one must leave
    // no key behind.
    EXPECT_FALSE(client.HeadObject(bucket, L"big.bin", &head).ok());
    if (s3::test::Supports(s3::test::Feature::ListUploads)) {
        std::vector<std::pair<std::wstring, std::wstring>> unfinished;
        // Parts of an upload that was neither completed nor aborted stay stored without showing as
        // an object. The check for the object alone would therefore miss a forgotten abort. Each
        // pair holds a key and an upload id.
        ASSERT_TRUE(client.ListMultipartUploads(bucket, L"", &unfinished).ok());
        EXPECT_TRUE(unfinished.empty());
    }
}

TEST_F(S3CompanionCancelTest, CancelStopsADownloadAndRemovesThePartialFile) {
    // Put there by client, past the slow relay, so that only the download being tested is slow.
    ASSERT_TRUE(client.PutObjectFromFile(bucket, L"big.bin", big).ok());
    const std::wstring down = pc / L"down";
    harness::MakeFolder(down);
    harness::WriteFileText(down + L"\\big.bin", "");   // the extension's placeholder
    auto pending = SendAsync(Command(CmdS3ToPC, down, {B(L"/big.bin")}));
    CancelWhenShown(L"Download", bucket + L"/big.bin");
    EXPECT_TRUE(Contains(pending.get(), L"Cancelled"));
    // The placeholder is as it was, and nothing else is left in the folder.
    EXPECT_EQ(harness::ReadFileText(down + L"\\big.bin"), "");
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((down + L"\\*").c_str(), &data);
    std::vector<std::wstring> left;
    if (find != INVALID_HANDLE_VALUE) {
        // FindFirstFileW already delivers the first entry, so it is handled before the next one is
        // asked for.
        do {
            // Leaves out the folder's own "." and ".." entries.
            if (data.cFileName[0] != L'.') left.push_back(data.cFileName);
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
    // A partial file left behind, such as big.bin.tarven-partial, would be a second entry here.
    EXPECT_EQ(left, std::vector<std::wstring>{L"big.bin"});
}

// The companion killed, or the server gone, in the middle of a transfer: S3 never holds a part of
// an object, the multipart upload a death left open is aborted at the next start (or, when the
// server is away then, at a later one), and the PC keeps no partial file.
class S3CompanionFaultTest : public S3CompanionCancelTest {
protected:
    void SetUp() override {
        S3CompanionCancelTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The server outlives test runs, and bucket names come round again: uploads an earlier
        // run left in this bucket are not this test's.
        // A server that cannot list them (see the server table) leaves the upload cases out.
        if (s3::test::Supports(s3::test::Feature::ListUploads))
            for (const auto& [key, id] : Unfinished()) client.AbortMultipartUpload(bucket, key, id);
    }
    using Sent = harness::SentCommand;
    // Unlike Send, this keeps the HRESULT beside the refusals. These tests need both, since an
    // exchange cut off by the companion's death fails as a whole, while a failed upload is
    // answered normally with a refusal.
    static std::shared_future<Sent> SendRaw(CommandRequest request) { return harness::SendCommandOnThread(std::move(request)); }
    static Sent Outcome(const std::shared_future<Sent>& pending) { return harness::OutcomeWithin60s(pending); }
    std::vector<std::pair<std::wstring, std::wstring>> Unfinished() {
        // Pairs of key and upload id, the two values an abort needs.
        std::vector<std::pair<std::wstring, std::wstring>> uploads;
        EXPECT_TRUE(client.ListMultipartUploads(bucket, L"", &uploads).ok());
        return uploads;
    }
    // Until the server holds an open upload and the companion has recorded it. (A death between
    // the two, while the server's answer with the upload's id is on its way, leaves an upload
    // nobody knows of: S3's lifecycle rule for incomplete uploads is the remedy there.)
    bool WaitForUpload() {
        // Polls for up to 30 seconds. The record is a local file and is looked for first; the
        // server is asked only once there is one. Both must be there, because a kill before the
        // record was written would leave the next start with nothing to go by.
        const ULONGLONG deadline = GetTickCount64() + 30000;
        while (GetTickCount64() < deadline) {
            WIN32_FIND_DATAW data;
            // Any one record will do, so only the first match is taken and its search handle is
            // closed at once.
            HANDLE find = FindFirstFileW((settings / L"companion.journal\\*.record").c_str(), &data);
            const bool recorded = find != INVALID_HANDLE_VALUE;
            if (recorded) FindClose(find);
            if (recorded && !Unfinished().empty()) return true;
            Sleep(20);
        }
        return false;
    }
    void Restart(const std::wstring& endpoint) {
        // The multipart settings match those of the first start, and the settings folder is the
        // same one, so the new companion finds the journal of the old.
        Start({endpoint, "", {L"MultipartThresholdMB=5", L"MultipartChunkSizeMB=5", L"MaxConcurrentRequests=2"}});
    }
    bool HasObject(const std::wstring& key) {
        s3::ObjectHead head;
        return client.HeadObject(bucket, key, &head).ok();
    }
};

TEST_F(S3CompanionFaultTest, KilledDuringAMultipartUploadItIsAbortedAtTheNextStart) {
    REQUIRE_FEATURE(s3::test::Feature::ListUploads);
    auto pending = SendRaw(Command(CmdPCToS3, bucket, {big}));
    // Fatal, since a kill before the upload is open and recorded would test something else.
    ASSERT_TRUE(WaitForUpload()) << "the multipart upload did not begin";
    companion->Kill();
    // The companion died before it could answer, so the exchange itself fails and there is no
    // refusal to read.
    EXPECT_TRUE(FAILED(Outcome(pending).hr));
    // Proves that there is something to clean up; otherwise the empty list after the restart would
    // mean nothing.
    EXPECT_EQ(Unfinished().size(), 1u);   // what the death left open
    EXPECT_FALSE(HasObject(L"big.bin"));

    Restart(relay->Endpoint());
    // Checked with no further wait, so the abort must be done by the time Start returns, that is,
    // before the companion reports that it is ready.
    EXPECT_TRUE(Unfinished().empty());
    EXPECT_FALSE(HasObject(L"big.bin"));
}

TEST_F(S3CompanionFaultTest, KilledDuringADownloadThePartialFileGoesAtTheNextStart) {
    ASSERT_TRUE(client.PutObjectFromFile(bucket, L"big.bin", big).ok());
    const std::wstring down = pc / L"down";
    harness::MakeFolder(down);
    harness::WriteFileText(down + L"\\big.bin", "");   // the extension's placeholder
    auto pending = SendRaw(Command(CmdS3ToPC, down, {B(L"/big.bin")}));
    // The download grows in a file of its own beside the target, so the target keeps its old
    // content until the download is complete.
    const std::wstring partial = down + L"\\big.bin.tarven-partial";
    const ULONGLONG deadline = GetTickCount64() + 30000;
    while (!harness::FileExists(partial) && GetTickCount64() < deadline) Sleep(20);
    ASSERT_TRUE(harness::FileExists(partial)) << "the download did not begin";
    companion->Kill();
    printf("[ step ] killed during the download\n");
    // Flushed at once, so that the log shows how far the test came even if the next wait hangs.
    fflush(stdout);
    EXPECT_TRUE(FAILED(Outcome(pending).hr));
    printf("[ step ] the exchange ended\n");
    fflush(stdout);
    // A kill halfway must leave the placeholder untouched; only the partial file may have been
    // written to.
    EXPECT_EQ(harness::ReadFileText(down + L"\\big.bin"), "");

    Restart(relay->Endpoint());
    // Looked for right after the start, so the clean-up belongs to what the companion does before
    // it serves.
    EXPECT_FALSE(harness::FileExists(partial));
    EXPECT_EQ(harness::ReadFileText(down + L"\\big.bin"), "");
}

// The server goes away during a multipart upload (every connection dropped, new ones refused):
// the companion retries within its bound, then says the upload failed; the abort cannot reach
// the server either, so the upload stays recorded and the start after the server's return
// aborts it.
TEST_F(S3CompanionFaultTest, TheServerGoneDuringAMultipartUploadItIsReportedAndAbortedLater) {
    REQUIRE_FEATURE(s3::test::Feature::ListUploads);
    // Copied while the relay still exists, because the relay is destroyed below and its address is
    // needed for the restart.
    const std::wstring endpoint = relay->Endpoint();
    const int port = std::stoi(endpoint.substr(endpoint.find_last_of(L':') + 1));
    auto pending = SendRaw(Command(CmdPCToS3, bucket, {big}));
    ASSERT_TRUE(WaitForUpload()) << "the multipart upload did not begin";
    // Only the way to the server is cut. The server itself runs on, so client can still look at
    // the open upload and the object below.
    relay.reset();
    const ULONGLONG start = GetTickCount64();
    const Sent sent = Outcome(pending);
    printf("[ measured ] the failure reached the user %llu ms after the server went\n", GetTickCount64() - start);
    // The companion is alive and answers in the normal way, so the exchange succeeds and the
    // failure arrives as a refusal. When it is killed, the exchange fails instead.
    EXPECT_EQ(sent.hr, S_OK);
    EXPECT_TRUE(Contains(sent.refusals, L"big.bin") && Contains(sent.refusals, L"could not be uploaded"))
        << (sent.refusals.empty() ? "(no message)" : Narrow(sent.refusals[0]));
    // Still open, because the abort had to go the same cut way as the upload.
    EXPECT_EQ(Unfinished().size(), 1u);
    EXPECT_FALSE(HasObject(L"big.bin"));

    // Stopped before the relay comes back, so that it is the next start that does the clean-up and
    // not this companion finding its server again.
    companion->Stop();
    relay = std::make_unique<s3::test::SlowRelay>(Server().endpoint, 4u << 20, port);
    Restart(endpoint);
    EXPECT_TRUE(Unfinished().empty());
    EXPECT_FALSE(HasObject(L"big.bin"));
}

// ---- rename (S3Rename) and Cut then Paste (S3Move) on S3 ---------------------------------------------

namespace {

// The first Details block names the item by its full path, the second holds only the new name.
// Both are escaped, because a name such as "b & c.txt" would otherwise break the XML.
std::wstring RenameRequest(const std::wstring& item, const std::wstring& newName) {
    return L"<TarvenNSE><Command>S3Rename</Command><Details><Loc>S3</Loc><Name>" + companion::XmlText(item) +
           L"</Name></Details><Details><Loc>S3</Loc><Name>" + companion::XmlText(newName) + L"</Name></Details></TarvenNSE>";
}

// The target folder goes into CurrentDir of the first Details block, and each item to be moved
// follows in a block of its own.
std::wstring MoveRequest(const std::wstring& dir, const std::vector<std::wstring>& items) {
    std::wstring text = L"<TarvenNSE><Command>S3Move</Command><Details><Loc>PC</Loc><CurrentDir>" + companion::XmlText(dir) +
                        L"</CurrentDir></Details>";
    for (const auto& item : items) text += L"<Details><Loc>S3</Loc><Name>" + companion::XmlText(item) + L"</Name></Details>";
    return text + L"</TarvenNSE>";
}

CommandResult Exchange(const std::wstring& request) {
    const harness::RawAnswer raw = harness::RawExchange(request);
    const std::wstring text = raw.Text();
    // A lost exchange becomes a result whose summary is not "ok". A test that expects success then
    // fails with a readable text, and the kill test can compare the summary without a special
    // case.
    if (!raw.ok) return CommandResult{L"(no answer)", L"", L""};
    return ResponseReader::ReadCommandResult(text.c_str(), text.size());
}

// Renames and moves go out as raw requests through Exchange, so the tests see the summary, the
// value and the error text of the answer itself. AllKeys and PutMany serve the folders that are
// too large to handle key by key.
class S3RenameTest : public S3CompanionTest {
protected:
    void SetUp() override {
        S3CompanionTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Process ids come round again under Wine, and a server keeps what a failed run left.
        bucket = L"mv-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64() % 100000000);
        // Listings are kept for longer than a test takes, so those read after a rename show
        // whether the companion carried it into what it keeps.
        Start({L"", "", {L"ListingCacheSeconds=300"}});
        ASSERT_TRUE(client.CreateBucket(bucket).ok());
    }
    // Every key under prefix, page after page.
    std::set<std::wstring> AllKeys(const std::wstring& prefix, const std::wstring& in = L"") {
        // Looks in the test's bucket unless another is named. The first page is asked for without
        // a token, each later one with the token of the page before. A failed page is recorded as
        // a test failure and what was read so far is returned. The set makes comparisons
        // independent of order.
        std::set<std::wstring> keys;
        std::wstring token;
        for (;;) {
            s3::ListPage page;
            if (!client.ListObjects(in.empty() ? bucket : in, prefix, L"", token, 1000, &page).ok()) {
                ADD_FAILURE() << "the listing failed";
                return keys;
            }
            for (const auto& o : page.objects) keys.insert(o.key);
            if (!page.truncated) return keys;
            token = page.nextToken;
        }
    }
    void PutMany(const std::wstring& prefix, int n) {
        // Sixteen threads share one counter, and each next++ hands out an index once, so no object
        // is written twice and none is left out. Every object holds its own number as content,
        // which lets a test recognise it after a move.
        std::atomic<int> next{0}, failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t)
            threads.emplace_back([&] {
                // Each thread takes one index too many before it stops, so for 1000 objects the
                // counter ends at 1016; the comparison with n keeps those from being written.
                for (int i = next++; i < n; i = next++)
                    if (!client.PutObject(bucket, prefix + std::to_wstring(i), std::to_string(i)).ok()) ++failed;
            });
        // Failures are only counted in the threads and asserted here after the join, because a
        // fatal assertion in a thread would leave just that thread's function.
        for (auto& t : threads) t.join();
        ASSERT_EQ(failed.load(), 0);
    }
};

}  // namespace

TEST_F(S3RenameTest, RenamesFilesAndFoldersAndTheKeptListingsOfBothFoldersFollow) {
    Put(L"docs/");
    Put(L"docs/a.txt", "content of a");
    Put(L"docs/deep/d.txt", "deep");
    Put(L"other/");
    // Kept: the companion answers these again from what it read.
    EXPECT_EQ(Names(List(bucket)), (std::vector<std::wstring>{L"docs:1", L"other:1"}));
    EXPECT_EQ(Names(List(bucket + L"/docs")), (std::vector<std::wstring>{L"a.txt:2", L"deep:1"}));

    // A name with characters URLs reserve where the server copies such keys (see the server table).
    const std::wstring renamed = s3::test::Supports(s3::test::Feature::HostileKeys) ? L"b & c.txt" : L"b c.txt";
    CommandResult result = Exchange(RenameRequest(B(L"/docs/a.txt"), renamed));
    EXPECT_EQ(result.Summary, L"ok") << Narrow(result.ErrorDetails);
    // The value carries the name the item has now, for the one who sent the request.
    EXPECT_EQ(result.Value, renamed);
    EXPECT_EQ(Object(L"docs/" + renamed), "content of a");
    EXPECT_EQ(Object(L"docs/a.txt"), "<missing>");
    // The old name is gone and the new one stands in its sorted place, although this folder's
    // listing was kept before the rename.
    EXPECT_EQ(Names(List(bucket + L"/docs")), (std::vector<std::wstring>{renamed + L":2", L"deep:1"}));

    result = Exchange(RenameRequest(B(L"/docs"), L"Docs"));   // S3 keys are case-sensitive: a move
    EXPECT_EQ(result.Summary, L"ok") << Narrow(result.ErrorDetails);
    EXPECT_EQ(result.Value, L"Docs");
    // The marker moved with the objects; a folder without one needs none.
    EXPECT_EQ(AllKeys(L""), (std::set<std::wstring>{L"Docs/", L"Docs/" + renamed, L"Docs/deep/d.txt", L"other/"}));
    EXPECT_EQ(Object(L"Docs/deep/d.txt"), "deep");
    EXPECT_EQ(Names(List(bucket)), (std::vector<std::wstring>{L"Docs:1", L"other:1"}));
    EXPECT_EQ(Names(List(bucket + L"/Docs")), (std::vector<std::wstring>{renamed + L":2", L"deep:1"}));
    // The kept listing of the old name must be dropped as well, or a folder that no longer exists
    // would still show its files.
    EXPECT_TRUE(List(bucket + L"/docs").empty());

    // A bucket is refused, and so is a folder in the way.
    result = Exchange(RenameRequest(B(), L"elsewhere"));
    EXPECT_EQ(result.Summary, L"failed");
    EXPECT_NE(result.ErrorDetails.find(L"Buckets cannot be renamed"), std::wstring::npos) << Narrow(result.ErrorDetails);
    // The folder other exists only through its marker, and that is enough to stand in the way:
    // folders are not merged.
    result = Exchange(RenameRequest(B(L"/Docs"), L"other"));
    EXPECT_EQ(result.Summary, L"failed");
    EXPECT_NE(result.ErrorDetails.find(L"There is already a folder named \"other\""), std::wstring::npos)
        << Narrow(result.ErrorDetails);
    // The same four keys as before: neither refusal moved anything.
    EXPECT_EQ(AllKeys(L"").size(), 4u);
}

TEST_F(S3RenameTest, AnExistingObjectIsReplacedWhenTheUserSaysYes) {
    Put(L"mine.txt", "mine");
    Put(L"taken.txt", "theirs");
    // The rename waits for the answer to its question, so it runs on a thread of its own while
    // this one presses the button.
    auto pending = std::async(std::launch::async, [this] { return Exchange(RenameRequest(B(L"/mine.txt"), L"taken.txt")); });
    HWND box = harness::WaitForWindow(companion->Pid(), L"Confirm File Replace");
    ASSERT_NE(box, nullptr) << "the question did not come";
    // Control 0xFFFF of the message box holds its text.
    EXPECT_EQ(harness::ControlText(box, 0xFFFF), L"There is already a file named \"taken.txt\" in \"" + bucket +
                                                    L"\". Do you want to replace it?");
    harness::PressButton(box, IDYES);
    const CommandResult result = pending.get();
    EXPECT_EQ(result.Summary, L"ok") << Narrow(result.ErrorDetails);
    EXPECT_EQ(result.Value, L"taken.txt");
    // The old key is gone and the new one is there once, which the content check below ties to
    // mine.txt.
    EXPECT_EQ(AllKeys(L""), std::set<std::wstring>{L"taken.txt"});
    EXPECT_EQ(Object(L"taken.txt"), "mine");
}

TEST_F(S3RenameTest, AFolderOfAThousandObjectsEndsWithEveryObjectUnderTheNewName) {
    // S3 gives at most 1000 keys in one listing page, so this folder just fits one page, while the
    // 3000 objects of the cancel test need three.
    constexpr int kObjects = 1000;
    PutMany(L"many/", kObjects);
    const ULONGLONG start = GetTickCount64();
    const CommandResult result = Exchange(RenameRequest(B(L"/many"), L"renamed"));
    printf("[ measured ] renaming a folder of %d objects: %llu ms\n", kObjects, GetTickCount64() - start);
    EXPECT_EQ(result.Summary, L"ok") << Narrow(result.ErrorDetails);
    EXPECT_TRUE(AllKeys(L"many/").empty());
    const auto keys = AllKeys(L"renamed/");
    EXPECT_EQ(keys.size(), static_cast<size_t>(kObjects));   // the old folder had no marker: nor has the new
    // Fatal, so that one missing object ends the loop with its number instead of filling the log
    // with a thousand failures.
    for (int i = 0; i < kObjects; ++i) ASSERT_EQ(keys.count(L"renamed/" + std::to_wstring(i)), 1u) << i;
    EXPECT_EQ(Object(L"renamed/417"), "417");
}

TEST_F(S3RenameTest, KilledInTheMiddleOfAFolderRenameTheNextStartFinishesIt) {
    constexpr int kObjects = 1000;
    PutMany(L"old/", kObjects);
    auto pending = std::async(std::launch::async, [this] { return Exchange(RenameRequest(B(L"/old"), L"new")); });
    // The kill should fall in the middle: the loop waits until 100 of the 1000 objects are under
    // the new name, or a minute has passed.
    const ULONGLONG deadline = GetTickCount64() + 60000;
    while (AllKeys(L"new/").size() < kObjects / 10 && GetTickCount64() < deadline) Sleep(10);
    companion->Kill();
    // The answer never came, so Exchange gives its "(no answer)" summary.
    EXPECT_NE(pending.get().Summary, L"ok");
    const auto oldKeys = AllKeys(L"old/"), newKeys = AllKeys(L"new/");
    printf("[ measured ] killed with %zu objects under the old name and %zu under the new\n", oldKeys.size(), newKeys.size());
    // If no object is left under the old name, there is nothing for the next start to finish.
    ASSERT_FALSE(oldKeys.empty()) << "the rename was over before the kill";
    for (int i = 0; i < kObjects; ++i) {
        const std::wstring n = std::to_wstring(i);
        // Either name will do, and both at once are allowed: a move in S3 is a copy followed by a
        // delete, and the kill can fall between the two. What must not happen is an object under
        // neither.
        ASSERT_TRUE(oldKeys.count(L"old/" + n) || newKeys.count(L"new/" + n)) << "object " << i << " is under neither name";
    }

    // The settings folder is the same, so the new companion has what the killed one wrote there.
    // Nothing is waited for after Start, so the rename must be finished before it reports that it
    // is ready.
    Start({L"", "", {L"ListingCacheSeconds=300"}});
    EXPECT_TRUE(AllKeys(L"old/").empty());
    const auto keys = AllKeys(L"new/");
    for (int i = 0; i < kObjects; ++i) ASSERT_EQ(keys.count(L"new/" + std::to_wstring(i)), 1u) << i;
    EXPECT_EQ(Object(L"new/999"), "999");
    EXPECT_EQ(Names(List(bucket)), std::vector<std::wstring>{L"new:1"});
}

TEST_F(S3RenameTest, ACancelHalfwayLeavesEveryObjectUnderOneNameAndSaysHowMany) {
    constexpr int kObjects = 3000;
    PutMany(L"old/", kObjects);
    auto pending = std::async(std::launch::async, [this] { return Exchange(RenameRequest(B(L"/old"), L"new")); });
    // The row carries the old path for the whole rename.
    const std::wstring row = bucket + L"/old";
    HWND window = harness::WaitForWindow(companion->Pid(), harness::kTransfersCaption, 30000);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(harness::WaitForTransferState(window, row, L"running")) << Narrow(row);
    EXPECT_EQ(harness::TransferText(window, row, IDC_TRANSFER_OPERATION), L"Rename");
    // It counts objects, once the folder is listed and they move.
    const ULONGLONG deadline = GetTickCount64() + 30000;
    // rfind with position 0 tests for a beginning: it gives 0 only if the text starts with "item
    // ". Until the objects move the row shows something else, and a cancel then would not fall
    // halfway.
    while (harness::TransferText(window, row, IDC_TRANSFER_BYTES).rfind(L"item ", 0) != 0 && GetTickCount64() < deadline)
        Sleep(20);
    EXPECT_EQ(harness::TransferText(window, row, IDC_TRANSFER_BYTES).rfind(L"item ", 0), 0u)
        << Narrow(harness::TransferText(window, row, IDC_TRANSFER_BYTES));
    ASSERT_TRUE(harness::PressTransferButton(window, row, IDC_TRANSFER_CANCEL));
    const CommandResult result = pending.get();
    EXPECT_EQ(result.Summary, L"failed");
    // The message has to give both names, since after a cancel the user's objects may be under
    // either of them.
    EXPECT_NE(result.ErrorDetails.find(L"The rename of \"" + bucket + L"/old\" to \"" + bucket + L"/new\" was cancelled"),
              std::wstring::npos)
        << Narrow(result.ErrorDetails);
    EXPECT_NE(result.ErrorDetails.find(L"still under \"" + bucket + L"/old\""), std::wstring::npos)
        << Narrow(result.ErrorDetails);
    const auto oldKeys = AllKeys(L"old/"), newKeys = AllKeys(L"new/");
    printf("[ measured ] cancelled with %zu objects under the old name and %zu under the new\n", oldKeys.size(),
           newKeys.size());
    // Shows that the cancel came in time; a finished rename would make the loop below prove
    // little.
    EXPECT_FALSE(oldKeys.empty()) << "the rename was over before the cancel";
    for (int i = 0; i < kObjects; ++i) {
        const std::wstring n = std::to_wstring(i);
        ASSERT_TRUE(oldKeys.count(L"old/" + n) || newKeys.count(L"new/" + n)) << "object " << i << " is under neither name";
    }
}

TEST_F(S3RenameTest, MovesBetweenBucketsButNeverIntoItself) {
    const std::wstring target = bucket + L"-to";
    ASSERT_TRUE(client.CreateBucket(target).ok());
    Put(L"a.txt", "a");
    Put(L"docs/d.txt", "d");
    Put(L"docs/inner/i.txt", "i");
    // Each item keeps the last part of its path and a folder brings its tree along, so
    // docs/inner/i.txt has the same key in the target bucket.
    CommandResult result = Exchange(MoveRequest(L"/$/" + target + L"/", {B(L"/a.txt"), B(L"/docs")}));
    EXPECT_EQ(result.Summary, L"ok") << Narrow(result.ErrorDetails);
    EXPECT_TRUE(AllKeys(L"").empty());
    EXPECT_EQ(AllKeys(L"", target), (std::set<std::wstring>{L"a.txt", L"docs/d.txt", L"docs/inner/i.txt"}));

    // The target docs/inner lies inside docs, the folder to be moved, so the move would have to
    // delete what it had just written.
    result = Exchange(MoveRequest(L"/$/" + target + L"/docs/inner/", {L"/$/" + target + L"/docs"}));
    EXPECT_EQ(result.Summary, L"failed");
    EXPECT_NE(result.ErrorDetails.find(L"cannot be moved into itself"), std::wstring::npos) << Narrow(result.ErrorDetails);
    EXPECT_EQ(AllKeys(L"", target).size(), 3u);
    // The second bucket is this test's own to remove. Its objects go first, because S3 deletes
    // only empty buckets. The results are not looked at, as this is no longer part of what is
    // tested.
    std::vector<s3::DeleteFailure> failures;
    client.DeleteObjects(target, {L"a.txt", L"docs/d.txt", L"docs/inner/i.txt"}, &failures);
    client.DeleteBucket(target);
}

namespace {

// The properties window's facts once they show `part`.
std::wstring FactsOnceThere(HWND window, const std::wstring& part, DWORD timeoutMs = 20000) {
    // The window opens before its facts are complete, so the text is read again every 50 ms until
    // the part shows. After the timeout the last text is returned as it is, and the caller's check
    // can print it.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    std::wstring text;
    while (GetTickCount64() < deadline) {
        text = harness::ControlText(window, IDC_PROP_FACTS);
        if (text.find(part) != std::wstring::npos) break;
        Sleep(50);
    }
    return text;
}

std::wstring ClipboardText() {
    std::wstring text;
    // Another program may hold the clipboard for a moment, so opening it is tried 20 times, 50 ms
    // apart, for about a second in all.
    for (int attempt = 0; attempt < 20 && !OpenClipboard(nullptr); ++attempt) Sleep(50);
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* p = static_cast<const wchar_t*>(GlobalLock(data))) {
            // Copied while the memory is locked, since the pointer is good only until the unlock.
            // The handle belongs to the clipboard and is not freed here.
            text = p;
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

}  // namespace

TEST_F(S3CompanionTest, PropertiesShowAFilesFactsAndAChangedContentTypeSticks) {
    Start();
    ASSERT_TRUE(client.CreateBucket(bucket).ok());
    Put(L"docs/report.txt", "0123456789");
    Put(L"docs/other.txt", "abc");
    s3::ObjectMetadata initial;
    // Three kinds of fact, so that after the change of one of them below the other two can be
    // checked for loss.
    initial.contentType = L"text/plain";
    initial.cacheControl = L"max-age=60";
    initial.metadata = {{L"owner", L"ann"}};
    ASSERT_TRUE(client.ReplaceMetadata(bucket, L"docs/report.txt", initial).ok());
    s3::ObjectHead head;
    // Read after the metadata was replaced, so the ETag compared below is that of the object as it
    // now stands.
    ASSERT_TRUE(client.HeadObject(bucket, L"docs/report.txt", &head).ok());

    CommandRequest request = Command(CmdS3Properties, B(L"/docs/"), {B(L"/docs/report.txt")});
    EXPECT_TRUE(Send(request).empty());
    HWND window = harness::WaitForWindow(companion->Pid(), L"Properties - report.txt");
    ASSERT_NE(window, nullptr);
    // Waits for the user metadata and then checks the other facts in that same text.
    const std::wstring facts = FactsOnceThere(window, L"User metadata:");
    for (const std::wstring& part : {L"Size: 10 bytes" + std::wstring(), L"ETag: " + head.etag,
                                     L"Location: s3://" + bucket + L"/docs/report.txt", L"Endpoint: " + Server().endpoint,
                                     std::wstring(L"Content type: text/plain"), std::wstring(L"Cache control: max-age=60"),
                                     std::wstring(L"Storage class: "), std::wstring(L"Server-side encryption: "),
                                     std::wstring(L"    owner: ann")})
        EXPECT_NE(facts.find(part), std::wstring::npos) << Narrow(part) << " in " << Narrow(facts);
    // The field must already hold the present type before the new one is typed in; otherwise the
    // window's own filling could overwrite it.
    ASSERT_EQ(harness::ControlText(window, IDC_PROP_CONTENTTYPE), L"text/plain");
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(window, IDC_PROP_APPLY)));

    // The user types a new content type and presses OK: applied, then the window closes.
    harness::SetControlText(window, IDC_PROP_CONTENTTYPE, L"text/markdown");
    harness::PressButton(window, IDOK);
    EXPECT_TRUE(harness::WaitWindowGone(window, 20000));
    ASSERT_TRUE(client.HeadObject(bucket, L"docs/report.txt", &head).ok());
    EXPECT_EQ(head.contentType, L"text/markdown");
    // S3 cannot change one field of an object's metadata, only replace them all. These checks fail
    // if the companion sends the new type without the old cache control and user metadata.
    EXPECT_EQ(head.cacheControl, L"max-age=60");
    EXPECT_EQ(head.metadata, (std::vector<std::pair<std::wstring, std::wstring>>{{L"owner", L"ann"}}));
    EXPECT_EQ(Object(L"docs/report.txt"), "0123456789");

    // Two files at once: a field typed into applies to both; the totals count both.
    EXPECT_TRUE(Send(Command(CmdS3Properties, B(L"/docs/"), {B(L"/docs/report.txt"), B(L"/docs/other.txt")})).empty());
    window = harness::WaitForWindow(companion->Pid(), L"Properties - 2 items");
    ASSERT_NE(window, nullptr);
    // 10 bytes of report.txt and 3 of other.txt make the 13.
    EXPECT_NE(FactsOnceThere(window, L"Total size: 13 bytes").find(L"2 files"), std::wstring::npos);
    // Only this field is typed into, so it alone may be written to both files.
    harness::SetControlText(window, IDC_PROP_DISPOSITION, L"inline");
    harness::PressButton(window, IDOK);
    EXPECT_TRUE(harness::WaitWindowGone(window, 20000));
    for (const wchar_t* key : {L"docs/report.txt", L"docs/other.txt"}) {
        ASSERT_TRUE(client.HeadObject(bucket, key, &head).ok());
        EXPECT_EQ(head.contentDisposition, L"inline") << Narrow(key);
    }
    // The loop's last key was docs/other.txt, so head still describes that file. The type given to
    // report.txt earlier must not have spread to it.
    EXPECT_EQ(head.contentType.find(L"text/markdown"), std::wstring::npos) << "other.txt keeps its own type";

    // The bucket: its region, creation date and versioning, and the totals.
    EXPECT_TRUE(Send(Command(CmdS3Properties, L"/$/", {B()})).empty());
    window = harness::WaitForWindow(companion->Pid(), L"Properties - " + bucket);
    ASSERT_NE(window, nullptr);
    const std::wstring bucketFacts = FactsOnceThere(window, L"Total size: 13 bytes");
    // The count is looked for with its line end, so that 20 or 25 objects would not pass for 2.
    for (const wchar_t* part : {L"Region: ", L"Created: ", L"Versioning: ", L"Objects: 2\r\n"})
        EXPECT_NE(bucketFacts.find(part), std::wstring::npos) << Narrow(part) << " in " << Narrow(bucketFacts);
    harness::PressButton(window, IDCANCEL);
    EXPECT_TRUE(harness::WaitWindowGone(window));
}

// A command still waiting on a window of the companion's would keep its future waiting for
// ever: the companion goes, and its answer with it.
#define CloseCompanionWindowsAfterFailure() companion.reset()

TEST_F(S3CompanionTest, CopyLinkPutsAWorkingAddressOnTheClipboardAndSaysUntilWhen) {
    Start();
    ASSERT_TRUE(client.CreateBucket(bucket).ok());
    Put(L"share.txt", "shared content");
    // The question the menu asks: links are made here.
    CommandRequest question;
    // The question names no item. It is answered without a window, so this exchange needs no
    // second thread.
    question.Id = CmdS3CopyLink;
    std::wstring answer;
    ASSERT_EQ(RunExchange(BuildCommandRequest(question).c_str(), answer, 5000), S_OK);
    EXPECT_EQ(ResponseReader::ReadCommandResult(answer.c_str(), answer.size()).Summary, L"ok");

    CommandRequest request = Command(CmdS3CopyLink, B(L"/"), {B(L"/share.txt")});
    // Uses SendCommand itself because the link comes back as the outcome's value, which Send does
    // not hand on as such. The command waits for the dialog and then the notice, both worked
    // below.
    auto sent = std::async(std::launch::async, [request] {
        CommandOutcome outcome;
        EXPECT_EQ(SendCommand(request, outcome), S_OK);
        EXPECT_FALSE(outcome.Refused()) << Narrow(outcome.refusal);
        return outcome.value;
    });
    HWND dialog = harness::WaitForWindow(companion->Pid(), kCopyLinkCaption);
    // Must come before the assertion, whose return destroys the future; that waits for a command
    // which still waits for its window.
    if (!dialog) CloseCompanionWindowsAfterFailure();
    ASSERT_NE(dialog, nullptr);
    harness::CheckButton(dialog, IDC_LINK_HOUR);
    harness::PressButton(dialog, IDOK);
    // The notice says until when the link works.
    HWND notice = harness::WaitForWindow(companion->Pid(), kLinkCopiedCaption, 20000);
    if (!notice) CloseCompanionWindowsAfterFailure();
    ASSERT_NE(notice, nullptr);
    const std::wstring said = harness::ControlText(notice, 0xFFFF);
    EXPECT_NE(said.find(L"The link to share.txt is on the clipboard"), std::wstring::npos) << Narrow(said);
    EXPECT_NE(said.find(L"until "), std::wstring::npos);
    harness::PressButton(notice, IDOK);
    // The command ends only after the notice is closed, so the link is fetched here and not
    // earlier.
    const std::wstring link = sent.get();
    // One hour is 3600 seconds. The "&" is part of the search so that a longer number beginning
    // with 3600 would not match.
    EXPECT_NE(link.find(L"X-Amz-Expires=3600&"), std::wstring::npos) << Narrow(link);
    EXPECT_EQ(ClipboardText(), link);

    // Anyone can fetch it: a plain GET, nothing signed by the one who fetches.
    std::unique_ptr<s3::test::UncheckedSignatures> check;
    if (!s3::test::Supports(s3::test::Feature::PresignedSignature)) check = std::make_unique<s3::test::UncheckedSignatures>();
    const size_t pathStart = link.find(L'/', link.find(L"://") + 3);
    s3::HttpCall call;
    ASSERT_TRUE(s3::ParseEndpoint(link.substr(0, pathStart), &call.url).ok());
    call.pathAndQuery.clear();
    // The path and query are sent exactly as the link has them, because the signature covers them
    // and a new encoding could change them. A character fits into a char, since such a link is
    // plain ASCII with the rest percent-encoded.
    for (size_t i = pathStart; i < link.size(); ++i) call.pathAndQuery.push_back(static_cast<char>(link[i]));
    s3::HttpClient http;
    ASSERT_TRUE(http.Open({}, true).ok());
    s3::HttpResponse response;
    bool retryable = false;
    ASSERT_TRUE(http.Send(call, &response, &retryable).ok());
    EXPECT_EQ(response.status, 200u);
    // The content proves that the link leads to the object itself; a status alone could belong to
    // another answer.
    EXPECT_EQ(response.body, "shared content");

    // Cancel makes no link; a folder gets none.
    auto cancelled = std::async(std::launch::async, [this, request] { return Send(request); });
    dialog = harness::WaitForWindow(companion->Pid(), kCopyLinkCaption);
    if (!dialog) CloseCompanionWindowsAfterFailure();
    ASSERT_NE(dialog, nullptr);
    harness::PressButton(dialog, IDCANCEL);
    // The user's own Cancel is not an error, so no refusal may come back.
    EXPECT_TRUE(cancelled.get().empty());
    // The folder exists only through this one key, without a marker, and must still be recognised
    // as a folder.
    Put(L"dir/in.txt");
    const auto refused = Send(Command(CmdS3CopyLink, B(L"/"), {B(L"/dir")}));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find(L"Links are made for files"), std::wstring::npos);
}
