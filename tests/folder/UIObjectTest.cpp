// GetUIObjectOf: which objects the folder hands out for a selection, what each is given, the
// checks on the selection, the diagnostics and the answer for every other interface.
#include "link/Background.h"
#include "folder/FolderFixture.h"

#include "support/FakeCompanion.h"
#include "support/MessageBoxAnswerer.h"
#include "support/TraceCatcher.h"
#include "trace/Bug.h"
#include "transfer/S3DataObject.h"
#include "module/ShellImageLists.h"

using namespace tarven;
using namespace tarven::test;

namespace {

// Checks around every test that the objects handed out are released: the module's lock count must
// be the same after the test as before it.
class UIObjectTest : public FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        // A data object an earlier test released may still be removing its staged copies.
        ASSERT_TRUE(WaitForBackgroundWork(20000));
        // Taken after the base SetUp and compared before the base TearDown, so whatever the
        // fixture itself keeps alive is in both numbers and cancels out.
        locksBefore = Module().LockCount();
        x = MakeFile(L"x.txt");
        y = MakeFile(L"y.txt");
        old = MakeFolder(L"old");
    }
    void TearDown() override {
        // Work still running could change the count, so it has to finish first. The test's own
        // local objects are already gone when TearDown runs.
        EXPECT_TRUE(WaitForBackgroundWork(20000));
        EXPECT_EQ(Module().LockCount(), locksBefore) << "an object was not released";
        FolderTest::TearDown();
    }

    // Asks the folder; on success checks that the caller holds the only reference.
    HRESULT Get(S3NSEFolder* folder, std::vector<LPCITEMIDLIST> selection, REFIID riid,
                com_ptr<IUnknown>* out = nullptr, HWND owner = nullptr) {
        // A value that is neither null nor a real object, so that the null check after a failure
        // proves that GetUIObjectOf cleared the pointer itself.
        void* object = reinterpret_cast<void*>(1);
        const HRESULT hr = folder->GetUIObjectOf(
            owner, static_cast<UINT>(selection.size()),
            selection.empty() ? nullptr : reinterpret_cast<PCUITEMID_CHILD_ARRAY>(selection.data()), riid,
            nullptr, &object);
        if (FAILED(hr)) {
            EXPECT_EQ(object, nullptr) << "a failure left something in out";
            return hr;
        }
        EXPECT_NE(object, nullptr);
        // The object comes back as the interface that was asked for. Each COM interface begins
        // with the methods of IUnknown, so the pointer can be used as one.
        auto* unknown = static_cast<IUnknown*>(object);
        // Release returns the count that remains, so adding one reference and dropping it again
        // reads the count without changing it: 1 becomes 2, then 1.
        unknown->AddRef();
        EXPECT_EQ(unknown->Release(), 1u) << "the caller should hold the only reference";
        // The reference received from the folder either passes to out or is dropped here. Keeping
        // it in neither case would show up as a changed lock count in TearDown.
        if (out) *out = com_ptr<IUnknown>(unknown);
        else unknown->Release();
        return hr;
    }

    // Asks for another interface and returns an empty pointer if there is no object or it refuses.
    // The result holds a reference of its own, so the object lives until both pointers are reset.
    template <class T>
    static com_ptr<T> As(const com_ptr<IUnknown>& object, REFIID riid) {
        com_ptr<T> typed;
        if (object) object->QueryInterface(riid, typed.put_void());
        return typed;
    }

    // An item the folder must not take for its own. It points into the fixture's rootBytes, so it
    // is borrowed and must not be freed.
    LPCITEMIDLIST Foreign() const { return reinterpret_cast<LPCITEMIDLIST>(rootBytes.data()); }

    long locksBefore = 0;
    unique_pidl x, y, old;
};

// Counts the top-level entries the menu adds to an empty popup, with command numbers from 1 to
// 100. Separators count as entries and a submenu counts once, so a new separator also changes the
// numbers the tests expect.
int MenuItems(IContextMenu* menu) {
    HMENU popup = CreatePopupMenu();
    menu->QueryContextMenu(popup, 0, 1, 100, CMF_NORMAL);
    const int count = GetMenuItemCount(popup);
    DestroyMenu(popup);
    return count;
}

}  // namespace

// Calls the folder directly, since Get always passes a valid out pointer.
TEST_F(UIObjectTest, ANullOutPointerIsRefused) {
    LPCITEMIDLIST selection[] = {x.get()};
    EXPECT_EQ(docs->GetUIObjectOf(nullptr, 1, reinterpret_cast<PCUITEMID_CHILD_ARRAY>(selection), IID_IContextMenu,
                                  nullptr, nullptr),
              E_POINTER);
}

TEST_F(UIObjectTest, AContextMenuForTheBackgroundOrAnySelection) {
    const struct {
        const char* name;
        S3NSEFolder* folder;
        std::vector<LPCITEMIDLIST> selection;
        // The number of entries as MenuItems counts them; an empty selection stands for the
        // folder's background.
        int items;
    } cases[] = {
        {"the view's background menu", docs.get(), {}, 7},
        {"the root's background", root.get(), {}, 7},
        {"a bucket", root.get(), {bucketItem.get()}, 15},
        {"files and a folder", docs.get(), {x.get(), y.get(), old.get()}, 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        com_ptr<IUnknown> object;
        ASSERT_EQ(Get(c.folder, c.selection, IID_IContextMenu, &object), S_OK);
        com_ptr<IContextMenu> menu = As<IContextMenu>(object, IID_IContextMenu);
        ASSERT_TRUE(menu);
        EXPECT_EQ(MenuItems(menu.get()), c.items);
    }
    // A selection that names nothing makes no menu.
    LPCITEMIDLIST hole[] = {nullptr};
    void* object = nullptr;
    EXPECT_EQ(docs->GetUIObjectOf(nullptr, 1, reinterpret_cast<PCUITEMID_CHILD_ARRAY>(hole), IID_IContextMenu,
                                  nullptr, &object),
              E_INVALIDARG);
    // A count of two without an array is refused as well, although a count of zero without one is
    // a valid request for the background menu.
    EXPECT_EQ(docs->GetUIObjectOf(nullptr, 2, nullptr, IID_IContextMenu, nullptr, &object), E_INVALIDARG);
    EXPECT_EQ(object, nullptr);
}

TEST_F(UIObjectTest, ADataObjectCarriesTheSelectionAndDownloadsWhenDropped) {
    com_ptr<IUnknown> object;
    ASSERT_EQ(Get(docs.get(), {x.get(), old.get()}, IID_IDataObject, &object), S_OK);
    com_ptr<IDataObject> data = As<IDataObject>(object, IID_IDataObject);
    ASSERT_TRUE(data);
    FORMATETC formats[] = {PrivateFormat(), FileListFormat()};
    // QueryGetData only asks whether a format is offered. It must not start the transfer, as the
    // pending flag checked below shows.
    for (FORMATETC& format : formats) EXPECT_EQ(data->QueryGetData(&format), S_OK);

    // Finds our own object behind the interface. The pointer is borrowed, as nothing here releases
    // it, and must not be used once data has been reset.
    S3DataObject* own = S3DataObject::FromDataObject(data.get());
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(own->m_bDownloadPending);
    ASSERT_NE(own->TransferList(), nullptr);
    ASSERT_EQ(own->TransferList()->size(), 2u);
    // The paths in the list start at the bucket, without the "/$/" that the requests put in front.
    EXPECT_EQ((*own->TransferList())[0].RemotePath, L"bk/docs/x.txt");
    EXPECT_EQ((*own->TransferList())[1].RemotePath, L"bk/docs/old");
    EXPECT_TRUE((*own->TransferList())[1].IsFolder);

    // The first drop place that asks for the data gets the items downloaded, once.
    own->m_bDownloaded = false;
    FakeCompanion companion;
    companion.Script(FakeReply::Answer(L"<Results><Summary>ok</Summary></Results>"));
    STGMEDIUM medium{};
    // Asking for the file list is what sets off the download: the companion gets S3ToPC and the
    // pending flag is cleared.
    ASSERT_EQ(data->GetData(&formats[1], &medium), S_OK);
    ReleaseStgMedium(&medium);
    ASSERT_TRUE(companion.WaitForExchanges(1));
    EXPECT_NE(companion.Requests()[0].find(L"<Command>S3ToPC</Command>"), std::wstring::npos);
    EXPECT_FALSE(own->m_bDownloadPending);
    // Kept as a copy, because the list belongs to the data object while the path is still needed
    // after its last release.
    const std::wstring staged = (*own->TransferList())[0].LocalPath;
    EXPECT_EQ(staged, own->StagingFolder() + L"x.txt");

    // object and data each hold a reference, so both must go before the staged copies are removed.
    // Left to the end of the test, they would outlive the companion, which is declared later and
    // so destroyed first.
    object.reset();
    data.reset();
    // The copies are removed in the background, off the releasing thread.
    EXPECT_TRUE(WaitForBackgroundWork(20000));
    // This value means that no attributes could be read, which is the case for a file that does
    // not exist.
    EXPECT_EQ(GetFileAttributesW(staged.c_str()), INVALID_FILE_ATTRIBUTES) << "staged copy left after the last release";
}

TEST_F(UIObjectTest, AnIconExtractorForTheFirstItemOnly) {
    const struct {
        const char* name;
        // The later items differ in kind from the first, so an extractor that looked at any other
        // item would give a different icon.
        std::vector<LPCITEMIDLIST> selection;
        int icon;
    } cases[] = {
        {"a file, then others", {x.get(), old.get(), bucketItem.get()}, IconFile},
        {"a bucket, then others", {bucketItem.get(), x.get(), old.get()}, IconBucket},
        {"a folder", {old.get()}, IconFolderClosed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        com_ptr<IUnknown> object;
        ASSERT_EQ(Get(docs.get(), c.selection, IID_IExtractIconW, &object), S_OK);
        com_ptr<IExtractIconW> extractor = As<IExtractIconW>(object, IID_IExtractIconW);
        ASSERT_TRUE(extractor);
        wchar_t location[MAX_PATH] = {};
        int index = -1;
        UINT flags = 0;
        EXPECT_EQ(extractor->GetIconLocation(0, location, MAX_PATH, &index, &flags), S_OK);
        EXPECT_EQ(index, c.icon);
    }
    // Only the wide extractor is served.
    EXPECT_EQ(Get(docs.get(), {x.get()}, IID_IExtractIconA), E_NOINTERFACE);
}

TEST_F(UIObjectTest, ItemObjectsNeedAnItemAndTheFirstMustBeOurs) {
    // IID_IQueryInfo is in this list although the folder does not serve it. Without an item it
    // gives E_INVALIDARG, with one E_NOINTERFACE, so the selection is checked before the interface
    // is turned down.
    const IID* itemInterfaces[] = {&IID_IDataObject, &IID_IExtractIconW, &IID_IDropTarget,
                                   &IID_INameSpaceTreeControlDropHandler, &IID_IQueryInfo};
    for (const IID* riid : itemInterfaces) {
        SCOPED_TRACE(testing::PrintToString(*riid));
        // Covers an empty selection; the direct call below covers a count of one with no array
        // behind it.
        EXPECT_EQ(Get(docs.get(), {}, *riid), E_INVALIDARG);
        void* object = nullptr;
        EXPECT_EQ(docs->GetUIObjectOf(nullptr, 1, nullptr, *riid, nullptr, &object), E_INVALIDARG);
    }
    // The shell's own item where ours belongs first (ours after it does not help).
    EXPECT_EQ(Get(docs.get(), {Foreign()}, IID_IDataObject), E_INVALIDARG);
    EXPECT_EQ(Get(docs.get(), {Foreign(), x.get()}, IID_IDataObject), E_INVALIDARG);
    EXPECT_EQ(Get(docs.get(), {Foreign()}, IID_IExtractIconW), E_INVALIDARG);
}

TEST_F(UIObjectTest, ADropTargetForExactlyOneItemDropsIntoThatItem) {
    // With two items it would not be clear which one receives the drop, so the request fails.
    EXPECT_EQ(Get(bucket.get(), {folderItem.get(), old.get()}, IID_IDropTarget), E_FAIL);

    com_ptr<IUnknown> object;
    ASSERT_EQ(Get(bucket.get(), {folderItem.get()}, IID_IDropTarget, &object), S_OK);
    com_ptr<IDropTarget> target = As<IDropTarget>(object, IID_IDropTarget);
    ASSERT_TRUE(target);

    // The bucket's own file "top.txt", dragged onto its folder "docs".
    unique_pidl top = MakeFile(L"top.txt");
    com_ptr<IUnknown> dragged;
    ASSERT_EQ(Get(bucket.get(), {top.get()}, IID_IDataObject, &dragged), S_OK);
    com_ptr<IDataObject> data = As<IDataObject>(dragged, IID_IDataObject);
    FakeCompanion companion;
    companion.Script(FakeReply::Answer(L"<Results><Summary>ok</Summary></Results>"));
    // Goes in as the effects the source allows and comes back as the one the target chose. The
    // same variable then goes on to Drop with whatever DragEnter left in it.
    DWORD effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
    ASSERT_EQ(target->DragEnter(data.get(), MK_LBUTTON, POINTL{}, &effect), S_OK);
    EXPECT_NE(effect, static_cast<DWORD>(DROPEFFECT_NONE));
    EXPECT_EQ(target->Drop(data.get(), MK_LBUTTON, POINTL{}, &effect), S_OK);
    // Drop returns S_OK while the transfer runs in the background, so the request can be read only
    // after the waits.
    EXPECT_TRUE(WaitForBackgroundWork(20000));
    ASSERT_TRUE(companion.WaitForExchanges(1));
    const std::wstring request = companion.Requests()[0];
    EXPECT_NE(request.find(L"<Command>S3ToS3</Command>"), std::wstring::npos) << testing::PrintToString(request);
    // The target must be the folder the drop target was made for, docs, and not the bucket whose
    // folder object was asked for it.
    EXPECT_NE(request.find(L"<CurrentDir>/$/bk/docs/</CurrentDir>"), std::wstring::npos)
        << testing::PrintToString(request);
    EXPECT_NE(request.find(L"<Name>/$/bk/top.txt</Name>"), std::wstring::npos) << testing::PrintToString(request);

    // Releases the objects while the companion is still there. At the end of the test it would be
    // destroyed before them, since locals go in reverse order of their declaration.
    target.reset();
    object.reset();
    data.reset();
    dragged.reset();
}

TEST_F(UIObjectTest, TheTreesDropHandlerIsAViewOfTheFolder) {
    com_ptr<IUnknown> object;
    ASSERT_EQ(Get(docs.get(), {x.get()}, IID_INameSpaceTreeControlDropHandler, &object), S_OK);
    com_ptr<IShellView> view;
    // The handler must also answer as a shell view; the drop handler's own methods are not called
    // here.
    EXPECT_EQ(object->QueryInterface(IID_IShellView, view.put_void()), S_OK);
}

TEST_F(UIObjectTest, InterfacesNobodyShouldAskForAreSaidAndRefused) {
    const struct {
        const char* name;
        const IID* riid;
        const wchar_t* text;
    } cases[] = {
        {"IDropSource", &IID_IDropSource, L"S3NSEFolder::GetUIObjectOf IID_IDropSource"},
        {"INameSpaceTreeControl", &__uuidof(INameSpaceTreeControl), L"S3NSEFolder::GetUIObjectOf INameSpaceTreeControl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays in place for both calls below, hence the two boxes expected from each row.
        MessageBoxAnswerer answerer(IDOK);
        EXPECT_EQ(Get(docs.get(), {x.get()}, *c.riid), E_NOINTERFACE);
        // The message also appears without an item, so it comes before the check on the selection.
        // That check then decides between E_INVALIDARG and E_NOINTERFACE.
        EXPECT_EQ(Get(docs.get(), {}, *c.riid), E_INVALIDARG);
        ASSERT_EQ(answerer.Answered().size(), 2u);
        for (const auto& box : answerer.Answered()) {
            EXPECT_EQ(box.text, c.text);
            EXPECT_EQ(box.caption, L"NSE");
        }
    }
}

TEST_F(UIObjectTest, AnUnknownInterfaceIsTracedAndRefused) {
    const IID* unknown[] = {&IID_IExtractIconA, &IID_IQueryInfo, &IID_IContextMenu2, &IID_IShellFolder};
    for (const IID* riid : unknown) {
        SCOPED_TRACE(testing::PrintToString(*riid));
        // A new catcher for each interface, so that the comparison at the end sees the lines of
        // this call alone.
        TraceCatcher traces;
        EXPECT_EQ(Get(docs.get(), {x.get(), y.get()}, *riid), E_NOINTERFACE);
        // The five lines naming the served interfaces are above the level the channel passes.
        std::wstring expected;
        // The prefix and the identifier are written by the trace channel's own functions, so only
        // the message is spelled out here. The numbers must equal those GetUIObjectOf gives with
        // this message; if they change there, change them here too.
        TraceChannel::WritePrefix(expected, 668, 481, 4000);
        expected += L"S3NSEFolder::GetUIObjectOf -- *** Unknown Interface Called *** ";
        TraceChannel::WriteGuidText(expected, *riid);
        // Compares the whole list, so a second line that got through would fail the test just as a
        // missing one would.
        EXPECT_EQ(traces.Texts(), std::vector<std::wstring>{expected});
    }
}
