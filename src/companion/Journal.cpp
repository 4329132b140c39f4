#include "Journal.h"
#include "Utf8.h"

#include "DirectoryStore.h"

#include <windows.h>
#include <shlobj.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace tarven::companion {

namespace {

std::mutex g_lock;
std::wstring g_folder;   // empty: no journal
// Keeps names apart within one process, as the process id does between processes: process 4120's
// first record is "4120-1.record". Atomic, so threads can record at once.
std::atomic<unsigned> g_counter{0};

constexpr char kPartialTag[] = "partial";
constexpr char kUploadTag[] = "upload";
constexpr char kMoveTag[] = "move";

// A text as one line of a record: UTF-8, with "%", and the control characters a key may hold,
// as %XX.
std::string LineOf(const std::wstring& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string line;
    for (unsigned char c : Utf8(text)) {
        if (c < 0x20 || c == '%' || c == 0x7F) {
            line += '%';
            line += hex[c >> 4];
            line += hex[c & 15];
        } else {
            line += static_cast<char>(c);
        }
    }
    return line;
}

std::wstring TextOf(const std::string& line) {
    std::string bytes;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '%' && i + 2 < line.size() && digit(line[i + 1]) >= 0 && digit(line[i + 2]) >= 0) {
            bytes += static_cast<char>(digit(line[i + 1]) * 16 + digit(line[i + 2]));
            i += 2;
        } else {
            bytes += line[i];
        }
    }
    return Wide(bytes);
}

std::wstring Folder() {
    std::lock_guard lock(g_lock);
    return g_folder;
}

// Writes a record: its fields one to a line. Written whole to a file of its own and flushed
// before the work it records begins, so a death at any moment leaves either no record or a
// whole one.
std::wstring WriteRecord(const std::vector<std::string>& fields) {
    const std::wstring folder = Folder();
    if (folder.empty()) return {};
    const std::wstring name = folder + L"\\" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++g_counter) + L".record";
    // Still matches the "*.record*" search in RecoverJournal, so a file left under this name by a
    // sudden end is found and removed too.
    const std::wstring writing = name + L".new";
    HANDLE file = CreateFileW(writing.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::string text;
    for (const auto& field : fields) text += field + "\n";
    DWORD written = 0;
    // A short write counts as a failure. The flush comes before the rename, so the final name
    // never stands for contents that are not yet on disk.
    const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                    written == text.size() && FlushFileBuffers(file);
    CloseHandle(file);
    if (!ok || !MoveFileExW(writing.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(writing.c_str());
        return {};
    }
    return name;
}

// The process id a record's file name begins with; 0 when it has none.
DWORD OwnerOf(const std::wstring& fileName) {
    DWORD pid = 0;
    size_t i = 0;
    // Ten digits are enough for the largest DWORD, 4294967295. "4120-7.record" gives 4120;
    // "4120.record" gives 0, because the dash is required.
    for (; i < fileName.size() && fileName[i] >= L'0' && fileName[i] <= L'9' && i < 10; ++i)
        pid = pid * 10 + static_cast<DWORD>(fileName[i] - L'0');
    return i > 0 && i < fileName.size() && fileName[i] == L'-' ? pid : 0;
}

bool IsRunning(DWORD pid) {
    if (pid == GetCurrentProcessId()) return true;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) return GetLastError() == ERROR_ACCESS_DENIED;   // someone's: not ours to judge
    // A process handle is signalled once the process ends, so a timeout on a zero wait means it
    // still runs. Opening alone proves nothing: an ended process can be opened while someone holds
    // a handle to it.
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

std::vector<std::string> ReadFields(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    std::vector<std::string> fields;
    std::string line;
    while (std::getline(in, line)) fields.push_back(line);
    return fields;
}

std::wstring FileNameOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

void OpenJournal(const std::wstring& folder) {
    // The result is not checked: if the folder cannot be made, WriteRecord fails to create its
    // file and returns an empty name.
    SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    std::lock_guard lock(g_lock);
    g_folder = folder;
}

std::wstring JournalFolderFor(const std::wstring& settingsFile) {
    const size_t slash = settingsFile.find_last_of(L"\\/");
    const size_t dot = settingsFile.find_last_of(L'.');
    // A dot counts only in the last component: "C:\a.b\conf" becomes "C:\a.b\conf.journal", not
    // "C:\a.journal".
    const std::wstring stem = dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash)
                                  ? settingsFile.substr(0, dot)
                                  : settingsFile;
    return stem + L".journal";
}

JournalRecord::~JournalRecord() { Close(); }

JournalRecord& JournalRecord::operator=(JournalRecord&& other) noexcept {
    if (this != &other) {
        // The record held so far is removed before the new one is taken over. The other object is
        // then emptied, or its destructor would delete the file now owned here.
        Close();
        m_file = std::move(other.m_file);
        other.m_file.clear();
    }
    return *this;
}

void JournalRecord::Close() noexcept {
    if (m_file.empty()) return;
    DeleteFileW(m_file.c_str());
    m_file.clear();
}

JournalRecord RecordPartialFile(const std::wstring& path) {
    JournalRecord record;
    record.m_file = WriteRecord({kPartialTag, Utf8(path)});
    return record;
}

JournalRecord RecordUpload(const std::wstring& endpoint, const std::string& bucket, const std::string& key,
                           const std::string& uploadId) {
    JournalRecord record;
    // Five fields in this order; RecoverJournal checks the count and reads them by position, so
    // both must change together.
    record.m_file = WriteRecord({kUploadTag, Utf8(endpoint), bucket, key, uploadId});
    return record;
}

JournalRecord RecordMove(const std::wstring& identity, const std::wstring& from, const std::wstring& to) {
    JournalRecord record;
    record.m_file = WriteRecord({kMoveTag, LineOf(identity), LineOf(from), LineOf(to)});
    return record;
}

bool IsCompanionPartialName(const std::wstring& fileName) {
    static const std::wstring download = L".tarven-partial";
    return IsPartialFileName(fileName) ||
           (fileName.size() > download.size() &&
            fileName.compare(fileName.size() - download.size(), download.size(), download) == 0);
}

RecoveryReport RecoverJournal(const AbortUpload& abortUpload, const MoveFinisher& finishMove) {
    RecoveryReport report;
    const std::wstring folder = Folder();
    if (folder.empty()) return report;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*.record*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return report;
    std::vector<std::wstring> names;
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);

    for (const std::wstring& name : names) {
        const DWORD owner = OwnerOf(name);
        if (owner == 0 || IsRunning(owner)) continue;
        const std::wstring path = folder + L"\\" + name;
        // A record cut off while it was written: its work had not begun.
        const bool whole = name.size() > 7 && name.compare(name.size() - 7, 7, L".record") == 0;
        const std::vector<std::string> fields = whole ? ReadFields(path) : std::vector<std::string>{};
        bool undone = true;
        if (fields.size() == 2 && fields[0] == kPartialTag) {
            const std::wstring partial = Wide(fields[1]);
            if (IsCompanionPartialName(FileNameOf(partial))) {
                SetFileAttributesW(partial.c_str(), FILE_ATTRIBUTE_NORMAL);
                if (DeleteFileW(partial.c_str())) ++report.partialFilesRemoved;
                else undone = GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
            }
        } else if (fields.size() == 5 && fields[0] == kUploadTag) {
            undone = abortUpload && abortUpload(Wide(fields[1]), fields[2], fields[3], fields[4]);
            if (undone) ++report.uploadsAborted;
        } else if (fields.size() == 4 && fields[0] == kMoveTag) {
            std::wstring left;
            undone = finishMove && finishMove(TextOf(fields[1]), TextOf(fields[2]), TextOf(fields[3]), &left);
            if (undone && left.empty()) ++report.movesFinished;
            if (!left.empty()) report.movesLeft.push_back(left);
        }
        if (undone) DeleteFileW(path.c_str());
        else ++report.kept;
    }
    return report;
}

}  // namespace tarven::companion
