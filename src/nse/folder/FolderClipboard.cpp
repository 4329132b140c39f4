// The folder's clipboard: Copy and Cut put a selection on the clipboard in the form a drag
// carries it, Paste takes what the clipboard holds into a bucket or folder. PC files are
// uploaded, the extension's own items copied inside S3, or moved after a Cut; the companion
// removes a moved item from its old place only once it is whole in the new one.
#include "folder/S3NSEFolder.h"

#include "module/Messages.h"
#include "module/S3Module.h"
#include "trace/Bug.h"
#include "transfer/S3DataObject.h"
#include "protocol/RefreshOpenViews.h"

#include <shlobj.h>

#include <memory>
#include <vector>

namespace tarven {

namespace {

CLIPFORMAT PreferredDropEffectFormat() noexcept {
    return static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CFSTR_PREFERREDDROPEFFECT));
}

// The effect the clipboard's data asks a paste for: a move after a Cut, a copy otherwise.
DWORD PreferredEffect(IDataObject* data) noexcept {
    FORMATETC format{PreferredDropEffectFormat(), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    if (FAILED(data->GetData(&format, &medium))) return DROPEFFECT_COPY;
    DWORD effect = DROPEFFECT_COPY;
    if (medium.tymed == TYMED_HGLOBAL && medium.hGlobal && GlobalSize(medium.hGlobal) >= sizeof(DWORD)) {
        if (const void* bytes = GlobalLock(medium.hGlobal)) {
            effect = *static_cast<const DWORD*>(bytes);
            GlobalUnlock(medium.hGlobal);
        }
    }
    ReleaseStgMedium(&medium);
    return (effect & DROPEFFECT_MOVE) ? DROPEFFECT_MOVE : DROPEFFECT_COPY;
}

std::vector<BYTE> BlockBytes(HGLOBAL block) {
    std::vector<BYTE> bytes;
    if (const void* p = block ? GlobalLock(block) : nullptr) {
        bytes.assign(static_cast<const BYTE*>(p), static_cast<const BYTE*>(p) + GlobalSize(block));
        GlobalUnlock(block);
    }
    return bytes;
}

// Empties the clipboard when it still offers exactly these items: the moved items are gone
// from where it says they are. Anything put on it meanwhile stays.
void EmptyClipboardIfItHolds(const std::vector<BYTE>& items) noexcept try {
    if (items.empty() || !OpenClipboard(nullptr)) return;
    const HANDLE held = GetClipboardData(Module().m_cfNSEDragDrop);
    if (held && BlockBytes(held) == items) EmptyClipboard();
    CloseClipboard();
} catch (...) {
    CloseClipboard();
}

}  // namespace

HRESULT S3NSEFolder::_CopyToClipboard(HWND owner, const LPCITEMIDLIST* selection, UINT count, bool cut) try {
    if (count == 0) return S_OK;
    if (!selection) return E_INVALIDARG;
    com_ptr<IDataObject> data;
    RETURN_IF_FAILED(GetUIObjectOf(owner, count, const_cast<PCUITEMID_CHILD_ARRAY>(selection), IID_IDataObject,
                                   nullptr, data.put_void()));
    if (!data) return E_FAIL;

    unique_hglobal effect(GlobalAlloc(GMEM_MOVEABLE, sizeof(DWORD)));
    if (!effect) return E_OUTOFMEMORY;
    if (void* bytes = GlobalLock(effect.get())) {
        *static_cast<DWORD*>(bytes) = cut ? DROPEFFECT_MOVE : (DROPEFFECT_COPY | DROPEFFECT_LINK);
        GlobalUnlock(effect.get());
    }
    FORMATETC format{PreferredDropEffectFormat(), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = effect.get();
    RETURN_IF_FAILED(data->SetData(&format, &medium, TRUE));
    effect.release();   // the data object's now

    // The clipboard holds the object; its file list is made whole (downloaded) only when a
    // taker asks for it.
    return OleSetClipboard(data.get());
}
COM_BARRIER_END

HRESULT S3NSEFolder::_Paste(HWND owner, LPCITEMIDLIST target) try {
    com_ptr<IDataObject> data;
    if (FAILED(OleGetClipboard(data.put())) || !data) return S_FALSE;

    FORMATETC own = PrivateFormat();
    FORMATETC files = FileListFormat();
    const int kind = data->QueryGetData(&own) == S_OK ? 2 : data->QueryGetData(&files) == S_OK ? 1 : 0;
    if (kind == 0) return S_FALSE;

    // Only buckets live at the root: nothing is pasted there.
    unique_pidl destination(m_PidlMgr.Concatenate(m_pidl.get(), target));
    if (!destination || m_PidlMgr.IsRoot(destination.get())) {
        ShowMessageBoxOwned(owner, L"Files and folders can be pasted into a bucket or a folder, not here.",
                            L"Paste", MB_OK | MB_ICONINFORMATION);
        return S_OK;
    }

    if (kind == 1) return _DoDrop(data.get(), DROPEFFECT_COPY, target, kind, owner);

    // The extension's items: copied, or after a Cut moved; once moved, the clipboard no longer
    // offers them (as Explorer empties it after a move) unless something else was put on it
    // meanwhile.
    const bool move = PreferredEffect(data.get()) == DROPEFFECT_MOVE;
    STGMEDIUM medium{};
    if (FAILED(data->GetData(&own, &medium))) return E_INVALIDARG;
    HRESULT hr = E_INVALIDARG;
    if (medium.tymed == TYMED_HGLOBAL && medium.hGlobal) {
        std::function<void(bool)> after;
        if (move) {
            auto moved = std::make_shared<std::vector<BYTE>>(BlockBytes(medium.hGlobal));
            after = [moved](bool accepted) {
                SHChangeNotify(SHCNE_UPDATEDIR, SHCNF_IDLIST | SHCNF_FLUSH, Module().Root(), nullptr);
                RefreshOpenViews(nullptr);
                if (accepted) EmptyClipboardIfItHolds(*moved);
            };
        }
        hr = _SendItemsInto(medium.hGlobal, target, owner, move ? CmdS3Move : CmdS3ToS3, std::move(after));
    }
    ReleaseStgMedium(&medium);
    // Pasted where the items already are: there is nothing to copy or move, and nothing went wrong.
    return hr == kItemsAlreadyThere ? S_OK : hr;
}
COM_BARRIER_END

}  // namespace tarven
