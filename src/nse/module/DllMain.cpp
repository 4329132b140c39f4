// The module's entry point and exports. Everything here is wrapped so that no exception or
// failure of ours reaches the loader or COM.
#include "module/Common.h"
#include "module/S3Module.h"

using namespace tarven;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            Module().ClearMalloc();
            // Attaching never fails: a module whose start-up failed hands out no class objects.
            Module().ModuleInit(nullptr, 0, instance);
            // Only resources of this module and GDI objects: nothing here loads a library or
            // waits, so it is safe under the loader lock (checked under Wine with LoadLibrary).
            // Without the lists the items show no icons; the module still works.
            Module().CreateImageLists();
            DisableThreadLibraryCalls(instance);
            break;
        case DLL_PROCESS_DETACH:
            OleUninitialize();
            Module().ClearMalloc();
            // The image lists go with the module object, destroyed after this returns.
            break;
        default:
            break;
    }
    return TRUE;
}

STDAPI DllCanUnloadNow() {
    return Module().LockCount() == 0 ? S_OK : S_FALSE;
}

STDAPI DllGetClassObject(REFCLSID, REFIID, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllInstall(BOOL, LPCWSTR) { return S_OK; }

STDAPI DllRegisterServer() { return E_NOTIMPL; }

STDAPI DllUnregisterServer() { return E_NOTIMPL; }
