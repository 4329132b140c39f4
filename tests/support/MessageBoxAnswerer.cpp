#include "support/MessageBoxAnswerer.h"

#include <chrono>

namespace tarven::test {

namespace {

constexpr DWORD kLookEveryMs = 10;
constexpr DWORD kBoxGoneWaitMs = 5000;
constexpr int kMessageTextId = 0xFFFF;   // the static control that holds a message box's text

std::wstring WindowText(HWND window) {
    if (!window) return std::wstring();
    const int length = GetWindowTextLengthW(window);
    std::wstring text(static_cast<size_t>(length > 0 ? length : 0) + 1, L'\0');
    const int copied = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
    text.resize(copied > 0 ? static_cast<size_t>(copied) : 0);
    return text;
}

}  // namespace

MessageBoxAnswerer::MessageBoxAnswerer(int button, std::optional<std::wstring> caption)
    : m_button(button), m_caption(std::move(caption)),
      m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_thread([this] { Run(); }) {}

MessageBoxAnswerer::~MessageBoxAnswerer() {
    SetEvent(m_stop);
    m_thread.join();
    CloseHandle(m_stop);
}

namespace {

struct BoxSearch {
    const std::optional<std::wstring>* caption;
    HWND found;
};

// A named function, not a lambda: a lambda converts only to a function of the default calling
// convention, and in 32-bit code EnumWindows calls back with __stdcall.
BOOL CALLBACK FindBoxWindow(HWND window, LPARAM param) {
    auto* s = reinterpret_cast<BoxSearch*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid != GetCurrentProcessId() || !IsWindowVisible(window)) return TRUE;
    wchar_t className[16] = {};
    GetClassNameW(window, className, 16);
    if (std::wstring(className) != L"#32770") return TRUE;
    if (*s->caption && WindowText(window) != **s->caption) return TRUE;
    s->found = window;
    return FALSE;
}

}  // namespace

HWND MessageBoxAnswerer::FindBox() const {
    BoxSearch search{&m_caption, nullptr};
    EnumWindows(FindBoxWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

void MessageBoxAnswerer::Run() {
    // Polling is the only way to learn of a box another thread opens; the wait on the stop
    // event keeps the destructor prompt.
    while (WaitForSingleObject(m_stop, kLookEveryMs) == WAIT_TIMEOUT) {
        HWND box = FindBox();
        if (!box) continue;
        AnsweredBox answered{WindowText(box), WindowText(GetDlgItem(box, kMessageTextId)), m_button,
                             GetWindow(box, GW_OWNER)};
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(m_button, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(box, m_button)));
        {
            std::lock_guard lock(m_mutex);
            m_answered.push_back(std::move(answered));
        }
        m_changed.notify_all();
        // The same box must not be answered twice while it closes.
        for (DWORD waited = 0; IsWindow(box) && IsWindowVisible(box) && waited < kBoxGoneWaitMs;
             waited += kLookEveryMs) {
            if (WaitForSingleObject(m_stop, kLookEveryMs) != WAIT_TIMEOUT) return;
        }
    }
}

std::vector<AnsweredBox> MessageBoxAnswerer::Answered() const {
    std::lock_guard lock(m_mutex);
    return m_answered;
}

bool MessageBoxAnswerer::WaitForBoxes(size_t count, DWORD timeoutMs) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_answered.size() >= count; });
}

}  // namespace tarven::test
