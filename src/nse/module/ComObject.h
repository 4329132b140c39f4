// The IUnknown every COM object of the extension shares: one atomic reference count, a
// QueryInterface answered from the class's table of interfaces, and the module lock held from
// creation to destruction so the module is not unloaded while an object of it lives.
//
// A class derives from ComObject<Class, Interface...> and names its interfaces in one static
// table (QITAB entries, as QISearch reads them, the last one empty):
//
//     class CThing final : public ComObject<CThing, IThing> {
//         ...
//         static const QITAB* InterfaceTable() noexcept;
//     };
//
// The count starts at 0: whoever creates the object takes the first reference. The last Release
// deletes it through the virtual destructor, whose base part releases the module lock after the
// class's own destructor has run.
#pragma once

#include "module/Common.h"
#include "module/S3Module.h"

#include <shlwapi.h>

#include <atomic>

namespace tarven {

// Whether an object keeps the module loaded while it lives. Only the module's cached class
// objects do not: they live until the module stops, and a lock of theirs would keep it from
// ever stopping.
enum class ModuleLockPolicy { Held, NotHeld };

template <class Derived, class... Interfaces>
class ComObject : public Interfaces... {
public:
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    IFACEMETHODIMP QueryInterface(REFIID riid, void** ppv) noexcept override {
        // QISearch reads the table's offsets from the address of the whole object.
        return QISearch(static_cast<Derived*>(this), Derived::InterfaceTable(), riid, ppv);
    }
    IFACEMETHODIMP_(ULONG) AddRef() noexcept override { return ++m_cRef; }
    IFACEMETHODIMP_(ULONG) Release() noexcept override {
        const ULONG left = --m_cRef;
        if (left == 0) delete this;
        return left;
    }

protected:
    explicit ComObject(ModuleLockPolicy lock = ModuleLockPolicy::Held) noexcept
        : m_bModuleLock(lock == ModuleLockPolicy::Held) {
        if (m_bModuleLock) Module().Lock();
    }
    virtual ~ComObject() {
        if (m_bModuleLock) Module().Unlock();
    }

    // A creation function whose set-up steps may AddRef and Release the new object holds the
    // count at 1 around them, so that no Release of theirs deletes it, and ends the hold before
    // handing the object out at count 0.
    void BeginSetUpHold() noexcept { ++m_cRef; }
    void EndSetUpHold() noexcept { --m_cRef; }

private:
    std::atomic<ULONG> m_cRef{0};
    const bool m_bModuleLock;
};

}  // namespace tarven
