#include "support/TestSupport.h"

#include "module/S3Module.h"

namespace tarven::test {

std::wstring BinDir() {
    // TARVEN_BIN_DIR is the Unix path of the build tree; Wine maps it under drive Z:.
    std::string unix = TARVEN_BIN_DIR;
    std::wstring path = L"Z:";
    for (char c : unix) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    return path;
}

std::vector<BYTE> MakeList(const std::vector<std::vector<BYTE>>& items, bool threeByteEnd) {
    std::vector<BYTE> list;
    for (const auto& item : items) list.insert(list.end(), item.begin(), item.end());
    list.push_back(0);
    list.push_back(0);
    if (threeByteEnd) list.push_back(0);
    return list;
}

void EnsureModule() {
    if (!Module().Malloc()) Module().ModuleInit(nullptr, 0, GetModuleHandleW(nullptr));
}

}  // namespace tarven::test
