// What the folder tests share: items made the way the enumerator makes them, the root Explorer
// would hand over, and folders at the root, in a bucket and in a folder of that bucket.
#pragma once

#include "folder/S3NSEFolder.h"
#include "protocol/Guids.h"
#include "module/S3Module.h"
#include "pidl/PidlManager.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tarven::test {

inline unique_pidl MakeItem(const std::wstring& name, const wchar_t* folder,
                            const wchar_t* size = L"") {
    ItemRecord record;
    record.Name = name;
    record.Folder = folder;
    record.Size = size;
    return unique_pidl(CPidlManager().Create(record));
}
inline unique_pidl MakeBucket(const std::wstring& name) { return MakeItem(name, L"3"); }
inline unique_pidl MakeFolder(const std::wstring& name) { return MakeItem(name, L"1"); }
inline unique_pidl MakeFile(const std::wstring& name, const wchar_t* size = L"0") {
    return MakeItem(name, L"2", size);
}

// The absolute identifier of "Tarven S3" as Explorer hands it to the first folder: one item of
// the Desktop's own kind (0x1F, a registered folder) carrying the folder's class id.
inline std::vector<BYTE> RootBytes() {
    std::vector<BYTE> item = {0x14, 0x00, 0x1F, 0x50};
    const BYTE* clsid = reinterpret_cast<const BYTE*>(&CLSID_TarvenFolder);
    item.insert(item.end(), clsid, clsid + sizeof(CLSID));
    return MakeList({item});
}

// Another absolute identifier of the same root, as a junction folder gives it: the shell's items
// of My Computer, a drive and a folder, none of them the extension's own.
inline std::vector<BYTE> JunctionBytes() {
    std::vector<BYTE> computer = {0x14, 0x00, 0x1F, 0x50, 0xE0, 0x4F, 0xD0, 0x20, 0xEA, 0x3A,
                                  0x69, 0x10, 0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D};
    std::vector<BYTE> drive = {0x19, 0x00, 0x2F, 'C', ':', '\\'};
    drive.resize(0x19, 0);
    std::vector<BYTE> folder = {0x12, 0x00, 0x31, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x00, 'T', 'S', '3', 0};
    return MakeList({computer, drive, folder});
}

inline com_ptr<S3NSEFolder> NewFolder() {
    S3NSEFolder* raw = nullptr;
    EXPECT_EQ(S3NSEFolder::Create(&raw), S_OK);
    return com_ptr<S3NSEFolder>::copy(raw);
}

inline com_ptr<S3NSEFolder> BindChild(S3NSEFolder* parent, LPCITEMIDLIST child) {
    com_ptr<IShellFolder> bound;
    EXPECT_EQ(parent->BindToObject(reinterpret_cast<PCUIDLIST_RELATIVE>(child), nullptr,
                                   IID_IShellFolder, bound.put_void()),
              S_OK);
    // The child is one of ours; the test wants the object behind the interface.
    return com_ptr<S3NSEFolder>::copy(static_cast<S3NSEFolder*>(bound.get()));
}

inline std::wstring TakeStrRet(STRRET& value) {
    if (value.uType != STRRET_WSTR || !value.pOleStr) return L"<not a wide text>";
    std::wstring text = value.pOleStr;
    CoTaskMemFree(value.pOleStr);
    value.pOleStr = nullptr;
    return text;
}

// Every folder test starts from a process that has just been handed the root: the first folder
// initialised with it records it, the way Explorer's first folder does.
class FolderTest : public testing::Test {
protected:
    void SetUp() override {
        EnsureModule();
        Module().m_pidlRoot.reset();
        rootBytes = RootBytes();
        root = NewFolder();
        // Without a registration in the prefix the install directory is not found; the root is
        // recorded all the same.
        root->Initialize(reinterpret_cast<PCIDLIST_ABSOLUTE>(rootBytes.data()));
        ASSERT_NE(Module().Root(), nullptr);
        bucketItem = MakeBucket(L"bk");
        folderItem = MakeFolder(L"docs");
        bucket = BindChild(root.get(), bucketItem.get());
        docs = BindChild(bucket.get(), folderItem.get());
    }
    void TearDown() override {
        docs.reset();
        bucket.reset();
        root.reset();
        Module().m_pidlRoot.reset();
    }

    std::vector<BYTE> rootBytes;
    unique_pidl bucketItem;
    unique_pidl folderItem;
    com_ptr<S3NSEFolder> root;
    com_ptr<S3NSEFolder> bucket;   // "bk"
    com_ptr<S3NSEFolder> docs;     // "bk/docs"
    CPidlManager pm;
};

}  // namespace tarven::test
