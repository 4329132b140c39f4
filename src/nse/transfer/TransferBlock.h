// Reading the private "NSEDRAGDROP" block, which may come from another process and so is
// outside input: full identifier lists back to back, each ending in three zero bytes, the
// whole ended by an empty list.
#pragma once

#include <windows.h>
#include <shtypes.h>

#include <vector>

namespace tarven {

// Splits the block into its lists. Fails with E_INVALIDARG, and hands out nothing, when any
// item or list end lies beyond `size` bytes or an item's size is impossible.
HRESULT SplitIdentifierBlock(const BYTE* block, SIZE_T size, std::vector<LPCITEMIDLIST>& lists);

}  // namespace tarven
