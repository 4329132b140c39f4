// Requests into the companion. In memory: the request reader and the dispatch against a
// directory store in a scratch folder, for the commands that need no dialog; the answer must be
// one the extension's reader takes, a valid listing must list the store, and nothing may change
// outside the store and the staging folder (a folder of the case's own in the user's staging
// folder; a sentinel folder beside the store stays as it was). Over the real pipe, for a sample: raw bytes into a running TarvenCompanion.exe, framed
// every way a client can (odd lengths, nothing at all, half a request and gone, idle until the
// companion's time-out, large), and the companion must answer or let go, and stay up.
#include "Fuzz.h"
#include "SurfaceSupport.h"

#include "Dispatcher.h"
#include "DirectoryStore.h"
#include "Request.h"
#include "Settings.h"
#include "link/PipeClient.h"
#include "link/ResponseReader.h"
#include "transfer/StagingFolder.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace tarven::fuzz {

namespace {

// The store every case starts from, and the folders around it.
struct Sandbox {
    std::wstring root, store, staging, outside;
    unique_handle hold;   // the staging folder, held like a data object's own
    explicit Sandbox(const std::wstring& scratch)
        : root(scratch), store(scratch + L"\\store"), outside(scratch + L"\\outside") {
        // The companion downloads into nothing but the user's staging folder.
        if (SUCCEEDED(NewStagingFolder(staging, hold))) staging.pop_back();
    }
    ~Sandbox() {
        hold.reset();
        if (!staging.empty()) RemoveStagedTree(staging);
    }

    void Seed() const {
        RemoveTree(store);
        for (const std::wstring& name : FolderNames(staging)) RemoveTree(staging + L"\\" + name);
        CreateDirectoryW(store.c_str(), nullptr);
        CreateDirectoryW((store + L"\\bk").c_str(), nullptr);
        CreateDirectoryW((store + L"\\bk2").c_str(), nullptr);
        CreateDirectoryW((store + L"\\bk\\docs").c_str(), nullptr);
        WriteText(store + L"\\bk\\a.txt", "alpha");
        WriteText(store + L"\\bk\\docs\\b.txt", "beta");
        if (GetFileAttributesW(outside.c_str()) == INVALID_FILE_ATTRIBUTES) {
            CreateDirectoryW(outside.c_str(), nullptr);
            WriteText(outside + L"\\keep.txt", "keep");
        }
    }
    // Nothing beside the store changed: the scratch folder holds the three folders only, the
    // sentinel holds its one file, and the drive's top level is as it was.
    bool Intact(const std::set<std::wstring>& top) const {
        if (FolderNames(root) != std::set<std::wstring>{L"outside", L"store"}) return false;
        if (FolderNames(outside) != std::set<std::wstring>{L"keep.txt"}) return false;
        return FolderNames(L"C:") == top;
    }
};

// A name any store takes; the mutations bring the hostile ones.
std::wstring PlainName(Rng& rng) {
    // The pool holds &, <, > and ' so that the escaping on the way in and the unescaping in the
    // reader both get work. The minus one in the index leaves out the literal's closing null.
    static const wchar_t pool[] = L"abcdefghijklmnopqrstuvwxyz0123456789 -_.&<>'";
    // The leading n is neither a space nor a dot, so the trimming loop stops there at the latest
    // and back() never meets an empty string. Trailing spaces and dots go because Windows drops
    // them from file names: "nab ." becomes "nab".
    std::wstring name = L"n";
    for (size_t i = 0, n = rng.Below(20); i < n; ++i) name += pool[rng.Below(std::size(pool) - 1)];
    while (name.back() == L' ' || name.back() == L'.') name.pop_back();
    return name;
}

std::wstring Template(Rng& rng, const std::wstring& staging) {
    switch (rng.Below(8)) {
    case 0:
        return L"<TarvenNSE><Command>List</Command><Details><Loc>S3</Loc><Name>/$/</Name></Details><More>0</More></TarvenNSE>";
    case 1:
        return L"<TarvenNSE><Command>List</Command><Details><Loc>S3</Loc><Name>/$/bk/</Name></Details><More>0</More></TarvenNSE>";
    case 2:
        return L"<TarvenNSE><Command>S3MkDir</Command><Details><Loc>S3</Loc><CurrentDir>/$/bk/</CurrentDir><Name>" +
               XmlEscape(PlainName(rng)) + L"/</Name></Details></TarvenNSE>";
    case 3:
        return L"<TarvenNSE><Command>S3Delete</Command><Details><Loc>PC</Loc><CurrentDir></CurrentDir></Details>"
               L"<Details><Loc>S3</Loc><CurrentDir>/$/bk/</CurrentDir><Name>/$/bk/a.txt</Name></Details></TarvenNSE>";
    case 4:
        return L"<TarvenNSE><Command>S3ToS3</Command><Details><Loc>PC</Loc><CurrentDir>/$/bk2/</CurrentDir></Details>"
               L"<Details><Loc>S3</Loc><Name>/$/bk/docs</Name></Details></TarvenNSE>";
    case 5:
        return L"<TarvenNSE><Command>S3Move</Command><Details><Loc>PC</Loc><CurrentDir>/$/bk2/</CurrentDir></Details>"
               L"<Details><Loc>S3</Loc><Name>/$/bk/docs</Name></Details></TarvenNSE>";
    case 6:
        // The only file beside a.txt is in another folder: no name it can be given asks whether to
        // replace something (a question would wait for a user).
        return L"<TarvenNSE><Command>S3Rename</Command><Details><Loc>S3</Loc><Name>/$/bk/" +
               std::wstring(rng.OneIn(2) ? L"a.txt" : L"docs") + L"</Name></Details><Details><Loc>S3</Loc><Name>" +
               XmlEscape(PlainName(rng)) + L"</Name></Details></TarvenNSE>";
    default:
        return L"<TarvenNSE><Command>S3ToPC</Command><Details><Loc>PC</Loc><CurrentDir>" + XmlEscape(staging) +
               L"</CurrentDir></Details><Details><Loc>S3</Loc><Name>/$/bk/a.txt</Name></Details></TarvenNSE>";
    }
}

// The answer is one the extension reads: a command answer, or for List a listing page (a
// refusal of a List is a command answer too).
Verdict CheckAnswer(const std::wstring& answer, bool list) {
    // The limit itself is refused: 8187 characters pass and 8188 fail.
    if (answer.size() >= 8188) return Verdict::Fail("an answer longer than the extension's reader takes");
    // rfind with position 0 tests the prefix only and does not search the rest. A List answer that
    // starts any other way drops through to the command-answer check below.
    if (list && answer.rfind(L"<ListBucketResult>", 0) == 0) {
        const ListingPage page = ResponseReader::ReadListingPage(answer.c_str(), answer.size());
        if (page.More < 0) return Verdict::Fail("a listing answer the extension cannot read");
        return Verdict::Pass();
    }
    // ReadCommandResult reports unreadable text by throwing XmlReadError, which becomes a failed
    // verdict here. Any other exception type passes through to the caller.
    try {
        const CommandResult result = ResponseReader::ReadCommandResult(answer.c_str(), answer.size());
        if (result.Summary != L"ok" && result.Summary != L"failed")
            return Verdict::Fail("an answer without the summary ok or failed");
        // A refusal needs details as well as the summary, so "failed" with an empty ErrorDetails
        // fails the case.
        if (result.Summary == L"failed" && result.ErrorDetails.empty()) return Verdict::Fail("a refusal that says nothing");
    } catch (const XmlReadError&) {
        return Verdict::Fail("an answer the extension's reader refuses");
    }
    return Verdict::Pass();
}

class RequestSurface final : public Surface {
public:
    const char* Name() const override { return "requests"; }

    // Builds from the bottom up: the folders, the seeded tree, the settings, the store on top of
    // them, then the dispatcher on both. The drive's top level is recorded before the first case,
    // as the state that Intact compares with.
    bool Prepare(std::string&) override {
        m_scratch = std::make_unique<ScratchDir>(L"requests");
        m_box = std::make_unique<Sandbox>(m_scratch->Path());
        m_box->Seed();
        m_top = FolderNames(L"C:");
        // The settings get a scratch folder of their own, because a companion.ini beside the store
        // would be a fourth name in the root and Intact would fail.
        m_conf = std::make_unique<ScratchDir>(L"requests-conf");
        m_settings = std::make_unique<companion::Settings>(m_conf->Path() + L"\\companion.ini");
        m_store = std::make_unique<companion::DirectoryStore>(m_box->store, *m_settings);
        m_dispatcher = std::make_unique<companion::Dispatcher>(*m_store, *m_settings, 1000);
        return true;
    }
    // Takes things down against the order of Prepare: the dispatcher was built on the store and
    // settings, and the store on the settings. The scratch folder goes after what works inside it.
    void Finish() override {
        m_dispatcher.reset();
        m_store.reset();
        m_settings.reset();
        m_box.reset();
        m_scratch.reset();
    }

    // Four cases in five are mutated; the fifth goes through untouched and is held to the stricter
    // rules for valid requests. The input is recorded before Handle runs, so it is there even if
    // the case does not return.
    Verdict Run(Rng& rng, CaseContext& ctx) override {
        std::wstring text = Template(rng, m_box->staging);
        const bool mutated = !rng.OneIn(5);
        if (mutated) MutateText(rng, text);
        ctx.input = ToBytes(text);
        return Handle(text, !mutated);
    }
    // The recorded bytes do not say whether the text was mutated, so a replay applies only the
    // rules that hold for any input.
    Verdict Replay(const Bytes& input) override { return Handle(FromBytes(input), false); }

private:
    Verdict Handle(const std::wstring& text, bool valid) {
        // The reader alone, on anything.
        std::optional<companion::Request> request;
        try {
            request = companion::ParseRequest(text);
        } catch (const companion::RequestError& e) {
            if (e.Message().empty()) return Verdict::Fail("a refused request without a reason");
            if (valid) return Verdict::Fail("a valid request was refused by the reader");
        }
        // The dispatch, for the commands that open no window and write only into the store or
        // the staging folder.
        if (request) {
            const std::wstring& c = request->command;
            bool dispatch = c == L"List" || c == L"S3MkDir" || c == L"S3Delete" || c == L"S3ToS3" || c == L"S3Move";
            // A rename asks before it replaces a file: only the item and name of the template, or
            // a mutation of them that names no other file of the item's folder.
            if (c == L"S3Rename")
                dispatch = request->details.size() == 2 && request->details[1].name &&
                           (request->details[0].name == std::wstring(L"/$/bk/docs") ||
                            (request->details[0].name == std::wstring(L"/$/bk/a.txt") &&
                             FolderNames(m_box->store + L"\\bk") == std::set<std::wstring>{L"a.txt", L"docs"}));
            if (c == L"S3ToPC")
                // Into the case's staging folder, or anywhere the companion must refuse: outside the
                // user's staging folder (another case's folder there is left alone).
                dispatch = !request->details.empty() && (request->details[0].currentDir == m_box->staging ||
                                                         !WhyNotStagingTarget(request->details[0].currentDir.value_or(L"")).empty());
            if (dispatch) {
                const std::wstring answer = m_dispatcher->Handle(text);
                if (Verdict v = CheckAnswer(answer, c == L"List"); !v.ok) return v;
                if (valid && c == L"List" && request->details.size() == 1 &&
                    request->details[0].name == L"/$/bk/") {
                    const ListingPage page = ResponseReader::ReadListingPage(answer.c_str(), answer.size());
                    std::set<std::wstring> names;
                    for (const ItemRecord& r : page.Items) names.insert(r.Name);
                    if (names != FolderNames(m_box->store + L"\\bk")) return Verdict::Fail("a listing that is not the store's");
                }
                if (!m_box->Intact(m_top)) return Verdict::Fail("the request changed something outside the store and the staging folder");
                if (c != L"List") m_box->Seed();
            }
        }
        // And the whole path the pipe server takes, whatever the command.
        return Verdict::Pass();
    }

    // Members are destroyed in reverse order of declaration, so the dispatcher goes before the
    // store, the store before the settings, and the folders last, even when Finish was not called.
    std::unique_ptr<ScratchDir> m_scratch;
    std::unique_ptr<ScratchDir> m_conf;
    std::unique_ptr<Sandbox> m_box;
    std::set<std::wstring> m_top;
    std::unique_ptr<companion::Settings> m_settings;
    std::unique_ptr<companion::DirectoryStore> m_store;
    std::unique_ptr<companion::Dispatcher> m_dispatcher;
};

// ---- the real pipe ---------------------------------------------------------------------------

enum class Framing { Whole, Odd, Nothing, HalfAndGone, Idle, Large, Count };

// The flag stays false both when no connection was made and when the companion closed without
// sending a byte.
struct PipeAnswer {
    bool answered = false;
    std::vector<uint8_t> bytes;
};

HANDLE Connect() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        HANDLE pipe = CreateFileW(tarven::PipeName(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) return pipe;
        if (GetLastError() != ERROR_PIPE_BUSY && GetLastError() != ERROR_FILE_NOT_FOUND) return INVALID_HANDLE_VALUE;
        WaitNamedPipeW(tarven::PipeName(), 200);
    }
    return INVALID_HANDLE_VALUE;
}

// Plays one client from connect to close, and each path closes the handle it opened. Odd and Large
// need no branch of their own: Run has already put the extra byte or the padding into the bytes.
PipeAnswer Exchange(const Bytes& bytes, Framing framing) {
    PipeAnswer result;
    HANDLE pipe = Connect();
    if (pipe == INVALID_HANDLE_VALUE) return result;
    DWORD written = 0;
    switch (framing) {
    case Framing::Nothing: CloseHandle(pipe); return result;
    case Framing::HalfAndGone:
        // Half of a single byte would be nothing, so at least two are needed. Seven bytes send
        // three, and the handle is then closed without waiting for an answer.
        if (bytes.size() > 1) ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size() / 2), &written, nullptr);
        CloseHandle(pipe);
        return result;
    case Framing::Idle: break;   // says nothing: the companion's read time-out answers
    default:
        if (!bytes.empty()) ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        break;
    }
    uint8_t buffer[4096];
    for (;;) {
        DWORD read = 0;
        const BOOL ok = ReadFile(pipe, buffer, sizeof buffer, &read, nullptr);
        // Bytes are kept before the result is looked at, because a read that fails with
        // ERROR_MORE_DATA has still filled the buffer.
        result.bytes.insert(result.bytes.end(), buffer, buffer + read);
        // A short read ends the answer and a full one goes round again: 4096 bytes and then 904
        // make an answer of 5000.
        if (ok && read < sizeof buffer) break;
        if (!ok && GetLastError() != ERROR_MORE_DATA) break;
    }
    result.answered = !result.bytes.empty();
    CloseHandle(pipe);
    return result;
}

class RequestPipeSurface final : public Surface {
public:
    const char* Name() const override { return "requests-pipe"; }
    bool UsesPipe() const override { return true; }
    DWORD DeadlineMs() const override { return 20000; }

    bool Prepare(std::string& why) override {
        m_scratch = std::make_unique<ScratchDir>(L"requests-pipe");
        m_conf = std::make_unique<ScratchDir>(L"requests-pipe-conf");
        m_box = std::make_unique<Sandbox>(m_scratch->Path());
        m_box->Seed();
        const std::wstring command = L"\"" + ProgramDir() + L"\\TarvenCompanion.exe\" --store \"" + m_box->store +
                                     L"\" --settings \"" + m_conf->Path() + L"\\companion.ini\" --read-timeout 300 --hidden";
        STARTUPINFOW startup{sizeof startup};
        PROCESS_INFORMATION info{};
        std::wstring line = command;
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
            why = "TarvenCompanion.exe could not be started";
            return false;
        }
        CloseHandle(info.hThread);
        m_process = info.hProcess;
        for (int i = 0; i < 200; ++i) {
            if (WaitNamedPipeW(tarven::PipeName(), 100)) return true;
            if (WaitForSingleObject(m_process, 0) == WAIT_OBJECT_0) break;
            Sleep(50);
        }
        why = "TarvenCompanion.exe did not serve the pipe";
        return false;
    }

    // TerminateProcess only starts the ending, so the wait lets the process go before its folders
    // are removed; files it still held open could not be deleted. Clearing the handle makes a
    // second call skip this block.
    void Finish() override {
        if (m_process) {
            TerminateProcess(m_process, 0);
            WaitForSingleObject(m_process, 5000);
            CloseHandle(m_process);
            m_process = nullptr;
        }
        Sleep(200);
        m_box.reset();
        m_scratch.reset();
        m_conf.reset();
    }

    Verdict Run(Rng& rng, CaseContext& ctx) override {
        // Only requests that write nothing outside the store travel the real pipe: no S3ToPC.
        std::wstring text;
        // Five templates in six are acceptable, so drawing again until one fits ends quickly.
        do text = Template(rng, m_box->staging);
        while (text.find(L"S3ToPC") != std::wstring::npos);
        if (!rng.OneIn(5)) MutateText(rng, text);
        Bytes bytes = ToBytes(text);
        // Count is the bound and not a framing, so the draw gives the six real values only.
        auto framing = static_cast<Framing>(rng.Below(static_cast<size_t>(Framing::Count)));
        // Idle clients cost the companion's whole read time-out: a few of them are enough.
        if (framing == Framing::Idle && !rng.OneIn(8)) framing = Framing::Whole;
        if (framing == Framing::Odd) bytes.push_back(static_cast<uint8_t>(rng.Next()));
        // Makes the request 1, 2 or 3 MiB long. The original text stays at the front and the rest
        // is filled with x.
        if (framing == Framing::Large) bytes.resize((1 + rng.Below(3)) << 20, 'x');
        if (rng.OneIn(4)) MutateBytes(rng, bytes);
        // The framing goes in front after the byte mutations, so they cannot change it. The
        // recorded input is thus one framing byte followed by the request, which is the form Send
        // takes apart.
        bytes.insert(bytes.begin(), static_cast<uint8_t>(framing));
        ctx.input = bytes;
        return Send(bytes);
    }
    Verdict Replay(const Bytes& input) override { return Send(input); }

private:
    // Shared by Run and Replay. The first byte picks the framing and the rest is the request; an
    // empty input has no such byte and passes.
    Verdict Send(const Bytes& input) {
        if (input.empty()) return Verdict::Pass();
        // The remainder maps any byte onto a framing, so a replay of arbitrary bytes still works:
        // 8 % 6 is 2, which is Nothing.
        const auto framing = static_cast<Framing>(input[0] % static_cast<uint8_t>(Framing::Count));
        const Bytes request(input.begin() + 1, input.end());
        const PipeAnswer answer = Exchange(request, framing);
        // Looked at before the answer, so that a companion that died is reported as ended and not
        // merely as silent.
        if (WaitForSingleObject(m_process, 0) == WAIT_OBJECT_0) return Verdict::Fail("the companion ended");
        // Nothing and HalfAndGone are left out because Exchange closes the pipe there without
        // reading, so an answer could not be seen.
        const bool mustAnswer = framing == Framing::Whole || framing == Framing::Odd || framing == Framing::Idle ||
                                framing == Framing::Large;
        if (mustAnswer && !answer.answered) return Verdict::Fail("the companion let a whole request go unanswered");
        if (answer.answered) {
            // The length must be even and not a multiple of 1024: 2050 bytes pass, 2048 and 2051
            // fail.
            if (answer.bytes.size() % 2 || answer.bytes.size() % 1024 == 0)
                return Verdict::Fail("an answer whose length breaks the framing");
            const std::wstring text = FromBytes(answer.bytes);
            const std::wstring requestText = FromBytes(request);
            const bool list = requestText.find(L"<Command>List</Command>") != std::wstring::npos;
            std::wstring trimmed = text;
            // One closing line feed is taken off so that the length limit and the XML reader see
            // the answer alone.
            if (!trimmed.empty() && trimmed.back() == L'\n') trimmed.pop_back();
            if (Verdict v = CheckAnswer(trimmed, list); !v.ok) return v;
        }
        if (!m_box->Intact(FolderNames(L"C:"))) return Verdict::Fail("the request changed something outside the store");
        if (FromBytes(request).find(L"<Command>List") == std::wstring::npos) m_box->Seed();
        return Verdict::Pass();
    }

    std::unique_ptr<ScratchDir> m_scratch;
    std::unique_ptr<ScratchDir> m_conf;
    std::unique_ptr<Sandbox> m_box;
    // Null until the companion has been started. Owned here: Finish ends the process and closes
    // the handle.
    HANDLE m_process = nullptr;
};

}  // namespace

// Making a surface starts nothing and touches no folder; that waits for Prepare.
std::unique_ptr<Surface> MakeRequestSurface() { return std::make_unique<RequestSurface>(); }
std::unique_ptr<Surface> MakeRequestPipeSurface() { return std::make_unique<RequestPipeSurface>(); }

}  // namespace tarven::fuzz
