// The module's entry point and exports. Everything here is wrapped so that no exception or
// failure of ours reaches the loader or COM.
#include "module/Common.h"
#include "server/Registration.h"
#include "module/S3Module.h"
#include "server/ServerTable.h"

using namespace tarven;

// Runs under the loader lock, on whatever thread loads or unloads the module (one of Explorer's,
// or a program's whose file dialog loads us). Attach only records the class table and the
// instance handle: initialising COM or OLE here can deadlock the host and would change the
// apartment of a thread that is not ours, so the module's data (common controls, clipboard
// formats, allocator, image lists, class objects) is made on first use by the exports and the
// first object (CS3Module::Start), and freed when the last object or lock goes
// (CS3Module::StopIfUnused). Detach does nothing: what is still held then is left to the process
// (when `reserved` is non-null the whole process is ending), and nothing may call into other
// DLLs from here.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        Module().Attach(ServerClasses(), ServerClassCount(), instance);
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

STDAPI DllCanUnloadNow() {
    return Module().CanUnloadNow();
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
    return Module().GetClassObject(clsid, riid, ppv);
}

STDAPI DllInstall(BOOL, LPCWSTR) { return S_OK; }

// Registration reads the module's version through its data: the use starts the module and, when
// nothing else is outstanding, stops it again afterwards.
STDAPI DllRegisterServer() try {
    const ModuleUse use;
    return RegisterServer(Module(), LoadReplacements(Module().Instance()), ServerRefreshOpenViews());
}
COM_BARRIER_END

STDAPI DllUnregisterServer() try {
    const ModuleUse use;
    return UnregisterServer(Module(), LoadReplacements(Module().Instance()));
}
COM_BARRIER_END
