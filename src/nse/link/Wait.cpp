#include "link/Wait.h"

namespace tarven {

bool ThreadHasMessageQueue() noexcept { return IsGUIThread(FALSE) != FALSE; }

bool DispatchPendingMessages() noexcept {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(message.wParam));
            return false;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return true;
}

WaitResult WaitKeepingThreadAlive(HANDLE handle, DWORD timeoutMs, HANDLE cancel) noexcept {
    HANDLE handles[2] = {handle, cancel};
    const DWORD count = cancel ? 2 : 1;
    const ULONGLONG start = GetTickCount64();
    const auto left = [&]() -> DWORD {
        if (timeoutMs == INFINITE) return INFINITE;
        const ULONGLONG spent = GetTickCount64() - start;
        return spent >= timeoutMs ? 0 : static_cast<DWORD>(timeoutMs - spent);
    };
    if (!ThreadHasMessageQueue()) {
        const DWORD result = WaitForMultipleObjects(count, handles, FALSE, timeoutMs);
        if (result == WAIT_OBJECT_0) return WaitResult::Signalled;
        if (result == WAIT_OBJECT_0 + 1) return WaitResult::Cancelled;
        if (result == WAIT_TIMEOUT) return WaitResult::TimedOut;
        return WaitResult::Failed;
    }
    for (;;) {
        // MWMO_INPUTAVAILABLE: messages already in the queue when the wait starts wake it too,
        // not only those that arrive later.
        const DWORD result =
            MsgWaitForMultipleObjectsEx(count, handles, left(), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (result == WAIT_OBJECT_0) return WaitResult::Signalled;
        if (cancel && result == WAIT_OBJECT_0 + 1) return WaitResult::Cancelled;
        if (result == WAIT_OBJECT_0 + count) {
            if (!DispatchPendingMessages()) return WaitResult::Cancelled;
            // What was dispatched may have taken a while: the handles are looked at before the
            // clock, so that a wait whose handle came meanwhile never reports a time-out.
            const DWORD now = WaitForMultipleObjects(count, handles, FALSE, 0);
            if (now == WAIT_OBJECT_0) return WaitResult::Signalled;
            if (cancel && now == WAIT_OBJECT_0 + 1) return WaitResult::Cancelled;
            if (timeoutMs != INFINITE && left() == 0) return WaitResult::TimedOut;
            continue;
        }
        if (result == WAIT_TIMEOUT) return WaitResult::TimedOut;
        return WaitResult::Failed;
    }
}

}  // namespace tarven
