// The COM server's class objects, lock count and unloading, run on the test program's own module
// object with a small class of the test's own that can be aggregated.
#include "ChangeWatcher.h"

#include "module/S3Module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace tarven;
using tarven::test::ChangeWatcher;
using tarven::test::Notified;

namespace {

// {6E0F5C1A-3B2D-4C7E-9F10-2A4B6C8D0E12}
constexpr CLSID kTestClsid = {0x6e0f5c1a, 0x3b2d, 0x4c7e, {0x9f, 0x10, 0x2a, 0x4b, 0x6c, 0x8d, 0x0e, 0x12}};
// {6E0F5C1B-3B2D-4C7E-9F10-2A4B6C8D0E12}: in the table, but without a creation function.
constexpr CLSID kUncreatableClsid = {0x6e0f5c1b, 0x3b2d, 0x4c7e, {0x9f, 0x10, 0x2a, 0x4b, 0x6c, 0x8d, 0x0e, 0x12}};
// {6E0F5C1C-3B2D-4C7E-9F10-2A4B6C8D0E12}: not in the table at all.
constexpr CLSID kUnknownClsid = {0x6e0f5c1c, 0x3b2d, 0x4c7e, {0x9f, 0x10, 0x2a, 0x4b, 0x6c, 0x8d, 0x0e, 0x12}};

// Counts constructed minus destroyed test objects, apart from the module's lock count, so a leaked
// object and an unbalanced lock show up as separate failures.
std::atomic<long> g_liveObjects{0};

// A creatable class made the way the extension's classes are: count 0 and one module lock, the
// construction step with the count held at 1; aggregated, it delegates to its outer object.
class CTestObject final : public IPersist {
public:
    // Takes a null outer for a plain object. It does not check which interface is asked for under
    // an outer, so refusing such requests is left to the class factory.
    static HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
        auto* self = new (std::nothrow) CTestObject(outer);
        if (!self) return E_OUTOFMEMORY;
        // The temporary reference keeps the object alive through the query. On success the count
        // goes 1, 2, then back to 1 for the caller of a plain object; on failure it goes 1, 0 and
        // the object is deleted.
        self->m_inner.m_cRef = 1;
        const HRESULT hr = self->m_inner.QueryInterface(riid, ppv);
        self->m_inner.Release();   // destroys the object when the query failed
        return hr;
    }

    // The public IUnknown methods forward to the outer object, or to m_inner when there is none,
    // so a plain and an aggregated object share the same code.
    IFACEMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return m_outer->QueryInterface(riid, ppv); }
    IFACEMETHODIMP_(ULONG) AddRef() override { return m_outer->AddRef(); }
    IFACEMETHODIMP_(ULONG) Release() override { return m_outer->Release(); }
    IFACEMETHODIMP GetClassID(CLSID* clsid) override {
        *clsid = kTestClsid;
        return S_OK;
    }

private:
    // The non-delegating IUnknown: the object's own identity and count.
    struct Inner final : IUnknown {
        explicit Inner(CTestObject* self) : m_self(self) {}
        IFACEMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
            if (!ppv) return E_POINTER;
            *ppv = nullptr;
            // IUnknown yields this inner object, while IPersist yields the enclosing one, whose
            // own IUnknown methods lead to the outer object.
            if (IsEqualIID(riid, IID_IUnknown)) *ppv = static_cast<IUnknown*>(this);
            else if (IsEqualIID(riid, IID_IPersist)) *ppv = static_cast<IPersist*>(m_self);
            else return E_NOINTERFACE;
            // Counting through the returned pointer picks the right counter: m_cRef for IUnknown,
            // the outer object's count for IPersist under aggregation.
            static_cast<IUnknown*>(*ppv)->AddRef();
            return S_OK;
        }
        IFACEMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
        IFACEMETHODIMP_(ULONG) Release() override {
            // The new count is kept in a local because the delete below destroys this Inner too,
            // as it is a member of the object, and m_cRef with it.
            const ULONG left = --m_cRef;
            if (left == 0) delete m_self;
            return left;
        }
        CTestObject* m_self;
        ULONG m_cRef = 0;
    };

    // Without an outer, m_outer points at the object's own Inner. The module lock taken here is
    // given back in the destructor, so the module is held for exactly the object's lifetime.
    explicit CTestObject(IUnknown* outer) : m_inner(this), m_outer(outer ? outer : &m_inner) {
        Module().Lock();
        ++g_liveObjects;
    }
    ~CTestObject() {
        --g_liveObjects;
        Module().Unlock();
    }

    Inner m_inner;
    // Held without a reference: the outer object owns the inner one, and counting back on it would
    // form a cycle that keeps both alive.
    IUnknown* m_outer;
};

// An outer object that aggregates one inner object and hands out its IPersist.
class COuter final : public IUnknown {
public:
    IFACEMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        // The inner object answers for other interfaces, and its AddRef for IPersist comes back to
        // this object's count. With no inner object yet, the answer is E_NOINTERFACE.
        return m_inner ? m_inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    IFACEMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    IFACEMETHODIMP_(ULONG) Release() override { return --m_cRef; }   // lives on the test's stack

    // Starts at 1 for the test itself, so a balanced test reads 1 again at its end.
    ULONG m_cRef = 1;
    com_ptr<IUnknown> m_inner;
};

// The null creation function makes the second class present but not creatable. The count of 2
// passed to ModuleInit must follow the length of this table.
const ClassEntry kTestClasses[] = {
    {&kTestClsid, CTestObject::CreateInstance},
    {&kUncreatableClsid, nullptr},
};

// Every case starts the module afresh with the test classes (the entry point attaches the real
// ones), and ends with every object and lock released.
class ClassObjects : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Module().ModuleInit(kTestClasses, 2, GetModuleHandleW(nullptr)), S_OK);
        ASSERT_EQ(Module().LockCount(), 0);
    }
    // Runs after the test body has returned, when its smart pointers have already released what
    // they held, so anything left here is a real imbalance.
    void TearDown() override {
        EXPECT_EQ(g_liveObjects, 0) << "an object of the test class is still alive";
        EXPECT_EQ(Module().LockCount(), 0) << "the module's lock count does not balance";
    }

    // Uses EXPECT because ASSERT needs a function returning void. A failed request therefore gives
    // back an empty pointer, which callers can test before using it.
    static com_ptr<IClassFactory> Factory() {
        com_ptr<IClassFactory> factory;
        EXPECT_EQ(Module().GetClassObject(kTestClsid, IID_IClassFactory, factory.put_void()), S_OK);
        return factory;
    }
};

}  // namespace

TEST_F(ClassObjects, GetClassObjectServesOnlyTheCreatableClassesOfTheTable) {
    const struct {
        const char* what;
        const CLSID* clsid;
        const IID* iid;
        HRESULT expected;
    } cases[] = {
        {"class factory", &kTestClsid, &IID_IClassFactory, S_OK},
        {"IUnknown of the class object", &kTestClsid, &IID_IUnknown, S_OK},
        {"an interface class objects do not serve", &kTestClsid, &IID_IPersist, E_NOINTERFACE},
        {"a class without creation function", &kUncreatableClsid, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"a class not in the table", &kUnknownClsid, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"the null class", &CLSID_NULL, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
    };
    for (const auto& c : cases) {
        // A non-null start value tells an output that was set to null on failure from one that was
        // left untouched.
        void* out = reinterpret_cast<void*>(0x1);   // must be overwritten
        EXPECT_EQ(Module().GetClassObject(*c.clsid, *c.iid, &out), c.expected) << c.what;
        if (SUCCEEDED(c.expected)) {
            ASSERT_NE(out, nullptr) << c.what;
            static_cast<IUnknown*>(out)->Release();
        } else {
            EXPECT_EQ(out, nullptr) << c.what;
        }
    }
    EXPECT_EQ(Module().GetClassObject(kTestClsid, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(ClassObjects, TheSameClassObjectIsHandedOutEveryTime) {
    com_ptr<IClassFactory> first = Factory();
    com_ptr<IUnknown> second;
    ASSERT_EQ(Module().GetClassObject(kTestClsid, IID_IUnknown, second.put_void()), S_OK);
    com_ptr<IUnknown> firstIdentity;
    ASSERT_EQ(first->QueryInterface(IID_IUnknown, firstIdentity.put_void()), S_OK);
    // COM identity is compared through IUnknown, since pointers to different interfaces of one
    // object may differ.
    EXPECT_EQ(firstIdentity.get(), second.get());
}

TEST_F(ClassObjects, ConcurrentFirstRequestsGetTheSameClassObject) {
    // The threads wait at one gate so that their first requests meet on an empty cache.
    constexpr int kThreads = 8;
    // A manual-reset event stays set, so one SetEvent frees all the waiting threads and also lets
    // through a thread that reaches the gate late.
    unique_handle gate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(gate);
    std::vector<IUnknown*> got(kThreads, nullptr);
    std::vector<HRESULT> results(kThreads, E_FAIL);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            WaitForSingleObject(gate.get(), INFINITE);
            // Each thread writes only its own elements, and the vectors keep their size, so no
            // lock is needed; the joins make the results visible to the checks.
            results[i] = Module().GetClassObject(kTestClsid, IID_IUnknown, reinterpret_cast<void**>(&got[i]));
        });
    }
    SetEvent(gate.get());
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[i], S_OK);
        EXPECT_EQ(got[i], got[0]) << "thread " << i;
    }
    // Each successful request handed out its own reference, even though the pointers are equal, so
    // eight successes need eight releases.
    for (IUnknown* p : got)
        if (p) p->Release();
}

// CTestObject would hand out IPersist under an outer, so the CLASS_E_NOAGGREGATION case shows that
// the factory itself enforces the rule that an aggregated object is first asked for IUnknown.
TEST_F(ClassObjects, CreateInstanceFollowsTheAggregationRules) {
    const struct {
        const char* what;
        bool aggregated;
        const IID* iid;
        HRESULT expected;
    } cases[] = {
        {"plain, IUnknown", false, &IID_IUnknown, S_OK},
        {"plain, IPersist", false, &IID_IPersist, S_OK},
        {"plain, an interface the object lacks", false, &IID_IDropTarget, E_NOINTERFACE},
        {"aggregated, IUnknown", true, &IID_IUnknown, S_OK},
        {"aggregated, any other interface", true, &IID_IPersist, CLASS_E_NOAGGREGATION},
    };
    com_ptr<IClassFactory> factory = Factory();
    ASSERT_TRUE(factory);
    for (const auto& c : cases) {
        COuter outer;
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(factory->CreateInstance(c.aggregated ? &outer : nullptr, *c.iid, &out), c.expected) << c.what;
        if (SUCCEEDED(c.expected)) {
            ASSERT_NE(out, nullptr) << c.what;
            EXPECT_EQ(g_liveObjects, 1) << c.what;
            static_cast<IUnknown*>(out)->Release();
        } else {
            EXPECT_EQ(out, nullptr) << c.what;
        }
        EXPECT_EQ(g_liveObjects, 0) << c.what << ": a failed or released object must be gone";
        // An aggregated IUnknown counts on the inner object, so neither creating nor releasing it
        // may move the outer count from 1.
        EXPECT_EQ(outer.m_cRef, 1u) << c.what;
    }
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);
}

TEST_F(ClassObjects, AnAggregatedObjectSpeaksForItsOuterObject) {
    com_ptr<IClassFactory> factory = Factory();
    ASSERT_TRUE(factory);
    COuter outer;
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, outer.m_inner.put_void()), S_OK);
    EXPECT_EQ(outer.m_cRef, 1u) << "the inner IUnknown is the object's own and must not count on the outer";

    com_ptr<IPersist> persist;
    ASSERT_EQ(outer.QueryInterface(IID_IPersist, persist.put_void()), S_OK);
    EXPECT_EQ(outer.m_cRef, 2u) << "an interface of the inner object counts on the outer object";
    com_ptr<IUnknown> identity;
    ASSERT_EQ(persist->QueryInterface(IID_IUnknown, identity.put_void()), S_OK);
    // Asking the inner object's IPersist for IUnknown must lead back to the outer object,
    // otherwise a client would see two identities for one aggregate.
    EXPECT_EQ(identity.get(), static_cast<IUnknown*>(&outer));
    identity.reset();
    persist.reset();
    EXPECT_EQ(outer.m_cRef, 1u);
    // Drops the last reference on the inner object's own count and deletes it. The IPersist
    // pointer lies in that same object, so it had to be released before this.
    outer.m_inner.reset();
}

TEST_F(ClassObjects, TheModuleUnloadsOnlyWithNothingOutstanding) {
    ChangeWatcher watcher;
    ASSERT_TRUE(watcher.Registered());
    const std::vector<ChangeWatcher::Event> broadcast = {Notified(SHCNE_ASSOCCHANGED)};
    const std::vector<ChangeWatcher::Event> nothing;

    // A class object alone does not hold the module: its clients lock the server to keep it.
    com_ptr<IClassFactory> factory = Factory();
    ASSERT_TRUE(factory);
    EXPECT_EQ(Module().CanUnloadNow(), S_OK);
    EXPECT_EQ(watcher.Take(), broadcast);
    EXPECT_EQ(Module().CanUnloadNow(), S_OK) << "every such answer broadcasts again";
    EXPECT_EQ(watcher.Take(), broadcast);

    com_ptr<IUnknown> object;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.put_void()), S_OK);
    EXPECT_EQ(Module().LockCount(), 1);
    EXPECT_EQ(Module().CanUnloadNow(), S_FALSE);
    EXPECT_EQ(watcher.Take(), nothing);

    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    object.reset();
    EXPECT_EQ(Module().LockCount(), 1);
    EXPECT_EQ(Module().CanUnloadNow(), S_FALSE) << "a server lock keeps the module";
    EXPECT_EQ(watcher.Take(), nothing);

    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(Module().CanUnloadNow(), S_OK);
    EXPECT_EQ(watcher.Take(), broadcast);
    EXPECT_FALSE(Module().Started()) << "nothing the module made may outlive an answer that lets it unload";
}

TEST_F(ClassObjects, TheLastReleaseStopsTheModuleAndTheNextUseStartsItAgain) {
    com_ptr<IClassFactory> factory = Factory();
    ASSERT_TRUE(factory);
    for (int round = 0; round < 2; ++round) {
        com_ptr<IUnknown> object;
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, object.put_void()), S_OK) << "round " << round;
        EXPECT_TRUE(Module().Started()) << "round " << round;
        EXPECT_NE(Module().Malloc(), nullptr) << "round " << round;
        EXPECT_NE(Module().ImageLists().Small(), nullptr) << "round " << round;
        const std::vector<BYTE> root = {2, 0, 0, 0};
        ASSERT_TRUE(Module().RecordRootOnce(reinterpret_cast<LPCITEMIDLIST>(root.data())));
        object.reset();
        // Everything the start made is gone; the class object the client kept still works.
        EXPECT_FALSE(Module().Started()) << "round " << round;
        EXPECT_EQ(Module().Malloc(), nullptr) << "round " << round;
        EXPECT_EQ(Module().ImageLists().Small(), nullptr) << "round " << round;
        EXPECT_EQ(Module().ImageLists().Large(), nullptr) << "round " << round;
        EXPECT_EQ(Module().Root(), nullptr) << "round " << round;
    }
    // The stop let go of the module's class object: a new request makes a new one.
    com_ptr<IClassFactory> again = Factory();
    ASSERT_TRUE(again);
    EXPECT_NE(again.get(), factory.get());
}

TEST_F(ClassObjects, UsesRacingTheLastReleaseAlwaysFindTheModuleStarted) {
    // Every thread makes and drops objects as fast as it can, so the count keeps falling to zero
    // on one thread while another asks for its class object or makes its object.
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    unique_handle gate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(gate);
    std::atomic<int> failed{0}, withoutData{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            WaitForSingleObject(gate.get(), INFINITE);
            for (int round = 0; round < kRounds; ++round) {
                com_ptr<IClassFactory> factory;
                com_ptr<IUnknown> object;
                if (FAILED(Module().GetClassObject(kTestClsid, IID_IClassFactory, factory.put_void())) ||
                    FAILED(factory->CreateInstance(nullptr, IID_IUnknown, object.put_void()))) {
                    ++failed;
                    continue;
                }
                if (!Module().Malloc() || !Module().ImageLists().Small()) ++withoutData;
            }
        });
    }
    SetEvent(gate.get());
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(withoutData, 0) << "an object lived while the module was stopped";
    EXPECT_EQ(Module().CanUnloadNow(), S_OK);
    EXPECT_FALSE(Module().Started());
}

TEST(ClassObjectShutdown, ClassesOutsideTheTableStartNothingAndStopReleasesTheClassObjects) {
    CS3Module module;
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(module.GetClassObject(kTestClsid, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE)
        << "no class table attached";
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(module.Started());

    module.Attach(kTestClasses, 2, GetModuleHandleW(nullptr));
    EXPECT_EQ(module.GetClassObject(kUnknownClsid, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_FALSE(module.Started()) << "a class the module does not serve needs none of its data";

    IClassFactory* factory = nullptr;
    ASSERT_EQ(module.GetClassObject(kTestClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_TRUE(module.Started());
    EXPECT_TRUE(module.ServerReady());
    module.Stop();
    EXPECT_EQ(factory->Release(), 0u) << "the stop must release the module's own reference to its class object";
    EXPECT_FALSE(module.Started());
    EXPECT_EQ(module.Malloc(), nullptr);
}
