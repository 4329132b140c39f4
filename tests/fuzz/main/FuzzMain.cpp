// tarven_fuzz.exe: runs the fuzzer's surfaces.
//   tarven_fuzz.exe [--surface NAME[,NAME...]|all|in-process|pipe] [--cases N] [--seed S]
//                   [--first F --stride K] [--of-total N] [--fail-dir DIR] [--quiet]
// --of-total N: this process is one worker of a run of N cases over all surfaces; each surface's
// share of N is taken by weight, and this worker runs its cases first, first + stride, ...
//   tarven_fuzz.exe --replay FILE...      feeds stored inputs (the surface is the file name's
//                                         first part, or its folder's name)
//   tarven_fuzz.exe --list
// With several surfaces, --cases is shared out by each surface's weight (the pipe surfaces are
// slow under Wine and get fewer). Prints "RESULT surface cases failures seconds" per surface
// and exits 1 when anything failed.
#include "Fuzz.h"

#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace tarven::fuzz;

namespace {

// Shares of a full run, in cases per million: the in-process surfaces carry the bulk, the pipe
// and HTTP ones exercise the real transport for a sample while their parsers run in memory.
const std::map<std::string, uint64_t> kWeights = {
    {"identifiers", 200000}, {"answers", 250000}, {"drops", 250000}, {"requests", 110000}, {"s3-xml", 166000},
    {"answers-pipe", 8000}, {"drops-folder", 8000}, {"requests-pipe", 4000}, {"s3-http", 4000},
};

std::string Narrow(const wchar_t* w) {
    std::string s;
    for (; *w; ++w) s += static_cast<char>(*w);
    return s;
}

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

Bytes ReadAll(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// "drops-crash-1-42.bin" or ".../regressions/drops/name.bin": the surface's name.
std::string SurfaceOf(const std::wstring& path, const std::vector<std::unique_ptr<Surface>>& surfaces) {
    const std::string p = Narrow(path.c_str());
    const size_t slash = p.find_last_of("\\/");
    const std::string file = slash == std::string::npos ? p : p.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? "" : p.substr(0, slash);
    const std::string parent = folder.substr(folder.find_last_of("\\/") == std::string::npos ? 0 : folder.find_last_of("\\/") + 1);
    std::string best;
    for (const auto& s : surfaces) {
        const std::string name = s->Name();
        if (parent == name) return name;
        if (file.rfind(name + "-", 0) == 0 && name.size() > best.size()) best = name;
    }
    return best;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    std::string selection = "all";
    uint64_t cases = 1000, seed = 1, first = 0, stride = 1, total = 0;
    std::wstring failDir = L".";
    bool quiet = false, list = false;
    std::vector<std::wstring> replays;
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        auto next = [&]() -> std::wstring { return i + 1 < argc ? argv[++i] : L""; };
        if (a == L"--surface") selection = Narrow(next().c_str());
        else if (a == L"--cases") cases = _wcstoui64(next().c_str(), nullptr, 10);
        else if (a == L"--seed") seed = _wcstoui64(next().c_str(), nullptr, 10);
        else if (a == L"--first") first = _wcstoui64(next().c_str(), nullptr, 10);
        else if (a == L"--stride") stride = _wcstoui64(next().c_str(), nullptr, 10);
        else if (a == L"--of-total") total = _wcstoui64(next().c_str(), nullptr, 10);
        else if (a == L"--fail-dir") failDir = next();
        else if (a == L"--quiet") quiet = true;
        else if (a == L"--list") list = true;
        else if (a == L"--replay") {
            while (i + 1 < argc) replays.push_back(argv[++i]);
        } else {
            fprintf(stderr, "unknown argument %ls\n", a.c_str());
            return 2;
        }
    }
    if (stride == 0) stride = 1;
    auto surfaces = MakeSurfaces();
    if (list) {
        for (const auto& s : surfaces) printf("%s%s\n", s->Name(), s->UsesPipe() ? " (pipe)" : "");
        return 0;
    }

    if (!replays.empty()) {
        int failures = 0;
        std::map<std::string, bool> prepared;
        for (const std::wstring& path : replays) {
            const std::string name = SurfaceOf(path, surfaces);
            Surface* surface = nullptr;
            for (auto& s : surfaces)
                if (name == s->Name()) surface = s.get();
            if (!surface) {
                fprintf(stdout, "FAIL %ls: no surface of that name\n", path.c_str());
                ++failures;
                continue;
            }
            std::string why;
            if (!prepared[name] && !(prepared[name] = surface->Prepare(why))) {
                fprintf(stdout, "FAIL %s: cannot run here: %s\n", name.c_str(), why.c_str());
                ++failures;
                continue;
            }
            const Verdict v = surface->Replay(ReadAll(path));
            fprintf(stdout, "%s %ls%s%s\n", v.ok ? "ok" : "FAIL", path.c_str(), v.ok ? "" : ": ", v.why.c_str());
            if (!v.ok) ++failures;
        }
        for (auto& s : surfaces)
            if (prepared[s->Name()]) s->Finish();
        return failures ? 1 : 0;
    }

    // Which surfaces, and how many cases each.
    std::vector<Surface*> chosen;
    const std::vector<std::string> names = Split(selection);
    for (auto& s : surfaces) {
        bool take = false;
        for (const std::string& n : names)
            take |= n == "all" || n == s->Name() || (n == "pipe" && s->UsesPipe()) || (n == "in-process" && !s->UsesPipe());
        if (take) chosen.push_back(s.get());
    }
    if (chosen.empty()) {
        fprintf(stderr, "no surface named %s (--list shows them)\n", selection.c_str());
        return 2;
    }
    uint64_t weightSum = 0, allWeights = 0;
    for (Surface* s : chosen) weightSum += kWeights.at(s->Name());
    for (const auto& [name, weight] : kWeights) allWeights += weight;

    uint64_t failures = 0;
    printf("%-14s %10s %9s %11s\n", "surface", "cases", "failures", "cases/s");
    for (Surface* s : chosen) {
        uint64_t share = chosen.size() == 1 ? cases : std::max<uint64_t>(1, cases * kWeights.at(s->Name()) / weightSum);
        if (total) {
            const uint64_t whole = total * kWeights.at(s->Name()) / allWeights;
            share = whole > first ? (whole - first + stride - 1) / stride : 0;
        }
        if (share == 0) continue;
        std::string why;
        if (!s->Prepare(why)) {
            printf("FAIL %s: cannot run here: %s\n", s->Name(), why.c_str());
            printf("RESULT %s 0 1 0\n", s->Name());
            ++failures;
            continue;
        }
        const RunStats stats = RunSurface(*s, seed, first, stride, share, failDir, quiet);
        s->Finish();
        failures += stats.failures;
        printf("%-14s %10llu %9llu %11.0f\n", s->Name(), static_cast<unsigned long long>(stats.cases),
               static_cast<unsigned long long>(stats.failures), stats.seconds > 0 ? stats.cases / stats.seconds : 0.0);
        printf("RESULT %s %llu %llu %.3f\n", s->Name(), static_cast<unsigned long long>(stats.cases),
               static_cast<unsigned long long>(stats.failures), stats.seconds);
        fflush(stdout);
    }
    CoUninitialize();
    return failures ? 1 : 0;
}
