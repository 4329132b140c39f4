// The folder operations behind the item context menu: the permanent delete and the six
// pass-through commands whose work and dialogs belong to the companion.
#include "folder/S3NSEFolder.h"

#include "module/Messages.h"
#include "module/ModuleStrings.h"
#include "module/S3Module.h"
#include "pidl/PidlData.h"
#include "resources/resource.h"
#include "trace/Bug.h"
#include "ui/CommandRefusal.h"
#include "pidl/PidlTrace.h"
#include "protocol/RefreshOpenViews.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tarven {

namespace {

// A selected identifier names a child of this folder only when every one of its items is the
// extension's own. The path text skips foreign items and an empty identifier has none, so such
// an identifier would come out as the folder's own path (or its parent's) and a delete would
// remove the folder the user is looking at.
bool NamesOwnChild(const CPidlManager& pm, LPCITEMIDLIST pidl) noexcept {
    if (!pidl || pm.IsEmpty(pidl)) return false;
    for (LPCITEMIDLIST item = pidl; !pm.IsEmpty(item); item = pm.GetNextItem(item))
        if (!pm.IsOwnItem(item)) return false;
    return true;
}

}  // namespace

HRESULT S3NSEFolder::BuildItemRequest(const LPCITEMIDLIST* selection, UINT count, CommandId id,
                                      CommandRequest& request) const {
    wchar_t folderPath[MAX_PATH] = {};
    DWORD folderCount = MAX_PATH;
    // At the root the path is empty; a chain too long for the buffer also leaves it empty, and
    // then every item path fails below before anything is sent.
    m_PidlMgr.GetPath(m_pidl.get(), folderPath, &folderCount);

    request = CommandRequest{};
    request.Id = id;
    request.CurrentDir = MakeS3DirPath(folderPath);
    if (count == 0) return S_OK;
    if (!selection) return E_INVALIDARG;
    for (UINT i = 0; i < count; ++i) {
        if (!NamesOwnChild(m_PidlMgr, selection[i])) return E_INVALIDARG;
        wchar_t itemPath[MAX_PATH] = {};
        DWORD itemCount = MAX_PATH;
        RETURN_IF_FAILED(m_PidlMgr.GetChildPath(m_pidl.get(), selection[i], itemPath, &itemCount));
        ItemRecord item;
        item.Name = MakeS3Path(itemPath);
        request.Items.push_back(std::move(item));
    }
    return S_OK;
}

HRESULT S3NSEFolder::_Standard(const LPCITEMIDLIST* selection, UINT count, CommandId id, HWND owner) try {
    TracePidl(552, 4000, 828, L"S3NSEFolder::_Standard", m_pidl.get());
    CommandRequest request;
    RETURN_IF_FAILED(BuildItemRequest(selection, count, id, request));
    // The companion shows its own dialogs and results, for as long as the user keeps them open;
    // nothing changes in the views here, and nothing of Explorer waits for it.
    RETURN_IF_FAILED(SendCommandInBackgroundShowingRefusal(request, owner, nullptr));
    return S_OK;
}
COM_BARRIER_END

HRESULT S3NSEFolder::_ReadACL(const LPCITEMIDLIST* selection, UINT count, HWND owner) {
    // Its request form names exactly one item; without one the companion would be asked about
    // an empty name.
    if (count == 0) return E_INVALIDARG;
    return _Standard(selection, count, CmdS3ReadACL, owner);
}

HRESULT S3NSEFolder::_SetACL(const LPCITEMIDLIST* selection, UINT count, HWND owner) {
    return _Standard(selection, count, CmdS3WriteACL, owner);
}

HRESULT S3NSEFolder::_ExternalBucket(const LPCITEMIDLIST* selection, UINT count, HWND owner) {
    return _Standard(selection, count, CmdS3ExternalBuckets, owner);
}

HRESULT S3NSEFolder::_Display(const LPCITEMIDLIST* selection, UINT count, HWND owner) {
    return _Standard(selection, count, CmdS3Display, owner);
}

HRESULT S3NSEFolder::_Synchronize(const LPCITEMIDLIST* selection, UINT count, HWND owner) {
    return _Standard(selection, count, CmdSynch, owner);
}

HRESULT S3NSEFolder::_CloudFront(const LPCITEMIDLIST* selection, UINT count, HWND owner) try {
    // Distributions are made for buckets: the command is offered on the buckets at the root (and
    // is passed on from folders inside a bucket), never on the items of a bucket itself.
    if (IsBucket()) {
        ShowMessageBoxOwned(owner, L"Only at Bucket Level", L"Only at Bucket Level", MB_OK);
        return S_OK;
    }
    return _Standard(selection, count, CmdS3CloudFront, owner);
}
COM_BARRIER_END

unique_pidl S3NSEFolder::AbsoluteChild(LPCITEMIDLIST child) const noexcept {
    // The folder's chain may be null (the first root folder), absolute (shell items leading to
    // the root, then our items) or relative to the root (a bound child of the first root
    // folder): only its own items are taken, behind the module's root identifier.
    std::vector<BYTE> own;
    if (m_pidl) {
        for (LPCITEMIDLIST item = m_pidl.get(); !m_PidlMgr.IsEmpty(item);
             item = m_PidlMgr.GetNextItem(item)) {
            if (!m_PidlMgr.IsOwnItem(item)) continue;
            const BYTE* bytes = reinterpret_cast<const BYTE*>(item);
            own.insert(own.end(), bytes, bytes + item->mkid.cb);
        }
    }
    own.insert(own.end(), pidl_layout::kListEndBytes, BYTE{0});
    unique_pidl withChild(m_PidlMgr.Concatenate(reinterpret_cast<LPCITEMIDLIST>(own.data()), child));
    if (!withChild) return nullptr;
    return unique_pidl(m_PidlMgr.Concatenate(Module().Root(), withChild.get()));
}

HRESULT S3NSEFolder::_DoDelete(HWND owner, const LPCITEMIDLIST* selection, UINT count) try {
    TracePidl(552, 4000, 743, L"S3NSEFolder::_DoDelete", m_pidl.get());
    // The menu offers Delete only with a selection, but its verb can be invoked without one.
    // An S3Delete without items would leave the companion to guess what to delete: nothing is
    // asked, nothing is sent.
    if (count == 0) return S_OK;

    // The request is built before the question, so that a selection that cannot be named
    // fails without asking the user to confirm a delete that would not happen.
    CommandRequest request;
    RETURN_IF_FAILED(BuildItemRequest(selection, count, CmdS3Delete, request));

    // The one answer that deletes is OK; Cancel, closing the box, and a box that could not be
    // shown at all (0) delete nothing.
    // The question belongs to the window it was asked from: modal over it, on its monitor.
    if (ShowMessageBoxOwned(owner, L"This Delete operation is permanent,\nAre you sure?", L"Notice",
                            MB_OKCANCEL | MB_ICONWARNING) != IDOK)
        return S_OK;

    // The items are announced once the companion is done, whatever it answered (a refusal has
    // been shown by then): the re-listing of the views shows what really is left. The
    // identifiers are copied now; the selection is the caller's.
    struct Gone {
        std::shared_ptr<ITEMIDLIST> item;
        LONG event;
    };
    auto gone = std::make_shared<std::vector<Gone>>();
    for (UINT i = 0; i < count; ++i) {
        unique_pidl absolute = AbsoluteChild(selection[i]);
        if (!absolute) continue;
        const LONG event = m_PidlMgr.IsContainer(selection[i]) ? SHCNE_RMDIR : SHCNE_DELETE;
        gone->push_back({std::shared_ptr<ITEMIDLIST>(absolute.release(), TaskMemFree{}), event});
    }
    RETURN_IF_FAILED(SendCommandInBackgroundShowingRefusal(request, owner, [gone](const CommandOutcome& outcome) {
        if (FAILED(outcome.hr)) return;
        for (const Gone& item : *gone) SHChangeNotify(item.event, SHCNF_IDLIST | SHCNF_FLUSH, item.item.get(), nullptr);
        SHChangeNotify(SHCNE_UPDATEDIR, SHCNF_IDLIST | SHCNF_FLUSH, Module().Root(), nullptr);
        RefreshOpenViews(nullptr);
    }));
    return S_OK;
}
COM_BARRIER_END

bool S3NSEFolder::_IsViewWindow(HWND window) noexcept {
    if (!window || !IsWindow(window)) return false;
    wchar_t viewClass[64] = {};
    if (LoadModuleString(IDS_VIEWCLASS, viewClass, 64) == 0) return false;
    wchar_t className[64] = {};
    if (GetClassNameW(window, className, 63) == 0) return false;
    return lstrcmpiW(viewClass, className) == 0;
}

}  // namespace tarven
