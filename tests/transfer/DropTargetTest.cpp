// The drop target over the root, a bucket and a folder, with PC files, with the extension's own
// S3 items and with both; the drops it runs (upload, copy inside S3) against the fake companion,
// the blocks from outside that those drops must not trust, and a view drag that passes over an
// extension place before it ends on the PC.
#include "link/Background.h"
#include "folder/FolderFixture.h"
#include "folder/ShellNotifyWatcher.h"

#include "link/PipeClient.h"
#include "support/FakeCompanion.h"
#include "support/FakeDataObject.h"
#include "support/MessageBoxAnswerer.h"
#include "support/ViewStandIns.h"
#include "transfer/S3DataObject.h"
#include "transfer/S3DropSource.h"
#include "transfer/S3DropTarget.h"

using namespace tarven;
using namespace tarven::test;

namespace {

// The scripted success answer. Tests that expect a request queue it on the fake companion before
// the drop, because the drop and the download talk to the companion while they run.
constexpr wchar_t kOk[] = L"<Results><Summary>ok</Summary></Results>";

// The exact text expected for an upload: one PC block per path in drag order, with the full path
// in Name and an empty Folder, then the S3 destination last. The strings are joined without XML
// escaping, so paths given here must hold no markup characters. The directory is passed with its
// closing slash, as in /$/bk/archive/.
std::wstring UploadRequest(const std::wstring& dir, const std::vector<std::wstring>& paths) {
    std::wstring text = L"<TarvenNSE><Command>PCToS3</Command>";
    for (const auto& path : paths) text += L"<Details><Loc>PC</Loc><Folder></Folder><Name>" + path + L"</Name></Details>";
    return text + L"<Details><Loc>S3</Loc><CurrentDir>" + dir + L"</CurrentDir></Details></TarvenNSE>";
}

// Unlike an upload, a copy names its destination first, in a block whose Loc is PC even though the
// directory is an S3 path. The sources follow in selection order. Requests are compared as whole
// strings, so the order of blocks matters as much as their content.
std::wstring CopyRequest(const std::wstring& dir, const std::vector<std::wstring>& items) {
    std::wstring text = L"<TarvenNSE><Command>S3ToS3</Command><Details><Loc>PC</Loc><CurrentDir>" + dir +
                        L"</CurrentDir></Details>";
    for (const auto& item : items) text += L"<Details><Loc>S3</Loc><Name>" + item + L"</Name></Details>";
    return text + L"</TarvenNSE>";
}

// The bytes of an identifier list: the items, then the three end bytes.
std::vector<BYTE> ListOf(std::vector<LPCITEMIDLIST> items) {
    std::vector<BYTE> bytes;
    for (LPCITEMIDLIST item : items) {
        // The size field mkid.cb counts its own two bytes, so copying cb bytes from the start of
        // the item takes the whole item and leaves out the terminator that follows it.
        const BYTE* p = reinterpret_cast<const BYTE*>(item);
        bytes.insert(bytes.end(), p, p + item->mkid.cb);
    }
    bytes.insert(bytes.end(), 3, BYTE{0});
    return bytes;
}

// Puts lists end to end without adding anything. A complete block therefore needs an explicit
// empty list as its last part, and the malformed cases are made by leaving that part out or
// shortening it.
std::vector<BYTE> Join(std::vector<std::vector<BYTE>> parts) {
    std::vector<BYTE> bytes;
    for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

// Stands in for an Explorer window with the extension's view inside it, and records what a drop
// tells the outside. View refreshes and shell notifications go into one log, so a test can check
// their order relative to each other as well as their number. The base fixture supplies the root,
// the bucket bk and the folder bk/docs that the drops are aimed at.
class DropTest : public FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        frame = windows.Frame(L"ExplorerWClass");
        view = windows.Child(frame, L"TarvenViewClass");
        windows.OnRefresh([this](HWND) { log.push_back(L"refresh"); });
        // Shell notifications can come from anything on the machine, so those outside the
        // extension's root are left out of the log. Otherwise unrelated activity would break the
        // exact comparisons in the tests.
        watcher.OnNotification([this](const ShellNotification& n) {
            if (IsOurs(n)) log.push_back(EventName(n.event));
        });
        x = MakeFile(L"drop-x.txt");
        old = MakeFolder(L"drop-old");
        archive = MakeFolder(L"archive");
    }
    void TearDown() override {
        ownData.reset();   // and with it what it staged
        FolderTest::TearDown();
    }

    static std::wstring EventName(LONG event) {
        switch (event) {
            case SHCNE_MKDIR: return L"mkdir";
            case SHCNE_UPDATEDIR: return L"updatedir";
            // An event that no test expects is still logged, with its number, so it shows up as a
            // mismatch instead of disappearing.
            default: return L"event " + std::to_wstring(event);
        }
    }
    // Prefix test on raw identifier bytes. The two terminator bytes of the root are left out of
    // the comparison, because in an identifier below the root the next item begins at that
    // position. The root itself matches too. The size check must come first: std::equal with three
    // iterators reads as many bytes from item1 as the root range holds.
    bool IsOurs(const ShellNotification& n) const {
        return n.item1.size() >= rootBytes.size() - 2 &&
               std::equal(rootBytes.begin(), rootBytes.end() - 2, n.item1.begin());
    }
    // The full records behind the names in the log, for tests that also check which identifier was
    // announced.
    std::vector<ShellNotification> Ours() const {
        std::vector<ShellNotification> ours;
        for (const auto& n : watcher.Received())
            if (IsOurs(n)) ours.push_back(n);
        return ours;
    }
    // The absolute identifier the shell knows an item by: the root, then ours.
    std::vector<BYTE> Absolute(std::vector<LPCITEMIDLIST> items) const {
        std::vector<BYTE> bytes(rootBytes.begin(), rootBytes.end() - 2);
        for (LPCITEMIDLIST item : items) {
            const BYTE* p = reinterpret_cast<const BYTE*>(item);
            bytes.insert(bytes.end(), p, p + item->mkid.cb);
        }
        bytes.push_back(0);
        bytes.push_back(0);
        return bytes;
    }

    // A null item aims the target at the background of the folder, and any other item at that
    // child of the folder. The checks are EXPECT because the fatal ASSERT macros of GoogleTest
    // need a function that returns void.
    static com_ptr<S3DropTarget> Target(S3NSEFolder* folder, LPCITEMIDLIST item) {
        S3DropTarget* raw = nullptr;
        EXPECT_EQ(S3DropTarget::Create(&raw), S_OK);
        com_ptr<S3DropTarget> target = com_ptr<S3DropTarget>::copy(raw);
        EXPECT_EQ(target->_Init(folder, item), S_OK);
        return target;
    }
    // The extension's own data object of items of bk/docs, as the view's drag makes it.
    S3DataObject* OwnItems(std::vector<LPCITEMIDLIST> selection) {
        S3DataObject* raw = nullptr;
        EXPECT_EQ(S3DataObject::Create(&raw), S_OK);
        ownData = com_ptr<S3DataObject>::copy(raw);
        EXPECT_EQ(ownData->_InitFromSelection(docs->Chain(), selection.data(), static_cast<UINT>(selection.size()),
                                              transfers),
                  S_OK);
        return ownData.get();
    }
    // The paths are only text inside a CF_HDROP block. The tests use made-up names and check what
    // is sent for them, not any file on disk.
    static com_ptr<FakeDataObject> PcFiles(const std::vector<std::wstring>& paths) {
        com_ptr<FakeDataObject> data = FakeDataObject::Make();
        data->Offer(CF_HDROP, DropFilesBlock(paths));
        return data;
    }

    ViewStandIns windows;
    HWND frame = nullptr;
    HWND view = nullptr;
    ShellNotifyWatcher watcher;
    std::vector<std::wstring> log;
    unique_pidl x, old, archive;
    com_ptr<S3DataObject> ownData;
    std::vector<TransferRecord> transfers;
};

}  // namespace

// Runs every drag over every place. The kind says what the drag carries (1 for PC files, 2 for the
// extension's items, 0 for neither), and the effect says what the place allows. The two are
// independent: over the root the kind is still 1 or 2 while the effect is none.
TEST_F(DropTest, EffectsByPlaceAndByWhatTheDragCarries) {
    // A root folder Explorer initialised later holds the root's absolute identifier as its chain.
    com_ptr<S3NSEFolder> secondRoot = NewFolder();
    ASSERT_EQ(secondRoot->Initialize(reinterpret_cast<PCIDLIST_ABSOLUTE>(rootBytes.data())), S_OK);
    const struct {
        const char* name;
        S3NSEFolder* folder;
        LPCITEMIDLIST item;
        bool isRoot;
    } places[] = {
        {"the root's background", root.get(), nullptr, true},
        {"a later root folder's background", secondRoot.get(), nullptr, true},
        {"a bucket at the root", root.get(), bucketItem.get(), false},
        {"a bucket's background", bucket.get(), nullptr, false},
        {"a folder item in a bucket", bucket.get(), archive.get(), false},
        {"a folder's background", docs.get(), nullptr, false},
    };

    com_ptr<FakeDataObject> files = PcFiles({L"C:\\x\\a.txt"});
    // Having both formats makes this the deciding row for precedence: kind 2 and a move effect are
    // expected, so the extension's own format wins over the PC file list.
    S3DataObject* own = OwnItems({x.get()});   // offers both formats
    com_ptr<FakeDataObject> foreignS3 = FakeDataObject::Make();   // another Explorer's items
    // The block holds nothing but an empty list, which a drop refuses with E_INVALIDARG. A hover
    // still reports kind 2 and a move, so the answer during the drag rests on the format offered
    // and not on its content.
    foreignS3->Offer(Module().m_cfNSEDragDrop, BlockOf({0, 0, 0}));
    com_ptr<FakeDataObject> text = FakeDataObject::Make();
    text->Offer(CF_UNICODETEXT, BlockOf({'a', 0, 0, 0}));
    const struct {
        const char* name;
        IDataObject* data;
        int kind;
        DWORD effect;
    } drags[] = {
        {"PC files", files.get(), 1, DROPEFFECT_COPY},
        {"the extension's own items", own, 2, DROPEFFECT_MOVE},
        {"items of another Explorer process", foreignS3.get(), 2, DROPEFFECT_MOVE},
        {"text only", text.get(), 0, DROPEFFECT_NONE},
        {"no data object", nullptr, 0, DROPEFFECT_NONE},
    };

    for (const auto& place : places) {
        // One target serves all the drags over a place, so a kind left over from the previous drag
        // would show up as a wrong value in the next row.
        com_ptr<S3DropTarget> target = Target(place.folder, place.item);
        for (const auto& drag : drags) {
            SCOPED_TRACE(testing::Message() << drag.name << " over " << place.name);
            const DWORD expected = place.isRoot ? DROPEFFECT_NONE : drag.effect;
            // Neither the offered effects nor the keys matter.
            DWORD effect = DROPEFFECT_LINK;
            EXPECT_EQ(target->DragEnter(drag.data, MK_LBUTTON | MK_CONTROL, {}, &effect), S_OK);
            EXPECT_EQ(target->DropKind(), drag.kind);
            EXPECT_EQ(effect, expected);
            // The value is overwritten before DragOver so that a correct result cannot be a
            // leftover from DragEnter. DragOver gets no data object, so it has to answer from what
            // DragEnter remembered.
            effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
            EXPECT_EQ(target->DragOver(MK_RBUTTON | MK_SHIFT, {}, &effect), S_OK);
            EXPECT_EQ(effect, expected);
            EXPECT_EQ(target->DragLeave(), S_OK);
            EXPECT_EQ(target->DropKind(), 0);
        }
    }
}

// m_bDownloaded is the signal between drop target and drop source. Entering an extension place
// sets it, which keeps the source from downloading, and leaving clears it, so that a release
// elsewhere downloads again.
TEST_F(DropTest, OwnItemsAreMarkedWhileOverAnExtensionPlace) {
    S3DataObject* own = OwnItems({x.get()});
    own->m_bDownloaded = false;
    com_ptr<S3DropTarget> target = Target(bucket.get(), nullptr);
    DWORD effect = 0;
    target->DragEnter(own, MK_LBUTTON, {}, &effect);
    EXPECT_TRUE(own->m_bDownloaded);
    target->DragOver(MK_LBUTTON, {}, &effect);
    EXPECT_TRUE(own->m_bDownloaded);
    target->DragLeave();
    EXPECT_FALSE(own->m_bDownloaded);
    // A second DragLeave (no drag in progress) touches nothing.
    own->m_bDownloaded = true;
    target->DragLeave();
    EXPECT_TRUE(own->m_bDownloaded);
}

// Plays the calls that OLE makes during a drag: target and source are driven in turn, and the
// download starts inside QueryContinueDrag when the button is seen released. Both releases here
// happen under a move effect, so the effect cannot tell the Desktop from a bucket. The mark can:
// it is clear in the first case and set in the second.
TEST_F(DropTest, ViewDragDownloadsOnlyWhenReleasedOutsideTheExtension) {
    S3DataObject* own = OwnItems({x.get()});
    own->m_bDownloaded = false;   // the view's drag: the drop source downloads
    S3DropSource* raw = nullptr;
    ASSERT_EQ(S3DropSource::Create(&raw), S_OK);
    com_ptr<S3DropSource> source = com_ptr<S3DropSource>::copy(raw);
    ASSERT_EQ(source->_Init(own, transfers), S_OK);
    com_ptr<S3DropTarget> overView = Target(docs.get(), nullptr);
    FakeCompanion companion;
    companion.Script(FakeReply::Answer(kOk));

    // Over the view, then out of it onto the Desktop.
    DWORD effect = 0;
    overView->DragEnter(own, MK_LBUTTON, {}, &effect);
    source->GiveFeedback(effect);
    // With the left button still down the drag goes on. The later calls pass 0 for the keys, which
    // means the button was released and gives DRAGDROP_S_DROP.
    EXPECT_EQ(source->QueryContinueDrag(FALSE, MK_LBUTTON), S_OK);
    // Needed for the download that follows: it clears the mark that DragEnter set. Without it the
    // release would look like one over the extension.
    overView->DragLeave();
    source->GiveFeedback(DROPEFFECT_MOVE);   // the Desktop takes it
    EXPECT_EQ(source->QueryContinueDrag(FALSE, 0), DRAGDROP_S_DROP);
    ASSERT_TRUE(companion.WaitForExchanges(1));
    // The staging folder is sent without its last character, hence the substr. The list with a
    // single string also checks that exactly one request was made.
    EXPECT_EQ(companion.Requests(),
              std::vector<std::wstring>{
                  L"<TarvenNSE><Command>S3ToPC</Command><Details><Loc>PC</Loc><CurrentDir>" +
                  own->StagingFolder().substr(0, own->StagingFolder().size() - 1) + L"</CurrentDir>"
                  L"</Details><Details><Loc>S3</Loc><Name>/$/bk/docs/drop-x.txt</Name></Details></TarvenNSE>"});

    // Released over a place of the extension: nothing is downloaded.
    com_ptr<S3DropTarget> overBucket = Target(root.get(), bucketItem.get());
    // No DragLeave follows this time, so the mark is still set when the button is released and the
    // count of requests stays at one.
    overBucket->DragEnter(own, MK_LBUTTON, {}, &effect);
    source->GiveFeedback(effect);
    EXPECT_EQ(source->QueryContinueDrag(FALSE, 0), DRAGDROP_S_DROP);
    EXPECT_EQ(companion.Requests().size(), 1u);
}

TEST_F(DropTest, PcFilesOnABucketAtTheRootAreUploadedAnnouncedAndRefreshed) {
    FakeCompanion companion;
    companion.Script(FakeReply::Answer(kOk));
    // A path longer than a 260-unit buffer arrives whole, not cut to another file's name.
    const std::wstring longPath = L"C:\\deep\\" + std::wstring(300, L'p') + L".txt";
    com_ptr<FakeDataObject> files = PcFiles({L"C:\\x\\a.txt", L"C:\\x\\folder", longPath});
    com_ptr<S3DropTarget> target = Target(root.get(), bucketItem.get());
    DWORD effect = 0;
    ASSERT_EQ(target->DragEnter(files.get(), MK_LBUTTON, {}, &effect), S_OK);
    ASSERT_EQ(effect, static_cast<DWORD>(DROPEFFECT_COPY));

    // Both effects are offered again, so the copy seen afterwards must have been chosen by Drop
    // itself.
    effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
    EXPECT_EQ(target->Drop(files.get(), 0, {}, &effect), S_OK);
    EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_COPY));
    ASSERT_TRUE(companion.WaitForExchanges(1));
    // The drop returned once the request was sent; the views are told when the answer is in.
    ASSERT_TRUE(WaitForBackgroundWork(10000));
    EXPECT_EQ(companion.Requests(),
              std::vector<std::wstring>{UploadRequest(L"/$/bk/", {L"C:\\x\\a.txt", L"C:\\x\\folder", longPath})});
    // The shell is notified first and the open view is refreshed after it. The notification names
    // the root itself, although the files went into the bucket bk below it.
    EXPECT_EQ(log, (std::vector<std::wstring>{L"updatedir", L"refresh"}));
    const std::vector<ShellNotification> ours = Ours();
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(ours[0].item1, rootBytes);
}

// The destination is the path of the folder, extended by the item when there is one: the bucket
// with no item gives /$/bk/, and the same bucket with the archive item gives /$/bk/archive/.
TEST_F(DropTest, PcFilesOnBackgroundsAndFolderItemsGoToThatPlace) {
    const struct {
        const char* name;
        S3NSEFolder* folder;
        LPCITEMIDLIST item;
        std::wstring dir;
    } cases[] = {
        {"a bucket's background", bucket.get(), nullptr, L"/$/bk/"},
        {"a folder item in a bucket", bucket.get(), archive.get(), L"/$/bk/archive/"},
        {"a folder's background", docs.get(), nullptr, L"/$/bk/docs/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew in each round, so Requests holds just the request of the current case.
        FakeCompanion companion;
        companion.Script(FakeReply::Answer(kOk));
        com_ptr<FakeDataObject> files = PcFiles({L"C:\\x\\a.txt"});
        com_ptr<S3DropTarget> target = Target(c.folder, c.item);
        DWORD effect = 0;
        target->DragEnter(files.get(), MK_LBUTTON, {}, &effect);
        EXPECT_EQ(target->Drop(files.get(), 0, {}, &effect), S_OK);
        EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_COPY));
        ASSERT_TRUE(companion.WaitForExchanges(1));
        EXPECT_EQ(companion.Requests(), std::vector<std::wstring>{UploadRequest(c.dir, {L"C:\\x\\a.txt"})});
    }
}

// Copying differs from uploading in what is announced. An upload announces the listing as changed
// and refreshes the view, while a copy sends one mkdir for the folder among the copied items.
// Files and folders are named alike in the request, without a closing slash.
TEST_F(DropTest, OwnItemsOnAFolderItemAreCopiedAndNewFoldersAnnounced) {
    FakeCompanion companion;
    companion.Script(FakeReply::Answer(kOk));
    S3DataObject* own = OwnItems({x.get(), old.get()});
    com_ptr<S3DropTarget> target = Target(bucket.get(), archive.get());
    DWORD effect = 0;
    ASSERT_EQ(target->DragEnter(own, MK_LBUTTON, {}, &effect), S_OK);
    ASSERT_EQ(effect, static_cast<DWORD>(DROPEFFECT_MOVE));

    EXPECT_EQ(target->Drop(own, 0, {}, &effect), S_OK);
    EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_MOVE));
    ASSERT_TRUE(companion.WaitForExchanges(1));
    // The drop returned once the request was sent; the views are told when the answer is in.
    ASSERT_TRUE(WaitForBackgroundWork(10000));
    EXPECT_EQ(companion.Requests(), std::vector<std::wstring>{CopyRequest(
                                        L"/$/bk/archive/", {L"/$/bk/docs/drop-x.txt", L"/$/bk/docs/drop-old"})});
    // The copied folder is announced in its new place; the file is not, and no view re-lists.
    EXPECT_EQ(log, std::vector<std::wstring>{L"mkdir"});
    const std::vector<ShellNotification> ours = Ours();
    ASSERT_EQ(ours.size(), 1u);
    // The identifier of old is a single item relative to its parent, so placing it after archive
    // instead of docs names the copy in its new place.
    EXPECT_EQ(ours[0].item1, Absolute({bucketItem.get(), archive.get(), old.get()}));
    EXPECT_EQ(windows.Refreshes(view), 0);
    // The drop leaves the mark: dropped S3 items are never downloaded.
    EXPECT_TRUE(own->m_bDownloaded);
}

// Every row must end with effect none, no request and an empty log, whatever the return value is.
// A drop on the root counts as nothing to do and returns S_OK, while the other rows return an
// error.
TEST_F(DropTest, DropsThatDoNothingOrFail) {
    S3DataObject* own = OwnItems({x.get()});
    com_ptr<FakeDataObject> files = PcFiles({L"C:\\x\\a.txt"});
    com_ptr<FakeDataObject> unreadable = PcFiles({L"C:\\x\\a.txt"});
    // The file list is still offered; only fetching it fails. The row expects E_INVALIDARG, so the
    // data object's own error code is not passed on by Drop.
    unreadable->FailGetData(E_OUTOFMEMORY);
    const struct {
        const char* name;
        S3NSEFolder* folder;
        LPCITEMIDLIST item;
        IDataObject* data;
        bool companion;
        HRESULT expected;
    } cases[] = {
        {"PC files on the root's background", root.get(), nullptr, files.get(), true, S_OK},
        {"own items on the root's background", root.get(), nullptr, own, true, S_OK},
        {"items dropped where they already are", docs.get(), nullptr, own, true, E_FAIL},
        {"data whose GetData fails", bucket.get(), nullptr, unreadable.get(), true, E_INVALIDARG},
        {"no companion", bucket.get(), nullptr, files.get(), false, LINK_E_OPEN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FakeCompanion> companion;
        // Held by pointer so that the last row can run with no fake companion at all. That row
        // then expects LINK_E_OPEN from the attempt to connect.
        if (c.companion) companion = std::make_unique<FakeCompanion>();
        com_ptr<S3DropTarget> target = Target(c.folder, c.item);
        DWORD effect = 0;
        target->DragEnter(c.data, MK_LBUTTON, {}, &effect);
        // Reset to a value other than none, because over the root DragEnter has already written
        // none and a Drop that left the effect alone would pass unnoticed.
        effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
        EXPECT_EQ(target->Drop(c.data, 0, {}, &effect), c.expected);
        EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_NONE));
        if (companion) {
            EXPECT_TRUE(companion->Requests().empty());
        }
    }
    EXPECT_TRUE(log.empty());
}

// Takes the route Explorer uses, asking the folder for its drop target. The inner block matters:
// the smart pointers release their objects at its end, and only then can the module's lock count
// be compared with the one from before.
TEST_F(DropTest, FolderBackgroundDropTargetComesFromCreateViewObject) {
    const long before = Module().LockCount();
    {
        com_ptr<IDropTarget> fromFolder;
        ASSERT_EQ(bucket->CreateViewObject(nullptr, IID_IDropTarget, fromFolder.put_void()), S_OK);
        com_ptr<FakeDataObject> files = PcFiles({L"C:\\x\\a.txt"});
        DWORD effect = 0;
        EXPECT_EQ(fromFolder->DragEnter(files.get(), MK_LBUTTON, {}, &effect), S_OK);
        EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_COPY));
        fromFolder->DragLeave();

        com_ptr<IDropTarget> atRoot;
        ASSERT_EQ(root->CreateViewObject(nullptr, IID_IDropTarget, atRoot.put_void()), S_OK);
        // The effect still holds the copy from the bucket when this call is made, so none must
        // have been written by the target at the root.
        EXPECT_EQ(atRoot->DragEnter(files.get(), MK_LBUTTON, {}, &effect), S_OK);
        EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_NONE));
        atRoot->DragLeave();
    }
    EXPECT_EQ(Module().LockCount(), before);
}

// Empty input is refused with different codes by the two kinds of drop: E_FAIL for a file list
// without files and E_INVALIDARG for a block with no item lists. An empty download counts as
// success.
TEST_F(DropTest, AnEmptyFileListOrAnEmptyBlockSendsNothing) {
    FakeCompanion companion;
    {
        com_ptr<FakeDataObject> none = PcFiles({});
        com_ptr<S3DropTarget> target = Target(bucket.get(), nullptr);
        DWORD effect = 0;
        target->DragEnter(none.get(), MK_LBUTTON, {}, &effect);
        EXPECT_EQ(target->Drop(none.get(), 0, {}, &effect), E_FAIL);
        EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_NONE));
    }
    unique_hglobal empty(BlockOf({0, 0, 0}));
    // The handle is only lent: unique_hglobal frees it at the end of the test, so the drop method
    // must not free it. A null item again means the background of the folder.
    EXPECT_EQ(bucket->_DoDrop_NSEDRAGDROP(static_cast<HGLOBAL>(empty.get()), DROPEFFECT_MOVE, nullptr), E_INVALIDARG);
    // A drag's transfer list is never empty; given one, the download asks for nothing.
    EXPECT_TRUE(DownloadToTemp({}));
    EXPECT_TRUE(companion.Requests().empty());
    // Checks more than the absence of a request: no connection may be opened and then given up
    // either.
    EXPECT_EQ(companion.AbandonedConnections(), 0u);
}

// A block is a run of identifier lists closed by an empty one, and each list here is a bucket
// followed by a child. The cases damage one well-formed block in sizes, ends or content. Each must
// be refused with E_INVALIDARG before a request goes out, so the walk has to check each size
// against the bytes that remain.
TEST_F(DropTest, TheDroppedBlockIsCheckedBeforeAnythingIsSent) {
    const std::vector<BYTE> good = ListOf({bucketItem.get(), x.get()});
    const std::vector<BYTE> end = {0, 0, 0};
    const std::vector<BYTE> wellFormed = Join({good, ListOf({bucketItem.get(), old.get()}), end});
    std::vector<BYTE> itemTooLong = wellFormed;
    // The second item starts right after the bucket item, at offset cb. Its size is stored low
    // byte first, so F0 7F reads as 0x7FF0, or 32752 bytes.
    itemTooLong[bucketItem->mkid.cb] = 0xF0;   // the file item claims more bytes than the block has
    itemTooLong[bucketItem->mkid.cb + 1] = 0x7F;
    std::vector<BYTE> sizeOne = wellFormed;
    // A size of one is smaller than the two-byte size field itself, so no real item can have it.
    sizeOne[0] = 1;
    sizeOne[1] = 0;
    const struct {
        const char* name;
        std::vector<BYTE> bytes;
    } cases[] = {
        {"cut inside an item", std::vector<BYTE>(wellFormed.begin(), wellFormed.begin() + good.size() / 2)},
        {"cut inside a list's end", std::vector<BYTE>(wellFormed.begin(), wellFormed.begin() + good.size() - 1)},
        {"without the closing empty list", Join({good})},
        {"the closing list cut short", Join({good, {0}})},
        {"an item larger than the block", itemTooLong},
        {"an item of size one", sizeOne},
        {"a single byte", {0}},
        {"a list of no item of the extension", Join({{4, 0, 0x42, 0x42}, end, end})},
    };
    FakeCompanion companion;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unique_hglobal block(BlockOf(c.bytes));
        ASSERT_TRUE(block);
        EXPECT_EQ(bucket->_DoDrop_NSEDRAGDROP(static_cast<HGLOBAL>(block.get()), DROPEFFECT_MOVE, archive.get()),
                  E_INVALIDARG);
    }
    // A missing block is told apart from a damaged one: E_POINTER instead of E_INVALIDARG.
    EXPECT_EQ(bucket->_DoDrop_NSEDRAGDROP(nullptr, DROPEFFECT_MOVE, archive.get()), E_POINTER);
    EXPECT_TRUE(companion.Requests().empty());

    // The same lists, well formed, are sent.
    companion.Script(FakeReply::Answer(kOk));
    unique_hglobal block(BlockOf(wellFormed));
    EXPECT_EQ(bucket->_DoDrop_NSEDRAGDROP(static_cast<HGLOBAL>(block.get()), DROPEFFECT_MOVE, archive.get()), S_OK);
    ASSERT_TRUE(companion.WaitForExchanges(1));
    // The source paths come from the lists in the block. These put both items directly under the
    // bucket, so the request says /$/bk/drop-x.txt and not /$/bk/docs/drop-x.txt.
    EXPECT_EQ(companion.Requests(),
              std::vector<std::wstring>{CopyRequest(L"/$/bk/archive/", {L"/$/bk/drop-x.txt", L"/$/bk/drop-old"})});
}

TEST_F(DropTest, OneItemAlreadyInTheFolderStopsTheWholeCopy) {
    FakeCompanion companion;
    // bk/archive/drop-x.txt is already in bk/archive; bk/docs/drop-old is not. The sibling
    // bk/archiveX is not inside bk/archive and would be copied.
    unique_pidl archiveX = MakeFolder(L"archiveX");
    const std::vector<BYTE> end = {0, 0, 0};
    // The item that may be copied comes first on purpose. A check made item by item while sending
    // would already have let it through before reaching the second one.
    unique_hglobal mixed(BlockOf(Join({ListOf({bucketItem.get(), folderItem.get(), old.get()}),
                                       ListOf({bucketItem.get(), archive.get(), x.get()}), end})));
    EXPECT_EQ(bucket->_DoDrop_NSEDRAGDROP(static_cast<HGLOBAL>(mixed.get()), DROPEFFECT_MOVE, archive.get()), E_FAIL);
    EXPECT_TRUE(companion.Requests().empty());

    companion.Script(FakeReply::Answer(kOk));
    // bk/archiveX begins with the text bk/archive, so a bare prefix comparison would refuse it.
    // The character after the prefix has to be the separator.
    unique_hglobal sibling(BlockOf(Join({ListOf({bucketItem.get(), archiveX.get()}), end})));
    EXPECT_EQ(bucket->_DoDrop_NSEDRAGDROP(static_cast<HGLOBAL>(sibling.get()), DROPEFFECT_MOVE, archive.get()), S_OK);
    ASSERT_TRUE(companion.WaitForExchanges(1));
    EXPECT_EQ(companion.Requests(), std::vector<std::wstring>{CopyRequest(L"/$/bk/archive/", {L"/$/bk/archiveX"})});
}

// A path is refused when it equals the folder, or when it continues with the separator and has no
// further separator after that. For b/docs, the rest x.txt gives true and sub/x.txt gives false,
// since a deeper item would really change place when copied up. In b/docsX the prefix is followed
// by X, and a/b/docs/x does not start with the folder. A lone closing slash leaves an empty rest
// and still counts as the folder.
TEST(IsDirectChildPath, RefusesOnlyTheFolderItselfAndItsDirectChildren) {
    const struct {
        const wchar_t* path;
        bool expected;
    } cases[] = {
        {L"b/docs", true},       {L"b/docs/x.txt", true},    {L"b/docs/sub/x.txt", false},
        {L"b/other/x.txt", false}, {L"b/docsX", false},      {L"b/docsX/x.txt", false},
        {L"b/doc", false},       {L"a/b/docs/x", false},     {L"b/docs/", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.path);
        EXPECT_EQ(IsDirectChildPath(c.path, L"b/docs", L'/'), c.expected);
    }
}
