// The class object of one class of the module's class table: it makes new objects of that class
// through the table's creation function and holds server locks for its clients.
#pragma once

#include "module/ComObject.h"
#include "module/S3Module.h"

namespace tarven {

// The module's cache holds one reference until the module stops. Class objects are shared by
// every thread of the process; the base's count is atomic. The class object takes no module lock
// of its own: a client that wants the module kept loaded while it holds only the class object
// calls LockServer, as COM's rules ask. A client that kept one across a stop still creates
// working objects: their first module lock starts the module again.
class CClassFactory final : public ComObject<CClassFactory, IClassFactory> {
public:
    // Made by the module on the first request for its class after a start, with the module's
    // reference.
    CClassFactory(CS3Module& module, const ClassEntry& entry) noexcept
        : ComObject(ModuleLockPolicy::NotHeld), m_module(module), m_entry(entry) {
        AddRef();
    }

    // The interfaces QueryInterface answers for.
    static const QITAB* InterfaceTable() noexcept;

    // IClassFactory
    IFACEMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) noexcept override;
    IFACEMETHODIMP LockServer(BOOL lock) noexcept override;

private:
    ~CClassFactory() = default;

    CS3Module& m_module;
    const ClassEntry m_entry;
};

}  // namespace tarven
