/*
 * Lends the fuzz surfaces their common tools: guarded input buffers, folder listing and removal, a
 * check of the staging folder, a bounds-checked file-list reader, item bytes and scratch folders.
 * FolderNames underlies the folder work: RemoveTree walks with it, and StagingWatch compares its
 * sets from before and after a case. MakeSurfaces builds the list from which the main program
 * picks.
 */
#include "SurfaceSupport.h"
#include "protocol/Staging.h"

#include "module/Common.h"
#include "protocol/Guids.h"
#include "pidl/PidlManager.h"

#include <cstring>

namespace tarven::fuzz {

GuardedBytes::GuardedBytes(const Bytes& bytes) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    const size_t page = info.dwPageSize;
    // With 4096-byte pages, 5000 bytes take two pages plus the guard page, and the data starts at
    // 8192 - 5000 = 3192. Empty input gets the guard page alone, with m_data pointing at it, so
    // even a one-byte read faults.
    const size_t pages = (bytes.size() + page - 1) / page + 1;
    m_base = VirtualAlloc(nullptr, pages * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!m_base) throw std::bad_alloc();
    DWORD old = 0;
    VirtualProtect(static_cast<uint8_t*>(m_base) + (pages - 1) * page, page, PAGE_NOACCESS, &old);
    auto* data = static_cast<uint8_t*>(m_base) + (pages - 1) * page - bytes.size();
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    m_data = data;
}

GuardedBytes::~GuardedBytes() {
    if (m_base) VirtualFree(m_base, 0, MEM_RELEASE);
}

// A missing folder gives an empty set, as an empty one does. The search is closed before
// returning, so RemoveTree can delete while it goes through the names.
std::set<std::wstring> FolderNames(const std::wstring& folder) {
    std::set<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.insert(name);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return names;
}

void WriteText(const std::wstring& path, const std::string& content) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
}

void RemoveTree(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        for (const std::wstring& name : FolderNames(path)) RemoveTree(path + L"\\" + name);
        RemoveDirectoryW(path.c_str());
    } else {
        // DeleteFileW refuses a read-only file, so the attribute is cleared first.
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
    }
}

namespace {

std::wstring StagingRoot() {
    std::wstring root = StagingDirectory();
    if (!root.empty()) root.pop_back();   // the trailing backslash
    return root;
}

}  // namespace

// Must run before the other two methods: with m_staging still empty, RemoveNew would take
// everything in the staging folder for new and delete it.
void StagingWatch::Snapshot() {
    m_top = FolderNames(L"C:");
    m_staging = FolderNames(StagingRoot());
}

bool StagingWatch::OnlyPlaceholders() const {
    if (FolderNames(L"C:") != m_top) return false;
    const std::wstring root = StagingRoot();
    for (const std::wstring& folder : FolderNames(root)) {
        if (m_staging.count(folder)) continue;
        const std::wstring selection = root + L"\\" + folder;
        if (!(GetFileAttributesW(selection.c_str()) & FILE_ATTRIBUTE_DIRECTORY)) return false;
        for (const std::wstring& name : FolderNames(selection)) {
            const std::wstring path = selection + L"\\" + name;
            WIN32_FILE_ATTRIBUTE_DATA data{};
            if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) continue;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                if (!FolderNames(path).empty()) return false;
            } else if (data.nFileSizeLow || data.nFileSizeHigh) {
                // Both halves of the size count: a file of exactly 4 GiB has a low half of 0.
                return false;
            }
        }
    }
    return true;
}

void StagingWatch::RemoveNew() const {
    const std::wstring root = StagingRoot();
    for (const std::wstring& name : FolderNames(root))
        if (!m_staging.count(name)) RemoveTree(root + L"\\" + name);
}

// Reads null-terminated strings from the header's offset until an empty one ends the list. A wide
// block with the single path "a" at offset 20 is 26 bytes long: the units at 20 and 22 give the
// path, the null at 24 ends the list. Cut to 24 bytes it fails with "a" already in files, so use
// files only on true.
bool ParseDropFiles(const uint8_t* bytes, size_t size, std::vector<std::wstring>& files) {
    files.clear();
    if (size < 20) return false;
    uint32_t offset, wide;
    std::memcpy(&offset, bytes, 4);
    std::memcpy(&wide, bytes + 16, 4);
    if (offset < 20 || offset > size) return false;
    size_t pos = offset;
    const size_t unit = wide ? 2 : 1;
    for (;;) {
        std::wstring path;
        std::string narrow;
        for (;;) {
            if (pos + unit > size) return false;
            wchar_t c = 0;
            if (wide) std::memcpy(&c, bytes + pos, 2);
            else c = bytes[pos];
            pos += unit;
            if (c == 0) break;
            if (wide) path += c;
            else narrow += static_cast<char>(c);
        }
        if (!wide && !narrow.empty()) {
            // ANSI paths are in the code page of the dropping program: this machine's.
            path.resize(narrow.size() * 2);
            // The length passed counts no terminator, so the returned count is the path's exact
            // length and this resize trims the spare room.
            path.resize(static_cast<size_t>(MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()),
                                                                path.data(), static_cast<int>(path.size()))));
        }
        if (path.empty()) return true;
        files.push_back(std::move(path));
    }
}

Verdict ReadDropFiles(HGLOBAL block, std::vector<std::wstring>& files) {
    const void* bytes = GlobalLock(block);
    if (!bytes) return Verdict::Fail("a file-list block that cannot be locked");
    const bool ok = ParseDropFiles(static_cast<const uint8_t*>(bytes), GlobalSize(block), files);
    GlobalUnlock(block);
    return ok ? Verdict::Pass() : Verdict::Fail("the data object's file list is not well formed");
}

Bytes ShellItem() {
    // The leading 0x14 is the item's length, 20: these four bytes plus the 16 of the CLSID.
    Bytes item = {0x14, 0x00, 0x1F, 0x50};
    const auto* clsid = reinterpret_cast<const uint8_t*>(&CLSID_TarvenFolder);
    item.insert(item.end(), clsid, clsid + sizeof(CLSID));
    return item;
}

Bytes OwnItem(const ItemRecord& record) {
    tarven::CPidlManager pm;
    tarven::unique_pidl item(pm.Create(record));
    if (!item) return {};
    const auto* bytes = reinterpret_cast<const uint8_t*>(item.get());
    // The item's first two bytes give its length, themselves included, so the copy leaves out the
    // list's terminator.
    WORD size;
    std::memcpy(&size, bytes, 2);
    return Bytes(bytes, bytes + size);
}

ScratchDir::ScratchDir(const wchar_t* tag) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    m_path = std::wstring(temp) + L"tarven-fuzz-" + tag + L"-" + std::to_wstring(GetCurrentProcessId());
    // A process ID can come round again after a run that was killed before its cleanup, so
    // leftovers go first. Objects alive together need different tags, or the second empties the
    // first one's folder.
    RemoveTree(m_path);
    CreateDirectoryW(m_path.c_str(), nullptr);
}

ScratchDir::~ScratchDir() { RemoveTree(m_path); }

// Surfaces run and are listed in this order. Each one's name needs an entry in the main program's
// kWeights, whose lookup with at throws on a missing key.
std::vector<std::unique_ptr<Surface>> MakeSurfaces() {
    std::vector<std::unique_ptr<Surface>> surfaces;
    surfaces.push_back(MakePidlSurface());
    surfaces.push_back(MakeAnswerSurface());
    surfaces.push_back(MakeAnswerPipeSurface());
    surfaces.push_back(MakeDropSurface());
    surfaces.push_back(MakeDropFolderSurface());
    surfaces.push_back(MakeRequestSurface());
    surfaces.push_back(MakeRequestPipeSurface());
    surfaces.push_back(MakeS3XmlSurface());
    surfaces.push_back(MakeS3HttpSurface());
    return surfaces;
}

}  // namespace tarven::fuzz
