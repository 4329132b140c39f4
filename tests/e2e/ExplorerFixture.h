// What every end-to-end test stands on: the extension registered once per program with regsvr32
// and the trace monitor (ProductEnvironment), and per test a fresh store served by the real
// companion and an Explorer of the test's own, ended by its process id (ExplorerTest).
#pragma once

#include "ExplorerHarness.h"

#include "companion/CompanionHarness.h"
#include "protocol/Guids.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace tarven::test {

inline constexpr wchar_t kRootName[] = L"Tarven S3";
inline constexpr wchar_t kPipeLine[] = L"CreatePipeAndListen hPipe: ";
inline constexpr DWORD kWindowMs = 30000;

inline std::wstring Quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

inline bool Contains(const std::vector<std::wstring>& names, const std::wstring& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Name, type and size of each row of the extension's list; the fourth column (Date modified)
// holds times of the test's own run.
inline std::vector<std::vector<std::wstring>> NameTypeSize(HWND list) {
    std::vector<std::vector<std::wstring>> rows = ListRows(list);
    for (auto& row : rows)
        if (row.size() > 3) row.resize(3);
    return rows;
}

// Once per program: the extension registered the way a user installs it, and the trace monitor.
class ProductEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

    static inline std::unique_ptr<TraceLog> s_trace;

private:
    std::unique_ptr<TempDir> m_work;
};

// Each test: a fresh store with two buckets, a folder and files; the companion serving it; and
// an Explorer of the test's own, ended by its process id.
class ExplorerTest : public ::testing::Test {
protected:
    void SetUp() override {
        MakeFolder(m_store / L"photos");
        MakeFolder(m_store / L"photos\\2024");
        WriteFileText(m_store / L"photos\\2024\\beach.jpg", std::string(3000, 'b'));
        WriteFileText(m_store / L"photos\\cover.png", std::string(1234, 'c'));
        MakeFolder(m_store / L"reports");
        WriteFileText(m_store / L"reports\\q1.txt", "first quarter\n");
        m_companion = std::make_unique<CompanionProcess>(m_store.Path(), m_settings / L"companion.ini",
                                                         std::vector<std::wstring>{L"--hidden"});
        ASSERT_TRUE(m_companion->WaitReady()) << "the companion's pipe";
    }
    void TearDown() override {
        // A fault in the extension ends Explorer (the prefix shows no crash dialog): every test
        // fails on it, whatever it checked.
        if (m_explorer) {
            EXPECT_TRUE(m_explorer->Running()) << "Explorer ended during the test";
            m_explorer->Stop();
        }
        m_companion.reset();
    }

    TraceLog& Traces() { return *ProductEnvironment::s_trace; }

    // Starts C:\windows\system32\explorer.exe itself ("wine explorer" goes through start.exe,
    // whose process id is not Explorer's) and waits for its main window.
    static HWND StartExplorerProcess(std::unique_ptr<ChildProcess>& process, const std::wstring& arguments = {}) {
        std::wstring line = L"C:\\windows\\system32\\explorer.exe";
        if (!arguments.empty()) line += L" " + arguments;
        process = std::make_unique<ChildProcess>(line);
        if (!process->Started()) return nullptr;
        HWND frame = nullptr;
        WaitUntil(
            [&] {
                const auto frames = TopWindows(process->Pid(), L"ExplorerWClass");
                frame = frames.empty() ? nullptr : frames.front();
                return frame != nullptr;
            },
            kWindowMs);
        return frame;
    }
    HWND StartExplorer(const std::wstring& arguments = {}) { return StartExplorerProcess(m_explorer, arguments); }

    // Explorer's trace lines from the index on, for a failure's message.
    std::string TraceSince(size_t index) {
        std::string text;
        const auto lines = Traces().LinesOf(ExplorerPid());
        for (size_t i = index; i < lines.size(); ++i) {
            for (wchar_t c : lines[i]) text += c < 0x80 ? static_cast<char>(c) : '?';
            text += '\n';
        }
        return text;
    }

    // The message boxes process pid shows, caption and text, for a failure's message.
    static std::string BoxesOf(DWORD pid) {
        std::string text;
        for (HWND box : TopWindows(pid, L"#32770")) {
            if (!IsWindowVisible(box)) continue;
            for (wchar_t c : WindowText(box) + L": " + ControlText(box, 0xFFFF) + L"\n")
                text += c < 0x80 ? static_cast<char>(c) : '?';
        }
        return text;
    }

    DWORD ExplorerPid() const { return m_explorer ? m_explorer->Pid() : 0; }

    // A junction folder on the extension: a system folder whose desktop.ini names the folder's
    // class, as a user makes one to open "Tarven S3" by a path. Its path has no blank (Wine's
    // Explorer gives up on a /root path with one).
    std::wstring MakeJunction() {
        const std::wstring folder = m_junctions / L"TarvenS3";
        MakeFolder(folder);
        const std::wstring clsid(kFolderClsidText);
        WriteFileText(folder + L"\\desktop.ini",
                      "[.ShellClassInfo]\r\nCLSID=" + Narrow(clsid) + "\r\nCLSID2=" + Narrow(clsid) + "\r\n");
        SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY);
        return folder;
    }
    static std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

    // The first list view inside the frame that shows this name.
    HWND ListShowing(HWND frame, const std::wstring& name, DWORD timeoutMs = kWindowMs) {
        HWND found = nullptr;
        WaitUntil(
            [&] {
                for (HWND list : Descendants(frame, L"SysListView32"))
                    if (Contains(ListNames(list), name)) {
                        found = list;
                        return true;
                    }
                return false;
            },
            timeoutMs);
        return found;
    }

    // The list of the extension's view in the frame once it shows name.
    HWND ViewShowing(HWND frame, const std::wstring& name, DWORD timeoutMs = kWindowMs) {
        HWND found = nullptr;
        WaitUntil(
            [&] {
                for (HWND view : Descendants(frame, L"TarvenViewClass"))
                    for (HWND list : Descendants(view, L"SysListView32"))
                        if (ListIndexOf(list, name) >= 0) {
                            found = list;
                            return true;
                        }
                return false;
            },
            timeoutMs);
        return found;
    }

    // Explorer on the Desktop, "Tarven S3" opened from the Desktop's list with a double click,
    // until the extension's view lists the bucket expected.
    HWND OpenRoot(HWND& frame, const std::wstring& expect = L"photos") { return OpenRootIn(m_explorer, frame, expect); }
    HWND OpenRootIn(std::unique_ptr<ChildProcess>& process, HWND& frame, const std::wstring& expect = L"photos") {
        frame = StartExplorerProcess(process);
        if (!frame) return nullptr;
        HWND desktop = ListShowing(frame, kRootName);
        if (!desktop) return nullptr;
        DoubleClickListItem(desktop, ListIndexOf(desktop, kRootName));
        return ViewShowing(frame, expect);
    }

    // Opens name in the view's list with a double click; the new view's list once it shows
    // expect.
    HWND Open(HWND frame, HWND list, const std::wstring& name, const std::wstring& expect) {
        if (!DoubleClickListItem(list, ListIndexOf(list, name))) return nullptr;
        HWND next = nullptr;
        WaitUntil([&] { return (next = ViewShowing(frame, expect, 0)) != nullptr && next != list; }, kWindowMs);
        return next != list ? next : nullptr;
    }

    static std::vector<std::wstring> Row(HWND list, const std::wstring& name) {
        for (auto& row : ListRows(list))
            if (!row.empty() && row[0] == name) return row;
        return {};
    }

    // A point of the list's background below its items.
    static POINT Background(HWND list) {
        RECT client{};
        GetClientRect(list, &client);
        POINT p{client.right / 2, client.bottom - 20};
        ClientToScreen(list, &p);
        return p;
    }

    POINT ItemPoint(HWND list, const std::wstring& name) {
        RECT r{};
        ListItemRect(list, ListIndexOf(list, name), r);
        return Middle(r);
    }

    TempDir m_store;
    TempDir m_settings;
    TempDir m_junctions;
    std::unique_ptr<CompanionProcess> m_companion;
    std::unique_ptr<ChildProcess> m_explorer;
};

// Two Explorer windows side by side: the extension's view of the bucket "photos" on the left,
// and on the right a second window: another view of the extension, or a Wine file window
// (Explorer on a folder of this computer).
class TwoWindowsTest : public ExplorerTest {
protected:
    void SetUp() override {
        ExplorerTest::SetUp();
        if (HasFatalFailure()) return;
        HWND root = OpenRoot(m_frame);
        ASSERT_NE(root, nullptr);
        m_bucket = Open(m_frame, root, L"photos", L"cover.png");
        ASSERT_NE(m_bucket, nullptr);
    }
    void TearDown() override {
        if (m_other) {
            EXPECT_TRUE(m_other->Running()) << "the second Explorer ended during the test";
            m_other->Stop();
        }
        ExplorerTest::TearDown();
    }

    // Puts the second window beside the first, so that each list is reachable with the pointer.
    void SideBySide(HWND other) {
        SetWindowPos(m_frame, nullptr, 0, 0, 630, 600, SWP_NOZORDER | SWP_NOACTIVATE);
        SetWindowPos(other, nullptr, 640, 0, 630, 600, SWP_NOZORDER | SWP_NOACTIVATE);
        WaitUntil(
            [&] {
                RECT a{}, b{};
                GetWindowRect(m_frame, &a);
                GetWindowRect(other, &b);
                return a.right <= b.left;
            },
            kWindowMs);
    }

    // The extension's view of photos/2024 in the second window.
    HWND OtherFolderView() {
        HWND frame = nullptr;
        HWND root = OpenRootIn(m_other, frame);
        if (!root) return nullptr;
        HWND bucket = Open(frame, root, L"photos", L"cover.png");
        if (!bucket) return nullptr;
        HWND folder = Open(frame, bucket, L"2024", L"beach.jpg");
        if (folder) SideBySide(frame);
        return folder;
    }

    // Explorer on a folder of this computer holding one file, in the second window.
    HWND FileWindow() {
        m_local = m_pc / L"local";  // no blank: Wine's Explorer gives up on a /root path with one
        MakeFolder(m_local);
        WriteFileText(m_local + L"\\upload-me.txt", "from this computer\n");
        HWND frame = StartExplorerProcess(m_other, L"/root," + m_local);
        if (!frame) return nullptr;
        HWND list = ListShowing(frame, L"upload-me.txt");
        if (list) SideBySide(frame);
        return list;
    }

    HWND m_frame = nullptr, m_bucket = nullptr;
    std::unique_ptr<ChildProcess> m_other;
    TempDir m_pc;
    std::wstring m_local;
};

}  // namespace tarven::test
