#include "PipeServer.h"

#include "Answer.h"

#include <sddl.h>

#include <memory>
#include <vector>

namespace tarven::companion {

namespace {

constexpr DWORD kBufferSize = 64 * 1024;

struct Handle {
    HANDLE h = nullptr;
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// The current user's SID as text, for the pipe's DACL.
std::wstring CurrentUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    Handle owner(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size ? size : 1);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
    std::wstring sid = text;
    LocalFree(text);
    return sid;
}

// Waits for an overlapped operation on the pipe up to timeoutMs, or until stop is set. Returns
// true with the byte count when it completed successfully; false with the error otherwise (an
// operation still running at the time-out is cancelled first).
bool Await(HANDLE pipe, OVERLAPPED& overlapped, BOOL started, DWORD timeoutMs, HANDLE stop, DWORD& bytes,
           DWORD& error) {
    bytes = 0;
    error = ERROR_SUCCESS;
    if (!started) {
        error = GetLastError();
        if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return false;
        if (error == ERROR_MORE_DATA) {
            GetOverlappedResult(pipe, &overlapped, &bytes, FALSE);
            return false;
        }
        HANDLE waits[2] = {overlapped.hEvent, stop};
        const DWORD rc = WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, timeoutMs);
        if (rc != WAIT_OBJECT_0) {
            CancelIo(pipe);
            GetOverlappedResult(pipe, &overlapped, &bytes, TRUE);
            error = rc == WAIT_TIMEOUT ? ERROR_TIMEOUT : ERROR_OPERATION_ABORTED;
            return false;
        }
    }
    if (!GetOverlappedResult(pipe, &overlapped, &bytes, FALSE)) {
        error = GetLastError();
        return false;
    }
    return true;
}

DWORD Remaining(ULONGLONG deadline) {
    const ULONGLONG now = GetTickCount64();
    return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

}  // namespace

PipeServer::PipeServer(std::wstring name, Handler handler, Limits limits)
    : m_name(std::move(name)), m_handler(std::move(handler)), m_limits(limits) {
    m_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

PipeServer::~PipeServer() {
    Stop();
    if (m_descriptor) LocalFree(m_descriptor);
    if (m_stop) CloseHandle(m_stop);
}

bool PipeServer::IsNameTaken(const std::wstring& name) {
    // Opening the pipe is the one test that also sees a server whose instances are all busy.
    HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
        CloseHandle(pipe);
        return true;
    }
    const DWORD error = GetLastError();
    return error == ERROR_PIPE_BUSY || error == ERROR_ACCESS_DENIED;
}

HANDLE PipeServer::CreateInstance(bool first) {
    return CreateNamedPipeW(m_name.c_str(),
                            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, &m_security);
}

void PipeServer::Start() {
    // Only the user who runs the companion may open the pipe: it carries their files.
    const std::wstring sid = CurrentUserSid();
    if (sid.empty()) throw std::wstring(L"The companion could not find out which user runs it.");
    const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &m_descriptor, nullptr))
        throw std::wstring(L"The companion could not build the pipe's access list.");
    m_security.nLength = sizeof m_security;
    m_security.lpSecurityDescriptor = m_descriptor;
    m_security.bInheritHandle = FALSE;

    m_firstInstance = CreateInstance(true);
    if (m_firstInstance == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        throw std::wstring(L"The pipe " + m_name + L" could not be created (error " + std::to_wstring(error) +
                           (error == ERROR_ACCESS_DENIED ? L": another program already serves it)." : L")."));
    }
    ResetEvent(m_stop);
    m_listener = std::thread([this] { Listen(); });
}

bool PipeServer::Stop(DWORD waitMs) {
    if (!m_listener.joinable()) return true;
    SetEvent(m_stop);
    m_listener.join();
    // Idle connections end at once on the stop event; busy ones are waited for no longer than
    // waitMs.
    std::unique_lock lock(m_mutex);
    return m_idle.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return m_connections == 0; });
}

void PipeServer::Listen() {
    HANDLE pipe = m_firstInstance;
    m_firstInstance = INVALID_HANDLE_VALUE;
    Handle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    while (WaitForSingleObject(m_stop, 0) != WAIT_OBJECT_0) {
        if (pipe == INVALID_HANDLE_VALUE) {
            pipe = CreateInstance(false);
            if (pipe == INVALID_HANDLE_VALUE) {
                if (WaitForSingleObject(m_stop, 200) == WAIT_OBJECT_0) return;
                continue;
            }
        }
        OVERLAPPED overlapped{};
        ResetEvent(connected.h);
        overlapped.hEvent = connected.h;
        bool isConnected = false;
        if (ConnectNamedPipe(pipe, &overlapped)) {
            isConnected = true;
        } else {
            const DWORD error = GetLastError();
            if (error == ERROR_PIPE_CONNECTED) {
                isConnected = true;
            } else if (error == ERROR_IO_PENDING) {
                HANDLE waits[2] = {connected.h, m_stop};
                const DWORD rc = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
                DWORD bytes = 0;
                if (rc == WAIT_OBJECT_0) {
                    isConnected = GetOverlappedResult(pipe, &overlapped, &bytes, FALSE) != FALSE;
                } else {
                    CancelIo(pipe);
                    GetOverlappedResult(pipe, &overlapped, &bytes, TRUE);
                    CloseHandle(pipe);
                    return;
                }
            }
        }
        if (!isConnected) {
            // A client that came and went before the connection completed: reuse the instance.
            DisconnectNamedPipe(pipe);
            continue;
        }
        // The next instance exists before this connection is handed over: a client that comes
        // meanwhile (the extension asks for the next page the moment it has read one) must find
        // the pipe, connected or busy, never no pipe at all, which it takes for "no companion".
        HANDLE next = CreateInstance(false);
        {
            // At most maxConnections at once; further clients wait on the next instance.
            std::unique_lock lock(m_mutex);
            while (m_connections >= m_limits.maxConnections) {
                lock.unlock();
                if (WaitForSingleObject(m_stop, 50) == WAIT_OBJECT_0) {
                    DisconnectNamedPipe(pipe);
                    CloseHandle(pipe);
                    if (next != INVALID_HANDLE_VALUE) CloseHandle(next);
                    return;
                }
                lock.lock();
            }
            ++m_connections;
        }
        // Served on the process's thread pool: a thread made for every connection cost about
        // 1 ms under Wine, a tenth of a listing page's whole exchange; the pool keeps its threads
        // for the next connections and adds threads while connections run long.
        auto* work = new (std::nothrow) Connection{this, pipe};
        if (!work || !TrySubmitThreadpoolCallback(&PipeServer::ServeConnection, work, nullptr)) {
            delete work;
            {
                std::lock_guard lock(m_mutex);
                --m_connections;
            }
            DisconnectNamedPipe(pipe);
            CloseHandle(pipe);
        }
        pipe = next;   // INVALID_HANDLE_VALUE when it could not be made: the next pass tries again
    }
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
}

void CALLBACK PipeServer::ServeConnection(PTP_CALLBACK_INSTANCE instance, void* context) {
    std::unique_ptr<Connection> work(static_cast<Connection*>(context));
    // A connection may wait for the user (a dialog) or carry a long transfer.
    CallbackMayRunLong(instance);
    PipeServer& server = *work->server;
    try {
        server.Serve(work->pipe);
    } catch (...) {
        // Serve answers every failure of its own; nothing may leave a pool callback.
    }
    std::lock_guard lock(server.m_mutex);
    --server.m_connections;
    server.m_idle.notify_all();
}

void PipeServer::Serve(HANDLE rawPipe) {
    Handle pipe(rawPipe);
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.h) return;

    // The request: one message, read in pieces while the pipe reports more data. The whole read
    // has one deadline, so a client that sends nothing, or stops half-way, is let go.
    const ULONGLONG deadline = GetTickCount64() + m_limits.readTimeoutMs;
    std::vector<BYTE> request;
    std::vector<BYTE> chunk(kBufferSize);
    std::wstring refusal;
    for (;;) {
        OVERLAPPED overlapped{};
        ResetEvent(event.h);
        overlapped.hEvent = event.h;
        const BOOL started = ReadFile(pipe.h, chunk.data(), kBufferSize, nullptr, &overlapped);
        DWORD bytes = 0, error = 0;
        const bool complete = Await(pipe.h, overlapped, started, Remaining(deadline), m_stop, bytes, error);
        if (request.size() + bytes > m_limits.maxRequestBytes) {
            refusal = L"The request is larger than the companion accepts (" +
                      std::to_wstring(m_limits.maxRequestBytes / (1024 * 1024)) + L" MiB).";
            break;
        }
        request.insert(request.end(), chunk.begin(), chunk.begin() + bytes);
        if (complete) break;
        if (error == ERROR_MORE_DATA) continue;
        if (error == ERROR_TIMEOUT) {
            refusal = request.empty() ? L"No request arrived within the companion's time limit."
                                      : L"The request did not arrive completely within the companion's time limit.";
            break;
        }
        // The client went away (or the companion is stopping): nobody to answer.
        DisconnectNamedPipe(pipe.h);
        return;
    }

    std::wstring answer;
    if (!refusal.empty()) {
        answer = RefusalAnswer(refusal);
    } else if (request.size() % sizeof(wchar_t) != 0) {
        answer = RefusalAnswer(L"The request is not UTF-16 text: it has an odd number of bytes.");
    } else {
        std::wstring text(request.size() / sizeof(wchar_t), L'\0');
        if (!request.empty()) memcpy(text.data(), request.data(), request.size());
        answer = m_handler(text);
    }

    // The answer in one write. Its length is never a multiple of 1024 bytes: the extension takes
    // the first read shorter than 1024 bytes for the end.
    const std::vector<unsigned char> bytes = FrameAnswer(answer);
    {
        OVERLAPPED overlapped{};
        ResetEvent(event.h);
        overlapped.hEvent = event.h;
        const BOOL started = WriteFile(pipe.h, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &overlapped);
        DWORD written = 0, error = 0;
        if (!Await(pipe.h, overlapped, started, m_limits.answerTimeoutMs, nullptr, written, error)) {
            DisconnectNamedPipe(pipe.h);
            return;
        }
    }
    // Disconnecting throws away what the client has not read yet, so wait for the client to
    // close its end first (the read ends with ERROR_BROKEN_PIPE), bounded for a client that
    // never does.
    {
        OVERLAPPED overlapped{};
        ResetEvent(event.h);
        overlapped.hEvent = event.h;
        BYTE ignored[64];
        const BOOL started = ReadFile(pipe.h, ignored, sizeof ignored, nullptr, &overlapped);
        DWORD read = 0, error = 0;
        // When the companion stops, a client that is reading its answer gets a moment for it;
        // one that idles is dropped.
        if (!Await(pipe.h, overlapped, started, m_limits.answerTimeoutMs, m_stop, read, error) &&
            error == ERROR_OPERATION_ABORTED) {
            ResetEvent(event.h);
            overlapped = OVERLAPPED{};
            overlapped.hEvent = event.h;
            Await(pipe.h, overlapped, ReadFile(pipe.h, ignored, sizeof ignored, nullptr, &overlapped), 200, nullptr,
                  read, error);
        }
    }
    DisconnectNamedPipe(pipe.h);
}

}  // namespace tarven::companion
