// Every operation on item identifiers and identifier lists: walking, sizes, copies, fields of
// the extension's own items, the root test and the S3 path text. Stateless: any instance gives
// the same results.
//
// Lists come back from Explorer's own stores, possibly from an older or corrupt run, so every
// read of an item checks the item's own size first: an item too small for the extension's
// layout, or whose name has no zero unit inside the item, is not the extension's own, and no
// field read ever goes past the end of the item it belongs to.
#pragma once

#include "link/ItemRecord.h"
#include "pidl/PidlData.h"

#include <windows.h>
#include <shlobj.h>

#include <string>
#include <vector>

namespace tarven {

class CPidlManager {
public:
    // ---- walking and sizes
    LPCITEMIDLIST GetNextItem(LPCITEMIDLIST item) const noexcept;
    LPCITEMIDLIST GetLastItem(LPCITEMIDLIST list) const noexcept;
    UINT GetSize(LPCITEMIDLIST list) const noexcept;        // items + 3 end bytes; 0 if absent
    const BYTE* GetListEnd(LPCITEMIDLIST list) const noexcept;
    bool IsEmpty(LPCITEMIDLIST item) const noexcept;
    const BYTE* GetData(LPCITEMIDLIST item) const noexcept;

    // ---- recognition
    bool IsOwnItem(LPCITEMIDLIST item) const noexcept;
    // The first of the list's items that is the extension's own; null when there is none.
    LPCITEMIDLIST FirstOwnItem(LPCITEMIDLIST list) const noexcept;
    // A list holding none of the extension's own items (null and empty included) is the root:
    // Explorer reaches the root by several absolute identifiers (the Desktop's item, a junction
    // folder, a shortcut), and every one of them ends before the first bucket.
    bool IsRoot(LPCITEMIDLIST list) const noexcept;

    // ---- fields of the extension's items
    // The type code of the list's last item; 0 for an absent or empty list, or when the last
    // item is not the extension's own.
    uint32_t GetItemType(LPCITEMIDLIST list) const noexcept;
    bool IsContainer(LPCITEMIDLIST list) const noexcept;
    HRESULT GetTypeName(LPCITEMIDLIST list, wchar_t* buffer, size_t capacity = MAX_PATH) const noexcept;
    // Copy the first item's name or size text. A foreign or corrupt item gives E_INVALIDARG and
    // an empty buffer; a text longer than the buffer is cut to fit (display use only).
    HRESULT GetItemName(LPCITEMIDLIST item, wchar_t* buffer, size_t capacity = MAX_PATH) const noexcept;
    HRESULT GetItemSizeText(LPCITEMIDLIST item, wchar_t* buffer, size_t capacity = MAX_PATH) const noexcept;
    // The first item's size as a number: the size text's leading digits (blanks and a sign
    // before them allowed), saturating at the 64-bit limits; 0 without digits or for a foreign
    // item.
    int64_t GetItemSize(LPCITEMIDLIST item) const noexcept;
    // The first item's last-modified time (UTC). S_FALSE and a zero time when the item holds
    // none. Items made by Create hold the time as "YYYYMMDDThhmmss"; items stored by earlier
    // versions hold the listing's ISO text cut to 15 units ("2024-05-01T10:2"), read to the ten
    // minutes it keeps.
    HRESULT GetItemModified(LPCITEMIDLIST item, FILETIME* time) const noexcept;

    // ---- building and freeing (the shell's task allocator; the caller owns the result)
    // A one-item list for the entry; null when allocation fails or the name is longer than an
    // identifier can hold (a cut name would name another object).
    LPITEMIDLIST Create(const ItemRecord& record) const noexcept;
    LPITEMIDLIST Copy(LPCITEMIDLIST list) const noexcept;
    // One own item (the first of the list) under another name, everything else as it was: the
    // item after a rename. Null for a name no identifier can hold.
    LPITEMIDLIST WithName(LPCITEMIDLIST item, const std::wstring& name) const noexcept;
    LPITEMIDLIST Concatenate(LPCITEMIDLIST a, LPCITEMIDLIST b) const noexcept;
    // A copy of the list's items before its first own item: the identifier of the root the list
    // descends from (the whole list when it holds no own item).
    LPITEMIDLIST CopyRootPart(LPCITEMIDLIST list) const noexcept;
    void Delete(LPITEMIDLIST list) const noexcept;

    // ---- path texts ("bucket/folder/item"; no leading or trailing "/")
    // count: capacity in units on entry, length + 1 on return (0 for the root). A path that
    // does not fit the capacity gives E_FAIL and an empty buffer: a shortened path would name a
    // parent and make later operations act on the wrong object.
    HRESULT GetPath(LPCITEMIDLIST list, wchar_t* buffer, DWORD* count) const noexcept;
    HRESULT GetPathOrRoot(LPCITEMIDLIST list, wchar_t* buffer, DWORD* count) const noexcept;
    HRESULT GetChildPath(LPCITEMIDLIST parent, LPCITEMIDLIST child, wchar_t* buffer,
                         DWORD* count) const noexcept;

    // ---- notification
    HRESULT NotifyFolderCreated(LPCITEMIDLIST parent, LPCITEMIDLIST list) const noexcept;

    // The leading-digits reading of a size text (see GetItemSize).
    static int64_t ParseSizeText(const wchar_t* text) noexcept;
    // The form the date field keeps of a listing's LastModified text: an ISO 8601 time in UTC
    // ("2024-05-01T10:20:30.000Z") becomes its 15-unit basic form "20240501T102030", which the
    // field holds whole; any other text is kept as it is (and cut to the field).
    static std::wstring StoredTimeText(const std::wstring& listed);

    // Length in units of the own item's name (the item must pass IsOwnItem).
    static size_t NameLength(LPCITEMIDLIST item) noexcept;
};

}  // namespace tarven
