// The built TarvenNSE.dll in a real host process: loading and unloading it must leave the host's
// COM as it was on every kind of thread, and its exports serve the class objects of its table.
#include "ChangeWatcher.h"

#include "protocol/Guids.h"
#include "server/ServerTable.h"
#include "support/FakeCompanion.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <shlwapi.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();

// The absolute identifier of "Tarven S3" as Explorer hands it to the first folder.
std::vector<BYTE> RootBytes() {
    std::vector<BYTE> item = {0x14, 0x00, 0x1F, 0x50};
    const BYTE* clsid = reinterpret_cast<const BYTE*>(&CLSID_TarvenFolder);
    item.insert(item.end(), clsid, clsid + sizeof(CLSID));
    return test::MakeList({item});
}

// What the fake companion answers to every listing: one bucket.
test::FakeReply OneBucket(const std::wstring&) {
    return test::FakeReply::Answer(
        L"<ListBucketResult><Contents><Entry><Name>b1</Name><Size>1</Size><Folder>3</Folder>"
        L"<LastModified>2024-01-01</LastModified><ETag>e</ETag></Entry><More>0</More></Contents>"
        L"</ListBucketResult>");
}

// A folder made by the DLL's own class object, as Explorer makes it: initialised at the root and
// listed through the companion. The names it lists; `classObject` gets the class object used.
std::vector<std::wstring> ListRootThroughTheDll(GetClassObjectFn getClassObject, IUnknown** classObject = nullptr) {
    std::vector<std::wstring> names;
    com_ptr<IClassFactory> factory;
    EXPECT_EQ(getClassObject(CLSID_TarvenFolder, IID_IClassFactory, factory.put_void()), S_OK);
    if (!factory) return names;
    if (classObject) factory->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(classObject));
    com_ptr<IPersistFolder> persist;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IPersistFolder, persist.put_void()), S_OK);
    if (!persist) return names;
    const std::vector<BYTE> root = RootBytes();
    // Without a registration in the prefix the install directory is not found; the folder works
    // all the same.
    persist->Initialize(reinterpret_cast<PCIDLIST_ABSOLUTE>(root.data()));
    com_ptr<IShellFolder> folder;
    EXPECT_EQ(persist->QueryInterface(IID_IShellFolder, folder.put_void()), S_OK);
    if (!folder) return names;
    com_ptr<IEnumIDList> items;
    EXPECT_EQ(folder->EnumObjects(nullptr, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, items.put()), S_OK);
    if (!items) return names;
    PITEMID_CHILD item = nullptr;
    while (items->Next(1, &item, nullptr) == S_OK) {
        STRRET name{};
        wchar_t text[MAX_PATH] = {};
        if (SUCCEEDED(folder->GetDisplayNameOf(item, SHGDN_INFOLDER, &name)))
            StrRetToBufW(&name, item, text, MAX_PATH);
        names.push_back(text);
        CoTaskMemFree(item);
    }
    return names;
}

// DllCanUnloadNow once the work the folder left on threads of its own has finished.
HRESULT CanUnloadSoon(CanUnloadNowFn canUnloadNow) {
    HRESULT hr = S_FALSE;
    for (int i = 0; i < 500 && (hr = canUnloadNow()) != S_OK; ++i) Sleep(10);
    return hr;
}

}  // namespace

TEST(DllLoad, LoadingAndUnloadingLeavesTheThreadsComAsItWas) {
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
            APTTYPE loaded = APTTYPE_CURRENT;
            EXPECT_EQ(ApartmentOf(&loaded), c.expectedAfter) << c.what << ": loading changed the thread's COM";
            if (c.expectedAfter == S_OK) {
                EXPECT_EQ(loaded, c.typeAfter) << c.what;
            }
            EXPECT_TRUE(FreeLibrary(dll)) << c.what;
            EXPECT_EQ(GetModuleHandleW(L"TarvenNSE.dll"), nullptr) << c.what;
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

TEST(DllLoad, AFolderFromTheDllWorksOnAnStaThreadAndAgainAfterTheModuleCouldUnload) {
    ASSERT_EQ(GetModuleHandleW(L"TarvenNSE.dll"), nullptr) << "an earlier test left the DLL loaded";
    test::FakeCompanion companion;
    companion.SetResponder(OneBucket);
    // Loaded on a thread without COM, as a program's worker thread might: it stays without.
    HMODULE dll = nullptr;
    OnThreadWith(ThreadCom::None, [&] {
        dll = LoadLibraryW(DllPath().c_str());
        APTTYPE type = APTTYPE_CURRENT;
        EXPECT_EQ(ApartmentOf(&type), CO_E_NOTINITIALIZED);
    });
    ASSERT_NE(dll, nullptr);
    auto getClassObject = reinterpret_cast<GetClassObjectFn>(GetProcAddress(dll, "DllGetClassObject"));
    auto canUnloadNow = reinterpret_cast<CanUnloadNowFn>(GetProcAddress(dll, "DllCanUnloadNow"));
    ASSERT_TRUE(getClassObject && canUnloadNow);

    // Used from an Explorer-like STA thread; once nothing is outstanding the module frees what it
    // made, and the next round on another thread starts it again.
    for (int round = 0; round < 2; ++round) {
        OnThreadWith(ThreadCom::Ole, [&] {
            EXPECT_EQ(ListRootThroughTheDll(getClassObject), std::vector<std::wstring>{L"b1"}) << "round " << round;
        });
        EXPECT_EQ(CanUnloadSoon(canUnloadNow), S_OK) << "round " << round;
    }
    EXPECT_TRUE(FreeLibrary(dll));
}

TEST(DllLoad, ThreadsRacingTheFirstClassObjectRequestAllGetWorkingFolders) {
    ASSERT_EQ(GetModuleHandleW(L"TarvenNSE.dll"), nullptr) << "an earlier test left the DLL loaded";
    constexpr int kThreads = 4;
    test::FakeCompanion companion(kThreads);
    companion.SetResponder(OneBucket);
    HMODULE dll = LoadLibraryW(DllPath().c_str());
    ASSERT_NE(dll, nullptr);
    auto getClassObject = reinterpret_cast<GetClassObjectFn>(GetProcAddress(dll, "DllGetClassObject"));
    auto canUnloadNow = reinterpret_cast<CanUnloadNowFn>(GetProcAddress(dll, "DllCanUnloadNow"));
    ASSERT_TRUE(getClassObject && canUnloadNow);

    unique_handle gate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(gate);
    std::vector<std::vector<std::wstring>> listed(kThreads);
    std::vector<IUnknown*> classObjects(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            const HRESULT ole = OleInitialize(nullptr);
            WaitForSingleObject(gate.get(), INFINITE);
            listed[i] = ListRootThroughTheDll(getClassObject, &classObjects[i]);
            if (SUCCEEDED(ole)) OleUninitialize();
        });
    }
    SetEvent(gate.get());
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(listed[i], std::vector<std::wstring>{L"b1"}) << "thread " << i;
        EXPECT_NE(classObjects[i], nullptr) << "thread " << i;
    }
    for (IUnknown* p : classObjects)
        if (p) p->Release();
    EXPECT_EQ(CanUnloadSoon(canUnloadNow), S_OK);
    EXPECT_TRUE(FreeLibrary(dll));
}
