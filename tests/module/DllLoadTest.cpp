// The built TarvenNSE.dll in a real host process: loading and unloading it must leave the host's
// COM as it was on every kind of thread, and its exports serve the class objects of its table.
#include "ChangeWatcher.h"

#include "module/Guids.h"
#include "module/ServerTable.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace tarven;
using tarven::test::ChangeWatcher;
using tarven::test::Notified;

namespace {

// The tests ask for the DLL by full path, so the copy in the build's binary directory is loaded
// and not one that the loader's search path might find first.
std::wstring DllPath() { return test::BinDir() + L"\\TarvenNSE.dll"; }

// What COM says about the calling thread: its apartment, or CO_E_NOTINITIALIZED. The first
// single-threaded apartment of the process reports itself as the main one.
HRESULT ApartmentOf(APTTYPE* type) {
    APTTYPEQUALIFIER qualifier;
    const HRESULT hr = CoGetApartmentType(type, &qualifier);
    // Which single-threaded apartment counts as the main one depends on what ran earlier in the
    // process, so both kinds are folded into APTTYPE_STA and a case can expect one value in any
    // test order. The line reads *type even when the call failed, so callers must give it a value
    // first.
    if (*type == APTTYPE_MAINSTA) *type = APTTYPE_STA;
    return hr;
}

enum class ThreadCom { None, Sta, Mta, Ole };

// Runs `body` on a thread of its own whose COM is first set up as `com` says, and undoes that
// set-up afterwards.
template <class Body>
void OnThreadWith(ThreadCom com, Body body) {
    // A new thread starts with no COM set-up of its own, so no case inherits a count left by the
    // one before. The join comes before the function returns, which keeps everything the lambdas
    // capture by reference alive and makes a handle stored by `body` visible to the caller.
    std::thread([&] {
        HRESULT hr = S_FALSE;
        switch (com) {
            case ThreadCom::None: break;
            case ThreadCom::Sta: hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); break;
            case ThreadCom::Mta: hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED); break;
            case ThreadCom::Ole: hr = OleInitialize(nullptr); break;
        }
        // Only S_OK proves that this call made the thread's first initialisation; S_FALSE from COM
        // would mean that one existed already. For ThreadCom::None nothing is called and hr keeps
        // its starting S_FALSE. A failed assertion leaves just the thread's lambda, skipping both
        // `body` and the undoing.
        ASSERT_EQ(hr, com == ThreadCom::None ? S_FALSE : S_OK);
        body();
        if (com == ThreadCom::Ole) OleUninitialize();
        else if (com != ThreadCom::None) CoUninitialize();
    }).join();
}

}  // namespace

TEST(DllLoad, LoadingAndUnloadingLeavesTheThreadsComAsItWas) {
    // With the DLL already in the process, LoadLibraryW would merely raise its reference count and
    // FreeLibrary lower it. Its entry code would not run and every case below would pass without
    // testing anything.
    ASSERT_EQ(GetModuleHandleW(L"TarvenNSE.dll"), nullptr) << "an earlier test left the DLL loaded";
    const struct {
        const char* what;
        ThreadCom com;
        HRESULT expectedAfter;
        APTTYPE typeAfter;
    } cases[] = {
        {"thread without COM", ThreadCom::None, CO_E_NOTINITIALIZED, APTTYPE_CURRENT},
        {"single-threaded apartment", ThreadCom::Sta, S_OK, APTTYPE_STA},
        {"OLE thread, as Explorer's windows have", ThreadCom::Ole, S_OK, APTTYPE_STA},
        // The module's own OLE initialisation fails here and must not be undone.
        {"multi-threaded apartment", ThreadCom::Mta, S_OK, APTTYPE_MTA},
    };
    for (const auto& c : cases) {
        OnThreadWith(c.com, [&] {
            HMODULE dll = LoadLibraryW(DllPath().c_str());
            ASSERT_NE(dll, nullptr) << c.what << ": LoadLibrary failed: " << GetLastError();
            EXPECT_TRUE(FreeLibrary(dll)) << c.what;
            // The COM state is worth checking only once the module is really gone: a reference
            // still held somewhere would mean that its unloading code has not run yet.
            EXPECT_EQ(GetModuleHandleW(L"TarvenNSE.dll"), nullptr) << c.what;
            // No case that expects S_OK expects APTTYPE_CURRENT, so a type that was never filled
            // in cannot pass for a right answer. For the thread without COM only the result code
            // is compared.
            APTTYPE type = APTTYPE_CURRENT;
            EXPECT_EQ(ApartmentOf(&type), c.expectedAfter) << c.what;
            if (c.expectedAfter == S_OK) {
                EXPECT_EQ(type, c.typeAfter) << c.what;
            }
        });
    }
}

// The loading thread has ended before the second one starts, and the second holds exactly one OLE
// initialisation, its own. An unload that called OleUninitialize on whatever thread it runs on
// would take that count from one to zero, and ApartmentOf would then give CO_E_NOTINITIALIZED.
TEST(DllLoad, UnloadingOnAnotherThreadLeavesThatThreadsOleAlone) {
    ASSERT_EQ(GetModuleHandleW(L"TarvenNSE.dll"), nullptr) << "an earlier test left the DLL loaded";
    HMODULE dll = nullptr;
    OnThreadWith(ThreadCom::None, [&] { dll = LoadLibraryW(DllPath().c_str()); });
    ASSERT_NE(dll, nullptr);
    OnThreadWith(ThreadCom::Ole, [&] {
        EXPECT_TRUE(FreeLibrary(dll));
        APTTYPE type = APTTYPE_CURRENT;
        EXPECT_EQ(ApartmentOf(&type), S_OK) << "unloading took away an OLE initialisation the module never made";
        EXPECT_EQ(type, APTTYPE_STA);
    });
}

TEST(DllLoad, ExportsServeTheClassTableAndUnloadWhenNothingIsOutstanding) {
    HMODULE dll = LoadLibraryW(DllPath().c_str());
    ASSERT_NE(dll, nullptr);
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    using CanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();
    auto getClassObject = reinterpret_cast<GetClassObjectFn>(GetProcAddress(dll, "DllGetClassObject"));
    auto canUnloadNow = reinterpret_cast<CanUnloadNowFn>(GetProcAddress(dll, "DllCanUnloadNow"));
    ASSERT_TRUE(getClassObject && canUnloadNow);

    ChangeWatcher watcher;
    ASSERT_TRUE(watcher.Registered());
    const std::vector<ChangeWatcher::Event> broadcast = {Notified(SHCNE_ASSOCCHANGED)};

    EXPECT_EQ(getClassObject(CLSID_TarvenFolder, IID_IClassFactory, nullptr), E_POINTER);
    // The pointer starts as a non-null dummy so that the check two lines on can tell a cleared
    // output from an untouched one. A refused request has to set it to null.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(getClassObject(IID_IUnknown, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);

    // The DLL was built from the same class table as this test program.
    ASSERT_EQ(ServerClassCount(), 2u);
    EXPECT_TRUE(IsEqualCLSID(*ServerClasses()[0].clsid, CLSID_TarvenFolder)) << "the folder comes first";
    EXPECT_TRUE(IsEqualCLSID(*ServerClasses()[1].clsid, CLSID_TarvenView));
    for (size_t i = 0; i < ServerClassCount(); ++i) {
        const ClassEntry& entry = ServerClasses()[i];
        const char* what = i == 0 ? "folder" : "view";
        com_ptr<IClassFactory> first, second;
        const HRESULT hr = getClassObject(*entry.clsid, IID_IClassFactory, first.put_void());
        // A table entry may lack its creation function. The DLL must then refuse the class, and
        // the loop goes on to the next entry, so this test holds for a partly filled table too.
        if (!entry.create) {
            EXPECT_EQ(hr, CLASS_E_CLASSNOTAVAILABLE) << what;
            std::printf("note: the %s class has no creation function in the class table yet\n", what);
            continue;
        }
        ASSERT_EQ(hr, S_OK) << what;
        ASSERT_EQ(getClassObject(*entry.clsid, IID_IClassFactory, second.put_void()), S_OK) << what;
        // Two requests for one class must give the same factory object. Both pointers live inside
        // the loop body and are released at the end of each round, so no factory reference is left
        // for the final unload check.
        EXPECT_EQ(first.get(), second.get()) << what;

        com_ptr<IUnknown> object;
        ASSERT_EQ(first->CreateInstance(nullptr, IID_IUnknown, object.put_void()), S_OK) << what;
        // Take hands over the events gathered so far and its result is dropped here. The second
        // Take therefore shows only what canUnloadNow caused, which must be nothing while the
        // answer is S_FALSE.
        watcher.Take();
        EXPECT_EQ(canUnloadNow(), S_FALSE) << what << ": a live object holds the module";
        EXPECT_TRUE(watcher.Take().empty()) << what;
        object.reset();
    }
    watcher.Take();
    // Every object and factory is released by now, so the answer turns to S_OK. That answer comes
    // with exactly one association-changed event, where the refusals in the loop sent none.
    EXPECT_EQ(canUnloadNow(), S_OK);
    EXPECT_EQ(watcher.Take(), broadcast) << "the DLL's own broadcast reaches this process's shell";
    EXPECT_TRUE(FreeLibrary(dll));
}
