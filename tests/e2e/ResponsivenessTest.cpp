// Explorer keeps answering while the companion works: a large upload dropped from a file window,
// a large object dragged out, a large folder listed, and an upload that outlives the window it
// was dropped on. A thread of the test sends each window WM_NULL every 20 ms, the way a check for
// hung windows does, and every send must be answered within 2 s.
#include "ExplorerFixture.h"
#include "FileDropWindow.h"

#include "protocol/RefreshOpenViews.h"

#include <atomic>
#include <mutex>
#include <thread>

using namespace tarven;
using namespace tarven::test;

namespace {

constexpr uint64_t kLarge = 1ull << 30;

class Prober {
public:
    explicit Prober(std::vector<HWND> windows) : m_windows(std::move(windows)) {
        m_thread = std::thread([this] {
            while (!m_stop) {
                for (HWND window : m_windows) {
                    DWORD_PTR ignored = 0;
                    const ULONGLONG start = GetTickCount64();
                    const bool answered =
                        SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 2000, &ignored) != 0;
                    const ULONGLONG took = GetTickCount64() - start;
                    std::lock_guard<std::mutex> lock(m_lock);
                    ++m_probes;
                    if (took > m_longest) m_longest = took;
                    // A window that is gone (its Explorer closed) answers nothing: not a miss.
                    if (!answered && IsWindow(window)) ++m_missed;
                }
                Sleep(20);
            }
        });
    }
    ~Prober() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    std::string Report() {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::to_string(m_missed) + " of " + std::to_string(m_probes) + " probes unanswered, the longest took " +
               std::to_string(m_longest) + " ms";
    }
    size_t Missed() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_missed;
    }
    size_t Probes() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_probes;
    }

private:
    std::vector<HWND> m_windows;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    size_t m_probes = 0, m_missed = 0;
    ULONGLONG m_longest = 0;
    std::thread m_thread;
};

// A file of `size` bytes whose contents are zeros, made without writing them (sparse where the
// file system can).
bool MakeLargeFile(const std::wstring& path, uint64_t size) {
    unique_handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    return SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) && SetEndOfFile(file.get());
}

uint64_t SizeOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The directory store writes an upload under a partial name ("~tarven-....part") and renames it
// when it is whole.
bool UploadBegun(const std::wstring& folder, const std::wstring& name) {
    if (GetFileAttributesW((folder + L"\\" + name).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((folder + L"\\~tarven-*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return true;
}

class ResponsiveTest : public TwoWindowsTest {};

TEST_F(ResponsiveTest, ALargeUploadDroppedFromAFileWindowLeavesBothWindowsAnswering) {
    MakeFolder(m_pc / L"local");
    ASSERT_TRUE(MakeLargeFile(m_pc / L"local\\large.bin", kLarge));
    HWND files = FileWindow();
    ASSERT_NE(files, nullptr) << "the file window's list";
    ASSERT_TRUE(WaitUntil([&] { return ListIndexOf(files, L"large.bin") >= 0; }, kWindowMs));
    Prober prober({m_frame, GetAncestor(files, GA_ROOT)});
    MouseDrag(ItemPoint(files, L"large.bin"), Background(m_bucket));
    EXPECT_TRUE(WaitUntil([&] { return SizeOf(m_store / L"photos\\large.bin") == kLarge; }, 120000));
    EXPECT_TRUE(WaitUntil([&] { return ListIndexOf(m_bucket, L"large.bin") >= 0; }, kWindowMs))
        << "the view lists the upload once it is done";
    prober.Stop();
    EXPECT_EQ(prober.Missed(), 0u) << prober.Report();
    EXPECT_GT(prober.Probes(), 0u);
    EXPECT_EQ(Row(m_bucket, L"large.bin")[2], L"1,048,576 KB") << "listed with its full size";
}

TEST_F(ResponsiveTest, ALargeObjectDraggedOutIsDownloadedWhileItsWindowAnswers) {
    ASSERT_TRUE(MakeLargeFile(m_store / L"photos\\large.bin", kLarge));
    RefreshOpenViews(nullptr);
    ASSERT_TRUE(WaitUntil([&] { return ListIndexOf(m_bucket, L"large.bin") >= 0; }, kWindowMs));
    TempDir pc;
    SetWindowPos(m_frame, nullptr, 0, 0, 630, 600, SWP_NOZORDER | SWP_NOACTIVATE);
    FileDropWindow place(RECT{640, 0, 1270, 600}, pc.Path());
    ASSERT_NE(place.Window(), nullptr);
    Prober prober({m_frame});
    EXPECT_TRUE(MouseDrag(ItemPoint(m_bucket, L"large.bin"), POINT{950, 300})) << "the drag began";
    ASSERT_TRUE(WaitUntil([&] { return !place.Dropped().empty(); }, 120000)) << "no drop arrived";
    prober.Stop();
    EXPECT_EQ(prober.Missed(), 0u) << prober.Report();
    EXPECT_EQ(SizeOf(pc / L"large.bin"), kLarge) << "downloaded whole before the drop";
}

TEST_F(ExplorerTest, ALargeFolderListsWhileTheWindowAnswers) {
    // Enough files that reading them takes the companion a while; named so that the last one
    // sorts last.
    constexpr int kFiles = 5000;
    MakeFolder(m_store / L"many");
    for (int i = 0; i < kFiles; ++i) {
        wchar_t name[32] = {};
        swprintf(name, 32, L"many\\f%05d.txt", i);
        WriteFileText(m_store / name, "");
    }
    HWND frame = nullptr;
    HWND root = OpenRoot(frame);
    ASSERT_NE(root, nullptr);
    Prober prober({frame});
    HWND many = Open(frame, root, L"many", L"f00000.txt");
    ASSERT_NE(many, nullptr);
    EXPECT_TRUE(WaitUntil([&] { return ListIndexOf(many, L"f04999.txt") >= 0; }, 120000));
    prober.Stop();
    EXPECT_EQ(prober.Missed(), 0u) << prober.Report();
    EXPECT_EQ(static_cast<int>(SendMessageW(many, LVM_GETITEMCOUNT, 0, 0)), kFiles);
}

TEST_F(ResponsiveTest, AnUploadGoesOnWhenTheWindowItWasDroppedOnCloses) {
    MakeFolder(m_pc / L"local");
    ASSERT_TRUE(MakeLargeFile(m_pc / L"local\\large.bin", kLarge));
    HWND files = FileWindow();
    ASSERT_NE(files, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return ListIndexOf(files, L"large.bin") >= 0; }, kWindowMs));
    MouseDrag(ItemPoint(files, L"large.bin"), Background(m_bucket));
    // Closed as soon as the companion has the request (its partial file is there, or the upload
    // is already through): the work is the companion's own from then on.
    ASSERT_TRUE(WaitUntil([&] { return UploadBegun(m_store / L"photos", L"large.bin"); }, kWindowMs))
        << "the drop did not reach the companion";
    PostMessageW(m_frame, WM_CLOSE, 0, 0);
    EXPECT_TRUE(WaitUntil([&] { return SizeOf(m_store / L"photos\\large.bin") == kLarge; }, 120000))
        << "the object is whole";
    // Wine's explorer.exe ends with its last window; it must end cleanly, not by a fault.
    if (m_explorer && m_explorer->WaitExit(10000) != STILL_ACTIVE) {
        EXPECT_EQ(m_explorer->WaitExit(0), 0u) << "Explorer ended by a fault";
        m_explorer.reset();
    }
}

}  // namespace
