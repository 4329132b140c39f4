#include "transfer/StagingName.h"

#include <cwctype>

namespace tarven {

namespace {

bool IsForbidden(wchar_t c) {
    return c < 0x20 || c == 0x7F || c == L'\\' || c == L'/' || c == L':' || c == L'*' || c == L'?' ||
           c == L'"' || c == L'<' || c == L'>' || c == L'|';
}

bool IsReservedDeviceName(const std::wstring& name) {
    // The device name is the part before the first dot: "con.txt" is as reserved as "CON".
    const std::wstring stem = name.substr(0, name.find(L'.'));
    std::wstring upper;
    for (wchar_t c : stem) upper += static_cast<wchar_t>(std::towupper(c));
    // Windows also ignores trailing blanks of the stem ("CON .txt" opens the console).
    while (!upper.empty() && upper.back() == L' ') upper.pop_back();
    if (upper == L"CON" || upper == L"PRN" || upper == L"AUX" || upper == L"NUL") return true;
    return upper.size() == 4 && (upper.compare(0, 3, L"COM") == 0 || upper.compare(0, 3, L"LPT") == 0) &&
           upper[3] >= L'1' && upper[3] <= L'9';
}

}  // namespace

std::wstring StagingName(std::wstring_view name) {
    if (name.empty() || name == L"." || name == L"..") return L"_";
    std::wstring out;
    out.reserve(name.size() + 1);
    for (wchar_t c : name) out += IsForbidden(c) ? L'_' : c;
    for (size_t i = out.size(); i > 0 && (out[i - 1] == L'.' || out[i - 1] == L' '); --i) out[i - 1] = L'_';
    if (IsReservedDeviceName(out)) out.insert(out.begin(), L'_');
    return out;
}

}  // namespace tarven
