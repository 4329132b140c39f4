// The view Explorer shows in its right-hand pane for every folder of the extension: a child
// window of the class "TarvenViewClass" holding a report list of the folder's items, with the
// menu it merges into Explorer's menu bar, the item context menu, the new bucket or folder
// command and the drag of items out of the list.
//
// The implementation is spread over five files: S3ShellView.cpp (object, IShellView, window and
// message map), S3ShellViewList.cpp (the list), S3ShellViewMenus.cpp (activation, menus, context
// menu, new folder), S3ShellViewDrag.cpp (drag start and the tree drop handler) and
// S3ShellViewKeys.cpp (the keyboard in the list); ViewDropTarget.cpp holds the list's drop target
// and the list's sort is EntrySort.cpp. The list is an owner-data list: the view keeps the rows
// (m_entries) and the list asks for what it shows, so every "identifier of row i" is EntryPidl(i).
#pragma once

#include "module/ComObject.h"
#include "module/Common.h"
#include "pidl/PidlManager.h"
#include "view/ViewListing.h"

#include <commctrl.h>
#include <shobjidl.h>
#include <shlobj.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <vector>

namespace tarven {

class ViewDropTarget;


// The list control's child identifier inside the view window.
inline constexpr int kViewListId = 123;
// WM_COMMAND identifiers the view window answers.
inline constexpr WORD kViewRefreshCommand = 710;     // re-list the folder
inline constexpr WORD kViewNewFolderCommand = 711;   // new bucket or folder
inline constexpr WORD kViewRenameCommand = 712;      // label edit of the focused entry
// Posted to the view window by its listing when rows are ready (no parameters).
inline constexpr UINT kViewListingMessage = WM_APP + 0x154;
// Posted to the view window when a new folder's request is done; wParam 1 when it was made.
inline constexpr UINT kViewFolderMadeMessage = WM_APP + 0x155;
// Posted to the view window by its own label edit once an entry has been renamed.
inline constexpr UINT kViewRenamedMessage = WM_APP + 0x156;
// The item the view appends to Explorer's Help popup (it has no action of its own).
inline constexpr UINT kViewAboutCommand = 1794;
// The context menu's command identifiers lie in this range.
inline constexpr UINT kViewFirstMenuCommand = 1;
inline constexpr UINT kViewLastMenuCommand = 100;
// The columns the view can show (Name, Type, Size, Date modified: the folder's column codes) and
// the commands of the header's menu that shows or hides them.
inline constexpr USHORT kViewColumnCodes = 4;
inline constexpr UINT kColumnMenuFirst = 200;

class S3ShellView final : public ComObject<S3ShellView, IShellView, INameSpaceTreeControlDropHandler> {
public:
    // Count 0 and one module lock, no folder; the caller takes the first reference.
    static HRESULT Create(S3ShellView** out) noexcept;
    // The class table's creation function: a view without a folder (it cannot make its window),
    // aggregated when `outer` is given.
    static HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) noexcept;

    // Called by the folder right after creating the view, with the folder's own chain.
    HRESULT _Init(IShellFolder* folder, LPCITEMIDLIST folderChain) noexcept;

    // IUnknown, delegating to the controlling object: the outer one when aggregated, else the
    // inner IUnknown, which keeps the base's count.
    IFACEMETHODIMP QueryInterface(REFIID riid, void** ppv) noexcept override;
    IFACEMETHODIMP_(ULONG) AddRef() noexcept override;
    IFACEMETHODIMP_(ULONG) Release() noexcept override;

    // The interfaces the inner QueryInterface answers for besides IUnknown.
    static const QITAB* InterfaceTable() noexcept;

    // IOleWindow
    IFACEMETHODIMP GetWindow(HWND* window) noexcept override;
    IFACEMETHODIMP ContextSensitiveHelp(BOOL enterMode) noexcept override;
    // IShellView
    IFACEMETHODIMP TranslateAccelerator(MSG* msg) noexcept override;
    IFACEMETHODIMP EnableModeless(BOOL enable) noexcept override;
    IFACEMETHODIMP UIActivate(UINT state) noexcept override;
    IFACEMETHODIMP Refresh() noexcept override;
    IFACEMETHODIMP CreateViewWindow(IShellView* previous, LPCFOLDERSETTINGS settings,
                                    IShellBrowser* browser, RECT* rect, HWND* window) noexcept override;
    IFACEMETHODIMP DestroyViewWindow() noexcept override;
    IFACEMETHODIMP GetCurrentInfo(LPFOLDERSETTINGS settings) noexcept override;
    IFACEMETHODIMP AddPropertySheetPages(DWORD reserved, LPFNSVADDPROPSHEETPAGE addPage,
                                         LPARAM lParam) noexcept override;
    IFACEMETHODIMP SaveViewState() noexcept override;
    IFACEMETHODIMP SelectItem(PCUITEMID_CHILD pidl, SVSIF flags) noexcept override;
    IFACEMETHODIMP GetItemObject(UINT item, REFIID riid, void** ppv) noexcept override;

    // INameSpaceTreeControlDropHandler: diagnostics only
    IFACEMETHODIMP OnDragEnter(IShellItem* over, IShellItemArray* items, BOOL outsideSource,
                               DWORD keyState, DWORD* effect) noexcept override;
    IFACEMETHODIMP OnDragOver(IShellItem* over, IShellItemArray* items, DWORD keyState,
                              DWORD* effect) noexcept override;
    IFACEMETHODIMP OnDragPosition(IShellItem* over, IShellItemArray* items, int newIndex,
                                  int oldIndex) noexcept override;
    IFACEMETHODIMP OnDrop(IShellItem* over, IShellItemArray* items, int position, DWORD keyState,
                          DWORD* effect) noexcept override;
    IFACEMETHODIMP OnDropPosition(IShellItem* over, IShellItemArray* items, int newIndex,
                                  int oldIndex) noexcept override;
    IFACEMETHODIMP OnDragLeave(IShellItem* over) noexcept override;

    // ---- what the tests look at
    HWND ListWindow() const noexcept { return m_hwndList; }
    UINT UIState() const noexcept { return m_uState; }
    HMENU MergedMenu() const noexcept { return m_hMenu; }
    USHORT SortColumn() const noexcept { return m_nSortColumn; }
    // The shown columns: the folder's column code and the width of each, in header order.
    struct ViewColumn {
        USHORT code;
        int width;
        bool operator==(const ViewColumn&) const = default;
    };
    // The shown columns with the widths the user gave them.
    std::vector<ViewColumn> CurrentColumns() const;
    // Shows a hidden column (at the end) or hides a shown one; Name always stays. The header's
    // menu of columns does this.
    void ToggleColumn(USHORT code);
    BOOL SortAscending() const noexcept { return m_bSortAscending; }
    DWORD ListStyle() const noexcept { return m_dwListStyle; }
    // The identifier of the list's row `index` (what EntryPidl gives the view's own code).
    LPCITEMIDLIST EntryAt(int index) const noexcept { return EntryPidl(index); }
    // What is registered on the list for drops (null without a window).
    IDropTarget* ListDropTarget() const noexcept;
    // Whether the folder is still being read (rows may still come or change).
    bool IsListing() const noexcept { return m_listing != nullptr; }

private:
    // The non-delegating IUnknown an aggregating outer object holds.
    class InnerUnknown final : public IUnknown {
    public:
        explicit InnerUnknown(S3ShellView& view) noexcept : m_view(view) {}
        IFACEMETHODIMP QueryInterface(REFIID riid, void** ppv) noexcept override;
        IFACEMETHODIMP_(ULONG) AddRef() noexcept override;
        IFACEMETHODIMP_(ULONG) Release() noexcept override;

    private:
        S3ShellView& m_view;
    };

    S3ShellView() noexcept;
    ~S3ShellView();

    HRESULT InnerQueryInterface(REFIID riid, void** ppv) noexcept;

    // ---- window (S3ShellView.cpp)
    static LRESULT CALLBACK WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept;
    // True when the message was handled; its result in `result`.
    bool ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result);
    LRESULT OnNotify(const NMHDR* header, bool& handled);
    LRESULT OnCreate();
    void OnDestroy() noexcept;
    HRESULT RegisterViewClass(const wchar_t* className) noexcept;

    // ---- list (S3ShellViewList.cpp)
    bool CreateList();
    bool InitList();
    // Starts reading the folder: the rows show as they come, or (rows already shown, or kept
    // from an earlier listing of the folder) are brought up to date in place at the end.
    HRESULT FillList();
    // The whole listing through the folder's enumerator on this thread: when no thread of the
    // extension's could be had.
    HRESULT FillListNow();
    void ClearList() noexcept;
    void StopListing() noexcept;
    // What the listing posted: rows to add, or the end.
    void OnListingRows();
    // The fresh rows of a listing replace the shown ones when they differ; the selection, the
    // focus and the scroll position stay on the same items.
    void ReplaceRows(std::vector<unique_pidl>& fresh);
    // The rows shown are these, byte for byte and in this order.
    bool SameRows(const std::vector<unique_pidl>& rows) const noexcept;
    // The status bar's text: the listing's progress, or the product's line.
    void ShowListingStatus() noexcept;
    // "/$/" for the root, else the folder's path text.
    HRESULT ListingPath(std::wstring& path) const;
    // The new folder's request is done: the folder is read again, and once it is listed the new
    // entry is selected and opened for renaming.
    void OnFolderMade(bool made);
    void SelectNewFolder();
    void UpdateShellSettings() noexcept;
    // The list's own keys that reach no notification (Alt+Enter).
    static LRESULT CALLBACK ListKeys(HWND list, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                     DWORD_PTR data) noexcept;
    void OnColumnClick(const NMHEADERW* header);
    static std::vector<ViewColumn> DefaultColumns();
    // The column set of a version 2 view state, after its mode.
    void ReadColumns(IStream* state);
    void InsertColumn(int position, const ViewColumn& column);
    // The column code shown at a header position; kViewColumnCodes for none.
    USHORT ColumnCodeAt(int position) const noexcept;
    // The header's menu of columns.
    void ShowColumnMenu(POINT screen);
    // index -1: the focused entry (an activation from the keyboard).
    void OnItemActivated(int index);
    BOOL OnBeginLabelEdit(const NMLVDISPINFOW* info);
    BOOL OnEndLabelEdit(const NMLVDISPINFOW* info);
    // The renamed entries take their new identifiers (posted by OnEndLabelEdit).
    void OnRenamed();
    // The row of `old` (compared by its bytes) shows `renamed`, alone selected and focused.
    void ShowRenamedEntry(LPCITEMIDLIST old, unique_pidl renamed);
    // Opens the label edit of the focused selected entry (F2, the menu's Rename).
    void EditFocusedLabel();
    void SortList(USHORT column, BOOL ascending);
    static int CALLBACK CompareItems(LPARAM item1, LPARAM item2, LPARAM sortParams) noexcept;
    // The identifier an entry stands for (its own copy); null when the entry cannot be read.
    LPCITEMIDLIST EntryPidl(int index) const noexcept;
    // The first entry in list order whose label is `name` exactly (letter case included); -1.
    int FindEntry(const std::wstring& name) const noexcept;
    // The list holds no rows of its own (owner data): it asks for texts and images here, and
    // type-to-find asks which row a typed text names.
    void OnGetDispInfo(NMLVDISPINFOW* info) const noexcept;
    int OnFindItem(const NMLVFINDITEMW* find) const noexcept;
    // Selection, focus and selection mark by entry, across a sort that moves the rows.
    struct RowStates {
        std::unordered_set<LPCITEMIDLIST> selected;
        LPCITEMIDLIST focused = nullptr;
        LPCITEMIDLIST mark = nullptr;
    };
    RowStates SaveRowStates() const;
    void RestoreRowStates(const RowStates& states);
    // Redrawing off for a fill; back on, with the whole list repainted, when it ends.
    class RedrawOff {
    public:
        explicit RedrawOff(HWND list) noexcept;
        ~RedrawOff();
        RedrawOff(const RedrawOff&) = delete;
        RedrawOff& operator=(const RedrawOff&) = delete;

    private:
        HWND m_list;
    };

    // ---- activation and menus (S3ShellViewMenus.cpp)
    void OnActivate(UINT state);
    void OnDeactivate() noexcept;
    LRESULT OnSetFocus();
    LRESULT OnKillFocus();
    LRESULT OnContextMenu(LPARAM point);
    HRESULT OnNewFolder();
    // The folder's own chain as the shell knows it: the module's root identifier, then the
    // extension's own items of `m_pidl`.
    unique_pidl AbsoluteFolder() const;

    // ---- keyboard (S3ShellViewKeys.cpp)
    LRESULT OnListKeyDown(const NMLVKEYDOWN* key);
    // The entries' own identifiers of the selection, in list order.
    std::vector<LPCITEMIDLIST> SelectedPidls() const;
    // Runs the verb of the folder's context menu for the selection, as the menu would.
    HRESULT InvokeSelectionVerb(const char* verb);
    // The same for the given entries.
    HRESULT InvokeVerb(const char* verb, std::vector<LPCITEMIDLIST> selection);
    // The verb of the folder's background menu (Paste into the folder).
    HRESULT InvokeBackgroundVerb(const char* verb);
    HRESULT InvokeMenuVerb(const char* verb, const std::vector<LPCITEMIDLIST>& selection);
    void SelectAll() noexcept;
    // The properties of the selection, or of the folder itself when nothing is selected.
    HRESULT ShowProperties();

    // ---- drops on rows (ViewDropTarget.cpp)
    friend class ViewDropTarget;
    // The entry under a point of the screen; -1 over empty space.
    int RowAt(POINT screen) const noexcept;
    // Marks the entry as the drop place (-1: none).
    void SetDropRow(int index) noexcept;
    HRESULT RegisterListDropTarget();
    void RevokeListDropTarget() noexcept;

    // ---- drag (S3ShellViewDrag.cpp)
    HRESULT OnBeginDrag();
    LRESULT OnTreeBeginDrag();

    struct Message {
        HWND hwnd;
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };

    using Base = ComObject<S3ShellView, IShellView, INameSpaceTreeControlDropHandler>;
    // The controlling object: the outer one, or m_inner. Not held: an outer object holds the
    // view's inner IUnknown and outlives every use of it, and holding it back would make a cycle.
    IUnknown* m_pOuter = nullptr;
    InnerUnknown m_inner;

    const Message* m_pCurrentMsg = nullptr;
    HWND m_hWnd = nullptr;
    HWND m_hwndList = nullptr;
    DWORD m_dwListStyle = 0x50010249;   // WS_CHILD WS_VISIBLE WS_TABSTOP LVS_REPORT
                                        // LVS_SHOWSELALWAYS LVS_SHAREIMAGELISTS LVS_EDITLABELS
    FOLDERSETTINGS m_FolderSettings{};
    SHELLFLAGSTATE m_ShellFlags{};
    com_ptr<IShellBrowser> m_pShellBrowser;
    UINT m_uState = SVUIA_DEACTIVATE;
    com_ptr<IDropTarget> m_pDropTarget;
    // What is registered on the list: rows of buckets and folders take drops themselves, the rest
    // of the list is m_pDropTarget.
    com_ptr<ViewDropTarget> m_pListDropTarget;
    bool m_bDropTargetRegistered = false;
    int m_nDropRow = -1;
    // Set by NM_RETURN: the next LVN_ITEMACTIVATE comes from the keyboard (Wine's list sends it
    // with a bare NMHDR then, so nothing after the header may be read).
    bool m_bKeyboardActivation = false;
    bool m_bDestroying = false;   // the view itself is destroying its window
    com_ptr<IShellFolder> m_pFolder;
    unique_pidl m_pidl;
    HMENU m_hMenu = nullptr;
    CPidlManager m_PidlMgr;
    BOOL m_bSortAscending = TRUE;
    USHORT m_nSortColumn = 0;   // the header position of the last sort
    // The column set and widths; from the folder's saved view state, else every column.
    std::vector<ViewColumn> m_columns;
    // The list's rows in list order, each owning its identifier; the list knows only their count.
    std::vector<unique_pidl> m_entries;
    // The listing under way, if any. While it adds rows to an empty list, each row's place in the
    // order they are handed out (buckets and folders first, each group in the companion's order)
    // is kept, so that the sort at the end gives what a complete listing sorted at once gives.
    // While it re-reads a folder whose rows are shown, its rows gather aside until it ends.
    std::shared_ptr<ViewListing> m_listing;
    bool m_bReplacing = false;
    std::unordered_map<LPCITEMIDLIST, uint32_t> m_arrival;
    uint32_t m_nArrived = 0;
    // The rows are shown in ascending name order (as every fill ends), not as a header sorted them.
    bool m_bShownByName = true;
    // The name of a folder just made here: selected and opened for renaming once it is listed.
    std::wstring m_pendingNewFolder;
    // Entries renamed by their label edit, old identifier and new, until kViewRenamedMessage.
    std::vector<std::pair<unique_pidl, unique_pidl>> m_renamed;
    bool m_bNewFolderListing = false;   // the listing under way was started to show it
};

}  // namespace tarven
