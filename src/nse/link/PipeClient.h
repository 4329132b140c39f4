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

class PipeClient {
public:
    HRESULT CreatePipeAndListen(const wchar_t* pipeName);
    HRESULT WriteRequest(const wchar_t* request);
    HRESULT ReadAnswer(std::wstring& answer);
    void Close();

private:
    HANDLE m_hPipe = INVALID_HANDLE_VALUE;
};

}  // namespace tarven
