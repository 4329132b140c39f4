// The module's own texts, read from its string table.
#pragma once

#include <windows.h>

#include <string>

namespace tarven {

// Copies string resource `id` of the module into buffer (capacity units, zero included; the text
// is cut to fit). Returns the length, 0 when the module has no such string.
int LoadModuleString(UINT id, wchar_t* buffer, int capacity) noexcept;

// The same as a string; empty when the module has no such string.
std::wstring ModuleString(UINT id);

}  // namespace tarven
