#include "transfer/StagingFolder.h"

#include <shlobj.h>

#include <cwctype>

#include <vector>

namespace tarven {

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::vector<std::wstring> Components(const std::wstring& path) {
    std::vector<std::wstring> parts;
    std::wstring part;
    for (wchar_t c : path) {
        if (IsSeparator(c)) {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

bool SameComponent(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

std::wstring FullPath(const std::wstring& path) {
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return {};
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return {};
    full.resize(length);
    return full;
}

void RemoveEntry(const std::wstring& path, DWORD attributes) noexcept {
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveDirectoryW(path.c_str());
    else
        DeleteFileW(path.c_str());
}

void RemoveTree(const std::wstring& path, DWORD attributes) noexcept try {
    // A link is only ever removed itself: entering it could empty a folder outside the staging folder.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                         nullptr, 0);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = found.cFileName;
                if (name == L"." || name == L"..") continue;
                RemoveTree(path + L"\\" + name, found.dwFileAttributes);
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
    }
    RemoveEntry(path, attributes);
} catch (...) {
    // Out of memory: what is left stays for the next sweep.
}

}  // namespace

std::wstring StagingDirectory() {
    PWSTR local = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local)) || !local) {
        CoTaskMemFree(local);
        return {};
    }
    std::wstring folder = local;
    CoTaskMemFree(local);
    if (folder.empty()) return {};
    if (!IsSeparator(folder.back())) folder += L'\\';
    // Made by the user with the default permissions: the user's profile grants no other user anything.
    for (const wchar_t* part : {L"Tarven\\", L"Staging\\"}) {
        folder += part;
        CreateDirectoryW(folder.c_str(), nullptr);
    }
    return folder;
}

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

void RemoveStagedTree(const std::wstring& path) noexcept try {
    std::wstring target = path;
    while (target.size() > 3 && IsSeparator(target.back())) target.pop_back();
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    RemoveTree(target, attributes);
} catch (...) {
}

void SweepStagingDirectory() noexcept try {
    const std::wstring root = StagingDirectory();
    if (root.empty()) return;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW((root + L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return;
    std::vector<std::pair<std::wstring, DWORD>> entries;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") entries.emplace_back(root + name, found.dwFileAttributes);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    for (const auto& [path, attributes] : entries) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            // A live data object holds its folder without delete sharing: asking for delete access fails.
            unique_handle probe(CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING,
                                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
            if (probe.get() == INVALID_HANDLE_VALUE) continue;
        }
        RemoveTree(path, attributes);
    }
} catch (...) {
}

std::wstring WhyNotStagingTarget(const std::wstring& path) {
    const std::wstring staging = StagingDirectory();
    if (staging.empty()) return L"this user has no staging folder (no local application data folder).";
    const std::wstring quoted = L"\"" + path + L"\"";
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]))
        return quoted + L" is a network or device path; downloads go only into the staging folder " + staging + L".";
    if (path.size() < 3 || !iswalpha(path[0]) || path[1] != L':' || !IsSeparator(path[2]))
        return quoted + L" is not an absolute drive path; downloads go only into the staging folder " + staging + L".";
    if (path.find(L':', 2) != std::wstring::npos)
        return quoted + L" names a stream; downloads go only into the staging folder " + staging + L".";
    for (const std::wstring& part : Components(path.substr(2)))
        if (part == L"." || part == L"..")
            return quoted + L" holds a \".\" or \"..\" component; downloads go only into the staging folder " + staging +
                   L".";
    const std::vector<std::wstring> within = Components(FullPath(staging));
    const std::vector<std::wstring> target = Components(FullPath(path));
    bool under = !within.empty() && target.size() >= within.size();
    for (size_t i = 0; under && i < within.size(); ++i) under = SameComponent(within[i], target[i]);
    if (!under) return quoted + L" is outside the staging folder " + staging + L"; downloads go only there.";
    return {};
}

}  // namespace tarven
