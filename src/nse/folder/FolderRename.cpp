// The folder's rename: a file or a folder gets a new name in the same place. The companion does
// the work (a folder's every object on S3), and asks itself when the new name belongs to a file
// already; the views and the shell then hear of the item under its new name.
#include "folder/S3NSEFolder.h"

#include "folder/ItemNames.h"
#include "module/Messages.h"
#include "trace/Bug.h"
#include "protocol/RefreshOpenViews.h"
#include "ui/CommandRefusal.h"

#include <cwchar>
#include <iterator>
#include <string>

namespace tarven {

namespace {

// What the user is told when a rename cannot even be asked for: a box owned by the window the
// rename came from (its top-level window), like Explorer's own.
void Refuse(HWND owner, const std::wstring& why) {
    HWND top = owner && IsWindow(owner) ? GetAncestor(owner, GA_ROOT) : nullptr;
    ShowMessageBoxOwned(top, why.c_str(), L"Rename", MB_OK | MB_ICONWARNING);
}

}  // namespace

IFACEMETHODIMP S3NSEFolder::SetNameOf(HWND owner, PCUITEMID_CHILD pidl, LPCWSTR name, SHGDNF,
                                      PITEMID_CHILD* newPidl) noexcept try {
    if (newPidl) *newPidl = nullptr;
    if (!pidl || !name) return E_INVALIDARG;
    // One item of this folder, the extension's own.
    if (!m_PidlMgr.IsOwnItem(pidl) || !m_PidlMgr.IsEmpty(m_PidlMgr.GetNextItem(pidl))) return E_INVALIDARG;
    // The answer says "cancelled" once the user has been told why: a host shows nothing more.
    const HRESULT told = HRESULT_FROM_WIN32(ERROR_CANCELLED);

    if (m_PidlMgr.GetItemType(pidl) == ItemTypeBucket) {
        Refuse(owner, L"Buckets cannot be renamed: S3 keeps a bucket's name for as long as the bucket exists.");
        return told;
    }
    wchar_t oldName[pidl_layout::kMaxNameUnits + 1] = {};
    RETURN_IF_FAILED(m_PidlMgr.GetItemName(pidl, oldName, std::size(oldName)));
    const std::wstring wanted = name;
    if (wanted == oldName) {
        // Nothing to do, and the caller still gets the item it asked about.
        if (newPidl) {
            *newPidl = reinterpret_cast<PITEMID_CHILD>(m_PidlMgr.Copy(pidl));
            if (!*newPidl) return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    wchar_t folderPath[MAX_PATH] = {};
    DWORD folderCount = MAX_PATH;
    m_PidlMgr.GetPath(m_pidl.get(), folderPath, &folderCount);
    if (const std::wstring why = WhyNameIsRefused(wanted, std::wcslen(folderPath)); !why.empty()) {
        Refuse(owner, why);
        return told;
    }

    CommandRequest request;
    LPCITEMIDLIST selection[1] = {pidl};
    RETURN_IF_FAILED(BuildItemRequest(selection, 1, CmdS3Rename, request));
    request.NewName = wanted;

    // Everything needed afterwards is taken now: the caller's identifier may go while the
    // companion works (the wait serves the window's messages, and a refresh replaces rows).
    const bool container = m_PidlMgr.IsContainer(pidl);
    unique_pidl before = AbsoluteChild(pidl);
    unique_pidl item(m_PidlMgr.Copy(pidl));
    if (!item) return E_OUTOFMEMORY;

    CommandOutcome outcome;
    // A folder of many objects takes as long as the companion needs to move them (it shows
    // its progress and a Cancel): the wait keeps this thread's windows answering.
    RETURN_IF_FAILED(SendCommandShowingRefusal(request, owner, outcome));
    if (!outcome.accepted) return told;   // the companion said why, in a box of its own
    // The name the item has now: the old one when the user chose to keep the file that had the
    // new name. An answer that is no name at all is taken as the name asked for.
    const std::wstring& value = outcome.value;
    std::wstring now = value.empty() || !WhyNameIsRefused(value, std::wcslen(folderPath)).empty() ? wanted : value;
    if (now == oldName) return told;

    unique_pidl renamed(m_PidlMgr.WithName(item.get(), now));
    if (!renamed) return E_OUTOFMEMORY;
    if (unique_pidl after = AbsoluteChild(renamed.get()); after && before)
        SHChangeNotify(container ? SHCNE_RENAMEFOLDER : SHCNE_RENAMEITEM, SHCNF_IDLIST | SHCNF_FLUSH, before.get(),
                       after.get());
    // The other views read their folders again; the calling view shows the new name itself.
    RefreshOpenViews(_IsViewWindow(owner) ? owner : nullptr);
    if (newPidl) *newPidl = reinterpret_cast<PITEMID_CHILD>(renamed.release());
    return S_OK;
}
COM_BARRIER_END

}  // namespace tarven
