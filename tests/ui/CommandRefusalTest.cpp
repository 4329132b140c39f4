// The companion's refusal as the user's windows show it: one box in its words, owned by the
// frame of the window the command came from, and nothing for any other outcome.
#include "ui/CommandRefusal.h"

#include "support/FakeCompanion.h"
#include "support/MessageBoxAnswerer.h"

#include <gtest/gtest.h>

#include <future>

using namespace tarven;
using namespace tarven::test;

namespace {

CommandRequest Delete() { return {CmdS3Delete, L"/$/bk/", {ItemRecord{L"/$/bk/a"}}}; }

// A frame and a child of it, as a view sits in Explorer's window.
struct Windows {
    Windows() {
        frame = CreateWindowExW(0, L"STATIC", L"frame", WS_OVERLAPPEDWINDOW, 0, 0, 200, 200, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
        child = CreateWindowExW(0, L"STATIC", L"view", WS_CHILD, 0, 0, 100, 100, frame, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    }
    ~Windows() {
        if (frame) DestroyWindow(frame);
    }
    HWND frame = nullptr;
    HWND child = nullptr;
};

struct Case {
    const char* what;
    std::wstring answer;
    bool boxed;
};

const std::vector<Case> kCases = {
    {"refused", L"<Results><Summary>failed</Summary><ErrorDetails>The bucket is not empty.</ErrorDetails></Results>", true},
    {"accepted", L"<Results><Summary>ok</Summary><Value>v</Value></Results>", false},
    {"unreadable", L"garbage", false},
};

}  // namespace

TEST(CommandRefusal, ARefusalIsOneBoxOwnedByTheFrameAndNothingElseIsShown) {
    Windows windows;
    ASSERT_NE(windows.child, nullptr);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        FakeCompanion companion;
        companion.Script(FakeReply::Answer(c.answer));
        MessageBoxAnswerer boxes(IDOK);
        CommandOutcome outcome;
        SendCommandShowingRefusal(Delete(), windows.child, outcome);
        const auto answered = boxes.Answered();
        ASSERT_EQ(answered.size(), c.boxed ? 1u : 0u);
        if (!c.boxed) continue;
        EXPECT_EQ(answered[0].text, L"The bucket is not empty.");
        EXPECT_EQ(answered[0].caption, answered[0].text);
        EXPECT_EQ(answered[0].owner, windows.frame);
    }
}

// In the background the box comes first, then `after`, on the background thread; an owner that
// has gone by then leaves the box unowned.
TEST(CommandRefusal, InTheBackgroundTheBoxComesBeforeAfter) {
    for (bool ownerGone : {false, true}) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(testing::Message() << c.what << (ownerGone ? ", owner gone" : ""));
            Windows windows;
            const HWND owner = windows.child;
            if (ownerGone) {
                DestroyWindow(windows.frame);
                windows.frame = nullptr;
            }
            FakeCompanion companion;
            companion.Script(FakeReply::Answer(c.answer));
            MessageBoxAnswerer boxes(IDOK);
            std::promise<size_t> boxesBeforeAfter;
            auto got = boxesBeforeAfter.get_future();
            ASSERT_EQ(SendCommandInBackgroundShowingRefusal(Delete(), owner, [&](const CommandOutcome&) {
                          boxesBeforeAfter.set_value(boxes.Answered().size());
                      }),
                      S_OK);
            // The window thread serves its messages while it waits, as Explorer's does.
            while (got.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
                MSG msg;
                while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            }
            EXPECT_EQ(got.get(), c.boxed ? 1u : 0u);
            const auto answered = boxes.Answered();
            ASSERT_EQ(answered.size(), c.boxed ? 1u : 0u);
            if (c.boxed) {
                EXPECT_EQ(answered[0].owner, ownerGone ? nullptr : windows.frame);
            }
        }
    }
}
