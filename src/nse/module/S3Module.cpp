#include "module/S3Module.h"

#include "module/Guids.h"

#include <commctrl.h>
#include <ole2.h>

#include <cwchar>

namespace tarven {

CS3Module& Module() noexcept {
    static CS3Module module;
    return module;
}

HRESULT CS3Module::ModuleInit(const ClassEntry* classTable, size_t classCount,
                              HINSTANCE instance) noexcept {
    // OLE for the calling thread; a thread that already has COM in another mode answers with a
    // failure that changes nothing for the module.
    OleInitialize(nullptr);
    InitCommonControls();

    auto reg = [](const wchar_t* name) noexcept {
        return static_cast<CLIPFORMAT>(RegisterClipboardFormatW(name));
    };
    m_cfFileGroupDescriptor = reg(L"FileGroupDescriptorW");
    m_cfFileContents = reg(L"FileContents");
    m_cfPasteSucceeded = reg(L"Paste Succeeded");
    m_cfLogicalPerformedDropEffect = reg(L"Logical Performed DropEffect");
    m_cfPerformedDropEffect = reg(L"Performed DropEffect");
    m_cfPreferredDropEffect = reg(L"Preferred DropEffect");
    m_cfShellIDList = reg(L"Shell IDList Array");
    m_cfPersistOnFlush = reg(L"OleClipboardPersistOnFlush");
    m_cfTargetCLSID = reg(L"TargetCLSID");

    if (FAILED(SHGetMalloc(&m_pMalloc)) || !m_pMalloc) {
        m_pMalloc = nullptr;
        return E_FAIL;
    }
    // SHGetMalloc hands out the process-wide task allocator; the module keeps it unreferenced.
    m_pMalloc->Release();

    OSVERSIONINFOW version{};
    static_assert(sizeof(OSVERSIONINFOW) == 276);
    version.dwOSVersionInfoSize = sizeof(version);
    if (GetVersionExW(&version)) RecordVersion(version);

    m_cfNSEDragDrop = reg(L"NSEDRAGDROP");
    // The root is recorded by the first folder initialisation that follows.
    m_pidlRoot.reset();
    return InitServer(classTable, classCount, instance);
}

HRESULT CS3Module::InitServer(const ClassEntry* classTable, size_t classCount,
                              HINSTANCE instance) noexcept {
    m_classTable = classTable;
    m_classCount = classCount;
    m_hInstance = instance;
    m_serverReady = true;
    return S_OK;
}

bool CS3Module::RecordRootOnce(LPCITEMIDLIST root) noexcept {
    if (m_pidlRoot) return true;
    if (!root) return true;
    m_pidlRoot.reset(ILCloneFull(reinterpret_cast<PCIDLIST_ABSOLUTE>(root)));
    return m_pidlRoot != nullptr;
}

void CS3Module::RecordInstallDir(const wchar_t* modulePath) noexcept {
    ZeroMemory(m_szInstallDir, sizeof(m_szInstallDir));
    if (!modulePath) return;
    const wchar_t* lastSlash = std::wcsrchr(modulePath, L'\\');
    if (!lastSlash) return;
    size_t units = static_cast<size_t>(lastSlash - modulePath);
    if (units > MAX_PATH - 1) units = MAX_PATH - 1;
    std::wmemcpy(m_szInstallDir, modulePath, units);
}

HRESULT CS3Module::FindInstallDirectory() noexcept {
    HKEY raw = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ, &raw) != ERROR_SUCCESS) return E_FAIL;
    unique_hkey clsidKey(raw);

    wchar_t subkey[MAX_PATH] = {};
    if (_snwprintf(subkey, MAX_PATH - 1, L"%ls\\InProcServer32", kFolderClsidText) < 0) return E_FAIL;
    raw = nullptr;
    if (RegOpenKeyExW(clsidKey.get(), subkey, 0, KEY_READ, &raw) != ERROR_SUCCESS) return E_FAIL;
    unique_hkey serverKey(raw);

    // 260 units, and one more so that a value filling the whole buffer still ends in a zero.
    wchar_t value[MAX_PATH + 1] = {};
    DWORD type = 0;
    DWORD bytes = MAX_PATH * sizeof(wchar_t);
    if (RegQueryValueExW(serverKey.get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value),
                         &bytes) != ERROR_SUCCESS)
        return E_FAIL;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return E_FAIL;
    value[MAX_PATH] = L'\0';
    RecordInstallDir(value);
    return S_OK;
}

}  // namespace tarven
