// The shell folder Explorer talks to: one object for the "Tarven S3" root (whose children are
// buckets) and one for every bucket or folder opened beneath it.
#pragma once

#include "link/Requests.h"
#include "module/ComObject.h"
#include "module/Common.h"
#include "pidl/PidlManager.h"

#include <shobjidl.h>
#include <shlobj.h>

#include <functional>

namespace tarven {

// _SendItemsInto: an item already lies where it would go, and nothing was sent.
inline constexpr HRESULT kItemsAlreadyThere = S_FALSE;

// GetDisplayNameOf(SHGDN_INFOLDER) of an item whose name is empty.
inline constexpr HRESULT FOLDER_E_EMPTY_NAME = static_cast<HRESULT>(0x80000134);

// True when the item at `path` already lies directly in the folder at `folderPath` (or is that
// folder): dropping it there would copy it onto itself.
bool IsDirectChildPath(const std::wstring& path, const std::wstring& folderPath, wchar_t separator);

class S3NSEFolder final : public ComObject<S3NSEFolder, IShellFolder, IPersistFolder2, IQueryInfo> {
public:
    // Count 0 and one module lock, chain null; the caller takes the first reference.
    static HRESULT Create(S3NSEFolder** out) noexcept;

    // The folder's own chain: null for the first root folder, the absolute identifier for a
    // folder initialised later, the parent's chain plus the child's identifier for a bound child.
    // A chain that holds none of the extension's own items is the root.
    LPCITEMIDLIST Chain() const noexcept { return m_pidl.get(); }
    // The folder itself is a bucket (not the root, and its last item has the bucket type).
    bool IsBucket() const noexcept;

    // ---- folder operations (the item context menu runs them)
    // A pass-through command: the companion shows its own dialogs and results, in the
    // background; `owner` owns a refusal.
    HRESULT _Standard(const LPCITEMIDLIST* selection, UINT count, CommandId id, HWND owner = nullptr);
    HRESULT _ReadACL(const LPCITEMIDLIST* selection, UINT count, HWND owner = nullptr);
    HRESULT _SetACL(const LPCITEMIDLIST* selection, UINT count, HWND owner = nullptr);
    HRESULT _ExternalBucket(const LPCITEMIDLIST* selection, UINT count, HWND owner = nullptr);
    HRESULT _Display(const LPCITEMIDLIST* selection, UINT count, HWND owner = nullptr);
    HRESULT _Synchronize(const LPCITEMIDLIST* selection, UINT count, HWND owner = nullptr);
    HRESULT _CloudFront(const LPCITEMIDLIST* selection, UINT count, HWND owner = nullptr);
    HRESULT _DoDelete(HWND owner, const LPCITEMIDLIST* selection, UINT count);
    // Each selected file: the companion makes a local copy (and uploads it again when its
    // program saves it), which is then opened with the program registered for its type, or with
    // the one the user picks (chooseProgram, or a type that has none). In the background.
    HRESULT _Open(HWND owner, const LPCITEMIDLIST* selection, UINT count, bool chooseProgram);
    // The companion's properties window of the selection (of the folder itself when nothing is
    // selected), and links of the selected files on the clipboard; both in the background,
    // owned by the top-level window of `owner` (FolderProperties.cpp).
    HRESULT _Properties(HWND owner, const LPCITEMIDLIST* selection, UINT count);
    HRESULT _CopyLink(HWND owner, const LPCITEMIDLIST* selection, UINT count);
    // Whether the companion makes links for this account (not on a directory store, nor with a
    // companion that predates them). Asked anew each time, on a thread of the extension's own
    // and for a second at most, so that a menu never waits long and never serves messages.
    static bool _CompanionMakesLinks() noexcept;
    // A read stream over the local copy of one file of this folder, made first when needed.
    HRESULT _OpenStream(LPCITEMIDLIST item, IStream** out);
    // ---- drop operations (the drop target runs them once it has the dropped data)
    // kind 1: PC files (CF_HDROP), uploaded; kind 2: the extension's own items, copied in S3.
    // The drops read what they need on the calling thread and send the request; the companion's
    // answer is awaited in the background (a failure then is shown owned by `owner`), and the
    // views are told afterwards. A code is returned for what fails before anything is sent.
    HRESULT _DoDrop(IDataObject* data, DWORD effect, LPCITEMIDLIST target, int kind, HWND owner = nullptr);
    HRESULT _DoDrop_HDROP(HGLOBAL block, DWORD effect, LPCITEMIDLIST target, HWND owner = nullptr);
    HRESULT _DoDrop_NSEDRAGDROP(HGLOBAL block, DWORD effect, LPCITEMIDLIST target, HWND owner = nullptr);
    // The extension's own items of the block, sent into `target` (null: this folder) as a copy
    // (CmdS3ToS3) or a move (CmdS3Move); `after` runs on the background thread once the
    // companion has answered, with whether it carried the command out. kItemsAlreadyThere, with
    // nothing sent, when an item lies in `target` already.
    HRESULT _SendItemsInto(HGLOBAL block, LPCITEMIDLIST target, HWND owner, CommandId id,
                           std::function<void(bool accepted)> after);

    // ---- the clipboard
    // The selection onto the clipboard, as a drag would carry it, with the effect a paste is
    // asked to have (move for a cut, copy otherwise).
    HRESULT _CopyToClipboard(HWND owner, const LPCITEMIDLIST* selection, UINT count, bool cut);
    // What the clipboard holds, into `target` (a bucket or folder of this folder; null: this
    // folder itself): PC files are uploaded, the extension's items copied, or moved after a cut.
    HRESULT _Paste(HWND owner, LPCITEMIDLIST target);

    // True when the window is one of the extension's view windows.
    static bool _IsViewWindow(HWND window) noexcept;

    // The interfaces QueryInterface answers for.
    static const QITAB* InterfaceTable() noexcept;

    // IShellFolder
    IFACEMETHODIMP ParseDisplayName(HWND owner, IBindCtx* bindContext, LPWSTR displayName,
                                    ULONG* eaten, PIDLIST_RELATIVE* pidl,
                                    ULONG* attributes) noexcept override;
    IFACEMETHODIMP EnumObjects(HWND owner, SHCONTF flags, IEnumIDList** out) noexcept override;
    IFACEMETHODIMP BindToObject(PCUIDLIST_RELATIVE pidl, IBindCtx* bindContext, REFIID riid,
                                void** ppv) noexcept override;
    IFACEMETHODIMP BindToStorage(PCUIDLIST_RELATIVE pidl, IBindCtx* bindContext, REFIID riid,
                                 void** ppv) noexcept override;
    IFACEMETHODIMP CompareIDs(LPARAM lParam, PCUIDLIST_RELATIVE pidl1,
                              PCUIDLIST_RELATIVE pidl2) noexcept override;
    IFACEMETHODIMP CreateViewObject(HWND owner, REFIID riid, void** ppv) noexcept override;
    IFACEMETHODIMP GetAttributesOf(UINT count, PCUITEMID_CHILD_ARRAY pidls,
                                   SFGAOF* attributes) noexcept override;
    IFACEMETHODIMP GetUIObjectOf(HWND owner, UINT count, PCUITEMID_CHILD_ARRAY pidls, REFIID riid,
                                 UINT* reserved, void** ppv) noexcept override;
    IFACEMETHODIMP GetDisplayNameOf(PCUITEMID_CHILD pidl, SHGDNF flags,
                                    STRRET* name) noexcept override;
    IFACEMETHODIMP SetNameOf(HWND owner, PCUITEMID_CHILD pidl, LPCWSTR name, SHGDNF flags,
                             PITEMID_CHILD* newPidl) noexcept override;

    // IPersist, IPersistFolder, IPersistFolder2
    IFACEMETHODIMP GetClassID(CLSID* clsid) noexcept override;
    IFACEMETHODIMP Initialize(PCIDLIST_ABSOLUTE pidl) noexcept override;
    // The folder's absolute identifier, a new copy from the shell allocator: the module's root
    // identifier followed by the chain when the chain is null or relative (the first root folder
    // and the children bound from it), the chain itself when it came from Initialize (or from a
    // parent that was initialised with one). E_FAIL while no root identifier is known.
    IFACEMETHODIMP GetCurFolder(PIDLIST_ABSOLUTE* pidl) noexcept override;

    // IQueryInfo
    IFACEMETHODIMP GetInfoTip(DWORD flags, LPWSTR* tip) noexcept override;
    IFACEMETHODIMP GetInfoFlags(DWORD* flags) noexcept override;

private:
    S3NSEFolder() noexcept;
    ~S3NSEFolder();

public:
    // The comparison value of CompareIDs for one column and direction, from the identifiers
    // alone: a view's listing thread sorts its rows with it before the window thread shows them.
    static int Compare(USHORT column, bool ascending, LPCITEMIDLIST pidl1, LPCITEMIDLIST pidl2);

private:
    // The request of a pass-through command or a delete for the selection; fails (and nothing
    // may be sent) when an item's path cannot be built.
    HRESULT BuildItemRequest(const LPCITEMIDLIST* selection, UINT count, CommandId id,
                             CommandRequest& request) const;
    // The module's root identifier, then the extension's own items of this folder's chain,
    // then `child`: the absolute identifier the shell knows the child by.
    unique_pidl AbsoluteChild(LPCITEMIDLIST child) const noexcept;

    CPidlManager m_PidlMgr;
    unique_pidl m_pidl;
};

}  // namespace tarven
