// The COM object base every object of the extension derives from: the interfaces of its table
// and no other, one identity, a count that holds up under threads, and the module lock held
// exactly as long as the object lives (or not at all for a class object).
#include "module/ComObject.h"

#include <gtest/gtest.h>

#include <oleidl.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace tarven;

namespace {

std::atomic<long> g_liveThings{0};

// Two unrelated interfaces at different offsets in the object, so a wrong offset shows.
class CThing final : public ComObject<CThing, IDropSource, IPersist> {
public:
    explicit CThing(ModuleLockPolicy lock = ModuleLockPolicy::Held) : ComObject(lock) { ++g_liveThings; }

    static const QITAB* InterfaceTable() noexcept {
        static const QITAB table[] = {
            QITABENT(CThing, IDropSource),
            QITABENT(CThing, IPersist),
            {},
        };
        return table;
    }

    IFACEMETHODIMP QueryContinueDrag(BOOL, DWORD) noexcept override { return S_OK; }
    IFACEMETHODIMP GiveFeedback(DWORD) noexcept override { return DRAGDROP_S_USEDEFAULTCURSORS; }
    IFACEMETHODIMP GetClassID(CLSID* clsid) noexcept override {
        *clsid = CLSID_NULL;
        return S_OK;
    }

private:
    ~CThing() override { --g_liveThings; }
};

TEST(ComObject, AnswersTheInterfacesOfItsTableWithOneIdentity) {
    const long locks = Module().LockCount();
    // The count starts at 0: the creator's AddRef is the first reference.
    com_ptr<CThing> thing = com_ptr<CThing>::copy(new CThing());
    EXPECT_EQ(Module().LockCount(), locks + 1);

    com_ptr<IUnknown> unknown;
    ASSERT_EQ(thing->QueryInterface(IID_IUnknown, unknown.put_void()), S_OK);
    com_ptr<IDropSource> source;
    ASSERT_EQ(thing->QueryInterface(IID_IDropSource, source.put_void()), S_OK);
    com_ptr<IPersist> persist;
    ASSERT_EQ(thing->QueryInterface(IID_IPersist, persist.put_void()), S_OK);
    EXPECT_EQ(source.get(), static_cast<IDropSource*>(thing.get()));
    EXPECT_EQ(persist.get(), static_cast<IPersist*>(thing.get()));
    // Every interface answers the same IUnknown, and each works through its own pointer.
    com_ptr<IUnknown> again;
    ASSERT_EQ(persist->QueryInterface(IID_IUnknown, again.put_void()), S_OK);
    EXPECT_EQ(again.get(), unknown.get());
    CLSID clsid{};
    clsid.Data1 = 1;
    EXPECT_EQ(persist->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_NULL));
    EXPECT_EQ(source->GiveFeedback(0), DRAGDROP_S_USEDEFAULTCURSORS);

    const IID* missing[] = {&IID_IDataObject, &IID_IDropTarget, &IID_IClassFactory};
    for (const IID* iid : missing) {
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(thing->QueryInterface(*iid, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(thing->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    unknown.reset();
    source.reset();
    persist.reset();
    again.reset();
    EXPECT_EQ(g_liveThings.load(), 1);
    thing.reset();
    EXPECT_EQ(g_liveThings.load(), 0);
    EXPECT_EQ(Module().LockCount(), locks);
}

TEST(ComObject, TheCountHoldsUnderThreadsAndTheLastReleaseDeletesOnce) {
    const long locks = Module().LockCount();
    CThing* thing = new CThing();
    thing->AddRef();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([thing] {
            for (int i = 0; i < 20000; ++i) {
                thing->AddRef();
                thing->Release();
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(g_liveThings.load(), 1);
    EXPECT_EQ(thing->AddRef(), 2u);
    EXPECT_EQ(thing->Release(), 1u);
    EXPECT_EQ(thing->Release(), 0u);
    EXPECT_EQ(g_liveThings.load(), 0);
    EXPECT_EQ(Module().LockCount(), locks);
}

TEST(ComObject, AnObjectWithoutTheModuleLockLeavesTheCountAlone) {
    const long locks = Module().LockCount();
    com_ptr<CThing> thing = com_ptr<CThing>::copy(new CThing(ModuleLockPolicy::NotHeld));
    EXPECT_EQ(Module().LockCount(), locks);
    thing.reset();
    EXPECT_EQ(g_liveThings.load(), 0);
    EXPECT_EQ(Module().LockCount(), locks);
}

}  // namespace
