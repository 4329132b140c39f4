#include "link/Background.h"

#include "link/Wait.h"
#include "module/S3Module.h"

#include <atomic>
#include <memory>
#include <new>

namespace tarven {

namespace {

std::atomic<long> g_running{0};

// Signalled while no work runs. Made once, kept for the process.
HANDLE IdleEvent() noexcept {
    static HANDLE idle = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    return idle;
}

struct Work {
    std::function<void()> body;
    HMODULE module = nullptr;
};

DWORD WINAPI RunWork(void* parameter) noexcept {
    std::unique_ptr<Work> work(static_cast<Work*>(parameter));
    try {
        work->body();
    } catch (...) {
        // Nothing escapes a thread of ours into the host process.
    }
    const HMODULE module = work->module;
    work.reset();
    Module().Unlock();
    if (--g_running == 0) SetEvent(IdleEvent());
    // The module reference is given back by the same call that ends the thread, so no code of
    // the module runs once it may be unloaded.
    if (module) FreeLibraryAndExitThread(module, 0);
    return 0;
}

}  // namespace

bool RunInBackground(std::function<void()> body) noexcept try {
    auto work = std::make_unique<Work>();
    work->body = std::move(body);
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&RunWork),
                            &work->module))
        return false;
    Module().Lock();
    if (++g_running == 1) ResetEvent(IdleEvent());
    Work* handed = work.release();
    HANDLE thread = CreateThread(nullptr, 0, RunWork, handed, 0, nullptr);
    if (!thread) {
        std::unique_ptr<Work> back(handed);
        FreeLibrary(back->module);
        if (--g_running == 0) SetEvent(IdleEvent());
        Module().Unlock();
        return false;
    }
    CloseHandle(thread);
    return true;
} catch (...) {
    return false;
}

long BackgroundWorkRunning() noexcept { return g_running.load(); }

bool WaitForBackgroundWork(DWORD timeoutMs) noexcept {
    HANDLE idle = IdleEvent();
    if (!idle) return g_running.load() == 0;
    return WaitKeepingThreadAlive(idle, timeoutMs) == WaitResult::Signalled;
}

}  // namespace tarven
