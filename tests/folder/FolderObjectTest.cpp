// The folder object itself: creation, interfaces, initialisation, binding and view objects.
#include "folder/FolderFixture.h"
#include "support/MessageBoxAnswerer.h"

#include "support/FakeCompanion.h"

#include <shobjidl.h>

#include <cstring>
#include <initializer_list>

using namespace tarven;
using namespace tarven::test;

namespace {

class FolderObject : public FolderTest {};

}  // namespace

TEST_F(FolderObject, IsCreatedWithCountZeroAndHoldsTheModuleWhileItLives) {
    const long before = Module().LockCount();
    S3NSEFolder* raw = nullptr;
    ASSERT_EQ(S3NSEFolder::Create(&raw), S_OK);
    EXPECT_EQ(Module().LockCount(), before + 1);
    EXPECT_EQ(raw->Chain(), nullptr);
    EXPECT_EQ(raw->AddRef(), 1u);   // the caller's reference is the first
    EXPECT_EQ(raw->Release(), 0u);
    EXPECT_EQ(Module().LockCount(), before);
    EXPECT_EQ(S3NSEFolder::Create(nullptr), E_POINTER);
}

TEST_F(FolderObject, AnswersExactlyItsInterfaces) {
    const struct {
        const char* name;
        IID iid;
        bool served;
    } cases[] = {
        {"IUnknown", IID_IUnknown, true},
        {"IShellFolder", IID_IShellFolder, true},
        {"IPersistFolder", IID_IPersistFolder, true},
        {"IPersist", IID_IPersist, true},
        {"IQueryInfo", IID_IQueryInfo, true},
        {"IPersistFolder2", IID_IPersistFolder2, true},
        {"IShellFolder2", IID_IShellFolder2, false},
        {"IPersistFolder3", IID_IPersistFolder3, false},
        {"IShellView", IID_IShellView, false},
        {"IDropTarget", IID_IDropTarget, false},
        {"IContextMenu", IID_IContextMenu, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        com_ptr<IUnknown> unknown;
        const HRESULT hr = root->QueryInterface(c.iid, unknown.put_void());
        EXPECT_EQ(hr, c.served ? S_OK : E_NOINTERFACE);
        EXPECT_EQ(unknown.get() != nullptr, c.served);
    }
    // One object: every interface leads back to the same IUnknown.
    com_ptr<IUnknown> a, b;
    ASSERT_EQ(root->QueryInterface(IID_IUnknown, a.put_void()), S_OK);
    com_ptr<IQueryInfo> info;
    ASSERT_EQ(root->QueryInterface(IID_IQueryInfo, info.put_void()), S_OK);
    ASSERT_EQ(info->QueryInterface(IID_IUnknown, b.put_void()), S_OK);
    EXPECT_EQ(a.get(), b.get());
}

TEST_F(FolderObject, ClassIdIsTheRegisteredOne) {
    CLSID clsid{};
    EXPECT_EQ(root->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_TarvenFolder));
    EXPECT_EQ(root->GetClassID(nullptr), E_POINTER);
}

TEST_F(FolderObject, FirstInitialiseRecordsTheRootLaterOnesKeepACopy) {
    // The fixture's root folder was the first: it keeps no chain and the module has the root.
    EXPECT_EQ(root->Chain(), nullptr);
    ASSERT_NE(Module().Root(), nullptr);
    EXPECT_TRUE(ILIsEqual(reinterpret_cast<PCIDLIST_ABSOLUTE>(Module().Root()),
                          reinterpret_cast<PCIDLIST_ABSOLUTE>(rootBytes.data())));

    com_ptr<S3NSEFolder> second = NewFolder();
    EXPECT_EQ(second->Initialize(reinterpret_cast<PCIDLIST_ABSOLUTE>(rootBytes.data())), S_OK);
    ASSERT_NE(second->Chain(), nullptr);
    EXPECT_NE(static_cast<const void*>(second->Chain()), static_cast<const void*>(rootBytes.data()));
    EXPECT_TRUE(pm.IsRoot(second->Chain()));

    // A null identifier stores nothing.
    com_ptr<S3NSEFolder> third = NewFolder();
    EXPECT_EQ(third->Initialize(nullptr), S_OK);
    EXPECT_EQ(third->Chain(), nullptr);
}

TEST_F(FolderObject, FirstInitialiseReportsAMissingRegistrationButKeepsTheRoot) {
    Module().m_pidlRoot.reset();
    com_ptr<S3NSEFolder> first = NewFolder();
    // The test prefix has no registration of the folder: the install directory is not found.
    EXPECT_EQ(first->Initialize(reinterpret_cast<PCIDLIST_ABSOLUTE>(rootBytes.data())), E_FAIL);
    EXPECT_NE(Module().Root(), nullptr);
    EXPECT_EQ(first->Chain(), nullptr);
}

namespace {

unique_pidl CurFolder(S3NSEFolder* folder, HRESULT expected = S_OK) {
    PIDLIST_ABSOLUTE out = reinterpret_cast<PIDLIST_ABSOLUTE>(1);
    EXPECT_EQ(folder->GetCurFolder(&out), expected);
    return unique_pidl(reinterpret_cast<LPITEMIDLIST>(out));
}

bool SameList(LPCITEMIDLIST a, const std::vector<BYTE>& b) {
    const CPidlManager pm;
    return a && pm.GetSize(a) >= 3 && b.size() >= 2 && pm.GetSize(a) - 3 == b.size() - 2 &&
           std::memcmp(a, b.data(), b.size() - 2) == 0;
}

// The bytes of a list without its end, then more items and the shell's two-byte end.
std::vector<BYTE> Joined(const std::vector<BYTE>& head, std::initializer_list<LPCITEMIDLIST> items) {
    const CPidlManager pm;
    std::vector<BYTE> bytes(head.begin(), head.end() - 2);
    for (LPCITEMIDLIST item : items) {
        const BYTE* p = reinterpret_cast<const BYTE*>(item);
        bytes.insert(bytes.end(), p, p + pm.GetSize(item) - 3);
    }
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

}  // namespace

// Explorer's tree makes each child's shell item from the folder's absolute identifier: the
// module's root followed by the folder's own items, a fresh copy every time.
TEST_F(FolderObject, CurrentFolderIsTheRootFollowedByTheFoldersItems) {
    const struct {
        const char* name;
        S3NSEFolder* folder;
        std::vector<BYTE> expected;
    } cases[] = {
        {"root", root.get(), rootBytes},
        {"bucket", bucket.get(), Joined(rootBytes, {bucketItem.get()})},
        {"folder in a bucket", docs.get(), Joined(rootBytes, {bucketItem.get(), folderItem.get()})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unique_pidl first = CurFolder(c.folder);
        unique_pidl second = CurFolder(c.folder);
        EXPECT_TRUE(SameList(first.get(), c.expected));
        EXPECT_NE(first.get(), second.get()) << "a new copy each time";
        EXPECT_NE(static_cast<const void*>(first.get()), static_cast<const void*>(c.folder->Chain()));
    }
    EXPECT_EQ(root->GetCurFolder(nullptr), E_POINTER);

    // Before any root is known there is no absolute identifier to give.
    Module().m_pidlRoot.reset();
    com_ptr<S3NSEFolder> lost = NewFolder();
    EXPECT_EQ(CurFolder(lost.get(), E_FAIL), nullptr);
    EXPECT_EQ(CurFolder(bucket.get(), E_FAIL), nullptr);
}

// Explorer reaches the root by the Desktop's item and by a junction folder, in either order:
// every folder initialised with an identifier that holds none of the extension's items is the
// root, lists the buckets, and names itself and its children by the identifier it was given.
TEST_F(FolderObject, EveryIdentifierOfTheRootIsTheRootInEitherOrder) {
    const std::vector<BYTE> desktop = RootBytes();
    const std::vector<BYTE> junction = JunctionBytes();
    const struct {
        const char* name;
        const std::vector<BYTE>* first;
        const std::vector<BYTE>* second;
    } orders[] = {{"desktop first", &desktop, &junction}, {"junction first", &junction, &desktop}};
    for (const auto& order : orders) {
        SCOPED_TRACE(order.name);
        Module().m_pidlRoot.reset();
        com_ptr<S3NSEFolder> a = NewFolder();
        com_ptr<S3NSEFolder> b = NewFolder();
        a->Initialize(reinterpret_cast<PCIDLIST_ABSOLUTE>(order.first->data()));
        ASSERT_EQ(b->Initialize(reinterpret_cast<PCIDLIST_ABSOLUTE>(order.second->data())), S_OK);
        for (S3NSEFolder* folder : {a.get(), b.get()}) {
            const std::vector<BYTE>& given = folder == a.get() ? *order.first : *order.second;
            EXPECT_TRUE(pm.IsRoot(folder->Chain()));
            EXPECT_TRUE(SameList(CurFolder(folder).get(), given));
            com_ptr<S3NSEFolder> child = BindChild(folder, bucketItem.get());
            EXPECT_TRUE(SameList(CurFolder(child.get()).get(), Joined(given, {bucketItem.get()})));
            EXPECT_TRUE(child->IsBucket());
            STRRET name{};
            ASSERT_EQ(folder->GetDisplayNameOf(reinterpret_cast<PCUITEMID_CHILD>(bucketItem.get()), SHGDN_NORMAL, &name), S_OK);
            EXPECT_EQ(TakeStrRet(name), L"Tarven Nse/bk");

            FakeCompanion companion;
            companion.Script(FakeReply::Answer(L"<ListBucketResult><Contents><More>0</More></Contents></ListBucketResult>"));
            com_ptr<IEnumIDList> items;
            EXPECT_EQ(folder->EnumObjects(nullptr, SHCONTF_FOLDERS, items.put()), S_OK);
            ASSERT_TRUE(companion.WaitForExchanges(1));
            EXPECT_NE(companion.Requests().at(0).find(L"<Name>/$/</Name>"), std::wstring::npos)
                << "the root's listing";
        }
    }
}

// A folder that Explorer makes straight from a bucket's absolute identifier, before any root was
// seen, is that bucket; the root it records is the part before the bucket.
TEST_F(FolderObject, FirstFolderMadeFromABucketsIdentifierIsTheBucket) {
    Module().m_pidlRoot.reset();
    const std::vector<BYTE> bucketPath = Joined(rootBytes, {bucketItem.get()});
    com_ptr<S3NSEFolder> first = NewFolder();
    first->Initialize(reinterpret_cast<PCIDLIST_ABSOLUTE>(bucketPath.data()));
    EXPECT_TRUE(first->IsBucket());
    EXPECT_TRUE(SameList(Module().Root(), rootBytes));
    EXPECT_TRUE(SameList(CurFolder(first.get()).get(), bucketPath));
}

TEST_F(FolderObject, BindingBuildsTheChildsChain) {
    wchar_t path[MAX_PATH];
    DWORD count = MAX_PATH;
    ASSERT_EQ(pm.GetPath(docs->Chain(), path, &count), S_OK);
    EXPECT_STREQ(path, L"bk/docs");
    EXPECT_TRUE(bucket->IsBucket());
    EXPECT_FALSE(docs->IsBucket());
    EXPECT_FALSE(root->IsBucket());

    // A folder initialised with an absolute chain binds the same way: shell items stay in front.
    com_ptr<S3NSEFolder> second = NewFolder();
    ASSERT_EQ(second->Initialize(reinterpret_cast<PCIDLIST_ABSOLUTE>(rootBytes.data())), S_OK);
    com_ptr<S3NSEFolder> child = BindChild(second.get(), bucketItem.get());
    EXPECT_EQ(pm.GetSize(child->Chain()), pm.GetSize(second->Chain()) - 3 + pm.GetSize(bucketItem.get()));
    count = MAX_PATH;
    ASSERT_EQ(pm.GetPath(child->Chain(), path, &count), S_OK);
    EXPECT_STREQ(path, L"bk");
}

TEST_F(FolderObject, BindingRefusesForeignItemsAndUnservedInterfaces) {
    // The shell's own item for the root: a registered folder, not one of the extension's items.
    const std::vector<BYTE> foreign = RootBytes();
    const std::vector<BYTE> empty = MakeList({});
    const struct {
        const char* name;
        LPCITEMIDLIST pidl;
        IID iid;
        HRESULT expected;
    } cases[] = {
        {"foreign item", reinterpret_cast<LPCITEMIDLIST>(foreign.data()), IID_IShellFolder, E_INVALIDARG},
        {"empty list", reinterpret_cast<LPCITEMIDLIST>(empty.data()), IID_IShellFolder, E_INVALIDARG},
        {"null", nullptr, IID_IShellFolder, E_INVALIDARG},
        {"foreign, unserved interface first", reinterpret_cast<LPCITEMIDLIST>(foreign.data()),
         IID_IShellFolder2, E_INVALIDARG},
        {"IShellFolder2", bucketItem.get(), IID_IShellFolder2, E_NOINTERFACE},
        {"IShellView", bucketItem.get(), IID_IShellView, E_NOINTERFACE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(root->BindToObject(reinterpret_cast<PCUIDLIST_RELATIVE>(c.pidl), nullptr, c.iid, &out),
                  c.expected);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(root->BindToObject(reinterpret_cast<PCUIDLIST_RELATIVE>(bucketItem.get()), nullptr,
                                 IID_IShellFolder, nullptr),
              E_POINTER);
}

TEST_F(FolderObject, BindingLeavesNoObjectBehind) {
    const long before = Module().LockCount();
    {
        com_ptr<S3NSEFolder> child = BindChild(root.get(), bucketItem.get());
        EXPECT_EQ(Module().LockCount(), before + 1);
    }
    void* out = nullptr;
    EXPECT_EQ(root->BindToObject(reinterpret_cast<PCUIDLIST_RELATIVE>(bucketItem.get()), nullptr,
                                 IID_IShellFolder2, &out),
              E_NOINTERFACE);
    EXPECT_EQ(Module().LockCount(), before);
}

// IDropTarget is served too (the folder's background as the drop place): see the drop target's
// tests.
TEST_F(FolderObject, ViewObjectsAreViewsAndNothingElseIsServed) {
    const long before = Module().LockCount();
    for (const IID* riid : {&IID_IShellView, &IID_INameSpaceTreeControlDropHandler}) {
        com_ptr<IUnknown> object;
        ASSERT_EQ(bucket->CreateViewObject(nullptr, *riid, object.put_void()), S_OK);
        // Both come from a view of this folder.
        com_ptr<IShellView> view;
        EXPECT_EQ(object->QueryInterface(IID_IShellView, view.put_void()), S_OK);
    }
    EXPECT_EQ(Module().LockCount(), before);
    const IID unserved[] = {IID_IContextMenu, IID_IShellDetails, IID_IUnknown};
    for (const IID& iid : unserved) {
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(root->CreateViewObject(nullptr, iid, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(root->CreateViewObject(nullptr, IID_IShellView, nullptr), E_POINTER);
    EXPECT_EQ(Module().LockCount(), before);
}

TEST_F(FolderObject, OperationsThatAreNotOfferedSayNotImplementedOrWhy) {
    void* storage = reinterpret_cast<void*>(1);
    EXPECT_EQ(root->BindToStorage(reinterpret_cast<PCUIDLIST_RELATIVE>(bucketItem.get()), nullptr,
                                  IID_IStream, &storage),
              E_NOTIMPL);
    EXPECT_EQ(storage, nullptr);

    PIDLIST_RELATIVE parsed = reinterpret_cast<PIDLIST_RELATIVE>(1);
    wchar_t text[] = L"bk";
    EXPECT_EQ(root->ParseDisplayName(nullptr, nullptr, text, nullptr, &parsed, nullptr), E_NOTIMPL);
    EXPECT_EQ(parsed, nullptr);

    // A bucket keeps its name: the user is told why, and the caller gets no new item.
    PITEMID_CHILD renamed = reinterpret_cast<PITEMID_CHILD>(1);
    {
        MessageBoxAnswerer answerer(IDOK, L"Rename");
        EXPECT_EQ(root->SetNameOf(nullptr, reinterpret_cast<PCUITEMID_CHILD>(bucketItem.get()), L"x",
                                  SHGDN_NORMAL, &renamed),
                  HRESULT_FROM_WIN32(ERROR_CANCELLED));
        EXPECT_EQ(answerer.Answered().size(), 1u);
    }
    EXPECT_EQ(renamed, nullptr);

    DWORD flags = 7;
    EXPECT_EQ(root->GetInfoFlags(&flags), E_NOTIMPL);
}

TEST_F(FolderObject, InfoTipIsTheVersionText) {
    LPWSTR tip = nullptr;
    ASSERT_EQ(root->GetInfoTip(0, &tip), S_OK);
    ASSERT_NE(tip, nullptr);
    EXPECT_STREQ(tip, L"Tarven NSE 1.4.0 R 121");
    CoTaskMemFree(tip);
    EXPECT_EQ(root->GetInfoTip(0, nullptr), E_POINTER);
}
