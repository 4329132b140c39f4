// The context menu's test of whether its owner window is one of the extension's views.
#include "folder/S3NSEFolder.h"

#include "support/TestSupport.h"
#include "support/ViewStandIns.h"

#include <gtest/gtest.h>

using namespace tarven;
using namespace tarven::test;

TEST(IsViewWindow, IsTrueOnlyForALiveWindowOfTheViewClass) {
    EnsureModule();
    ViewStandIns windows;
    HWND frame = windows.Frame(L"CabinetWClass");
    HWND view = windows.Child(frame, L"TarvenViewClass");
    HWND other = windows.Child(frame, L"TarvenTestPane");
    HWND gone = windows.Child(frame, L"TarvenViewClass");
    DestroyWindow(gone);

    EXPECT_TRUE(S3NSEFolder::_IsViewWindow(view));
    EXPECT_FALSE(S3NSEFolder::_IsViewWindow(frame));      // Explorer's frame
    EXPECT_FALSE(S3NSEFolder::_IsViewWindow(other));
    EXPECT_FALSE(S3NSEFolder::_IsViewWindow(gone));
    EXPECT_FALSE(S3NSEFolder::_IsViewWindow(nullptr));
}
