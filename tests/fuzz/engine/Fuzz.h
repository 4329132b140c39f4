// The fuzzer's engine: a seeded generator, structure-aware mutations of valid inputs, and the
// surfaces where outside bytes enter the product. Each surface makes a valid input from the seed,
// mutates it (or not: unmutated cases check the result against what the input means), feeds it
// to the product's real code and judges the outcome: a clean failure or a correct result passes;
// a crash, a hang, a corrupted heap, a wrong result or a file written where none belongs fails.
//
// A case is reproducible from (surface, seed, index) alone, and every case's input is a byte
// string: a failing one is written to a file and replayed from tests/fuzz/regressions.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarven::fuzz {

using Bytes = std::vector<uint8_t>;

// splitmix64: small, fast, and the same sequence on every machine.
class Rng {
public:
    explicit Rng(uint64_t seed) noexcept : m_state(seed) {}
    uint64_t Next() noexcept {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 .. n-1 (n > 0).
    size_t Below(size_t n) noexcept { return n ? static_cast<size_t>(Next() % n) : 0; }
    bool OneIn(size_t n) noexcept { return Below(n) == 0; }
    template <class T>
    const T& Pick(const std::vector<T>& v) noexcept { return v[Below(v.size())]; }

private:
    uint64_t m_state;
};

// Texts the product meets: hostile names, every escape, numbers at their limits.
std::wstring RandomName(Rng& rng, size_t maxUnits = 40);
std::wstring RandomNumberText(Rng& rng);
// The XML escape of a value as the extension and the companion write it (& < > and, for
// attribute-free data, nothing else).
std::wstring XmlEscape(std::wstring_view text);

// Structure-aware mutations. Bytes: cut, grow, flip, overwrite 16/32-bit fields with lies,
// splice, pad to 1024-byte and page boundaries. Text: the same on units, plus XML tokens
// (entities defined and not, character references to invalid code points, CDATA, comments,
// declarations, DTDs), lone surrogates, nesting of an element inside itself, huge numbers.
void MutateBytes(Rng& rng, Bytes& data, int rounds = 0);
void MutateText(Rng& rng, std::wstring& text, int rounds = 0);

Bytes ToBytes(std::wstring_view text);
std::wstring FromBytes(const Bytes& bytes);   // an odd last byte is dropped

// What one case came to.
struct Verdict {
    bool ok = true;
    std::string why;   // for a failure: what was wrong
    static Verdict Pass() { return {}; }
    static Verdict Fail(std::string why) { return {false, std::move(why)}; }
};

// The current case, kept where the crash handler and the watchdog can write it out.
struct CaseContext {
    std::string surface;
    uint64_t seed = 0;
    uint64_t index = 0;
    Bytes input;
};

class Surface {
public:
    virtual ~Surface() = default;
    virtual const char* Name() const = 0;
    // Surfaces that serve or use the session's pipe: one worker of a prefix runs them at a time.
    virtual bool UsesPipe() const { return false; }
    // Seconds one case may take before it counts as a hang.
    virtual DWORD DeadlineMs() const { return 10000; }
    // Once per process before the first case; false when the surface cannot run here (why says).
    virtual bool Prepare(std::string& why) { (void)why; return true; }
    virtual void Finish() {}
    // One case from its generator: makes the input (stored in ctx.input before it is used, so a
    // crash can write it out) and judges the result.
    virtual Verdict Run(Rng& rng, CaseContext& ctx) = 0;
    // A stored input, fed as it is; only the safety properties are judged.
    virtual Verdict Replay(const Bytes& input) = 0;
};

std::vector<std::unique_ptr<Surface>> MakeSurfaces();

// Runs `cases` cases of a surface (case indexes first, first + stride, ...), with a watchdog for
// hangs, the heap checked every few hundred cases, and a crash handler. Failing inputs are
// written into failDir. Returns the number of failures; prints one line per failure.
struct RunStats {
    uint64_t cases = 0;
    uint64_t failures = 0;
    double seconds = 0;
};
RunStats RunSurface(Surface& surface, uint64_t seed, uint64_t first, uint64_t stride, uint64_t cases,
                    const std::wstring& failDir, bool quiet = false);

// Checks the process heap; false when Windows finds it damaged.
bool HeapIsSound();

// The directory of this program's build tree, for the companion and the stored regressions.
std::wstring ProgramDir();

}  // namespace tarven::fuzz
