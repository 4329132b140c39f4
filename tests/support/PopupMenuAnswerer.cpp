/*
 * Finds a visible popup menu of this process from a worker thread and drives it with posted
 * keystrokes. Run records the items and window place, posts the keys, waits for the window to go
 * and then sets the answered flag, all for one menu per object. The mutex guards the results that
 * the getters copy out. Call Answered before relying on Items or Place, which are empty until the
 * thread has read the menu.
 */
#include "support/PopupMenuAnswerer.h"

#include <chrono>

namespace tarven::test {

namespace {

constexpr UINT kGetMenuHandle = 0x01E1;   // MN_GETHMENU

struct Search {
    DWORD pid;
    HWND found;
};

BOOL CALLBACK FindPopup(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<Search*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    wchar_t className[16] = {};
    GetClassNameW(window, className, 16);
    if (pid == search->pid && IsWindowVisible(window) && std::wstring(className) == L"#32768") {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

void Key(HWND window, WPARAM key) {
    PostMessageW(window, WM_KEYDOWN, key, 1);
    // 0xC0000001 is a repeat count of 1 plus the two top bits, which mark the key as previously
    // down and now released.
    PostMessageW(window, WM_KEYUP, key, 0xC0000001);
}

}  // namespace

PopupMenuAnswerer::PopupMenuAnswerer(std::optional<std::wstring> choose)
    : m_choose(std::move(choose)), m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_thread([this] { Run(); }) {}

PopupMenuAnswerer::~PopupMenuAnswerer() {
    // The event must outlive the thread that waits on it, hence signal, join, close. Once a menu
    // is found Run no longer looks at the event, so the join can last until the menu has been
    // dealt with.
    SetEvent(m_stop);
    m_thread.join();
    CloseHandle(m_stop);
}

bool PopupMenuAnswerer::Answered(DWORD timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_answered; });
}
std::vector<std::wstring> PopupMenuAnswerer::Items() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items;
}
RECT PopupMenuAnswerer::Place() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_place;
}

void PopupMenuAnswerer::Run() {
    while (WaitForSingleObject(m_stop, 20) == WAIT_TIMEOUT) {
        Search search{GetCurrentProcessId(), nullptr};
        EnumWindows(FindPopup, reinterpret_cast<LPARAM>(&search));
        if (!search.found) continue;
        HWND window = search.found;
        DWORD_PTR result = 0;
        // The time limit keeps a stuck menu from blocking the thread. A result of 0 means no
        // items, and so Escape.
        SendMessageTimeoutW(window, kGetMenuHandle, 0, 0, SMTO_NORMAL, 2000, &result);
        HMENU menu = reinterpret_cast<HMENU>(result);
        std::vector<std::wstring> items;
        int target = -1;
        const int count = menu ? GetMenuItemCount(menu) : 0;
        for (int i = 0; i < count; ++i) {
            wchar_t text[128] = {};
            if (GetMenuStringW(menu, static_cast<UINT>(i), text, 128, MF_BYPOSITION) == 0 &&
                (GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION) & MF_SEPARATOR))
                items.push_back(L"-");
            else
                items.push_back(text);
            // The match is exact, "&" included, and the last of several equal items wins.
            if (m_choose && *m_choose == text) target = i;
        }
        RECT place{};
        GetWindowRect(window, &place);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_items = items;
            m_place = place;
        }
        if (target >= 0) {
            // The first Down selects the first item; separators are skipped by the menu.
            int steps = 0;
            // For "&Open", "-", "&Delete" with target 2, the loop counts 2 items, so two Downs
            // reach "&Delete".
            for (int i = 0; i <= target; ++i)
                if (items[static_cast<size_t>(i)] != L"-") ++steps;
            for (int i = 0; i < steps; ++i) Key(window, VK_DOWN);
            Key(window, VK_RETURN);
        } else {
            Key(window, VK_ESCAPE);
        }
        // Wait for the menu to go before saying it was answered.
        for (int i = 0; i < 250 && IsWindow(window) && IsWindowVisible(window); ++i) Sleep(20);
        {
            // The wait above ends after 250 * 20 ms = 5 s at the latest, and the flag is set even
            // if the window is still there.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_answered = true;
        }
        m_changed.notify_all();
        return;
    }
}

}  // namespace tarven::test
