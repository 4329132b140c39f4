// Reading the private "NSEDRAGDROP" block, which may come from another process and so is
// outside input: full identifier lists back to back, each ending in three zero bytes, the
// whole ended by an empty list.
#pragma once

#include <windows.h>
#include <shtypes.h>

#include <string>
#include <vector>

namespace tarven {

// Splits the block into its lists. Fails with E_INVALIDARG, and hands out nothing, when any
// item or list end lies beyond `size` bytes or an item's size is impossible.
HRESULT SplitIdentifierBlock(const BYTE* block, SIZE_T size, std::vector<LPCITEMIDLIST>& lists);

// Reads a CF_HDROP block: the DROPFILES header, then zero-terminated paths (UTF-16 when fWide is
// set, else the ANSI code page) ended by an empty one. Fails with E_INVALIDARG, and hands out
// nothing, when the header, a path or the list's end lies beyond `size` bytes. The shell's
// DragQueryFileW trusts the block's offset and terminators and reads wherever they point.
HRESULT ReadFileList(const BYTE* block, SIZE_T size, std::vector<std::wstring>& paths);

}  // namespace tarven
