// The one module object of the process and the process-wide data every other part reads: the
// shell allocator, the shared image lists, the root identifier, the operating system version,
// the clipboard formats and the install directory.
#pragma once

#include "module/Common.h"
#include "ui/ShellImageLists.h"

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
    CS3Module() noexcept = default;
    ~CS3Module() { ShutdownServer(); }
    CS3Module(const CS3Module&) = delete;
    CS3Module& operator=(const CS3Module&) = delete;

    // Start-up at process attach: OLE, common controls, the clipboard formats, the allocator,
    // the version, then the COM server bookkeeping.
    HRESULT ModuleInit(const ClassEntry* classTable, size_t classCount, HINSTANCE instance) noexcept;
    // Process detach: OLE is uninitialised when start-up initialised it on this same thread, then
    // the class objects are released; the allocator is forgotten, never released.
    void ModuleTerm(bool processTerminating) noexcept;
    // Reads the folder's registration back and keeps the directory of the registered module.
    HRESULT FindInstallDirectory() noexcept;

    // Builds the shared image lists from the icons of this module (run at process attach).
    bool CreateImageLists() noexcept { return m_ImageLists.CreateImageLists(); }
    const CShellImageLists& ImageLists() const noexcept { return m_ImageLists; }

    IMalloc* Malloc() const noexcept { return m_pMalloc; }
    void ClearMalloc() noexcept { m_pMalloc = nullptr; }   // process-wide: never released

    // The namespace root: recorded by the first folder initialisation, kept for the process.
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
    bool ServerReady() const noexcept { return m_serverReady; }

    // Outstanding objects and server locks.
    void Lock() noexcept { ++m_lockCount; }
    void Unlock() noexcept { --m_lockCount; }
    long LockCount() const noexcept { return m_lockCount; }

    // The COM server: the class object of a class of the table, made on first request and kept
    // until shutdown (DllGetClassObject), and whether the module may be unloaded (DllCanUnloadNow).
    HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) noexcept;
    HRESULT CanUnloadNow() noexcept;
    // Releases the class objects and frees the table and its lock; the server hands out nothing
    // afterwards until the next ModuleInit.
    void ShutdownServer() noexcept;

    // Keeps the major and minor numbers of a version record, each cut to 16 bits.
    void RecordVersion(const OSVERSIONINFOW& info) noexcept {
        m_wOsMajor = static_cast<WORD>(info.dwMajorVersion);
        m_wOsMinor = static_cast<WORD>(info.dwMinorVersion);
    }
    // Splits a registered module path into its directory (everything before the last
    // backslash; empty when there is none) and keeps it.
    void RecordInstallDir(const wchar_t* modulePath) noexcept;

    IMalloc* m_pMalloc = nullptr;
    CShellImageLists m_ImageLists;
    unique_pidl m_pidlRoot;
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
    HRESULT InitServer(const ClassEntry* classTable, size_t classCount, HINSTANCE instance) noexcept;

    HINSTANCE m_hInstance = nullptr;
    const ClassEntry* m_classTable = nullptr;
    size_t m_classCount = 0;
    bool m_serverReady = false;
    std::atomic<long> m_lockCount{0};
    // One slot per class of the table, filled on first request under m_csClassObjects.
    std::vector<IClassFactory*> m_classObjects;
    CRITICAL_SECTION m_csClassObjects{};
    // The thread whose OLE initialisation at start-up succeeded (0: none), so that detach undoes
    // exactly that one and never the host's own.
    DWORD m_oleThread = 0;
};

// The module object, constructed before the entry point runs.
CS3Module& Module() noexcept;

}  // namespace tarven
