// One connection to the companion: connect, write one request, read one answer, close.
#pragma once

#include "module/Common.h"
#include "protocol/PipeName.h"   // PipeName(), the name every exchange connects to

#include <windows.h>

#include <string>

namespace tarven {

inline constexpr HRESULT LINK_E_OPEN = static_cast<HRESULT>(0x8000012E);
inline constexpr HRESULT LINK_E_BUSY = static_cast<HRESULT>(0x8000012F);
inline constexpr HRESULT LINK_E_WRITE = static_cast<HRESULT>(0x80000130);
inline constexpr HRESULT LINK_E_READ = static_cast<HRESULT>(0x80000131);
inline constexpr HRESULT LINK_E_BUILD = static_cast<HRESULT>(0x80000132);
inline constexpr HRESULT LINK_E_NO_REQUEST = static_cast<HRESULT>(0x80000133);

// How long a listing exchange waits for its answer: the extension's setting ListingTimeoutSeconds
// (a DWORD under HKCU\Software\Tarven\TarvenNSE, 1 to 3600), 30 s when it is missing or out of
// range. Read at every listing, so a change takes effect at the next one.
DWORD ListingTimeoutMs() noexcept;

// Calling order: CreatePipeAndListen, WriteRequest, ReadAnswer, Close; stop at the first failure.
// CreatePipeAndListen only accepts a server that runs as the same user as the caller.
//
// ReadAnswer ends the answer exactly where reads of 1024 bytes would: reads are large, but the
// pipe is read one message at a time, and a read of n bytes ends the answer when n is not a
// multiple of 1024; it goes on when n is one, or when the read reports more of the message. After
// data has arrived, a connection the companion ended (closed, disconnected, being closed) ends
// the answer too: that is how an answer whose length is a multiple of 1024 bytes ends.
//
// Every wait keeps a window thread alive (its messages are dispatched meanwhile, link/Wait.h).
// Write and read wait at most until `deadlineMs` (a GetTickCount64 value) when one is given:
// the exchange then fails as a read failure, so a companion that accepts and stays silent cannot
// hold Explorer's window for good.
class PipeClient {
public:
    static constexpr ULONGLONG kNoDeadline = ~0ull;

    PipeClient() noexcept = default;
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;
    // Closes a connection the caller left open (on an early return or an exception).
    ~PipeClient();

    // Every wait of the connection (a busy pipe, the write, the read) also ends when this event
    // is signalled: the one who asked is gone (a view closed, the process unloading us). The
    // exchange then fails as a read failure. Not owned; null: no such event.
    void SetCancelEvent(HANDLE cancel) noexcept { m_cancel = cancel; }

    HRESULT CreatePipeAndListen(const wchar_t* pipeName);
    HRESULT WriteRequest(const wchar_t* request, ULONGLONG deadlineMs = kNoDeadline);
    HRESULT ReadAnswer(std::wstring& answer, ULONGLONG deadlineMs = kNoDeadline);
    void Close();

    // The connection as it stands, for whoever reads the answer on another thread.
    bool IsOpen() const noexcept { return m_hPipe != INVALID_HANDLE_VALUE; }

private:
    // A busy pipe: waits for a free instance, up to 20 s, serving the thread's messages.
    bool WaitForFreeInstance(const wchar_t* pipeName);
    // One overlapped operation, waited for until the deadline (then cancelled). The system error
    // of the operation (ERROR_SUCCESS, ERROR_MORE_DATA, ...) or ERROR_TIMEOUT.
    DWORD Finish(BOOL started, OVERLAPPED& io, DWORD* bytes, ULONGLONG deadlineMs);

    HANDLE m_hPipe = INVALID_HANDLE_VALUE;
    unique_handle m_event;
    HANDLE m_cancel = nullptr;
};

// One whole exchange on PipeName(): connect, write the request, read the answer into `answer`,
// close. 0 or the code of the step that failed. With a time-out (milliseconds), the write and
// the read together get that long; without one they wait as long as the companion works.
// Every wait serves the calling thread's messages when it has a queue (see link/Wait.h);
// `cancel`, when given, ends the exchange early as a read failure.
HRESULT RunExchange(const wchar_t* request, std::wstring& answer, DWORD timeoutMs = INFINITE,
                    HANDLE cancel = nullptr);

}  // namespace tarven
