// The tree operations every store shares: uploads and downloads of whole folders, copies inside
// the account, recursive deletes and synchronisation, built on the store's single-object calls.
// Each one goes on past a failing item and records it, so the answer can say which items failed;
// nothing already stored is lost on the way.
#pragma once

#include "Store.h"

#include <string>
#include <vector>

namespace tarven::companion {

struct Outcome {
    size_t done = 0;
    std::vector<std::wstring> failures;   // "what: why"
    // What shows the operation and may cancel it (its row of the transfers window, see
    // TransferQueue.h); none for the operations that do not go through the queue (ACLs).
    Progress* progress = nullptr;
    bool cancelled = false;

    // A failure after the user cancelled is the cancel itself, not a fault of the item.
    void Fail(const std::wstring& what, const std::wstring& why) {
        if (Stopped()) return;
        failures.push_back(what + L": " + why);
    }
    // True once the user cancelled: the operation goes no further.
    bool Stopped() {
        if (!cancelled && progress && progress->Cancelled()) cancelled = true;
        return cancelled;
    }
    // Says which item moves next.
    void Begin(const std::wstring& item, uint64_t size) const {
        if (progress) progress->Begin(item, size);
    }
    bool Ok() const noexcept { return failures.empty() && !cancelled; }
    // One sentence for the refusal: how many items failed, and the first few of them.
    std::wstring Describe(const std::wstring& action) const;
};

// Uploads each PC file or folder (a folder with its whole tree, under its own name) into dir.
void UploadPaths(Store& store, const std::vector<std::wstring>& pcPaths, const S3Path& dir, Outcome& outcome);
// Downloads each item into pcDir under its staging name, a folder with its whole tree, replacing
// the empty placeholders the extension made.
void DownloadItems(Store& store, const std::vector<S3Path>& items, const std::wstring& pcDir, Outcome& outcome);
// Copies each item into dir, a folder with its whole tree. A folder is never copied into itself
// or below itself.
void CopyItems(Store& store, const std::vector<S3Path>& items, const S3Path& dir, Outcome& outcome);
// Folder moves copy this many objects at once (each copy is one request the server carries out
// on its side; see bench/README.md for how the bound was chosen).
inline constexpr int kParallelMoves = 32;

// Why name cannot be the new name of an item in folder parent, in a sentence the user reads; empty
// when it can. The rules every store shares: not empty, no "/" or "\\", not "." or "..", and a key
// (the folder's key, "/" and the name, and the "/" of a folder's marker) of at most 1024 bytes of
// UTF-8. A store refuses what it cannot hold on top of these (the directory store: Windows' rules).
std::wstring WhyNotNewName(const S3Path& parent, const std::wstring& name, bool folder);

// What a move did, object by object: how many objects it had to move and how many are under
// the new name now (their sources gone).
struct MoveCount {
    size_t objects = 0;
    size_t moved = 0;
};

// Moves one item to `to` (a new name in its folder, or a place in another folder): in one step
// where the store has one (Store::MoveInPlace), else object by object, each copied and its source
// deleted only once its own copy succeeded, kParallelMoves at once, so that a cancel, a failure
// or a death leaves every object under the old name or the new one (or both), never under
// neither. A folder's move is in the journal meanwhile (see RecordMove), so that the next start
// finishes one a death cut off. replace: a file at `to` is replaced by a file; a folder at `to`
// takes in a folder's content, its files replaced. resume: carrying on after a death, objects whose
// copy is there already (the same size and ETag) are not copied again.
void MoveItem(Store& store, const S3Path& from, const S3Path& to, bool replace, Outcome& outcome, MoveCount& count,
              bool resume = false);
// Moves each item into dir under its own name (Cut, then Paste). An item already in dir stays
// where it is; a folder is never moved into itself or below itself.
void MoveItems(Store& store, const std::vector<S3Path>& items, const S3Path& dir, Outcome& outcome);
// The refusal's sentence for a move that did not end well: what failed, how many objects are under
// the new name, and that the rest are still under the old one. what: "rename" or "move".
std::wstring DescribeMove(const Outcome& outcome, const MoveCount& count, const S3Path& from, const S3Path& to,
                         const std::wstring& what);
// Finishes a folder move (from, to as S3Path::Display writes them) that a companion's death cut
// off: what is still under the old name is copied where its copy is missing or differs, then
// deleted. True when it is over, or when what is left is said in *left; false when the store
// cannot be reached now (the journal keeps the record for the next start).
bool FinishMove(Store& store, const std::wstring& from, const std::wstring& to, std::wstring* left);

// Deletes each item, a folder with everything under it, a bucket with its contents.
void DeleteItems(Store& store, const std::vector<S3Path>& items, Outcome& outcome);
// Sets a canned ACL on each item and, for buckets and folders, on everything under them.
void ApplyAcl(Store& store, const std::vector<S3Path>& items, CannedAcl acl, Outcome& outcome);
// Brings a bucket or folder and a PC folder level: whatever is missing or newer on one side is
// copied to the other. Nothing is deleted on either side.
void SynchFolder(Store& store, const S3Path& dir, const std::wstring& pcDir, Outcome& outcome);

}  // namespace tarven::companion
