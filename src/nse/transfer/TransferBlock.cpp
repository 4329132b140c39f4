/*
 * Parses two drag-and-drop memory blocks without reading past the size given. Both readers check
 * that a field fits before they read it, collect results in a local vector and hand them over only
 * when the whole block has proved well formed. The identifier lists point into the caller's block,
 * which must outlive them, while the file paths are copies.
 */
#include "transfer/TransferBlock.h"

#include <shlobj.h>

#include <cstring>

namespace tarven {

namespace {

// Copied bytewise because a size field may lie at an odd offset, as after a list's three end
// bytes.
WORD ReadWord(const BYTE* p) noexcept {
    WORD v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

}  // namespace

HRESULT SplitIdentifierBlock(const BYTE* block, SIZE_T size, std::vector<LPCITEMIDLIST>& lists) {
    lists.clear();
    if (!block) return E_POINTER;
    std::vector<LPCITEMIDLIST> found;
    SIZE_T pos = 0;
    for (;;) {
        // Testing size first keeps size - 2 from wrapping. Example: one 4-byte item at 0, end
        // bytes at 4 to 6, the empty list at 7, so 9 bytes suffice.
        if (size < 2 || pos > size - 2) return E_INVALIDARG;   // no room for the next size field
        if (ReadWord(block + pos) == 0) break;                  // the empty list ends the block
        const SIZE_T listStart = pos;
        // Walk the list's items; each must fit in the block, size field included.
        for (;;) {
            if (pos > size - 2) return E_INVALIDARG;
            const WORD cb = ReadWord(block + pos);
            if (cb == 0) break;
            // An item's size counts its own two-byte field, so 1 is impossible; the upper limit
            // keeps pos from passing size.
            if (cb < 2 || cb > size - pos) return E_INVALIDARG;
            pos += cb;
        }
        // The list's three end bytes.
        if (size < 3 || pos > size - 3) return E_INVALIDARG;
        found.push_back(reinterpret_cast<LPCITEMIDLIST>(block + listStart));
        pos += 3;
    }
    lists = std::move(found);
    return S_OK;
}

HRESULT ReadFileList(const BYTE* block, SIZE_T size, std::vector<std::wstring>& paths) {
    paths.clear();
    if (!block) return E_POINTER;
    if (size < sizeof(DROPFILES)) return E_INVALIDARG;
    DROPFILES header;
    std::memcpy(&header, block, sizeof header);
    if (header.pFiles < sizeof(DROPFILES) || header.pFiles > size) return E_INVALIDARG;
    const SIZE_T unit = header.fWide ? sizeof(wchar_t) : 1;
    std::vector<std::wstring> found;
    SIZE_T pos = header.pFiles;
    for (;;) {
        // The path's zero terminator must lie inside the block.
        SIZE_T end = pos;
        for (;;) {
            // end never exceeds size, so the subtraction cannot wrap. An offset equal to size
            // passes the header check but fails here.
            if (unit > size - end) return E_INVALIDARG;
            const bool zero = header.fWide ? (block[end] == 0 && block[end + 1] == 0) : block[end] == 0;
            if (zero) break;
            end += unit;
        }
        // Example: a wide 4-character path at 20 has its zero at 28, and the empty path at 30 ends
        // a 32-byte block.
        if (end == pos) break;   // the empty path ends the list
        const SIZE_T units = (end - pos) / unit;
        std::wstring path;
        if (header.fWide) {
            path.resize(units);
            std::memcpy(path.data(), block + pos, units * sizeof(wchar_t));
        } else {
            if (units > 0x7FFFFFFF) return E_INVALIDARG;
            const char* text = reinterpret_cast<const char*>(block + pos);
            // The length is passed explicitly, so the count returned covers no terminator and path
            // gets exactly the converted characters.
            const int wide = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(units), nullptr, 0);
            if (wide <= 0) return E_INVALIDARG;
            path.resize(static_cast<size_t>(wide));
            MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(units), path.data(), wide);
        }
        found.push_back(std::move(path));
        pos = end + unit;
    }
    paths = std::move(found);
    return S_OK;
}

}  // namespace tarven
