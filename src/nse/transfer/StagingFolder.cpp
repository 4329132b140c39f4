#include "transfer/StagingFolder.h"

#include <cwchar>

namespace tarven {

HRESULT NewStagingFolder(std::wstring& folder, unique_handle& hold) noexcept try {
    folder.clear();
    hold.reset();
    const std::wstring root = StagingDirectory();
    if (root.empty()) return E_FAIL;
    static LONG s_next = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        wchar_t name[32];
        swprintf(name, 32, L"%lx-%lx", GetCurrentProcessId(), static_cast<unsigned long>(InterlockedIncrement(&s_next)));
        const std::wstring candidate = root + name;
        if (!CreateDirectoryW(candidate.c_str(), nullptr)) {
            if (GetLastError() == ERROR_ALREADY_EXISTS) continue;   // left by an earlier process of this number
            return HRESULT_FROM_WIN32(GetLastError());
        }
        // Read sharing only: the folder can be neither removed nor renamed while it is held.
        unique_handle opened(CreateFileW(candidate.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (opened.get() == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            RemoveDirectoryW(candidate.c_str());
            return HRESULT_FROM_WIN32(error);
        }
        folder = candidate + L"\\";
        hold = std::move(opened);
        return S_OK;
    }
    return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
} catch (...) {
    return E_OUTOFMEMORY;
}

}  // namespace tarven
