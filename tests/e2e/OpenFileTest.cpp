// Files open like files: a text file opened from the view comes up in Wine's notepad with its
// content, what notepad saves goes back into the store, a second open of an unchanged object
// downloads nothing, a save over an object changed meanwhile asks first, and a type no program
// is registered for gets the system's Open With dialog. The same cases run on the directory
// store and on the local S3 server (the RADOS Gateway of the S3 tests' fixture), whose requests
// pass through a relay that counts them.
#include "S3TestSupport.h"   // first: winsock2.h before windows.h

#include "ExplorerFixture.h"
#include "S3Account.h"

#include "Dialogs.h"
#include "Resources.h"
#include "Text.h"

#include <memory>
#include <string>

using namespace tarven;
using namespace tarven::test;

namespace {

struct FoundWindow {
    const wchar_t* className;
    HWND window = nullptr;
};

HWND TopLevelOfClass(const wchar_t* className) {
    FoundWindow found{className};
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
            auto* f = reinterpret_cast<FoundWindow*>(param);
            wchar_t name[64] = {};
            GetClassNameW(window, name, 64);
            if (std::wstring(name) != f->className || !IsWindowVisible(window)) return TRUE;
            f->window = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found.window;
}

void CtrlKey(WORD key) {
    INPUT keys[4]{};
    for (INPUT& k : keys) k.type = INPUT_KEYBOARD;
    keys[0].ki.wVk = VK_CONTROL;
    keys[1].ki.wVk = key;
    keys[2].ki.wVk = key;
    keys[2].ki.dwFlags = KEYEVENTF_KEYUP;
    keys[3].ki.wVk = VK_CONTROL;
    keys[3].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(4, keys, sizeof keys[0]);
}

// Ends the program the test made Explorer start, by its process id.
void EndProcessOf(HWND window) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (!pid) return;
    if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
        TerminateProcess(process, 0);
        WaitForSingleObject(process, 10000);
        CloseHandle(process);
    }
}

std::string Ascii(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// "q1 (conflict 2026-12-26 14.05).txt", with any date and time.
bool IsConflictName(const std::wstring& name) {
    const std::wstring form = L"q1 (conflict ####-##-## ##.##).txt";
    if (name.size() != form.size()) return false;
    for (size_t i = 0; i < form.size(); ++i)
        if (form[i] == L'#' ? !iswdigit(name[i]) : name[i] != form[i]) return false;
    return true;
}

enum class StoreKind { Directory, S3 };

std::string KindName(const testing::TestParamInfo<StoreKind>& info) {
    return info.param == StoreKind::Directory ? "DirectoryStore" : "S3Store";
}

// The bucket the cases work in, on the store of the parameter: "reports" of the directory store
// the fixture makes, or a bucket of the test's own on the S3 server holding q1.txt. Everything
// the companion sends the S3 server passes the counting relay; the test's own reads and writes
// go to the server directly.
class OpenFileTest : public ExplorerTest, public testing::WithParamInterface<StoreKind> {
protected:
    void SetUp() override {
        // The copies go into a cache folder of the test's own, not the prefix's user's.
        WriteFileText(m_settings / L"companion.ini", "[Companion]\r\nCacheFolder=" + Ascii(m_cache.Path()) + "\r\n");
        if (GetParam() == StoreKind::Directory) {
            ExplorerTest::SetUp();
            m_bucket = L"reports";
            return;
        }
        REQUIRE_LOCAL_S3();
        const std::string failed = m_account.Start(L"e2e-open", m_settings / L"companion.ini", m_companion);
        ASSERT_EQ(failed, "");
        m_bucket = m_account.Bucket();
        ASSERT_TRUE(m_account.Client().PutObject(m_bucket, L"q1.txt", "first quarter\n").ok());
    }
    void TearDown() override {
        // Every notepad the test made Explorer start.
        for (int i = 0; i < 5; ++i)
            if (HWND notepad = TopLevelOfClass(L"Notepad")) EndProcessOf(notepad);
        ExplorerTest::TearDown();
    }

    bool OnS3() const { return GetParam() == StoreKind::S3; }

    // The object's content, "<missing>" when there is none.
    std::string Content(const std::wstring& name) {
        const std::wstring file = OnS3() ? m_fetched / L"object.tmp" : m_store / (m_bucket + L"\\" + name);
        if (OnS3() && !m_account.Client().GetObjectToFile(m_bucket, name, file).ok()) return "<missing>";
        return FileExists(file) ? ReadFileText(file) : "<missing>";
    }

    // Another user's save: new content (and a new time) for the object, not through the companion.
    void ChangeBehind(const std::wstring& name, const std::string& content) {
        if (OnS3()) {
            ASSERT_TRUE(m_account.Client().PutObject(m_bucket, name, content).ok());
        } else {
            WriteFileText(m_store / (m_bucket + L"\\" + name), content);
            SetFileAge(m_store / (m_bucket + L"\\" + name), -60);
        }
    }

    // The names of the bucket's objects.
    std::vector<std::wstring> Names() {
        std::vector<std::wstring> names;
        if (OnS3()) return m_account.Keys();
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((m_store / (m_bucket + L"\\*")).c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) return names;
        do {
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(data.cFileName);
        } while (FindNextFileW(find, &data));
        FindClose(find);
        return names;
    }

    // How many times the companion downloaded the object from the S3 server.
    int Downloads(const std::wstring& name) {
        return m_account.Relay().Count("GET", "/" + Ascii(m_bucket) + "/" + Ascii(name));
    }

    // Explorer on "Tarven S3", then the bucket's view once it lists q1.txt.
    HWND BucketView(HWND& frame) {
        HWND root = OpenRoot(frame, m_bucket);
        return root ? Open(frame, root, m_bucket, L"q1.txt") : nullptr;
    }

    // The notepad that came up, once its edit shows the text.
    HWND NotepadShowing(const std::wstring& text) {
        HWND notepad = nullptr;
        if (!WaitUntil([&] { return (notepad = TopLevelOfClass(L"Notepad")) != nullptr; }, kWindowMs)) {
            ADD_FAILURE() << "no notepad came up";
            return nullptr;
        }
        m_notepad = notepad;
        HWND edit = FindWindowExW(notepad, nullptr, L"Edit", nullptr);
        std::wstring crlf = text;
        if (!crlf.empty() && crlf.back() == L'\n') crlf.insert(crlf.size() - 1, L"\r");
        if (!edit || !WaitUntil([&] { return WindowText(edit) == text || WindowText(edit) == crlf; }, kWindowMs)) {
            ADD_FAILURE() << "notepad shows " << Ascii(edit ? WindowText(edit) : L"no edit");
            return nullptr;
        }
        return notepad;
    }

    // Opens name with the view's context menu, by the item's access key.
    void MenuCommand(HWND list, const std::wstring& name, WORD key) {
        MouseClick(ItemPoint(list, name), /*right=*/true);
        ASSERT_TRUE(WaitUntil([] { return !OpenMenus().empty(); }, kWindowMs)) << "the context menu";
        KeyPress(key);
    }

    // The user types and saves.
    static void SaveInNotepad(HWND notepad, const wchar_t* text) {
        HWND edit = FindWindowExW(notepad, nullptr, L"Edit", nullptr);
        SendMessageTimeoutW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text), SMTO_NORMAL, 5000, nullptr);
        SendMessageTimeoutW(edit, EM_SETMODIFY, TRUE, 0, SMTO_NORMAL, 5000, nullptr);
        SetForegroundWindow(notepad);
        CtrlKey('S');
    }

    void CloseNotepad() {
        if (!m_notepad) return;
        EndProcessOf(m_notepad);
        m_notepad = nullptr;
        ASSERT_TRUE(WaitUntil([] { return TopLevelOfClass(L"Notepad") == nullptr; }, kWindowMs));
    }

    TempDir m_cache, m_fetched;
    std::wstring m_bucket;
    S3Account m_account;
    HWND m_notepad = nullptr;
};

// Notepad is the program for .txt: a fresh Wine prefix maps no extension to the text file class
// its notepad is registered for.
class NotepadIsTheTextProgram : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(RunToEnd(L"reg.exe add HKCR\\.txt /ve /d txtfile /f", 60000), 0u); }
};
[[maybe_unused]] auto* const g_notepad = ::testing::AddGlobalTestEnvironment(new NotepadIsTheTextProgram);

TEST_P(OpenFileTest, ATextFileOpensInNotepadAndWhatItSavesGoesBackIntoTheStore) {
    HWND frame = nullptr;
    HWND bucket = BucketView(frame);
    ASSERT_NE(bucket, nullptr);
    MenuCommand(bucket, L"q1.txt", 'O');   // "&Open"
    HWND notepad = NotepadShowing(L"first quarter\n");
    ASSERT_NE(notepad, nullptr);
    SaveInNotepad(notepad, L"first quarter, revised");
    EXPECT_TRUE(WaitUntil([&] { return Content(L"q1.txt").rfind("first quarter, revised", 0) == 0; }, 60000))
        << "the store holds " << Content(L"q1.txt");
    EXPECT_EQ(Names().size(), 1u) << "the save made another object";
}

TEST_P(OpenFileTest, ASaveOverAnObjectChangedMeanwhileAsksAndKeepBothLeavesBoth) {
    HWND frame = nullptr;
    HWND bucket = BucketView(frame);
    ASSERT_NE(bucket, nullptr);
    MenuCommand(bucket, L"q1.txt", 'O');
    HWND notepad = NotepadShowing(L"first quarter\n");
    ASSERT_NE(notepad, nullptr);

    ChangeBehind(L"q1.txt", "the server's version\n");
    SaveInNotepad(notepad, L"my version");
    HWND question = WaitForWindow(m_companion->Pid(), companion::kConflictCaption, 60000);
    ASSERT_NE(question, nullptr) << "the changed object was written over without a question; the store holds "
                                 << Content(L"q1.txt");
    EXPECT_NE(ControlText(question, IDC_MESSAGE_TEXT).find(L"q1.txt"), std::wstring::npos)
        << Ascii(ControlText(question, IDC_MESSAGE_TEXT));
    PressButton(question, IDC_CONFLICT_KEEP_BOTH);

    std::wstring conflict;
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (const auto& name : Names())
                if (IsConflictName(name)) conflict = name;
            return !conflict.empty();
        },
        60000))
        << "no copy under a conflict name";
    EXPECT_EQ(Names().size(), 2u);
    EXPECT_EQ(Content(L"q1.txt"), "the server's version\n") << "the server's object was written over";
    if (!conflict.empty()) EXPECT_EQ(Content(conflict).rfind("my version", 0), 0u) << Content(conflict);
}

INSTANTIATE_TEST_SUITE_P(Stores, OpenFileTest, testing::Values(StoreKind::Directory, StoreKind::S3), KindName);

// Downloads are counted on the S3 server's side; the directory store's own count is the
// companion's unit tests'.
class S3OpenFileTest : public OpenFileTest {};

TEST_P(S3OpenFileTest, ASecondOpenOfAnUnchangedObjectDownloadsNothing) {
    HWND frame = nullptr;
    HWND bucket = BucketView(frame);
    ASSERT_NE(bucket, nullptr);
    MenuCommand(bucket, L"q1.txt", 'O');
    ASSERT_NE(NotepadShowing(L"first quarter\n"), nullptr);
    EXPECT_EQ(Downloads(L"q1.txt"), 1);
    CloseNotepad();

    // A double click on it in the view.
    ASSERT_TRUE(DoubleClickListItem(bucket, ListIndexOf(bucket, L"q1.txt")));
    ASSERT_NE(NotepadShowing(L"first quarter\n"), nullptr) << "the second open";
    EXPECT_EQ(Downloads(L"q1.txt"), 1) << "the unchanged object was downloaded again";
}

INSTANTIATE_TEST_SUITE_P(Stores, S3OpenFileTest, testing::Values(StoreKind::S3), KindName);

// Wine 8 has no Open With dialog: its SHOpenWithDialog and OpenAs_RunDLL are stubs (WINEDEBUG=+shell
// shows "fixme:shell:SHOpenWithDialog stub" and "fixme:exec:OpenAs_RunDLLW"), it knows no "openas"
// verb, and its ShellExecuteEx on a type without a program fails with ERROR_BAD_EXE_FORMAT. Where
// the system shows no dialog the extension says so and names the local copy: that message is what
// a user sees under Wine, where Windows shows its Open With dialog.
TEST_F(ExplorerTest, ATypeWithoutAProgramAsksForOneWhetherOpenedOrOpenedWith) {
    WriteFileText(m_store / L"reports\\figures.tarvenx", "1,2,3\n");
    HWND frame = nullptr;
    HWND root = OpenRoot(frame, L"reports");
    ASSERT_NE(root, nullptr);
    HWND bucket = Open(frame, root, L"reports", L"figures.tarvenx");
    ASSERT_NE(bucket, nullptr);
    const struct {
        const char* command;
        WORD key;
    } commands[] = {{"Open", 'O'}, {"Open with", 'W'}};
    for (const auto& command : commands) {
        SCOPED_TRACE(command.command);
        MouseClick(ItemPoint(bucket, L"figures.tarvenx"), /*right=*/true);
        ASSERT_TRUE(WaitUntil([] { return !OpenMenus().empty(); }, kWindowMs)) << "the context menu";
        KeyPress(command.key);
        HWND box = nullptr;
        ASSERT_TRUE(WaitUntil(
            [&] {
                const auto boxes = TopWindows(ExplorerPid(), L"#32770", L"Open with");
                box = boxes.empty() ? nullptr : boxes.front();
                return box && IsWindowVisible(box);
            },
            kWindowMs))
            << "nothing asked for a program; Explorer shows " << BoxesOf(ExplorerPid());
        const std::wstring text = ControlText(box, 0xFFFF);
        EXPECT_NE(text.find(L"\"figures.tarvenx\""), std::wstring::npos) << Ascii(text);
        EXPECT_NE(text.find(L"\\files\\reports\\figures.tarvenx"), std::wstring::npos) << "the copy's path: " << Ascii(text);
        PressButton(box, IDOK);
        EXPECT_TRUE(WaitWindowGone(box));
    }
}

}  // namespace
