/*
 * Times, fetches and prints what the benchmark programs compare. BareListing drives a chain in
 * which Exchange sends a request over the pipe and collects the raw answer, then WalkAnswer
 * converts it to ASCII XML, counts entries and yields the cursor for the next request. Failures
 * travel up that chain as false or -1. Samples are differences between two NowMs readings, which
 * Report prints as one JSON line.
 */
#include "BenchCommon.h"

#include "protocol/AsciiXml.h"
#include "link/PipeClient.h"
#include "link/Requests.h"

#include <xmllite.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace tarven::bench {

double NowMs() {
    // Queried once, on the first call, since the counter's frequency stays fixed while the system
    // runs.
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // Ticks become milliseconds in floating point: at 10,000,000 ticks a second, 25,000 ticks give
    // 2.5.
    return static_cast<double>(now.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

void Report(const char* probe, long long n, const std::vector<double>& samples, const std::string& extra) {
    std::printf("{\"probe\": \"%s\", \"n\": %lld, \"ms\": [", probe, n);
    for (size_t i = 0; i < samples.size(); ++i) std::printf("%s%.3f", i ? ", " : "", samples[i]);
    // extra goes in unescaped, so it must already be JSON members such as "items": 5; when it is
    // empty the comma is left out too.
    std::printf("]%s%s}\n", extra.empty() ? "" : ", ", extra.c_str());
    std::fflush(stdout);
}

size_t WalkDirectory(const std::wstring& folder) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    // A folder that can't be opened counts 0, the same as an empty one.
    if (find == INVALID_HANDLE_VALUE) return 0;
    size_t count = 0;
    do {
        if (std::wcscmp(data.cFileName, L".") != 0 && std::wcscmp(data.cFileName, L"..") != 0) ++count;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return count;
}

// One exchange as the extension's transport makes it, without its time-out: one message read in
// 64 KiB reads, ending where 1024-byte reads would.
bool Exchange(const std::wstring& request, std::wstring& answer) {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (;;) {
        pipe = CreateFileW(tarven::PipeName(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) break;
        // Another client may take the freed pipe instance first, so a successful wait leads back
        // to CreateFileW rather than straight to use.
        if (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeW(tarven::PipeName(), 20000)) return false;
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    DWORD written = 0;
    bool ok = WriteFile(pipe, request.data(), static_cast<DWORD>(request.size() * sizeof(wchar_t)), &written, nullptr);
    std::string bytes;
    // Static keeps 64 KiB off the stack, but all calls share it, so Exchange must run on one
    // thread at a time.
    static char chunk[64 * 1024];
    while (ok) {
        DWORD got = 0;
        const BOOL read = ReadFile(pipe, chunk, sizeof chunk, &got, nullptr);
        bytes.append(chunk, got);
        // A 2048-byte answer would fill 1024-byte reads exactly, so another read follows; if the
        // pipe has closed by then, the bytes already held make it a success. An answer of 1000
        // bytes stops here at once.
        if (got > 0 && got % 1024 == 0) continue;
        if (!read && GetLastError() == ERROR_MORE_DATA) continue;
        ok = read || (GetLastError() == ERROR_BROKEN_PIPE && !bytes.empty());
        break;
    }
    CloseHandle(pipe);
    answer.assign(bytes.size() / sizeof(wchar_t), L'\0');
    if (!answer.empty()) std::memcpy(answer.data(), bytes.data(), answer.size() * sizeof(wchar_t));
    return ok;
}

// Walks every node of one answer; returns the entries and the <More> value. XmlLite gets the
// answer in the one form Wine's reads whole at any length, ASCII with references.
namespace {

long long WalkAnswer(const std::wstring& answer, int& more) {
    more = 0;
    AsciiXml ascii;
    if (ToAsciiXml(answer, LoneSurrogates::Keep, ascii) != AsciiXmlStatus::Ok) return -1;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, ascii.text.size() + 1);
    if (!block) return -1;
    auto* bytes = static_cast<char*>(GlobalLock(block));
    std::memcpy(bytes, ascii.text.c_str(), ascii.text.size() + 1);
    GlobalUnlock(block);
    IStream* stream = nullptr;
    // TRUE hands the block to the stream, whose last Release frees it.
    if (FAILED(CreateStreamOnHGlobal(block, TRUE, &stream))) return -1;
    IXmlReader* reader = nullptr;
    IUnknown* input = nullptr;
    long long entries = -1;
    if (SUCCEEDED(CreateXmlReader(__uuidof(IXmlReader), reinterpret_cast<void**>(&reader), nullptr)) &&
        SUCCEEDED(CreateXmlReaderInputWithEncodingName(stream, nullptr, L"utf-8", FALSE, nullptr, &input)) &&
        SUCCEEDED(reader->SetInput(input))) {
        entries = 0;
        bool inMore = false;
        XmlNodeType type;
        // Caps the walk by the answer's length, so it ends even if Read kept returning S_OK.
        size_t budget = answer.size() + 8;
        while (budget-- > 0 && reader->Read(&type) == S_OK) {
            const wchar_t* text = nullptr;
            UINT length = 0;
            if (type == XmlNodeType_Element) {
                reader->GetLocalName(&text, &length);
                if (length == 5 && std::wmemcmp(text, L"Entry", 5) == 0) ++entries;
                // Set anew at each element, so only text following a More start tag is read as the
                // cursor.
                inMore = length == 4 && std::wmemcmp(text, L"More", 4) == 0;
            } else if (type == XmlNodeType_Text && inMore) {
                reader->GetValue(&text, &length);
                more = static_cast<int>(std::wcstol(std::wstring(text, length).c_str(), nullptr, 10));
                inMore = false;
            }
        }
    }
    if (input) input->Release();
    if (reader) reader->Release();
    stream->Release();
    return entries;
}

}  // namespace

long long BareListing(const std::wstring& folderPath) {
    long long total = 0;
    int more = 0;
    // The first request uses cursor 0; a page answering 500 makes the next ask from 500, and 0 or
    // no More ends the loop.
    do {
        std::wstring answer;
        if (!Exchange(BuildListRequest(folderPath, more), answer)) return -1;
        const long long entries = WalkAnswer(answer, more);
        if (entries < 0) return -1;
        total += entries;
    } while (more > 0);
    return total;
}

std::string Narrow(const std::wstring& text) {
    std::string out;
    // Quotes, backslashes and anything outside printable ASCII become '?', so the result fits
    // inside a JSON string unescaped.
    for (wchar_t c : text) out += (c >= 0x20 && c < 0x7F && c != L'"' && c != L'\\') ? static_cast<char>(c) : '?';
    return out;
}

int ToInt(const wchar_t* text) { return text ? static_cast<int>(std::wcstol(text, nullptr, 10)) : 0; }

}  // namespace tarven::bench
