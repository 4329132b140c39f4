// The drop target of a folder of the extension, or of one item of it: PC files dropped on it
// are uploaded, S3 items of the extension are copied inside S3, and nothing may be dropped on
// the root, where only buckets live.
#pragma once

#include "module/ComObject.h"
#include "module/Common.h"
#include "pidl/PidlManager.h"

#include <oleidl.h>

namespace tarven {

class S3NSEFolder;

class S3DropTarget final : public ComObject<S3DropTarget, IDropTarget> {
public:
    static HRESULT Create(S3DropTarget** out) noexcept;
    // folder: the folder of the drop place (a reference is held); item: the target item
    // relative to it, or null for the folder's background.
    HRESULT _Init(S3NSEFolder* folder, LPCITEMIDLIST item) noexcept;
    // The window the drop target serves (the owner its creator was given): a failure of the
    // work a drop starts is shown owned by it.
    void _SetOwner(HWND owner) noexcept { m_hwndOwner = owner; }

    // What the current drag carries: 0 nothing droppable, 1 PC files, 2 S3 items.
    int DropKind() const noexcept { return m_nDropKind; }

    // The interfaces QueryInterface answers for.
    static const QITAB* InterfaceTable() noexcept;

    IFACEMETHODIMP DragEnter(IDataObject* data, DWORD keys, POINTL point, DWORD* effect) noexcept override;
    IFACEMETHODIMP DragOver(DWORD keys, POINTL point, DWORD* effect) noexcept override;
    IFACEMETHODIMP DragLeave() noexcept override;
    IFACEMETHODIMP Drop(IDataObject* data, DWORD keys, POINTL point, DWORD* effect) noexcept override;

private:
    S3DropTarget() noexcept;
    ~S3DropTarget();
    DWORD GetDropEffect() const noexcept;

    com_ptr<S3NSEFolder> m_pFolder;
    int m_nDropKind = 0;
    HWND m_hwndOwner = nullptr;
    unique_pidl m_pidlTarget;
    CPidlManager m_PidlMgr;
    com_ptr<IDataObject> m_pDataObject;   // the current drag's, from DragEnter to DragLeave or Drop
};

}  // namespace tarven
