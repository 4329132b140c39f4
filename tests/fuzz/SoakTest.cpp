// The soak's short version: a few dozen folder opens in one process and a few thousand
// exchanges with the companion. ./tarven soak runs the long one.
#include "Soak.h"

#include <gtest/gtest.h>

using namespace tarven::fuzz;

TEST(Soak, FolderOpensLeaveNothingBehind) {
    const OpenSoak s = SoakFolderOpens(60);
    EXPECT_EQ(s.failures, 0) << s.firstFailure;
    EXPECT_EQ(s.opens, 60);
    EXPECT_EQ(s.canUnload, S_OK);
    EXPECT_LE(s.after.handles, s.before.handles + 8);
    EXPECT_LE(s.after.userObjects, s.before.userObjects + 4);
    EXPECT_LE(s.after.gdiObjects, s.before.gdiObjects + 4);
    EXPECT_LE(s.after.privateBytes, s.before.privateBytes + (4u << 20));
}

TEST(Soak, CompanionAnswersEveryClientRightUnderLoad) {
    const CompanionSoak s = SoakCompanion(3000, 32);
    EXPECT_TRUE(s.alive);
    EXPECT_EQ(s.wrong, 0u) << s.firstWrong;
    EXPECT_GT(s.requests, 2000u);
    EXPECT_GT(s.malformed + s.idle + s.vanished, 0u);
    EXPECT_LE(s.after.handles, s.before.handles + 16);
    EXPECT_LE(s.after.privateBytes, s.before.privateBytes + (16u << 20));
}
