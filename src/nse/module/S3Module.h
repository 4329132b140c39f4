// The one module object of the process and the process-wide data every other part reads: the
// shell allocator, the shared image lists, the root identifier, the operating system version,
// the clipboard formats and the install directory. The data is made on first use and freed once
// no object or lock of the module is left, never under the loader lock.
#pragma once

#include "module/Common.h"
#include "module/ShellImageLists.h"

#include <atomic>
#include <vector>

namespace tarven {

// One creatable class of the module's class table. `create` makes a new object (aggregated when
// `outer` is given; the class object has already refused an outer object with any interface but
// IUnknown), runs its construction step and queries it for `riid`; on failure it destroys the
// object and leaves *ppv null. A class without a creation function is not handed out.
struct ClassEntry {
    const CLSID* clsid;
    HRESULT (*create)(IUnknown* outer, REFIID riid, void** ppv);
};

class CS3Module {
public:
    constexpr CS3Module() noexcept = default;
    ~CS3Module() { Stop(); }
    CS3Module(const CS3Module&) = delete;
    CS3Module& operator=(const CS3Module&) = delete;

    // Records the class table and the module's instance handle, and nothing else: this is all the
    // entry point does under the loader lock. The data below is made later, by Start.
    void Attach(const ClassEntry* classTable, size_t classCount, HINSTANCE instance) noexcept;
    // Makes the module's data once, on first use, under the module's lock: common controls, the
    // clipboard formats, a reference on the shell's allocator, the version, the image lists and
    // the class-object table. Every export that needs the data and every object's first module
    // lock (Lock) come through here. S_OK, or E_FAIL when the allocator was unavailable: then no
    // class object is handed out until the module has stopped and starts again.
    HRESULT Start() noexcept;
    bool Started() const noexcept;
    // Frees what Start made (class objects, image lists, the allocator reference, the root) when
    // no object or lock is left; a later use starts again. Run by the last Unlock and by
    // CanUnloadNow.
    void StopIfUnused() noexcept;
    // The same, whatever is outstanding: for a module object that is going away.
    void Stop() noexcept;
    // Starts afresh with this table and instance (what was made before is freed first). For test
    // and benchmark programs, whose module object no entry point attaches.
    HRESULT ModuleInit(const ClassEntry* classTable, size_t classCount, HINSTANCE instance) noexcept;
    // Reads the folder's registration back and keeps the directory of the registered module.
    HRESULT FindInstallDirectory() noexcept;

    // Builds the shared image lists from the icons of this module, replacing any made before.
    bool CreateImageLists() noexcept { return m_ImageLists.CreateImageLists(); }
    const CShellImageLists& ImageLists() const noexcept { return m_ImageLists; }

    // Null while the module is stopped: callers fall back to CoTaskMemAlloc, the same allocator.
    IMalloc* Malloc() const noexcept { return m_pMalloc.get(); }

    // The namespace root: recorded by the first folder initialisation, kept while the module runs.
    LPCITEMIDLIST Root() const noexcept { return m_pidlRoot.get(); }
    // Records `root` when no root is known yet; returns false only when the copy failed.
    bool RecordRootOnce(LPCITEMIDLIST root) noexcept;

    const wchar_t* InstallDir() const noexcept { return m_szInstallDir; }
    WORD OsMajor() const noexcept { return m_wOsMajor; }
    WORD OsMinor() const noexcept { return m_wOsMinor; }
    bool IsOsVersion51() const noexcept { return m_wOsMajor == 5 && m_wOsMinor == 1; }
    HINSTANCE Instance() const noexcept { return m_hInstance; }
    const ClassEntry* ClassTable() const noexcept { return m_classTable; }
    size_t ClassCount() const noexcept { return m_classCount; }
    bool ServerReady() const noexcept;

    // Outstanding objects and server locks. The first lock starts the module (an object made
    // without its class object, as the folder makes its helpers, finds the data there too); the
    // last unlock stops it.
    void Lock() noexcept;
    void Unlock() noexcept;
    long LockCount() const noexcept { return m_lockCount; }

    // The COM server: the class object of a class of the table, made on first request and kept
    // until the module stops (DllGetClassObject), and whether the module may be unloaded
    // (DllCanUnloadNow).
    HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) noexcept;
    HRESULT CanUnloadNow() noexcept;

    // Keeps the major and minor numbers of a version record, each cut to 16 bits.
    void RecordVersion(const OSVERSIONINFOW& info) noexcept {
        m_wOsMajor = static_cast<WORD>(info.dwMajorVersion);
        m_wOsMinor = static_cast<WORD>(info.dwMinorVersion);
    }
    // Splits a registered module path into its directory (everything before the last
    // backslash; empty when there is none) and keeps it.
    void RecordInstallDir(const wchar_t* modulePath) noexcept;

    com_ptr<IMalloc> m_pMalloc;
    CShellImageLists m_ImageLists;
    unique_pidl m_pidlRoot;
    // The clipboard formats stay once registered: the system keeps their numbers for the session,
    // so a restart registers the same numbers again.
    CLIPFORMAT m_cfNSEDragDrop = 0;
    wchar_t m_szInstallDir[MAX_PATH] = {};
    WORD m_wOsMajor = 0;
    WORD m_wOsMinor = 0;
    CLIPFORMAT m_cfShellIDList = 0;
    CLIPFORMAT m_cfFileContents = 0;
    CLIPFORMAT m_cfPasteSucceeded = 0;
    CLIPFORMAT m_cfFileGroupDescriptor = 0;
    CLIPFORMAT m_cfPerformedDropEffect = 0;
    CLIPFORMAT m_cfPreferredDropEffect = 0;
    CLIPFORMAT m_cfLogicalPerformedDropEffect = 0;
    CLIPFORMAT m_cfPersistOnFlush = 0;
    CLIPFORMAT m_cfTargetCLSID = 0;

private:
    // Both with m_lock held.
    HRESULT StartLocked() noexcept;
    void StopLocked() noexcept;

    HINSTANCE m_hInstance = nullptr;
    const ClassEntry* m_classTable = nullptr;
    size_t m_classCount = 0;
    bool m_started = false;
    bool m_serverReady = false;
    std::atomic<long> m_lockCount{0};
    // One slot per class of the table, filled on first request.
    std::vector<com_ptr<IClassFactory>> m_classObjects;
    // Serialises start, stop, the class-object table and the root. A slim lock needs no creation
    // or deletion, so the module object is built at compile time and nothing runs at load.
    // Never held while calling code that could take it again (it does not nest).
    mutable SRWLOCK m_lock = SRWLOCK_INIT;
};

// A use of the module for as long as it lives: an export that reads the module's data without an
// object of its own (registration) holds one, and the module stops after it when nothing else is
// outstanding.
class ModuleUse {
public:
    ModuleUse() noexcept;
    ~ModuleUse();
    ModuleUse(const ModuleUse&) = delete;
    ModuleUse& operator=(const ModuleUse&) = delete;
};

// The module object of the process: built at compile time, never destroyed (unloading the DLL
// must not call into other DLLs; what the module made is freed when it stops, not at unload).
CS3Module& Module() noexcept;

}  // namespace tarven
