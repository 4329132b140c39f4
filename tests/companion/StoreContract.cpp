// The cases every store passes (StoreContract.h): each puts what it needs into the store through
// ContractStore, sends the extension's requests to the real companion, and reads the outcome back
// through the companion's listings and through the store itself.
#include "StoreContract.h"

#include "Answer.h"
#include "CompanionHarness.h"
#include "Resources.h"

#include "link/CommandExchange.h"
#include "link/FolderListing.h"
#include "link/ResponseReader.h"

#include <algorithm>
#include <thread>

using namespace tarven;
using namespace tarven::test;

namespace tarven::test {

// Stores the names one at a time. The prefix is joined to the name as it stands, so the caller
// supplies the slash: prefix "many/" and name "f10000" give the key "many/f10000". The content is
// the name itself, narrowed character by character, which keeps its meaning only for ASCII names.
void ContractStore::PutMany(const std::wstring& bucket, const std::wstring& prefix, const std::vector<std::wstring>& names) {
    for (const auto& name : names) Put(bucket, prefix + name, std::string(name.begin(), name.end()));
}

// gtest appends this to the test's name, so it has to be unique among the stores and made of
// letters, digits and underscores.
std::string StoreContractName(const testing::TestParamInfo<ContractStoreKind>& info) { return info.param.name; }

// The order matters: the store is prepared, then the bucket is made, then the companion is
// started. A fatal failure or a skip inside a called function returns only from that function, so
// this method has to look for it and stop by itself. gtest then leaves out the test body.
void StoreContractTest::SetUp() {
    store = GetParam().make();
    store->Prepare();
    if (IsSkipped() || HasFatalFailure()) return;
    // Made before the companion starts: it may keep the list of buckets it read at its start.
    bucket = store->NewBucketName();
    store->MakeBucket(bucket);
    if (HasFatalFailure()) return;
    store->Start();
}

// gtest calls this even when SetUp skipped or failed, so the store may be prepared but not started
// at this point.
void StoreContractTest::TearDown() { store.reset(); }

// Takes "/$/" for the list of buckets, or a path that begins with the bucket's name. A failed
// listing is recorded with EXPECT, because ASSERT cannot be used in a function that returns a
// value. The test goes on with whatever items were read.
std::vector<ItemRecord> StoreContractTest::List(const std::wstring& folder) {
    std::vector<ItemRecord> items;
    CommandRequest request;
    request.Id = CmdList;
    request.CurrentDir = folder;
    EXPECT_EQ(ListFolder(request, items), S_OK);
    return items;
}

// Turns an item into "name:kind", so that one comparison covers name, kind and order. The kinds
// the cases expect are 1 for a folder, 2 for a file and 3 for a bucket: a file a.txt becomes
// "a.txt:2". The order of the items is kept and nothing is sorted here, so a wrong order from the
// companion shows up as a difference.
std::vector<std::wstring> ItemNames(const std::vector<ItemRecord>& items) {
    std::vector<std::wstring> names;
    for (const auto& item : items) names.push_back(item.Name + L":" + item.Folder);
    return names;
}

// False for an empty list. A request that went through yields no refusals, so a case that expects
// a certain refusal fails on it as it should.
bool AnyContains(const std::vector<std::wstring>& texts, const std::wstring& part) {
    for (const auto& t : texts)
        if (t.find(part) != std::wstring::npos) return true;
    return false;
}

// For messages only: a character from 0x80 up becomes "?", so the text cannot be turned back, and
// two different names may look the same.
std::string Ascii(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

std::vector<std::wstring> StoreContractTest::Names(const std::vector<ItemRecord>& items) { return ItemNames(items); }

std::vector<std::wstring> StoreContractTest::Send(const CommandRequest& request, std::wstring* result) {
    return SendForRefusals(request, result);
}

// An empty answer means the request was carried out; otherwise there is exactly one text, even if
// several items were sent. The result is filled in before the refusal is looked at, so the caller
// gets the value in both cases.
std::vector<std::wstring> SendForRefusals(const CommandRequest& request, std::wstring* result) {
    CommandOutcome outcome;
    EXPECT_EQ(SendCommand(request, outcome), S_OK);
    if (result) *result = outcome.value;
    if (!outcome.Refused()) return {};
    return {outcome.refusal};
}

// For requests that open a dialog: they are answered only after the dialog is closed, so the
// test's own thread must stay free to press the button. The request is copied into the task, since
// the caller usually passes a temporary. The future waits for the task when it is destroyed, so
// the fixture is still there while the task uses it.
std::future<std::vector<std::wstring>> StoreContractTest::SendAsync(const CommandRequest& request) {
    return std::async(std::launch::async, [this, request] { return Send(request); });
}

// Reads the window's text and closes it. If no window comes, the returned text says so, and it
// appears in the message of a check that prints it.
std::wstring StoreContractTest::InfoWindowText(const std::wstring& caption) {
    HWND window = WaitForWindow(store->CompanionPid(), caption);
    if (!window) return L"(no window \"" + caption + L"\")";
    const std::wstring text = ControlText(window, IDC_INFO);
    PressButton(window, IDCANCEL);
    // Waiting matters because the next call may look for the same caption, and it would find this
    // window if it were still closing.
    EXPECT_TRUE(WaitWindowGone(window));
    return text;
}

// The item goes into the request as its full path, while the name is only the last part, as it
// stands in the window's caption. The answer comes back while the window is still open, so sending
// first and reading the window afterwards works on one thread.
std::wstring StoreContractTest::ReadAcl(const std::wstring& dir, const std::wstring& item, const std::wstring& name) {
    CommandRequest request;
    request.Id = CmdS3ReadACL;
    request.CurrentDir = dir;
    ItemRecord record;
    record.Name = item;
    request.Items.push_back(record);
    EXPECT_TRUE(Send(request).empty());
    return InfoWindowText(L"ACL - " + name);
}

}  // namespace tarven::test

namespace {

// Only the names of the items are filled in. What a name must look like depends on the command: a
// bare name with a trailing slash for a new folder ("2024/"), a full PC path for an upload, and a
// full store path for a download, copy or delete.
CommandRequest Command(CommandId id, const std::wstring& dir, std::vector<std::wstring> names = {}) {
    CommandRequest request;
    request.Id = id;
    request.CurrentDir = dir;
    for (auto& name : names) {
        ItemRecord record;
        record.Name = name;
        request.Items.push_back(record);
    }
    return request;
}

bool Contains(const std::vector<std::wstring>& texts, const std::wstring& part) { return AnyContains(texts, part); }

std::string Narrow(const std::wstring& w) { return Ascii(w); }

std::wstring X(const std::wstring& text) { return companion::XmlText(text); }

// The two <Details> are told apart by their order: first the item's full path, then the bare new
// name. Both pass through X, so a character that has a meaning in XML cannot break the request.
std::wstring RenameRequest(const std::wstring& item, const std::wstring& newName) {
    return L"<TarvenNSE><Command>S3Rename</Command><Details><Loc>S3</Loc><Name>" + X(item) +
           L"</Name></Details><Details><Loc>S3</Loc><Name>" + X(newName) + L"</Name></Details></TarvenNSE>";
}

// The first <Details> carries the target folder as CurrentDir, and the items to move follow, one
// <Details> for an item. The target is a folder of the store although its Loc reads PC.
std::wstring MoveRequest(const std::wstring& dir, const std::vector<std::wstring>& items) {
    std::wstring text = L"<TarvenNSE><Command>S3Move</Command><Details><Loc>PC</Loc><CurrentDir>" + X(dir) +
                        L"</CurrentDir></Details>";
    for (const auto& item : items) text += L"<Details><Loc>S3</Loc><Name>" + X(item) + L"</Name></Details>";
    return text + L"</TarvenNSE>";
}

// Unlike Send, this keeps the whole result: the summary, the value and the error details. Without
// an answer the summary is "(no answer)", which is neither "ok" nor "failed", so the caller's
// check fails whichever of the two it expects.
CommandResult Exchange(const std::wstring& request) {
    const RawAnswer raw = RawExchange(request);
    EXPECT_TRUE(raw.ok) << "no answer";
    if (!raw.ok) return CommandResult{L"(no answer)", L"", L""};
    const std::wstring text = raw.Text();
    return ResponseReader::ReadCommandResult(text.c_str(), text.size());
}

// Compares whole entries, so the kind has to be part of the name: "x:3" finds the bucket x but not
// a folder x. Contains, in contrast, accepts a part of a text.
bool Has(const std::vector<std::wstring>& names, const std::wstring& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// ---- listings ---------------------------------------------------------------------------------

TEST_P(StoreContractTest, ListsBucketsFoldersAndFilesInNameOrder) {
    // The items are put in an order that differs from the name order expected below. They cover
    // the ways a folder can exist: "plain" only through its file, "empty" only through PutFolder,
    // and "marked" through both.
    store->Put(bucket, L"a.txt", "12345");
    store->Put(bucket, L"plain/in.txt", "x");
    store->PutFolder(bucket, L"marked");
    store->Put(bucket, L"marked/in.txt", "x");
    store->PutFolder(bucket, L"empty");

    // Looks for this one bucket instead of comparing the whole list, since the account may hold
    // other buckets.
    EXPECT_TRUE(Has(Names(List(L"/$/")), bucket + L":3"));
    const auto items = List(bucket);
    // A folder that holds files (and, on S3, has a marker as well) is listed once.
    EXPECT_EQ(Names(items), (std::vector<std::wstring>{L"a.txt:2", L"empty:1", L"marked:1", L"plain:1"}));
    // The lines below index the first item, which must not happen on an empty list.
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items[0].Size, L"5");
    EXPECT_EQ(items[0].LastModified.size(), 24u);
    EXPECT_FALSE(items[0].ETag.empty());
    // Inside a folder its own marker is not an entry.
    EXPECT_EQ(Names(List(bucket + L"/marked")), std::vector<std::wstring>{L"in.txt:2"});
    EXPECT_TRUE(List(bucket + L"/empty").empty());
    // A folder that is not there, or a path the companion refuses, lists as nothing.
    EXPECT_TRUE(List(bucket + L"/nothere").empty());
    EXPECT_TRUE(List(bucket + L"/..").empty());
}

TEST_P(StoreContractTest, ListsMoreThanAThousandItemsPageByPage) {
    std::vector<std::wstring> names;
    // Counting from 10000 gives all names the same number of digits, so name order equals number
    // order. With plain numbers "f10" would sort before "f2", and the checks by position would not
    // hold. The last name is 10000 + 1000, "f11000".
    for (int i = 0; i < 1001; ++i) names.push_back(L"f" + std::to_wstring(10000 + i));
    store->PutMany(bucket, L"many/", names);

    // ListFolder follows the pages and joins them, so the test sees one list of 1001 items.
    const auto items = List(bucket + L"/many");
    ASSERT_EQ(items.size(), 1001u);
    EXPECT_EQ(items.front().Name, L"f10000");
    EXPECT_EQ(items.back().Name, L"f11000");
    // The first page holds part and names the next page.
    const auto raw = RawExchange(L"<TarvenNSE><Command>List</Command><Details><Loc>S3</Loc><Name>" + B(L"/many/") +
                                 L"</Name></Details><More>0</More></TarvenNSE>");
    // Reads a single raw answer, because the joined list above hides where a page ends. The
    // request's More of 0 asks for the first page, and the 1 in the answer says that more follows.
    // The text behind the pointer is a temporary that lives until the end of this statement, long
    // enough for the parsing.
    const auto page = ResponseReader::ReadListingPage(raw.Text().c_str(), raw.Text().size());
    EXPECT_GT(page.Items.size(), 0u);
    EXPECT_EQ(page.More, 1);

    // After a restart with another argument the same listing must come out. Position 7 holds 10000
    // + 7, which shows that nothing before it was lost or listed twice.
    store->Start(7);
    const auto small = List(bucket + L"/many");
    ASSERT_EQ(small.size(), 1001u);
    EXPECT_EQ(small[7].Name, L"f10007");
}

// ---- new buckets and folders, and names the companion refuses ---------------------------------

TEST_P(StoreContractTest, MakesBucketsAndFoldersAndRefusesExistingNames) {
    const std::wstring fresh = store->NewBucketName();
    // In the root, the command for a new folder makes a bucket. The same command one level down
    // makes a folder in it.
    EXPECT_TRUE(Send(Command(CmdS3MkDir, L"/$/", {fresh + L"/"})).empty());
    EXPECT_TRUE(store->HasBucket(fresh));
    EXPECT_TRUE(Has(Names(List(L"/$/")), fresh + L":3"));
    EXPECT_TRUE(Send(Command(CmdS3MkDir, L"/$/" + fresh + L"/", {L"2024/"})).empty());
    EXPECT_TRUE(store->HasFolder(fresh, L"2024"));
    EXPECT_TRUE(Send(Command(CmdS3MkDir, L"/$/" + fresh + L"/2024/", {L"inner/"})).empty());
    EXPECT_TRUE(store->HasFolder(fresh, L"2024/inner"));
    // The nested folder must not appear at this level: only "2024" is a direct child of the
    // bucket.
    EXPECT_EQ(Names(List(fresh)), std::vector<std::wstring>{L"2024:1"});

    // Making something that exists is an error and not a silent success, for a bucket as well as
    // for a folder.
    EXPECT_TRUE(Contains(Send(Command(CmdS3MkDir, L"/$/", {fresh + L"/"})), L"already exists"));
    EXPECT_TRUE(Contains(Send(Command(CmdS3MkDir, L"/$/" + fresh + L"/", {L"2024/"})), L"already exists"));

    // Names no folder may have, on any store: refused with the reason, and nothing made.
    for (const wchar_t* name : {L".", L"..", L"a\\b"}) {
        SCOPED_TRACE(Ascii(name));
        EXPECT_TRUE(Contains(Send(Command(CmdS3MkDir, L"/$/" + fresh + L"/2024/", {std::wstring(name) + L"/"})), L"cannot"));
    }
    // Comparing the whole listing shows that none of the refused names left anything behind;
    // "inner" is from the step above.
    EXPECT_EQ(Names(List(fresh + L"/2024")), std::vector<std::wstring>{L"inner:1"});
}

TEST_P(StoreContractTest, DownloadsNothingThroughAPathThatLeavesTheBucket) {
    store->Put(bucket, L"keep.txt", "keep");
    // If ".." were resolved, the path would lead out of the bucket. The test asks only for some
    // refusal, not for a certain wording, and then checks that neither the PC nor the bucket has
    // changed.
    EXPECT_FALSE(Send(Command(CmdS3ToPC, store->Pc(), {B(L"/../keep.txt")})).empty());
    EXPECT_FALSE(FileExists(store->Pc() + L"\\keep.txt"));
    EXPECT_EQ(store->Content(bucket, L"keep.txt"), "keep");
    EXPECT_EQ(Names(List(bucket)), std::vector<std::wstring>{L"keep.txt:2"});
}

// ---- transfers between the PC and the store, and inside the store -----------------------------

TEST_P(StoreContractTest, UploadsFilesAndFolderTrees) {
    const std::wstring& pc = store->Pc();
    WriteFileText(pc + L"\\one.txt", "one");
    MakeFolder(pc + L"\\tree");
    MakeFolder(pc + L"\\tree\\sub");
    MakeFolder(pc + L"\\tree\\empty");
    WriteFileText(pc + L"\\tree\\sub\\deep.txt", "deep");
    // The target exists already, with other content. An upload replaces it: the same name holds
    // "one" afterwards.
    store->Put(bucket, L"one.txt", "old content");

    EXPECT_TRUE(Send(Command(CmdPCToS3, bucket, {pc + L"\\one.txt", pc + L"\\tree"})).empty());
    EXPECT_EQ(store->Content(bucket, L"one.txt"), "one");
    EXPECT_EQ(store->Content(bucket, L"tree/sub/deep.txt"), "deep");
    // No file lies below this folder, so no uploaded key would imply it. The companion has to make
    // it explicitly.
    EXPECT_TRUE(store->HasFolder(bucket, L"tree/empty"));
    EXPECT_EQ(Names(List(bucket + L"/tree")), (std::vector<std::wstring>{L"empty:1", L"sub:1"}));
    EXPECT_EQ(ReadFileText(pc + L"\\tree\\sub\\deep.txt"), "deep");   // the PC side is untouched

    // One missing source fails alone and is named; the others arrive.
    WriteFileText(pc + L"\\two.txt", "two");
    // The missing file comes first on purpose: if the companion stopped at the first error,
    // two.txt would not arrive.
    const auto refusals = Send(Command(CmdPCToS3, bucket + L"/tree", {pc + L"\\missing.txt", pc + L"\\two.txt"}));
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(refusals[0].find(L"missing.txt"), std::wstring::npos);
    EXPECT_EQ(store->Content(bucket, L"tree/two.txt"), "two");

    // An empty CurrentDir stands for the root, which holds buckets and no files, so the upload is
    // refused with that reason.
    EXPECT_TRUE(Contains(Send(Command(CmdPCToS3, L"", {pc + L"\\one.txt"})), L"not the root"));
}

TEST_P(StoreContractTest, DownloadsOverThePlaceholders) {
    store->Put(bucket, L"file.txt", "file");
    // The length has to be given: the text begins with a zero byte, and a string made from the
    // bare literal would be empty. The same bytes are compared after the download, so a transfer
    // that stops at a zero byte is noticed.
    store->Put(bucket, L"dir/inner/x.bin", std::string("\0\1\2", 3));
    store->PutFolder(bucket, L"dir/empty");
    const std::wstring down = store->Pc() + L"\\down";
    MakeFolder(down);
    // The extension's placeholders: an empty file for each dragged item.
    WriteFileText(down + L"\\file.txt", "");
    // The placeholder of a folder is an empty file too. The download has to put a folder in place
    // of this file, or nothing below "dir" could be written.
    WriteFileText(down + L"\\dir", "");

    EXPECT_TRUE(Send(Command(CmdS3ToPC, down, {B(L"/file.txt"), B(L"/dir")})).empty());
    EXPECT_EQ(ReadFileText(down + L"\\file.txt"), "file");
    EXPECT_EQ(ReadFileText(down + L"\\dir\\inner\\x.bin"), std::string("\0\1\2", 3));
    EXPECT_TRUE(FolderExists(down + L"\\dir\\empty"));
    EXPECT_EQ(store->Content(bucket, L"file.txt"), "file");

    // The refusal names the item, so the user can tell which one failed.
    EXPECT_TRUE(Contains(Send(Command(CmdS3ToPC, down, {B(L"/gone.txt")})), L"gone.txt"));
}

TEST_P(StoreContractTest, CopiesInsideTheAccountButNeverAFolderIntoItself) {
    const std::wstring dst = store->NewBucketName();
    store->MakeBucket(dst);
    store->Put(bucket, L"f/g/x.txt", "x");
    store->Put(bucket, L"top.txt", "top");

    EXPECT_TRUE(Send(Command(CmdS3ToS3, L"/$/" + dst + L"/", {B(L"/top.txt"), B(L"/f")})).empty());
    EXPECT_EQ(store->Content(dst, L"top.txt"), "top");
    EXPECT_EQ(store->Content(dst, L"f/g/x.txt"), "x");
    // The sources are still there, which is what sets a copy apart from a move.
    EXPECT_EQ(store->Content(bucket, L"f/g/x.txt"), "x");
    EXPECT_EQ(store->Content(bucket, L"top.txt"), "top");

    // A whole bucket becomes a folder of the target.
    EXPECT_TRUE(Send(Command(CmdS3ToS3, L"/$/" + dst + L"/", {B()})).empty());
    // The bucket's own name becomes the first part of the new key, so "f/g/x.txt" arrives below a
    // folder named after its bucket and cannot mix with the "f" copied above.
    EXPECT_EQ(store->Content(dst, bucket + L"/f/g/x.txt"), "x");

    for (const std::wstring& into : {B(L"/f/"), B(L"/f/g/")}) {
        SCOPED_TRACE(Narrow(into));
        // The two targets are the folder itself and a folder below it. A copy that reads while it
        // writes would keep finding its own output there.
        const auto refusals = Send(Command(CmdS3ToS3, into, {B(L"/f")}));
        EXPECT_TRUE(Contains(refusals, L"into itself")) << (refusals.empty() ? "no refusal" : Narrow(refusals[0]));
    }
    // These are the folders the two refused copies would have made: "f" put into "f" is "f/f", and
    // put into "f/g" it is "f/g/f".
    EXPECT_FALSE(store->HasFolder(bucket, L"f/f"));
    EXPECT_FALSE(store->HasFolder(bucket, L"f/g/f"));
    EXPECT_TRUE(Contains(Send(Command(CmdS3ToS3, L"/$/", {B(L"/top.txt")})), L"not the root"));
}

TEST_P(StoreContractTest, DeletesFilesFoldersAndBuckets) {
    store->Put(bucket, L"f/g/x.txt", "x");
    store->Put(bucket, L"keep.txt", "keep");
    store->Put(bucket, L"drop.txt", "drop");
    const std::wstring full = store->NewBucketName();
    store->MakeBucket(full);
    store->Put(full, L"a/y.txt", "y");
    store->Start();   // a companion may keep the list of buckets it read at its start

    EXPECT_TRUE(Send(Command(CmdS3Delete, B(L"/"), {B(L"/drop.txt"), B(L"/f")})).empty());
    // Content answers "<missing>" for a file that is not there, so absence can be compared like
    // any other content.
    EXPECT_EQ(store->Content(bucket, L"drop.txt"), "<missing>");
    // This folder existed only through f/g/x.txt, two levels down, so the delete has to reach
    // everything below it.
    EXPECT_FALSE(store->HasFolder(bucket, L"f"));
    EXPECT_EQ(store->Content(bucket, L"keep.txt"), "keep");
    EXPECT_EQ(Names(List(bucket)), std::vector<std::wstring>{L"keep.txt:2"});

    // A bucket goes with everything in it; the other buckets stay.
    auto root = Names(List(L"/$/"));
    // Must stop the test when the bucket is not listed: the erase below would otherwise be given
    // the end iterator, which is undefined.
    ASSERT_TRUE(Has(root, full + L":3"));
    EXPECT_TRUE(Send(Command(CmdS3Delete, L"/$/", {L"/$/" + full})).empty());
    EXPECT_FALSE(store->HasBucket(full));
    root.erase(std::find(root.begin(), root.end(), full + L":3"));
    // The expected list is the one read before, minus the deleted bucket. Other buckets in the
    // account do no harm, as long as they stay the same during the test.
    EXPECT_EQ(Names(List(L"/$/")), root);
    EXPECT_TRUE(Has(root, bucket + L":3"));
}

// ---- ACLs, where the store keeps them ------------------------------------------------------------

TEST_P(StoreContractTest, ShowsAndSetsAcls) {
    if (!store->HasAcls()) GTEST_SKIP() << GetParam().name << " keeps no ACLs";
    store->Put(bucket, L"a.txt", "a");
    store->PutFolder(bucket, L"f");   // on S3 a folder's ACL is its marker's
    store->Put(bucket, L"f/in.txt", "in");

    // Kept for the comparison after the change: an ACL must not show up as a new bucket.
    const auto buckets = Names(List(L"/$/"));
    std::wstring text = ReadAcl(B(L"/"), B(L"/a.txt"), L"a.txt");
    EXPECT_NE(text.find(L"FULL_CONTROL"), std::wstring::npos) << Narrow(text);
    // Nobody but the owner has access at first, so an "AllUsers" found later can only come from
    // the dialog.
    EXPECT_EQ(text.find(L"AllUsers"), std::wstring::npos) << Narrow(text);
    EXPECT_NE(ReadAcl(L"/$/", B(), bucket).find(L"FULL_CONTROL"), std::wstring::npos);

    // Set ACL: the dialog offers the canned ACLs; public-read on a file and a folder.
    auto pending = SendAsync(Command(CmdS3WriteACL, B(L"/"), {B(L"/a.txt"), B(L"/f")}));
    HWND dialog = WaitForWindow(store->CompanionPid(), L"Set ACL");
    ASSERT_NE(dialog, nullptr);
    CheckButton(dialog, IDC_ACL_PUBLIC_READ);
    PressButton(dialog, IDOK);
    // Waits until the companion has answered, so the ACLs read below are those after the change.
    const auto refusals = pending.get();
    EXPECT_TRUE(refusals.empty()) << Narrow(refusals.empty() ? L"" : refusals[0]);
    EXPECT_NE(ReadAcl(B(L"/"), B(L"/a.txt"), L"a.txt").find(L"AllUsers: READ"), std::wstring::npos);
    EXPECT_NE(ReadAcl(B(L"/"), B(L"/f"), L"f").find(L"AllUsers: READ"), std::wstring::npos);
    // Only the folder was chosen, not this file: an ACL set on a folder also reaches the files in
    // it.
    EXPECT_NE(ReadAcl(B(L"/f/"), B(L"/f/in.txt"), L"in.txt").find(L"AllUsers: READ"), std::wstring::npos);
    // The ACLs are kept outside the listed tree.
    EXPECT_EQ(Names(List(L"/$/")), buckets);
    EXPECT_EQ(Names(List(bucket)), (std::vector<std::wstring>{L"a.txt:2", L"f:1"}));
    EXPECT_EQ(Names(List(bucket + L"/f")), std::vector<std::wstring>{L"in.txt:2"});

    // Cancel changes nothing.
    pending = SendAsync(Command(CmdS3WriteACL, B(L"/"), {B(L"/a.txt")}));
    dialog = WaitForWindow(store->CompanionPid(), L"Set ACL");
    ASSERT_NE(dialog, nullptr);
    // Picks a value that differs from the current one. If Cancel applied the choice all the same,
    // "AllUsers: READ" would be gone in the last check.
    CheckButton(dialog, IDC_ACL_PRIVATE);
    PressButton(dialog, IDCANCEL);
    // Cancelling is no refusal; the request ends without an error.
    EXPECT_TRUE(pending.get().empty());
    EXPECT_NE(ReadAcl(B(L"/"), B(L"/a.txt"), L"a.txt").find(L"AllUsers: READ"), std::wstring::npos);
}

// ---- rename (S3Rename) and Cut then Paste (S3Move) ----------------------------------------------

TEST_P(StoreContractTest, TheNameRulesOfARenameRefuseWithAReasonAndChangeNothing) {
    store->Put(bucket, L"docs/a.txt", "a");
    // "docs/" takes 5 of the 1024 bytes, which leaves 1019 for the name. The case below adds one
    // more "n" and so reaches 1025. For the folder, 1024 letters alone would fit, but its marker
    // ends in a slash and makes it 1025.
    const std::wstring longest(1024 - std::wstring(L"docs/").size(), L'n');
    const struct {
        const char* what;
        std::wstring item, newName, says;
    } cases[] = {
        {"empty", B(L"/docs/a.txt"), L"", L"the new name is empty"},
        {"a slash", B(L"/docs/a.txt"), L"x/y", L"cannot contain \"/\" or \"\\\""},
        {"a backslash", B(L"/docs/a.txt"), L"x\\y", L"cannot contain \"/\" or \"\\\""},
        {"a dot", B(L"/docs/a.txt"), L".", L"\".\" cannot be used as a name"},
        {"two dots", B(L"/docs/a.txt"), L"..", L"\"..\" cannot be used as a name"},
        {"a key of 1025 bytes", B(L"/docs/a.txt"), longest + L"n", L"at most 1024 bytes"},
        {"a folder's marker makes it 1025", B(L"/docs"), std::wstring(1024, L'n'), L"at most 1024 bytes"},
        {"a bucket", B(), L"c", L"Buckets cannot be renamed"},
        {"the root", L"/$/", L"c", L"The root of the account cannot be renamed"},
        {"an item that is not there", B(L"/docs/gone.txt"), L"c", L"does not exist"},
    };
    // All cases work on the same items, which is possible because none of them may change
    // anything. The listings after the loop prove that for all of them at once.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CommandResult result = Exchange(RenameRequest(c.item, c.newName));
        EXPECT_EQ(result.Summary, L"failed");
        EXPECT_NE(result.ErrorDetails.find(c.says), std::wstring::npos) << Narrow(result.ErrorDetails);
    }
    EXPECT_EQ(Names(List(bucket)), std::vector<std::wstring>{L"docs:1"});
    EXPECT_EQ(Names(List(bucket + L"/docs")), std::vector<std::wstring>{L"a.txt:2"});
    EXPECT_EQ(store->Content(bucket, L"docs/a.txt"), "a");
    // A request without its second <Details> is refused as a request, not carried out.
    const CommandResult half = Exchange(L"<TarvenNSE><Command>S3Rename</Command><Details><Loc>S3</Loc><Name>" +
                                        B(L"/docs/a.txt") + L"</Name></Details></TarvenNSE>");
    // The text is correct XML but lacks the new name, so the refusal speaks of the request and not
    // of the item.
    EXPECT_EQ(half.Summary, L"failed");
    EXPECT_NE(half.ErrorDetails.find(L"two <Details>"), std::wstring::npos) << Narrow(half.ErrorDetails);
}

TEST_P(StoreContractTest, RenamesFilesAndFoldersAndAnswersTheNewName) {
    store->Put(bucket, L"docs/a.txt", "content of a");
    store->Put(bucket, L"docs/deep/d.txt", "deep");
    const struct {
        const char* what;
        std::wstring item, newName, folder;
        std::vector<std::wstring> after;   // the folder's listing afterwards
    } cases[] = {
        {"a file", B(L"/docs/a.txt"), L"b c.txt", bucket + L"/docs", {L"b c.txt:2", L"deep:1"}},
        {"a folder, with what it holds", B(L"/docs"), L"papers", bucket, {L"papers:1"}},
        {"a case-only change of a folder", B(L"/papers/deep"), L"Deep", bucket + L"/papers", {L"Deep:1", L"b c.txt:2"}},
        {"the same name", B(L"/papers/Deep"), L"Deep", bucket + L"/papers", {L"Deep:1", L"b c.txt:2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CommandResult result = Exchange(RenameRequest(c.item, c.newName));
        EXPECT_EQ(result.Summary, L"ok") << Narrow(result.ErrorDetails);
        // The value is the bare new name, without the folder, even when it equals the old one.
        EXPECT_EQ(result.Value, c.newName);
        EXPECT_EQ(Names(List(c.folder)), c.after);
    }
    // This file was renamed itself and then moved along with its folder; its content has to
    // survive both.
    EXPECT_EQ(store->Content(bucket, L"papers/b c.txt"), "content of a");
    EXPECT_EQ(store->Content(bucket, L"papers/Deep/d.txt"), "deep");
    EXPECT_EQ(store->Content(bucket, L"docs/a.txt"), "<missing>");
    EXPECT_FALSE(store->HasFolder(bucket, L"docs"));
}

TEST_P(StoreContractTest, AnExistingFileIsReplacedOnlyWhenTheUserSaysYes) {
    const struct {
        const char* what;
        int button;
        std::wstring value;     // the name the item has afterwards
        std::string inTarget;   // what "taken.txt" holds afterwards
        bool sourceLeft;
    } cases[] = {
        {"No leaves both", IDNO, L"mine.txt", "the other file", true},
        {"Yes replaces", IDYES, L"taken.txt", "my file", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Put again in each round, so that a case does not depend on what the one before left
        // behind.
        store->Put(bucket, L"f/mine.txt", "my file");
        store->Put(bucket, L"f/taken.txt", "the other file");
        // Runs on a second thread because the answer comes only after the question is answered.
        // SendAsync would not do here: it returns refusals only, and this test needs the summary
        // and the value.
        auto pending = std::async(std::launch::async, [this] { return Exchange(RenameRequest(B(L"/f/mine.txt"), L"taken.txt")); });
        HWND box = WaitForWindow(store->CompanionPid(), L"Confirm File Replace");
        ASSERT_NE(box, nullptr) << "the question did not come";
        EXPECT_EQ(ControlText(box, 0xFFFF),
                  L"There is already a file named \"taken.txt\" in \"" + bucket + L"/f\". Do you want to replace it?");
        PressButton(box, c.button);
        const CommandResult result = pending.get();
        // "No" is a valid answer and no failure, so both cases end with "ok". The value tells them
        // apart: it is the name the item has now, "mine.txt" after No and "taken.txt" after Yes.
        EXPECT_EQ(result.Summary, L"ok") << Narrow(result.ErrorDetails);
        EXPECT_EQ(result.Value, c.value);
        EXPECT_EQ(store->Content(bucket, L"f/taken.txt"), c.inTarget);
        // Compares whether the source still exists with what the case expects: after Yes it has
        // become the target and is gone.
        EXPECT_EQ(store->Content(bucket, L"f/mine.txt") != "<missing>", c.sourceLeft);
    }
}

TEST_P(StoreContractTest, AFolderInTheWayOfARenameIsRefusedWithAReason) {
    store->Put(bucket, L"one/x.txt", "1");
    store->Put(bucket, L"two/y.txt", "2");
    store->Put(bucket, L"file.txt", "f");
    // A folder in the way is refused without a question, as is a folder that would take a file's
    // name. The requests can therefore run on the test's own thread, unlike the replacement of a
    // file by a file.
    const struct {
        const char* what;
        std::wstring item, newName, says;
    } cases[] = {
        {"a folder onto a folder", B(L"/one"), L"two", L"There is already a folder named \"two\" in \"" + bucket + L"\""},
        {"a file onto a folder", B(L"/file.txt"), L"two", L"There is already a folder named \"two\" in \"" + bucket + L"\""},
        {"a folder onto a file", B(L"/one"), L"file.txt", L"a folder cannot take its name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CommandResult result = Exchange(RenameRequest(c.item, c.newName));
        EXPECT_EQ(result.Summary, L"failed");
        EXPECT_NE(result.ErrorDetails.find(c.says), std::wstring::npos) << Narrow(result.ErrorDetails);
    }
    // The cases share these items, so a single comparison at the end shows that no refused rename
    // moved or merged anything.
    EXPECT_EQ(Names(List(bucket)), (std::vector<std::wstring>{L"file.txt:2", L"one:1", L"two:1"}));
    EXPECT_EQ(store->Content(bucket, L"one/x.txt"), "1");
    EXPECT_EQ(store->Content(bucket, L"two/y.txt"), "2");
    EXPECT_EQ(store->Content(bucket, L"file.txt"), "f");
}

TEST_P(StoreContractTest, MovesBetweenBucketsButNeverIntoItself) {
    const std::wstring dst = store->NewBucketName();
    store->MakeBucket(dst);
    const std::wstring D = L"/$/" + dst;
    store->Put(bucket, L"a.txt", "a");
    store->Put(bucket, L"docs/d.txt", "d");
    store->Put(bucket, L"docs/inner/i.txt", "i");
    store->Put(dst, L"a.txt", "older a");   // replaced, as a copy replaces it

    // One request moves a file and a folder together. The older a.txt in the target is replaced
    // without a question, so no second thread is needed here.
    CommandResult result = Exchange(MoveRequest(D + L"/", {B(L"/a.txt"), B(L"/docs")}));
    EXPECT_EQ(result.Summary, L"ok") << Narrow(result.ErrorDetails);
    EXPECT_EQ(store->Content(dst, L"a.txt"), "a");
    EXPECT_EQ(store->Content(dst, L"docs/d.txt"), "d");
    EXPECT_EQ(store->Content(dst, L"docs/inner/i.txt"), "i");
    // The folder has to vanish along with its files; a folder left empty would still be listed.
    EXPECT_TRUE(List(bucket).empty());
    EXPECT_EQ(store->Content(bucket, L"docs/d.txt"), "<missing>");

    // Pasted into the folder it was cut from: nothing happens, and nothing is wrong.
    result = Exchange(MoveRequest(D + L"/", {D + L"/docs"}));
    EXPECT_EQ(result.Summary, L"ok") << Narrow(result.ErrorDetails);
    EXPECT_EQ(store->Content(dst, L"docs/d.txt"), "d");

    // Into itself, or below itself: refused, and everything stays.
    for (const std::wstring& target : {D + L"/docs/", D + L"/docs/inner/"}) {
        SCOPED_TRACE(Narrow(target));
        // The second target lies one level deeper, so comparing the target with the item itself is
        // not enough: anything below the item has to be refused too.
        result = Exchange(MoveRequest(target, {D + L"/docs"}));
        EXPECT_EQ(result.Summary, L"failed");
        EXPECT_NE(result.ErrorDetails.find(L"cannot be moved into itself"), std::wstring::npos) << Narrow(result.ErrorDetails);
    }
    EXPECT_EQ(store->Content(dst, L"docs/inner/i.txt"), "i");
    // The listing shows that no "docs" was made inside "docs" before the refusal.
    EXPECT_EQ(Names(List(dst + L"/docs")), (std::vector<std::wstring>{L"d.txt:2", L"inner:1"}));
}
