// The byte layout of the extension's own item identifiers. Explorer keeps these identifiers in
// its own stores (view state, recent places, the address bar history) and hands them back in
// later sessions, so every offset and width here is an external format that must never change.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace tarven {

enum ItemType : uint32_t {
    ItemTypeNone = 0,    // no item to take a type from (absent or empty list)
    ItemTypeFolder = 1,  // a folder inside a bucket
    ItemTypeFile = 2,    // an object
    ItemTypeBucket = 3,
};

namespace pidl_layout {

// Offsets from the start of the item identifier (its 16-bit size field included).
constexpr size_t kSizeField = 0;
constexpr size_t kSignature = 2;
constexpr size_t kSignatureBytes = 16;
constexpr size_t kTypeCode = 18;
constexpr size_t kReserved = 22;            // 16 zero bytes
constexpr size_t kSizeText = 38;
constexpr size_t kLastModifiedText = 70;
constexpr size_t kTextFieldBytes = 32;      // 15 units and the zero unit
constexpr size_t kTextFieldUnits = kTextFieldBytes / sizeof(wchar_t);
constexpr size_t kName = 102;
constexpr size_t kTrailingZeroBytes = 23;   // after the name's zero unit, counted by the size
constexpr size_t kMaxNameUnits = 259;

// Size of an item holding a name of `units` code units: 2*L + 127.
constexpr size_t ItemSize(size_t units) { return 2 * units + kName + 2 + kTrailingZeroBytes; }
constexpr size_t kMinItemSize = ItemSize(0);  // 127

// The lists the extension builds end in the two-byte zero size and one more zero byte.
constexpr size_t kListEndBytes = 3;

constexpr wchar_t kSignatureText[] = L"trvnPdl";

static_assert(ItemSize(0) == 127);
static_assert(kName == 2 + 100);

}  // namespace pidl_layout

}  // namespace tarven
