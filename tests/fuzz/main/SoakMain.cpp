// tarven_soak.exe: long use, with counts before and after.
//   tarven_soak.exe [--opens N] [--requests N] [--clients N]
// Exits 1 when a step failed, an answer was wrong, DllCanUnloadNow refused, or a count grew past
// its bound: handles by 32, GDI and USER objects by 16, private bytes by 8 MiB (the folder
// opens) and 16 MiB (the companion).
#include "Soak.h"

#include <objbase.h>
#include <ole2.h>

#include <cstdio>
#include <cwchar>
#include <string>

using namespace tarven::fuzz;

namespace {

// The change is taken before rounding, so it can differ by one from the printed columns: 1.4 to
// 1.6 shows 1, 2 and +0.
void Row(const char* what, double before, double after, const char* unit) {
    printf("| %s | %.0f | %.0f | %+.0f %s |\n", what, before, after, after - before, unit);
}

// Only growth counts, and the bounds are inclusive: from 100 handles, 132 passes and 133 fails. A
// drop always passes. privateBound is in bytes, though the table shows KiB.
bool Flat(const ProcessCounts& b, const ProcessCounts& a, double privateBound) {
    return a.handles <= b.handles + 32 && a.gdiObjects <= b.gdiObjects + 16 && a.userObjects <= b.userObjects + 16 &&
           static_cast<double>(a.privateBytes) <= static_cast<double>(b.privateBytes) + privateBound;
}

void Table(const ProcessCounts& b, const ProcessCounts& a) {
    printf("| count | before | after | change |\n|---|---:|---:|---:|\n");
    Row("handles", b.handles, a.handles, "");
    Row("GDI objects", b.gdiObjects, a.gdiObjects, "");
    Row("USER objects", b.userObjects, a.userObjects, "");
    Row("private bytes (KiB)", b.privateBytes / 1024.0, a.privateBytes / 1024.0, "KiB");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int opens = 1000, clients = 64;
    unsigned long long requests = 100000;
    // Arguments are read as name and value pairs. An unknown name is skipped along with its value,
    // and a last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::wstring a = argv[i];
        if (a == L"--opens") opens = _wtoi(argv[i + 1]);
        else if (a == L"--requests") requests = _wcstoui64(argv[i + 1], nullptr, 10);
        else if (a == L"--clients") clients = _wtoi(argv[i + 1]);
    }
    OleInitialize(nullptr);
    bool ok = true;
    // A count of 0 leaves this soak out, and so does text that is not a number, which _wtoi reads
    // as 0.
    if (opens > 0) {
        const OpenSoak s = SoakFolderOpens(opens);
        // The string joined with ")" is a temporary that lives until printf returns, so its
        // c_str() stays valid for the call.
        printf("\nFolder opens in one process: %d opens in %.1f s, %d failed%s%s; DllCanUnloadNow 0x%08lX\n\n", s.opens,
               s.seconds, s.failures, s.firstFailure.empty() ? "" : " (first: ", s.firstFailure.empty() ? "" : (s.firstFailure + ")").c_str(),
               static_cast<unsigned long>(s.canUnload));
        Table(s.before, s.after);
        // Using &= keeps an earlier failure while the next soak still runs and prints its table.
        ok &= s.failures == 0 && s.canUnload == S_OK && Flat(s.before, s.after, 8.0 * 1024 * 1024);
    }
    if (requests > 0) {
        const CompanionSoak s = SoakCompanion(requests, clients);
        // The rate divides the number of requests asked for, not the listings count, by the
        // elapsed time, and shows 0 when no time was measured.
        printf("\nCompanion, %d concurrent clients: %llu listings, %llu malformed, %llu idle, %llu vanishing in %.1f s "
               "(%.0f exchanges/s); %llu wrong answers%s%s; %s\n\n",
               clients, static_cast<unsigned long long>(s.requests), static_cast<unsigned long long>(s.malformed),
               static_cast<unsigned long long>(s.idle), static_cast<unsigned long long>(s.vanished), s.seconds,
               s.seconds > 0 ? requests / s.seconds : 0.0, static_cast<unsigned long long>(s.wrong),
               s.firstWrong.empty() ? "" : ", first: ", s.firstWrong.c_str(), s.alive ? "still running" : "NOT RUNNING");
        Table(s.before, s.after);
        // The companion must still be running as well as have answered correctly, and its private
        // bytes may grow by 16 MiB, twice the allowance of the folder opens.
        ok &= s.wrong == 0 && s.alive && Flat(s.before, s.after, 16.0 * 1024 * 1024);
    }
    // With both counts at 0 nothing has cleared ok, so the run reports a pass.
    printf("\n%s\n", ok ? "soak passed" : "soak FAILED");
    OleUninitialize();
    return ok ? 0 : 1;
}
