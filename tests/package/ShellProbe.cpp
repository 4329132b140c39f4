// shell_probe.exe: what a program that is not Explorer sees of the namespace, through the shell
// alone, the way a file dialog walks it. Built 32-bit, it shows that 32-bit programs reach
// "Tarven S3" through the 32-bit DLL.
//   shell_probe.exe ROOT [CHILD]
// Finds ROOT among the Desktop's items, lists its items ("item NAME"), and with CHILD lists that
// item's items too ("item CHILD/NAME"); then names the TarvenNSE.dll this process loaded
// ("module PATH"). Exit code 0, or 2 when ROOT is not on the Desktop, 3 when a folder cannot be
// opened or listed, 4 when CHILD is not in ROOT.
#include <windows.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Pidl {
    PITEMID_CHILD p = nullptr;
    ~Pidl() { CoTaskMemFree(p); }
};

template <class T>
struct Com {
    T* p = nullptr;
    ~Com() {
        if (p) p->Release();
    }
};

std::wstring NameOf(IShellFolder* folder, PCUITEMID_CHILD item) {
    STRRET ret{};
    if (FAILED(folder->GetDisplayNameOf(item, SHGDN_INFOLDER, &ret))) return {};
    wchar_t name[MAX_PATH] = {};
    if (FAILED(StrRetToBufW(&ret, item, name, MAX_PATH))) return {};
    return name;
}

// The folder's items as (name, child identifier) pairs; false when it cannot be listed.
bool List(IShellFolder* folder, std::vector<std::pair<std::wstring, PITEMID_CHILD>>* items) {
    Com<IEnumIDList> enumerator;
    const HRESULT hr = folder->EnumObjects(nullptr, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, &enumerator.p);
    if (hr != S_OK || !enumerator.p) return false;
    PITEMID_CHILD item = nullptr;
    ULONG fetched = 0;
    while (enumerator.p->Next(1, &item, &fetched) == S_OK && fetched == 1) items->push_back({NameOf(folder, item), item});
    return true;
}

void Free(std::vector<std::pair<std::wstring, PITEMID_CHILD>>& items) {
    for (auto& item : items) CoTaskMemFree(item.second);
    items.clear();
}

// Opens the item called name of parent; null when there is none or it does not open.
IShellFolder* Open(IShellFolder* parent, const std::wstring& name, bool* found) {
    std::vector<std::pair<std::wstring, PITEMID_CHILD>> items;
    *found = false;
    IShellFolder* opened = nullptr;
    if (!List(parent, &items)) return nullptr;
    for (auto& item : items) {
        if (item.first != name) continue;
        *found = true;
        parent->BindToObject(item.second, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&opened));
        break;
    }
    Free(items);
    return opened;
}

int Run(const std::wstring& rootName, const std::wstring& childName) {
    Com<IShellFolder> desktop;
    if (FAILED(SHGetDesktopFolder(&desktop.p))) return 3;
    bool found = false;
    Com<IShellFolder> root;
    root.p = Open(desktop.p, rootName, &found);
    if (!found) return 2;
    if (!root.p) return 3;
    std::vector<std::pair<std::wstring, PITEMID_CHILD>> items;
    if (!List(root.p, &items)) return 3;
    for (const auto& item : items) wprintf(L"item %ls\n", item.first.c_str());
    Free(items);
    if (!childName.empty()) {
        Com<IShellFolder> child;
        child.p = Open(root.p, childName, &found);
        if (!found) return 4;
        if (!child.p || !List(child.p, &items)) return 3;
        for (const auto& item : items) wprintf(L"item %ls/%ls\n", childName.c_str(), item.first.c_str());
        Free(items);
    }
    wchar_t module[MAX_PATH] = {};
    if (HMODULE dll = GetModuleHandleW(L"TarvenNSE.dll")) GetModuleFileNameW(dll, module, MAX_PATH);
    wprintf(L"module %ls\n", module);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        fwprintf(stderr, L"usage: shell_probe.exe ROOT [CHILD]\n");
        return 1;
    }
    if (FAILED(OleInitialize(nullptr))) return 3;
    const int rc = Run(argv[1], argc > 2 ? argv[2] : L"");
    fflush(stdout);
    OleUninitialize();
    return rc;
}
