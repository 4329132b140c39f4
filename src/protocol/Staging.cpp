/*
 * Finds and creates the user's staging folder, turns a name into one that can stand as a file name
 * there, decides whether a path may receive a download, and deletes staged items. The sweep and
 * the target check both begin with StagingDirectory and stop when it returns an empty string. Both
 * removal entry points end in RemoveTree, which takes the attributes its caller already holds. The
 * removers are noexcept and report nothing, so a caller can't learn from them whether an item is
 * gone.
 */
#include "protocol/Staging.h"

#include <windows.h>
#include <shlobj.h>

#include <cwctype>
#include <utility>
#include <vector>

namespace tarven {

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Splits at either separator and drops empty parts, so "C:\a\\b/" gives "C:", "a", "b". A trailing
// or doubled separator therefore makes no difference when two paths are compared.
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

// The TRUE asks for a comparison without case, by ordinal rules rather than the user's locale, so
// the verdict is the same under every language setting.
bool SameComponent(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// The first call returns the size with the terminating null, the second the length without it. A
// length of `needed` or more means the path no longer fitted. Failure gives an empty string, which
// has no components, so WhyNotStagingTarget refuses it.
std::wstring FullPath(const std::wstring& path) {
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return {};
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return {};
    full.resize(length);
    return full;
}

// The read-only flag is cleared first because DeleteFileW refuses such a file. The directory flag
// alone picks the call, so a junction goes through RemoveDirectoryW, which removes the link and
// not its target.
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
    // Comes after the children because RemoveDirectoryW takes only an empty folder. One entry that
    // can't be deleted therefore keeps every folder above it, up to the one the removal began at.
    RemoveEntry(path, attributes);
} catch (...) {
    // Out of memory: what is left stays for the next sweep.
}

// The sweep's probe handle, closed on every way out.
struct ProbeHandle {
    HANDLE handle;
    ~ProbeHandle() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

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
        // CreateDirectoryW makes one level at a time, so "Tarven" must come before "Staging". The
        // result is ignored because the call also fails when the folder exists, so a path returned
        // from here doesn't prove that the folder is there.
        CreateDirectoryW(folder.c_str(), nullptr);
    }
    return folder;
}

bool IsForbiddenInFileName(wchar_t c) noexcept {
    return c < 0x20 || c == 0x7F || c == L'\\' || c == L'/' || c == L':' || c == L'*' || c == L'?' ||
           c == L'"' || c == L'<' || c == L'>' || c == L'|';
}

bool IsReservedDeviceName(std::wstring_view name) {
    // Windows looks at the part before the first dot, less trailing blanks: "con .txt" is CON.
    std::wstring_view base = name.substr(0, name.find(L'.'));
    while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
    // Only three or four characters can match, so "COM1.log" is reserved and "COM10" is not. The
    // test also guarantees that the reads of base[0] to base[3] below stay in range.
    if (base.size() != 3 && base.size() != 4) return false;
    wchar_t upper[3];
    for (int i = 0; i < 3; ++i) upper[i] = static_cast<wchar_t>(std::towupper(base[i]));
    const std::wstring_view stem(upper, 3);
    if (base.size() == 3) return stem == L"CON" || stem == L"PRN" || stem == L"AUX" || stem == L"NUL";
    const wchar_t d = base[3];
    const bool digit = (d >= L'1' && d <= L'9') || d == 0x00B9 || d == 0x00B2 || d == 0x00B3;
    return digit && (stem == L"COM" || stem == L"LPT");
}

// Replacement is one character for one, so "a/b. " becomes "a_b__". The device name test runs
// last, on the text that will really be used: "con .txt" passes the first two steps unchanged and
// becomes "_con .txt". Different names can give the same result, as "a:b" and "a?b" do.
std::wstring StagingName(std::wstring_view name) {
    if (name.empty() || name == L"." || name == L"..") return L"_";
    std::wstring out;
    out.reserve(name.size() + 1);
    for (wchar_t c : name) out += IsForbiddenInFileName(c) ? L'_' : c;
    for (size_t i = out.size(); i > 0 && (out[i - 1] == L'.' || out[i - 1] == L' '); --i) out[i - 1] = L'_';
    if (IsReservedDeviceName(out)) out.insert(out.begin(), L'_');
    return out;
}

void RemoveStagedTree(const std::wstring& path) noexcept try {
    // RemoveTree joins child names with its own backslash, so trailing separators go. The limit of
    // 3 keeps a drive root such as "C:\" whole.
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
    // The listing is finished and its handle closed before the first removal, so deleting never
    // changes a folder that is still being enumerated.
    std::vector<std::pair<std::wstring, DWORD>> entries;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") entries.emplace_back(root + name, found.dwFileAttributes);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    for (const auto& [path, attributes] : entries) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            // A live data object holds its folder without delete sharing: asking for delete access fails.
            const ProbeHandle probe{CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                nullptr, OPEN_EXISTING,
                                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
            // Any failure to open the folder leaves it for a later sweep, not just a sharing
            // conflict. The probe closes at the end of this block, so the sweep's own handle is
            // gone before RemoveTree runs.
            if (probe.handle == INVALID_HANDLE_VALUE) continue;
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
    // The search starts at index 2 to pass over the drive's own colon at index 1.
    if (path.find(L':', 2) != std::wstring::npos)
        return quoted + L" names a stream; downloads go only into the staging folder " + staging + L".";
    // This must look at the path as given: GetFullPathNameW would fold "C:\a\..\b" into "C:\b" and
    // the ".." would no longer be seen.
    for (const std::wstring& part : Components(path.substr(2)))
        if (part == L"." || part == L"..")
            return quoted + L" holds a \".\" or \"..\" component; downloads go only into the staging folder " + staging +
                   L".";
    const std::vector<std::wstring> within = Components(FullPath(staging));
    const std::vector<std::wstring> target = Components(FullPath(path));
    // Whole components are compared, so a sibling such as "Staging2" doesn't match as it would
    // with a plain string prefix. Equal lengths pass, which accepts the staging folder itself.
    bool under = !within.empty() && target.size() >= within.size();
    for (size_t i = 0; under && i < within.size(); ++i) under = SameComponent(within[i], target[i]);
    if (!under) return quoted + L" is outside the staging folder " + staging + L"; downloads go only there.";
    return {};
}

}  // namespace tarven
