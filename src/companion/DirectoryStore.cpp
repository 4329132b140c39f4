#include "DirectoryStore.h"

#include "Names.h"

#include <shlobj.h>
#include <shlwapi.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <cwctype>
#include <fstream>
#include <sstream>

namespace tarven::companion {

namespace {

// The store's own data sits at the root beside the buckets; it is not a valid bucket name and is
// never listed.
constexpr wchar_t kMetaFolder[] = L".tarven";
constexpr wchar_t kPartialPrefix[] = L"~tarven-";
constexpr wchar_t kPartialSuffix[] = L".part";

std::atomic<unsigned> g_partialCounter{0};

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

// S3 lists keys in the order of their UTF-8 bytes, which is the order of their code points.
bool CodePointLess(const std::wstring& a, const std::wstring& b) {
    auto codePoint = [](const std::wstring& s, size_t& i) -> unsigned {
        const unsigned c = s[i++];
        if (c >= 0xD800 && c < 0xDC00 && i < s.size() && s[i] >= 0xDC00 && s[i] < 0xE000)
            return 0x10000 + ((c - 0xD800) << 10) + (s[i++] - 0xDC00);
        return c;
    };
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const unsigned x = codePoint(a, i), y = codePoint(b, j);
        if (x != y) return x < y;
    }
    return i == a.size() && j < b.size();
}

std::wstring ErrorText(DWORD error) {
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = text ? text : L"";
    LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' ||
                                message.back() == L'.'))
        message.pop_back();
    if (message.empty()) message = L"system error " + std::to_wstring(error);
    return message;
}

[[noreturn]] void ThrowLastError(const std::wstring& what) {
    throw StoreError(what + L": " + ErrorText(GetLastError()) + L".");
}

std::wstring FullPath(const std::wstring& path) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        if (n == 0) return {};
        if (n < buffer.size()) return std::wstring(buffer.data(), n);
        buffer.resize(n + 1);
    }
}

std::wstring StripTrailingSlash(std::wstring path) {
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    return path;
}

bool IsBelowOrSame(const std::wstring& path, const std::wstring& root) {
    if (path.size() < root.size()) return false;
    if (!EqualNoCase(path.substr(0, root.size()), root)) return false;
    return path.size() == root.size() || path[root.size()] == L'\\' || root.back() == L'\\';
}

Entry EntryFromFind(const WIN32_FIND_DATAW& data, EntryKind containerKind) {
    Entry entry;
    entry.name = data.cFileName;
    entry.lastModified = data.ftLastWriteTime;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        entry.kind = containerKind;
    } else {
        entry.kind = EntryKind::File;
        entry.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        // A cheap validator that changes whenever the file does; listings must stay quick, so
        // the content is not hashed.
        wchar_t etag[64];
        std::swprintf(etag, 64, L"\"%08lx%08lx-%llx\"", static_cast<unsigned long>(data.ftLastWriteTime.dwHighDateTime),
                      static_cast<unsigned long>(data.ftLastWriteTime.dwLowDateTime),
                      static_cast<unsigned long long>(entry.size));
        entry.etag = etag;
    }
    return entry;
}

bool Listable(const std::wstring& name) {
    return name != L"." && name != L".." && WhyNotStorable(name).empty() && !IsPartialFileName(name);
}

// The entries of one disk folder that the store shows.
std::vector<WIN32_FIND_DATAW> ReadFolder(const std::wstring& folder) {
    std::vector<WIN32_FIND_DATAW> result;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return result;
        throw StoreError(L"The folder could not be read: " + ErrorText(error) + L".");
    }
    do {
        if (Listable(data.cFileName)) result.push_back(data);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return result;
}

DWORD CALLBACK CopyProgress(LARGE_INTEGER, LARGE_INTEGER transferred, LARGE_INTEGER, LARGE_INTEGER, DWORD,
                            DWORD, HANDLE, HANDLE, LPVOID context) {
    auto* state = static_cast<std::pair<Progress*, uint64_t>*>(context);
    const uint64_t now = static_cast<uint64_t>(transferred.QuadPart);
    if (now > state->second) {
        state->first->Advance(now - state->second);
        state->second = now;
    }
    return state->first->Cancelled() ? PROGRESS_CANCEL : PROGRESS_CONTINUE;
}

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
    return name.size() >= p + s && name.compare(0, p, kPartialPrefix) == 0 &&
           name.compare(name.size() - s, s, kPartialSuffix) == 0;
}

DirectoryStore::DirectoryStore(std::wstring root, Settings& settings) : m_settings(settings) {
    m_root = StripTrailingSlash(FullPath(root));
    if (m_root.empty()) throw StoreError(L"The store folder \"" + root + L"\" is not a usable path.");
    const int rc = SHCreateDirectoryExW(nullptr, m_root.c_str(), nullptr);
    if (rc != ERROR_SUCCESS && rc != ERROR_ALREADY_EXISTS && rc != ERROR_FILE_EXISTS)
        throw StoreError(L"The store folder \"" + m_root + L"\" could not be created: " + ErrorText(rc) + L".");
    const DWORD attributes = GetFileAttributesW(m_root.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw StoreError(L"The store \"" + m_root + L"\" is not a folder.");
    LoadAcls();
}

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

ListPage DirectoryStore::List(const S3Path& dir, int cursor, const PageLimits& limits) {
    if (cursor < 0) throw StoreError(L"The listing page " + std::to_wstring(cursor) + L" does not exist.");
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
            if (std::any_of(all.begin(), all.end(), [&](const Entry& e) { return EqualNoCase(e.name, name); }))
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
        for (const auto& data : ReadFolder(folder)) all.push_back(EntryFromFind(data, EntryKind::Folder));
    }
    std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return CodePointLess(a.name, b.name); });

    // Pages are cut from the start every time, so page n is the same run of entries for as long
    // as the folder does not change.
    size_t first = 0;
    for (int page = 0;; ++page) {
        const size_t last = PageEnd(all, first, limits);
        if (page == cursor || last >= all.size()) {
            ListPage result;
            if (page == cursor) {
                result.entries.assign(std::make_move_iterator(all.begin() + first), std::make_move_iterator(all.begin() + last));
                if (last < all.size()) result.next = cursor + 1;
            }
            return result;
        }
        first = last;
    }
}

std::optional<Entry> DirectoryStore::Stat(const S3Path& path) {
    if (path.IsRoot()) return Entry{L"", EntryKind::Bucket, 0, {}, {}};
    const std::wstring disk = Resolve(path);
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (!GetFileAttributesExW(disk.c_str(), GetFileExInfoStandard, &info)) return std::nullopt;
    if (path.IsBucket() && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
    WIN32_FIND_DATAW data{};
    data.dwFileAttributes = info.dwFileAttributes;
    data.ftLastWriteTime = info.ftLastWriteTime;
    data.nFileSizeHigh = info.nFileSizeHigh;
    data.nFileSizeLow = info.nFileSizeLow;
    Entry entry = EntryFromFind(data, path.IsBucket() ? EntryKind::Bucket : EntryKind::Folder);
    entry.name = path.Name();
    return entry;
}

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
    if (GetFileAttributesW(disk.c_str()) != INVALID_FILE_ATTRIBUTES ||
        std::any_of(externals.begin(), externals.end(), [&](const auto& e) { return EqualNoCase(e.first, name); }))
        throw StoreError(L"A bucket named \"" + name + L"\" already exists.");
    if (!CreateDirectoryW(disk.c_str(), nullptr)) ThrowLastError(L"The bucket \"" + name + L"\" could not be created");
}

void DirectoryStore::CreateFolder(const S3Path& path) {
    if (path.parts.size() < 2) throw StoreError(L"A folder needs a bucket to live in.");
    const std::wstring parent = Resolve(path.Parent());
    const DWORD parentAttributes = GetFileAttributesW(parent.c_str());
    if (parentAttributes == INVALID_FILE_ATTRIBUTES || !(parentAttributes & FILE_ATTRIBUTE_DIRECTORY))
        throw StoreError(L"\"" + path.Parent().Display() + L"\" does not exist.");
    const std::wstring disk = Resolve(path);
    if (GetFileAttributesW(disk.c_str()) != INVALID_FILE_ATTRIBUTES)
        throw StoreError(L"\"" + path.Name() + L"\" already exists in \"" + path.Parent().Display() + L"\".");
    if (!CreateDirectoryW(disk.c_str(), nullptr))
        ThrowLastError(L"The folder \"" + path.Display() + L"\" could not be created");
}

void DirectoryStore::EnsureParents(const S3Path& key) {
    if (key.parts.size() < 2) throw StoreError(L"Objects live in buckets, not at the root of the account.");
    const std::wstring bucket = Resolve(S3Path{{key.Bucket()}});
    const DWORD attributes = GetFileAttributesW(bucket.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw StoreError(L"The bucket \"" + key.Bucket() + L"\" does not exist.");
    // Like S3, where a key's prefixes need no folder of their own, the folders on the way are made.
    S3Path walk{{key.Bucket()}};
    for (size_t i = 1; i + 1 < key.parts.size(); ++i) {
        walk = walk.Child(key.parts[i]);
        const std::wstring disk = Resolve(walk);
        const DWORD a = GetFileAttributesW(disk.c_str());
        if (a == INVALID_FILE_ATTRIBUTES) {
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
    const std::wstring folder = slash == std::wstring::npos ? std::wstring(L".") : to.substr(0, slash);
    const std::wstring partial = folder + L"\\" + kPartialPrefix + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(++g_partialCounter) + kPartialSuffix;
    std::pair<Progress*, uint64_t> state{progress, 0};
    BOOL cancel = FALSE;
    if (!CopyFileExW(from.c_str(), partial.c_str(), progress ? CopyProgress : nullptr, progress ? &state : nullptr,
                     &cancel, 0)) {
        const DWORD error = GetLastError();
        DeleteFileW(partial.c_str());
        if (error == ERROR_REQUEST_ABORTED) throw StoreError(L"The transfer was cancelled.");
        SetLastError(error);
        ThrowLastError(L"\"" + from + L"\" could not be copied");
    }
    SetFileAttributesW(partial.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(to.c_str(), target & ~FILE_ATTRIBUTE_READONLY);
    if (!MoveFileExW(partial.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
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
    EnsureParents(to);
    CopyWithReplace(source, Resolve(to), progress);
}

void DirectoryStore::DeleteObjects(const std::vector<S3Path>& keys,
                                   const std::function<void(const S3Path&, const std::wstring&)>& failed) {
    for (const S3Path& key : keys) {
        try {
            const std::wstring disk = Resolve(key);
            const DWORD a = GetFileAttributesW(disk.c_str());
            if (a == INVALID_FILE_ATTRIBUTES) continue;   // already gone, as S3 has it
            if (a & FILE_ATTRIBUTE_DIRECTORY) throw StoreError(L"it is a folder");
            if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(disk.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
            if (!DeleteFileW(disk.c_str())) throw StoreError(ErrorText(GetLastError()));
            ForgetAcls(key);
        } catch (const StoreError& e) {
            failed(key, e.Message());
        }
    }
}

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

void DirectoryStore::SaveAcls() {
    const std::wstring folder = m_root + L"\\" + kMetaFolder;
    CreateDirectoryW(folder.c_str(), nullptr);
    SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_HIDDEN);
    const std::wstring partial = AclFile() + L".new";
    {
        std::ofstream out(partial.c_str(), std::ios::binary | std::ios::trunc);
        for (const auto& [key, acl] : m_acls) out << ToUtf8(CannedAclName(acl)) << '\t' << ToUtf8(key) << '\n';
        if (!out.flush()) throw StoreError(L"The ACLs could not be saved.");
    }
    if (!MoveFileExW(partial.c_str(), AclFile().c_str(), MOVEFILE_REPLACE_EXISTING))
        ThrowLastError(L"The ACLs could not be saved");
}

void DirectoryStore::ForgetAcls(const S3Path& path) {
    std::lock_guard lock(m_aclMutex);
    const std::wstring key = path.Display();
    bool changed = false;
    for (auto it = m_acls.begin(); it != m_acls.end();) {
        if (it->first == key || it->first.compare(0, key.size() + 1, key + L"/") == 0) {
            it = m_acls.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed) SaveAcls();
}

Acl DirectoryStore::GetAcl(const S3Path& path) {
    if (path.IsRoot()) throw StoreError(L"The root of the account has no ACL.");
    if (!Stat(path)) throw StoreError(L"\"" + path.Display() + L"\" does not exist.");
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
    if (acl == CannedAcl::Private) m_acls.erase(path.Display());
    else m_acls[path.Display()] = acl;
    SaveAcls();
}

// ---- external buckets ---------------------------------------------------------------------

std::wstring DirectoryStore::ExternalBucketPrompt() {
    return L"Folder on this computer to add as a bucket (its name becomes the bucket's name):";
}

std::wstring DirectoryStore::AddExternalBucket(const std::wstring& userText) {
    std::wstring text = userText;
    while (!text.empty() && std::iswspace(text.back())) text.pop_back();
    while (!text.empty() && std::iswspace(text.front())) text.erase(text.begin());
    if (text.size() >= 2 && text.front() == L'"' && text.back() == L'"') text = text.substr(1, text.size() - 2);
    if (text.empty()) throw StoreError(L"No folder was given.");
    if (PathIsRelativeW(text.c_str())) throw StoreError(L"\"" + text + L"\" is not a full path of a folder.");
    const std::wstring folder = StripTrailingSlash(FullPath(text));
    const DWORD a = GetFileAttributesW(folder.c_str());
    if (folder.empty() || a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY))
        throw StoreError(L"The folder \"" + text + L"\" does not exist.");
    if (IsBelowOrSame(folder, m_root) || IsBelowOrSame(m_root, folder))
        throw StoreError(L"\"" + folder + L"\" overlaps the store itself; choose a folder outside it.");
    const size_t slash = folder.find_last_of(L'\\');
    const std::wstring name = slash == std::wstring::npos ? folder : folder.substr(slash + 1);
    if (const std::wstring why = WhyNotStorable(name); !why.empty() || EqualNoCase(name, kMetaFolder))
        throw StoreError(L"\"" + folder + L"\" cannot be a bucket: its name is not usable as a bucket name.");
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
    return L"file:///" + disk;
}

void DirectoryStore::CloudFront(const std::vector<S3Path>&) {
    throw StoreError(L"The directory store has no CloudFront distributions; Cloud Front needs an S3 account.");
}

}  // namespace tarven::companion
