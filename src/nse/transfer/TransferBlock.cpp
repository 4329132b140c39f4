#include "transfer/TransferBlock.h"

#include <cstring>

namespace tarven {

namespace {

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
        if (size < 2 || pos > size - 2) return E_INVALIDARG;   // no room for the next size field
        if (ReadWord(block + pos) == 0) break;                  // the empty list ends the block
        const SIZE_T listStart = pos;
        // Walk the list's items; each must fit in the block, size field included.
        for (;;) {
            if (pos > size - 2) return E_INVALIDARG;
            const WORD cb = ReadWord(block + pos);
            if (cb == 0) break;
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

}  // namespace tarven
