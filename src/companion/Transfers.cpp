/*
 * Moves items between PC folders and a Store, copies and deletes them there, sets their ACLs and
 * synchronises both sides, noting the results in an Outcome. Each operation looks an item up
 * first, and for a folder it lists the whole tree and then works through that list. A StoreError
 * is caught at the item or entry it belongs to and becomes a failure text, so the remaining
 * entries still get their turn. Begin and outcome.progress carry the name and figures of the
 * current file to whoever shows them. Apart from the ACL change, the operations ask Stopped
 * between steps and return early, keeping what is already done.
 */
#include "Transfers.h"

#include "Names.h"

#include <windows.h>
#include <shlobj.h>

#include <map>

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
