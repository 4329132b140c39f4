// Trace lines that name an identifier: its path (or "ROOT"), worked out only when the line
// passes the channel's filter, then handed to the channel as text.
#pragma once

#include "trace/Bug.h"

#include <shtypes.h>

namespace tarven {

// message "--" "Pidl: " identifier text
void TracePidl(int area, int level, int line, const wchar_t* message, LPCITEMIDLIST pidl) noexcept;
// message " pidl: " identifier text " -- " value in hex (the list comes first here)
void TracePidlValue(LPCITEMIDLIST pidl, int area, int level, int line, const wchar_t* message, DWORD value) noexcept;

}  // namespace tarven
