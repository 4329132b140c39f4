#include "module/S3Module.h"

#include "module/ClassFactory.h"
#include "protocol/Guids.h"

#include <commctrl.h>

#include <cwchar>

namespace tarven {

namespace {

// The module object lives in storage that is never destroyed: a DLL's static destructors run
// from its detach, under the loader lock, where nothing may call into another DLL.
union ModuleStorage {
    constexpr ModuleStorage() noexcept : module() {}
    ~ModuleStorage() {}
    CS3Module module;
};
constinit ModuleStorage g_storage;

class ExclusiveLock {
public:
    explicit ExclusiveLock(SRWLOCK& lock) noexcept : m_lock(lock) { AcquireSRWLockExclusive(&m_lock); }
    ~ExclusiveLock() { ReleaseSRWLockExclusive(&m_lock); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    SRWLOCK& m_lock;
};

class SharedLock {
public:
    explicit SharedLock(SRWLOCK& lock) noexcept : m_lock(lock) { AcquireSRWLockShared(&m_lock); }
    ~SharedLock() { ReleaseSRWLockShared(&m_lock); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

private:
    SRWLOCK& m_lock;
};

}  // namespace

CS3Module& Module() noexcept { return g_storage.module; }

void CS3Module::Attach(const ClassEntry* classTable, size_t classCount, HINSTANCE instance) noexcept {
    // Plain stores only: this runs under the loader lock.
    m_classTable = classTable;
    m_classCount = classCount;
    m_hInstance = instance;
}

bool CS3Module::Started() const noexcept {
    SharedLock shared(m_lock);
    return m_started;
}

bool CS3Module::ServerReady() const noexcept {
    SharedLock shared(m_lock);
    return m_serverReady;
}

HRESULT CS3Module::Start() noexcept {
    {
        // A caller that holds a lock count and finds the module started may use its data: a stop
        // needs the lock exclusively and looks at the count under it.
        SharedLock shared(m_lock);
        if (m_started) return m_serverReady ? S_OK : E_FAIL;
    }
    ExclusiveLock exclusive(m_lock);
    return StartLocked();
}

HRESULT CS3Module::StartLocked() noexcept try {
    if (m_started) return m_serverReady ? S_OK : E_FAIL;
    // No OLE or COM initialisation here: this runs on the caller's thread (one of Explorer's,
    // already initialised, or a program's that loaded us), whose apartment is not ours to choose.
    // The threads the module starts itself set up their own.
    m_started = true;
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

    // Only resources of this module and GDI objects. Without the lists the items show no icons;
    // the module still works.
    m_ImageLists.CreateImageLists();

    // The reference is the module's until it stops.
    if (FAILED(SHGetMalloc(m_pMalloc.put())) || !m_pMalloc) {
        // Started all the same, without class objects: the next start, after a stop, tries again.
        m_pMalloc.reset();
        return E_FAIL;
    }

    OSVERSIONINFOW version{};
    static_assert(sizeof(OSVERSIONINFOW) == 276);
    version.dwOSVersionInfoSize = sizeof(version);
    if (GetVersionExW(&version)) RecordVersion(version);

    m_cfNSEDragDrop = reg(L"NSEDRAGDROP");
    m_classObjects.assign(m_classCount, com_ptr<IClassFactory>());
    m_serverReady = true;
    return S_OK;
}
COM_BARRIER_END

void CS3Module::StopLocked() noexcept {
    m_serverReady = false;
    m_started = false;
    // A client may still hold a class object it was given; it keeps it alive with its own
    // reference, and objects it creates start the module again.
    m_classObjects.clear();
    m_classObjects.shrink_to_fit();
    m_ImageLists.Destroy();
    m_pidlRoot.reset();
    m_pMalloc.reset();
}

void CS3Module::StopIfUnused() noexcept {
    ExclusiveLock exclusive(m_lock);
    // Looked at again under the lock: a thread that took a lock count meanwhile is starting or
    // using the module, and a stop now would free data under it.
    if (m_lockCount != 0) return;
    StopLocked();
}

void CS3Module::Stop() noexcept {
    ExclusiveLock exclusive(m_lock);
    StopLocked();
}

HRESULT CS3Module::ModuleInit(const ClassEntry* classTable, size_t classCount, HINSTANCE instance) noexcept {
    ExclusiveLock exclusive(m_lock);
    StopLocked();
    Attach(classTable, classCount, instance);
    return StartLocked();
}

void CS3Module::Lock() noexcept {
    // Counted first, so that a stop running meanwhile either sees the count or has finished
    // before the start below looks.
    ++m_lockCount;
    Start();
}

void CS3Module::Unlock() noexcept {
    if (--m_lockCount == 0) StopIfUnused();
}

HRESULT CS3Module::GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) noexcept try {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;

    // Two threads asking first for the same class must get the same object: the module is
    // started, the slot filled and the reference handed on taken under the lock, so a stop
    // (the last release elsewhere) comes either before all of it or after the reference is ours.
    com_ptr<IClassFactory> classObject;
    {
        ExclusiveLock exclusive(m_lock);
        size_t index = 0;
        while (index < m_classCount &&
               !(m_classTable[index].clsid && IsEqualCLSID(*m_classTable[index].clsid, clsid)))
            ++index;
        if (index == m_classCount || !m_classTable[index].create) return CLASS_E_CLASSNOTAVAILABLE;
        StartLocked();
        if (!m_serverReady || index >= m_classObjects.size()) return CLASS_E_CLASSNOTAVAILABLE;
        com_ptr<IClassFactory>& slot = m_classObjects[index];
        if (!slot) slot = com_ptr<IClassFactory>(new (std::nothrow) CClassFactory(*this, m_classTable[index]));
        classObject = slot;
    }
    if (!classObject) return E_OUTOFMEMORY;
    return classObject->QueryInterface(riid, ppv);
}
COM_BARRIER_END

HRESULT CS3Module::CanUnloadNow() noexcept {
    if (LockCount() != 0) return S_FALSE;
    // What a DllGetClassObject or a registration made without an object that outlived it is
    // freed here, before the module may be unloaded.
    StopIfUnused();
    if (LockCount() != 0) return S_FALSE;
    // Explorer re-reads the registered extensions on this broadcast, every time it is asked.
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    return S_OK;
}

ModuleUse::ModuleUse() noexcept { Module().Lock(); }
ModuleUse::~ModuleUse() { Module().Unlock(); }

bool CS3Module::RecordRootOnce(LPCITEMIDLIST root) noexcept {
    // Folders of two Explorer windows may be initialised at once, each on its window's thread.
    ExclusiveLock exclusive(m_lock);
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
