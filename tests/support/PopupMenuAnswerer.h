// Answers the next popup menu (TrackPopupMenu) of this process the way a user does from the
// keyboard: a thread waits for the menu window (class "#32768"), reads the menu's item texts and
// the window's place, and either picks the item showing the asked text (arrow keys, then Enter)
// or dismisses the menu (Escape). The code under test needs no test-only branch.
//
//   test::PopupMenuAnswerer popup(L"&Delete");     // or std::nullopt to dismiss
//   SendMessageW(view, WM_CONTEXTMENU, ...);       // returns once the menu is answered
//   EXPECT_EQ(popup.Items(), ...);
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarven::test {

class PopupMenuAnswerer {
public:
    explicit PopupMenuAnswerer(std::optional<std::wstring> choose);
    ~PopupMenuAnswerer();
    PopupMenuAnswerer(const PopupMenuAnswerer&) = delete;
    PopupMenuAnswerer& operator=(const PopupMenuAnswerer&) = delete;

    // Waits a little for the answer to be complete (the menu closes before the thread knows).
    bool Answered(DWORD timeoutMs = 5000) const;
    // The texts of the menu's items, separators as "-".
    std::vector<std::wstring> Items() const;
    RECT Place() const;

private:
    void Run();

    const std::optional<std::wstring> m_choose;
    HANDLE m_stop;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_answered = false;
    std::vector<std::wstring> m_items;
    RECT m_place{};
    std::thread m_thread;
};

}  // namespace tarven::test
