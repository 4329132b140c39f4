// The drop target the view registers on its list. Over the row of a bucket or folder the drop goes
// into that bucket or folder, and the row is marked as the drop place while the pointer is over
// it; over a file's row or empty space the drop goes into the folder the view shows. Either way
// the work, and the effect offered, are those of the folder's own drop targets (the folder's for
// its background, GetUIObjectOf's for a row), so both follow one set of rules.
#pragma once

#include "module/ComObject.h"
#include "module/Common.h"

#include <oleidl.h>

namespace tarven {

class S3ShellView;

class ViewDropTarget final : public ComObject<ViewDropTarget, IDropTarget> {
public:
    // background: the drop target of the view's folder (a reference is held).
    static HRESULT Create(S3ShellView* view, IDropTarget* background, ViewDropTarget** out) noexcept;
    // The view's window is going: no row is looked at any more, and no drag goes on.
    void Detach() noexcept;

    // The interfaces QueryInterface answers for.
    static const QITAB* InterfaceTable() noexcept;

    IFACEMETHODIMP DragEnter(IDataObject* data, DWORD keys, POINTL point, DWORD* effect) noexcept override;
    IFACEMETHODIMP DragOver(DWORD keys, POINTL point, DWORD* effect) noexcept override;
    IFACEMETHODIMP DragLeave() noexcept override;
    IFACEMETHODIMP Drop(IDataObject* data, DWORD keys, POINTL point, DWORD* effect) noexcept override;

private:
    ViewDropTarget(S3ShellView* view, IDropTarget* background) noexcept;
    ~ViewDropTarget();

    // The row that takes a drop at the point (a bucket's or folder's), or -1 for the background.
    int DropRowAt(POINTL point) const noexcept;
    // Makes `row`'s target the current one, leaving the previous one and entering the new one
    // when they differ. Its DragEnter's answer (the new effect) goes to `effect`.
    HRESULT Retarget(int row, DWORD keys, POINTL point, DWORD* effect);
    void Leave() noexcept;

    S3ShellView* m_pView;               // not held: the view detaches this before it goes
    com_ptr<IDropTarget> m_pBackground;
    com_ptr<IDropTarget> m_pCurrent;    // the target the drag is over now, entered
    int m_nRow = -1;                    // its row, -1 for the background
    com_ptr<IDataObject> m_pData;       // the current drag's data, for entering the next target
};

}  // namespace tarven
