#include "link/PipeClient.h"

#include "module/Common.h"
#include "trace/Bug.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

namespace tarven {

namespace {

constexpr DWORD kBusyWaitMs = 20000;
constexpr DWORD kChunkBytes = 1024;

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
    const auto ours = ProcessUser(GetCurrentProcess());
    if (!ours) return ERROR_ACCESS_DENIED;
    const PSID theirSid = reinterpret_cast<const TOKEN_USER*>(theirs.get())->User.Sid;
    const PSID ourSid = reinterpret_cast<const TOKEN_USER*>(ours.get())->User.Sid;
    return EqualSid(theirSid, ourSid) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

}  // namespace

PipeClient::~PipeClient() { Close(); }

HRESULT PipeClient::CreatePipeAndListen(const wchar_t* pipeName) {
    if (!pipeName) return LINK_E_OPEN;
    for (;;) {
        // Identification level: the companion may learn who is calling, never act as us.
        HANDLE pipe = CreateFileW(pipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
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
            m_hPipe = pipe;
            return S_OK;
        }
        Trace().TraceValue(9000, 4000, 41, L"CreatePipeAndListen error: ", openError);
        if (openError != ERROR_PIPE_BUSY) return LINK_E_OPEN;
        if (!WaitNamedPipeW(pipeName, kBusyWaitMs)) return LINK_E_BUSY;
    }
}

HRESULT PipeClient::WriteRequest(const wchar_t* request) {
    if (!request || m_hPipe == INVALID_HANDLE_VALUE) return LINK_E_WRITE;
    const size_t units = std::wcslen(request);
    if (units > MAXDWORD / sizeof(wchar_t)) return LINK_E_WRITE;
    DWORD written = 0;
    if (!WriteFile(m_hPipe, request, static_cast<DWORD>(units * sizeof(wchar_t)), &written, nullptr))
        return LINK_E_WRITE;
    return S_OK;
}

HRESULT PipeClient::ReadAnswer(std::wstring& answer) {
    if (m_hPipe == INVALID_HANDLE_VALUE) return LINK_E_READ;
    // One spare byte in front for the half of a unit the previous chunk ended in, and one zero
    // unit behind the chunk so that its text always ends inside the buffer.
    BYTE buffer[1 + kChunkBytes + 1 + sizeof(wchar_t)];
    bool carrying = false;
    BYTE carried = 0;
    bool anyByte = false;
    try {
        for (;;) {
            std::memset(buffer, 0, sizeof(buffer));
            size_t start = 0;
            if (carrying) buffer[start++] = carried;
            DWORD got = 0;
            const BOOL ok = ReadFile(m_hPipe, buffer + start, kChunkBytes, &got, nullptr);
            const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
            if (got > 0) {
                anyByte = true;
                const size_t bytes = start + got;
                // An odd chunk keeps its last byte for the next one instead of splitting a unit.
                carrying = (bytes % 2) != 0;
                if (carrying) carried = buffer[bytes - 1];
                const size_t units = bytes / 2;
                wchar_t chunk[kChunkBytes / 2 + 1];
                std::memcpy(chunk, buffer, units * sizeof(wchar_t));
                // A zero unit ends the chunk's text: whatever follows it in the chunk is dropped.
                const wchar_t* end = std::find(chunk, chunk + units, L'\0');
                answer.append(chunk, static_cast<size_t>(end - chunk));
            }
            if (got == kChunkBytes) continue;
            if (ok) return S_OK;
            if (error == ERROR_MORE_DATA) continue;
            // The companion sends its answer and closes its end: when the answer's length is a
            // multiple of the chunk, the read after the last full chunk finds the pipe broken.
            // Having received bytes, that is the end of the answer, not a failure.
            if (error == ERROR_BROKEN_PIPE && anyByte) return S_OK;
            return LINK_E_READ;
        }
    } catch (const std::bad_alloc&) {
        return LINK_E_READ;
    }
}

void PipeClient::Close() {
    if (m_hPipe != INVALID_HANDLE_VALUE) CloseHandle(m_hPipe);
    m_hPipe = INVALID_HANDLE_VALUE;
}

HRESULT RunExchange(const wchar_t* request, std::wstring& answer) {
    PipeClient client;
    RETURN_IF_FAILED(client.CreatePipeAndListen(kPipeName));
    HRESULT hr = client.WriteRequest(request);
    if (SUCCEEDED(hr)) hr = client.ReadAnswer(answer);
    client.Close();
    return hr;
}

}  // namespace tarven
