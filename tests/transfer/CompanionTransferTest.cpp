// Upload, copy inside S3 and download through the staging directory, end to end: the drop
// target and the data object against the real TarvenCompanion.exe serving a temporary directory
// store, checked on disk.
#include "link/Background.h"
#include "folder/FolderFixture.h"
#include "folder/RealCompanion.h"

#include "support/FakeDataObject.h"
#include "support/MessageBoxAnswerer.h"
#include "transfer/S3DataObject.h"
#include "transfer/S3DropTarget.h"

using namespace tarven;
using namespace tarven::test;

namespace {

class CompanionTransfer : public FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        for (const wchar_t* folder : {L"bk", L"bk\\docs", L"bk\\docs\\tarven-it-sub", L"other"})
            RealCompanion::AddFolder(companion.StorePath(folder));
        RealCompanion::AddFile(companion.StorePath(L"bk\\docs\\tarven-it-a.txt"), "contents of a");
        RealCompanion::AddFile(companion.StorePath(L"bk\\docs\\tarven-it-sub\\inner.txt"), "inner");
        RealCompanion::AddFile(companion.PcPath(L"one.txt"), "first PC file");
        RealCompanion::AddFile(companion.PcPath(L"two.bin"), std::string("second\0file", 11));
        ASSERT_TRUE(companion.Start()) << "the companion did not start serving";
        fileA = MakeFile(L"tarven-it-a.txt", L"13");
        sub = MakeFolder(L"tarven-it-sub");
        otherBucket = MakeBucket(L"other");
    }
    void TearDown() override {
        data.reset();   // and with it what it staged
        FolderTest::TearDown();
    }

    std::wstring Store(const wchar_t* relative) const { return companion.StorePath(relative); }

    static com_ptr<S3DropTarget> Target(S3NSEFolder* folder, LPCITEMIDLIST item) {
        S3DropTarget* raw = nullptr;
        EXPECT_EQ(S3DropTarget::Create(&raw), S_OK);
        com_ptr<S3DropTarget> target = com_ptr<S3DropTarget>::copy(raw);
        EXPECT_EQ(target->_Init(folder, item), S_OK);
        return target;
    }
    // A data object of items of bk/docs, made and handed out the way the folder does it.
    S3DataObject* Items(std::vector<LPCITEMIDLIST> selection) {
        S3DataObject* raw = nullptr;
        EXPECT_EQ(S3DataObject::Create(&raw), S_OK);
        data = com_ptr<S3DataObject>::copy(raw);
        std::vector<TransferRecord> transfers;
        EXPECT_EQ(data->_InitFromSelection(docs->Chain(), selection.data(), static_cast<UINT>(selection.size()),
                                           transfers),
                  S_OK);
        data->SetTransferList(transfers);
        data->m_bDownloadPending = true;
        return data.get();
    }
    static HRESULT DragAndDrop(IDropTarget* target, IDataObject* dropped, DWORD* effect) {
        HRESULT hr = target->DragEnter(dropped, MK_LBUTTON, {}, effect);
        if (FAILED(hr)) return hr;
        hr = target->Drop(dropped, 0, {}, effect);
        // Drop returns once the companion has the request; the work goes on in the background.
        EXPECT_TRUE(WaitForBackgroundWork(60000));
        return hr;
    }

    RealCompanion companion;
    unique_pidl fileA, sub, otherBucket;
    com_ptr<S3DataObject> data;
};

}  // namespace

TEST_F(CompanionTransfer, TwoPcFilesDroppedOnABucketArriveInIt) {
    MessageBoxAnswerer answerer(IDOK);   // nothing should be shown
    auto files = FakeDataObject::Make();
    files->Offer(CF_HDROP, DropFilesBlock({companion.PcPath(L"one.txt"), companion.PcPath(L"two.bin")}));
    com_ptr<S3DropTarget> target = Target(root.get(), otherBucket.get());
    DWORD effect = 0;
    EXPECT_EQ(DragAndDrop(target.get(), files.get(), &effect), S_OK);
    EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_COPY));
    EXPECT_EQ(RealCompanion::Content(Store(L"other\\one.txt")), "first PC file");
    EXPECT_EQ(RealCompanion::Content(Store(L"other\\two.bin")), std::string("second\0file", 11));
    EXPECT_TRUE(RealCompanion::IsFile(companion.PcPath(L"one.txt"))) << "an upload keeps the PC file";
    EXPECT_TRUE(answerer.Answered().empty());
}

TEST_F(CompanionTransfer, S3ItemsDroppedOnAnotherFolderAreCopiedThere) {
    MessageBoxAnswerer answerer(IDOK);
    S3DataObject* items = Items({fileA.get(), sub.get()});
    com_ptr<S3DropTarget> target = Target(root.get(), otherBucket.get());
    DWORD effect = 0;
    EXPECT_EQ(DragAndDrop(target.get(), items, &effect), S_OK);
    EXPECT_EQ(effect, static_cast<DWORD>(DROPEFFECT_MOVE));
    EXPECT_EQ(RealCompanion::Content(Store(L"other\\tarven-it-a.txt")), "contents of a");
    EXPECT_EQ(RealCompanion::Content(Store(L"other\\tarven-it-sub\\inner.txt")), "inner");
    // A copy: the originals stay, and nothing went through the staging directory.
    EXPECT_TRUE(RealCompanion::IsFile(Store(L"bk\\docs\\tarven-it-a.txt")));
    EXPECT_TRUE(RealCompanion::IsFile(Store(L"bk\\docs\\tarven-it-sub\\inner.txt")));
    EXPECT_EQ(RealCompanion::Content(items->StagingFolder() + L"tarven-it-a.txt"), "") << "the placeholder stays empty";
    EXPECT_TRUE(answerer.Answered().empty());
}

TEST_F(CompanionTransfer, ItemsFetchedAfterLeavingAnExtensionPlaceAreDownloadedIntoTheStagingDirectory) {
    MessageBoxAnswerer answerer(IDOK);
    S3DataObject* items = Items({fileA.get(), sub.get()});
    // The placeholders are there, empty, before anything is fetched.
    const std::wstring staging = items->StagingFolder();
    EXPECT_EQ(RealCompanion::Content(staging + L"tarven-it-a.txt"), "");
    EXPECT_TRUE(RealCompanion::IsFolder(staging + L"tarven-it-sub"));

    // The drag passes over one of the extension's places and leaves it for the PC.
    com_ptr<S3DropTarget> target = Target(bucket.get(), nullptr);
    DWORD effect = 0;
    target->DragEnter(items, MK_LBUTTON, {}, &effect);
    target->DragLeave();

    FORMATETC format = FileListFormat();
    STGMEDIUM medium{};
    ASSERT_EQ(items->GetData(&format, &medium), S_OK);
    const HDROP drop = static_cast<HDROP>(medium.hGlobal);
    ASSERT_EQ(DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0), 2u);
    wchar_t first[MAX_PATH] = {}, second[MAX_PATH] = {};
    DragQueryFileW(drop, 0, first, MAX_PATH);
    DragQueryFileW(drop, 1, second, MAX_PATH);
    ReleaseStgMedium(&medium);
    EXPECT_EQ(first, staging + L"tarven-it-a.txt");
    EXPECT_EQ(second, staging + L"tarven-it-sub");
    // The files the drop place receives hold the items' contents.
    EXPECT_EQ(RealCompanion::Content(first), "contents of a");
    EXPECT_EQ(RealCompanion::Content(std::wstring(second) + L"\\inner.txt"), "inner");
    EXPECT_TRUE(items->m_bDownloaded);
    EXPECT_TRUE(answerer.Answered().empty());

    // Once the drop place has let go, the staged copies go.
    data.reset();
    EXPECT_TRUE(WaitForBackgroundWork(20000));
    EXPECT_FALSE(RealCompanion::IsFile(staging + L"tarven-it-a.txt"));
    EXPECT_FALSE(RealCompanion::IsFolder(staging));
}
