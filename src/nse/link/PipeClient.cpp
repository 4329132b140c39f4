#include "link/PipeClient.h"

#include "module/Common.h"
#include "link/Wait.h"
#include "trace/Bug.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

namespace tarven {

namespace {

constexpr DWORD kBusyWaitMs = 20000;
// The unit of the end rule: an answer ends at the first read that 1024-byte reads would have
// found short.
constexpr DWORD kChunkBytes = 1024;
// One read takes up to this much; a multiple of kChunkBytes, so that a full read says "more".
// Under Wine every ReadFile costs about 0.1 ms, a third of the cost of a listed item when reads
// were 1024 bytes each.
constexpr DWORD kReadBytes = 64 * kChunkBytes;
// No answer of a companion comes near this (a page of 1000 entries of the longest names is
// about 1.5 MB); a peer that sends without end is cut off here instead of filling Explorer's
// memory.
constexpr size_t kMostAnswerBytes = 64u << 20;

constexpr DWORD kDefaultListingTimeoutSeconds = 30;
constexpr DWORD kLongestListingTimeoutSeconds = 3600;

DWORD Remaining(ULONGLONG deadlineMs) noexcept {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadlineMs) return 0;
    const ULONGLONG left = deadlineMs - now;
    return left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
}

// The bytes of an answer become text as 1024-byte reads made them: an odd byte at the end of a
// chunk waits for the next chunk, and a zero unit ends its chunk's text.
class AnswerText {
public:
    explicit AnswerText(std::wstring& answer) : m_answer(answer) {}

    void Append(const BYTE* data, size_t bytes) {
        for (size_t at = 0; at < bytes; at += kChunkBytes) Chunk(data + at, std::min<size_t>(kChunkBytes, bytes - at));
    }

private:
    void Chunk(const BYTE* data, size_t got) {
        if (got == 0) return;
        // The chunk as its read delivered it: the byte carried from the chunk before, then these.
        const size_t start = m_carrying ? 1 : 0;
        const size_t total = start + got;
        const auto byteAt = [&](size_t k) { return k < start ? m_carried : data[k - start]; };
        const size_t units = total / 2;
        size_t text = 0;
        while (text < units && (byteAt(2 * text) | byteAt(2 * text + 1)) != 0) ++text;
        const size_t at = m_answer.size();
        m_answer.resize(at + text);
        if (text > 0) {
            wchar_t* out = m_answer.data() + at;
            if (start) {
                out[0] = static_cast<wchar_t>(m_carried | (data[0] << 8));
                std::memcpy(out + 1, data + 1, (text - 1) * sizeof(wchar_t));
            } else {
                std::memcpy(out, data, text * sizeof(wchar_t));
            }
        }
        m_carrying = (total % 2) != 0;
        if (m_carrying) m_carried = data[got - 1];
    }

    std::wstring& m_answer;
    bool m_carrying = false;
    BYTE m_carried = 0;
};

// The handle value as the trace shows it: its low 32 bits (an invalid handle prints ffffffff).
DWORD HandleValue(HANDLE h) noexcept { return static_cast<DWORD>(reinterpret_cast<UINT_PTR>(h)); }

// The user of a process token, copied out.
std::unique_ptr<BYTE[]> TokenUser(HANDLE token) noexcept {
    DWORD bytes = 0;
    GetTokenInformation(token, ::TokenUser, nullptr, 0, &bytes);
    if (bytes < sizeof(TOKEN_USER)) return nullptr;
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[bytes]);
    if (!buffer) return nullptr;
    if (!GetTokenInformation(token, ::TokenUser, buffer.get(), bytes, &bytes)) return nullptr;
    return buffer;
}

std::unique_ptr<BYTE[]> ProcessUser(HANDLE process) noexcept {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return nullptr;
    unique_handle token(raw);
    return TokenUser(token.get());
}

// Whoever created the pipe name first is the server we reach, and any local user can create
// it. Only a server running as the same user as Explorer is trusted to answer for the
// account. Returns ERROR_SUCCESS when it is, else the reason (ERROR_ACCESS_DENIED for another
// user, the system error when the check itself failed; a failed check refuses too).
DWORD CheckServerUser(HANDLE pipe, ULONG* serverPid) noexcept {
    *serverPid = 0;
    if (!GetNamedPipeServerProcessId(pipe, serverPid)) return GetLastError();
    unique_handle server(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *serverPid));
    if (!server) return GetLastError();
    const auto theirs = ProcessUser(server.get());
    if (!theirs) return ERROR_ACCESS_DENIED;
    // Our own user does not change while the process runs: asked once (every page of a listing
    // is a connection, and each question is a round trip to the server under Wine).
    // Should that first question fail, it is asked again each time.
    static const std::unique_ptr<BYTE[]> known = ProcessUser(GetCurrentProcess());
    std::unique_ptr<BYTE[]> asked;
    const BYTE* ours = known.get();
    if (!ours) {
        asked = ProcessUser(GetCurrentProcess());
        ours = asked.get();
    }
    if (!ours) return ERROR_ACCESS_DENIED;
    const PSID theirSid = reinterpret_cast<const TOKEN_USER*>(theirs.get())->User.Sid;
    const PSID ourSid = reinterpret_cast<const TOKEN_USER*>(ours)->User.Sid;
    return EqualSid(theirSid, ourSid) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

}  // namespace

DWORD ListingTimeoutMs() noexcept {
    DWORD seconds = 0;
    DWORD size = sizeof seconds;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Tarven\\TarvenNSE", L"ListingTimeoutSeconds", RRF_RT_REG_DWORD,
                     nullptr, &seconds, &size) != ERROR_SUCCESS ||
        seconds < 1 || seconds > kLongestListingTimeoutSeconds)
        seconds = kDefaultListingTimeoutSeconds;
    return seconds * 1000;
}

PipeClient::~PipeClient() { Close(); }

HRESULT PipeClient::CreatePipeAndListen(const wchar_t* pipeName) {
    if (!pipeName) return LINK_E_OPEN;
    for (;;) {
        // Identification level: the companion may learn who is calling, never act as us.
        // Overlapped, so that a wait for the companion can end at a time-out.
        HANDLE pipe = CreateFileW(pipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        const DWORD openError = GetLastError();
        Trace().TraceValue(9000, 4000, 35, L"CreatePipeAndListen hPipe: ", HandleValue(pipe));
        if (pipe != INVALID_HANDLE_VALUE) {
            ULONG serverPid = 0;
            const DWORD userCheck = CheckServerUser(pipe, &serverPid);
            if (userCheck != ERROR_SUCCESS) {
                CloseHandle(pipe);
                Trace().TraceValue(9000, 4000, 38, L"CreatePipeAndListen refused server: ", serverPid);
                Trace().TraceValue(9000, 4000, 39, L"CreatePipeAndListen refused because: ", userCheck);
                return LINK_E_OPEN;
            }
            unique_handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            if (!event) {
                CloseHandle(pipe);
                return LINK_E_OPEN;
            }
            // One message at a time: a large read never runs on into a message the companion
            // wrote after the answer. A byte pipe refuses the mode and is read as bytes.
            DWORD mode = PIPE_READMODE_MESSAGE;
            if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr))
                Trace().TraceValue(9000, 4000, 43, L"CreatePipeAndListen read as bytes because: ", GetLastError());
            m_hPipe = pipe;
            m_event = std::move(event);
            return S_OK;
        }
        Trace().TraceValue(9000, 4000, 41, L"CreatePipeAndListen error: ", openError);
        if (openError != ERROR_PIPE_BUSY) return LINK_E_OPEN;
        if (!WaitForFreeInstance(pipeName)) return LINK_E_BUSY;
    }
}

bool PipeClient::WaitForFreeInstance(const wchar_t* pipeName) {
    // WaitNamedPipe cannot dispatch messages: on a window thread it is asked in short slices,
    // with the thread's messages served between them, for up to kBusyWaitMs in all.
    if (!ThreadHasMessageQueue() && !m_cancel) return WaitNamedPipeW(pipeName, kBusyWaitMs) != FALSE;
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        if (WaitNamedPipeW(pipeName, kLongestSilenceMs)) return true;
        const DWORD error = GetLastError();
        // A server between two instances answers "no such pipe" for a moment; anything but a
        // time-out is final.
        if (error != ERROR_SEM_TIMEOUT && error != ERROR_TIMEOUT) return false;
        if (!DispatchPendingMessages()) return false;
        if (m_cancel && WaitForSingleObject(m_cancel, 0) == WAIT_OBJECT_0) return false;
        if (GetTickCount64() - start >= kBusyWaitMs) return false;
    }
}

DWORD PipeClient::Finish(BOOL started, OVERLAPPED& io, DWORD* bytes, ULONGLONG deadlineMs) {
    *bytes = 0;
    if (!started) {
        const DWORD error = GetLastError();
        if (error == ERROR_MORE_DATA) {
            GetOverlappedResult(m_hPipe, &io, bytes, FALSE);
            return error;
        }
        if (error != ERROR_IO_PENDING) return error;
        const DWORD wait = deadlineMs == kNoDeadline ? INFINITE : Remaining(deadlineMs);
        const WaitResult waited = WaitKeepingThreadAlive(io.hEvent, wait, m_cancel);
        if (waited != WaitResult::Signalled) {
            CancelIoEx(m_hPipe, &io);
            // The buffer belongs to the operation until the cancellation has completed.
            GetOverlappedResult(m_hPipe, &io, bytes, TRUE);
            *bytes = 0;
            return waited == WaitResult::TimedOut ? ERROR_TIMEOUT : ERROR_CANCELLED;
        }
    }
    if (!GetOverlappedResult(m_hPipe, &io, bytes, FALSE)) return GetLastError();
    return ERROR_SUCCESS;
}

HRESULT PipeClient::WriteRequest(const wchar_t* request, ULONGLONG deadlineMs) {
    if (!request || m_hPipe == INVALID_HANDLE_VALUE) return LINK_E_WRITE;
    const size_t units = std::wcslen(request);
    if (units > MAXDWORD / sizeof(wchar_t)) return LINK_E_WRITE;
    OVERLAPPED io{};
    io.hEvent = m_event.get();
    ResetEvent(io.hEvent);
    const BOOL started = WriteFile(m_hPipe, request, static_cast<DWORD>(units * sizeof(wchar_t)), nullptr, &io);
    DWORD written = 0;
    const DWORD error = Finish(started, io, &written, deadlineMs);
    if (error == ERROR_TIMEOUT || error == ERROR_CANCELLED) {
        Trace().TraceValue(9000, 4000, 47, L"WriteRequest timed out, bytes: ", static_cast<DWORD>(units * sizeof(wchar_t)));
        return LINK_E_READ;
    }
    return error == ERROR_SUCCESS ? S_OK : LINK_E_WRITE;
}

HRESULT PipeClient::ReadAnswer(std::wstring& answer, ULONGLONG deadlineMs) {
    if (m_hPipe == INVALID_HANDLE_VALUE) return LINK_E_READ;
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kReadBytes]);
    if (!buffer) return LINK_E_READ;
    AnswerText text(answer);
    size_t received = 0;
    try {
        for (;;) {
            OVERLAPPED io{};
            io.hEvent = m_event.get();
            ResetEvent(io.hEvent);
            const BOOL started = ReadFile(m_hPipe, buffer.get(), kReadBytes, nullptr, &io);
            DWORD got = 0;
            const DWORD error = Finish(started, io, &got, deadlineMs);
            if (error == ERROR_CANCELLED) {
                Trace().TraceValue(9000, 4000, 54, L"ReadAnswer given up, bytes read: ", static_cast<DWORD>(received));
                return LINK_E_READ;
            }
            if (error == ERROR_TIMEOUT) {
                // The companion accepted and stays silent (or stopped half-way): the folder shows
                // what it has, and Explorer goes on.
                Trace().TraceValue(9000, 4000, 52, L"ReadAnswer timed out, bytes read: ", static_cast<DWORD>(received));
                return LINK_E_READ;
            }
            if (got > 0) {
                if (received + got > kMostAnswerBytes) {
                    Trace().TraceValue(9000, 4000, 53, L"ReadAnswer too long, bytes read: ", static_cast<DWORD>(received));
                    return LINK_E_READ;
                }
                received += got;
                text.Append(buffer.get(), got);
            }
            // What 1024-byte reads would have seen: a whole number of full chunks, and more to read.
            if (got > 0 && got % kChunkBytes == 0) continue;
            if (error == ERROR_SUCCESS) return S_OK;
            if (error == ERROR_MORE_DATA) continue;
            // The companion ended the connection after its answer: closed its end (broken pipe),
            // disconnected (not connected), or is closing it (no data). With bytes received, that
            // is the end of the answer, not a failure; how a peer ends a connection is its choice.
            if (received > 0 && (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA))
                return S_OK;
            Trace().TraceValue(9000, 4000, 51, L"ReadAnswer error: ", error);
            return LINK_E_READ;
        }
    } catch (const std::bad_alloc&) {
        return LINK_E_READ;
    }
}

void PipeClient::Close() {
    if (m_hPipe != INVALID_HANDLE_VALUE) CloseHandle(m_hPipe);
    m_hPipe = INVALID_HANDLE_VALUE;
    m_event.reset();
}

HRESULT RunExchange(const wchar_t* request, std::wstring& answer, DWORD timeoutMs, HANDLE cancel) {
    PipeClient client;
    client.SetCancelEvent(cancel);
    RETURN_IF_FAILED(client.CreatePipeAndListen(PipeName()));
    const ULONGLONG deadline = timeoutMs == INFINITE ? PipeClient::kNoDeadline : GetTickCount64() + timeoutMs;
    HRESULT hr = client.WriteRequest(request, deadline);
    if (SUCCEEDED(hr)) hr = client.ReadAnswer(answer, deadline);
    client.Close();
    return hr;
}

}  // namespace tarven
