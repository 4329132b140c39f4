// One connection to the companion: connect, write one request, read one answer, close.
#pragma once

#include <windows.h>

#include <string>

namespace tarven {

inline constexpr HRESULT LINK_E_OPEN = static_cast<HRESULT>(0x8000012E);
inline constexpr HRESULT LINK_E_BUSY = static_cast<HRESULT>(0x8000012F);
inline constexpr HRESULT LINK_E_WRITE = static_cast<HRESULT>(0x80000130);
inline constexpr HRESULT LINK_E_READ = static_cast<HRESULT>(0x80000131);
inline constexpr HRESULT LINK_E_BUILD = static_cast<HRESULT>(0x80000132);
inline constexpr HRESULT LINK_E_NO_REQUEST = static_cast<HRESULT>(0x80000133);

inline constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\tarvenpipe";

// Calling order: CreatePipeAndListen, WriteRequest, ReadAnswer, Close; stop at the first failure.
// CreatePipeAndListen only accepts a server that runs as the same user as the caller.
// ReadAnswer ends the answer at the first read shorter than 1024 bytes, or when the companion
// closes its end after sending (an answer whose length is a multiple of 1024 bytes).
class PipeClient {
public:
    PipeClient() noexcept = default;
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;
    // Closes a connection the caller left open (on an early return or an exception).
    ~PipeClient();

    HRESULT CreatePipeAndListen(const wchar_t* pipeName);
    HRESULT WriteRequest(const wchar_t* request);
    HRESULT ReadAnswer(std::wstring& answer);
    void Close();

private:
    HANDLE m_hPipe = INVALID_HANDLE_VALUE;
};

// One whole exchange on kPipeName: connect, write the request, read the answer into `answer`,
// close. 0 or the code of the step that failed.
HRESULT RunExchange(const wchar_t* request, std::wstring& answer);

}  // namespace tarven
