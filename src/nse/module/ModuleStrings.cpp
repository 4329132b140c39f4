#include "module/ModuleStrings.h"

#include "module/S3Module.h"

namespace tarven {

int LoadModuleString(UINT id, wchar_t* buffer, int capacity) noexcept {
    if (!buffer || capacity < 1) return 0;
    buffer[0] = L'\0';
    const int length = LoadStringW(Module().Instance(), id, buffer, capacity);
    if (length <= 0) {
        buffer[0] = L'\0';
        return 0;
    }
    return length;
}

std::wstring ModuleString(UINT id) {
    // With a buffer size of 0, LoadStringW hands out a read-only pointer to the resource text
    // itself (not zero-terminated) and returns its length: no fixed buffer, no cut.
    const wchar_t* text = nullptr;
    const int length = LoadStringW(Module().Instance(), id, reinterpret_cast<wchar_t*>(&text), 0);
    if (length <= 0 || !text) return {};
    return std::wstring(text, static_cast<size_t>(length));
}

}  // namespace tarven
