// Small helpers every test program may use.
#pragma once

#include "module/Common.h"

#include <shobjidl.h>

#include <string>
#include <vector>

namespace tarven::test {

// The directory of the build tree's programs (TarvenNSE.dll, TarvenCompanion.exe, ...), as a
// Windows path.
std::wstring BinDir();

// Builds an identifier list from raw item bytes: each element is one item's bytes (its own
// 16-bit size included); the list gets the two-byte zero end (as Explorer writes it) unless
// threeByteEnd.
std::vector<BYTE> MakeList(const std::vector<std::vector<BYTE>>& items, bool threeByteEnd = false);

// Makes sure the module data exists in this test process (allocator, formats, version).
void EnsureModule();

// Handles this thread's messages until no background work of the extension runs and `view`
// (when given: one of the extension's views) has read its folder to the end; false after `ms`.
// Transfers, deletes, commands and a view's listing all end in the background.
bool WaitUntilSettled(IShellView* view = nullptr, DWORD ms = 20000);

}  // namespace tarven::test
