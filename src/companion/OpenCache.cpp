#include "OpenCache.h"

#include "Dialogs.h"
#include "Journal.h"
#include "Names.h"
#include "Utf8.h"

#include "s3/Crypto.h"

#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <memory>
#include <fstream>
#include <sstream>

namespace tarven::companion {

namespace {

// Room left in a copy's path for the partial name beside it (".tarven-partial"), under the
// MAX_PATH that the programs opening the copy still keep to.
constexpr size_t kMostPathLength = MAX_PATH - 1 - 16;
constexpr char kIndexHeader[] = "tarven-open-cache 1";
constexpr wchar_t kPartialSuffix[] = L".tarven-partial";

uint64_t Fnv1a(const std::wstring& text) {
    uint64_t h = 14695981039346656037ull;
    for (wchar_t c : text) {
        h ^= static_cast<uint16_t>(c);
        h *= 1099511628211ull;
    }
    return h;
}

std::wstring Hex16(uint64_t value) {
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring out(16, L'0');
    for (int i = 15; i >= 0; --i, value >>= 4) out[static_cast<size_t>(i)] = digits[value & 15];
    return out;
}

uint64_t TimeValue(const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }
FILETIME TimeFrom(uint64_t v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }
bool SameTime(const FILETIME& a, const FILETIME& b) { return TimeValue(a) == TimeValue(b); }
uint64_t SizeOf(const WIN32_FILE_ATTRIBUTE_DATA& info) {
    return (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

FILETIME Now() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return now;
}

// A field of the index: UTF-8 with '%', tabs and line ends (and every other control character)
// percent-encoded, so that no key can break a line or a field.
std::string EncodeField(const std::wstring& text) {
    std::string out;
    for (unsigned char c : Utf8(text)) {
        if (c < 0x20 || c == '%' || c == 0x7F) {
            static const char digits[] = "0123456789ABCDEF";
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::wstring DecodeField(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        if (text[i] == '%' && i + 2 < text.size() && digit(text[i + 1]) >= 0 && digit(text[i + 2]) >= 0) {
            out += static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return Wide(out);
}

bool ParseNumber(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    value = v;
    return true;
}

// True when path lies below folder (a full path without a trailing backslash) and is already
// full: a path that Windows would read as another one (a "..", a trailing dot it strips) is not.
bool IsBelow(const std::wstring& path, const std::wstring& folder) {
    std::vector<wchar_t> buffer(path.size() + MAX_PATH);
    const DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (n == 0 || n >= buffer.size()) return false;
    const std::wstring full(buffer.data(), n);
    const std::wstring prefix = folder + L"\\";
    return _wcsicmp(full.c_str(), path.c_str()) == 0 && full.size() > prefix.size() &&
           _wcsnicmp(full.c_str(), prefix.c_str(), prefix.size()) == 0;
}

S3Path PathFromKey(const std::wstring& key) {
    S3Path path;
    size_t start = 0;
    for (;;) {
        const size_t slash = key.find(L'/', start);
        path.parts.push_back(key.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start));
        if (slash == std::wstring::npos) return path;
        start = slash + 1;
    }
}

// The folder an item is in, as the user calls it: the folder's own name, or the bucket's.
std::wstring FolderName(const S3Path& item) {
    return item.parts.size() > 2 ? item.parts[item.parts.size() - 2] : item.Bucket();
}

bool SameVersion(const std::wstring& etag, uint64_t size, const FILETIME& modified, const Entry& entry) {
    if (!etag.empty() && !entry.etag.empty()) return etag == entry.etag && size == entry.size;
    return size == entry.size && SameTime(modified, entry.lastModified);
}

std::string HashOfPath(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::string hash = HashOfFile(file);
    CloseHandle(file);
    return hash;
}

// Passes a transfer's progress through and cancels it when the watch ends, so that quitting
// does not wait for an upload of a saved copy.
class StopAwareProgress final : public Progress {
public:
    StopAwareProgress(Progress* inner, HANDLE stop) : m_inner(inner), m_stop(stop) {}
    void Begin(const std::wstring& item, uint64_t size) override {
        if (m_inner) m_inner->Begin(item, size);
    }
    void Advance(uint64_t bytes) override {
        if (m_inner) m_inner->Advance(bytes);
    }
    bool Cancelled() override {
        return WaitForSingleObject(m_stop, 0) == WAIT_OBJECT_0 || (m_inner && m_inner->Cancelled());
    }

private:
    Progress* m_inner;
    HANDLE m_stop;
};

// Ends a window of the watch's thread as its Cancel would (the question, a notice).
BOOL CALLBACK CancelWindow(HWND window, LPARAM) {
    PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
    return TRUE;
}

}  // namespace

std::wstring AccountFolderName(const std::wstring& identity) { return Hex16(Fnv1a(identity)); }

std::wstring LongCachePathFor(const std::wstring& accountFolder, const S3Path& item) {
    if (item.parts.size() < 2) throw StoreError(L"Only files are opened, not buckets.");
    const std::wstring folder = accountFolder + L"\\long\\" + Hex16(Fnv1a(item.Display()));
    if (folder.size() + 2 + 8 > kMostPathLength)
        throw StoreError(L"The cache folder's path (" + accountFolder + L") is too long to hold opened files.");
    std::wstring name = StagingName(item.Name());
    const size_t room = kMostPathLength - folder.size() - 1;
    if (name.size() > room) {
        // The extension decides the program that opens the copy: it stays, the stem is cut.
        const size_t dot = name.find_last_of(L'.');
        std::wstring extension = dot != std::wstring::npos && dot > 0 && name.size() - dot <= 16 ? name.substr(dot) : L"";
        std::wstring stem = name.substr(0, std::min(name.size() - extension.size(), room - extension.size()));
        if (!stem.empty() && IS_HIGH_SURROGATE(stem.back())) stem.pop_back();
        while (!stem.empty() && (stem.back() == L'.' || stem.back() == L' ')) stem.pop_back();
        if (stem.empty()) stem = L"_";
        name = StagingName(stem + extension);
        if (name.size() > room) name = name.substr(0, room);
    }
    const std::wstring path = folder + L"\\" + name;
    if (!IsBelow(path, accountFolder + L"\\long"))
        throw StoreError(L"No safe name can be made in the cache for \"" + item.Display() + L"\".");
    return path;
}

std::wstring CachePathFor(const std::wstring& accountFolder, const S3Path& item) {
    if (item.parts.size() < 2) throw StoreError(L"Only files are opened, not buckets.");
    std::wstring path = accountFolder + L"\\files";
    for (const std::wstring& part : item.parts) path += L"\\" + StagingName(part);
    if (path.size() > kMostPathLength) return LongCachePathFor(accountFolder, item);
    if (!IsBelow(path, accountFolder + L"\\files")) return LongCachePathFor(accountFolder, item);
    return path;
}

std::wstring ConflictName(const std::wstring& name, const SYSTEMTIME& t) {
    wchar_t stamp[40];
    swprintf(stamp, 40, L" (conflict %04u-%02u-%02u %02u.%02u)", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
    const size_t dot = name.find_last_of(L'.');
    if (dot == std::wstring::npos || dot == 0) return name + stamp;
    return name.substr(0, dot) + stamp + name.substr(dot);
}

namespace {

constexpr uint64_t kHashChunk = 8ull << 20;

// The SHA-256 of length bytes of the file from offset on, read by position (so that several
// threads read one handle).
s3::Bytes HashOfRange(HANDLE file, uint64_t offset, uint64_t length) {
    s3::Hasher hasher(s3::Hasher::Kind::Sha256);
    std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(length, 1 << 20)) + 1);
    while (length > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD want = static_cast<DWORD>(std::min<uint64_t>(length, buffer.size()));
        DWORD read = 0;
        if (!ReadFile(file, buffer.data(), want, &read, &at) || read == 0) return {};
        if (!hasher.Update(buffer.data(), read)) return {};
        offset += read;
        length -= read;
    }
    return hasher.Finish();
}

}  // namespace

std::string HashOfFile(HANDLE file) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart < 0) return {};
    const uint64_t total = static_cast<uint64_t>(size.QuadPart);
    if (total <= kHashChunk) {
        const s3::Bytes digest = HashOfRange(file, 0, total);
        return digest.empty() ? std::string() : s3::Hex(digest);
    }
    // Chunks on several threads: one core's SHA-256 is slower than reading a copy just written,
    // and a large file's first open waits for its fingerprint.
    const size_t chunks = static_cast<size_t>((total + kHashChunk - 1) / kHashChunk);
    std::vector<s3::Bytes> digests(chunks);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (size_t i; !failed && (i = next++) < chunks;) {
            const uint64_t offset = i * kHashChunk;
            digests[i] = HashOfRange(file, offset, std::min(kHashChunk, total - offset));
            if (digests[i].empty()) failed = true;
        }
    };
    const size_t helpers = std::min<size_t>(chunks, std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8)) - 1;
    std::vector<std::thread> threads;
    try {
        for (size_t i = 0; i < helpers; ++i) threads.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads, the same result.
    }
    work();
    for (auto& t : threads) t.join();
    if (failed) return {};
    s3::Hasher whole(s3::Hasher::Kind::Sha256);
    for (const auto& digest : digests)
        if (!whole.Update(digest.data(), digest.size())) return {};
    const s3::Bytes digest = whole.Finish();
    return digest.empty() ? std::string() : s3::Hex(digest);
}

OpenCache::OpenCache(Store& store, TransferQueue& transfers, OpenCacheOptions options)
    : m_store(store), m_transfers(transfers), m_options(std::move(options)) {
    std::wstring root = m_options.root;
    std::vector<wchar_t> full(root.size() + MAX_PATH);
    const DWORD n = GetFullPathNameW(root.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n > 0 && n < full.size()) root.assign(full.data(), n);
    while (root.size() > 3 && root.back() == L'\\') root.pop_back();
    m_account = root + L"\\" + AccountFolderName(m_store.Identity());
    LoadIndex();
    m_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_stop) throw StoreError(L"The companion could not watch opened files.");
    try {
        m_thread = std::thread([this] {
            m_watcherId = GetCurrentThreadId();
            try {
                Watch();
            } catch (...) {
                // Nothing leaves the thread: opened files are no longer uploaded, the rest works.
            }
            m_watchEnded = true;
        });
    } catch (...) {
        CloseHandle(m_stop);
        throw;
    }
}

OpenCache::~OpenCache() {
    SetEvent(m_stop);
    // A conflict question still open on the watch's thread ends without an answer (the copy stays
    // changed, for the next start); the quit closes it the same way before this.
    while (m_thread.joinable() && !m_watchEnded) {
        if (const DWORD id = m_watcherId) EnumThreadWindows(id, CancelWindow, 0);
        Sleep(50);
    }
    if (m_thread.joinable()) m_thread.join();
    CloseHandle(m_stop);
}

bool OpenCache::IsWatched(const S3Path& item) {
    std::lock_guard lock(m_lock);
    return m_watched.count(item.Display()) != 0;
}

size_t OpenCache::CopyCount() {
    std::lock_guard lock(m_lock);
    return m_copies.size();
}

void OpenCache::LoadIndex() {
    std::ifstream in((m_account + L"\\index.txt").c_str(), std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || line != kIndexHeader) return;
    std::lock_guard lock(m_lock);
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        if (fields.size() != 10) continue;
        Copy copy;
        const std::wstring key = DecodeField(fields[0]);
        const std::wstring relative = DecodeField(fields[1]);
        uint64_t modified = 0, localWrite = 0, lastOpened = 0;
        if (!ParseNumber(fields[3], copy.size) || !ParseNumber(fields[4], modified) || !ParseNumber(fields[5], copy.localSize) ||
            !ParseNumber(fields[6], localWrite) || !ParseNumber(fields[8], lastOpened))
            continue;
        copy.local = m_account + L"\\" + relative;
        // The index is a file anyone may have edited: a path in it is taken only when it lies in
        // the account's own folders.
        if (key.empty() || (!IsBelow(copy.local, m_account + L"\\files") && !IsBelow(copy.local, m_account + L"\\long")))
            continue;
        copy.etag = DecodeField(fields[2]);
        copy.modified = TimeFrom(modified);
        copy.localWrite = TimeFrom(localWrite);
        copy.hash = fields[7];
        copy.lastOpened = TimeFrom(lastOpened);
        copy.stale = fields[9] == "1";
        m_copies[key] = std::move(copy);
    }
    // Saved while the companion was not running (or before an upload finished): watched again,
    // so that they are uploaded the way a save is.
    for (auto& [key, copy] : m_copies) {
        WIN32_FILE_ATTRIBUTE_DATA info;
        if (copy.stale || !GetFileAttributesExW(copy.local.c_str(), GetFileExInfoStandard, &info)) continue;
        if (SizeOf(info) == copy.localSize && SameTime(info.ftLastWriteTime, copy.localWrite)) continue;
        if (HashOfPath(copy.local) == copy.hash) {
            copy.localSize = SizeOf(info);
            copy.localWrite = info.ftLastWriteTime;
            continue;
        }
        m_watched.try_emplace(key);
    }
}

void OpenCache::SaveIndex() {
    std::string text = std::string(kIndexHeader) + "\n";
    for (const auto& [key, copy] : m_copies) {
        const std::wstring relative = copy.local.substr(m_account.size() + 1);
        text += EncodeField(key) + '\t' + EncodeField(relative) + '\t' + EncodeField(copy.etag) + '\t' +
                std::to_string(copy.size) + '\t' + std::to_string(TimeValue(copy.modified)) + '\t' +
                std::to_string(copy.localSize) + '\t' + std::to_string(TimeValue(copy.localWrite)) + '\t' + copy.hash +
                '\t' + std::to_string(TimeValue(copy.lastOpened)) + '\t' + (copy.stale ? "1" : "0") + "\n";
    }
    SHCreateDirectoryExW(nullptr, m_account.c_str(), nullptr);
    const std::wstring index = m_account + L"\\index.txt";
    const std::wstring writing = index + L".new";
    {
        std::ofstream out(writing.c_str(), std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return;
    }
    MoveFileExW(writing.c_str(), index.c_str(), MOVEFILE_REPLACE_EXISTING);
}

bool OpenCache::PathTaken(const std::wstring& local, const std::wstring& key) const {
    // S3 holds an object "docs" beside the folder "docs/": on disk one of them is in the way.
    const DWORD attributes = GetFileAttributesW(local.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return true;
    for (size_t slash = local.find_last_of(L'\\'); slash != std::wstring::npos && slash > m_account.size();
         slash = local.find_last_of(L'\\', slash - 1)) {
        const DWORD a = GetFileAttributesW(local.substr(0, slash).c_str());
        if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) return true;
    }
    for (const auto& [other, copy] : m_copies)
        if (other != key && _wcsicmp(copy.local.c_str(), local.c_str()) == 0) return true;
    return false;
}

std::wstring OpenCache::Open(const S3Path& item) {
    if (item.parts.size() < 2) throw StoreError(L"\"" + item.Display() + L"\" is a bucket: only files are opened.");
    const std::wstring key = item.Display();
    {
        // One open of an item at a time: two would download into the same partial file.
        std::unique_lock lock(m_lock);
        m_openingDone.wait(lock, [&] { return m_opening.count(key) == 0; });
        m_opening.insert(key);
    }
    struct OpeningEnds {
        OpenCache& cache;
        const std::wstring& key;
        ~OpeningEnds() {
            {
                std::lock_guard lock(cache.m_lock);
                cache.m_opening.erase(key);
            }
            cache.m_openingDone.notify_all();
        }
    } openingEnds{*this, key};

    const auto entry = m_store.Stat(item);
    if (!entry) throw StoreError(L"\"" + key + L"\" does not exist.");
    if (entry->kind != EntryKind::File) throw StoreError(L"\"" + key + L"\" is a folder: only files are opened.");

    std::wstring local;
    {
        std::lock_guard lock(m_lock);
        const auto it = m_copies.find(key);
        if (it != m_copies.end()) {
            Copy& copy = it->second;
            local = copy.local;
            WIN32_FILE_ATTRIBUTE_DATA info;
            if (!copy.stale && GetFileAttributesExW(local.c_str(), GetFileExInfoStandard, &info) &&
                !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                const bool unchanged = SameVersion(copy.etag, copy.size, copy.modified, *entry);
                // A copy with changes of its own is never replaced: the watch uploads it (and asks
                // first, the object having changed).
                const bool edited = (SizeOf(info) != copy.localSize || !SameTime(info.ftLastWriteTime, copy.localWrite)) &&
                                    HashOfPath(local) != copy.hash;
                if (unchanged || edited) {
                    copy.lastOpened = Now();
                    m_watched.try_emplace(key);
                    SaveIndex();
                    return local;
                }
            }
        }
    }
    if (local.empty()) {
        local = CachePathFor(m_account, item);
        std::lock_guard lock(m_lock);
        if (PathTaken(local, key)) local = LongCachePathFor(m_account, item);
    }
    return Download(item, *entry, local);
}

std::wstring OpenCache::Download(const S3Path& item, const Entry& entry, std::wstring local) {
    const std::wstring key = item.Display();
    const std::wstring partial = local + kPartialSuffix;
    Store& store = m_store;
    const uint64_t size = entry.size;
    const Outcome outcome = m_transfers.Run(L"Open", L"opened", key, [&store, item, local, partial, size](Outcome& o) {
        o.Begin(item.Display(), size);
        const std::wstring folder = local.substr(0, local.find_last_of(L'\\'));
        const int made = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
        if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS && made != ERROR_FILE_EXISTS)
            throw StoreError(L"the cache folder " + folder + L" could not be made");
        // A partial copy is never answered: it becomes the copy only when whole, and a companion
        // that dies meanwhile has it removed at its next start.
        JournalRecord record = RecordPartialFile(partial);
        struct RemovePartial {
            const std::wstring& path;
            ~RemovePartial() { DeleteFileW(path.c_str()); }
        } removePartial{partial};
        store.GetFile(item, partial, o.progress);
        if (!MoveFileExW(partial.c_str(), local.c_str(), MOVEFILE_REPLACE_EXISTING))
            throw StoreError(L"the copy opened earlier is still open in a program; close it and open the file again");
        ++o.done;
    });
    if (outcome.cancelled) throw StoreError(L"Opening \"" + key + L"\" was cancelled.");
    if (!outcome.Ok())
        throw StoreError(L"The download of \"" + key + L"\" failed" +
                         (outcome.failures.empty() ? std::wstring(L".") : L" (" + outcome.failures.front() + L")."));

    WIN32_FILE_ATTRIBUTE_DATA info;
    if (!GetFileAttributesExW(local.c_str(), GetFileExInfoStandard, &info))
        throw StoreError(L"The download of \"" + key + L"\" left no copy in the cache.");
    const std::string hash = HashOfPath(local);
    std::lock_guard lock(m_lock);
    Copy& copy = m_copies[key];
    copy.local = local;
    copy.etag = entry.etag;
    copy.size = entry.size;
    copy.modified = entry.lastModified;
    copy.localSize = SizeOf(info);
    copy.localWrite = info.ftLastWriteTime;
    copy.hash = hash;
    copy.lastOpened = Now();
    copy.stale = false;
    m_watched[key] = Seen{};
    Trim(key);
    SaveIndex();
    return local;
}

void OpenCache::Trim(const std::wstring& keep) {
    uint64_t total = 0;
    std::vector<std::pair<uint64_t, std::wstring>> byAge;
    for (const auto& [key, copy] : m_copies) {
        WIN32_FILE_ATTRIBUTE_DATA info;
        if (GetFileAttributesExW(copy.local.c_str(), GetFileExInfoStandard, &info)) total += SizeOf(info);
        if (key != keep) byAge.emplace_back(TimeValue(copy.lastOpened), key);
    }
    std::sort(byAge.begin(), byAge.end());
    for (const auto& [opened, key] : byAge) {
        if (total <= m_options.boundBytes) return;
        const auto it = m_copies.find(key);
        const Copy& copy = it->second;
        WIN32_FILE_ATTRIBUTE_DATA info;
        if (!GetFileAttributesExW(copy.local.c_str(), GetFileExInfoStandard, &info)) {
            m_watched.erase(key);
            m_copies.erase(it);
            continue;
        }
        // Changed and not uploaded yet: kept whatever the bound says.
        if (SizeOf(info) != copy.localSize || !SameTime(info.ftLastWriteTime, copy.localWrite)) continue;
        // Opened with no sharing at all, which fails while any program holds the copy; deleted
        // as that handle closes, so no program can open it in between.
        HANDLE file = CreateFileW(copy.local.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file == INVALID_HANDLE_VALUE) continue;
        CloseHandle(file);
        total -= std::min(total, SizeOf(info));
        m_watched.erase(key);
        m_copies.erase(it);
    }
}

void OpenCache::Watch() {
    ULONGLONG lastPoll = GetTickCount64();
    for (;;) {
        const DWORD rc = MsgWaitForMultipleObjects(1, &m_stop, FALSE, m_options.pollMs, QS_ALLINPUT);
        if (rc == WAIT_OBJECT_0) break;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        const ULONGLONG now = GetTickCount64();
        if (now - lastPoll < m_options.pollMs) continue;
        lastPoll = now;
        try {
            Poll();
        } catch (...) {
            // A round that failed (no memory) is the next round's to do again.
        }
    }
}

void OpenCache::Poll() {
    std::vector<std::pair<std::wstring, std::wstring>> watched;   // key, copy
    {
        std::lock_guard lock(m_lock);
        for (const auto& [key, seen] : m_watched) {
            const auto copy = m_copies.find(key);
            if (copy != m_copies.end()) watched.emplace_back(key, copy->second.local);
        }
    }
    for (const auto& [key, local] : watched) {
        if (WaitForSingleObject(m_stop, 0) == WAIT_OBJECT_0) return;
        // By path: an editor that saves by renaming a new file over the copy leaves a new file
        // here, and between its steps none at all (then the next round looks again).
        WIN32_FILE_ATTRIBUTE_DATA info;
        if (!GetFileAttributesExW(local.c_str(), GetFileExInfoStandard, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        const uint64_t size = SizeOf(info);
        const FILETIME write = info.ftLastWriteTime;
        {
            std::lock_guard lock(m_lock);
            const auto copy = m_copies.find(key);
            const auto seen = m_watched.find(key);
            if (copy == m_copies.end() || seen == m_watched.end()) continue;
            if (size == copy->second.localSize && SameTime(write, copy->second.localWrite)) {
                seen->second = Seen{};
                continue;
            }
            const ULONGLONG now = GetTickCount64();
            if (seen->second.since == 0 || seen->second.size != size || !SameTime(seen->second.write, write)) {
                seen->second = Seen{size, write, now, false};
                continue;
            }
            if (seen->second.failed || now - seen->second.since < m_options.settleMs) continue;
        }
        // Shared for reading only: refused while any program has the copy open for writing, so a
        // save still under way is not taken half-written.
        HANDLE file = CreateFileW(local.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                                  nullptr);
        if (file == INVALID_HANDLE_VALUE) continue;
        BY_HANDLE_FILE_INFORMATION held{};
        const bool known = GetFileInformationByHandle(file, &held) != FALSE;
        const std::string hash = known ? HashOfFile(file) : std::string();
        CloseHandle(file);
        const uint64_t heldSize = (static_cast<uint64_t>(held.nFileSizeHigh) << 32) | held.nFileSizeLow;
        if (hash.empty() || heldSize != size || !SameTime(held.ftLastWriteTime, write)) continue;   // changed meanwhile
        {
            std::lock_guard lock(m_lock);
            const auto copy = m_copies.find(key);
            if (copy == m_copies.end()) continue;
            if (hash == copy->second.hash) {
                // Written again with the same content (or only touched): nothing to upload.
                copy->second.localSize = size;
                copy->second.localWrite = write;
                SaveIndex();
                continue;
            }
        }
        SaveBack(key, size, write, hash);
    }
}

void OpenCache::SaveBack(const std::wstring& key, uint64_t size, FILETIME write, const std::string& hash) {
    Copy copy;
    {
        std::lock_guard lock(m_lock);
        const auto it = m_copies.find(key);
        if (it == m_copies.end()) return;
        copy = it->second;
    }
    auto markFailed = [&] {
        std::lock_guard lock(m_lock);
        const auto seen = m_watched.find(key);
        if (seen != m_watched.end()) seen->second.failed = true;
    };
    const S3Path item = PathFromKey(key);
    std::optional<Entry> current;
    try {
        current = m_store.Stat(item);
    } catch (const StoreError&) {
        markFailed();
        return;
    }
    Store& store = m_store;
    const HANDLE stop = m_stop;
    const std::wstring local = copy.local;
    enum class Uploaded { Done, Changed, Failed };
    // ifMatch: upload only over that version of the object, where the store can make the write
    // conditional (S3's If-Match); empty: over whatever is there.
    auto upload = [&](const S3Path& to, const std::wstring& ifMatch) {
        auto changed = std::make_shared<std::atomic<bool>>(false);
        const Outcome outcome = m_transfers.Run(L"Upload", L"uploaded", to.Display(), [&store, local, to, stop, size, ifMatch, changed](Outcome& o) {
            StopAwareProgress progress(o.progress, stop);
            o.Begin(to.Display(), size);
            if (ifMatch.empty()) {
                store.PutFile(local, to, &progress);
            } else if (!store.PutFileIfUnchanged(local, to, ifMatch, &progress)) {
                *changed = true;
                throw StoreError(L"it was changed on the server after it was opened");
            }
            ++o.done;
        });
        if (*changed) return Uploaded::Changed;
        return outcome.Ok() ? Uploaded::Done : Uploaded::Failed;
    };

    // The object as it is now against the version the copy was made from: the directory store
    // by size and last-write time, S3 by the ETag of a HEAD made just now, and then by the
    // upload's own If-Match where the server knows it (a change between the two is caught too).
    S3Path target = item;
    bool keepBoth = false;
    Uploaded result = Uploaded::Changed;
    if (current && current->kind == EntryKind::File && SameVersion(copy.etag, copy.size, copy.modified, *current))
        result = upload(item, copy.etag.empty() ? current->etag : copy.etag);
    if (result == Uploaded::Changed) {
        if (WaitForSingleObject(m_stop, 0) == WAIT_OBJECT_0) return;   // the watch ends: no new question
        const std::wstring text = L"\"" + item.Name() + L"\" in \"" + FolderName(item) +
                                  L"\" was changed on the server after you opened it, and you have saved your copy.\n\n"
                                  L"Replace: upload yours over it. Keep both: upload yours beside it under a new name. "
                                  L"Keep the server's: drop your changes.";
        switch (AskConflict(text)) {
        case ConflictChoice::Replace:
            break;
        case ConflictChoice::KeepBoth: {
            SYSTEMTIME now;
            GetLocalTime(&now);
            target = item.Parent().Child(ConflictName(item.Name(), now));
            keepBoth = true;
            break;
        }
        case ConflictChoice::KeepServers: {
            std::lock_guard lock(m_lock);
            const auto it = m_copies.find(key);
            if (it != m_copies.end()) it->second.stale = true;
            m_watched.erase(key);
            SaveIndex();
            return;
        }
        case ConflictChoice::Closed: {
            // Quitting: the copy stays as it is, and the next start offers it again.
            std::lock_guard lock(m_lock);
            m_watched.erase(key);
            return;
        }
        }
        result = upload(target, L"");
    }
    if (result != Uploaded::Done) {
        markFailed();
        return;
    }
    std::optional<Entry> after;
    try {
        after = m_store.Stat(target);
    } catch (const StoreError&) {
    }
    {
        std::lock_guard lock(m_lock);
        const auto it = m_copies.find(key);
        if (it != m_copies.end()) {
            Copy& now = it->second;
            if (keepBoth || !after) {
                // The copy now holds another object's content (or the object's new version is
                // not known): the next open downloads the server's again.
                now.stale = true;
                m_watched.erase(key);
            } else {
                now.etag = after->etag;
                now.size = after->size;
                now.modified = after->lastModified;
                now.localSize = size;
                now.localWrite = write;
                now.hash = hash;
            }
            SaveIndex();
        }
    }
    ShowNotice(kNoticeCaption, target.Name() + L" uploaded to " + FolderName(target), m_options.noticeMs);
}

}  // namespace tarven::companion
