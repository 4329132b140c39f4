#include "server/Registration.h"

#include "protocol/Guids.h"

#include <cwchar>
#include <vector>

namespace tarven {

namespace {

// How one row of the registry content is written and removed.
enum class Rule : unsigned char {
    // Created when missing, never deleted (CLSID, the NameSpace and Approved parents).
    NoRemoveKey,
    // Deleted with everything under it and created again on registration, so that nothing stale
    // survives a second registration; deleted with its subtree on removal.
    ForceRemoveKey,
    // Written on registration; on removal a named value is deleted, a default value goes with
    // its force-removed key.
    Value,
    // As Value, deleted before it is written (the approval entries, which live in a shared key).
    ForceRemoveValue,
};

struct RegistryRow {
    HKEY root;
    const wchar_t* key;
    Rule rule;
    const wchar_t* name = nullptr;   // values only; null: the key's default value
    DWORD type = REG_NONE;
    const wchar_t* text = nullptr;   // REG_SZ data
    DWORD number = 0;                // REG_DWORD data
};

#define TARVEN_NAMESPACE L"Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace"
#define TARVEN_APPROVED L"Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved"

// SFGAO_HASSUBFOLDER | SFGAO_FILESYSTEM | SFGAO_FOLDER | SFGAO_FILESYSANCESTOR | SFGAO_BROWSABLE |
// SFGAO_DROPTARGET | SFGAO_HASPROPSHEET
constexpr DWORD kFolderAttributes = 0xF8000140;

// Every row is written in the registry view of the process that runs the registration, which is
// the module's own: a 64-bit module registers where 64-bit programs look, and the 32-bit build of
// the same sources, run by the 32-bit regsvr32, lands in Wow6432Node through the system's
// redirection. A module never writes the other view: a 32-bit program told of a namespace entry
// whose class has no 32-bit server shows an item it cannot open, and removing one build must
// leave the other registered.
const RegistryRow kFolderRows[] = {
    {HKEY_CLASSES_ROOT, L"CLSID", Rule::NoRemoveKey},
    {HKEY_CLASSES_ROOT, L"CLSID\\%CLSID%", Rule::ForceRemoveKey},
    {HKEY_CLASSES_ROOT, L"CLSID\\%CLSID%", Rule::Value, nullptr, REG_SZ, L"%DESCRIPTION%"},
    {HKEY_CLASSES_ROOT, L"CLSID\\%CLSID%", Rule::Value, L"InfoTip", REG_SZ, L"%INFOTIP%"},
    {HKEY_CLASSES_ROOT, L"CLSID\\%CLSID%\\InProcServer32", Rule::Value, nullptr, REG_SZ, L"%MODULE%"},
    {HKEY_CLASSES_ROOT, L"CLSID\\%CLSID%\\InProcServer32", Rule::Value, L"ThreadingModel", REG_SZ, L"Apartment"},
    // No icon index: the module's first icon group.
    {HKEY_CLASSES_ROOT, L"CLSID\\%CLSID%\\DefaultIcon", Rule::Value, nullptr, REG_SZ, L"%MODULE%"},
    {HKEY_CLASSES_ROOT, L"CLSID\\%CLSID%\\ShellFolder", Rule::Value, L"Attributes", REG_DWORD, nullptr,
     kFolderAttributes},

    {HKEY_LOCAL_MACHINE, L"Software\\" TARVEN_NAMESPACE, Rule::NoRemoveKey},
    {HKEY_LOCAL_MACHINE, L"Software\\" TARVEN_NAMESPACE L"\\%CLSID%", Rule::ForceRemoveKey},
    {HKEY_LOCAL_MACHINE, L"Software\\" TARVEN_NAMESPACE L"\\%CLSID%", Rule::Value, nullptr, REG_SZ,
     L"%DESCRIPTION%"},
    {HKEY_LOCAL_MACHINE, L"Software\\" TARVEN_APPROVED, Rule::NoRemoveKey},
    {HKEY_LOCAL_MACHINE, L"Software\\" TARVEN_APPROVED, Rule::ForceRemoveValue, L"%CLSID%", REG_SZ,
     L"%DESCRIPTION%"},

};

const RegistryRow kViewRows[] = {
    {HKEY_CLASSES_ROOT, L"CLSID", Rule::NoRemoveKey},
    {HKEY_CLASSES_ROOT, L"CLSID\\%CLSID%", Rule::ForceRemoveKey},
    {HKEY_CLASSES_ROOT, L"CLSID\\%CLSID%", Rule::Value, nullptr, REG_SZ, L"TarvenViewClass"},
    {HKEY_CLASSES_ROOT, L"CLSID\\%CLSID%\\InprocServer32", Rule::Value, nullptr, REG_SZ, L"%MODULE%"},
    {HKEY_CLASSES_ROOT, L"CLSID\\%CLSID%\\InprocServer32", Rule::Value, L"ThreadingModel", REG_SZ, L"Apartment"},
};

#undef TARVEN_NAMESPACE
#undef TARVEN_APPROVED

struct ClassRegistration {
    const wchar_t* clsidText;
    const RegistryRow* rows;
    size_t count;
};

// In the order of the class table: the folder, then the view.
const ClassRegistration kClassRegistrations[] = {
    {kFolderClsidText, kFolderRows, sizeof(kFolderRows) / sizeof(kFolderRows[0])},
    {kViewClsidText, kViewRows, sizeof(kViewRows) / sizeof(kViewRows[0])},
};

// A text needed by the content that the module could not supply (a missing string resource).
constexpr HRESULT kMissingReplacement = HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);

// Replaces every %NAME% of `text`. A name that is not one of ours is a fault of the table.
HRESULT Expand(const wchar_t* text, const wchar_t* clsidText, const Replacements& values, std::wstring* out) {
    out->clear();
    if (!text) return S_OK;
    for (const wchar_t* p = text; *p;) {
        if (*p != L'%') {
            out->push_back(*p++);
            continue;
        }
        const wchar_t* end = std::wcschr(p + 1, L'%');
        if (!end) return E_UNEXPECTED;
        const std::wstring name(p + 1, end);
        const std::optional<std::wstring>* value = nullptr;
        if (name == L"CLSID") {
            out->append(clsidText);
        } else if (name == L"MODULE") {
            value = &values.module;
        } else if (name == L"DESCRIPTION") {
            value = &values.description;
        } else if (name == L"INFOTIP") {
            value = &values.infoTip;
        } else if (name == L"PROJECTNAME") {
            value = &values.projectName;
        } else {
            return E_UNEXPECTED;
        }
        if (value) {
            if (!value->has_value()) return kMissingReplacement;
            out->append(**value);
        }
        p = end + 1;
    }
    return S_OK;
}

// One row with its replacements made.
struct ResolvedRow {
    const RegistryRow* row;
    std::wstring key;
    std::wstring name;
    std::wstring text;
};

HRESULT Resolve(const ClassRegistration& reg, const Replacements& values, bool registering,
                std::vector<ResolvedRow>* out) {
    out->clear();
    out->reserve(reg.count);
    for (size_t i = 0; i < reg.count; ++i) {
        const RegistryRow& row = reg.rows[i];
        ResolvedRow resolved{&row, {}, {}, {}};
        RETURN_IF_FAILED(Expand(row.key, reg.clsidText, values, &resolved.key));
        RETURN_IF_FAILED(Expand(row.name, reg.clsidText, values, &resolved.name));
        if (registering) RETURN_IF_FAILED(Expand(row.text, reg.clsidText, values, &resolved.text));
        out->push_back(std::move(resolved));
    }
    return S_OK;
}

HRESULT FromStatus(LSTATUS status) noexcept {
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}
bool IsAbsent(LSTATUS status) noexcept { return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND; }

HRESULT CreateKey(HKEY root, const std::wstring& key, REGSAM access, unique_hkey* out) noexcept {
    HKEY raw = nullptr;
    const LSTATUS status =
        RegCreateKeyExW(root, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &raw, nullptr);
    out->reset(raw);
    return FromStatus(status);
}

HRESULT DeleteTree(HKEY root, const std::wstring& key) noexcept {
    const LSTATUS status = RegDeleteTreeW(root, key.c_str());
    return IsAbsent(status) ? S_OK : FromStatus(status);
}

HRESULT WriteRow(const ResolvedRow& r) noexcept {
    const RegistryRow& row = *r.row;
    unique_hkey key;
    switch (row.rule) {
        case Rule::NoRemoveKey:
            return CreateKey(row.root, r.key, KEY_READ, &key);
        case Rule::ForceRemoveKey:
            RETURN_IF_FAILED(DeleteTree(row.root, r.key));
            return CreateKey(row.root, r.key, KEY_READ, &key);
        case Rule::Value:
        case Rule::ForceRemoveValue:
            break;
    }
    RETURN_IF_FAILED(CreateKey(row.root, r.key, KEY_SET_VALUE, &key));
    const wchar_t* name = row.name ? r.name.c_str() : nullptr;
    if (row.rule == Rule::ForceRemoveValue) {
        const LSTATUS status = RegDeleteValueW(key.get(), name);
        if (status != ERROR_SUCCESS && !IsAbsent(status)) return FromStatus(status);
    }
    if (row.type == REG_DWORD) {
        return FromStatus(RegSetValueExW(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&row.number),
                                         sizeof(row.number)));
    }
    return FromStatus(RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(r.text.c_str()),
                                     static_cast<DWORD>((r.text.size() + 1) * sizeof(wchar_t))));
}

// Removal leaves what is not the extension's own alone, and what is already gone is not an error:
// unregistering a module that is not registered succeeds.
HRESULT RemoveRow(const ResolvedRow& r) noexcept {
    const RegistryRow& row = *r.row;
    switch (row.rule) {
        case Rule::NoRemoveKey:
            return S_OK;
        case Rule::ForceRemoveKey:
            return DeleteTree(row.root, r.key);
        case Rule::Value:
        case Rule::ForceRemoveValue:
            break;
    }
    if (!row.name) return S_OK;
    HKEY raw = nullptr;
    const LSTATUS opened = RegOpenKeyExW(row.root, r.key.c_str(), 0, KEY_SET_VALUE, &raw);
    if (IsAbsent(opened)) return S_OK;
    RETURN_IF_FAILED(FromStatus(opened));
    unique_hkey key(raw);
    const LSTATUS status = RegDeleteValueW(key.get(), r.name.c_str());
    return IsAbsent(status) ? S_OK : FromStatus(status);
}

std::optional<std::wstring> LoadModuleString(HINSTANCE instance, UINT id) {
    // With a zero buffer size LoadStringW hands out the resource's own counted text.
    const wchar_t* text = nullptr;
    const int length = LoadStringW(instance, id, reinterpret_cast<LPWSTR>(&text), 0);
    if (length <= 0 || !text) return std::nullopt;
    return std::wstring(text, static_cast<size_t>(length));
}

std::optional<std::wstring> ModulePath(HINSTANCE instance) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(instance, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return std::nullopt;
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        if (path.size() >= 32768) return std::nullopt;
        path.resize(path.size() * 2);
    }
}

}  // namespace

Replacements LoadReplacements(HINSTANCE instance) noexcept {
    Replacements values;
    try {
        values.module = ModulePath(instance);
        values.projectName = LoadModuleString(instance, 100);
        values.infoTip = LoadModuleString(instance, 102);
        values.description = LoadModuleString(instance, 104);
    } catch (...) {
        // What could not be read stays absent; registration then fails instead of writing it.
    }
    return values;
}

HRESULT ApplyRegistration(const Replacements& values, bool registering) noexcept try {
    std::vector<ResolvedRow> rows;
    for (const ClassRegistration& reg : kClassRegistrations) {
        // Every text of a class is resolved before its first write, so a missing one leaves the
        // registry as it was rather than half-written.
        RETURN_IF_FAILED(Resolve(reg, values, registering, &rows));
        for (const ResolvedRow& row : rows) RETURN_IF_FAILED(registering ? WriteRow(row) : RemoveRow(row));
    }
    return S_OK;
}
COM_BARRIER_END

HRESULT RegisterServer(const CS3Module& module, const Replacements& values,
                       RefreshOpenViewsFn refreshOpenViews) noexcept {
    const HRESULT hr = ApplyRegistration(values, true);
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    if (module.IsOsVersion51() && refreshOpenViews) {
        try {
            refreshOpenViews(nullptr);
        } catch (...) {
            // The registry is written; a view that could not refresh changes nothing of that.
        }
    }
    return hr;
}

HRESULT UnregisterServer(const CS3Module& module, const Replacements& values) noexcept {
    const HRESULT hr = ApplyRegistration(values, false);
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    // Null unless a folder of the extension was initialised in this process.
    if (module.IsOsVersion51()) SHChangeNotify(SHCNE_RMDIR, SHCNF_IDLIST | SHCNF_FLUSH, module.Root(), nullptr);
    CoFreeUnusedLibraries();
    return hr;
}

}  // namespace tarven
