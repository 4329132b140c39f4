// The folder's drop operations: PC files dropped on a folder are uploaded, S3 items of the
// extension dropped on another folder are copied inside S3. Both only ask the companion.
#include "folder/S3NSEFolder.h"

#include "link/Background.h"
#include "module/S3Module.h"
#include "pidl/PidlData.h"
#include "trace/Bug.h"
#include "transfer/S3DataObject.h"
#include "transfer/TransferBlock.h"
#include "ui/CommandRefusal.h"
#include "pidl/PidlTrace.h"
#include "protocol/RefreshOpenViews.h"

#include <shellapi.h>

#include <memory>
#include <vector>

namespace tarven {

namespace {

// Unlocks a global block on every way out.
class GlobalLockGuard {
public:
    explicit GlobalLockGuard(HGLOBAL block) noexcept : m_block(block), m_bytes(GlobalLock(block)) {}
    ~GlobalLockGuard() {
        if (m_bytes) GlobalUnlock(m_block);
    }
    const BYTE* Bytes() const noexcept { return static_cast<const BYTE*>(m_bytes); }

private:
    HGLOBAL m_block;
    void* m_bytes;
};

// The list's own items behind the module's root identifier: the absolute identifier the shell
// knows the item by, whatever chain the list was taken from.
unique_pidl OwnItemsBehindRoot(const CPidlManager& pidls, LPCITEMIDLIST list) {
    std::vector<BYTE> own;
    for (LPCITEMIDLIST item = list; item && !pidls.IsEmpty(item); item = pidls.GetNextItem(item)) {
        if (!pidls.IsOwnItem(item)) continue;
        const BYTE* bytes = reinterpret_cast<const BYTE*>(item);
        own.insert(own.end(), bytes, bytes + item->mkid.cb);
    }
    if (own.empty()) return nullptr;
    own.insert(own.end(), pidl_layout::kListEndBytes, BYTE{0});
    return unique_pidl(pidls.Concatenate(Module().Root(), reinterpret_cast<LPCITEMIDLIST>(own.data())));
}

}  // namespace

bool IsDirectChildPath(const std::wstring& path, const std::wstring& folderPath, wchar_t separator) {
    if (path.compare(0, folderPath.size(), folderPath) != 0 || path.size() < folderPath.size()) return false;
    if (path.size() == folderPath.size()) return true;
    // "b/docsX" begins with "b/docs" but is its sibling, not its child.
    if (path[folderPath.size()] != separator) return false;
    return path.find(separator, folderPath.size() + 1) == std::wstring::npos;
}

HRESULT S3NSEFolder::_DoDrop(IDataObject* data, DWORD effect, LPCITEMIDLIST target, int kind, HWND owner) try {
    if (!data) return E_POINTER;
    FORMATETC format = kind == 2 ? PrivateFormat() : FileListFormat();
    if (kind != 1 && kind != 2) return E_INVALIDARG;
    STGMEDIUM medium{};
    if (FAILED(data->GetData(&format, &medium))) return E_INVALIDARG;
    HRESULT hr = E_INVALIDARG;
    if (medium.tymed == TYMED_HGLOBAL && medium.hGlobal)
        hr = kind == 2 ? _DoDrop_NSEDRAGDROP(medium.hGlobal, effect, target, owner)
                       : _DoDrop_HDROP(medium.hGlobal, effect, target, owner);
    ReleaseStgMedium(&medium);
    return hr;
}
COM_BARRIER_END

HRESULT S3NSEFolder::_DoDrop_HDROP(HGLOBAL block, DWORD, LPCITEMIDLIST target, HWND owner) try {
    if (!block) return E_POINTER;
    wchar_t destination[MAX_PATH] = {};
    DWORD count = MAX_PATH;
    // Nothing can be uploaded outside a bucket: the root's background has no path.
    RETURN_IF_FAILED(m_PidlMgr.GetChildPath(m_pidl.get(), target, destination, &count));

    CommandRequest request;
    {
        // The block may come from another process: its paths are read within its size only
        // (DragQueryFileW follows the block's own offset and terminators wherever they point).
        GlobalLockGuard lock(block);
        if (!lock.Bytes()) return E_OUTOFMEMORY;
        std::vector<std::wstring> paths;
        RETURN_IF_FAILED(ReadFileList(lock.Bytes(), GlobalSize(block), paths));
        if (paths.empty()) return E_FAIL;
        for (std::wstring& path : paths) {
            // Each path at its full length: a path cut to 260 units would name another file.
            ItemRecord item;
            item.Name = std::move(path);
            request.Items.push_back(std::move(item));
        }
    }
    request.Id = CmdPCToS3;
    request.CurrentDir = destination;
    // The upload runs as long as the files take; the drop returns once the companion has the
    // request, and the views are told when it is done (a refusal has been shown by then).
    RETURN_IF_FAILED(SendCommandInBackgroundShowingRefusal(request, owner, [](const CommandOutcome& outcome) {
        if (FAILED(outcome.hr)) return;
        SHChangeNotify(SHCNE_UPDATEDIR, SHCNF_IDLIST | SHCNF_FLUSH, Module().Root(), nullptr);
        RefreshOpenViews(nullptr);
    }));
    return S_OK;
}
COM_BARRIER_END

HRESULT S3NSEFolder::_DoDrop_NSEDRAGDROP(HGLOBAL block, DWORD, LPCITEMIDLIST target, HWND owner) try {
    TracePidl(102, 4000, 1046, L"S3NSEFolder::_DoDrop_NSEDRAGDROP", m_pidl.get());
    TracePidl(102, 4000, 1047, L"S3NSEFolder::_DoDrop_NSEDRAGDROP", target);
    // Dropped where the items already are: the drop fails, as it always has.
    const HRESULT hr = _SendItemsInto(block, target, owner, CmdS3ToS3, nullptr);
    return hr == kItemsAlreadyThere ? E_FAIL : hr;
}
COM_BARRIER_END

HRESULT S3NSEFolder::_SendItemsInto(HGLOBAL block, LPCITEMIDLIST target, HWND owner, CommandId id,
                                    std::function<void(bool)> after) try {
    if (!block) return E_POINTER;

    unique_pidl destinationChain(m_PidlMgr.Concatenate(m_pidl.get(), target));
    wchar_t destination[MAX_PATH] = {};
    DWORD count = MAX_PATH;
    RETURN_IF_FAILED(m_PidlMgr.GetPath(destinationChain.get(), destination, &count));

    // The block may come from another process: every list is checked against the block's size
    // before anything of it is read.
    std::vector<LPCITEMIDLIST> lists;
    CommandRequest request;
    {
        GlobalLockGuard lock(block);
        if (!lock.Bytes()) return E_OUTOFMEMORY;
        RETURN_IF_FAILED(SplitIdentifierBlock(lock.Bytes(), GlobalSize(block), lists));
        // A drag always carries at least one item; an empty block asks for nothing.
        if (lists.empty()) return E_INVALIDARG;
        request.Id = id;
        request.CurrentDir = MakeS3DirPath(destination);
        for (LPCITEMIDLIST list : lists) {
            TracePidl(154, 4000, 1062, L"S3NSEFolder::_DoDrop_NSEDRAGDROP", list);
            wchar_t source[MAX_PATH] = {};
            DWORD sourceCount = MAX_PATH;
            RETURN_IF_FAILED(m_PidlMgr.GetPath(list, source, &sourceCount));
            // A list without any item of the extension (or the root itself) names no S3 item:
            // its path would be the account's root, and the companion would be asked to copy
            // the whole account.
            if (source[0] == L'\0') return E_INVALIDARG;
            // Dropped where it already is: nothing is copied, for any item.
            if (IsDirectChildPath(source, destination, L'/')) return kItemsAlreadyThere;
            ItemRecord item;
            item.Name = MakeS3Path(source);
            request.Items.push_back(std::move(item));
        }
    }

    // What is announced once the work is done: the folders in their new place, and after a move
    // every item gone from its old one. Copies of the identifiers, taken now: the block belongs
    // to the drop place and goes when Drop returns.
    struct Announcement {
        std::shared_ptr<ITEMIDLIST> destination;
        std::vector<std::shared_ptr<ITEMIDLIST>> folders;
        std::vector<std::pair<std::shared_ptr<ITEMIDLIST>, LONG>> gone;
    };
    auto announce = std::make_shared<Announcement>();
    {
        GlobalLockGuard lock(block);
        if (!lock.Bytes()) return E_OUTOFMEMORY;
        lists.clear();
        RETURN_IF_FAILED(SplitIdentifierBlock(lock.Bytes(), GlobalSize(block), lists));
        if (unique_pidl absoluteDestination = AbsoluteChild(target)) {
            announce->destination.reset(absoluteDestination.release(), TaskMemFree{});
            for (LPCITEMIDLIST list : lists) {
                if (id == CmdS3Move) {
                    if (unique_pidl old = OwnItemsBehindRoot(m_PidlMgr, list))
                        announce->gone.emplace_back(std::shared_ptr<ITEMIDLIST>(old.release(), TaskMemFree{}),
                                                    m_PidlMgr.IsContainer(list) ? SHCNE_RMDIR : SHCNE_DELETE);
                }
                if (!m_PidlMgr.IsContainer(list)) continue;
                LPITEMIDLIST copy = m_PidlMgr.Copy(list);
                if (!copy) return E_OUTOFMEMORY;
                announce->folders.emplace_back(copy, TaskMemFree{});
            }
        }
    }
    RETURN_IF_FAILED(SendCommandInBackgroundShowingRefusal(request, owner, [announce, after](const CommandOutcome& outcome) {
        if (FAILED(outcome.hr)) return;
        if (announce->destination) {
            const CPidlManager pidls;
            for (const auto& folder : announce->folders) pidls.NotifyFolderCreated(announce->destination.get(), folder.get());
            for (const auto& [item, event] : announce->gone) SHChangeNotify(event, SHCNF_IDLIST | SHCNF_FLUSH, item.get(), nullptr);
        }
        if (after) after(outcome.accepted);
    }));
    return S_OK;
}
COM_BARRIER_END

}  // namespace tarven
