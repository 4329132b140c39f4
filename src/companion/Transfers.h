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
// Deletes each item, a folder with everything under it, a bucket with its contents.
void DeleteItems(Store& store, const std::vector<S3Path>& items, Outcome& outcome);
// Sets a canned ACL on each item and, for buckets and folders, on everything under them.
void ApplyAcl(Store& store, const std::vector<S3Path>& items, CannedAcl acl, Outcome& outcome);
// Brings a bucket or folder and a PC folder level: whatever is missing or newer on one side is
// copied to the other. Nothing is deleted on either side.
void SynchFolder(Store& store, const S3Path& dir, const std::wstring& pcDir, Outcome& outcome);

}  // namespace tarven::companion
