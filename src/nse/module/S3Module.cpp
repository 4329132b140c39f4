#include "module/S3Module.h"

#include "module/ClassFactory.h"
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
    // Kept even when start-up fails below: registration reads the module's own path and strings
    // through it, and a null handle would name the host program instead.
    m_hInstance = instance;
    // OLE for the calling thread; a thread that already has COM in another mode answers with a
    // failure that changes nothing for the module. Only a successful initialisation is undone at
    // detach, and only on its own thread: an OleUninitialize without its OleInitialize takes one
    // count off whatever OLE initialisation the host made on that thread.
    if (SUCCEEDED(OleInitialize(nullptr)) && m_oleThread == 0) m_oleThread = GetCurrentThreadId();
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
                              HINSTANCE instance) noexcept try {
    // A second start-up (tests make one per case) begins from an empty cache.
    ShutdownServer();
    m_classObjects.assign(classCount, nullptr);
    InitializeCriticalSection(&m_csClassObjects);
    m_classTable = classTable;
    m_classCount = classCount;
    m_hInstance = instance;
    m_serverReady = true;
    return S_OK;
}
COM_BARRIER_END

void CS3Module::ShutdownServer() noexcept {
    if (!m_serverReady) return;
    m_serverReady = false;
    for (IClassFactory*& classObject : m_classObjects) {
        if (classObject) classObject->Release();
        classObject = nullptr;
    }
    m_classObjects.clear();
    m_classObjects.shrink_to_fit();
    DeleteCriticalSection(&m_csClassObjects);
    m_classTable = nullptr;
    m_classCount = 0;
}

void CS3Module::ModuleTerm(bool processTerminating) noexcept {
    // At process exit the other threads are gone and OLE goes with the process; calling into it
    // from here only risks waiting on what those threads held. When the module is unloaded
    // earlier, the start-up's OLE initialisation is undone on the thread that made it; an unload
    // on another thread leaves that thread's initialisation alone (that thread may still use it)
    // rather than uninitialise a thread the module never initialised.
    if (!processTerminating && m_oleThread != 0 && m_oleThread == GetCurrentThreadId()) OleUninitialize();
    m_oleThread = 0;
    ShutdownServer();
    ClearMalloc();
}

HRESULT CS3Module::GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) noexcept try {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!m_serverReady) return CLASS_E_CLASSNOTAVAILABLE;

    size_t index = 0;
    while (index < m_classCount &&
           !(m_classTable[index].clsid && IsEqualCLSID(*m_classTable[index].clsid, clsid)))
        ++index;
    if (index == m_classCount || !m_classTable[index].create) return CLASS_E_CLASSNOTAVAILABLE;

    // Two threads asking first for the same class must get the same object: the slot is filled
    // and read under the lock, and the reference handed on is taken before it is left.
    com_ptr<IClassFactory> classObject;
    EnterCriticalSection(&m_csClassObjects);
    IClassFactory*& slot = m_classObjects[index];
    if (!slot) slot = new (std::nothrow) CClassFactory(*this, m_classTable[index]);
    if (slot) classObject = com_ptr<IClassFactory>::copy(slot);
    LeaveCriticalSection(&m_csClassObjects);
    if (!classObject) return E_OUTOFMEMORY;
    return classObject->QueryInterface(riid, ppv);
}
COM_BARRIER_END

HRESULT CS3Module::CanUnloadNow() noexcept {
    if (LockCount() != 0) return S_FALSE;
    // Explorer re-reads the registered extensions on this broadcast, every time it is asked.
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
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
