// Renaming with F2 and the clipboard's keys in Wine's Explorer: what the store holds afterwards.
#include "S3Account.h"   // first: winsock2.h before windows.h

#include "ExplorerFixture.h"

#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

using namespace tarven;
using namespace tarven::test;

namespace {

// The label edit the list opened, once it is there.
HWND WaitForLabelEdit(HWND list) {
    HWND edit = nullptr;
    WaitUntil([&] { return (edit = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETEDITCONTROL, 0, 0))) != nullptr; },
              kWindowMs);
    return edit;
}

size_t FilesIn(const std::wstring& folder) {
    size_t count = 0;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ++count;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return count;
}

// The file list a PC folder's Copy leaves on the clipboard.
bool PutFileListOnClipboard(const std::wstring& path) {
    const size_t bytes = sizeof(DROPFILES) + (path.size() + 2) * sizeof(wchar_t);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    if (!block) return false;
    auto* drop = static_cast<DROPFILES*>(GlobalLock(block));
    drop->pFiles = sizeof(DROPFILES);
    drop->fWide = TRUE;
    std::memcpy(reinterpret_cast<BYTE*>(drop) + sizeof(DROPFILES), path.c_str(), path.size() * sizeof(wchar_t));
    GlobalUnlock(block);
    if (!OpenClipboard(nullptr)) return false;
    EmptyClipboard();
    const bool set = SetClipboardData(CF_HDROP, block) != nullptr;
    CloseClipboard();
    return set;
}

class RenameAndClipboard : public ExplorerTest {
protected:
    // The view of a bucket, opened from the root.
    HWND OpenBucket(HWND& frame, const std::wstring& bucket, const std::wstring& expect) {
        HWND root = OpenRoot(frame, bucket);
        if (!root) return nullptr;
        return Open(frame, root, bucket, expect);
    }
    // The row clicked (selected and focused), the list ready for keys.
    void Select(HWND list, const std::wstring& name) {
        SetForegroundWindow(GetAncestor(list, GA_ROOT));
        MouseClick(ItemPoint(list, name));
        WaitUntil([&] { return SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0) == 1; }, kWindowMs);
    }
    // F2 on the row, the new name typed, Enter.
    bool RenameWithF2(HWND list, const std::wstring& name, const std::wstring& newName) {
        Select(list, name);
        KeyPress(VK_F2);
        HWND edit = WaitForLabelEdit(list);
        if (!edit) return false;
        SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(newName.c_str()));
        KeyPress(VK_RETURN);
        return true;
    }
};

}  // namespace

TEST_F(RenameAndClipboard, F2RenamesAFileAndItsContentGoesWithIt) {
    HWND frame = nullptr;
    HWND reports = OpenBucket(frame, L"reports", L"q1.txt");
    ASSERT_NE(reports, nullptr);
    ASSERT_TRUE(RenameWithF2(reports, L"q1.txt", L"q1 final.txt")) << "no label edit opened";
    EXPECT_TRUE(WaitUntil([&] { return FileExists(m_store / L"reports\\q1 final.txt"); }, 60000));
    EXPECT_FALSE(FileExists(m_store / L"reports\\q1.txt"));
    EXPECT_EQ(ReadFileText(m_store / L"reports\\q1 final.txt"), "first quarter\n");
    // The view shows the new name, selected.
    EXPECT_TRUE(WaitUntil([&] { return ListIndexOf(reports, L"q1 final.txt") >= 0; }, kWindowMs));
    EXPECT_LT(ListIndexOf(reports, L"q1.txt"), 0);
}

TEST_F(RenameAndClipboard, AFolderOfAThousandFilesIsRenamedWhole) {
    MakeFolder(m_store / L"photos\\big");
    for (int i = 0; i < 1000; ++i) WriteFileText(m_store / (L"photos\\big\\f" + std::to_wstring(i) + L".txt"), "x");
    HWND frame = nullptr;
    HWND photos = OpenBucket(frame, L"photos", L"big");
    ASSERT_NE(photos, nullptr);
    ASSERT_TRUE(RenameWithF2(photos, L"big", L"bigger")) << "no label edit opened";
    EXPECT_TRUE(WaitUntil([&] { return FilesIn(m_store / L"photos\\bigger") == 1000; }, 120000))
        << FilesIn(m_store / L"photos\\bigger") << " files under the new name";
    EXPECT_FALSE(FolderExists(m_store / L"photos\\big"));
}

TEST_F(RenameAndClipboard, CopyInTheViewGivesAPCPlaceTheObjectsBytes) {
    HWND frame = nullptr;
    HWND reports = OpenBucket(frame, L"reports", L"q1.txt");
    ASSERT_NE(reports, nullptr);
    Select(reports, L"q1.txt");
    ControlKeyPress('C');
    ASSERT_TRUE(WaitUntil([] { return IsClipboardFormatAvailable(CF_HDROP) != FALSE; }, kWindowMs));

    // What a PC folder's Paste reads: the file list, which names the downloaded file.
    ASSERT_GE(OleInitialize(nullptr), 0);
    std::wstring path;
    {
        com_ptr<IDataObject> data;
        ASSERT_EQ(OleGetClipboard(data.put()), S_OK);
        FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM medium{};
        ASSERT_EQ(data->GetData(&format, &medium), S_OK);
        wchar_t name[MAX_PATH] = {};
        ASSERT_EQ(DragQueryFileW(static_cast<HDROP>(medium.hGlobal), 0xFFFFFFFF, nullptr, 0), 1u);
        DragQueryFileW(static_cast<HDROP>(medium.hGlobal), 0, name, MAX_PATH);
        path = name;
        ReleaseStgMedium(&medium);
    }
    OleUninitialize();
    EXPECT_EQ(ReadFileText(path), "first quarter\n") << Narrow(path);
}

TEST_F(RenameAndClipboard, APCFileOnTheClipboardIsUploadedByPaste) {
    TempDir pc;
    WriteFileText(pc / L"notes.txt", "from the PC");
    HWND frame = nullptr;
    HWND reports = OpenBucket(frame, L"reports", L"q1.txt");
    ASSERT_NE(reports, nullptr);
    ASSERT_TRUE(PutFileListOnClipboard(pc / L"notes.txt"));
    Select(reports, L"q1.txt");
    ControlKeyPress('V');
    EXPECT_TRUE(WaitUntil([&] { return ReadFileText(m_store / L"reports\\notes.txt") == "from the PC"; }, 60000));
    EXPECT_TRUE(FileExists(pc / L"notes.txt"));   // a paste of a copy leaves the PC's file
}

TEST_F(RenameAndClipboard, CutAndPasteMovesAFileToAnotherBucket) {
    HWND frame = nullptr;
    HWND reports = OpenBucket(frame, L"reports", L"q1.txt");
    ASSERT_NE(reports, nullptr);
    Select(reports, L"q1.txt");
    ControlKeyPress('X');
    ASSERT_TRUE(WaitUntil([] { return IsClipboardFormatAvailable(CF_HDROP) != FALSE; }, kWindowMs));

    // Up to the root, into photos, and paste there.
    SetForegroundWindow(frame);
    KeyPress(VK_BACK);
    HWND root = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (root = ViewShowing(frame, L"photos", 0)) != nullptr && root != reports; }, kWindowMs));
    HWND photos = Open(frame, root, L"photos", L"cover.png");
    ASSERT_NE(photos, nullptr);
    Select(photos, L"cover.png");
    ControlKeyPress('V');
    EXPECT_TRUE(WaitUntil([&] { return FileExists(m_store / L"photos\\q1.txt") && !FileExists(m_store / L"reports\\q1.txt"); },
                          60000));
    EXPECT_EQ(ReadFileText(m_store / L"photos\\q1.txt"), "first quarter\n");
    // A moved item is no longer offered for a second paste.
    EXPECT_TRUE(WaitUntil([] { return IsClipboardFormatAvailable(CF_HDROP) == FALSE; }, kWindowMs));
}

namespace {

// The same rename on the S3 tests' RADOS Gateway: a bucket of the test's own, the companion on it.
class S3Rename : public RenameAndClipboard {
protected:
    void SetUp() override {
        REQUIRE_LOCAL_S3();
        ASSERT_EQ(m_account.Start(L"e2e-rename", m_settings / L"companion.ini", m_companion), "");
    }
    S3Account m_account;
};

}  // namespace

TEST_F(S3Rename, AFolderOfAThousandObjectsEndsWhollyUnderItsNewName) {
    const std::wstring bucket = m_account.Bucket();
    // Filled by eight clients side by side: one by one takes a minute on the gateway.
    std::atomic<int> next{0}, failed{0};
    std::vector<std::thread> fillers;
    for (int t = 0; t < 8; ++t)
        fillers.emplace_back([&] {
            s3::S3Client client;
            const auto& server = s3::test::Server();
            if (!client.Init(s3::test::LocalConfig(server.endpoint), server.credentials).ok()) return void(++failed);
            for (int i; (i = next++) < 1000;)
                if (!client.PutObject(bucket, L"big/f" + std::to_wstring(i) + L".txt", "x").ok()) ++failed;
        });
    for (auto& filler : fillers) filler.join();
    ASSERT_EQ(failed.load(), 0);
    HWND frame = nullptr;
    HWND view = OpenBucket(frame, bucket, L"big");
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(RenameWithF2(view, L"big", L"bigger")) << "no label edit opened";
    // Every object under the new prefix, and nothing made up on the way (no folder marker the
    // old folder did not have either).
    auto under = [&](const std::wstring& prefix) { return m_account.Keys(prefix); };
    // The originals go in batches once their copies are there: the end is both at once.
    EXPECT_TRUE(WaitUntil([&] { return under(L"bigger/").size() >= 1000 && under(L"big/").empty(); }, 180000))
        << under(L"bigger/").size() << " objects under the new name, " << under(L"big/").size() << " under the old";
    std::vector<std::wstring> odd;
    for (const auto& key : under(L"bigger/"))
        if (key.size() < 12 || key.compare(0, 8, L"bigger/f") != 0) odd.push_back(key);
    EXPECT_TRUE(odd.empty()) << Narrow(odd.empty() ? L"" : odd.front()) << " and " << odd.size() << " more";
    EXPECT_TRUE(m_account.Keys(L"big/").empty());
    EXPECT_TRUE(WaitUntil([&] { return ListIndexOf(view, L"bigger") >= 0; }, kWindowMs));
}
