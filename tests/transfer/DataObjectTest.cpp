/*
 * Checks the data object that carries selected S3 items through clipboard and drag and drop,
 * together with its format enumerator and its drop source. The fixture stages one item as an empty
 * placeholder file, and the tests then ask for its formats as a drop place would. Two flags steer
 * the download: SetTransferList marks it pending, and m_bDownloaded says that nothing is left to
 * fetch. A scripted companion records the requests, so a test can tell whether a download happened
 * and how often. Staged files are removed on a background thread, so tests wait for that work
 * before they look at the disk or the module's lock count.
 */
#include "link/Background.h"
#include "module/S3Module.h"
#include "transfer/S3DataObject.h"
#include "transfer/S3DropSource.h"
#include "transfer/S3EnumFormat.h"
#include "transfer/StagingFolder.h"
#include "support/FakeCompanion.h"
#include "support/FakeDataObject.h"
#include "support/MessageBoxAnswerer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <cstring>

using namespace tarven;

namespace {

// Holds an initialised data object for the single file "dataobject-a.txt" in the bucket "bk".
// `transfers` is what _InitFromSelection filled in; a test passes it to SetTransferList or to a
// drop source when it wants a download.
class DataObjectTest : public testing::Test {
protected:
    void SetUp() override {
        test::EnsureModule();
        // A command an earlier test sent may still be ending on its thread, holding the module.
        ASSERT_TRUE(WaitForBackgroundWork(20000));
        // Read after the wait and before any object is made. A thread still ending would raise
        // this number, and the comparison in TearDown would then fail although nothing leaked.
        locksBefore = Module().LockCount();
        ItemRecord bucket{L"bk", L"", L"", L"", L"3"};
        ItemRecord file{L"dataobject-a.txt", L"", L"", L"5", L"2"};
        chain.reset(pm.Create(bucket));
        item.reset(pm.Create(file));
        S3DataObject* raw = nullptr;
        ASSERT_EQ(S3DataObject::Create(&raw), S_OK);
        data = com_ptr<S3DataObject>::copy(raw);
        LPCITEMIDLIST selection[] = {item.get()};
        // Also creates the placeholder on disk, so `staged` exists from here on without any
        // companion.
        ASSERT_EQ(data->_InitFromSelection(chain.get(), selection, 1, transfers), S_OK);
        staged = data->StagingFolder() + L"dataobject-a.txt";
    }
    void TearDown() override {
        // The order matters: the last release starts the removal, the wait lets it end, and only
        // then can the lock count be back at its starting value.
        data.reset();
        // The staged copies go on a thread of the extension's, which holds the module meanwhile.
        EXPECT_TRUE(WaitForBackgroundWork(20000));
        EXPECT_EQ(Module().LockCount(), locksBefore) << "an object was not released";
    }

    CPidlManager pm;
    unique_pidl chain, item;
    com_ptr<S3DataObject> data;
    std::vector<TransferRecord> transfers;
    std::wstring staged;   // the placeholder's path
    long locksBefore = 0;
};

// True for files and folders alike.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

TEST_F(DataObjectTest, OffersTheTwoFormatsByFormatAspectAndMedium) {
    EXPECT_EQ(data->Count(), 2);
    // A new object counts as downloaded until SetTransferList is called, which is why GetData can
    // hand out the file list below with no companion running.
    EXPECT_TRUE(data->m_bDownloaded);
    EXPECT_FALSE(data->m_bDownloadPending);
    DVTARGETDEVICE device{};
    device.tdSize = sizeof(device);
    // The medium matches when the wanted tymed shares a bit with the offered one: HGLOBAL |
    // ISTREAM (1 | 4) contains HGLOBAL and is accepted, ISTREAM alone (4) is not.
    const struct {
        FORMATETC format;
        HRESULT expected;
    } cases[] = {
        {PrivateFormat(), S_OK},
        {FileListFormat(), S_OK},
        {{Module().m_cfNSEDragDrop, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL | TYMED_ISTREAM}, S_OK},
        {{Module().m_cfNSEDragDrop, nullptr, DVASPECT_CONTENT, -1, TYMED_ISTREAM}, DV_E_FORMATETC},
        {{CF_HDROP, nullptr, DVASPECT_CONTENT, 0, TYMED_HGLOBAL}, S_OK},          // lindex not compared
        {{CF_HDROP, &device, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}, S_OK},         // nor the device
        {{CF_HDROP, nullptr, DVASPECT_THUMBNAIL, -1, TYMED_HGLOBAL}, DV_E_FORMATETC},
        {{CF_TEXT, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}, DV_E_FORMATETC},
    };
    // Taken by copy because QueryGetData and GetData want a pointer to a non-const FORMATETC.
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format.cfFormat << " tymed " << c.format.tymed);
        EXPECT_EQ(data->QueryGetData(&c.format), c.expected);
        STGMEDIUM medium{};
        // A marker value: if it is still there after a refused call, the object did not touch the
        // caller's medium.
        medium.tymed = 0xdead;
        const HRESULT hr = data->GetData(&c.format, &medium);
        EXPECT_EQ(hr, c.expected);
        if (SUCCEEDED(hr)) ReleaseStgMedium(&medium);
        else EXPECT_EQ(medium.tymed, 0xdeadu) << "medium written on failure";
    }
}

TEST_F(DataObjectTest, EveryGetDataIsAnIndependentCopy) {
    FORMATETC format = FileListFormat();
    STGMEDIUM first{}, second{};
    ASSERT_EQ(data->GetData(&format, &first), S_OK);
    ASSERT_EQ(data->GetData(&format, &second), S_OK);
    EXPECT_NE(first.hGlobal, second.hGlobal);
    // With no release object set, ReleaseStgMedium frees the block itself, so each receiver owns
    // its copy outright.
    EXPECT_EQ(first.pUnkForRelease, nullptr);
    // Has to hold before the comparison below, which reads the first block's size from both
    // blocks.
    ASSERT_EQ(GlobalSize(first.hGlobal), GlobalSize(second.hGlobal));
    EXPECT_EQ(std::memcmp(GlobalLock(first.hGlobal), GlobalLock(second.hGlobal), GlobalSize(first.hGlobal)), 0);
    GlobalUnlock(first.hGlobal);
    GlobalUnlock(second.hGlobal);
    wchar_t path[MAX_PATH];
    // Index 0xFFFFFFFF asks DragQueryFileW for the number of files instead of a name.
    ASSERT_EQ(DragQueryFileW(static_cast<HDROP>(first.hGlobal), 0xFFFFFFFF, nullptr, 0), 1u);
    DragQueryFileW(static_cast<HDROP>(first.hGlobal), 0, path, MAX_PATH);
    EXPECT_EQ(path, staged);
    ReleaseStgMedium(&first);
    ReleaseStgMedium(&second);
    // Releasing a medium frees only the list of paths; the files it names stay with the data
    // object.
    EXPECT_TRUE(Exists(staged)) << "placeholder";
}

TEST_F(DataObjectTest, SetDataKeepsTheShellsNotesButNotOverTheSelection) {
    const CLIPFORMAT effectFormat = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CFSTR_PREFERREDDROPEFFECT));
    // Returns a new global block holding one DWORD; the test owns it until a SetData call with
    // TRUE takes it over.
    auto block = [](DWORD value) {
        HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, sizeof(DWORD));
        *static_cast<DWORD*>(GlobalLock(g)) = value;
        GlobalUnlock(g);
        return g;
    };
    // Fetches the effect through GetData and writes `value` only on success, so check the result
    // before using the value.
    auto read = [&](DWORD* value) {
        FORMATETC f{effectFormat, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM m{};
        const HRESULT hr = data->GetData(&f, &m);
        if (SUCCEEDED(hr)) {
            *value = *static_cast<DWORD*>(GlobalLock(m.hGlobal));
            GlobalUnlock(m.hGlobal);
            ReleaseStgMedium(&m);
        }
        return hr;
    };
    FORMATETC effect{effectFormat, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    DWORD value = 0;
    EXPECT_EQ(read(&value), DV_E_FORMATETC);

    // Handed over, then replaced by a copy of the caller's block (which stays the caller's).
    STGMEDIUM handed{TYMED_HGLOBAL, {}, nullptr};
    handed.hGlobal = block(DROPEFFECT_MOVE);
    // TRUE passes ownership of the block to the data object, so the test must not release `handed`
    // afterwards.
    ASSERT_EQ(data->SetData(&effect, &handed, TRUE), S_OK);
    ASSERT_EQ(read(&value), S_OK);
    EXPECT_EQ(value, static_cast<DWORD>(DROPEFFECT_MOVE));
    STGMEDIUM lent{TYMED_HGLOBAL, {}, nullptr};
    lent.hGlobal = block(DROPEFFECT_COPY);
    ASSERT_EQ(data->SetData(&effect, &lent, FALSE), S_OK);
    // Freed before the value is read back, so the read succeeds only if SetData made its own copy.
    // The value changes from DROPEFFECT_MOVE to DROPEFFECT_COPY, which shows that the second call
    // replaced the first entry.
    ReleaseStgMedium(&lent);
    ASSERT_EQ(read(&value), S_OK);
    EXPECT_EQ(value, static_cast<DWORD>(DROPEFFECT_COPY));

    // The selection's own formats, other media and bad arguments are refused.
    FORMATETC fileList = FileListFormat();
    STGMEDIUM other{TYMED_HGLOBAL, {}, nullptr};
    other.hGlobal = block(0);
    // This and the next refused call pass FALSE, so the block stays the test's and is released
    // once at the end.
    EXPECT_EQ(data->SetData(&fileList, &other, FALSE), E_ACCESSDENIED);
    FORMATETC asFile{effectFormat, nullptr, DVASPECT_CONTENT, -1, TYMED_FILE};
    EXPECT_EQ(data->SetData(&asFile, &other, FALSE), DV_E_FORMATETC);
    EXPECT_EQ(data->SetData(&effect, nullptr, FALSE), E_INVALIDARG);
    ReleaseStgMedium(&other);
}

TEST_F(DataObjectTest, UnsupportedCalls) {
    FORMATETC in = FileListFormat(), out{};
    // A non-null start value shows that the call clears the pointer even though it fails; a caller
    // that frees ptd afterwards would otherwise free garbage.
    out.ptd = reinterpret_cast<DVTARGETDEVICE*>(1);
    EXPECT_EQ(data->GetCanonicalFormatEtc(&in, &out), E_NOTIMPL);
    EXPECT_EQ(out.ptd, nullptr);
    EXPECT_EQ(data->DAdvise(&in, 0, nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(data->DUnadvise(0), E_NOTIMPL);
    EXPECT_EQ(data->EnumDAdvise(nullptr), E_NOTIMPL);
    IEnumFORMATETC* e = nullptr;
    EXPECT_EQ(data->EnumFormatEtc(DATADIR_SET, &e), E_NOTIMPL);
    EXPECT_EQ(data->EnumFormatEtc(DATADIR_GET, nullptr), E_POINTER);
}

TEST_F(DataObjectTest, RecognisedOnlyThroughItsPrivateInterface) {
    IDataObject* asData = nullptr;
    ASSERT_EQ(data->QueryInterface(IID_IDataObject, reinterpret_cast<void**>(&asData)), S_OK);
    EXPECT_EQ(S3DataObject::FromDataObject(asData), data.get());
    // Gives back the reference from QueryInterface. The pointer from FromDataObject is only
    // compared, so if that function added a reference, the lock count in TearDown would show it.
    asData->Release();
    EXPECT_EQ(S3DataObject::FromDataObject(nullptr), nullptr);

    // Another component's data object (or a proxy for one of another process, which answers
    // only the interfaces COM can marshal) is never taken for ours, even with our formats.
    com_ptr<test::FakeDataObject> foreign = test::FakeDataObject::Make();
    foreign->Offer(Module().m_cfNSEDragDrop, test::BlockOf({0, 0, 0}));
    EXPECT_EQ(S3DataObject::FromDataObject(foreign.get()), nullptr);
}

// Each case gets a new enumerator, so none depends on the position another one left. The formats
// come in a fixed order, the private one first and CF_HDROP second.
TEST_F(DataObjectTest, FormatEnumerator) {
    const struct {
        const char* name;
        void (*run)(IEnumFORMATETC*);
    } cases[] = {
        {"Next(1) three times", [](IEnumFORMATETC* e) {
             FORMATETC f;
             // Starts at a value no call here can return, so the checks show that Next wrote the
             // count.
             ULONG n = 9;
             EXPECT_EQ(e->Next(1, &f, &n), S_OK);
             EXPECT_EQ(n, 1u);
             EXPECT_EQ(f.cfFormat, Module().m_cfNSEDragDrop);
             EXPECT_EQ(e->Next(1, &f, &n), S_OK);
             EXPECT_EQ(f.cfFormat, CF_HDROP);
             EXPECT_EQ(e->Next(1, &f, &n), S_FALSE);
             EXPECT_EQ(n, 0u);
         }},
        {"Next(5)", [](IEnumFORMATETC* e) {
             FORMATETC f[5];
             ULONG n = 0;
             // S_FALSE means fewer than asked for, not none: two of the five entries are filled
             // and the count says so.
             EXPECT_EQ(e->Next(5, f, &n), S_FALSE);
             EXPECT_EQ(n, 2u);
         }},
        {"Skip", [](IEnumFORMATETC* e) {
             EXPECT_EQ(e->Skip(2), S_OK);
             EXPECT_EQ(e->Reset(), S_OK);
             EXPECT_EQ(e->Skip(3), S_FALSE);
             EXPECT_EQ(e->Reset(), S_OK);
             // The largest ULONG would be -1 as a signed number. The skip has to stop at the end
             // of the list, which the failing Next below confirms.
             EXPECT_EQ(e->Skip(0xFFFFFFFF), S_FALSE);
             FORMATETC f;
             EXPECT_EQ(e->Next(1, &f, nullptr), S_FALSE);
             EXPECT_EQ(e->Reset(), S_OK);
             EXPECT_EQ(e->Next(1, &f, nullptr), S_OK);
             EXPECT_EQ(f.cfFormat, Module().m_cfNSEDragDrop);
         }},
        {"bad arguments", [](IEnumFORMATETC* e) {
             FORMATETC f;
             EXPECT_EQ(e->Next(0, &f, nullptr), E_INVALIDARG);
             EXPECT_EQ(e->Next(1, nullptr, nullptr), E_INVALIDARG);
             IEnumFORMATETC* clone = reinterpret_cast<IEnumFORMATETC*>(1);
             EXPECT_EQ(e->Clone(&clone), E_NOTIMPL);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        com_ptr<IEnumFORMATETC> e;
        ASSERT_EQ(data->EnumFormatEtc(DATADIR_GET, e.put()), S_OK);
        c.run(e.get());
    }
}

// An enumerator keeps its own copy of the target device and gives a further one to the caller, so
// neither depends on the lifetime of the structure passed to _Init.
TEST(EnumFormat, TargetDevicesAreDuplicatedForEachOwner) {
    test::EnsureModule();
    DVTARGETDEVICE device{};
    device.tdSize = sizeof(device);
    FORMATETC withDevice{CF_HDROP, &device, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    S3EnumFormat* raw = nullptr;
    ASSERT_EQ(S3EnumFormat::Create(&raw), S_OK);
    com_ptr<S3EnumFormat> e = com_ptr<S3EnumFormat>::copy(raw);
    ASSERT_EQ(e->_Init(&withDevice, 1), S_OK);
    FORMATETC out{};
    ASSERT_EQ(e->Next(1, &out, nullptr), S_OK);
    ASSERT_NE(out.ptd, nullptr);
    EXPECT_NE(out.ptd, &device);
    EXPECT_EQ(out.ptd->tdSize, sizeof(device));
    // Memory handed out by Next belongs to the caller and comes from the COM task allocator.
    CoTaskMemFree(out.ptd);
}

// The left button alone keeps the drag going: holding just the right one counts as a release.
// Escape cancels even while the left button is down.
TEST_F(DataObjectTest, DropSourceEndsTheDragAsTheButtonsSay) {
    S3DropSource* raw = nullptr;
    ASSERT_EQ(S3DropSource::Create(&raw), S_OK);
    com_ptr<S3DropSource> source = com_ptr<S3DropSource>::copy(raw);
    ASSERT_EQ(source->_Init(data.get(), transfers), S_OK);
    data->m_bDownloaded = true;   // over one of the extension's places: nothing to download

    EXPECT_EQ(source->GiveFeedback(DROPEFFECT_MOVE), DRAGDROP_S_USEDEFAULTCURSORS);
    EXPECT_EQ(source->QueryContinueDrag(TRUE, MK_LBUTTON), DRAGDROP_S_CANCEL);
    EXPECT_EQ(source->QueryContinueDrag(FALSE, MK_LBUTTON), S_OK);
    EXPECT_EQ(source->QueryContinueDrag(FALSE, MK_LBUTTON | MK_SHIFT), S_OK);
    EXPECT_EQ(source->QueryContinueDrag(FALSE, MK_RBUTTON), DRAGDROP_S_DROP);
    EXPECT_EQ(source->QueryContinueDrag(FALSE, 0), DRAGDROP_S_DROP);
    // The drop source remembers the effect last reported to it. After DROPEFFECT_NONE the same
    // release that was a drop above becomes a cancel.
    source->GiveFeedback(DROPEFFECT_NONE);
    EXPECT_EQ(source->QueryContinueDrag(FALSE, 0), DRAGDROP_S_CANCEL);
}

namespace {

// The download of the fixture's one item into the folder it is staged in.
std::wstring DownloadRequest(const S3DataObject& data) {
    // StagingFolder ends in a backslash, but the request names the folder without it. The item's
    // name is built from the fixture's chain and item: "bk" and "dataobject-a.txt" give
    // "/$/bk/dataobject-a.txt".
    std::wstring folder = data.StagingFolder();
    folder.pop_back();   // the trailing backslash
    return L"<TarvenNSE><Command>S3ToPC</Command><Details><Loc>PC</Loc><CurrentDir>" + folder +
           L"</CurrentDir></Details><Details><Loc>S3</Loc><Name>/$/bk/dataobject-a.txt</Name></Details></TarvenNSE>";
}
const wchar_t kOk[] = L"<Results><Summary>ok</Summary></Results>";

}  // namespace

TEST_F(DataObjectTest, HandedOutObjectDownloadsOnceWhenItsFileListIsFirstTaken) {
    test::FakeCompanion companion;
    // Just one answer is scripted, as the second GetData must not send a request.
    companion.Script(test::FakeReply::Answer(kOk));
    // The folder hands it out (to the clipboard, say): it never meets a drop source of ours, so
    // the first taker of the file list gets the items downloaded.
    data->SetTransferList(transfers);
    // SetTransferList sets both flags: the download is pending and not yet done.
    EXPECT_TRUE(data->m_bDownloadPending);
    EXPECT_FALSE(data->m_bDownloaded);

    FORMATETC format = FileListFormat();
    STGMEDIUM medium{};
    ASSERT_EQ(data->GetData(&format, &medium), S_OK);
    ReleaseStgMedium(&medium);
    EXPECT_EQ(companion.Requests(), (std::vector<std::wstring>{DownloadRequest(*data.get())}));
    // Success turns both flags round, and that is what keeps the next GetData from downloading
    // again.
    EXPECT_TRUE(data->m_bDownloaded);
    EXPECT_FALSE(data->m_bDownloadPending);

    ASSERT_EQ(data->GetData(&format, &medium), S_OK);
    ReleaseStgMedium(&medium);
    EXPECT_EQ(companion.Requests().size(), 1u) << "downloaded twice";
}

// A failed attempt leaves both flags as they were, so each later GetData tries again: first
// without a companion, then with one that refuses, then with one that succeeds.
TEST_F(DataObjectTest, FailedOrRefusedDownloadRefusesTheFileListAndIsTriedAgain) {
    data->SetTransferList(transfers);
    FORMATETC format = FileListFormat();
    STGMEDIUM medium{};

    // No companion at all: the placeholders are not handed out as if they were the items.
    EXPECT_EQ(data->GetData(&format, &medium), E_FAIL);
    EXPECT_EQ(medium.hGlobal, nullptr);
    EXPECT_FALSE(data->m_bDownloaded);
    EXPECT_TRUE(data->m_bDownloadPending);

    // The companion refuses: shown to the user, in a box the object's window owns, and still
    // not downloaded.
    {
        HWND frame = CreateWindowExW(0, L"STATIC", L"drag frame", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                                     nullptr, nullptr, nullptr);
        // The owner is a child window on purpose: the message box has to go to its top-level
        // window, not to the child.
        HWND child = CreateWindowExW(0, L"STATIC", L"", WS_CHILD, 0, 0, 10, 10, frame, nullptr, nullptr, nullptr);
        data->SetOwner(child);
        test::FakeCompanion companion;
        companion.Script(test::FakeReply::Answer(
            L"<Results><Summary>failed</Summary><ErrorDetails>No such key</ErrorDetails></Results>"));
        test::MessageBoxAnswerer answerer(IDOK, L"No such key");
        EXPECT_EQ(data->GetData(&format, &medium), E_FAIL);
        ASSERT_EQ(answerer.Answered().size(), 1u);
        EXPECT_EQ(answerer.Answered()[0].owner, frame) << "the top-level window of the object's owner";
        EXPECT_FALSE(data->m_bDownloaded);
        EXPECT_TRUE(data->m_bDownloadPending);
        // Cleared before the windows are destroyed, so the object keeps no handle to a dead window
        // for the next download.
        data->SetOwner(nullptr);
        DestroyWindow(frame);
    }

    // Next time it works.
    test::FakeCompanion companion;
    companion.Script(test::FakeReply::Answer(kOk));
    ASSERT_EQ(data->GetData(&format, &medium), S_OK);
    ReleaseStgMedium(&medium);
    EXPECT_EQ(companion.Requests().size(), 1u);
    EXPECT_TRUE(data->m_bDownloaded);
}

TEST_F(DataObjectTest, NoDownloadWithoutThePendingMarkOrWhileOverTheExtension) {
    // Nothing is scripted: the test relies on the list of requests staying empty to the end.
    test::FakeCompanion companion;
    // Gives the object something to fetch; without a transfer list an empty request list would
    // prove little.
    data->SetTransferList(transfers);
    FORMATETC format = PrivateFormat();
    STGMEDIUM medium{};
    // Created by the view's drag: never pending (the drop source downloads).
    data->m_bDownloaded = false;
    ASSERT_EQ(data->GetData(&format, &medium), S_OK);
    ReleaseStgMedium(&medium);
    // Handed out and over one of the extension's drop targets (an internal transfer), for
    // either format.
    data->m_bDownloadPending = true;
    data->m_bDownloaded = true;
    // m_bDownloaded outweighs the pending mark, for the private format here and for the file list
    // below.
    ASSERT_EQ(data->GetData(&format, &medium), S_OK);
    ReleaseStgMedium(&medium);
    FORMATETC fileList = FileListFormat();
    ASSERT_EQ(data->GetData(&fileList, &medium), S_OK);
    ReleaseStgMedium(&medium);
    // Handed out, but only its own format taken: nothing to download for that.
    data->m_bDownloaded = false;
    // Both flags now call for a download, so it is the format alone that prevents it.
    ASSERT_EQ(data->GetData(&format, &medium), S_OK);
    ReleaseStgMedium(&medium);
    EXPECT_TRUE(companion.Requests().empty());
}

TEST_F(DataObjectTest, DropSourceDownloadsBeforeADropOnThePC) {
    S3DropSource* raw = nullptr;
    ASSERT_EQ(S3DropSource::Create(&raw), S_OK);
    com_ptr<S3DropSource> source = com_ptr<S3DropSource>::copy(raw);
    ASSERT_EQ(source->_Init(data.get(), transfers), S_OK);
    data->m_bDownloaded = false;   // released outside the extension's windows
    // Without an effect that allows a drop, the release would count as a cancel and never reach
    // the download.
    source->GiveFeedback(DROPEFFECT_MOVE);

    // No companion: the drag ends without a drop.
    EXPECT_EQ(source->QueryContinueDrag(FALSE, 0), E_UNEXPECTED);

    test::FakeCompanion companion;
    companion.Script(test::FakeReply::Answer(kOk));
    // The failed attempt has not used up the drop source: the same object downloads on the next
    // call and then reports the drop.
    EXPECT_EQ(source->QueryContinueDrag(FALSE, 0), DRAGDROP_S_DROP);
    EXPECT_EQ(companion.Requests(), (std::vector<std::wstring>{DownloadRequest(*data.get())}));
    EXPECT_FALSE(data->m_bDownloaded) << "the drop source leaves the data object's flags alone";
}

TEST_F(DataObjectTest, StagesInAFolderOfItsOwnBelowTheUsersStagingFolderAndEmptiesItAtTheLastRelease) {
    const std::wstring root = StagingDirectory();
    ASSERT_FALSE(root.empty());
    const std::wstring folder = data->StagingFolder();
    // Checked first, as the comparison below reads root.size() characters of `folder`.
    ASSERT_GT(folder.size(), root.size());
    EXPECT_EQ(CompareStringOrdinal(folder.c_str(), static_cast<int>(root.size()), root.c_str(),
                                   static_cast<int>(root.size()), TRUE),
              CSTR_EQUAL)
        << "staged in " << testing::PrintToString(folder);
    // The root ends in a backslash itself, so the search starts behind it. With a root of 5
    // characters and a folder of 7, the first backslash found must be at index 6, the last
    // character.
    EXPECT_EQ(folder.find(L'\\', root.size()), folder.size() - 1) << "one level below the staging folder";
    EXPECT_NE(_wcsnicmp(folder.c_str(), L"C:\\Temp\\", 8), 0);
    // An empty answer means there is no objection to the folder.
    EXPECT_EQ(WhyNotStagingTarget(folder), L"");
    EXPECT_TRUE(Exists(staged));

    // The same item taken again (a second drag right after the first) is staged apart: the first
    // object's end takes nothing the second one still hands out.
    S3DataObject* raw = nullptr;
    ASSERT_EQ(S3DataObject::Create(&raw), S_OK);
    com_ptr<S3DataObject> second = com_ptr<S3DataObject>::copy(raw);
    LPCITEMIDLIST selection[] = {item.get()};
    std::vector<TransferRecord> secondTransfers;
    ASSERT_EQ(second->_InitFromSelection(chain.get(), selection, 1, secondTransfers), S_OK);
    ASSERT_NE(second->StagingFolder(), folder);
    EXPECT_EQ(secondTransfers[0].LocalPath, second->StagingFolder() + L"dataobject-a.txt") << "the item's own name";

    // What the download wrote (a folder's contents too) goes with the last reference, whoever
    // holds it last: a drop place copying in the background keeps the object until it is done.
    ASSERT_TRUE(CreateDirectoryW((folder + L"sub").c_str(), nullptr));
    // Read-only because DeleteFileW refuses such files: the clean-up has to clear the attribute
    // first, or the folder would stay behind.
    HANDLE file = CreateFileW((folder + L"sub\\deep.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_READONLY, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The file was opened without sharing, so an open handle would block its removal.
    CloseHandle(file);
    IDataObject* dropPlace = data.get();
    // A second reference, held as a drop place would hold it, so the reset below is not the last
    // release.
    dropPlace->AddRef();
    data.reset();
    EXPECT_TRUE(Exists(staged)) << "still held by the drop place";
    dropPlace->Release();
    // Removed in the background, off the releasing thread.
    EXPECT_TRUE(WaitForBackgroundWork(20000));
    EXPECT_FALSE(Exists(folder)) << "left behind after the last release";

    // The first object's clean-up has finished by now, so a placeholder that still exists shows
    // that the two folders are independent.
    EXPECT_TRUE(Exists(secondTransfers[0].LocalPath)) << "the other object's placeholder";
    // Copied out first, because the path cannot be asked for once the object is gone.
    const std::wstring secondFolder = second->StagingFolder();
    second.reset();
    EXPECT_TRUE(WaitForBackgroundWork(20000));
    EXPECT_FALSE(Exists(secondFolder));
}
