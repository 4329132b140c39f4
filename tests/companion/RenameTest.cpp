// Rename (S3Rename) and Cut then Paste (S3Move) on the directory store: first the real
// TarvenCompanion.exe through the pipe (the name rules the disk adds, renames in place as the disk
// spells them, a case-only change, a folder of 1,000 files, and the next start finishing a folder
// move a death cut off), then the tree operation itself in process over a store that fails where
// the test says, for the order of copies and deletes. What every store does on a rename or a move
// (the replace question, a folder in the way, moves between buckets) is in StoreContract.cpp.
#include "CompanionHarness.h"

#include "Answer.h"
#include "DirectoryStore.h"
#include "Journal.h"
#include "Resources.h"
#include "Settings.h"
#include "Transfers.h"

#include "link/ResponseReader.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>

using namespace tarven;
using namespace tarven::test;

namespace {

// Names reach the request as XML text. An ampersand put in raw, as in "a & b", would make the
// request malformed.
std::wstring X(const std::wstring& text) { return companion::XmlText(text); }

// The first Details holds the full path of the item and the second only the bare new name, so the
// parent folder of the result comes from the first. Both say S3 as their place.
std::wstring RenameRequest(const std::wstring& item, const std::wstring& newName) {
    return L"<TarvenNSE><Command>S3Rename</Command><Details><Loc>S3</Loc><Name>" + X(item) +
           L"</Name></Details><Details><Loc>S3</Loc><Name>" + X(newName) + L"</Name></Details></TarvenNSE>";
}

// A missing answer is reported with EXPECT, since the fatal ASSERT macros cannot be used in a
// function that returns a value. The caller still gets a result, parsed from whatever text there
// is.
CommandResult Exchange(const std::wstring& request) {
    const RawAnswer raw = RawExchange(request);
    EXPECT_TRUE(raw.ok) << "no answer";
    const std::wstring text = raw.Text();
    return ResponseReader::ReadCommandResult(text.c_str(), text.size());
}

// Each character is cut to one byte, so only ASCII text comes through unchanged. That is enough
// for messages. The journal records built below also pass the store's path through it, so that
// path has to be ASCII.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// The names in a folder on disk, as the disk spells them.
std::set<std::wstring> NamesIn(const std::wstring& folder) {
    // A folder that is missing gives the same empty set as one with nothing in it. The set
    // compares letter case, so "d.txt" and "D.TXT" are two names here, although Windows normally
    // opens the same file for both.
    std::set<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    // FindFirstFileW has already delivered the first entry, so the body has to run once before
    // FindNextFileW is asked for another.
    do {
        const std::wstring name = data.cFileName;
        // Without this an empty folder would still yield two names, and the checks that the
        // journal folder is empty could not hold.
        if (name != L"." && name != L"..") names.insert(name);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
}

// GoogleTest builds a new fixture for each test, so no test sees the store, the settings or the
// process of another. The companion is declared last and so is destroyed first, before the folders
// it works in.
class RenameTest : public testing::Test {
protected:
    void SetUp() override { Start(); }

    void Start() {
        // The old process object has to go first. The assignment below builds the new one before
        // it releases the old, so two companions would otherwise overlap on one store and one
        // journal.
        companion.reset();
        // A restart gets the same store and settings folder again. The journal lies beside
        // companion.ini, which is how a record written between Stop and Start reaches the next
        // companion.
        companion = std::make_unique<CompanionProcess>(store.Path(), settings / L"companion.ini");
        ASSERT_TRUE(companion->WaitReady()) << "the companion did not start serving";
    }

    // The first part of the relative path is the bucket: "b\docs" here is the folder that requests
    // call "/$/b/docs".
    std::wstring S(const std::wstring& relative) const { return store / relative; }

    TempDir store;
    TempDir settings;
    std::unique_ptr<CompanionProcess> companion;
};

}  // namespace

TEST_F(RenameTest, TheNameRulesRefuseWithAReasonAndChangeNothing) {
    MakeFolder(S(L"b"));
    MakeFolder(S(L"b\\docs"));
    WriteFileText(S(L"b\\docs\\a.txt"), "a");
    // "docs/" takes 5 of the 1024 bytes, which leaves 1019 letters. The key "docs/" plus this name
    // is then exactly at the limit, and one more "n" makes it 1025. The folder row needs no
    // prefix: its 1024 letters plus the closing slash of the marker come to 1025.
    const std::wstring longest(1024 - std::wstring(L"docs/").size(), L'n');
    const struct {
        const char* what;
        std::wstring item, newName, says;
    } cases[] = {
        {"empty", L"/$/b/docs/a.txt", L"", L"the new name is empty"},
        {"a slash", L"/$/b/docs/a.txt", L"x/y", L"cannot contain \"/\" or \"\\\""},
        {"a backslash", L"/$/b/docs/a.txt", L"x\\y", L"cannot contain \"/\" or \"\\\""},
        {"a dot", L"/$/b/docs/a.txt", L".", L"\".\" cannot be used as a name"},
        {"two dots", L"/$/b/docs/a.txt", L"..", L"\"..\" cannot be used as a name"},
        {"a key of 1025 bytes", L"/$/b/docs/a.txt", longest + L"n", L"at most 1024 bytes"},
        {"a key of 1024 bytes, but a name too long for a disk", L"/$/b/docs/a.txt", longest, L"too long for the directory store"},
        {"a folder's marker makes it 1025", L"/$/b/docs", std::wstring(1024, L'n'), L"at most 1024 bytes"},
        {"a name Windows holds no file of", L"/$/b/docs/a.txt", L"what?", L"cannot hold"},
        {"a device name", L"/$/b/docs/a.txt", L"con.txt", L"cannot hold"},
        {"a bucket", L"/$/b", L"c", L"Buckets cannot be renamed"},
        {"the root", L"/$/", L"c", L"The root of the account cannot be renamed"},
        {"an item that is not there", L"/$/b/docs/gone.txt", L"c", L"does not exist"},
    };
    // The rows share one tree and can do so because each must be refused: a rename that went
    // through would show in the listings after the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CommandResult result = Exchange(RenameRequest(c.item, c.newName));
        EXPECT_EQ(result.Summary, L"failed");
        EXPECT_NE(result.ErrorDetails.find(c.says), std::wstring::npos) << Narrow(result.ErrorDetails);
    }
    // All three levels are compared as whole sets, so a stray new entry fails as well as a missing
    // old one. The listing of the store's root is the one that would show a renamed bucket.
    EXPECT_EQ(NamesIn(S(L"b")), (std::set<std::wstring>{L"docs"}));
    EXPECT_EQ(NamesIn(S(L"b\\docs")), (std::set<std::wstring>{L"a.txt"}));
    EXPECT_EQ(NamesIn(store.Path()), (std::set<std::wstring>{L"b"}));
    // A request without its second <Details> is refused as a request, not carried out.
    const CommandResult half = Exchange(L"<TarvenNSE><Command>S3Rename</Command><Details><Loc>S3</Loc><Name>/$/b/docs/a.txt"
                                        L"</Name></Details></TarvenNSE>");
    EXPECT_EQ(half.Summary, L"failed");
    EXPECT_NE(half.ErrorDetails.find(L"two <Details>"), std::wstring::npos) << Narrow(half.ErrorDetails);
}

// The rows build on one another and must stay in this order. The second turns "docs" into
// "papers", which the third addresses, and the fourth turns "deep" into "Deep", which the fifth
// renames to itself.
TEST_F(RenameTest, RenamesFilesAndFoldersInPlaceAndAnswersTheNewName) {
    MakeFolder(S(L"b"));
    MakeFolder(S(L"b\\docs"));
    MakeFolder(S(L"b\\docs\\deep"));
    WriteFileText(S(L"b\\docs\\a.txt"), "content of a");
    WriteFileText(S(L"b\\docs\\deep\\d.txt"), "deep");
    const struct {
        const char* what;
        std::wstring item, newName, before, after;
    } cases[] = {
        {"a file", L"/$/b/docs/a.txt", L"a & b \x00e9.txt", L"b\\docs\\a.txt", L"b\\docs\\a & b \x00e9.txt"},
        {"a folder, with what it holds", L"/$/b/docs", L"papers", L"b\\docs", L"b\\papers"},
        {"a case-only change of a file", L"/$/b/papers/deep/d.txt", L"D.TXT", L"b\\papers\\deep\\d.txt", L"b\\papers\\deep\\D.TXT"},
        {"a case-only change of a folder", L"/$/b/papers/deep", L"Deep", L"b\\papers\\deep", L"b\\papers\\Deep"},
        {"the same name", L"/$/b/papers/Deep", L"Deep", L"", L"b\\papers\\Deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CommandResult result = Exchange(RenameRequest(c.item, c.newName));
        EXPECT_EQ(result.Summary, L"ok") << Narrow(result.ErrorDetails);
        // The answer carries the bare new name, not a path. For "a & b" this also shows that the
        // ampersand survived the escaping in both directions.
        EXPECT_EQ(result.Value, c.newName);
        // The expected path is split at its last backslash: "b\papers\deep\D.TXT" gives the name
        // "D.TXT" and the folder "b\papers\deep". A rename keeps the parent, so the old name is
        // looked for in that same folder.
        const std::wstring after = c.after.substr(c.after.find_last_of(L'\\') + 1);
        const std::wstring folder = S(c.after.substr(0, c.after.find_last_of(L'\\')));
        // The disk spells the name as asked, letter case included, and the old spelling is gone.
        EXPECT_EQ(NamesIn(folder).count(after), 1u);
        // The row that keeps its name leaves this empty, as there is no old spelling that should
        // have vanished.
        if (!c.before.empty()) {
            const std::wstring before = c.before.substr(c.before.find_last_of(L'\\') + 1);
            if (before != after) {
                EXPECT_EQ(NamesIn(folder).count(before), 0u);
            }
        }
    }
    // These paths go through several renames at once, so they show that the contents followed
    // their folders. Letter case is not proved here but by the listings above.
    EXPECT_EQ(ReadFileText(S(L"b\\papers\\a & b \x00e9.txt")), "content of a");
    EXPECT_EQ(ReadFileText(S(L"b\\papers\\Deep\\D.TXT")), "deep");
    EXPECT_EQ(NamesIn(S(L"b")), (std::set<std::wstring>{L"papers"}));
}

TEST_F(RenameTest, AFolderOfAThousandFilesEndsWithEveryFileUnderTheNewName) {
    MakeFolder(S(L"b"));
    MakeFolder(S(L"b\\many"));
    constexpr int kFiles = 1000;
    // Each file holds its own number, so a file that ended under the wrong name would show, not
    // just a missing one.
    for (int i = 0; i < kFiles; ++i) WriteFileText(S(L"b\\many\\f" + std::to_wstring(i) + L".txt"), std::to_string(i));
    const CommandResult result = Exchange(RenameRequest(L"/$/b/many", L"renamed"));
    EXPECT_EQ(result.Summary, L"ok") << Narrow(result.ErrorDetails);
    EXPECT_FALSE(FolderExists(S(L"b\\many")));
    EXPECT_EQ(NamesIn(S(L"b\\renamed")).size(), static_cast<size_t>(kFiles));
    // The count above rules out extra names, and this loop checks each file's content. ASSERT
    // stops at the first bad file instead of reporting up to a thousand.
    for (int i = 0; i < kFiles; ++i)
        ASSERT_EQ(ReadFileText(S(L"b\\renamed\\f" + std::to_wstring(i) + L".txt")), std::to_string(i)) << i;
}

// A record as a companion that died in the middle of a folder move leaves it: some objects
// moved, one copied but its original not deleted yet, one copy cut short (another size), the
// rest still to go. The next start finishes the move.
TEST_F(RenameTest, TheNextStartFinishesAFolderMoveADeathCutOff) {
    // The half-done state and its record must be in place before a companion starts, because the
    // unfinished move is picked up at the start.
    companion->Stop();
    MakeFolder(S(L"b"));
    MakeFolder(S(L"b\\old"));
    MakeFolder(S(L"b\\old\\sub"));
    MakeFolder(S(L"b\\new"));
    for (int i = 0; i < 8; ++i) WriteFileText(S(L"b\\old\\f" + std::to_wstring(i)), "content " + std::to_string(i));
    WriteFileText(S(L"b\\old\\sub\\s"), "sub");
    // This one has no original under "old" any more, so finishing the move must leave it as it is.
    WriteFileText(S(L"b\\new\\moved"), "moved before the death");
    ASSERT_TRUE(CopyFileW(S(L"b\\old\\f0").c_str(), S(L"b\\new\\f0").c_str(), FALSE));   // copied, not deleted
    // Three bytes stand against the nine of "content 1", so the two sizes differ.
    WriteFileText(S(L"b\\new\\f1"), "cut");                                              // differs: copied again
    // The second line of a move record says which account it belongs to. For a directory store
    // that is the word "directory" and the store's path, and it has to match for the record to be
    // acted on.
    const std::string identity = "directory " + Narrow(store.Path());
    // Four lines make up the record: the kind, the account, the source and the target. Both paths
    // start with the bucket and use forward slashes, without the "/$/" of the requests.
    WriteFileText(settings / L"companion.journal\\1-7.record", "move\n" + identity + "\nb/old\nb/new\n");

    Start();
    EXPECT_FALSE(FolderExists(S(L"b\\old")));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ReadFileText(S(L"b\\new\\f" + std::to_wstring(i))), "content " + std::to_string(i)) << i;
    // The subfolder did not exist under "new" before the start, so finishing the move has to
    // create it as well.
    EXPECT_EQ(ReadFileText(S(L"b\\new\\sub\\s")), "sub");
    EXPECT_EQ(ReadFileText(S(L"b\\new\\moved")), "moved before the death");
    EXPECT_FALSE(FileExists(settings / L"companion.journal\\1-7.record"));

    // What cannot be finished is said, with what is where, and the record goes: the user decides.
    companion->Stop();
    // The target of the first move now serves as the source: "b/new" is to become "b/later", where
    // a folder already holds the name of one of the files.
    MakeFolder(S(L"b\\later"));
    MakeFolder(S(L"b\\later\\clash"));                 // a folder where a file must go
    WriteFileText(S(L"b\\new\\clash"), "a file");
    WriteFileText(S(L"b\\new\\fine"), "fine");
    WriteFileText(settings / L"companion.journal\\1-9.record", "move\n" + identity + "\nb/new\nb/later\n");
    Start();
    HWND window = WaitForWindow(companion->Pid(), L"Unfinished moves - Tarven");
    ASSERT_NE(window, nullptr);
    // The text is read before the button is pressed, as closing the window takes its controls
    // away.
    const std::wstring text = ControlText(window, IDC_INFO);
    PressButton(window, IDCANCEL);
    EXPECT_NE(text.find(L"could not be finished"), std::wstring::npos) << Narrow(text);
    EXPECT_NE(text.find(L"still under \"b/new\""), std::wstring::npos) << Narrow(text);
    // One blocked object does not stop the rest: "clash" stays where it was, while "fine" has
    // moved on.
    EXPECT_EQ(ReadFileText(S(L"b\\new\\clash")), "a file");
    EXPECT_EQ(ReadFileText(S(L"b\\later\\fine")), "fine");
    EXPECT_FALSE(FileExists(settings / L"companion.journal\\1-9.record"));

    // A record of another account is left for a companion of that account.
    WriteFileText(settings / L"companion.journal\\1-8.record", "move\ndirectory C:\\elsewhere\nb/later\nb/other\n");
    companion->Stop();
    Start();
    EXPECT_TRUE(FolderExists(S(L"b\\later")));
    EXPECT_FALSE(FolderExists(S(L"b\\other")));
    EXPECT_TRUE(FileExists(settings / L"companion.journal\\1-8.record"));
}

// ---- the copy-then-delete order, in process -------------------------------------------------------

namespace {

// The directory store without its one-step move (so that a folder moves object by object, as on
// S3), failing the copies and deletes the test names, and checking as it goes that no original is
// deleted unless its copy succeeded and that the move is in the journal while objects move.
class FaultyStore final : public companion::Store {
public:
    // The inner store is held by reference and has to outlive this object. The journal path is the
    // folder whose content is checked at each copy.
    FaultyStore(companion::Store& inner, std::wstring journal) : m_inner(inner), m_journal(std::move(journal)) {}
    // Both sets are filled before the move begins and only read while it runs, so they need no
    // lock.
    std::set<std::wstring> failCopies, failDeletes;   // by the source's Display()
    std::vector<std::string> violations;

    using S3Path = companion::S3Path;
    using Entry = companion::Entry;
    using Progress = companion::Progress;

    // The journal is checked before the injected failure, so a copy that is going to fail needs
    // its record too. A key counts as copied only once the inner copy has returned: an exception
    // leaves it out, and deleting that original is then a violation. The lock is taken after the
    // copy, so copies on several threads would not wait for each other.
    void CopyObject(const S3Path& from, const S3Path& to, Progress* progress) override {
        if (!JournalHoldsARecord()) Violation("a copy ran with no record of the move in the journal");
        if (failCopies.count(from.Display())) throw companion::StoreError(L"the copy failed (injected)");
        m_inner.CopyObject(from, to, progress);
        std::lock_guard lock(m_lock);
        m_copied.insert(from.Display());
    }
    // A failed delete is reported through the callback and does not end the batch. With f5 in
    // failDeletes, the keys f5 and f6 give one call of failed for f5, and f6 still goes to the
    // inner store. An early delete is noted as a violation but carried out all the same.
    void DeleteObjects(const std::vector<S3Path>& keys,
                       const std::function<void(const S3Path&, const std::wstring&)>& failed) override {
        std::vector<S3Path> pass;
        for (const auto& key : keys) {
            {
                // The lock covers just the lookup, so it is no longer held when the caller's
                // callback runs below.
                std::lock_guard lock(m_lock);
                if (!m_copied.count(key.Display())) Violation("deleted before its copy: " + Narrow(key.Display()));
            }
            if (failDeletes.count(key.Display())) failed(key, L"the delete failed (injected)");
            else pass.push_back(key);
        }
        m_inner.DeleteObjects(pass, failed);
    }

    // From here on the calls go straight through, so listings and walks show what is really on
    // disk after the injected failures.
    companion::ListPage List(const S3Path& dir, int cursor, const companion::PageLimits& limits) override {
        return m_inner.List(dir, cursor, limits);
    }
    std::optional<Entry> Stat(const S3Path& path) override { return m_inner.Stat(path); }
    void Walk(const S3Path& dir, const std::function<void(const S3Path&, const Entry&)>& visit) override {
        m_inner.Walk(dir, visit);
    }
    void CreateBucket(const std::wstring& name) override { m_inner.CreateBucket(name); }
    void CreateFolder(const S3Path& path) override { m_inner.CreateFolder(path); }
    void PutFile(const std::wstring& localFile, const S3Path& key, Progress* progress) override {
        m_inner.PutFile(localFile, key, progress);
    }
    void GetFile(const S3Path& key, const std::wstring& localFile, Progress* progress) override {
        m_inner.GetFile(key, localFile, progress);
    }
    void DeleteFolder(const S3Path& path) override { m_inner.DeleteFolder(path); }
    void DeleteBucket(const std::wstring& name) override { m_inner.DeleteBucket(name); }
    bool IsExternalBucket(const std::wstring& name) override { return m_inner.IsExternalBucket(name); }
    companion::Acl GetAcl(const S3Path& path) override { return m_inner.GetAcl(path); }
    void PutCannedAcl(const S3Path& path, companion::CannedAcl acl) override { m_inner.PutCannedAcl(path, acl); }
    std::wstring ExternalBucketPrompt() override { return m_inner.ExternalBucketPrompt(); }
    std::wstring AddExternalBucket(const std::wstring& userText) override { return m_inner.AddExternalBucket(userText); }
    std::wstring Identity() override { return m_inner.Identity(); }
    std::wstring Url(const S3Path& path) override { return m_inner.Url(path); }
    void CloudFront(const std::vector<S3Path>& items) override { m_inner.CloudFront(items); }

private:
    // This needs a lock of its own: DeleteObjects calls it while holding m_lock, and a std::mutex
    // cannot be locked twice by one thread.
    void Violation(const std::string& what) {
        std::lock_guard lock(m_violationLock);
        violations.push_back(what);
    }
    // Any name in the folder counts as a record, which works because the test gives the journal a
    // folder to itself.
    bool JournalHoldsARecord() const { return !NamesIn(m_journal).empty(); }

    companion::Store& m_inner;
    std::wstring m_journal;
    std::mutex m_lock, m_violationLock;
    // Holds the sources by their Display() text. Each case builds a new FaultyStore, so nothing
    // copied in one case excuses a delete in the next.
    std::set<std::wstring> m_copied;
};

// Cancels once this many objects have begun (0: never).
class CancelAfter final : public companion::Progress {
public:
    explicit CancelAfter(int after) : m_after(after) {}
    void Begin(const std::wstring&, uint64_t) override { ++m_begun; }
    void Advance(uint64_t) override {}
    // With 20, the answer turns true as soon as the twentieth object begins, and it stays true
    // because the count only rises.
    bool Cancelled() override { return m_after > 0 && m_begun >= m_after; }

private:
    const int m_after;
    int m_begun = 0;
};

}  // namespace

TEST(MoveOrderTest, NoOriginalIsDeletedBeforeItsCopyAndNoObjectIsLost) {
    TempDir root, journal;
    // The journal of this process must point at the folder that FaultyStore watches before any
    // move runs. One opening serves all the cases, as each must leave the folder empty.
    companion::OpenJournal(journal.Path());
    companion::Settings settings(root / L"settings.ini");
    constexpr int kFiles = 40;
    // Each fourth file goes into the subfolder, so 10 of the 40 lie in "sub" and 30 beside it. Of
    // the failing copies 8 is in "sub", and of the failing deletes 12 is, so both levels meet a
    // failure.
    auto file = [](int i) { return (i % 4 == 0 ? L"sub\\f" : L"f") + std::to_wstring(i); };
    const struct {
        const char* what;
        std::set<int> failCopies, failDeletes;
        int cancelAfter;
    } cases[] = {
        {"every copy succeeds", {}, {}, 0},
        {"the copies of some objects fail", {3, 8, 21}, {}, 0},
        {"the delete of some originals fails", {}, {5, 12}, 0},
        {"cancelled halfway", {}, {}, kFiles / 2},
        {"copies fail and then a cancel", {1, 2}, {}, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring storeDir = root / L"store";
        // The cases share one store path, so what the previous one left has to go before the files
        // are made again.
        RemoveTree(storeDir);
        MakeFolder(storeDir);
        MakeFolder(storeDir + L"\\b");
        MakeFolder(storeDir + L"\\b\\old");
        MakeFolder(storeDir + L"\\b\\old\\sub");
        for (int i = 0; i < kFiles; ++i) WriteFileText(storeDir + L"\\b\\old\\" + file(i), "content " + std::to_string(i));
        companion::DirectoryStore directory(storeDir, settings);
        FaultyStore store(directory, journal.Path());
        // The same layout as file(), but spelled as Display() gives it: 8 becomes "b/old/sub/f8".
        // A different spelling would match nothing, and no failure would be injected.
        auto source = [&](int i) {
            return L"b/old/" + std::wstring(i % 4 == 0 ? L"sub/f" : L"f") + std::to_wstring(i);
        };
        for (int i : c.failCopies) store.failCopies.insert(source(i));
        for (int i : c.failDeletes) store.failDeletes.insert(source(i));
        CancelAfter cancel(c.cancelAfter);
        companion::Outcome outcome;
        outcome.progress = &cancel;
        companion::MoveCount count;
        const companion::S3Path from{{L"b", L"old"}}, to{{L"b", L"new"}};
        companion::MoveItem(store, from, to, false, outcome, count);

        EXPECT_TRUE(store.violations.empty()) << testing::PrintToString(store.violations);
        // This holds for the failed and cancelled cases too, so a later start finds nothing to
        // resume.
        EXPECT_TRUE(NamesIn(journal.Path()).empty()) << "the record outlived the move";
        // The total counts the objects found, not those moved, and stays 40 even after a cancel.
        EXPECT_EQ(count.objects, static_cast<size_t>(kFiles));
        size_t underNew = 0, underBoth = 0;
        for (int i = 0; i < kFiles; ++i) {
            const std::wstring before = storeDir + L"\\b\\old\\" + file(i), after = storeDir + L"\\b\\new\\" + file(i);
            const bool atOld = FileExists(before), atNew = FileExists(after);
            // An object may be under both names for a while, but under neither it would be lost.
            // This has to hold whatever failed.
            ASSERT_TRUE(atOld || atNew) << "object " << i << " is under neither name";
            if (atOld) {
                EXPECT_EQ(ReadFileText(before), "content " + std::to_string(i));
            }
            if (atNew) {
                EXPECT_EQ(ReadFileText(after), "content " + std::to_string(i));
            }
            if (c.failCopies.count(i)) {
                EXPECT_FALSE(atNew) << i;
            }
            // Finding the object in both places can be demanded because no row pairs failing
            // deletes with a cancel. A cancel could stop such an object before its copy.
            if (c.failDeletes.count(i)) {
                EXPECT_TRUE(atOld && atNew) << i;
            }
            underNew += atNew && !atOld;
            underBoth += atNew && atOld;
        }
        // An object counts as moved only when its original is gone. Three failing copies leave 37,
        // and two failing deletes leave 38, with the other two under both names.
        EXPECT_EQ(count.moved, underNew);
        // Only an original whose delete failed is left beside its copy: a cancel deletes the
        // originals of what it had copied.
        EXPECT_EQ(underBoth, c.failDeletes.size());
        const bool whole = c.failCopies.empty() && c.failDeletes.empty() && c.cancelAfter == 0;
        EXPECT_EQ(outcome.Ok(), whole);
        // Anything that stays behind keeps the old folder, so it disappears only after a complete
        // move.
        EXPECT_EQ(FolderExists(storeDir + L"\\b\\old"), !whole);
        if (whole) {
            EXPECT_EQ(count.moved, static_cast<size_t>(kFiles));
        } else {
            const std::wstring text = companion::DescribeMove(outcome, count, from, to, L"rename");
            // The leading space makes the number match as a whole: without it, "7 of the 40" would
            // also be found in "37 of the 40".
            EXPECT_NE(text.find(L" " + std::to_wstring(count.moved) + L" of the " + std::to_wstring(kFiles) + L" objects"),
                      std::wstring::npos) << Narrow(text);
            EXPECT_NE(text.find(L"still under \"b/old\""), std::wstring::npos) << Narrow(text);
            if (c.cancelAfter) {
                EXPECT_TRUE(outcome.cancelled);
            }
        }
    }
}
