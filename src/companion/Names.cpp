/*
 * Decides whether a single key component can serve as a Windows file name, and gives the name used
 * for staging. WhyNotStorable returns the first objection as a phrase to fit into a message,
 * asking IsReservedDeviceName last; an empty result means the name is acceptable. Nothing here
 * keeps state.
 */
#include "Names.h"

#include "transfer/StagingName.h"

#include <cwctype>

namespace tarven::companion {

namespace {

bool IsForbiddenOnDisk(wchar_t c) {
    return c < 0x20 || c == 0x7F || c == L'\\' || c == L'/' || c == L':' || c == L'*' || c == L'?' ||
           c == L'"' || c == L'<' || c == L'>' || c == L'|';
}

wchar_t Upper(wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); }

}  // namespace

bool IsReservedDeviceName(const std::wstring& name) {
    // Windows looks at the part before the first dot, less trailing blanks: "con .txt" is CON.
    std::wstring base = name.substr(0, name.find(L'.'));
    while (!base.empty() && base.back() == L' ') base.pop_back();
    if (base.size() == 3) {
        std::wstring u;
        for (wchar_t c : base) u += Upper(c);
        return u == L"CON" || u == L"PRN" || u == L"AUX" || u == L"NUL";
    }
    if (base.size() == 4) {
        std::wstring u;
        for (int i = 0; i < 3; ++i) u += Upper(base[i]);
        const wchar_t d = base[3];
        // The last three values are the superscripts one, two and three. COM0 is not reserved, and
        // COM10 fails the length test above.
        const bool digit = (d >= L'1' && d <= L'9') || d == 0x00B9 || d == 0x00B2 || d == 0x00B3;
        return digit && (u == L"COM" || u == L"LPT");
    }
    return false;
}

std::wstring WhyNotStorable(const std::wstring& component) {
    // Must come first: back() further down needs at least one character.
    if (component.empty()) return L"an empty name";
    if (component == L"." || component == L"..") return L"the name \"" + component + L"\"";
    for (wchar_t c : component) {
        // Tested before IsForbiddenOnDisk, which covers these too, so the message does not quote
        // an invisible character.
        if (c < 0x20 || c == 0x7F) return L"a name with a control character";
        if (IsForbiddenOnDisk(c)) return std::wstring(L"a name with the character '") + c + L"'";
    }
    if (component.back() == L'.' || component.back() == L' ')
        return L"a name ending in a dot or a blank";
    if (IsReservedDeviceName(component)) return L"the reserved device name \"" + component + L"\"";
    return {};
}

std::wstring StagingName(const std::wstring& name) {
    // One rule for both ends: the extension makes the placeholder under this name.
    return tarven::StagingName(name);
}

}  // namespace tarven::companion
