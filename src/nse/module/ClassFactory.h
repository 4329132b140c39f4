// The class object of one class of the module's class table: it makes new objects of that class
// through the table's creation function and holds server locks for its clients.
#pragma once

#include "module/S3Module.h"

#include <atomic>

namespace tarven {

class CClassFactory final : public IClassFactory {
public:
    // Made by the module on the first request for its class after a start, with the module's
    // reference.
    CClassFactory(CS3Module& module, const ClassEntry& entry) noexcept : m_module(module), m_entry(entry) {}
    CClassFactory(const CClassFactory&) = delete;
    CClassFactory& operator=(const CClassFactory&) = delete;

    // IUnknown
    IFACEMETHODIMP QueryInterface(REFIID riid, void** ppv) noexcept override;
    IFACEMETHODIMP_(ULONG) AddRef() noexcept override;
    IFACEMETHODIMP_(ULONG) Release() noexcept override;

    // IClassFactory
    IFACEMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) noexcept override;
    IFACEMETHODIMP LockServer(BOOL lock) noexcept override;

private:
    ~CClassFactory() = default;

    CS3Module& m_module;
    const ClassEntry m_entry;
    // The module's cache holds one reference until the module stops. Class objects are shared by
    // every thread of the process, so the count is atomic. The class object takes no module lock
    // of its own: a client that wants the module kept loaded while it holds only the class object
    // calls LockServer, as COM's rules ask. A client that kept one across a stop still creates
    // working objects: their first module lock starts the module again.
    std::atomic<ULONG> m_cRef{1};
};

}  // namespace tarven
