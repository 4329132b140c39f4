#include "pidl/PidlManager.h"

#include "module/S3Module.h"

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <iterator>
#include <memory>
#include <new>

namespace tarven {

using namespace pidl_layout;

namespace {

const BYTE* Bytes(LPCITEMIDLIST p) noexcept { return reinterpret_cast<const BYTE*>(p); }

// Item identifiers are packed back to back with odd sizes, so fields are read byte-wise.
WORD ReadWord(const BYTE* p) noexcept {
    WORD v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
uint32_t ReadDword(const BYTE* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}
wchar_t ReadUnit(const BYTE* p) noexcept {
    wchar_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Length of the zero-terminated text at p that must end within maxUnits; maxUnits when it
// does not.
size_t BoundedLength(const BYTE* p, size_t maxUnits) noexcept {
    for (size_t i = 0; i < maxUnits; ++i)
        if (ReadUnit(p + 2 * i) == L'\0') return i;
    return maxUnits;
}

// Copies `units` units from p into buffer (capacity > 0), cut to fit, always terminated.
void CopyUnits(const BYTE* p, size_t units, wchar_t* buffer, size_t capacity) noexcept {
    // A capacity of 0 would wrap the subtraction and defeat the cut, which is why the callers
    // reject it first. With 300 units and a capacity of 260, 259 are copied and the zero goes to
    // index 259.
    if (units > capacity - 1) units = capacity - 1;
    std::memcpy(buffer, p, units * sizeof(wchar_t));
    buffer[units] = L'\0';
}

// Delete makes the same choice between the module's allocator and the COM task allocator; change
// both together, or a block is freed by an allocator that did not hand it out. The memory comes
// back uninitialised, so the builders clear it themselves.
void* Allocate(size_t bytes) noexcept {
    IMalloc* malloc = Module().Malloc();
    return malloc ? malloc->Alloc(bytes) : CoTaskMemAlloc(bytes);
}

// maxUnits does not count the zero unit, so the caller must leave room for one behind the text.
void WriteText(BYTE* item, size_t offset, const std::wstring& text, size_t maxUnits) noexcept {
    const size_t units = text.size() < maxUnits ? text.size() : maxUnits;
    std::memcpy(item + offset, text.data(), units * sizeof(wchar_t));
    // The block is zero-filled: the terminating zero unit is already there.
}

}  // namespace

// ---- walking and sizes ---------------------------------------------------------------------

LPCITEMIDLIST CPidlManager::GetNextItem(LPCITEMIDLIST item) const noexcept {
    // At the end of a list the size is 0 and the same address comes back, so a loop must test the
    // size before it advances.
    if (!item) return nullptr;
    return reinterpret_cast<LPCITEMIDLIST>(Bytes(item) + ReadWord(Bytes(item)));
}

// The result points into the list and lives only as long as it does. Since the list's end follows
// directly, it can also be used as a one-item list, as NotifyFolderCreated does. An empty list
// gives null.
LPCITEMIDLIST CPidlManager::GetLastItem(LPCITEMIDLIST list) const noexcept {
    if (!list) return nullptr;
    LPCITEMIDLIST last = nullptr;
    for (LPCITEMIDLIST item = list; ReadWord(Bytes(item)) != 0; item = GetNextItem(item)) last = item;
    return last;
}

// The three end bytes are counted whoever built the list, even if its own end is just the two-byte
// zero size. The copying methods therefore take only size - 3 bytes from the source.
UINT CPidlManager::GetSize(LPCITEMIDLIST list) const noexcept {
    if (!list) return 0;
    UINT size = 0;
    for (LPCITEMIDLIST item = list; ReadWord(Bytes(item)) != 0; item = GetNextItem(item))
        size += ReadWord(Bytes(item));
    return size + static_cast<UINT>(kListEndBytes);
}

// The distance from the list's start to this address equals GetSize; it marks a boundary and is
// not a place to read from.
const BYTE* CPidlManager::GetListEnd(LPCITEMIDLIST list) const noexcept {
    if (!list) return nullptr;
    LPCITEMIDLIST item = list;
    while (ReadWord(Bytes(item)) != 0) item = GetNextItem(item);
    return Bytes(item) + kListEndBytes;
}

// Needs a non-null item, because the size field is read without a check.
bool CPidlManager::IsEmpty(LPCITEMIDLIST item) const noexcept { return ReadWord(Bytes(item)) == 0; }

const BYTE* CPidlManager::GetData(LPCITEMIDLIST item) const noexcept {
    return item ? Bytes(item) + sizeof(WORD) : nullptr;
}

// ---- recognition ---------------------------------------------------------------------------

bool CPidlManager::IsOwnItem(LPCITEMIDLIST item) const noexcept {
    if (!item) return false;
    const WORD size = ReadWord(Bytes(item));
    // Too small for the layout: whatever it is, reading our fields would run past its end.
    if (size < kMinItemSize) return false;
    const BYTE* sig = Bytes(item) + kSignature;
    // Comparing the zero unit too makes this 8 units, the whole 16-byte signature field, so a
    // longer text with the same beginning does not match.
    const size_t sigUnits = sizeof(kSignatureText) / sizeof(wchar_t);   // with its zero unit
    for (size_t i = 0; i < sigUnits; ++i)
        if (ReadUnit(sig + 2 * i) != kSignatureText[i]) return false;
    // The name must end inside the item.
    const size_t nameRoom = (size - kName) / sizeof(wchar_t);
    // BoundedLength returns nameRoom itself when it finds no zero unit, hence the strict
    // comparison. The smallest item, 127 bytes, has (127 - 102) / 2 = 12 units of room.
    return BoundedLength(Bytes(item) + kName, nameRoom) < nameRoom;
}

// For an item smaller than 102 bytes the subtraction would wrap to a huge bound and the search
// would leave the item; IsOwnItem rules that out.
size_t CPidlManager::NameLength(LPCITEMIDLIST item) noexcept {
    const WORD size = ReadWord(Bytes(item));
    return BoundedLength(Bytes(item) + kName, (size - kName) / sizeof(wchar_t));
}

// Foreign items in front are passed over: for a Desktop item followed by a bucket and a folder,
// the bucket is returned. IsRoot and CopyRootPart both rest on this split.
LPCITEMIDLIST CPidlManager::FirstOwnItem(LPCITEMIDLIST list) const noexcept {
    if (!list) return nullptr;
    for (LPCITEMIDLIST item = list; ReadWord(Bytes(item)) != 0; item = GetNextItem(item))
        if (IsOwnItem(item)) return item;
    return nullptr;
}

bool CPidlManager::IsRoot(LPCITEMIDLIST list) const noexcept {
    // Not a comparison with the module's root identifier: a junction folder's identifier and the
    // Desktop's "Tarven S3" item are different identifiers of the same root, and the first one a
    // process saw is no better than the next. (Sorting a large folder calls this twice per
    // comparison; a one-item list of ours answers at its first item.)
    return FirstOwnItem(list) == nullptr;
}

// ---- fields --------------------------------------------------------------------------------

uint32_t CPidlManager::GetItemType(LPCITEMIDLIST list) const noexcept {
    // The type belongs to the deepest item, so a bucket/folder/file list reports the file. The
    // stored code is returned as it is, even if it matches no enumerator.
    LPCITEMIDLIST last = GetLastItem(list);
    if (!last || !IsOwnItem(last)) return ItemTypeNone;
    return ReadDword(Bytes(last) + kTypeCode);
}

// Anything but a file counts, including ItemTypeNone, so the root given as a null or empty list is
// a container.
bool CPidlManager::IsContainer(LPCITEMIDLIST list) const noexcept {
    return GetItemType(list) != ItemTypeFile;
}

HRESULT CPidlManager::GetTypeName(LPCITEMIDLIST list, wchar_t* buffer, size_t capacity) const noexcept {
    if (!buffer || capacity == 0) return E_POINTER;
    // Stays in place for files and also for every code without a case below, ItemTypeNone
    // included.
    const wchar_t* name = L"File";
    switch (GetItemType(list)) {
        case ItemTypeFolder: name = L"Folder"; break;
        case ItemTypeBucket: name = L"Bucket"; break;
        default: break;
    }
    CopyUnits(reinterpret_cast<const BYTE*>(name), std::wcslen(name), buffer, capacity);
    return S_OK;
}

// Reads the item the pointer stands at, whereas GetItemType goes to the last one; for a deeper
// list, pass the result of GetLastItem.
HRESULT CPidlManager::GetItemName(LPCITEMIDLIST item, wchar_t* buffer, size_t capacity) const noexcept {
    if (!buffer || capacity == 0) return E_POINTER;
    buffer[0] = L'\0';
    if (!IsOwnItem(item)) return E_INVALIDARG;
    CopyUnits(Bytes(item) + kName, NameLength(item), buffer, capacity);
    return S_OK;
}

HRESULT CPidlManager::GetItemSizeText(LPCITEMIDLIST item, wchar_t* buffer, size_t capacity) const noexcept {
    if (!buffer || capacity == 0) return E_POINTER;
    buffer[0] = L'\0';
    if (!IsOwnItem(item)) return E_INVALIDARG;
    const BYTE* field = Bytes(item) + kSizeText;
    // A field without its zero unit (not written by us) is read up to its end, never beyond.
    CopyUnits(field, BoundedLength(field, kTextFieldUnits), buffer, capacity);
    return S_OK;
}

int64_t CPidlManager::ParseSizeText(const wchar_t* text) noexcept {
    if (!text) return 0;
    size_t i = 0;
    while (text[i] && std::iswspace(text[i])) ++i;
    bool negative = false;
    if (text[i] == L'+' || text[i] == L'-') negative = text[i++] == L'-';
    // Sizes of 2 GiB and more are common: the whole 64-bit range, saturating beyond it.
    uint64_t value = 0;
    constexpr uint64_t kLimit = static_cast<uint64_t>(INT64_MAX) + 1;
    for (; text[i] >= L'0' && text[i] <= L'9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - L'0');
        value = value > (kLimit - digit) / 10 ? kLimit : value * 10 + digit;
    }
    if (negative) return value >= kLimit ? INT64_MIN : -static_cast<int64_t>(value);
    return value >= kLimit ? INT64_MAX : static_cast<int64_t>(value);
}

int64_t CPidlManager::GetItemSize(LPCITEMIDLIST item) const noexcept {
    wchar_t text[kTextFieldUnits + 1] = {};
    if (FAILED(GetItemSizeText(item, text, std::size(text)))) return 0;
    return ParseSizeText(text);
}

namespace {

// Reads `count` digits at text; false when any is not a digit.
bool Digits(const wchar_t* text, size_t count, WORD& value) noexcept {
    unsigned v = 0;
    for (size_t i = 0; i < count; ++i) {
        if (text[i] < L'0' || text[i] > L'9') return false;
        v = v * 10 + static_cast<unsigned>(text[i] - L'0');
    }
    value = static_cast<WORD>(v);
    return true;
}

bool ToFileTime(const SYSTEMTIME& utc, FILETIME* time) noexcept {
    if (utc.wMonth < 1 || utc.wMonth > 12 || utc.wDay < 1 || utc.wDay > 31 || utc.wHour > 23 || utc.wMinute > 59 ||
        utc.wSecond > 59 || utc.wYear < 1601)
        return false;
    return SystemTimeToFileTime(&utc, time) != FALSE;
}

// "YYYYMMDDThhmmss" (the stored form) or the extended form "YYYY-MM-DDThh:mm:ss" and any cut of
// it down to the date; false for anything else.
bool ParseTimeText(const std::wstring& text, SYSTEMTIME& utc) noexcept {
    utc = SYSTEMTIME{};
    const wchar_t* t = text.c_str();
    if (text.size() == 15 && t[8] == L'T') {
        return Digits(t, 4, utc.wYear) && Digits(t + 4, 2, utc.wMonth) && Digits(t + 6, 2, utc.wDay) &&
               Digits(t + 9, 2, utc.wHour) && Digits(t + 11, 2, utc.wMinute) && Digits(t + 13, 2, utc.wSecond);
    }
    if (text.size() < 10 || t[4] != L'-' || t[7] != L'-') return false;
    if (!Digits(t, 4, utc.wYear) || !Digits(t + 5, 2, utc.wMonth) || !Digits(t + 8, 2, utc.wDay)) return false;
    if (text.size() == 10) return true;
    if (t[10] != L'T' && t[10] != L' ') return false;
    // Each further field is taken as far as the text has it: a cut "10:2" is 10:20.
    struct Part { size_t at; WORD* value; };
    const Part parts[] = {{11, &utc.wHour}, {14, &utc.wMinute}, {17, &utc.wSecond}};
    for (const Part& part : parts) {
        if (text.size() <= part.at) break;
        if (part.at > 11 && t[part.at - 1] != L':') return false;
        WORD value = 0;
        const size_t room = text.size() - part.at;
        if (room >= 2) {
            if (!Digits(t + part.at, 2, value)) return false;
        } else {
            if (!Digits(t + part.at, 1, value)) return false;
            value = static_cast<WORD>(value * 10);
        }
        *part.value = value;
        if (room < 2) break;
    }
    return true;
}

}  // namespace

HRESULT CPidlManager::GetItemModified(LPCITEMIDLIST item, FILETIME* time) const noexcept {
    if (!time) return E_POINTER;
    *time = FILETIME{};
    if (!IsOwnItem(item)) return E_INVALIDARG;
    const BYTE* field = Bytes(item) + kLastModifiedText;
    const size_t units = BoundedLength(field, kTextFieldUnits);
    std::wstring text(units, L'\0');
    std::memcpy(text.data(), field, units * sizeof(wchar_t));
    SYSTEMTIME utc{};
    if (!ParseTimeText(text, utc) || !ToFileTime(utc, time)) {
        *time = FILETIME{};
        return S_FALSE;
    }
    return S_OK;
}

std::wstring CPidlManager::StoredTimeText(const std::wstring& listed) {
    SYSTEMTIME utc{};
    // Only a whole time is rewritten; anything else stays what the companion said.
    if (listed.size() < 19 || !ParseTimeText(listed.substr(0, 19), utc)) return listed;
    wchar_t text[16] = {};
    _snwprintf(text, 15, L"%04u%02u%02uT%02u%02u%02u", utc.wYear, utc.wMonth, utc.wDay, utc.wHour, utc.wMinute,
               utc.wSecond);
    return text;
}

// ---- building and freeing ------------------------------------------------------------------

LPITEMIDLIST CPidlManager::Create(const ItemRecord& record) const noexcept {
    const uint32_t type = record.Folder == L"2" ? ItemTypeFile
                          : record.Folder == L"1" ? ItemTypeFolder
                                                  : ItemTypeBucket;
    // The name is the item's identity in every later request; an embedded zero unit would cut
    // it just as surely as a long name.
    const size_t units = record.Name.size();
    if (units > kMaxNameUnits || record.Name.find(L'\0') != std::wstring::npos) return nullptr;

    const size_t itemSize = ItemSize(units);
    auto* block = static_cast<BYTE*>(Allocate(itemSize + kListEndBytes));
    if (!block) return nullptr;
    std::memset(block, 0, itemSize + kListEndBytes);

    const WORD size16 = static_cast<WORD>(itemSize);
    std::memcpy(block + kSizeField, &size16, sizeof(size16));
    std::memcpy(block + kSignature, kSignatureText, sizeof(kSignatureText));
    std::memcpy(block + kTypeCode, &type, sizeof(type));
    // Size and date are display texts: an overlong one is cut to 15 units and keeps its zero.
    WriteText(block, kLastModifiedText, StoredTimeText(record.LastModified), kTextFieldUnits - 1);
    WriteText(block, kSizeText, record.Size, kTextFieldUnits - 1);
    WriteText(block, kName, record.Name, units);
    return reinterpret_cast<LPITEMIDLIST>(block);
}

LPITEMIDLIST CPidlManager::WithName(LPCITEMIDLIST item, const std::wstring& name) const noexcept {
    if (!IsOwnItem(item)) return nullptr;
    const size_t units = name.size();
    if (units == 0 || units > kMaxNameUnits || name.find(L'\0') != std::wstring::npos) return nullptr;
    const size_t itemSize = ItemSize(units);
    auto* block = static_cast<BYTE*>(Allocate(itemSize + kListEndBytes));
    if (!block) return nullptr;
    std::memset(block, 0, itemSize + kListEndBytes);
    // Everything before the name (signature, type, size and date texts) is the item's own.
    std::memcpy(block, item, kName);
    const WORD size16 = static_cast<WORD>(itemSize);
    std::memcpy(block + kSizeField, &size16, sizeof(size16));
    WriteText(block, kName, name, units);
    return reinterpret_cast<LPITEMIDLIST>(block);
}

LPITEMIDLIST CPidlManager::Copy(LPCITEMIDLIST list) const noexcept {
    if (!list) return nullptr;
    const UINT size = GetSize(list);
    auto* block = static_cast<BYTE*>(Allocate(size));
    if (!block) return nullptr;
    std::memset(block, 0, size);
    // Only the items are read from the source; the end bytes come from the zero fill, as a foreign
    // list may have no third one.
    std::memcpy(block, list, size - kListEndBytes);
    return reinterpret_cast<LPITEMIDLIST>(block);
}

// A missing side yields a copy of the other, so the result is always a new block that the caller
// must free.
LPITEMIDLIST CPidlManager::Concatenate(LPCITEMIDLIST a, LPCITEMIDLIST b) const noexcept {
    if (!a && !b) return nullptr;
    if (!a) return Copy(b);
    if (!b) return Copy(a);
    // The end of a is dropped so that b's first item follows directly; a zero size left in between
    // would end the list early. Items of 133 and 131 bytes give 133 + 134 = 267 bytes.
    const UINT itemsA = GetSize(a) - kListEndBytes;
    const UINT sizeB = GetSize(b);
    auto* block = static_cast<BYTE*>(Allocate(itemsA + sizeB));
    if (!block) return nullptr;
    std::memset(block, 0, itemsA + sizeB);
    std::memcpy(block, a, itemsA);
    std::memcpy(block + itemsA, b, sizeB - kListEndBytes);
    return reinterpret_cast<LPITEMIDLIST>(block);
}

LPITEMIDLIST CPidlManager::CopyRootPart(LPCITEMIDLIST list) const noexcept {
    if (!list) return nullptr;
    LPCITEMIDLIST own = FirstOwnItem(list);
    // A list that starts with an own item has nothing before it: 0 item bytes are copied and the
    // result is a valid empty list of three zero bytes.
    const size_t items = own ? static_cast<size_t>(Bytes(own) - Bytes(list)) : GetSize(list) - kListEndBytes;
    auto* block = static_cast<BYTE*>(Allocate(items + kListEndBytes));
    if (!block) return nullptr;
    std::memset(block, 0, items + kListEndBytes);
    std::memcpy(block, list, items);
    return reinterpret_cast<LPITEMIDLIST>(block);
}

void CPidlManager::Delete(LPITEMIDLIST list) const noexcept {
    if (!list) return;
    IMalloc* malloc = Module().Malloc();
    if (malloc) malloc->Free(list);
    else CoTaskMemFree(list);
}

// ---- path texts ----------------------------------------------------------------------------

HRESULT CPidlManager::GetPath(LPCITEMIDLIST list, wchar_t* buffer, DWORD* count) const noexcept {
    if (!buffer) return E_POINTER;
    buffer[0] = L'\0';
    if (!count) return E_FAIL;
    // count carries the capacity in and the length out, so it must be read before it is reset.
    const size_t capacity = *count;
    *count = 0;
    if (IsRoot(list)) return S_OK;

    size_t length = 0;
    bool any = false;
    for (LPCITEMIDLIST item = list; ReadWord(Bytes(item)) != 0; item = GetNextItem(item)) {
        // Foreign items add nothing to the text, so the path is the same whichever way Explorer
        // reached the root.
        if (!IsOwnItem(item)) continue;
        const size_t nameUnits = NameLength(item);
        // The separator is counted from the second name on. For "b1" and "docs" this is 2 + 1 + 4
        // = 7, which needs a capacity of 8 with the zero unit; count then returns 8.
        const size_t needed = length + (any ? 1 : 0) + nameUnits;
        if (needed + 1 > capacity) {
            // Names already written are withdrawn, so the caller cannot mistake the parent's path
            // for the item's.
            buffer[0] = L'\0';
            *count = 0;
            return E_FAIL;
        }
        if (any) buffer[length++] = L'/';
        std::memcpy(buffer + length, Bytes(item) + kName, nameUnits * sizeof(wchar_t));
        length += nameUnits;
        buffer[length] = L'\0';
        any = true;
    }
    *count = static_cast<DWORD>(length + 1);
    return S_OK;
}

HRESULT CPidlManager::GetPathOrRoot(LPCITEMIDLIST list, wchar_t* buffer, DWORD* count) const noexcept {
    if (!buffer) return E_POINTER;
    if (!IsRoot(list)) {
        // The result is not passed on: a path that does not fit shows only as an empty buffer and
        // a count of 0.
        GetPath(list, buffer, count);
        return S_OK;
    }
    if (!count || *count == 0) return S_OK;
    const size_t capacity = *count;
    // For the root, the buffer must hold terminated text on entry, because "ROOT" is appended to
    // it. An empty buffer of 260 units ends with a count of 5; without enough room, buffer and
    // count stay as they were.
    const size_t length = BoundedLength(reinterpret_cast<const BYTE*>(buffer), capacity);
    if (length >= capacity) return S_OK;
    static constexpr wchar_t kRoot[] = L"ROOT";
    const size_t rootUnits = sizeof(kRoot) / sizeof(wchar_t) - 1;
    if (length + rootUnits + 1 > capacity) return S_OK;
    std::wmemcpy(buffer + length, kRoot, rootUnits + 1);
    *count = static_cast<DWORD>(length + rootUnits + 1);
    return S_OK;
}

HRESULT CPidlManager::GetChildPath(LPCITEMIDLIST parent, LPCITEMIDLIST child, wchar_t* buffer,
                                   DWORD* count) const noexcept {
    if (!buffer) return E_POINTER;
    buffer[0] = L'\0';
    unique_pidl full(Concatenate(parent, child));
    if (!full) return E_FAIL;
    RETURN_IF_FAILED(GetPath(full.get(), buffer, count));
    // A null count has already failed in GetPath. A count of 0 means the joined list holds no own
    // item, so there is no child to name.
    return *count == 0 ? E_FAIL : S_OK;
}

// ---- notification --------------------------------------------------------------------------

HRESULT CPidlManager::NotifyFolderCreated(LPCITEMIDLIST parent, LPCITEMIDLIST list) const noexcept {
    // Only the last item of list is used, so it may be a full list or a single child; parent
    // supplies the rest.
    unique_pidl full(Concatenate(parent, GetLastItem(list)));
    // SHCNF_FLUSH holds the call until the notification is delivered. If the joined list could not
    // be allocated, nothing is sent and the result is still S_OK.
    if (full) SHChangeNotify(SHCNE_MKDIR, SHCNF_IDLIST | SHCNF_FLUSH, full.get(), nullptr);
    return S_OK;
}

}  // namespace tarven
