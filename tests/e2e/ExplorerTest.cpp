// The product in Wine's own explorer.exe: TarvenNSE.dll registered with regsvr32 in this
// program's own prefix, the real companion on a temporary directory store, the real trace
// monitor writing into a file, and Explorer read from outside through its windows.
#include "ExplorerHarness.h"

#include "companion/CompanionHarness.h"
#include "module/Guids.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace tarven;
using namespace tarven::test;

namespace {

constexpr wchar_t kRootName[] = L"Tarven S3";
constexpr wchar_t kPipeLine[] = L"CreatePipeAndListen hPipe: ";
constexpr DWORD kWindowMs = 30000;

std::wstring Quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

bool Contains(const std::vector<std::wstring>& names, const std::wstring& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Once per program: the extension registered the way a user installs it, the trace monitor, and
// a folder that opens Explorer straight on "Tarven S3" (a desktop.ini naming the folder's class,
// marked system; Wine's Explorer does not take "/root,::{class}").
class ProductEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const std::wstring dll = BinDir() + L"\\TarvenNSE.dll";
        ASSERT_EQ(RunToEnd(L"regsvr32.exe /s " + Quoted(dll), 60000), 0u) << "regsvr32 of the built DLL";
        m_work = std::make_unique<TempDir>();
        // No blank in the folder's name: Wine 8's Explorer ends at once on "/root,<path>" when the
        // path holds a blank, quoted or not.
        s_rootFolder = *m_work / L"TarvenS3";
        MakeFolder(s_rootFolder);
        const std::wstring clsid(kFolderClsidText);
        WriteFileText(s_rootFolder + L"\\desktop.ini",
                      "[.ShellClassInfo]\r\nCLSID=" + Narrow(clsid) + "\r\nCLSID2=" + Narrow(clsid) + "\r\n");
        ASSERT_TRUE(SetFileAttributesW(s_rootFolder.c_str(), FILE_ATTRIBUTE_SYSTEM));
        s_trace = std::make_unique<TraceLog>(*m_work / L"trace.txt");
        ASSERT_TRUE(s_trace->WaitReady()) << "the trace monitor's window";
    }
    void TearDown() override {
        s_trace.reset();
        RunToEnd(L"regsvr32.exe /s /u " + Quoted(BinDir() + L"\\TarvenNSE.dll"), 60000);
        m_work.reset();
    }

    static std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }

    static inline std::wstring s_rootFolder;
    static inline std::unique_ptr<TraceLog> s_trace;

private:
    std::unique_ptr<TempDir> m_work;
};

[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ProductEnvironment);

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
        if (m_explorer) m_explorer->Stop();
        m_companion.reset();
    }

    TraceLog& Traces() { return *ProductEnvironment::s_trace; }

    // Starts C:\windows\system32\explorer.exe itself ("wine explorer" goes through start.exe,
    // whose process id is not Explorer's) and waits for its main window.
    HWND StartExplorer(const std::wstring& arguments = {}) {
        std::wstring line = L"C:\\windows\\system32\\explorer.exe";
        if (!arguments.empty()) line += L" " + arguments;
        m_explorer = std::make_unique<ChildProcess>(line);
        if (!m_explorer->Started()) return nullptr;
        HWND frame = nullptr;
        WaitUntil(
            [&] {
                const auto frames = TopWindows(m_explorer->Pid(), L"ExplorerWClass");
                frame = frames.empty() ? nullptr : frames.front();
                return frame != nullptr;
            },
            kWindowMs);
        return frame;
    }

    DWORD ExplorerPid() const { return m_explorer ? m_explorer->Pid() : 0; }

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

    TempDir m_store;
    TempDir m_settings;
    std::unique_ptr<CompanionProcess> m_companion;
    std::unique_ptr<ChildProcess> m_explorer;
};

// After regsvr32, plain Explorer opens on the Desktop, and the Desktop's list and its tree hold
// the extension's root under its registered name.
TEST_F(ExplorerTest, DesktopShowsTheExtensionsRoot) {
    HWND frame = StartExplorer();
    ASSERT_NE(frame, nullptr) << "Explorer's window";
    EXPECT_NE(ListShowing(frame, kRootName), nullptr) << "\"Tarven S3\" in the Desktop's list";
    HWND tree = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (tree = FirstDescendant(frame, L"SysTreeView32")) != nullptr; }, kWindowMs));
    EXPECT_TRUE(WaitUntil([&] { return TreeFind(tree, {L"Desktop", kRootName}) != nullptr; }, kWindowMs))
        << "\"Tarven S3\" under the Desktop in the tree";
}

// Opening "Tarven S3" in the tree makes Explorer bind the extension's folder and list it: the
// listing request reaches the companion from Explorer's own process.
//
// Wine 8's tree shows no children under "Tarven S3" all the same: its tree control makes each
// child with SHCreateShellItem(parent folder, child), which asks the parent for IPersistFolder2
// and gives up with E_NOINTERFACE ("fill_sublevel SHCreateShellItem failed with 0x80004002").
// The folder serves IPersistFolder only, so the request is what can be checked here.
TEST_F(ExplorerTest, OpeningTheRootInTheTreeListsItThroughTheCompanion) {
    HWND frame = StartExplorer();
    ASSERT_NE(frame, nullptr);
    HWND tree = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (tree = FirstDescendant(frame, L"SysTreeView32")) != nullptr; }, kWindowMs));
    HTREEITEM root = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (root = TreeFind(tree, {L"Desktop", kRootName})) != nullptr; }, kWindowMs));
    const size_t before = Traces().CountOf(ExplorerPid(), kPipeLine);
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(root), SMTO_ABORTIFHUNG, 20000,
                        &ignored);
    EXPECT_TRUE(WaitUntil([&] { return Traces().CountOf(ExplorerPid(), kPipeLine) > before; }, kWindowMs))
        << "a connection to the companion from Explorer";
    EXPECT_TRUE(m_explorer->Running()) << "Explorer survived the listing";
}

}  // namespace
