// The companion's side of the benchmarks, in process (no pipe): producing every listing page of
// a bucket of the directory store, against a plain FindFirstFileW walk of the same folder.
//   bench_companion produce STOREDIR SETTINGSFILE BUCKET N REPS
#include "BenchCommon.h"

#include "DirectoryStore.h"
#include "Dispatcher.h"
#include "Settings.h"
#include "link/Requests.h"

#include <cstdio>
#include <string>

using namespace tarven;
using namespace tarven::bench;
using namespace tarven::companion;

namespace {

// Every page's answer, as the dispatcher writes it for the pipe; the entries they hold.
long long ProducePages(Dispatcher& dispatcher, const std::wstring& bucket) {
    long long entries = 0;
    int more = 0;
    do {
        const std::wstring answer = dispatcher.Handle(BuildListRequest(bucket, more));
        size_t at = 0;
        while ((at = answer.find(L"<Entry>", at)) != std::wstring::npos) {
            ++entries;
            at += 7;
        }
        const size_t m = answer.rfind(L"<More>");
        if (m == std::wstring::npos) return -1;
        more = static_cast<int>(std::wcstol(answer.c_str() + m + 6, nullptr, 10));
    } while (more > 0);
    return entries;
}

int Produce(const std::wstring& storeDir, const std::wstring& settingsFile, const std::wstring& bucket, long long n,
            int reps) {
    Settings settings(settingsFile);
    DirectoryStore store(storeDir, settings);
    Dispatcher dispatcher(store, settings, settings.PageSize());
    std::vector<double> ours, walk;
    long long seen = 0;
    size_t walked = 0;
    ProducePages(dispatcher, bucket);
    WalkDirectory(storeDir + L"\\" + bucket);
    for (int rep = 0; rep < reps; ++rep) {
        double start = NowMs();
        seen = ProducePages(dispatcher, bucket);
        ours.push_back(NowMs() - start);
        start = NowMs();
        walked = WalkDirectory(storeDir + L"\\" + bucket);
        walk.push_back(NowMs() - start);
    }
    Report("produce", n, ours, "\"items\": " + std::to_string(seen));
    Report("findfirst", n, walk, "\"items\": " + std::to_string(walked));
    return seen == n ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"produce" && argc == 7) return Produce(argv[2], argv[3], argv[4], ToInt(argv[5]), ToInt(argv[6]));
    std::fprintf(stderr, "usage: bench_companion produce STOREDIR SETTINGSFILE BUCKET N REPS\n");
    return 2;
}
