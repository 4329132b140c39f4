#include "folder/ItemNames.h"

#include "pidl/PidlData.h"

#include <windows.h>

namespace tarven {

std::wstring WhyNameIsRefused(std::wstring_view name, size_t folderPathUnits) {
    if (name.empty()) return L"You must type a name.";
    if (name.find_first_of(L"/\\") != std::wstring_view::npos)
        return L"A name can't contain any of the following characters:\n\\ /";
    if (name.find(L'\0') != std::wstring_view::npos) return L"A name can't contain a null character.";
    if (name == L"." || name == L"..")
        return L"The name \"" + std::wstring(name) + L"\" is not valid. Specify a different name.";
    // Every request names the item by its whole path, which the extension builds in a buffer of
    // MAX_PATH units: a longer one could not be named again after the rename.
    const size_t pathUnits = folderPathUnits + (folderPathUnits ? 1 : 0) + name.size();
    if (name.size() > pidl_layout::kMaxNameUnits || pathUnits >= MAX_PATH)
        return L"The name is too long for this folder. Specify a shorter name.";
    return {};
}

}  // namespace tarven
