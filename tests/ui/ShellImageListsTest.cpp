/*
 * Checks that CShellImageLists builds a small and a large list of five icons each, at the system's
 * icon sizes, or neither. ShapeOf reduces a list to its count and icon size, which ExpectBothLists
 * checks after a successful build and again after a failed rebuild. The icons come from the test's
 * own resources or from the DLL, and those two sources are compared pixel by pixel.
 */
#include "IconTestSupport.h"

#include "support/TestSupport.h"
#include "module/ShellImageLists.h"

#include <gtest/gtest.h>

#include <string>

using namespace tarven;

namespace {

struct ListShape {
    int count, cx, cy;
};

ListShape ShapeOf(HIMAGELIST list) {
    // A count of -1 means no list, which a failure message thus tells apart from an empty one (0).
    ListShape shape{-1, 0, 0};
    if (!list) return shape;
    shape.count = ImageList_GetImageCount(list);
    ImageList_GetIconSize(list, &shape.cx, &shape.cy);
    return shape;
}

void ExpectBothLists(const CShellImageLists& lists) {
    const ListShape small = ShapeOf(lists.Small()), large = ShapeOf(lists.Large());
    EXPECT_EQ(small.count, 5);
    EXPECT_EQ(small.cx, GetSystemMetrics(SM_CXSMICON));
    EXPECT_EQ(small.cy, GetSystemMetrics(SM_CYSMICON));
    EXPECT_EQ(large.count, 5);
    EXPECT_EQ(large.cx, GetSystemMetrics(SM_CXICON));
    EXPECT_EQ(large.cy, GetSystemMetrics(SM_CYICON));
}

TEST(ShellImageLists, StartEmpty) {
    CShellImageLists lists;
    EXPECT_EQ(lists.Small(), nullptr);
    EXPECT_EQ(lists.Large(), nullptr);
}

TEST(ShellImageLists, BuiltFromTheIconsLinkedWithTheCode) {
    CShellImageLists lists;
    ASSERT_TRUE(lists.CreateImageLists());
    ExpectBothLists(lists);
}

TEST(ShellImageLists, BuiltFromTheIconsOfTheShippedModule) {
    const std::wstring path = test::BinDir() + L"\\TarvenNSE.dll";
    // Mapped for its resources only: the DLL's entry point does not run.
    HMODULE dll = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(dll, nullptr) << GetLastError();
    {
        // The inner scope destroys the lists before FreeLibrary unmaps the DLL.
        CShellImageLists lists;
        ASSERT_TRUE(lists.CreateImageLists(dll));
        ExpectBothLists(lists);
        // The DLL carries the same pictures as the resources linked into this test.
        CShellImageLists local;
        ASSERT_TRUE(local.CreateImageLists());
        for (int i = 0; i < IconCount; ++i) {
            for (auto pick : {&CShellImageLists::Small, &CShellImageLists::Large}) {
                // ImageList_GetIcon makes a new icon at each call, so both must be destroyed here.
                HICON a = ImageList_GetIcon((lists.*pick)(), i, ILD_NORMAL);
                HICON b = ImageList_GetIcon((local.*pick)(), i, ILD_NORMAL);
                EXPECT_EQ(test::IconPixels(a), test::IconPixels(b)) << i;
                DestroyIcon(a);
                DestroyIcon(b);
            }
        }
    }
    FreeLibrary(dll);
}

TEST(ShellImageLists, AModuleWithoutTheIconsGivesNoLists) {
    // Any icon missing would move the others onto the wrong items: no lists at all then.
    CShellImageLists lists;
    // GetModuleHandleW adds no reference, so there is nothing to free.
    EXPECT_FALSE(lists.CreateImageLists(GetModuleHandleW(L"kernel32.dll")));
    EXPECT_EQ(lists.Small(), nullptr);
    EXPECT_EQ(lists.Large(), nullptr);
}

TEST(ShellImageLists, BuildingAgainReplacesTheLists) {
    CShellImageLists lists;
    ASSERT_TRUE(lists.CreateImageLists());
    ASSERT_TRUE(lists.CreateImageLists());
    // Still five per list: appending to the old lists would give ten.
    ExpectBothLists(lists);
    // A failed rebuild keeps the working lists.
    EXPECT_FALSE(lists.CreateImageLists(GetModuleHandleW(L"kernel32.dll")));
    ExpectBothLists(lists);
}

}  // namespace
