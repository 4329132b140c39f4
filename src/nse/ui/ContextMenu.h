// The item context menu (IContextMenu) of the extension: the S3 commands for a selection of
// items, or for a folder's background when nothing is selected. Choosing one runs the matching
// folder operation, or asks the extension's view to make a new bucket or folder.
#pragma once

#include "module/ComObject.h"
#include "module/Common.h"
#include "pidl/PidlManager.h"

#include <shobjidl.h>

#include <vector>

namespace tarven {

class S3NSEFolder;

// The command the view window answers by asking for a name and creating a new bucket (at the
// root) or folder (WM_COMMAND, lParam 0).
inline constexpr WORD kNewBucketOrFolderCommand = 711;

// The menu's command offsets (idCmdFirst + offset); IDM_LAST of them are reserved.
enum ContextMenuOffset : UINT {
    IDM_PROPERTIES = 0,
    IDM_NEWBUCKETFOLDER = 1,
    IDM_DELETE = 2,
    IDM_READACL = 3,
    IDM_SETACL = 4,
    IDM_EXTERNALBUCKET = 5,
    IDM_SYNCHRONIZE = 6,
    IDM_CLOUDFRONT = 7,
    IDM_WEBLINK = 8,
    IDM_DISPLAY = 9,
    IDM_LAST = 10,
    // Opening files: offsets after the original range, which stays as it was.
    IDM_OPEN = 11,
    IDM_OPENWITH = 12,
    // The clipboard and renaming.
    IDM_CUT = 13,
    IDM_COPY = 14,
    IDM_PASTE = 15,
    IDM_RENAME = 16,
    // A presigned address of each selected file on the clipboard (files only, where the
    // companion makes links).
    IDM_COPYLINK = 17,
};
// The highest offset the menu uses, and one more: what QueryContextMenu reports.
inline constexpr UINT kMenuLastOffset = IDM_COPYLINK;
inline constexpr UINT kMenuIdCount = kMenuLastOffset + 1;

// The command the view window answers by opening the label edit of its focused, selected entry
// (WM_COMMAND, lParam 0).
inline constexpr WORD kRenameEntryCommand = 712;

class CContextMenu final : public ComObject<CContextMenu, IContextMenu> {
public:
    // Count 0 and one module lock, every field zero; the caller takes the first reference and
    // runs _Init.
    static HRESULT Create(CContextMenu** out) noexcept;

    // folder: the folder whose items the menu serves (a reference is held); owner: the window
    // given to GetUIObjectOf; selection: count identifiers relative to the folder (copied; may
    // be null when count is 0).
    HRESULT _Init(S3NSEFolder* folder, HWND owner, const LPCITEMIDLIST* selection, UINT count) noexcept;

    // The interfaces QueryInterface answers for.
    static const QITAB* InterfaceTable() noexcept;

    // IContextMenu
    IFACEMETHODIMP QueryContextMenu(HMENU menu, UINT position, UINT idCmdFirst, UINT idCmdLast,
                                    UINT flags) noexcept override;
    IFACEMETHODIMP InvokeCommand(CMINVOKECOMMANDINFO* info) noexcept override;
    IFACEMETHODIMP GetCommandString(UINT_PTR offset, UINT kind, UINT* reserved, LPSTR buffer,
                                    UINT size) noexcept override;

private:
    CContextMenu() noexcept;
    ~CContextMenu();

    // Finds the offset a CMINVOKECOMMANDINFO names, by number or by verb; false for an
    // unknown verb.
    static bool FindOffset(const CMINVOKECOMMANDINFO* info, UINT* offset) noexcept;
    HRESULT RunCommand(UINT offset);
    // Every selected item is a file (Open is offered then).
    bool SelectionIsFilesOnly() const noexcept;
    // The items this menu shows for its selection, separators (offset UINT_MAX) included, each
    // with its MF_ state.
    struct ShownItem {
        UINT offset;
        const wchar_t* text;
        UINT state;
    };
    std::vector<ShownItem> ItemsToShow() const;
    void FreeSelection() noexcept;

    com_ptr<S3NSEFolder> m_pFolder;
    HWND m_hwndOwner = nullptr;
    // The window the running command was invoked from (its CMINVOKECOMMANDINFO's hwnd, else
    // the menu's owner): the user's boxes belong to it.
    HWND m_hwndInvoker = nullptr;
    LPITEMIDLIST* m_apidl = nullptr;   // shell-allocated array of shell-allocated copies
    int m_nCount = 0;
    CPidlManager m_PidlMgr;
};

}  // namespace tarven
