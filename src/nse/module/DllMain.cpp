// The module's entry point and exports. Everything here is wrapped so that no exception or
// failure of ours reaches the loader or COM.
#include "module/Common.h"
#include "module/Registration.h"
#include "module/S3Module.h"
#include "module/ServerTable.h"

using namespace tarven;

// Runs under the loader lock. What runs here was checked under Wine not to deadlock in regsvr32
// and in LoadLibrary/FreeLibrary on threads without COM, with an apartment and with OLE: OLE
// initialisation (which only counts up on a thread that already has an apartment), common
// controls, clipboard formats, the allocator and the image lists. Nothing here loads a library
// or waits.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    Module().ClearMalloc();
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            // Attaching never fails: a module whose start-up failed hands out no class objects.
            Module().ModuleInit(ServerClasses(), ServerClassCount(), instance);
            // Only resources of this module and GDI objects: nothing here loads a library or
            // waits. Without the lists the items show no icons; the module still works.
            Module().CreateImageLists();
            DisableThreadLibraryCalls(instance);
            break;
        case DLL_PROCESS_DETACH:
            // `reserved` is non-null when the whole process is ending rather than the module
            // being unloaded.
            Module().ModuleTerm(reserved != nullptr);
            // The image lists go with the module object, destroyed after this returns.
            break;
        default:
            break;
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

STDAPI DllRegisterServer() try {
    return RegisterServer(Module(), LoadReplacements(Module().Instance()), ServerRefreshOpenViews());
}
COM_BARRIER_END

STDAPI DllUnregisterServer() try {
    return UnregisterServer(Module(), LoadReplacements(Module().Instance()));
}
COM_BARRIER_END
