// A short fixed-seed slice of every fuzz surface, and every stored input that once broke the
// product, replayed. The full run is ./tarven fuzz.
#include "Fuzz.h"

#include <gtest/gtest.h>

#include <objbase.h>

#include <map>
#include <string>

using namespace tarven::fuzz;

namespace {

// The stored inputs lie under a Unix path, which Wine shows on drive Z:. The slashes are turned
// round because the callers append names and a wildcard with backslashes.
std::wstring RegressionDir() {
    std::wstring dir = L"Z:" TARVEN_FUZZ_REGRESSIONS_W;
    for (wchar_t& c : dir)
        if (c == L'/') c = L'\\';
    return dir;
}

// Cases per surface: seconds in all, the pipe surfaces a few dozen exchanges.
const std::map<std::string, uint64_t> kSlice = {
    {"identifiers", 1500}, {"answers", 3000}, {"drops", 3000}, {"requests", 600}, {"s3-xml", 3000},
    {"answers-pipe", 60}, {"drops-folder", 60}, {"requests-pipe", 40}, {"s3-http", 60},
};

class FuzzSlice : public testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
};

// The result stays owned by the vector, which must outlive it; null for a name that no surface
// has.
Surface* Find(std::vector<std::unique_ptr<Surface>>& surfaces, const std::string& name) {
    for (auto& s : surfaces)
        if (name == s->Name()) return s.get();
    return nullptr;
}

}  // namespace

TEST_P(FuzzSlice, FixedSeedCasesAndStoredInputsPass) {
    auto surfaces = MakeSurfaces();
    Surface* surface = Find(surfaces, GetParam());
    ASSERT_NE(surface, nullptr);
    std::string why;
    // Has to succeed before the first case; a surface that cannot run here fails the test with its
    // reason instead of being skipped.
    ASSERT_TRUE(surface->Prepare(why)) << why;

    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // First index 0 and stride 1 run the indexes without gaps, for "identifiers" 0 to 1499. A
    // surface named in the instantiation but not in kSlice makes at() throw.
    const RunStats stats = RunSurface(*surface, 20261224, 0, 1, kSlice.at(GetParam()), temp);
    EXPECT_EQ(stats.cases, kSlice.at(GetParam()));
    EXPECT_EQ(stats.failures, 0u) << "the failing inputs are kept in " << std::string(temp, temp + wcslen(temp));

    const std::wstring dir = RegressionDir() + L"\\" + std::wstring(GetParam().begin(), GetParam().end());
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((dir + L"\\*.bin").c_str(), &found);
    // A surface with no directory or no .bin files has nothing to replay, and that is no failure.
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring path = dir + L"\\" + found.cFileName;
            HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            Bytes input(GetFileSize(file, nullptr));
            DWORD read = 0;
            if (!input.empty()) ReadFile(file, input.data(), static_cast<DWORD>(input.size()), &read, nullptr);
            CloseHandle(file);
            const Verdict v = surface->Replay(input);
            EXPECT_TRUE(v.ok) << std::string(path.begin(), path.end()) << ": " << v.why;
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    surface->Finish();
    // Looks for heap damage that the replayed inputs left behind without a failing verdict.
    EXPECT_TRUE(HeapIsSound());
}

INSTANTIATE_TEST_SUITE_P(Surfaces, FuzzSlice,
                         testing::Values("identifiers", "answers", "drops", "requests", "s3-xml", "answers-pipe",
                                         "drops-folder", "requests-pipe", "s3-http"),
                         [](const testing::TestParamInfo<std::string>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "s3-xml" is shown as "s3_xml"; GetParam() keeps the
                             // hyphen, which the lookups and the directory name need.
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });
