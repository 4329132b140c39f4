// The folder operations: delete (confirmation, request, announcements, refresh) and the
// pass-through commands, against the fake companion, with the real message boxes answered.
#include "link/Background.h"
#include "folder/FolderFixture.h"
#include "folder/ShellNotifyWatcher.h"

#include "link/PipeClient.h"
#include "support/FakeCompanion.h"
#include "support/MessageBoxAnswerer.h"
#include "support/TraceCatcher.h"
#include "support/ViewStandIns.h"

using namespace tarven;
using namespace tarven::test;

namespace {

// Runs the folder's delete and pass-through commands against a fake companion that records each
// request, while message boxes are answered automatically. Notifications and view refreshes are
// written to one shared log, so a test can check their order relative to each other as well as
// their content. A typical test sets up the reply and the box answer, calls the operation, waits
// for background work and only then looks at requests, notifications and refreshes, because part
// of the work goes on after the call returns.
constexpr wchar_t kOk[] = L"<Results><Summary>ok</Summary><Value>done</Value></Results>";
constexpr wchar_t kConfirmText[] = L"This Delete operation is permanent,\nAre you sure?";

// Builds the expected request: a PC block with an empty directory, then one S3 block for each
// name. With no names only the PC block remains and the directory is not used. The texts are
// inserted as they are, so the names in these tests must not need XML escaping.
std::wstring ItemListRequest(const std::wstring& command, const std::wstring& dir,
                             const std::vector<std::wstring>& names) {
    std::wstring text = L"<TarvenNSE><Command>" + command +
                        L"</Command><Details><Loc>PC</Loc><CurrentDir></CurrentDir></Details>";
    for (const auto& name : names)
        text += L"<Details><Loc>S3</Loc><CurrentDir>" + dir + L"</CurrentDir><Name>" + name + L"</Name></Details>";
    return text + L"</TarvenNSE>";
}

// The bytes of the root identifier followed by the given items and the two-byte end.
std::vector<BYTE> Absolute(const std::vector<BYTE>& root, std::vector<LPCITEMIDLIST> items) {
    // Leaves out the root's two-byte end, since a reader of the list would stop there and never
    // see the items that follow.
    std::vector<BYTE> bytes(root.begin(), root.end() - 2);
    for (LPCITEMIDLIST item : items) {
        const BYTE* p = reinterpret_cast<const BYTE*>(item);
        // The cb field counts its own two bytes as well, so this copies exactly one identifier.
        // Only the first identifier of each list is taken, without its terminator.
        bytes.insert(bytes.end(), p, p + item->mkid.cb);
    }
    // Two zero bytes form an identifier of size 0, which ends the list.
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// The folder's own trace lines (the pipe traces its own as well).
std::vector<std::wstring> FolderLines(const TraceCatcher& traces) {
    std::vector<std::wstring> lines;
    // Matches on the class name inside the text, so the lines of the pipe are left out and a test
    // can compare the full list.
    for (const auto& text : traces.Texts())
        if (text.find(L"S3NSEFolder::") != std::wstring::npos) lines.push_back(text);
    return lines;
}

class Operations : public FolderTest {
protected:
    void SetUp() override {
        // Goes first, because the items made below and the root bytes used by the checks come from
        // the base fixture.
        FolderTest::SetUp();
        // A frame with the view as its child, so tests can tell the view a refresh goes to from
        // the top-level window that owns a message box.
        frame = windows.Frame(L"ExplorerWClass");
        view = windows.Child(frame, L"TarvenViewClass");
        // This callback and the next append to the same log. Separate counters would not show
        // whether the announcements come before the refresh.
        windows.OnRefresh([this](HWND) { log.push_back(L"refresh"); });
        watcher.OnNotification([this](const ShellNotification& n) { log.push_back(EventName(n.event)); });
        x = MakeFile(L"x.txt");
        y = MakeFile(L"y.txt");
        old = MakeFolder(L"old");
    }
    static std::wstring EventName(LONG event) {
        switch (event) {
            case SHCNE_DELETE: return L"delete";
            case SHCNE_RMDIR: return L"rmdir";
            case SHCNE_UPDATEDIR: return L"updatedir";
            // An event not expected here appears in the log with its number, so a failing
            // comparison says which one arrived.
            default: return L"event " + std::to_wstring(event);
        }
    }
    // Notifications of anything but the extension's own items (the desktop's own traffic under
    // Wine) are not the test's business.
    std::vector<ShellNotification> Ours() const {
        std::vector<ShellNotification> ours;
        for (const auto& n : watcher.Received()) {
            // Compares the root's bytes without their end marker, so the root itself and
            // everything below it match. The size is tested first, which keeps the comparison from
            // reading past a shorter list.
            if (n.item1.size() >= rootBytes.size() - 2 &&
                std::equal(rootBytes.begin(), rootBytes.end() - 2, n.item1.begin()))
                ours.push_back(n);
        }
        return ours;
    }

    ViewStandIns windows;
    HWND frame = nullptr;
    HWND view = nullptr;
    ShellNotifyWatcher watcher;
    std::vector<std::wstring> log;
    unique_pidl x, y, old;
};

}  // namespace

TEST_F(Operations, DeleteAsksThenSendsOneRequestAnnouncesEachItemAndRefreshes) {
    // Without a registered watcher no notification would arrive, and the checks further down would
    // fail for a reason unrelated to deleting.
    ASSERT_TRUE(watcher.Registered());
    FakeCompanion companion;
    // The reply and the answerer have to be in place before the call: the confirmation box opens
    // inside it, and the request follows once the box is answered.
    companion.Script(FakeReply::Answer(kOk));
    MessageBoxAnswerer answerer(IDOK);
    TraceCatcher traces;

    LPCITEMIDLIST selection[] = {x.get(), y.get(), old.get()};
    EXPECT_EQ(docs->_DoDelete(nullptr, selection, 3), S_OK);
    // The announcements and the refresh may come after the call has returned, so the log is
    // complete only when this wait succeeds.
    EXPECT_TRUE(WaitForBackgroundWork(20000));

    ASSERT_EQ(answerer.Answered().size(), 1u);
    EXPECT_EQ(answerer.Answered()[0].caption, L"Notice");
    EXPECT_EQ(answerer.Answered()[0].text, kConfirmText);
    ASSERT_TRUE(companion.WaitForExchanges(1));
    // The whole selection travels in one request, with full paths in the order selected. The
    // folder is named like a file, with no slash at its end.
    EXPECT_EQ(companion.Requests(),
              std::vector<std::wstring>{ItemListRequest(
                  L"S3Delete", L"/$/bk/docs/", {L"/$/bk/docs/x.txt", L"/$/bk/docs/y.txt", L"/$/bk/docs/old"})});

    // Files are announced as deleted and the folder as a removed directory. One directory update
    // follows, and the view refreshes last, when the announcements have gone out.
    EXPECT_EQ(log, (std::vector<std::wstring>{L"delete", L"delete", L"rmdir", L"updatedir", L"refresh"}));
    const std::vector<ShellNotification> ours = Ours();
    ASSERT_EQ(ours.size(), 4u);
    // Each item is announced by its full list from the root, through bucket and folder. The
    // closing update names the root itself, not the open folder.
    const std::vector<std::vector<BYTE>> expected = {
        Absolute(rootBytes, {bucketItem.get(), folderItem.get(), x.get()}),
        Absolute(rootBytes, {bucketItem.get(), folderItem.get(), y.get()}),
        Absolute(rootBytes, {bucketItem.get(), folderItem.get(), old.get()}),
        rootBytes,
    };
    for (size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ours[i].item1, expected[i]);
        EXPECT_FALSE(ours[i].item2);
    }
    EXPECT_EQ(windows.Refreshes(view), 1);
    // Compares the entire line, so a change to the folder's trace text or to the figures in it has
    // to be made here too.
    EXPECT_EQ(FolderLines(traces), std::vector<std::wstring>{L"ln: 743: wo= 552 / 4000  S3NSEFolder::_DoDelete--Pidl: bk/docs"});
}

TEST_F(Operations, DeleteOfABucketAtTheRoot) {
    FakeCompanion companion;
    companion.Script(FakeReply::Answer(kOk));
    MessageBoxAnswerer answerer(IDOK);
    LPCITEMIDLIST selection[] = {bucketItem.get()};
    EXPECT_EQ(root->_DoDelete(nullptr, selection, 1), S_OK);
    EXPECT_TRUE(WaitForBackgroundWork(20000));
    ASSERT_TRUE(companion.WaitForExchanges(1));
    // At the root the current directory is just "/$/", and the bucket's name is appended to it.
    // Like a folder, a bucket is announced as a removed directory.
    EXPECT_EQ(companion.Requests(), std::vector<std::wstring>{ItemListRequest(L"S3Delete", L"/$/", {L"/$/bk"})});
    const std::vector<ShellNotification> ours = Ours();
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_EQ(ours[0].event, SHCNE_RMDIR);
    EXPECT_EQ(ours[0].item1, Absolute(rootBytes, {bucketItem.get()}));
    EXPECT_EQ(ours[1].event, SHCNE_UPDATEDIR);
}

TEST_F(Operations, DeleteFromAFolderInitialisedWithItsAbsoluteChain) {
    // Explorer may initialise a folder of a bucket directly: shell items, then ours. The
    // announcement still names the root, our items and the selected one, once each.
    const std::vector<BYTE> chain = Absolute(rootBytes, {bucketItem.get()});
    com_ptr<S3NSEFolder> direct = NewFolder();
    // The list is the root followed by the bucket, so this folder stands one level above docs
    // without having been reached by way of the root folder.
    ASSERT_EQ(direct->Initialize(reinterpret_cast<PCIDLIST_ABSOLUTE>(chain.data())), S_OK);
    FakeCompanion companion;
    companion.Script(FakeReply::Answer(kOk));
    MessageBoxAnswerer answerer(IDOK);
    LPCITEMIDLIST selection[] = {x.get()};
    EXPECT_EQ(direct->_DoDelete(nullptr, selection, 1), S_OK);
    EXPECT_TRUE(WaitForBackgroundWork(20000));
    ASSERT_TRUE(companion.WaitForExchanges(1));
    // The item is the same one the other tests use under docs, yet here it becomes /$/bk/x.txt:
    // the path comes from the folder that runs the command, not from the item.
    EXPECT_EQ(companion.Requests(),
              std::vector<std::wstring>{ItemListRequest(L"S3Delete", L"/$/bk/", {L"/$/bk/x.txt"})});
    const std::vector<ShellNotification> ours = Ours();
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_EQ(ours[0].event, SHCNE_DELETE);
    EXPECT_EQ(ours[0].item1, Absolute(rootBytes, {bucketItem.get(), x.get()}));
}

TEST_F(Operations, DeleteCancelledOrWithoutAnyBoxDeletesNothing) {
    FakeCompanion companion;
    LPCITEMIDLIST selection[] = {x.get()};
    {
        MessageBoxAnswerer answerer(IDCANCEL);
        // Cancelling is a normal outcome and returns S_OK, so only the missing request and the
        // missing notifications show that nothing was deleted.
        EXPECT_EQ(docs->_DoDelete(nullptr, selection, 1), S_OK);
        // Gives any work started by mistake the time to show up before the checks that expect
        // nothing.
        EXPECT_TRUE(WaitForBackgroundWork(20000));
        EXPECT_EQ(answerer.Answered().size(), 1u);
    }
    EXPECT_TRUE(companion.Requests().empty());
    EXPECT_TRUE(Ours().empty());
    EXPECT_EQ(windows.Refreshes(view), 0);
}

TEST_F(Operations, DeleteWithNothingOrSomethingUnnamableSelectedAsksAndSendsNothing) {
    FakeCompanion companion;
    MessageBoxAnswerer answerer(IDOK);
    const std::vector<BYTE> empty = MakeList({});
    // The shell's own item and an empty identifier would both come out as the folder's own
    // path: deleting them would delete the folder being looked at.
    LPCITEMIDLIST foreign[] = {x.get(), reinterpret_cast<LPCITEMIDLIST>(rootBytes.data())};
    LPCITEMIDLIST emptyOne[] = {reinterpret_cast<LPCITEMIDLIST>(empty.data())};
    LPCITEMIDLIST hole[] = {x.get(), nullptr};
    // A count of 0 is settled before the array is looked at, so it succeeds even with a foreign
    // item in it. With a count above 0, a null array or a bad entry gives E_INVALIDARG.
    const struct {
        const char* name;
        const LPCITEMIDLIST* selection;
        UINT count;
        HRESULT expected;
    } cases[] = {
        {"no selection", nullptr, 0, S_OK},
        {"count 0 with an array", foreign, 0, S_OK},
        {"null array", nullptr, 2, E_INVALIDARG},
        {"a foreign item", foreign, 2, E_INVALIDARG},
        {"an empty identifier", emptyOne, 1, E_INVALIDARG},
        {"a null identifier", hole, 2, E_INVALIDARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(docs->_DoDelete(nullptr, c.selection, c.count), c.expected);
    }
    // Checked once after the loop, since the answerer and the companion collect over all the rows:
    // a single box or request from any row fails here.
    EXPECT_TRUE(answerer.Answered().empty());
    EXPECT_TRUE(companion.Requests().empty());
    EXPECT_TRUE(Ours().empty());
    EXPECT_EQ(windows.Refreshes(view), 0);
}

TEST_F(Operations, DeleteWithoutACompanionReturnsThePipeFailureAndAnnouncesNothing) {
    MessageBoxAnswerer answerer(IDOK);
    LPCITEMIDLIST selection[] = {x.get()};
    // A missing companion is reported by the call itself, unlike a refusal by the companion, which
    // comes later in a message box. No background wait is needed before the checks.
    EXPECT_EQ(docs->_DoDelete(nullptr, selection, 1), LINK_E_OPEN);
    EXPECT_EQ(answerer.Answered().size(), 1u);   // the confirmation only
    EXPECT_TRUE(Ours().empty());
    EXPECT_EQ(windows.Refreshes(view), 0);
}

TEST_F(Operations, ARefusedDeleteIsShownAndStillAnnouncedAndRefreshed) {
    FakeCompanion companion;
    companion.Script(FakeReply::Answer(
        L"<Results><Summary>failed</Summary><ErrorDetails>Access Denied</ErrorDetails></Results>"));
    MessageBoxAnswerer answerer(IDOK);
    LPCITEMIDLIST selection[] = {x.get()};
    // The call still returns S_OK, since the request was delivered; the refusal reaches the user
    // through the second box. The view is passed as owner so that the climb to its top-level frame
    // can be checked.
    EXPECT_EQ(docs->_DoDelete(view, selection, 1), S_OK);
    EXPECT_TRUE(WaitForBackgroundWork(20000));
    ASSERT_EQ(answerer.Answered().size(), 2u);
    EXPECT_EQ(answerer.Answered()[0].caption, L"Notice");
    EXPECT_EQ(answerer.Answered()[1].caption, L"Access Denied");
    EXPECT_EQ(answerer.Answered()[1].text, L"Access Denied");
    // Both belong to the top-level window of the view the delete came from.
    EXPECT_EQ(answerer.Answered()[0].owner, frame);
    EXPECT_EQ(answerer.Answered()[1].owner, frame);
    // The announcements and the refresh do not depend on the companion's verdict: the sequence is
    // that of a successful delete of one file.
    EXPECT_EQ(log, (std::vector<std::wstring>{L"delete", L"updatedir", L"refresh"}));
}

TEST_F(Operations, PassThroughCommandsSendTheirCommandForTheSelection) {
    using Op = HRESULT (S3NSEFolder::*)(const LPCITEMIDLIST*, UINT, HWND);
    const std::wstring dir = L"/$/bk/docs/";
    const std::vector<std::wstring> names = {L"/$/bk/docs/x.txt", L"/$/bk/docs/old"};
    // Each command goes through a member pointer, so one loop covers them all. The Read ACL
    // request is written out because it has no PC block and names only the first item of the
    // selection.
    const struct {
        const char* name;
        Op op;
        std::wstring request;
    } cases[] = {
        {"Set ACL", &S3NSEFolder::_SetACL, ItemListRequest(L"S3WriteACL", dir, names)},
        {"External Bucket", &S3NSEFolder::_ExternalBucket, ItemListRequest(L"S3ExternalBuckets", dir, names)},
        {"Display", &S3NSEFolder::_Display, ItemListRequest(L"S3Display", dir, names)},
        {"Synchronize", &S3NSEFolder::_Synchronize, ItemListRequest(L"Synch", dir, names)},
        {"Cloud Front in a folder of a bucket", &S3NSEFolder::_CloudFront,
         ItemListRequest(L"S3CloudFront", dir, names)},
        // Read ACL names one item: the first.
        {"Read ACL", &S3NSEFolder::_ReadACL,
         L"<TarvenNSE><Command>S3ReadACL</Command><Details><Loc>S3</Loc><CurrentDir>/$/bk/docs/</CurrentDir>"
         L"<Name>/$/bk/docs/x.txt</Name></Details></TarvenNSE>"},
    };
    LPCITEMIDLIST selection[] = {x.get(), old.get()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh companion for each row, so its list of requests holds just the one sent by that
        // row.
        FakeCompanion companion;
        companion.Script(FakeReply::Answer(kOk));
        // The window argument has to be given here, because default arguments do not apply to a
        // call through a member pointer.
        EXPECT_EQ((docs.get()->*c.op)(selection, 2, nullptr), S_OK);
        ASSERT_TRUE(companion.WaitForExchanges(1));
        EXPECT_TRUE(WaitForBackgroundWork(20000));
        EXPECT_EQ(companion.Requests(), std::vector<std::wstring>{c.request});
    }
    // The companion does the visible work: nothing is announced and no view re-lists.
    EXPECT_TRUE(Ours().empty());
    EXPECT_EQ(windows.Refreshes(view), 0);
}

TEST_F(Operations, PassThroughWithoutSelectionOrCompanion) {
    {
        FakeCompanion companion;
        companion.Script(FakeReply::Answer(kOk));
        TraceCatcher traces;
        // Unlike delete, a pass-through command without a selection is still sent, carrying only
        // the PC block.
        EXPECT_EQ(docs->_Standard(nullptr, 0, CmdS3Display), S_OK);
        EXPECT_TRUE(WaitForBackgroundWork(20000));
        ASSERT_TRUE(companion.WaitForExchanges(1));
        EXPECT_EQ(companion.Requests(), std::vector<std::wstring>{ItemListRequest(L"S3Display", L"", {})});
        EXPECT_EQ(FolderLines(traces), std::vector<std::wstring>{L"ln: 828: wo= 552 / 4000  S3NSEFolder::_Standard--Pidl: bk/docs"});
    }
    {
        // Read ACL always names an item; without one there is nothing to ask about.
        FakeCompanion companion;
        EXPECT_EQ(docs->_ReadACL(nullptr, 0), E_INVALIDARG);
        EXPECT_TRUE(companion.Requests().empty());
    }
    LPCITEMIDLIST selection[] = {x.get()};
    // The companions above ended with their scopes and the next one is created further down, so
    // nothing is listening at this point. Moving that declaration up would change the result.
    EXPECT_EQ(docs->_SetACL(selection, 1), LINK_E_OPEN);
    LPCITEMIDLIST foreign[] = {reinterpret_cast<LPCITEMIDLIST>(rootBytes.data())};
    FakeCompanion companion;
    // The foreign item is refused before anything is sent, which is why a companion is present
    // here: its empty request list is the proof.
    EXPECT_EQ(docs->_Display(foreign, 1), E_INVALIDARG);
    EXPECT_TRUE(companion.Requests().empty());
}

TEST_F(Operations, CloudFrontIsRefusedInsideABucketAndSentAtTheRoot) {
    LPCITEMIDLIST inBucket[] = {x.get()};
    {
        FakeCompanion companion;
        MessageBoxAnswerer answerer(IDOK);
        // The refusal is told to the user in a box and the call returns S_OK, so the box and the
        // empty request list are what tell it from a command that was sent.
        EXPECT_EQ(bucket->_CloudFront(inBucket, 1), S_OK);
        EXPECT_TRUE(WaitForBackgroundWork(20000));
        ASSERT_EQ(answerer.Answered().size(), 1u);
        EXPECT_EQ(answerer.Answered()[0].caption, L"Only at Bucket Level");
        EXPECT_EQ(answerer.Answered()[0].text, L"Only at Bucket Level");
        EXPECT_TRUE(companion.Requests().empty());
    }
    FakeCompanion companion;
    companion.Script(FakeReply::Answer(kOk));
    LPCITEMIDLIST buckets[] = {bucketItem.get()};
    // At the root the selection consists of buckets, and the command goes out as an ordinary item
    // list without any box.
    EXPECT_EQ(root->_CloudFront(buckets, 1), S_OK);
    EXPECT_TRUE(WaitForBackgroundWork(20000));
    ASSERT_TRUE(companion.WaitForExchanges(1));
    EXPECT_EQ(companion.Requests(), std::vector<std::wstring>{ItemListRequest(L"S3CloudFront", L"/$/", {L"/$/bk"})});
}
