/*
 * Tests a key component rule by rule and returns a phrase for the first rule it breaks; the empty
 * test comes first because back() needs a character, and ".." is named as itself, not as a
 * trailing dot.
 */
#include "Names.h"

namespace tarven::companion {

std::wstring WhyNotStorable(const std::wstring& component) {
    if (component.empty()) return L"an empty name";
    if (component == L"." || component == L"..") return L"the name \"" + component + L"\"";
    for (wchar_t c : component) {
        if (c < 0x20 || c == 0x7F) return L"a name with a control character";
        if (IsForbiddenInFileName(c)) return std::wstring(L"a name with the character '") + c + L"'";
    }
    if (component.back() == L'.' || component.back() == L' ')
        return L"a name ending in a dot or a blank";
    if (IsReservedDeviceName(component)) return L"the reserved device name \"" + component + L"\"";
    return {};
}

}  // namespace tarven::companion
