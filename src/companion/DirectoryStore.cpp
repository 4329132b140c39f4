#include "DirectoryStore.h"

#include "Journal.h"
#include "Names.h"

#include <shlobj.h>
#include <shlwapi.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <cwctype>
#include <fstream>
#include <sstream>
#include <vector>

namespace tarven::companion {

namespace {

// The store's own data sits at the root beside the buckets; it is not a valid bucket name and is
// never listed.
constexpr wchar_t kMetaFolder[] = L".tarven";
constexpr wchar_t kPartialPrefix[] = L"~tarven-";
constexpr wchar_t kPartialSuffix[] = L".part";
constexpr size_t kLongestName = 255;

// Atomic because copies may run on several threads at once; each increment gives a number no other
// copy in this process has.
std::atomic<unsigned> g_partialCounter{0};

// Ordinal and without regard to case, the way Windows compares file names: no locale takes part,
// so the answer is the same for every user. Bucket names must be compared with this, as "Photos"
// and "photos" are one folder on disk.
bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

// S3 lists keys in the order of their UTF-8 bytes, which is the order of their code points.
bool CodePointLess(const std::wstring& a, const std::wstring& b) {
    // Most names differ at a unit below the surrogates, and there unit order is code point order
    // (the units before are equal, so any surrogate among them was unpaired in both names, or
    // paired in both).
    const size_t common = std::min(a.size(), b.size());
    // The equal start is skipped first. If it uses up the shorter name, that one sorts first, as
    // "ab" before "abc".
    size_t k = 0;
    while (k < common && a[k] == b[k]) ++k;
    if (k == common) return a.size() < b.size();
    if (a[k] < 0xD800 && b[k] < 0xD800) return a[k] < b[k];
    // Reads one code point and moves the index past it. A pair such as D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = 0x1F600; a surrogate without its partner is returned as it stands.
    auto codePoint = [](const std::wstring& s, size_t& i) -> unsigned {
        const unsigned c = s[i++];
        if (c >= 0xD800 && c < 0xDC00 && i < s.size() && s[i] >= 0xDC00 && s[i] < 0xE000)
            return 0x10000 + ((c - 0xD800) << 10) + (s[i++] - 0xDC00);
        return c;
    };
    // Starts again from the front and not from k, because k may stand between the halves of a pair
    // when two names differ in the low half. Decoding is needed since U+FF5E sorts before U+1F600,
    // though its unit FF5E is greater than D83D.
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const unsigned x = codePoint(a, i), y = codePoint(b, j);
        if (x != y) return x < y;
    }
    // All code points were equal as far as the shorter name goes, so a is less just when it ended
    // first. Equal names give false, which std::sort needs.
    return i == a.size() && j < b.size();
}

// The system's message for an error code, without its final full stop and line break, because
// callers put the text inside a sentence and add their own stop. A code the system has no text for
// becomes "system error N".
std::wstring ErrorText(DWORD error) {
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = text ? text : L"";
    // FormatMessageW allocated this buffer, so it is released with LocalFree. When no message was
    // found the pointer is still null, which LocalFree accepts.
    LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' ||
                                message.back() == L'.'))
        message.pop_back();
    if (message.empty()) message = L"system error " + std::to_wstring(error);
    return message;
}

// Call this directly after the Windows call that failed: another call in between can overwrite the
// thread's last error, and the message would then give the wrong reason.
[[noreturn]] void ThrowLastError(const std::wstring& what) {
    throw StoreError(what + L": " + ErrorText(GetLastError()) + L".");
}

// Makes a path absolute and works out its "." and ".." parts. This is done on the text alone, so
// the path need not exist. An empty result means failure, and callers must test for it.
std::wstring FullPath(const std::wstring& path) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        if (n == 0) return {};
        // On success n leaves out the terminating null, so it is less than the buffer size. When
        // the buffer is too small, n is the size needed instead, and the loop tries again with
        // more room.
        if (n < buffer.size()) return std::wstring(buffer.data(), n);
        buffer.resize(n + 1);
    }
}

// Stops at three characters so that a drive root such as "C:\" keeps its slash; "C:" alone would
// mean the current folder of that drive. "C:\data\" becomes "C:\data".
std::wstring StripTrailingSlash(std::wstring path) {
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    return path;
}

// Compares text, so both paths must have gone through FullPath first; a ".." left inside would
// defeat the test.
bool IsBelowOrSame(const std::wstring& path, const std::wstring& root) {
    if (path.size() < root.size()) return false;
    if (!EqualNoCase(path.substr(0, root.size()), root)) return false;
    // An equal start is not enough: "C:\store2" begins with "C:\store", but the character after
    // the root is "2" and not a backslash, so it is outside. A root that ends in a backslash, such
    // as "C:\", has its separator already.
    return path.size() == root.size() || path[root.size()] == L'\\' || root.back() == L'\\';
}

// Lower-case hexadecimal digits of value, at least `width` of them, at out; returns the end.
wchar_t* PutHex(wchar_t* out, uint64_t value, int width) {
    // Sixteen digits hold any 64-bit value, so width must not be more than 16. The digits come out
    // lowest first and are then written in reverse: 0x1a with width 4 is collected as a, 1, 0, 0
    // and written as "001a".
    wchar_t digits[16];
    int count = 0;
    do {
        digits[count++] = L"0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value != 0);
    while (count < width) digits[count++] = L'0';
    while (count > 0) *out++ = digits[--count];
    return out;
}

// Turns a find record into an Entry. The record can't tell a bucket from a folder, so the caller
// says which one a directory is. Directories get no size and no etag here.
Entry EntryFromFind(const WIN32_FIND_DATAW& data, EntryKind containerKind) {
    Entry entry;
    entry.name = data.cFileName;
    entry.lastModified = data.ftLastWriteTime;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        entry.kind = containerKind;
    } else {
        entry.kind = EntryKind::File;
        // The high half is widened before the shift, because shifting a 32-bit value by 32 is
        // undefined. High 1 and low 0 give 4294967296 bytes, that is 4 GB.
        entry.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        // A cheap validator that changes whenever the file does; listings must stay quick, so
        // the content is not hashed.
        // "%08lx%08lx-%llx" in quotes, written by hand (every entry of a listing has one).
        wchar_t etag[48];
        // The longest etag is two quotes, 16 digits of time, a dash and 16 digits of size, 35
        // characters in all, so 48 are enough. No null is written; assign takes the range up to
        // at.
        wchar_t* at = etag;
        *at++ = L'"';
        at = PutHex(at, data.ftLastWriteTime.dwHighDateTime, 8);
        at = PutHex(at, data.ftLastWriteTime.dwLowDateTime, 8);
        *at++ = L'-';
        at = PutHex(at, entry.size, 1);
        *at++ = L'"';
        entry.etag.assign(etag, at);
    }
    return entry;
}

// Leaves out names that Resolve would refuse, so a listing does not offer an entry that can't be
// opened afterwards. It also hides copies still in progress.
bool Listable(const std::wstring& name) {
    return name != L"." && name != L".." && WhyNotStorable(name).empty() && !IsPartialFileName(name);
}

// Each entry of one disk folder that the store shows, as the walk finds it.
template <class Visit>
void ForEachListable(const std::wstring& folder, Visit visit) {
    WIN32_FIND_DATAW data;
    // FindExInfoBasic leaves out the short 8.3 names, which nothing here uses, and so makes large
    // folders quicker to read.
    HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // A folder normally contains "." and "..", but the root of an empty drive has neither and
        // reports that no file was found. That is an empty listing, not an error.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return;
        throw StoreError(L"The folder could not be read: " + ErrorText(error) + L".");
    }
    // Closes the search handle also when visit throws. It is made after the check above, so it
    // holds a valid handle.
    struct Closer {
        HANDLE h;
        ~Closer() { FindClose(h); }
    } closer{find};
    do {
        if (Listable(data.cFileName)) visit(data);
    } while (FindNextFileW(find, &data));
}

// The entries of one disk folder that the store shows.
std::vector<WIN32_FIND_DATAW> ReadFolder(const std::wstring& folder) {
    // Reads the folder to its end and closes the search before returning. Walk relies on this: its
    // visitor may change the folder, and going down many levels doesn't keep a search open for
    // each.
    std::vector<WIN32_FIND_DATAW> result;
    ForEachListable(folder, [&](const WIN32_FIND_DATAW& data) { result.push_back(data); });
    return result;
}

// Owns one handle and closes it on every way out. Copying is forbidden because two owners would
// close the same handle twice. INVALID_HANDLE_VALUE marks that there is nothing left to close.
struct FileHandle {
    HANDLE h;
    explicit FileHandle(HANDLE handle) : h(handle) {}
    ~FileHandle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
};

// Copies a file's content and times into a new file, reporting each piece and stopping at the
// next piece once progress says cancel. A loop of its own rather than CopyFileEx: Wine's
// CopyFileEx never calls its progress routine nor reads its cancel flag, so under Wine a Cancel
// or a quit could not stop a copy (a quit during a 4 GB copy found it still running 1.5 s later)
// and the transfers window counted no bytes. Throws StoreError; the caller removes the new file.
void CopyContent(const std::wstring& from, const std::wstring& to, Progress* progress) {
    // Sharing is for reading, so no other program can write to the source during the copy and mix
    // two states of it. The open fails if someone already has the file open for writing.
    FileHandle in(CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (in.h == INVALID_HANDLE_VALUE) ThrowLastError(L"\"" + from + L"\" could not be copied");
    // CREATE_NEW fails if the name is already taken, so an existing file is not overwritten here.
    FileHandle out(CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (out.h == INVALID_HANDLE_VALUE) ThrowLastError(L"\"" + from + L"\" could not be copied");
    constexpr DWORD kPiece = 1u << 20;
    std::vector<char> buffer(kPiece);
    for (;;) {
        // Asked before each piece of 1 MB, so a cancel takes effect after at most one more read
        // and write. progress may be null, and then the copy can't be cancelled.
        if (progress && progress->Cancelled()) throw StoreError(L"The transfer was cancelled.");
        DWORD read = 0;
        if (!ReadFile(in.h, buffer.data(), kPiece, &read, nullptr)) ThrowLastError(L"\"" + from + L"\" could not be read");
        if (read == 0) break;
        DWORD written = 0;
        // Fewer bytes written than read counts as a failure too; otherwise the copy would go on
        // with a gap in it.
        if (!WriteFile(out.h, buffer.data(), read, &written, nullptr) || written != read)
            ThrowLastError(L"\"" + from + L"\" could not be copied");
        if (progress) progress->Advance(read);
    }
    // The modification time travels with the content, as CopyFile keeps it.
    FILETIME modified;
    // Set after the last write, because writing would change the time again. A time that can't be
    // read or set does not fail the copy.
    if (GetFileTime(in.h, nullptr, nullptr, &modified)) SetFileTime(out.h, nullptr, nullptr, &modified);
    // Closed by hand because some write errors, on a network drive for example, show up only at
    // this point, and the destructor would swallow them. h is then marked invalid in both cases so
    // that the destructor doesn't close it again.
    if (!CloseHandle(out.h)) {
        out.h = INVALID_HANDLE_VALUE;
        ThrowLastError(L"\"" + from + L"\" could not be copied");
    }
    out.h = INVALID_HANDLE_VALUE;
}

// The last component of path as the file system spells it.
std::wstring SpelledOnDisk(const std::wstring& path) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(path.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return {};
    FindClose(find);
    return data.cFileName;
}

// The first call asks for the size and the second converts. The length is passed, so no
// terminating null gets into the result. Empty text must return early, because the function treats
// a length of 0 as an error.
std::string ToUtf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring FromUtf8(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

}  // namespace

bool IsPartialFileName(const std::wstring& name) {
    const size_t p = std::wcslen(kPartialPrefix), s = std::wcslen(kPartialSuffix);
    // The length test keeps prefix and suffix from sharing characters: they are 8 and 5 long, so a
    // name under 13 characters can't be a partial file.
    return name.size() >= p + s && name.compare(0, p, kPartialPrefix) == 0 &&
           name.compare(name.size() - s, s, kPartialSuffix) == 0;
}

// The order matters: the other methods build on m_root, so it is made absolute first, then
// created, then checked, and the ACL file below it is read last. A constructor that returns leaves
// an existing folder behind m_root.
DirectoryStore::DirectoryStore(std::wstring root, Settings& settings) : m_settings(settings) {
    m_root = StripTrailingSlash(FullPath(root));
    if (m_root.empty()) throw StoreError(L"The store folder \"" + root + L"\" is not a usable path.");
    const int rc = SHCreateDirectoryExW(nullptr, m_root.c_str(), nullptr);
    // "Already exists" is let through because it can mean a file as well as a folder; the
    // attribute check below tells them apart.
    if (rc != ERROR_SUCCESS && rc != ERROR_ALREADY_EXISTS && rc != ERROR_FILE_EXISTS)
        throw StoreError(L"The store folder \"" + m_root + L"\" could not be created: " + ErrorText(rc) + L".");
    const DWORD attributes = GetFileAttributesW(m_root.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw StoreError(L"The store \"" + m_root + L"\" is not a folder.");
    LoadAcls();
}

// The disk folder of a bucket, whether or not it exists. External buckets are looked up first and
// lead to their registered folder; other names lie directly below the root.
std::wstring DirectoryStore::BucketFolder(const std::wstring& bucket) const {
    if (const std::wstring why = WhyNotStorable(bucket); !why.empty())
        throw StoreError(L"The directory store cannot hold " + why + L".");
    if (EqualNoCase(bucket, kMetaFolder) || IsPartialFileName(bucket))
        throw StoreError(L"The name \"" + bucket + L"\" is reserved for the companion's own data.");
    const auto externals = m_settings.ExternalBuckets();
    for (const auto& [name, folder] : externals)
        if (EqualNoCase(name, bucket)) return StripTrailingSlash(folder);
    return m_root + L"\\" + bucket;
}

std::wstring DirectoryStore::Resolve(const S3Path& path) const {
    if (path.IsRoot()) return m_root;
    const std::wstring base = BucketFolder(path.Bucket());
    std::wstring disk = base;
    for (size_t i = 1; i < path.parts.size(); ++i) {
        const std::wstring& part = path.parts[i];
        if (const std::wstring why = WhyNotStorable(part); !why.empty())
            throw StoreError(L"The directory store cannot hold " + why + L" (in \"" + path.Display() + L"\").");
        if (IsPartialFileName(part))
            throw StoreError(L"The name \"" + part + L"\" is reserved for the companion's own partial files.");
        // What NTFS and the other file systems hold in one component.
        if (part.size() > kLongestName)
            throw StoreError(L"The name \"" + part + L"\" is too long for the directory store (at most " +
                             std::to_wstring(kLongestName) + L" characters).");
        disk += L"\\" + part;
    }
    // The components were checked one by one; this catches whatever path normalisation could
    // still do with them.
    const std::wstring full = FullPath(disk);
    if (full.empty() || !IsBelowOrSame(full, base))
        throw StoreError(L"The path \"" + path.Display() + L"\" leads outside the store.");
    if (full.size() >= 32000) throw StoreError(L"The path \"" + path.Display() + L"\" is too long.");
    return full;
}

std::vector<Entry> DirectoryStore::ReadListing(const S3Path& dir) {
    std::vector<Entry> all;
    if (dir.IsRoot()) {
        for (const auto& data : ReadFolder(m_root)) {
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || EqualNoCase(data.cFileName, kMetaFolder))
                continue;
            all.push_back(EntryFromFind(data, EntryKind::Bucket));
        }
        for (const auto& [name, folder] : m_settings.ExternalBuckets()) {
            if (!WhyNotStorable(name).empty()) continue;
            WIN32_FILE_ATTRIBUTE_DATA info;
            if (!GetFileAttributesExW(folder.c_str(), GetFileExInfoStandard, &info) ||
                !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                continue;
            if (std::any_of(all.begin(), all.end(), [&wanted = name](const Entry& e) { return EqualNoCase(e.name, wanted); }))
                continue;
            Entry entry;
            entry.name = name;
            entry.kind = EntryKind::Bucket;
            entry.lastModified = info.ftLastWriteTime;
            all.push_back(entry);
        }
    } else {
        const std::wstring folder = Resolve(dir);
        const DWORD attributes = GetFileAttributesW(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            throw StoreError(L"\"" + dir.Display() + L"\" does not exist.");
        // Converted as the walk finds them: a large folder's raw find records are never kept.
        ForEachListable(folder, [&](const WIN32_FIND_DATAW& data) { all.push_back(EntryFromFind(data, EntryKind::Folder)); });
    }
    std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return CodePointLess(a.name, b.name); });
    return all;
}

namespace {

// starts holds the index of each page's first entry, and a page ends where the next begins. With 5
// entries and starts 0, 2, 4, cursor 1 gives entries 2 and 3 with next 2, and cursor 2 gives entry
// 4 and leaves next unset. A cursor past the end gives an empty page, which ends the listing.
ListPage PageOf(const std::vector<Entry>& all, const std::vector<size_t>& starts, int cursor) {
    ListPage result;
    const size_t page = static_cast<size_t>(cursor);
    if (page >= starts.size()) return result;
    const size_t last = page + 1 < starts.size() ? starts[page + 1] : all.size();
    result.entries.assign(all.begin() + starts[page], all.begin() + last);
    if (page + 1 < starts.size()) result.next = cursor + 1;
    return result;
}

// A listing left unfinished (a window closed half-way) is let go after this long, and no more
// than this many are kept at once.
constexpr ULONGLONG kListingIdleMs = 30000;
constexpr size_t kMostListings = 8;

}  // namespace

ListPage DirectoryStore::List(const S3Path& dir, int cursor, const PageLimits& limits) {
    if (cursor < 0) throw StoreError(L"The listing page " + std::to_wstring(cursor) + L" does not exist.");
    // A listing is page 0 and then the pages it names, asked for right after. Page 0 reads the
    // folder afresh; the later pages are cut from what page 0 read, so one listing is one
    // consistent picture of the folder (nothing skipped or shown twice when it changes
    // meanwhile), and a folder of n entries is read once per listing, not once per page.
    const std::wstring key = dir.Display();
    const ULONGLONG now = GetTickCount64();
    {
        std::lock_guard lock(m_listingMutex);
        for (auto it = m_listings.begin(); it != m_listings.end();)
            it = now - it->second.lastUsed > kListingIdleMs ? m_listings.erase(it) : std::next(it);
        if (cursor > 0) {
            const auto it = m_listings.find(key);
            // The page starts were cut with certain limits. With other limits the same cursor
            // would mean another entry, so such a request is treated as if the listing were gone.
            if (it != m_listings.end() && it->second.maxEntries == limits.maxEntries &&
                it->second.maxCost == limits.maxCost) {
                ListPage result = PageOf(it->second.entries, it->second.pageStarts, cursor);
                it->second.lastUsed = now;
                // The last page has been handed out, so nobody will ask for this listing again and
                // its memory is freed at once.
                if (result.next == 0) m_listings.erase(it);
                return result;
            }
        }
    }
    // Page 0, or a later page whose listing is gone (the companion restarted, or it was let go):
    // the folder as it is now, cut into pages from the start.
    Listing listing;
    // Read without the lock, so a slow disk or a very large folder doesn't hold up the other
    // connections' listings.
    listing.entries = ReadListing(dir);
    listing.maxEntries = limits.maxEntries;
    listing.maxCost = limits.maxCost;
    listing.lastUsed = now;
    // PageEnd gives the index just after the page that begins at first. It must be greater than
    // first, or this loop would not end. An empty folder gets no page starts, and PageOf then
    // returns an empty page.
    for (size_t first = 0; first < listing.entries.size(); first = PageEnd(listing.entries, first, limits))
        listing.pageStarts.push_back(first);
    // Cut before the listing is moved into the map below; PageOf copies its entries, so the result
    // stays whole.
    ListPage result = PageOf(listing.entries, listing.pageStarts, cursor);
    std::lock_guard lock(m_listingMutex);
    if (result.next != 0) {
        // Only a new key makes the map grow. When the same folder is listed again its old listing
        // is replaced, and no other needs to go.
        if (m_listings.size() >= kMostListings && !m_listings.count(key)) {
            auto oldest = std::min_element(m_listings.begin(), m_listings.end(), [](const auto& a, const auto& b) {
                return a.second.lastUsed < b.second.lastUsed;
            });
            m_listings.erase(oldest);
        }
        m_listings[key] = std::move(listing);
    } else {
        // Everything fitted, or this was the last page. An older listing of the same folder is
        // dropped too, as it is now out of date.
        m_listings.erase(key);
    }
    return result;
}

// Nothing when the path doesn't exist, but a StoreError when its name can't be stored at all. The
// root has no name or date and is answered without looking at the disk.
std::optional<Entry> DirectoryStore::Stat(const S3Path& path) {
    if (path.IsRoot()) return Entry{L"", EntryKind::Bucket, 0, {}, {}};
    const std::wstring disk = Resolve(path);
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (!GetFileAttributesExW(disk.c_str(), GetFileExInfoStandard, &info)) return std::nullopt;
    if (path.IsBucket() && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
    // A find record is filled in so that EntryFromFind makes the entry. The etag is then the same
    // as in a listing, and clients can compare the two.
    WIN32_FIND_DATAW data{};
    data.dwFileAttributes = info.dwFileAttributes;
    data.ftLastWriteTime = info.ftLastWriteTime;
    data.nFileSizeHigh = info.nFileSizeHigh;
    data.nFileSizeLow = info.nFileSizeLow;
    Entry entry = EntryFromFind(data, path.IsBucket() ? EntryKind::Bucket : EntryKind::Folder);
    // The record above has no file name, so the name comes from the path, in the spelling the
    // caller used.
    entry.name = path.Name();
    return entry;
}

// Visits a folder before what is in it, depth first. The visitor must not remove a folder it is
// shown, because Walk reads that folder next and would throw. To delete a tree, collect the
// entries and work backwards.
void DirectoryStore::Walk(const S3Path& dir, const std::function<void(const S3Path&, const Entry&)>& visit) {
    const std::wstring folder = Resolve(dir);
    for (const auto& data : ReadFolder(folder)) {
        if (dir.IsRoot() && EqualNoCase(data.cFileName, kMetaFolder)) continue;
        const S3Path child = dir.Child(data.cFileName);
        visit(child, EntryFromFind(data, EntryKind::Folder));
        // A junction or symbolic link is visited as the folder it looks like but never followed:
        // following it could leave the store or run in a circle.
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            Walk(child, visit);
    }
}

void DirectoryStore::CreateBucket(const std::wstring& name) {
    const std::wstring disk = Resolve(S3Path{{name}});
    const auto externals = m_settings.ExternalBuckets();
    // The disk check alone would miss an external bucket whose folder is gone: Resolve leads to
    // that folder, and the bucket would be created there. So the registered names are compared as
    // well.
    if (GetFileAttributesW(disk.c_str()) != INVALID_FILE_ATTRIBUTES ||
        std::any_of(externals.begin(), externals.end(), [&](const auto& e) { return EqualNoCase(e.first, name); }))
        throw StoreError(L"A bucket named \"" + name + L"\" already exists.");
    if (!CreateDirectoryW(disk.c_str(), nullptr)) ThrowLastError(L"The bucket \"" + name + L"\" could not be created");
}

void DirectoryStore::CreateFolder(const S3Path& path) {
    if (path.parts.size() < 2) throw StoreError(L"A folder needs a bucket to live in.");
    const std::wstring parent = Resolve(path.Parent());
    // Unlike EnsureParents, this doesn't make missing folders on the way: the parent must exist.
    const DWORD parentAttributes = GetFileAttributesW(parent.c_str());
    if (parentAttributes == INVALID_FILE_ATTRIBUTES || !(parentAttributes & FILE_ATTRIBUTE_DIRECTORY))
        throw StoreError(L"\"" + path.Parent().Display() + L"\" does not exist.");
    const std::wstring disk = Resolve(path);
    if (GetFileAttributesW(disk.c_str()) != INVALID_FILE_ATTRIBUTES)
        throw StoreError(L"\"" + path.Name() + L"\" already exists in \"" + path.Parent().Display() + L"\".");
    if (!CreateDirectoryW(disk.c_str(), nullptr))
        ThrowLastError(L"The folder \"" + path.Display() + L"\" could not be created");
}

// Makes the folders above an object but not the bucket, which must exist already. It has to run
// before CopyWithReplace, which writes its partial file into the target's folder.
void DirectoryStore::EnsureParents(const S3Path& key) {
    if (key.parts.size() < 2) throw StoreError(L"Objects live in buckets, not at the root of the account.");
    const std::wstring bucket = Resolve(S3Path{{key.Bucket()}});
    const DWORD attributes = GetFileAttributesW(bucket.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw StoreError(L"The bucket \"" + key.Bucket() + L"\" does not exist.");
    // Like S3, where a key's prefixes need no folder of their own, the folders on the way are made.
    S3Path walk{{key.Bucket()}};
    // Stops before the last part, which is the object itself. For "b/x/y/f.txt" it makes "b/x" and
    // then "b/x/y".
    for (size_t i = 1; i + 1 < key.parts.size(); ++i) {
        walk = walk.Child(key.parts[i]);
        const std::wstring disk = Resolve(walk);
        const DWORD a = GetFileAttributesW(disk.c_str());
        if (a == INVALID_FILE_ATTRIBUTES) {
            // Another connection may have made the folder since the check above; that is as good
            // as having made it here.
            if (!CreateDirectoryW(disk.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
                ThrowLastError(L"The folder \"" + walk.Display() + L"\" could not be created");
        } else if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
            throw StoreError(L"\"" + walk.Display() + L"\" is a file, not a folder.");
        }
    }
}

// Copies to a partial file beside the target and moves it over the target only when complete,
// so a failed or cancelled copy leaves whatever was stored before untouched.
void DirectoryStore::CopyWithReplace(const std::wstring& from, const std::wstring& to, Progress* progress) {
    const DWORD target = GetFileAttributesW(to.c_str());
    if (target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_DIRECTORY))
        throw StoreError(L"\"" + to + L"\" is a folder; a file cannot replace it.");
    const size_t slash = to.find_last_of(L'\\');
    // The partial file goes into the target's own folder so that the final step is a rename on the
    // same volume and not a second copy.
    const std::wstring folder = slash == std::wstring::npos ? std::wstring(L".") : to.substr(0, slash);
    // Process ids come round again: a name an earlier companion's death left is passed over.
    std::wstring partial;
    do {
        partial = folder + L"\\" + kPartialPrefix + std::to_wstring(GetCurrentProcessId()) + L"-" +
                  std::to_wstring(++g_partialCounter) + kPartialSuffix;
    } while (GetFileAttributesW(partial.c_str()) != INVALID_FILE_ATTRIBUTES);
    // Recorded before the file is created, so there is no moment when a partial file is on disk
    // without a record of it. The record object stays alive until the function ends, so it covers
    // the move too.
    const JournalRecord record = RecordPartialFile(partial);
    try {
        CopyContent(from, partial, progress);
    } catch (...) {
        // CopyContent's handles were closed when the exception left it, so the file can be deleted
        // here. The exception then goes on to the caller unchanged.
        DeleteFileW(partial.c_str());
        throw;
    }
    SetFileAttributesW(partial.c_str(), FILE_ATTRIBUTE_NORMAL);
    // MoveFileExW refuses to replace a read-only file, so the attribute is taken off the target
    // first.
    if (target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(to.c_str(), target & ~FILE_ATTRIBUTE_READONLY);
    if (!MoveFileExW(partial.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        // Deleting the partial file may change the last error, so the reason the move failed is
        // kept and put back for ThrowLastError.
        const DWORD error = GetLastError();
        DeleteFileW(partial.c_str());
        SetLastError(error);
        ThrowLastError(L"\"" + to + L"\" could not be replaced");
    }
}

void DirectoryStore::PutFile(const std::wstring& localFile, const S3Path& key, Progress* progress) {
    EnsureParents(key);
    CopyWithReplace(localFile, Resolve(key), progress);
}

// The local file is replaced in the same way as a stored one: a cancelled download leaves an
// earlier local copy as it was, and the partial file lies beside it for the time being.
void DirectoryStore::GetFile(const S3Path& key, const std::wstring& localFile, Progress* progress) {
    const std::wstring disk = Resolve(key);
    const DWORD a = GetFileAttributesW(disk.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY) || key.parts.size() < 2)
        throw StoreError(L"\"" + key.Display() + L"\" is not a stored file.");
    CopyWithReplace(disk, localFile, progress);
}

void DirectoryStore::CopyObject(const S3Path& from, const S3Path& to, Progress* progress) {
    const std::wstring source = Resolve(from);
    const DWORD a = GetFileAttributesW(source.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY) || from.parts.size() < 2)
        throw StoreError(L"\"" + from.Display() + L"\" is not a stored file.");
    // Runs after the source has been checked, so a wrong source leaves no new folders behind. The
    // source's ACL is not carried over to the copy.
    EnsureParents(to);
    CopyWithReplace(source, Resolve(to), progress);
}

bool DirectoryStore::MoveInPlace(const S3Path& from, const S3Path& to, bool replace) {
    if (from.parts.size() < 2 || to.parts.size() < 2) throw StoreError(L"Only files and folders are moved, not buckets.");
    const std::wstring source = Resolve(from), target = Resolve(to);
    const DWORD a = GetFileAttributesW(source.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) throw StoreError(L"\"" + from.Display() + L"\" does not exist.");
    // Like S3, where a key's prefixes need no folder of their own, the folders on the way are made.
    EnsureParents(to);
    // The same item under another letter case: the file system renames it in place.
    const bool sameItem = EqualNoCase(source, target);
    if (sameItem && source == target) return true;
    const DWORD t = sameItem ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(target.c_str());
    if (t != INVALID_FILE_ATTRIBUTES) {
        if (!replace || (t & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_DIRECTORY))
            throw StoreError(L"\"" + to.Name() + L"\" already exists in \"" + to.Parent().Display() + L"\".");
        if (t & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(target.c_str(), t & ~FILE_ATTRIBUTE_READONLY);
    }
    // Without MOVEFILE_COPY_ALLOWED: a move to another disk is the caller's copy, object by
    // object, each source deleted once its copy is whole.
    if (!MoveFileExW(source.c_str(), target.c_str(), t != INVALID_FILE_ATTRIBUTES ? MOVEFILE_REPLACE_EXISTING : 0)) {
        if (GetLastError() == ERROR_NOT_SAME_DEVICE) return false;
        ThrowLastError(L"\"" + from.Display() + L"\" could not be moved to \"" + to.Display() + L"\"");
    }
    if (sameItem && SpelledOnDisk(target) != to.Name()) {
        // Wine on a case-sensitive file system takes the new spelling for the old file and
        // renames nothing: the item goes through a name of its own, recorded, so that a death
        // between the two steps is finished by the next start.
        const S3Path step = from.Parent().Child(from.Name() + L".tarven-rename-" + std::to_wstring(GetCurrentProcessId()) +
                                                 L"-" + std::to_wstring(++g_partialCounter));
        const std::wstring stepDisk = Resolve(step);
        JournalRecord record = RecordMove(Identity(), step.Display(), to.Display());
        if (!MoveFileExW(source.c_str(), stepDisk.c_str(), 0))
            ThrowLastError(L"\"" + from.Display() + L"\" could not be renamed");
        if (!MoveFileExW(stepDisk.c_str(), target.c_str(), 0)) {
            const DWORD error = GetLastError();
            MoveFileExW(stepDisk.c_str(), source.c_str(), 0);
            SetLastError(error);
            ThrowLastError(L"\"" + from.Display() + L"\" could not be renamed");
        }
    }
    MoveAcls(from, to);
    return true;
}

// Each key has its own try block: a key that can't be deleted is reported through failed with the
// reason, and the rest are still handled.
void DirectoryStore::DeleteObjects(const std::vector<S3Path>& keys,
                                   const std::function<void(const S3Path&, const std::wstring&)>& failed) {
    for (const S3Path& key : keys) {
        try {
            const std::wstring disk = Resolve(key);
            const DWORD a = GetFileAttributesW(disk.c_str());
            if (a == INVALID_FILE_ATTRIBUTES) continue;   // already gone, as S3 has it
            if (a & FILE_ATTRIBUTE_DIRECTORY) throw StoreError(L"it is a folder");
            // DeleteFileW refuses read-only files, while S3 knows no such attribute, so it is
            // taken off first.
            if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(disk.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
            if (!DeleteFileW(disk.c_str())) throw StoreError(ErrorText(GetLastError()));
            ForgetAcls(key);
        } catch (const StoreError& e) {
            failed(key, e.Message());
        }
    }
}

// RemoveDirectoryW removes only an empty folder, so the caller must delete the contents first;
// otherwise this throws. A folder that is already gone counts as deleted.
void DirectoryStore::DeleteFolder(const S3Path& path) {
    if (path.parts.size() < 2) throw StoreError(L"\"" + path.Display() + L"\" is not a folder.");
    const std::wstring disk = Resolve(path);
    // A junction is removed as the link it is; what it points to stays.
    if (!RemoveDirectoryW(disk.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND &&
        GetLastError() != ERROR_PATH_NOT_FOUND)
        ThrowLastError(L"The folder \"" + path.Display() + L"\" could not be deleted");
    ForgetAcls(path);
}

bool DirectoryStore::IsExternalBucket(const std::wstring& name) {
    for (const auto& [external, folder] : m_settings.ExternalBuckets())
        if (EqualNoCase(external, name)) return true;
    return false;
}

void DirectoryStore::DeleteBucket(const std::wstring& name) {
    for (const auto& [external, folder] : m_settings.ExternalBuckets()) {
        if (EqualNoCase(external, name)) {
            // Only the entry in the settings goes. The folder and its files belong to the user and
            // stay where they are, so this bucket need not be empty.
            m_settings.RemoveExternalBucket(external);
            ForgetAcls(S3Path{{name}});
            return;
        }
    }
    const std::wstring disk = Resolve(S3Path{{name}});
    if (!RemoveDirectoryW(disk.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
        ThrowLastError(L"The bucket \"" + name + L"\" could not be deleted");
    ForgetAcls(S3Path{{name}});
}

// ---- ACLs: kept in .tarven\acl.txt at the root, one "acl<TAB>bucket/key" line each ---------

std::wstring DirectoryStore::AclFile() const { return m_root + L"\\" + kMetaFolder + L"\\acl.txt"; }

// Needs no lock because the constructor calls it before the store can be shared. A missing file
// means no ACLs, and lines without a tab or with an unknown ACL name are passed over.
void DirectoryStore::LoadAcls() {
    std::ifstream in(AclFile().c_str(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const auto acl = CannedAclFromName(FromUtf8(line.substr(0, tab)));
        if (acl) m_acls[FromUtf8(line.substr(tab + 1))] = *acl;
    }
}

// Call this with m_aclMutex held, as ForgetAcls and PutCannedAcl do. It writes all ACLs to a
// second file and moves that over the old one, so a failed write leaves the saved ACLs as they
// were.
void DirectoryStore::SaveAcls() {
    const std::wstring folder = m_root + L"\\" + kMetaFolder;
    // The result is not looked at, since the folder usually exists already. If it could not be
    // made, opening the file below fails and the flush reports it.
    CreateDirectoryW(folder.c_str(), nullptr);
    SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_HIDDEN);
    const std::wstring partial = AclFile() + L".new";
    {
        std::ofstream out(partial.c_str(), std::ios::binary | std::ios::trunc);
        for (const auto& [key, acl] : m_acls) out << ToUtf8(CannedAclName(acl)) << '\t' << ToUtf8(key) << '\n';
        // Flushed here so that a full disk is noticed before the old file is replaced. The block
        // then closes the stream, because an open file could not be moved.
        if (!out.flush()) throw StoreError(L"The ACLs could not be saved.");
    }
    if (!MoveFileExW(partial.c_str(), AclFile().c_str(), MOVEFILE_REPLACE_EXISTING))
        ThrowLastError(L"The ACLs could not be saved");
}

// Drops the ACL of a path and of everything below it, so that a later object with the same name
// doesn't take over the old one. It takes m_aclMutex itself, so the caller must not hold it.
void DirectoryStore::ForgetAcls(const S3Path& path) {
    std::lock_guard lock(m_aclMutex);
    const std::wstring key = path.Display();
    bool changed = false;
    for (auto it = m_acls.begin(); it != m_acls.end();) {
        // The slash belongs to the comparison: forgetting "b/dir" also drops "b/dir/x" but keeps
        // "b/dir2".
        if (it->first == key || it->first.compare(0, key.size() + 1, key + L"/") == 0) {
            it = m_acls.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed) SaveAcls();
}

void DirectoryStore::MoveAcls(const S3Path& from, const S3Path& to) {
    std::lock_guard lock(m_aclMutex);
    const std::wstring oldKey = from.Display(), newKey = to.Display();
    const auto under = [](const std::wstring& key, const std::wstring& base) {
        return key == base || key.compare(0, base.size() + 1, base + L"/") == 0;
    };
    std::map<std::wstring, CannedAcl> moved;
    bool changed = false;
    for (auto it = m_acls.begin(); it != m_acls.end();) {
        if (under(it->first, oldKey)) {
            moved[newKey + it->first.substr(oldKey.size())] = it->second;
            it = m_acls.erase(it);
            changed = true;
        } else if (under(it->first, newKey)) {
            it = m_acls.erase(it);   // what the move replaced
            changed = true;
        } else {
            ++it;
        }
    }
    if (!changed) return;
    m_acls.insert(moved.begin(), moved.end());
    SaveAcls();
}

Acl DirectoryStore::GetAcl(const S3Path& path) {
    if (path.IsRoot()) throw StoreError(L"The root of the account has no ACL.");
    if (!Stat(path)) throw StoreError(L"\"" + path.Display() + L"\" does not exist.");
    // Private unless the map says otherwise, because PutCannedAcl stores Private by having no
    // entry.
    CannedAcl canned = CannedAcl::Private;
    {
        std::lock_guard lock(m_aclMutex);
        if (auto it = m_acls.find(path.Display()); it != m_acls.end()) canned = it->second;
    }
    wchar_t user[256] = L"";
    DWORD size = 256;
    GetUserNameW(user, &size);
    Acl acl;
    acl.owner = user;
    acl.grants.push_back({L"Owner (" + acl.owner + L")", L"FULL_CONTROL"});
    // Public read-write adds two grants for AllUsers, READ here and WRITE below, so with the
    // owner's it has three.
    if (canned == CannedAcl::PublicRead || canned == CannedAcl::PublicReadWrite)
        acl.grants.push_back({L"AllUsers", L"READ"});
    if (canned == CannedAcl::PublicReadWrite) acl.grants.push_back({L"AllUsers", L"WRITE"});
    if (canned == CannedAcl::AuthenticatedRead) acl.grants.push_back({L"AuthenticatedUsers", L"READ"});
    return acl;
}

void DirectoryStore::PutCannedAcl(const S3Path& path, CannedAcl acl) {
    if (path.IsRoot()) throw StoreError(L"The root of the account has no ACL.");
    if (!Stat(path)) throw StoreError(L"\"" + path.Display() + L"\" does not exist.");
    std::lock_guard lock(m_aclMutex);
    // Private is the default in GetAcl, so removing the entry is enough and the file lists only
    // paths that differ from it.
    if (acl == CannedAcl::Private) m_acls.erase(path.Display());
    else m_acls[path.Display()] = acl;
    SaveAcls();
}

// ---- external buckets ---------------------------------------------------------------------

std::wstring DirectoryStore::ExternalBucketPrompt() {
    return L"Folder on this computer to add as a bucket (its name becomes the bucket's name):";
}

// Takes a folder as the user typed it and registers it under its last component: "D:\Work\Photos"
// becomes the bucket "Photos". Returns that name. Nothing is copied or moved.
std::wstring DirectoryStore::AddExternalBucket(const std::wstring& userText) {
    std::wstring text = userText;
    while (!text.empty() && std::iswspace(text.back())) text.pop_back();
    while (!text.empty() && std::iswspace(text.front())) text.erase(text.begin());
    // Explorer's "Copy as path" puts quotes round a path, so one pair is taken off.
    if (text.size() >= 2 && text.front() == L'"' && text.back() == L'"') text = text.substr(1, text.size() - 2);
    if (text.empty()) throw StoreError(L"No folder was given.");
    // A relative path would depend on the companion's current folder, which the user can't see.
    if (PathIsRelativeW(text.c_str())) throw StoreError(L"\"" + text + L"\" is not a full path of a folder.");
    const std::wstring folder = StripTrailingSlash(FullPath(text));
    const DWORD a = GetFileAttributesW(folder.c_str());
    if (folder.empty() || a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY))
        throw StoreError(L"The folder \"" + text + L"\" does not exist.");
    // Tested both ways. A folder inside the store, or one that contains it, would make the same
    // files reachable under two bucket names.
    if (IsBelowOrSame(folder, m_root) || IsBelowOrSame(m_root, folder))
        throw StoreError(L"\"" + folder + L"\" overlaps the store itself; choose a folder outside it.");
    const size_t slash = folder.find_last_of(L'\\');
    const std::wstring name = slash == std::wstring::npos ? folder : folder.substr(slash + 1);
    if (const std::wstring why = WhyNotStorable(name); !why.empty() || EqualNoCase(name, kMetaFolder))
        throw StoreError(L"\"" + folder + L"\" cannot be a bucket: its name is not usable as a bucket name.");
    // BucketFolder looks at external buckets first, so an external one with the name of a bucket
    // in the store would hide that bucket.
    if (GetFileAttributesW((m_root + L"\\" + name).c_str()) != INVALID_FILE_ATTRIBUTES)
        throw StoreError(L"A bucket named \"" + name + L"\" already exists.");
    for (const auto& [external, existing] : m_settings.ExternalBuckets())
        if (EqualNoCase(external, name)) throw StoreError(L"A bucket named \"" + name + L"\" already exists.");
    m_settings.SetExternalBucket(name, folder);
    return name;
}

std::wstring DirectoryStore::Url(const S3Path& path) {
    const std::wstring disk = Resolve(path);
    std::vector<wchar_t> url(disk.size() * 3 + 32);
    DWORD size = static_cast<DWORD>(url.size());
    if (SUCCEEDED(UrlCreateFromPathW(disk.c_str(), url.data(), &size, 0))) return url.data();
    // If the conversion fails, the plain path is still given, without escapes and with its
    // backslashes.
    return L"file:///" + disk;
}

void DirectoryStore::CloudFront(const std::vector<S3Path>&) {
    throw StoreError(L"The directory store has no CloudFront distributions; Cloud Front needs an S3 account.");
}

}  // namespace tarven::companion
