/*
 * Receives WM_COPYDATA messages in a window of its own and stores each one as a line of text with
 * its sender value and size. The constructor hands the object to the window, and WindowProc finds
 * it again for each message. Lines arrive only while the owning thread handles messages, for
 * instance in PumpFor. The window must be destroyed on the thread that created it.
 */
#include "support/TraceCatcher.h"

#include <stdexcept>

namespace tarven::test {

namespace {
constexpr wchar_t kCatcherClass[] = L"TarvenTestTraceCatcher";
}

TraceCatcher::TraceCatcher() {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kCatcherClass;
    RegisterClassExW(&windowClass);   // already registered by an earlier catcher: fine
    m_window = CreateWindowExW(0, kCatcherClass, L"Plurbit", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                               nullptr, windowClass.hInstance, this);
    if (!m_window) throw std::runtime_error("cannot create the trace catcher window");
}

TraceCatcher::~TraceCatcher() { DestroyWindow(m_window); }

std::vector<std::wstring> TraceCatcher::Texts() const {
    std::vector<std::wstring> texts;
    for (const TraceLine& line : m_lines) texts.push_back(line.text);
    return texts;
}

void TraceCatcher::PumpFor(DWORD ms) {
    const ULONGLONG end = GetTickCount64() + ms;
    for (ULONGLONG now = GetTickCount64(); now < end; now = GetTickCount64()) {
        // Wakes for new input or when the remaining time is up. PeekMessageW below also delivers
        // messages sent from other threads, which is how WM_COPYDATA comes in.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
}

LRESULT CALLBACK TraceCatcher::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    // Null for messages that arrive before WM_NCCREATE; those get default handling.
    auto* self = reinterpret_cast<TraceCatcher*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_COPYDATA && self) {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        TraceLine line;
        line.senderPid = data->dwData;
        line.bytes = data->cbData;
        const auto* units = static_cast<const wchar_t*>(data->lpData);
        // Whole characters only: 7 bytes count as 3, and the odd byte is ignored.
        const size_t count = units ? data->cbData / sizeof(wchar_t) : 0;
        size_t length = 0;
        while (length < count && units[length] != L'\0') ++length;
        line.text.assign(units ? units : L"", length);
        // "ab" sent with its zero is 6 bytes: count 3, length 2, so true. Sent as 4 bytes, both
        // are 2, so false.
        line.zeroTerminated = length < count;
        self->m_lines.push_back(line);
        // The line is stored first, so the hook can already see it. The sender stays blocked in
        // its SendMessage call while the hook runs.
        if (self->m_hook) self->m_hook(line.text);
        return TRUE;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace tarven::test
