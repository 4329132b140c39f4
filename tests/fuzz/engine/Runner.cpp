/*
 * Runs a numbered series of cases against one surface, each with its own generator, and reports
 * what fails along with the input that did it. RunSurface publishes the current case in the
 * globals, where the crash handler and the watchdog thread find it. A failed verdict is counted
 * and the run goes on, whereas a crash ends the process with code 3 and a hang with code 4. The
 * globals describe a single run, so two runs must not overlap in one process.
 */
#include "Fuzz.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace tarven::fuzz {

namespace {

// What the crash handler and the watchdog need, without taking a lock an interrupted thread
// might hold.
CaseContext* g_current = nullptr;
std::wstring g_failDir;
// Tick count at which the running case began; 0 means that no case is running, and the watchdog
// then leaves the process alone.
std::atomic<ULONGLONG> g_caseStarted{0};
std::atomic<DWORD> g_deadline{0};

// Surface, kind, seed and index form the name, so the same failure of the same case overwrites its
// earlier file. With no directory given, the file goes to the current one.
std::wstring FailPath(const CaseContext& ctx, const char* kind) {
    wchar_t name[200];
    swprintf(name, 200, L"%hs-%hs-%llu-%llu.bin", ctx.surface.c_str(), kind,
             static_cast<unsigned long long>(ctx.seed), static_cast<unsigned long long>(ctx.index));
    return (g_failDir.empty() ? std::wstring(L".") : g_failDir) + L"\\" + name;
}

void WriteInput(const CaseContext& ctx, const char* kind) {
    const std::wstring path = FailPath(ctx, kind);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    if (!ctx.input.empty()) WriteFile(file, ctx.input.data(), static_cast<DWORD>(ctx.input.size()), &written, nullptr);
    CloseHandle(file);
    fprintf(stderr, "  input kept in %ls\n", path.c_str());
}

// The report is flushed before the input is written, so the line survives if the writing goes
// wrong. The flushes are needed because TerminateProcess discards what the C streams still buffer.
LONG WINAPI OnCrash(EXCEPTION_POINTERS* info) {
    if (g_current) {
        fprintf(stdout, "FAIL %s seed %llu case %llu: crash, exception 0x%08lX at %p\n", g_current->surface.c_str(),
                static_cast<unsigned long long>(g_current->seed), static_cast<unsigned long long>(g_current->index),
                info->ExceptionRecord->ExceptionCode, info->ExceptionRecord->ExceptionAddress);
        fflush(stdout);
        WriteInput(*g_current, "crash");
    }
    fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Polls ten times a second, so a hang is noticed up to about 100 ms after its deadline, and
// joining this thread can take as long.
void Watch(std::atomic<bool>& stop) {
    while (!stop.load()) {
        Sleep(100);
        // Read once into a local: if a case ended between two reads, the second would yield 0 and
        // the machine's whole uptime would pass for the elapsed time.
        const ULONGLONG started = g_caseStarted.load();
        if (started && GetTickCount64() - started > g_deadline.load() && g_current) {
            fprintf(stdout, "FAIL %s seed %llu case %llu: hang, no result after %lu ms\n", g_current->surface.c_str(),
                    static_cast<unsigned long long>(g_current->seed),
                    static_cast<unsigned long long>(g_current->index), g_deadline.load());
            fflush(stdout);
            WriteInput(*g_current, "hang");
            fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 4);
        }
    }
}

// FNV-1a: the same on every build, so a case's number means the same input everywhere.
uint64_t NameHash(const std::string& name) {
    uint64_t h = 0xCBF29CE484222325ull;
    // The cast keeps a char above 0x7F from being sign-extended, which would alter the upper bits
    // of the hash on builds where char is signed.
    for (char c : name) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
    return h;
}

}  // namespace

bool HeapIsSound() {
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    // A null block asks HeapValidate to check the whole heap, not one allocation.
    for (DWORD i = 0; i < count && i < 64; ++i)
        if (!HeapValidate(heaps[i], 0, nullptr)) return false;
    return true;
}

// The result carries no trailing separator; callers add their own.
std::wstring ProgramDir() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir = path;
    const size_t slash = dir.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : dir.substr(0, slash);
}

// The indices are first, first + stride and so on. Runs with stride 4 and first values 0 to 3
// therefore share out a range without overlap, and a stride of 1 with one case replays a single
// index.
RunStats RunSurface(Surface& surface, uint64_t seed, uint64_t first, uint64_t stride, uint64_t cases,
                    const std::wstring& failDir, bool quiet) {
    RunStats stats;
    g_failDir = failDir;
    SetUnhandledExceptionFilter(OnCrash);
    std::atomic<bool> stop{false};
    // May start before the case is published, since g_caseStarted is still 0 and the watchdog does
    // nothing until it is set.
    std::thread watchdog([&] { Watch(stop); });

    CaseContext ctx;
    ctx.surface = surface.Name();
    ctx.seed = seed;
    g_current = &ctx;
    g_deadline = surface.DeadlineMs();
    const auto begin = std::chrono::steady_clock::now();
    for (uint64_t n = 0; n < cases; ++n) {
        ctx.index = first + n * stride;
        ctx.input.clear();
        // Each case has a generator of its own: any one of them is reproduced from its index.
        Rng rng(seed * 0x100000001B3ull ^ (ctx.index + 1) * 0x9E3779B97F4A7C15ull ^ NameHash(ctx.surface));
        g_caseStarted = GetTickCount64();
        Verdict verdict;
        try {
            verdict = surface.Run(rng, ctx);
        } catch (const std::exception& e) {
            verdict = Verdict::Fail(std::string("exception escaped: ") + e.what());
        } catch (...) {
            verdict = Verdict::Fail("exception escaped");
        }
        g_caseStarted = 0;
        // The heap is checked after cases 256, 512 and so on of this run, and after the last,
        // because a full check each time would be slow. The damage may thus stem from any case
        // since the previous check, not just the one reported.
        if (verdict.ok && (n % 256 == 255 || n + 1 == cases) && !HeapIsSound())
            verdict = Verdict::Fail("the process heap is damaged");
        ++stats.cases;
        if (!verdict.ok) {
            ++stats.failures;
            // Quiet mode stops printing and keeping inputs after 20 failures, but the count goes
            // on.
            if (!quiet || stats.failures <= 20) {
                fprintf(stdout, "FAIL %s seed %llu case %llu: %s\n", ctx.surface.c_str(),
                        static_cast<unsigned long long>(seed), static_cast<unsigned long long>(ctx.index),
                        verdict.why.c_str());
                fflush(stdout);
                WriteInput(ctx, "fail");
            }
        }
    }
    stats.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // The watchdog is joined before g_current is cleared and ctx goes out of scope, so it cannot
    // read a case that is gone.
    stop = true;
    watchdog.join();
    g_current = nullptr;
    return stats;
}

}  // namespace tarven::fuzz
