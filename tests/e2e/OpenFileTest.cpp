// Files open like files: a text file opened from the view comes up in Wine's notepad with its
// content, and what notepad saves goes back into the store.
#include "ExplorerFixture.h"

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

// Ends the notepad the test made Explorer start, by its process id.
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

}  // namespace

TEST_F(ExplorerTest, ATextFileOpensInNotepadAndWhatItSavesGoesBackIntoTheStore) {
    // A fresh Wine prefix maps no extension to the text file class its notepad is registered for.
    ASSERT_EQ(RunToEnd(L"reg.exe add HKCR\\.txt /ve /d txtfile /f", 60000), 0u);
    HWND frame = nullptr;
    HWND root = OpenRoot(frame);
    ASSERT_NE(root, nullptr);
    HWND bucket = Open(frame, root, L"reports", L"q1.txt");
    ASSERT_NE(bucket, nullptr);

    MouseClick(ItemPoint(bucket, L"q1.txt"), /*right=*/true);
    ASSERT_TRUE(WaitUntil([] { return !OpenMenus().empty(); }, kWindowMs)) << "the context menu";
    KeyPress('O');  // "&Open"
    HWND notepad = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (notepad = TopLevelOfClass(L"Notepad")) != nullptr; }, kWindowMs))
        << "no notepad came up";
    HWND edit = FindWindowExW(notepad, nullptr, L"Edit", nullptr);
    ASSERT_NE(edit, nullptr);
    EXPECT_TRUE(WaitUntil([&] { return WindowText(edit) == L"first quarter\n" || WindowText(edit) == L"first quarter\r\n"; },
                          kWindowMs))
        << "notepad shows " << testing::PrintToString(WindowText(edit));

    // The user types and saves.
    SendMessageTimeoutW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"first quarter, revised"), SMTO_NORMAL, 5000, nullptr);
    SendMessageTimeoutW(edit, EM_SETMODIFY, TRUE, 0, SMTO_NORMAL, 5000, nullptr);
    SetForegroundWindow(notepad);
    CtrlKey('S');
    const bool saved = WaitUntil(
        [&] { return ReadFileText(m_store / L"reports\\q1.txt").rfind("first quarter, revised", 0) == 0; }, 60000);
    EndProcessOf(notepad);
    EXPECT_TRUE(saved) << "the store holds " << testing::PrintToString(ReadFileText(m_store / L"reports\\q1.txt"));
}
