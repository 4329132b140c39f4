#include "Transfers.h"

#include "Journal.h"
#include "Names.h"

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tarven::companion {

namespace {

// The most paths handed to one DeleteObjects call: 2500 files go out as 1000, 1000 and 500.
constexpr size_t kDeleteBatch = 1000;
// Limits only the text, not the list: with 11 failures Describe spells out 8 and ends with "and 3
// more".
constexpr size_t kFailuresShown = 8;

// Names one PC item in two ways: relative is turned into a store key by Below, while path opens
// the item on the PC and serves as the lookup key in SynchFolder.
struct LocalEntry {
    std::vector<std::wstring> relative;   // components below the walked folder
    std::wstring path;
    bool isFolder = false;
};

// Trailing separators go first, since otherwise "C:\Data\" would give an empty name instead of
// "Data". A drive root "C:\" gives "C:", as no separator is left to cut at.
std::wstring LastComponent(std::wstring path) {
    while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// The PC tree below folder, taken completely before anything is written, so that uploading a
// folder into itself (through an external bucket, or a store inside the folder) copies what was
// there and cannot run on forever. Junctions are not followed.
void ReadLocalTree(const std::wstring& folder, std::vector<std::wstring>& relative, std::vector<LocalEntry>& out,
                   Outcome& outcome) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        // The root of an empty drive has no "." entry, so the search finds nothing at all there.
        // That is an empty folder, not a failure.
        if (GetLastError() != ERROR_FILE_NOT_FOUND) outcome.Fail(folder, L"the folder could not be read");
        return;
    }
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        // relative is one stack shared by the whole recursion: the name is pushed here, copied
        // into the entry, used by the levels below and popped at the end of the round. Leaving the
        // round between push and pop would put a wrong parent into every later entry.
        relative.push_back(name);
        const bool isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // The folder is added before its content is read. UploadPaths and SynchFolder rely on this
        // order: a parent is made, or found to be blocked, before its children come up.
        out.push_back({relative, folder + L"\\" + name, isFolder});
        // A link to a folder is still listed as a folder, so it arrives empty. Entering it could
        // lead back to a folder above and never end.
        if (isFolder && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            ReadLocalTree(folder + L"\\" + name, relative, out, outcome);
        relative.pop_back();
    } while (FindNextFileW(find, &data));
    FindClose(find);
}

// The counterpart of RelativeTo: base "b/x" with {"y", "f.txt"} gives "b/x/y/f.txt", and an empty
// relative gives base itself.
S3Path Below(const S3Path& base, const std::vector<std::wstring>& relative) {
    S3Path path = base;
    for (const auto& part : relative) path.parts.push_back(part);
    return path;
}

// The folder exists afterwards, or the reason it cannot is thrown.
void EnsureFolder(Store& store, const S3Path& path) {
    // A folder or bucket that exists already is accepted as it is, so an upload or copy onto it
    // merges with its content.
    const auto entry = store.Stat(path);
    if (!entry) {
        if (path.IsBucket()) store.CreateBucket(path.Bucket());
        else store.CreateFolder(path);
    } else if (entry->kind == EntryKind::File) {
        throw StoreError(L"a file of that name is in the way");
    }
}

void EnsureLocalFolder(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return;
    if (a != INVALID_FILE_ATTRIBUTES) {
        // The extension's placeholder for a dragged item is an empty file; a folder replaces it.
        WIN32_FILE_ATTRIBUTE_DATA info;
        // Both halves of the size must be zero: a file of exactly 4 GiB has a low half of 0 and a
        // high half of 1. DeleteFileW stands last in the chain, so it is reached only for a file
        // found to be empty.
        if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info) || info.nFileSizeLow != 0 ||
            info.nFileSizeHigh != 0 || !DeleteFileW(path.c_str()))
            throw StoreError(L"a file of that name is in the way on the PC");
    }
    // CreateDirectoryW makes one level only, so callers have to come with parents before children.
    // ERROR_ALREADY_EXISTS is accepted because another operation running alongside may have made
    // the folder since the check above.
    if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        throw StoreError(L"the folder could not be created on the PC");
}

// The entries below dir, taken completely before anything is written.
std::vector<std::pair<S3Path, Entry>> Snapshot(Store& store, const S3Path& dir) {
    std::vector<std::pair<S3Path, Entry>> entries;
    // Path and entry are copied out of the callback, so the caller can change the store while
    // going through the list. If Walk throws, no partial list is returned.
    store.Walk(dir, [&](const S3Path& path, const Entry& entry) { entries.emplace_back(path, entry); });
    return entries;
}

// path must be base or lie below it, or the start iterator would pass the end. With base "b/x",
// the path "b/x/y/f.txt" gives {"y", "f.txt"}.
std::vector<std::wstring> RelativeTo(const S3Path& path, const S3Path& base) {
    return std::vector<std::wstring>(path.parts.begin() + base.parts.size(), path.parts.end());
}

uint64_t LocalFileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA info;
    // The size is used only for the figures given to Begin, so a file that cannot be queried
    // counts as 0 instead of stopping the transfer here.
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info)) return 0;
    // Widened before the shift, as a DWORD has only 32 bits: high 1 and low 5 give 4294967301.
    return (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

int64_t FileTimeValue(const FILETIME& t) {
    // The unit is 100 nanoseconds, so one second is 10000000. The signed result lets the callers
    // add kSameTime and compare directly.
    return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

// Two seconds, the resolution of FAT disks: anything closer counts as the same time.
constexpr int64_t kSameTime = 2LL * 10000000;

}  // namespace

// With the action "uploaded", one failure and three items done, this reads "1 item could not be
// uploaded: ...", followed by "3 other items were uploaded." The word "other" appears only when
// failures were named before it.
std::wstring Outcome::Describe(const std::wstring& action) const {
    std::wstring text;
    if (cancelled) text = L"Cancelled before everything was " + action + L".";
    if (!failures.empty()) {
        if (!text.empty()) text += L" ";
        text += std::to_wstring(failures.size()) + (failures.size() == 1 ? L" item" : L" items") + L" could not be " +
                action + L": ";
        for (size_t i = 0; i < failures.size() && i < kFailuresShown; ++i) {
            if (i) text += L"; ";
            text += failures[i];
        }
        if (failures.size() > kFailuresShown)
            text += L"; and " + std::to_wstring(failures.size() - kFailuresShown) + L" more";
        text += L".";
    }
    if (done) {
        text += L" " + std::to_wstring(done) + (failures.empty() ? L"" : L" other") +
                (done == 1 ? L" item was " : L" items were ") + action + L".";
    }
    return text;
}

void UploadPaths(Store& store, const std::vector<std::wstring>& pcPaths, const S3Path& dir, Outcome& outcome) {
    for (const std::wstring& pcPath : pcPaths) {
        if (outcome.Stopped()) return;
        const std::wstring name = LastComponent(pcPath);
        try {
            const DWORD a = GetFileAttributesW(pcPath.c_str());
            // Thrown to reach the catch at the end of this round, which records the failure under
            // the PC path and goes on with the next one.
            if (a == INVALID_FILE_ATTRIBUTES) throw StoreError(L"it does not exist on the PC");
            const S3Path target = dir.Child(name);
            if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
                outcome.Begin(target.Display(), LocalFileSize(pcPath));
                store.PutFile(pcPath, target, outcome.progress);
                ++outcome.done;
                continue;
            }
            std::vector<LocalEntry> tree;
            std::vector<std::wstring> relative;
            ReadLocalTree(pcPath, relative, tree, outcome);
            EnsureFolder(store, target);
            std::vector<S3Path> blocked;   // folders that could not be made: their content is skipped
            for (const LocalEntry& entry : tree) {
                if (outcome.Stopped()) return;
                const S3Path key = Below(target, entry.relative);
                bool skip = false;
                // Once "b/x" is blocked, "b/x/y/f.txt" is passed over without a failure of its
                // own, so the user sees one reason instead of one for each file.
                for (const auto& b : blocked) skip = skip || key.IsSameOrBelow(b);
                if (skip) continue;
                try {
                    if (entry.isFolder) {
                        EnsureFolder(store, key);
                    } else {
                        outcome.Begin(key.Display(), LocalFileSize(entry.path));
                        store.PutFile(entry.path, key, outcome.progress);
                    }
                } catch (const StoreError& e) {
                    outcome.Fail(entry.path, e.Message());
                    // A file that failed blocks nothing, so its neighbours are still uploaded.
                    if (entry.isFolder) blocked.push_back(key);
                }
            }
            // The whole folder counts as one item done, even if entries inside it failed; those
            // are found in failures.
            ++outcome.done;
        } catch (const StoreError& e) {
            outcome.Fail(pcPath, e.Message());
        }
    }
}

void DownloadItems(Store& store, const std::vector<S3Path>& items, const std::wstring& pcDir, Outcome& outcome) {
    std::wstring base = pcDir;
    while (base.size() > 3 && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
    // Unlike CreateDirectoryW, this also makes missing parent folders.
    if (GetFileAttributesW(base.c_str()) == INVALID_FILE_ATTRIBUTES) SHCreateDirectoryExW(nullptr, base.c_str(), nullptr);
    // The loop above keeps the separator of a drive root, so "C:\" must not get a second one,
    // while "D:\out" becomes "D:\out\". back() requires that pcDir is not empty.
    const std::wstring prefix = base.back() == L'\\' ? base : base + L"\\";
    for (const S3Path& item : items) {
        if (outcome.Stopped()) return;
        try {
            if (item.IsRoot()) throw StoreError(L"the root of the account cannot be downloaded");
            const auto entry = store.Stat(item);
            if (!entry) throw StoreError(L"it does not exist");
            const std::wstring local = prefix + StagingName(item.Name());
            if (entry->kind == EntryKind::File) {
                outcome.Begin(item.Display(), entry->size);
                store.GetFile(item, local, outcome.progress);
                ++outcome.done;
                continue;
            }
            // If the top folder cannot be made, the throw ends this item before its tree is
            // listed. A folder further down that fails is recorded alone, and the entries after it
            // are still tried.
            EnsureLocalFolder(local);
            for (const auto& [path, child] : Snapshot(store, item)) {
                if (outcome.Stopped()) return;
                std::wstring target = local;
                // StagingName is applied to each component separately, so the backslashes added
                // here remain the separators.
                for (const auto& part : RelativeTo(path, item)) target += L"\\" + StagingName(part);
                try {
                    if (child.kind == EntryKind::File) {
                        outcome.Begin(path.Display(), child.size);
                        store.GetFile(path, target, outcome.progress);
                    } else {
                        EnsureLocalFolder(target);
                    }
                } catch (const StoreError& e) {
                    outcome.Fail(path.Display(), e.Message());
                }
            }
            ++outcome.done;
        } catch (const StoreError& e) {
            outcome.Fail(item.Display(), e.Message());
        }
    }
}

void CopyItems(Store& store, const std::vector<S3Path>& items, const S3Path& dir, Outcome& outcome) {
    for (const S3Path& item : items) {
        if (outcome.Stopped()) return;
        try {
            if (item.IsRoot()) throw StoreError(L"the root of the account cannot be copied");
            if (dir.IsRoot()) throw StoreError(L"items are copied into a bucket or a folder, not the root of the account");
            const auto entry = store.Stat(item);
            if (!entry) throw StoreError(L"it does not exist");
            const auto target = store.Stat(dir);
            if (!target || target->kind == EntryKind::File) throw StoreError(L"the target \"" + dir.Display() + L"\" does not exist");
            const S3Path destination = dir.Child(item.Name());
            // Copying "b/x/f.txt" into "b/x" would make source and destination the same object.
            if (destination == item) throw StoreError(L"it is already in \"" + dir.Display() + L"\"");
            if (entry->kind == EntryKind::File) {
                outcome.Begin(item.Display(), entry->size);
                store.CopyObject(item, destination, outcome.progress);
                ++outcome.done;
                continue;
            }
            // Checked before anything is written: a folder copied into itself or below itself
            // would have no end.
            if (dir.IsSameOrBelow(item))
                throw StoreError(L"a folder cannot be copied into itself or into one of its own folders");
            // Listed before the destination is made, so the loop sees only what was there
            // beforehand.
            const auto tree = Snapshot(store, item);
            EnsureFolder(store, destination);
            for (const auto& [path, child] : tree) {
                if (outcome.Stopped()) return;
                // The part below item is moved under destination: with item "b/x" and destination
                // "c/x", "b/x/y/f.txt" becomes "c/x/y/f.txt".
                const S3Path key = Below(destination, RelativeTo(path, item));
                try {
                    if (child.kind == EntryKind::File) {
                        outcome.Begin(path.Display(), child.size);
                        store.CopyObject(path, key, outcome.progress);
                    } else {
                        EnsureFolder(store, key);
                    }
                } catch (const StoreError& e) {
                    outcome.Fail(path.Display(), e.Message());
                }
            }
            ++outcome.done;
        } catch (const StoreError& e) {
            outcome.Fail(item.Display(), e.Message());
        }
    }
}

void DeleteItems(Store& store, const std::vector<S3Path>& items, Outcome& outcome) {
    for (const S3Path& item : items) {
        // A cancel stops between items and between batches: what is deleted stays deleted, the
        // rest stays whole.
        if (outcome.Stopped()) return;
        // Size 0, as a delete moves no bytes; the call still gives the row its name and counts the
        // item.
        outcome.Begin(item.Display(), 0);
        try {
            if (item.IsRoot()) throw StoreError(L"the root of the account cannot be deleted");
            const auto entry = store.Stat(item);
            if (!entry) {
                ++outcome.done;   // already gone
                continue;
            }
            // DeleteObjects reports a path it could not delete through the callback, so a longer
            // failures list is the sign that this item went wrong. Comparing with the count from
            // before keeps failures of earlier items out of it.
            const size_t failuresBefore = outcome.failures.size();
            auto failed = [&](const S3Path& path, const std::wstring& why) { outcome.Fail(path.Display(), why); };
            if (item.IsBucket() && store.IsExternalBucket(item.Bucket())) {
                // Someone else's bucket: taken off the list, its content left alone.
                store.DeleteBucket(item.Bucket());
            } else if (entry->kind == EntryKind::File) {
                store.DeleteObjects({item}, failed);
            } else {
                const auto tree = Snapshot(store, item);
                std::vector<S3Path> batch;
                for (const auto& [path, child] : tree) {
                    if (child.kind != EntryKind::File) continue;
                    batch.push_back(path);
                    if (batch.size() == kDeleteBatch) {
                        if (outcome.Stopped()) return;
                        store.DeleteObjects(batch, failed);
                        batch.clear();
                    }
                }
                // The last point where a cancel takes effect for this item: the final batch, the
                // folders and the item itself then follow without another check.
                if (outcome.Stopped()) return;
                if (!batch.empty()) store.DeleteObjects(batch, failed);
                // Folders deepest first; one that still holds a file that failed stays, and only
                // that file is reported.
                for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
                    if (it->second.kind == EntryKind::File) continue;
                    try {
                        store.DeleteFolder(it->first);
                    } catch (const StoreError& e) {
                        // A folder's error is recorded only while this item has no failure yet. If
                        // "x/y" cannot be removed, "x" will fail too for still holding it, and
                        // only the first is reported.
                        if (outcome.failures.size() == failuresBefore) outcome.Fail(it->first.Display(), e.Message());
                    }
                }
                // The item itself goes last, and only if everything below it went, as it would
                // otherwise still have content.
                if (outcome.failures.size() == failuresBefore) {
                    if (item.IsBucket()) store.DeleteBucket(item.Bucket());
                    else store.DeleteFolder(item);
                }
            }
            if (outcome.failures.size() == failuresBefore) ++outcome.done;
        } catch (const StoreError& e) {
            outcome.Fail(item.Display(), e.Message());
        }
    }
}

// Neither Stopped nor Begin is called here, so a cancel does not cut this short and no current
// item is announced.
void ApplyAcl(Store& store, const std::vector<S3Path>& items, CannedAcl acl, Outcome& outcome) {
    for (const S3Path& item : items) {
        try {
            const auto entry = store.Stat(item);
            if (!entry || item.IsRoot()) throw StoreError(L"it does not exist");
            // The item comes before its content: if this throws, nothing below it is touched,
            // whereas a failure further down concerns that one entry only.
            store.PutCannedAcl(item, acl);
            if (entry->kind != EntryKind::File) {
                for (const auto& [path, child] : Snapshot(store, item)) {
                    try {
                        store.PutCannedAcl(path, acl);
                    } catch (const StoreError& e) {
                        outcome.Fail(path.Display(), e.Message());
                    }
                }
            }
            ++outcome.done;
        } catch (const StoreError& e) {
            outcome.Fail(item.Display(), e.Message());
        }
    }
}

void SynchFolder(Store& store, const S3Path& dir, const std::wstring& pcDir, Outcome& outcome) {
    std::wstring base = pcDir;
    while (base.size() > 3 && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
    // This and the two listings below stand outside any try, so a StoreError from them leaves the
    // function before a file has moved. Run as the queue's work, it becomes a failure of the
    // operation's label.
    EnsureLocalFolder(base);

    // The store side, keyed by the PC path each entry maps to.
    std::map<std::wstring, std::pair<S3Path, Entry>> remote;
    for (auto& [path, entry] : Snapshot(store, dir)) {
        std::wstring local = base;
        for (const auto& part : RelativeTo(path, dir)) local += L"\\" + StagingName(part);
        // If two stored entries map to the same PC path, emplace keeps the first and the other
        // takes no part.
        remote.emplace(local, std::make_pair(path, entry));
    }
    std::vector<LocalEntry> tree;
    std::vector<std::wstring> relative;
    // Read before the first pass writes, so files that pass newly creates on the PC are not in the
    // list and are not considered for upload.
    ReadLocalTree(base, relative, tree, outcome);
    // The map is for lookups by path; tree is kept beside it because the second pass needs its
    // order.
    std::map<std::wstring, LocalEntry> local;
    for (auto& entry : tree) local.emplace(entry.path, entry);

    // Store to PC: what the PC lacks or has older.
    for (const auto& [localPath, pair] : remote) {
        if (outcome.Stopped()) return;
        const auto& [path, entry] = pair;
        try {
            const auto it = local.find(localPath);
            if (entry.kind != EntryKind::File) {
                if (it == local.end()) {
                    // The map sorts a path before the longer ones that begin with it, so "D:\s\x"
                    // is made before "D:\s\x\y".
                    EnsureLocalFolder(localPath);
                    ++outcome.done;
                } else if (!it->second.isFolder) {
                    throw StoreError(L"a file on the PC has the name of this folder");
                }
                continue;
            }
            if (it != local.end()) {
                if (it->second.isFolder) throw StoreError(L"a folder on the PC has the name of this file");
                WIN32_FILE_ATTRIBUTE_DATA info;
                if (!GetFileAttributesExW(localPath.c_str(), GetFileExInfoStandard, &info)) throw StoreError(L"the PC copy cannot be read");
                // Fetched only if the stored file is more than two seconds newer. With the PC copy
                // at second 9, a stored time of 10 is passed over (10 <= 11) and one of 12 is
                // fetched.
                if (FileTimeValue(entry.lastModified) <= FileTimeValue(info.ftLastWriteTime) + kSameTime) continue;
            }
            outcome.Begin(path.Display(), entry.size);
            store.GetFile(path, localPath, outcome.progress);
            ++outcome.done;
        } catch (const StoreError& e) {
            outcome.Fail(path.Display(), e.Message());
        }
    }
    // PC to store: what the store lacks or has older. Parents come before their children.
    std::vector<std::wstring> blocked;
    for (const LocalEntry& entry : tree) {
        if (outcome.Stopped()) return;
        const S3Path key = Below(dir, entry.relative);
        bool skip = false;
        // The added backslash keeps the match to whole names: a blocked "D:\s\a" covers
        // "D:\s\a\f.txt" but not "D:\s\ab".
        for (const auto& b : blocked) skip = skip || entry.path.compare(0, b.size() + 1, b + L"\\") == 0;
        if (skip) continue;
        try {
            const auto it = remote.find(entry.path);
            if (entry.isFolder) {
                if (it == remote.end()) {
                    EnsureFolder(store, key);
                    // Only a folder made here counts as done; one present on both sides adds
                    // nothing.
                    ++outcome.done;
                } else if (it->second.second.kind == EntryKind::File) {
                    throw StoreError(L"a stored file has the name of this folder");
                }
                continue;
            }
            if (it != remote.end()) {
                if (it->second.second.kind != EntryKind::File) throw StoreError(L"a stored folder has the name of this file");
                WIN32_FILE_ATTRIBUTE_DATA info;
                if (!GetFileAttributesExW(entry.path.c_str(), GetFileExInfoStandard, &info)) throw StoreError(L"it cannot be read");
                // The mirror of the test in the first pass: times within two seconds of each
                // other, either way, move nothing in either direction.
                if (FileTimeValue(info.ftLastWriteTime) <= FileTimeValue(it->second.second.lastModified) + kSameTime) continue;
                // StagingName may have changed the name on the way to the PC, so a key built from
                // the PC path could differ from the stored one and leave a second object beside
                // it.
                outcome.Begin(it->second.first.Display(), LocalFileSize(entry.path));
                store.PutFile(entry.path, it->second.first, outcome.progress);   // under the key it came from
            } else {
                outcome.Begin(key.Display(), LocalFileSize(entry.path));
                store.PutFile(entry.path, key, outcome.progress);
            }
            ++outcome.done;
        } catch (const StoreError& e) {
            outcome.Fail(entry.path, e.Message());
            if (entry.isFolder) blocked.push_back(entry.path);
        }
    }
}

}  // namespace tarven::companion

// ---- moves: a rename, and Cut then Paste ----------------------------------------------------------

namespace tarven::companion {

namespace {

constexpr size_t kLongestKey = 1024;   // bytes of UTF-8, S3's bound

// Progress shared by the copies of a move running side by side: the stores call Advance and
// Cancelled from each copy's thread, and a Progress takes one call at a time.
class SharedProgress final : public Progress {
public:
    SharedProgress(Progress* inner, std::mutex& lock) : m_inner(inner), m_lock(lock) {}
    void Begin(const std::wstring& item, uint64_t size) override {
        std::lock_guard guard(m_lock);
        if (m_inner) m_inner->Begin(item, size);
    }
    void Advance(uint64_t bytes) override {
        std::lock_guard guard(m_lock);
        if (m_inner) m_inner->Advance(bytes);
    }
    bool Cancelled() override {
        std::lock_guard guard(m_lock);
        return m_inner && m_inner->Cancelled();
    }

private:
    Progress* m_inner;
    std::mutex& m_lock;
};

S3Path PathFromDisplay(const std::wstring& text) {
    S3Path path;
    if (text.empty() || text == L"/") return path;
    size_t start = 0;
    for (;;) {
        const size_t slash = text.find(L'/', start);
        path.parts.push_back(text.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start));
        if (slash == std::wstring::npos) return path;
        start = slash + 1;
    }
}

std::wstring Quote(const S3Path& path) { return L"\"" + path.Display() + L"\""; }

std::wstring Objects(size_t n) { return std::to_wstring(n) + (n == 1 ? L" object" : L" objects"); }

// A folder moved object by object: each copied (or moved in one step where the store can), its
// source deleted only once its own copy is there; the sources of copies that succeeded are
// deleted in batches.
void MoveTree(Store& store, const S3Path& from, const S3Path& to, Outcome& outcome, MoveCount& count, bool resume) {
    const auto tree = Snapshot(store, from);
    // What a move cut off already copied: the same size and ETag is the same object.
    std::map<std::vector<std::wstring>, Entry> there;
    if (resume && store.Stat(to))
        for (auto& [path, entry] : Snapshot(store, to))
            if (entry.kind == EntryKind::File) there.emplace(RelativeTo(path, to), entry);
    // Written before the first object moves and removed when the move is over; a death leaves
    // it for the next start. A move carried on after a death keeps to the record it came from.
    JournalRecord record;
    if (!resume) record = RecordMove(store.Identity(), from.Display(), to.Display());
    if (const auto there = store.Stat(to); there && there->kind == EntryKind::File)
        throw StoreError(L"a file of that name is in the way");
    // The new folder comes with its objects (a key's prefixes need no folder of their own, and
    // the directory store makes the folders on the way); it is made as it is when it holds none,
    // and its marker when the old folder had one. On S3 a folder's marker is the object whose key
    // is the folder's key and "/", the path with an empty last part (a name no disk holds: the
    // directory store refuses it, and its folders are real anyway).
    bool marked = false;
    try {
        const auto marker = store.Stat(from.Child(L""));
        marked = marker && marker->kind == EntryKind::File;
    } catch (const StoreError&) {
    }
    const bool holdsFiles = std::any_of(tree.begin(), tree.end(), [](const auto& e) { return e.second.kind == EntryKind::File; });
    if (marked || !holdsFiles) EnsureFolder(store, to);

    struct Move {
        S3Path source, target;
        uint64_t size = 0;
        bool copied = false;   // its copy is there already
    };
    std::vector<Move> moves;
    std::vector<S3Path> blocked;   // folders that could not be made: their content stays
    std::vector<S3Path> folders;
    // A folder that holds files comes with them (a key's prefixes need no folder of their own);
    // one that holds none, or that has a marker object on S3 (a listing gives it an ETag), is
    // made as it is.
    std::set<std::vector<std::wstring>> holdingFiles;
    for (const auto& [path, entry] : tree) {
        if (entry.kind != EntryKind::File) continue;
        for (size_t n = from.parts.size() + 1; n < path.parts.size(); ++n)
            holdingFiles.emplace(path.parts.begin(), path.parts.begin() + static_cast<ptrdiff_t>(n));
    }
    const size_t failuresBefore = outcome.failures.size();
    size_t stayed = 0;   // objects below a folder that could not be made
    for (const auto& [path, entry] : tree) {
        bool skip = false;
        for (const auto& b : blocked) skip = skip || path.IsSameOrBelow(b);
        if (skip) {
            stayed += entry.kind == EntryKind::File;
            continue;
        }
        const auto relative = RelativeTo(path, from);
        const S3Path target = Below(to, relative);
        if (entry.kind != EntryKind::File) {
            try {
                folders.push_back(path);
                if (!entry.etag.empty() || !holdingFiles.count(path.parts)) EnsureFolder(store, target);
            } catch (const StoreError& e) {
                outcome.Fail(path.Display(), e.Message());
                blocked.push_back(path);
            }
            continue;
        }
        const auto it = there.find(relative);
        const bool copied = it != there.end() && it->second.size == entry.size && it->second.etag == entry.etag &&
                            !entry.etag.empty();
        moves.push_back({path, target, entry.size, copied});
    }
    count.objects += moves.size() + stayed;

    std::mutex lock;   // outcome, count, pending and the row's progress
    SharedProgress progress(outcome.progress, lock);
    std::atomic<size_t> next{0};
    std::vector<S3Path> pending;   // copied, their sources not deleted yet
    auto deleteSources = [&](std::vector<S3Path> batch) {
        if (batch.empty()) return;
        size_t failed = 0;
        store.DeleteObjects(batch, [&](const S3Path& path, const std::wstring& why) {
            std::lock_guard guard(lock);
            ++failed;
            // Its copy is there too: the object is under both names.
            outcome.failures.push_back(path.Display() + L": copied, but the original could not be deleted (" + why + L")");
        });
        std::lock_guard guard(lock);
        count.moved += batch.size() - std::min(failed, batch.size());
    };
    auto work = [&] {
        for (;;) {
            const size_t i = next++;
            if (i >= moves.size()) return;
            const Move& move = moves[i];
            {
                std::lock_guard guard(lock);
                if (outcome.Stopped()) return;
                // The row names the folder and counts its objects: thousands of keys flashing by
                // would tell the user nothing.
                outcome.Begin(from.Display(), move.size);
            }
            bool deleted = false;
            try {
                if (!move.copied) {
                    deleted = store.MoveInPlace(move.source, move.target, true);
                    if (!deleted) store.CopyObject(move.source, move.target, &progress);
                }
            } catch (const StoreError& e) {
                std::lock_guard guard(lock);
                outcome.Fail(move.source.Display(), e.Message());
                continue;
            } catch (...) {
                std::lock_guard guard(lock);
                outcome.Fail(move.source.Display(), L"the companion failed while copying it");
                continue;
            }
            std::vector<S3Path> batch;
            {
                std::lock_guard guard(lock);
                if (deleted) {
                    ++count.moved;
                    continue;
                }
                pending.push_back(move.source);
                if (pending.size() >= kDeleteBatch) batch.swap(pending);
            }
            try {
                deleteSources(std::move(batch));
            } catch (...) {
                // Their copies are there: under both names, and said so.
                std::lock_guard guard(lock);
                outcome.failures.push_back(move.source.Display() + L": copied, but the originals could not be deleted");
            }
        }
    };
    const size_t threads = std::min<size_t>(kParallelMoves, moves.size());
    std::vector<std::thread> workers;
    try {
        for (size_t t = 1; t < threads; ++t) workers.emplace_back(work);
    } catch (...) {
        // Fewer threads than asked for: the ones there are do the work.
    }
    work();
    for (auto& worker : workers) worker.join();
    // The copies that landed have their sources deleted, after a cancel too: a cancel stops what
    // is still to be copied, never a delete whose copy is done.
    deleteSources(std::move(pending));

    if (outcome.failures.size() != failuresBefore || outcome.cancelled) return;
    // Every object is under the new name: the old folders go, deepest first (their markers on
    // S3, the emptied directories on disk).
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        try {
            store.DeleteFolder(*it);
        } catch (const StoreError& e) {
            outcome.Fail(it->Display(), e.Message());
        }
    }
    if (outcome.failures.size() != failuresBefore) return;
    try {
        if (!from.IsBucket()) store.DeleteFolder(from);
    } catch (const StoreError& e) {
        outcome.Fail(from.Display(), e.Message());
    }
}

}  // namespace

std::wstring WhyNotNewName(const S3Path& parent, const std::wstring& name, bool folder) {
    if (name.empty()) return L"A file or folder must have a name: the new name is empty.";
    if (name.find_first_of(L"/\\") != std::wstring::npos)
        return L"A name cannot contain \"/\" or \"\\\": \"" + name + L"\" cannot be used.";
    if (name == L"." || name == L"..") return L"\"" + name + L"\" cannot be used as a name.";
    std::wstring key = parent.IsBucket() ? name : parent.Key() + L"/" + name;
    if (folder) key += L"/";
    const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, key.data(), static_cast<int>(key.size()), nullptr,
                                          0, nullptr, nullptr);
    if (bytes <= 0) return L"The name \"" + name + L"\" holds a character that cannot be stored (half of a pair).";
    if (static_cast<size_t>(bytes) > kLongestKey)
        return L"The name is too long: a name with the path of its folder may have at most " + std::to_wstring(kLongestKey) +
               L" bytes (in UTF-8), and this one would have " + std::to_wstring(bytes) + L".";
    return {};
}

void MoveItem(Store& store, const S3Path& from, const S3Path& to, bool replace, Outcome& outcome, MoveCount& count,
              bool resume) {
    const auto entry = store.Stat(from);
    if (!entry) throw StoreError(L"it does not exist");
    if (entry->kind == EntryKind::File) {
        outcome.Begin(from.Display(), entry->size);
        ++count.objects;
        if (!store.MoveInPlace(from, to, replace)) {
            store.CopyObject(from, to, outcome.progress);
            // Only now that the copy is there does the original go.
            std::wstring why;
            store.DeleteObjects({from}, [&](const S3Path&, const std::wstring& reason) { why = reason; });
            if (!why.empty()) throw StoreError(L"copied, but the original could not be deleted (" + why + L")");
        }
        ++count.moved;
        return;
    }
    const auto target = store.Stat(to);
    if (!target && store.MoveInPlace(from, to, false)) {
        // One step: whatever the folder holds moved with it.
        ++count.objects;
        ++count.moved;
        return;
    }
    MoveTree(store, from, to, outcome, count, resume);
}

void MoveItems(Store& store, const std::vector<S3Path>& items, const S3Path& dir, Outcome& outcome) {
    for (const S3Path& item : items) {
        if (outcome.Stopped()) return;
        try {
            if (item.IsRoot()) throw StoreError(L"the root of the account cannot be moved");
            if (item.IsBucket()) throw StoreError(L"a bucket cannot be moved into another bucket or folder");
            if (dir.IsRoot()) throw StoreError(L"items are moved into a bucket or a folder, not the root of the account");
            const auto entry = store.Stat(item);
            if (!entry) throw StoreError(L"it does not exist");
            const auto target = store.Stat(dir);
            if (!target || target->kind == EntryKind::File) throw StoreError(L"the target " + Quote(dir) + L" does not exist");
            const S3Path destination = dir.Child(item.Name());
            // Pasted where it was cut: nothing to do.
            if (destination == item) {
                ++outcome.done;
                continue;
            }
            if (entry->kind != EntryKind::File && dir.IsSameOrBelow(item))
                throw StoreError(L"a folder cannot be moved into itself or into one of its own folders");
            const size_t failuresBefore = outcome.failures.size();
            MoveCount count;
            MoveItem(store, item, destination, true, outcome, count);
            if (outcome.failures.size() == failuresBefore && !outcome.cancelled) ++outcome.done;
        } catch (const StoreError& e) {
            outcome.Fail(item.Display(), e.Message());
        }
    }
}

std::wstring DescribeMove(const Outcome& outcome, const MoveCount& count, const S3Path& from, const S3Path& to,
                         const std::wstring& what) {
    std::wstring text;
    if (outcome.cancelled) text = L"The " + what + L" of " + Quote(from) + L" to " + Quote(to) + L" was cancelled.";
    if (!outcome.failures.empty()) {
        if (!text.empty()) text += L" ";
        const size_t n = outcome.failures.size();
        text += std::to_wstring(n) + (n == 1 ? L" item" : L" items") + L" of " + Quote(from) + L" could not be moved to " +
                Quote(to) + L": ";
        for (size_t i = 0; i < n && i < kFailuresShown; ++i) {
            if (i) text += L"; ";
            text += outcome.failures[i];
        }
        if (n > kFailuresShown) text += L"; and " + std::to_wstring(n - kFailuresShown) + L" more";
        text += L".";
    }
    if (count.objects > 1 || count.moved > 0) {
        const size_t rest = count.objects - std::min(count.moved, count.objects);
        text += L" " + std::to_wstring(count.moved) + L" of the " + Objects(count.objects) + L" " +
                (count.moved == 1 ? L"is" : L"are") + L" now under the new name " + Quote(to) + L"; the other " +
                std::to_wstring(rest) + (rest == 1 ? L" is" : L" are") + L" still under " + Quote(from) + L".";
    } else if (outcome.failures.empty()) {
        text += L" Nothing was moved: " + Quote(from) + L" is as it was.";
    }
    if (!text.empty() && text.front() == L' ') text.erase(text.begin());
    return text;
}

bool FinishMove(Store& store, const std::wstring& fromText, const std::wstring& toText, std::wstring* left) {
    const S3Path from = PathFromDisplay(fromText), to = PathFromDisplay(toText);
    if (from.parts.size() < 2 || to.parts.size() < 2) return true;   // not a record this companion writes
    Outcome outcome;
    MoveCount count;
    try {
        if (!store.Stat(from)) return true;   // everything is under the new name
        MoveItem(store, from, to, true, outcome, count, true);
    } catch (const StoreError&) {
        return false;   // the store cannot be reached now: tried again at the next start
    }
    if (!outcome.Ok() && left)
        *left = L"A move that the companion's end cut off could not be finished. " +
                DescribeMove(outcome, count, from, to, L"move");
    return true;
}

}  // namespace tarven::companion
