// The companion's answers into the extension. In memory: listing pages and command answers,
// valid ones (which must read back as exactly what was written) and mutated ones (which must
// read as some page or a clean reader failure). Over the real pipe, for a sample: a fake
// companion serves the answer exact, cut, padded to the 1024-byte read unit, as binary
// garbage, slowly, not at all (closing after the request), or drops the connection, and the
// folder listing must end with the right entries or a clean failure.
#include "Fuzz.h"
#include "SurfaceSupport.h"

#include "link/FolderListing.h"
#include "link/ResponseReader.h"
#include "support/FakeCompanion.h"

#include <thread>

namespace tarven::fuzz {

namespace {

// Names an XML document can carry unchanged: no control characters, no lone surrogates, no
// white space at the ends (a reader may normalise it), escapes for & < >.
std::wstring XmlSafeName(Rng& rng) {
    static const wchar_t pool[] = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456789 .-_&<>'\"!$%()+,;=@[]^`{}~"
                                  L"\x00E9\x00DF\x4E2D\x0416\x20AC";
    std::wstring name;
    const size_t length = rng.OneIn(10) ? 200 + rng.Below(59) : 1 + rng.Below(30);
    for (size_t i = 0; i < length; ++i) name += pool[rng.Below(std::size(pool) - 1)];
    if (rng.OneIn(8)) name += L"\xD83D\xDE00";   // a surrogate pair, valid
    while (!name.empty() && name.back() == L' ') name.pop_back();
    while (!name.empty() && name.front() == L' ') name.erase(0, 1);
    return name.empty() ? std::wstring(L"x") : name;
}

std::wstring Field(const wchar_t* name, const std::wstring& value) {
    if (value.empty()) return L"<" + std::wstring(name) + L"/>";
    return L"<" + std::wstring(name) + L">" + XmlEscape(value) + L"</" + name + L">";
}

struct Listing {
    std::vector<ItemRecord> items;
    int more = 0;
    std::wstring text;
};

Listing MakeListing(Rng& rng, size_t maxEntries) {
    Listing l;
    l.text = L"<ListBucketResult><Contents>";
    const size_t entries = rng.Below(maxEntries + 1);
    for (size_t i = 0; i < entries; ++i) {
        ItemRecord r;
        r.Name = XmlSafeName(rng);
        r.Size = std::to_wstring(rng.Next() >> rng.Below(64));
        static const wchar_t* kinds[] = {L"1", L"2", L"3"};
        r.Folder = kinds[rng.Below(3)];
        r.LastModified = L"2024-01-02T03:04:05.000Z";
        r.ETag = L"\"" + std::to_wstring(rng.Next()) + L"\"";
        l.text += L"<Entry>" + Field(L"Name", r.Name) + Field(L"Size", r.Size) + Field(L"Folder", r.Folder) +
                  Field(L"LastModified", r.LastModified) + Field(L"ETag", r.ETag) + L"</Entry>";
        l.items.push_back(std::move(r));
    }
    l.more = 0;
    l.text += L"<More>0</More></Contents></ListBucketResult>";
    return l;
}

std::wstring MakeCommandAnswer(Rng& rng, CommandResult& expected) {
    expected.Summary = rng.OneIn(2) ? L"ok" : L"failed";
    expected.ErrorDetails = rng.OneIn(2) ? XmlSafeName(rng) : L"";
    expected.Value = rng.OneIn(2) ? XmlSafeName(rng) : L"";
    // As the companion writes it, keeping the reader's rule that two empty elements never follow
    // each other: an empty field right after an empty one is left out.
    std::wstring out = L"<Results>" + Field(L"Summary", expected.Summary);
    bool lastEmpty = false;
    for (const auto& [name, value] : {std::pair<const wchar_t*, std::wstring*>{L"ErrorDetails", &expected.ErrorDetails},
                                      {L"Value", &expected.Value}}) {
        if (value->empty() && lastEmpty) continue;
        out += Field(name, *value);
        lastEmpty = value->empty();
    }
    return out + L"</Results>";
}

// A case's input: one unit naming the kind ('L' listing, 'C' command), then the answer text.
Verdict ReadAnswer(const std::wstring& input, const Listing* listing, const CommandResult* command) {
    if (input.empty()) return Verdict::Pass();
    const std::wstring text = input.substr(1);
    if (input[0] == L'L') {
        const ListingPage page = ResponseReader::ReadListingPage(text.c_str(), text.size());
        if (listing) {
            if (page.More != listing->more) return Verdict::Fail("a valid listing read back with another More");
            if (page.Items != listing->items) return Verdict::Fail("a valid listing read back with other entries");
        }
        return Verdict::Pass();
    }
    try {
        const CommandResult result = ResponseReader::ReadCommandResult(text.c_str(), text.size());
        if (command && (result.Summary != command->Summary || result.ErrorDetails != command->ErrorDetails ||
                        result.Value != command->Value))
            return Verdict::Fail("a valid command answer read back with other texts");
    } catch (const XmlReadError&) {
        if (command) return Verdict::Fail("a valid command answer was refused by the reader");
    }
    return Verdict::Pass();
}

class AnswerSurface final : public Surface {
public:
    const char* Name() const override { return "answers"; }

    Verdict Run(Rng& rng, CaseContext& ctx) override {
        const bool mutate = !rng.OneIn(4);
        std::wstring input;
        Listing listing;
        CommandResult command;
        if (rng.OneIn(3)) {
            input = L"C" + MakeCommandAnswer(rng, command);
        } else {
            // Now and then a page as long as the companion's longest (1000 entries of short names).
            listing = MakeListing(rng, rng.OneIn(20) ? 1000 : 20);
            input = L"L" + listing.text;
        }
        if (mutate) {
            std::wstring body = input.substr(1);
            MutateText(rng, body);
            input.resize(1);
            input += body;
        }
        ctx.input = ToBytes(input);
        const bool isListing = input[0] == L'L';
        const bool checkable = !mutate;
        return ReadAnswer(input, checkable && isListing ? &listing : nullptr, checkable && !isListing ? &command : nullptr);
    }

    Verdict Replay(const Bytes& input) override { return ReadAnswer(FromBytes(input), nullptr, nullptr); }
};

// How the fake companion serves one listing.
enum class Framing { Exact, Padded, Cut, Binary, Mutated, Slow, Silent, Dropped, Count };

class AnswerPipeSurface final : public Surface {
public:
    const char* Name() const override { return "answers-pipe"; }
    bool UsesPipe() const override { return true; }
    DWORD DeadlineMs() const override { return 30000; }

    bool Prepare(std::string&) override {
        NewCompanion();
        return true;
    }
    void Finish() override { m_companion.reset(); }

    Verdict Run(Rng& rng, CaseContext& ctx) override {
        const auto framing = static_cast<Framing>(rng.Below(static_cast<size_t>(Framing::Count)));
        Listing listing = MakeListing(rng, rng.OneIn(4) ? 60 : 8);
        std::string bytes = test::Utf16Bytes(listing.text);
        switch (framing) {
        case Framing::Padded: {
            // Blanks after the document up to a whole number of 1024-byte reads.
            const size_t whole = (bytes.size() / 1024 + 1) * 1024;
            while (bytes.size() < whole) bytes += std::string("\x20\x00", 2);
            break;
        }
        case Framing::Cut: bytes.resize(rng.Below(bytes.size() + 1)); break;
        case Framing::Binary: {
            bytes.assign(rng.OneIn(3) ? 1024 * (1 + rng.Below(3)) : rng.Below(5000), '\0');
            for (char& c : bytes) c = static_cast<char>(rng.Next());
            break;
        }
        case Framing::Mutated: {
            std::wstring text = listing.text;
            MutateText(rng, text);
            bytes = test::Utf16Bytes(text);
            break;
        }
        default: break;
        }
        ctx.input.assign(bytes.begin(), bytes.end());
        ctx.input.insert(ctx.input.begin(), static_cast<uint8_t>(framing));
        // The companion keeps every answer below 8000 units (what Wine's XmlLite reads as UTF-16):
        // only such answers have a right result to hold the extension to.
        const bool wellFramed = framing == Framing::Exact || framing == Framing::Padded || framing == Framing::Slow;
        return Serve(ctx.input, wellFramed && listing.text.size() < 8000 ? &listing : nullptr, rng.Below(150));
    }

    Verdict Replay(const Bytes& input) override { return Serve(input, nullptr, 50); }

private:
    test::FakeReply Reply() {
        std::lock_guard lock(m_mutex);
        switch (m_framing) {
        case Framing::Silent: return test::FakeReply::Unanswered();
        case Framing::Dropped: return test::FakeReply::Dropped();
        case Framing::Slow: Sleep(m_delayMs); break;
        default: break;
        }
        return test::FakeReply::Bytes(m_answer);
    }

    // The fake keeps a record of every exchange: a fresh one now and then keeps it small.
    void NewCompanion() {
        m_companion.reset();
        m_companion = std::make_unique<test::FakeCompanion>(2);
        m_companion->SetResponder([this](const std::wstring&) { return Reply(); });
    }

    Verdict Serve(const Bytes& input, const Listing* listing, DWORD delayMs) {
        if (input.empty()) return Verdict::Pass();
        if (++m_cases % 500 == 0) NewCompanion();
        {
            std::lock_guard lock(m_mutex);
            m_framing = static_cast<Framing>(input[0] % static_cast<uint8_t>(Framing::Count));
            m_answer.assign(input.begin() + 1, input.end());
            m_delayMs = delayMs;
        }
        CommandRequest request;
        request.Id = CmdList;
        request.CurrentDir = L"bk";
        std::vector<ItemRecord> items;
        // The same answer to every page asked for: a companion that keeps saying "more" must
        // not keep the extension asking for ever.
        const HRESULT hr = tarven::ListFolder(request, items);
        if (listing) {
            if (FAILED(hr)) return Verdict::Fail("a well-framed listing failed over the pipe");
            // Names longer than an identifier holds are left out of a listing.
            std::vector<ItemRecord> expected;
            for (const ItemRecord& r : listing->items)
                if (r.Name.size() < MAX_PATH) expected.push_back(r);
            if (items != expected) return Verdict::Fail("a well-framed listing gave other entries over the pipe");
        }
        return Verdict::Pass();
    }

    std::unique_ptr<test::FakeCompanion> m_companion;
    std::mutex m_mutex;
    Framing m_framing = Framing::Exact;
    std::string m_answer;
    DWORD m_delayMs = 0;
    uint64_t m_cases = 0;
};

}  // namespace

std::unique_ptr<Surface> MakeAnswerSurface() { return std::make_unique<AnswerSurface>(); }
std::unique_ptr<Surface> MakeAnswerPipeSurface() { return std::make_unique<AnswerPipeSurface>(); }

}  // namespace tarven::fuzz
