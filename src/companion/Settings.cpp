/*
 * Reads the command line into Options and gives typed access to the ini file through the Windows
 * profile functions. Settings keeps no values in memory: each getter goes back to the file, and a
 * missing or out-of-range number falls back to its default. One mutex serialises access within the
 * object. ReadRaw and ReadSection expect it to be held, while the public getters and ReadNumber
 * take it themselves, so a method holding it must not call those. Names and folders the program
 * writes pass through Encode on the way in and Decode on the way out.
 */
#include "Settings.h"

#include <shlobj.h>

#include <cwchar>
#include <vector>

namespace tarven::companion {

namespace {

constexpr wchar_t kSection[] = L"Companion";
constexpr wchar_t kExternal[] = L"ExternalBuckets";
constexpr wchar_t kSynch[] = L"Synch";

// Gives an empty text when the folder cannot be found, for which the callers put ".". The path has
// to be freed whether or not the call succeeded, and CoTaskMemFree accepts null.
std::wstring KnownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::wstring result;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &path)) && path) result = path;
    CoTaskMemFree(path);
    return result;
}

// Takes plain decimal digits only, so signs, blanks and units are refused. Nine digits at most
// keep the result at 999999999 or below, which fits an int without an overflow check. On failure
// the value is left untouched.
bool ParseInt(const std::wstring& text, int& value) {
    if (text.empty() || text.size() > 9) return false;
    int v = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        v = v * 10 + (c - L'0');
    }
    value = v;
    return true;
}

}  // namespace

// Expects the arguments without the program name, as it starts at index 0. An unknown option, a
// missing value or a number out of range throws the usage text; when an option is repeated, the
// last one wins.
Options ParseCommandLine(int argc, wchar_t** argv) {
    Options options;
    const std::wstring usage =
        L"Usage: TarvenCompanion.exe [--store DIR] [--settings FILE] [--page-size N] "
        L"[--read-timeout MS] [--hidden] [--s3] [--endpoint URL] [--region NAME] [--profile NAME] [--session N] | --quit [--session N]";
    for (int i = 0; i < argc; ++i) {
        const std::wstring arg = argv[i];
        // Takes the argument after the option and moves i onto it, so that the loop does not read
        // the value as an option of its own.
        auto value = [&]() -> std::wstring {
            if (i + 1 >= argc) throw usage;
            return argv[++i];
        };
        // Both bounds are allowed: --page-size accepts 1 and 1000, while 0 and 1001 throw.
        auto number = [&](int low, int high) -> int {
            int v = 0;
            if (!ParseInt(value(), v) || v < low || v > high) throw usage;
            return v;
        };
        if (arg == L"--store") options.storeDir = value();
        else if (arg == L"--settings") options.settingsFile = value();
        else if (arg == L"--page-size") options.pageSize = number(1, 1000);
        else if (arg == L"--read-timeout") options.readTimeoutMs = number(10, 600000);
        else if (arg == L"--quit") options.quit = true;
        else if (arg == L"--session") options.session = static_cast<unsigned long>(number(0, 999999999));
        else if (arg == L"--hidden") options.hidden = true;
        else if (arg == L"--switched") options.switched = true;
        else if (arg == L"--s3") options.s3 = true;
        else if (arg == L"--endpoint") options.endpoint = value(), options.s3 = true;
        else if (arg == L"--region") options.region = value(), options.s3 = true;
        else if (arg == L"--profile") options.profile = value(), options.s3 = true;
        else throw usage;
    }
    return options;
}

// Makes sure the folder and the file exist before any profile function uses them.
Settings::Settings(std::wstring file) : m_file(std::move(file)) {
    const size_t slash = m_file.find_last_of(L"\\/");
    if (slash != std::wstring::npos) SHCreateDirectoryExW(nullptr, m_file.substr(0, slash).c_str(), nullptr);
    // WritePrivateProfileStringW writes a new file in the ANSI code page; a file that starts with
    // a UTF-16 byte-order mark is kept in UTF-16.
    HANDLE h = CreateFileW(m_file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CREATE_NEW fails when the file is already there, so an existing file keeps its content and
    // the mark goes into a new one only.
    if (h != INVALID_HANDLE_VALUE) {
        const wchar_t bom = 0xFEFF;
        DWORD written = 0;
        WriteFile(h, &bom, sizeof bom, &written, nullptr);
        CloseHandle(h);
    }
}

std::wstring Settings::DefaultFile() {
    const std::wstring appData = KnownFolder(FOLDERID_RoamingAppData);
    return (appData.empty() ? std::wstring(L".") : appData) + L"\\Tarven\\TarvenCompanion.ini";
}

std::wstring Settings::DefaultStoreDir() {
    const std::wstring documents = KnownFolder(FOLDERID_Documents);
    return (documents.empty() ? std::wstring(L".") : documents) + L"\\Tarven";
}

// The caller must hold m_mutex. A missing key and an empty value both come back as an empty text.
std::wstring Settings::ReadRaw(const wchar_t* section, const wchar_t* key) const {
    std::vector<wchar_t> buffer(4096);
    for (;;) {
        const DWORD n = GetPrivateProfileStringW(section, key, L"", buffer.data(),
                                                 static_cast<DWORD>(buffer.size()), m_file.c_str());
        // On truncation the function returns the buffer size less one, so a smaller count proves
        // that the value is whole: with 4096 characters, 4094 is accepted and 4095 leads to
        // another try with 8192.
        if (n + 1 < buffer.size()) return std::wstring(buffer.data(), n);
        // Ends the doubling; a value that does not fit even then is treated as not set.
        if (buffer.size() > (1u << 20)) return {};
        buffer.resize(buffer.size() * 2);
    }
}

// The caller must hold m_mutex. Returns the section as decoded pairs, sorted by name.
std::map<std::wstring, std::wstring> Settings::ReadSection(const wchar_t* section) const {
    std::vector<wchar_t> buffer(32768);
    for (;;) {
        const DWORD n = GetPrivateProfileSectionW(section, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                  m_file.c_str());
        // For a whole section, truncation is reported as the buffer size less two, because the
        // list ends with two null characters.
        if (n + 2 < buffer.size()) {
            std::map<std::wstring, std::wstring> result;
            // The entries lie one after another, each with its own null; an empty one marks the
            // end.
            for (const wchar_t* p = buffer.data(); *p; p += std::wcslen(p) + 1) {
                const std::wstring line = p;
                const size_t eq = line.find(L'=');
                if (eq == std::wstring::npos) continue;
                // The split is at the first '='. That is unambiguous for written entries, since
                // Encode turns an '=' inside a name into %003D. Should two keys decode to the same
                // name, the later one wins.
                result[Decode(line.substr(0, eq))] = Decode(line.substr(eq + 1));
            }
            return result;
        }
        if (buffer.size() > (1u << 22)) return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::wstring Settings::StoreDir() const {
    std::lock_guard lock(m_mutex);
    return ReadRaw(kSection, L"Store");
}

std::wstring Settings::Endpoint() const {
    std::lock_guard lock(m_mutex);
    return ReadRaw(kSection, L"Endpoint");
}

std::wstring Settings::Region() const {
    std::lock_guard lock(m_mutex);
    return ReadRaw(kSection, L"Region");
}

std::wstring Settings::VirtualHostDomain() const {
    std::lock_guard lock(m_mutex);
    return ReadRaw(kSection, L"VirtualHostDomain");
}

std::wstring Settings::Profile() const {
    std::lock_guard lock(m_mutex);
    return ReadRaw(kSection, L"Profile");
}

// The lock is released before Endpoint() and Profile() are called, because they lock the same
// non-recursive mutex and would otherwise deadlock. The type is compared without regard to case.
bool Settings::UseS3() const {
    std::wstring type;
    {
        std::lock_guard lock(m_mutex);
        type = ReadRaw(kSection, L"StoreType");
    }
    return _wcsicmp(type.c_str(), L"S3") == 0 || !Endpoint().empty() || !Profile().empty();
}

int Settings::PageSize() const {
    std::lock_guard lock(m_mutex);
    int v = 0;
    if (!ParseInt(ReadRaw(kSection, L"PageSize"), v) || v < 1 || v > 1000) return 1000;
    return v;
}

// A value out of range is replaced by the fallback, not moved to the nearest bound:
// MultipartThresholdMB=4 gives 64, not 5. Takes the lock itself.
int Settings::ReadNumber(const wchar_t* key, int low, int high, int fallback) const {
    std::lock_guard lock(m_mutex);
    int v = 0;
    if (!ParseInt(ReadRaw(kSection, key), v) || v < low || v > high) return fallback;
    return v;
}

int Settings::MultipartThresholdMB() const { return ReadNumber(L"MultipartThresholdMB", 5, 5 * 1024 * 1024, 64); }
// The bounds are S3's own for a part of a multipart upload: 5 MB at least, except for the last
// part, and 5 GB at most.
int Settings::MultipartChunkSizeMB() const { return ReadNumber(L"MultipartChunkSizeMB", 5, 5 * 1024, 16); }
int Settings::MaxConcurrentRequests() const { return ReadNumber(L"MaxConcurrentRequests", 1, 16, 8); }
int Settings::ListingCacheSeconds() const { return ReadNumber(L"ListingCacheSeconds", 0, 300, 10); }
int Settings::ParallelTransfers() const { return ReadNumber(L"ParallelTransfers", 1, 16, 3); }
int Settings::OpenCacheMiB() const { return ReadNumber(L"OpenCacheMiB", 0, 1024 * 1024, 2048); }

// Trailing separators are removed, so "D:\Cache\" becomes "D:\Cache". Stopping at three characters
// keeps a drive root such as "D:\" intact, since "D:" would mean the current folder on that drive.
std::wstring Settings::CacheFolder() const {
    std::wstring folder;
    {
        std::lock_guard lock(m_mutex);
        folder = ReadRaw(kSection, L"CacheFolder");
    }
    while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    return folder.empty() ? DefaultCacheFolder() : folder;
}

std::wstring Settings::DefaultCacheFolder() {
    const std::wstring local = KnownFolder(FOLDERID_LocalAppData);
    return (local.empty() ? std::wstring(L".") : local) + L"\\Tarven\\Cache";
}

// Has a lower bound only: 9 gives 5000, while 10 and anything larger of up to nine digits is used
// as written.
int Settings::ReadTimeoutMs() const {
    std::lock_guard lock(m_mutex);
    int v = 0;
    if (!ParseInt(ReadRaw(kSection, L"ReadTimeoutMs"), v) || v < 10) return 5000;
    return v;
}

std::map<std::wstring, std::wstring> Settings::ExternalBuckets() const {
    std::lock_guard lock(m_mutex);
    return ReadSection(kExternal);
}

void Settings::SetExternalBucket(const std::wstring& name, const std::wstring& folder) {
    std::lock_guard lock(m_mutex);
    WritePrivateProfileStringW(kExternal, Encode(name).c_str(), Encode(folder).c_str(), m_file.c_str());
}

// A null value makes the profile function delete the key, where an empty text would keep it with
// nothing behind it. The name must be encoded just as when it was set, or the key is not found.
void Settings::RemoveExternalBucket(const std::wstring& name) {
    std::lock_guard lock(m_mutex);
    WritePrivateProfileStringW(kExternal, Encode(name).c_str(), nullptr, m_file.c_str());
}

// The key is looked up in its encoded form and the value decoded. An item with no remembered
// folder gives an empty text.
std::wstring Settings::SynchFolder(const std::wstring& item) const {
    std::lock_guard lock(m_mutex);
    return Decode(ReadRaw(kSynch, Encode(item).c_str()));
}

void Settings::SetSynchFolder(const std::wstring& item, const std::wstring& folder) {
    std::lock_guard lock(m_mutex);
    WritePrivateProfileStringW(kSynch, Encode(item).c_str(), Encode(folder).c_str(), m_file.c_str());
}

// Everything but letters, digits and a few harmless marks becomes %XXXX (four hex digits of the
// UTF-16 unit): '=', ';', '[', quotes and blanks mean something to the ini reader, and the ANSI
// fallback of the profile functions would lose anything outside ASCII.
std::wstring Settings::Encode(const std::wstring& text) {
    static const wchar_t hex[] = L"0123456789ABCDEF";
    std::wstring out;
    for (wchar_t c : text) {
        const bool plain = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                           c == L'-' || c == L'_' || c == L'.' || c == L'/' || c == L'\\' || c == L':' ||
                           c == L'$';
        if (plain) {
            out += c;
        } else {
            // Each UTF-16 unit is written from its highest four bits down, so '=' (0x003D) becomes
            // %003D and "a b" becomes "a%0020b". The '%' sign is itself encoded, which keeps
            // Decode unambiguous; a character outside the basic plane becomes two escapes.
            out += L'%';
            for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xF];
        }
    }
    return out;
}

// Reverses Encode, and tolerates text written by hand: a '%' without four hex digits behind it is
// kept as it is, so "100%" stays "100%".
std::wstring Settings::Decode(const std::wstring& text) {
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The last digit is at i + 4, so that index must lie inside the text; "%003D" with its
        // five characters just fits.
        if (text[i] == L'%' && i + 4 < text.size()) {
            unsigned v = 0;
            bool ok = true;
            for (size_t k = 1; k <= 4; ++k) {
                const wchar_t c = text[i + k];
                v <<= 4;
                if (c >= L'0' && c <= L'9') v |= c - L'0';
                else if (c >= L'A' && c <= L'F') v |= c - L'A' + 10;
                else if (c >= L'a' && c <= L'f') v |= c - L'a' + 10;
                else ok = false;
            }
            if (ok) {
                out += static_cast<wchar_t>(v);
                // Skips the four digits; the loop's own step then passes the '%'.
                i += 4;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace tarven::companion
