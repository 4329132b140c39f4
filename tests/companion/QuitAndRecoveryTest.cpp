// The real TarvenCompanion.exe on a directory store, stopped in the middle of its work: asked to
// quit (from --quit) with a dialog, an idle client and a transfer open, and killed outright
// (TerminateProcess) during an upload, a download, a copy and a tree delete, then started again.
// The store and the PC hold the old file or the new one, never a part of one, and no partial file
// of the companion's outlives the next start.
#include "CommandOnThread.h"
#include "CompanionHarness.h"

#include "Journal.h"
#include "Quit.h"

#include "link/CommandExchange.h"
#include "link/PipeClient.h"
#include "protocol/Staging.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace tarven;
using namespace tarven::test;

namespace {

const wchar_t* const kPipeName = PipeName();
// Big enough that copying it takes seconds under Wine; sparse, so it costs no disk until copied.
constexpr uint64_t kBigFile = 4ull << 30;

void MakeSparseFile(const std::wstring& path, uint64_t size) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    EXPECT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file));
    CloseHandle(file);
}

uint64_t FileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info)) return 0;
    return (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

// The companion's partial files in a folder.
std::vector<std::wstring> PartialFiles(const std::wstring& folder) {
    std::vector<std::wstring> found;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return found;
    do {
        if (companion::IsCompanionPartialName(data.cFileName)) found.push_back(data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return found;
}

size_t FilesIn(const std::wstring& folder) {
    size_t count = 0;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return 0;
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ++count;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return count;
}

bool WaitFor(const std::function<bool()>& condition, DWORD timeoutMs = 20000) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (GetTickCount64() < deadline) {
        if (condition()) return true;
        Sleep(20);
    }
    return condition();
}

CommandRequest Command(CommandId id, const std::wstring& dir, const std::vector<std::wstring>& names) {
    CommandRequest request;
    request.Id = id;
    request.CurrentDir = dir;
    for (const auto& name : names) {
        ItemRecord item;
        item.Name = name;
        request.Items.push_back(item);
    }
    return request;
}

class QuitAndRecoveryTest : public testing::Test {
protected:
    void SetUp() override { Start(); }

    void Start() {
        companion.reset();
        companion = std::make_unique<CompanionProcess>(store.Path(), settings / L"companion.ini");
        ASSERT_TRUE(companion->WaitReady()) << "the companion did not start serving";
    }

    using Sent = SentCommand;
    static std::shared_future<Sent> SendAsync(CommandRequest request) { return SendCommandOnThread(std::move(request)); }
    static Sent Outcome(const std::shared_future<Sent>& pending) { return OutcomeWithin60s(pending); }

    std::wstring S(const std::wstring& relative) const { return store / relative; }

    TempDir store;
    TempDir settings;
    TempDir pc{TempDir::Place::Staging};   // downloads go only into the staging folder
    std::unique_ptr<CompanionProcess> companion;
};

bool Mentions(const std::vector<std::wstring>& texts, const std::wstring& part) {
    for (const auto& t : texts)
        if (t.find(part) != std::wstring::npos) return true;
    return false;
}

}  // namespace

TEST_F(QuitAndRecoveryTest, QuitClosesADialogAsCancelledAndDropsAnIdleClient) {
    MakeFolder(S(L"b"));
    ASSERT_TRUE(WaitNamedPipeW(kPipeName, 20000));
    HANDLE idle = CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(idle, INVALID_HANDLE_VALUE);
    auto pending = SendAsync(Command(CmdS3DlgNewFolderName, L"/$/b/", {}));
    HWND dialog = WaitForWindow(companion->Pid(), L"New Folder");
    ASSERT_NE(dialog, nullptr);

    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(RunCompanion(L"--quit", 20000), 0u);
    EXPECT_EQ(companion->WaitExit(10000), 0u);
    printf("[ measured ] --quit with a dialog and an idle client open: %llu ms\n", GetTickCount64() - start);

    const Sent sent = Outcome(pending);
    EXPECT_EQ(sent.hr, S_OK);
    EXPECT_EQ(sent.value, L"");   // as if the user had cancelled
    // The idle client's read ends instead of waiting for its time-out.
    char buffer[64];
    DWORD read = 0;
    EXPECT_FALSE(ReadFile(idle, buffer, sizeof buffer, &read, nullptr) && read > 0);
    CloseHandle(idle);
    // Nothing answers any more.
    EXPECT_FALSE(WaitNamedPipeW(kPipeName, 0));
}

// Two users' sessions on one machine: each has its own companion on its own pipe (--session
// stands in for the other session), and --quit of one session ends only that session's companion.
TEST_F(QuitAndRecoveryTest, CompanionsOfTwoSessionsServeSideBySide) {
    const DWORD otherSession = CurrentSessionId() + 1000;
    MakeFolder(S(L"mine"));
    TempDir otherStore, otherSettings;
    MakeFolder(otherStore / L"theirs");
    CompanionProcess other(otherStore.Path(), otherSettings / L"companion.ini",
                           {L"--session", std::to_wstring(otherSession)});
    ASSERT_TRUE(other.WaitReady()) << "the second session's companion did not start serving";
    ASSERT_EQ(other.Pipe(), PipeNameOfSession(otherSession));

    const std::wstring listRoot =
        L"<TarvenNSE><Command>List</Command><Details><Loc>S3</Loc><Name>/$/</Name></Details><More>0</More></TarvenNSE>";
    const auto lists = [&](const std::wstring& pipe, const wchar_t* bucket) {
        return RawExchangeOn(pipe, listRoot).Text().find(L"<Name>" + std::wstring(bucket) + L"</Name>") != std::wstring::npos;
    };
    EXPECT_TRUE(lists(kPipeName, L"mine"));
    EXPECT_FALSE(lists(kPipeName, L"theirs"));
    EXPECT_TRUE(lists(other.Pipe(), L"theirs"));
    EXPECT_FALSE(lists(other.Pipe(), L"mine"));

    EXPECT_EQ(RunCompanion(L"--quit --session " + std::to_wstring(otherSession), 20000), 0u);
    EXPECT_EQ(other.WaitExit(10000), 0u);
    EXPECT_FALSE(WaitNamedPipeW(other.Pipe().c_str(), 0));
    EXPECT_EQ(companion->WaitExit(0), static_cast<DWORD>(STILL_ACTIVE)) << "this session's companion was left alone";
    EXPECT_TRUE(lists(kPipeName, L"mine"));
    // Nothing serves the other session any more: its --quit says so.
    EXPECT_EQ(RunCompanion(L"--quit --session " + std::to_wstring(otherSession), 20000), static_cast<DWORD>(companion::kQuitNotRunning));
}

TEST_F(QuitAndRecoveryTest, QuitDuringAnUploadCancelsItAndLeavesTheOldObject) {
    MakeFolder(S(L"b"));
    WriteFileText(S(L"b\\big.bin"), "old");
    MakeSparseFile(pc / L"big.bin", kBigFile);
    auto pending = SendAsync(Command(CmdPCToS3, L"b", {pc / L"big.bin"}));
    ASSERT_TRUE(WaitFor([&] { return !PartialFiles(S(L"b")).empty(); })) << "the upload did not begin";

    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(RunCompanion(L"--quit", 20000), 0u);
    EXPECT_EQ(companion->WaitExit(10000), 0u);
    printf("[ measured ] --quit during an upload: %llu ms\n", GetTickCount64() - start);

    const Sent sent = Outcome(pending);
    EXPECT_EQ(sent.hr, S_OK);
    EXPECT_TRUE(Mentions(sent.refusals, L"Cancelled")) << testing::PrintToString(sent.refusals);
    EXPECT_EQ(ReadFileText(S(L"b\\big.bin")), "old");
    EXPECT_TRUE(PartialFiles(S(L"b")).empty());
}

// Killed halfway through a transfer: the extension's exchange fails, the target keeps its old
// content, and the partial file the death left is gone after the next start.
TEST_F(QuitAndRecoveryTest, KilledDuringATransferLeavesTheOldFileAndTheNextStartClearsUp) {
    MakeFolder(S(L"b"));
    MakeFolder(S(L"dst"));
    MakeSparseFile(S(L"b\\big.bin"), kBigFile);
    const struct {
        const char* what;
        CommandRequest request;
        std::wstring target;   // holds "old" before, and must after
    } cases[] = {
        {"upload", Command(CmdPCToS3, L"dst", {pc / L"source.bin"}), S(L"dst\\source.bin")},
        {"download", Command(CmdS3ToPC, pc.Path(), {L"/$/b/big.bin"}), pc / L"big.bin"},
        {"copy", Command(CmdS3ToS3, L"/$/dst/", {L"/$/b/big.bin"}), S(L"dst\\big.bin")},
    };
    MakeSparseFile(pc / L"source.bin", kBigFile);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileText(c.target, "old");
        const std::wstring folder = c.target.substr(0, c.target.find_last_of(L'\\'));
        auto pending = SendAsync(c.request);
        ASSERT_TRUE(WaitFor([&] { return !PartialFiles(folder).empty(); })) << "the transfer did not begin";
        companion->Kill();
        const Sent sent = Outcome(pending);
        EXPECT_TRUE(FAILED(sent.hr)) << std::hex << sent.hr;
        EXPECT_EQ(ReadFileText(c.target), "old");
        EXPECT_FALSE(PartialFiles(folder).empty());   // what the death left

        Start();
        EXPECT_TRUE(PartialFiles(folder).empty());
        EXPECT_EQ(ReadFileText(c.target), "old");
        EXPECT_EQ(FileSize(S(L"b\\big.bin")), kBigFile);
    }
}

// A partial-looking file the companion did not record is the user's: the next start leaves it.
TEST_F(QuitAndRecoveryTest, TheNextStartRemovesOnlyWhatItsJournalRecorded) {
    MakeFolder(S(L"b"));
    WriteFileText(S(L"b\\~tarven-1-1.part"), "not recorded");
    WriteFileText(pc / L"photo.jpg.tarven-partial", "not recorded");
    WriteFileText(pc / L"recorded.txt", "recorded, but not a partial file's name");
    // A record of a companion long gone, naming a file that is not a partial file.
    const std::wstring journal = settings / L"companion.journal";
    const std::wstring recorded = pc / L"recorded.txt";
    WriteFileText(journal + L"\\1-1.record", "partial\n" + std::string(recorded.begin(), recorded.end()) + "\n");
    companion->Stop();
    Start();
    EXPECT_TRUE(FileExists(S(L"b\\~tarven-1-1.part")));
    EXPECT_TRUE(FileExists(pc / L"photo.jpg.tarven-partial"));
    EXPECT_TRUE(FileExists(pc / L"recorded.txt"));
}

TEST_F(QuitAndRecoveryTest, TheNextStartRemovesStagedCopiesNobodyHoldsAnyMore) {
    // What an Explorer killed after a download left: a selection's folder that no data object
    // holds now, with a downloaded tree in it. The test's own folder is held, as a live one is.
    const std::wstring crashed = StagingDirectory() + L"crashed-" + std::to_wstring(GetCurrentProcessId());
    MakeFolder(crashed);
    MakeFolder(crashed + L"\\docs");
    WriteFileText(crashed + L"\\docs\\a.txt", "downloaded");
    WriteFileText(pc / L"in-use.txt", "still handed out");
    companion->Stop();
    Start();
    EXPECT_FALSE(FolderExists(crashed));
    EXPECT_EQ(ReadFileText(pc / L"in-use.txt"), "still handed out");
}

TEST_F(QuitAndRecoveryTest, KilledDuringATreeDeleteLeavesEveryFileWholeOrGone) {
    MakeFolder(S(L"b"));
    MakeFolder(S(L"b\\tree"));
    constexpr int kFiles = 3000;
    for (int i = 0; i < kFiles; ++i) WriteFileText(S(L"b\\tree\\f" + std::to_wstring(i) + L".txt"), "content");
    auto pending = SendAsync(Command(CmdS3Delete, L"/$/b/", {L"/$/b/tree"}));
    ASSERT_TRUE(WaitFor([&] { return FilesIn(S(L"b\\tree")) < kFiles; }, 20000)) << "the delete did not begin";
    companion->Kill();
    const Sent sent = Outcome(pending);
    const size_t left = FilesIn(S(L"b\\tree"));
    printf("[ measured ] killed with %zu of %d files left\n", left, kFiles);
    for (int i = 0; i < kFiles; ++i) {
        const std::wstring file = S(L"b\\tree\\f" + std::to_wstring(i) + L".txt");
        if (FileExists(file)) {
            EXPECT_EQ(ReadFileText(file), "content");
        }
    }
    if (left > 0) {
        EXPECT_TRUE(FAILED(sent.hr)) << std::hex << sent.hr;
    }

    // Started again, the delete can be finished.
    Start();
    CommandOutcome outcome;
    EXPECT_EQ(SendCommand(Command(CmdS3Delete, L"/$/b/", {L"/$/b/tree"}), outcome), S_OK);
    EXPECT_FALSE(outcome.Refused()) << testing::PrintToString(outcome.refusal);
    EXPECT_FALSE(FolderExists(S(L"b\\tree")));
}
