// The command exchange against the fake companion, with the real message boxes answered.
#include "link/CommandExchange.h"

#include "link/PipeClient.h"
#include "support/FakeCompanion.h"
#include "support/MessageBoxAnswerer.h"

#include <gtest/gtest.h>

using namespace tarven;
using namespace tarven::test;

namespace {

CommandRequest Delete() { return {CmdS3Delete, L"/$/bk/", {ItemRecord{L"/$/bk/a"}}}; }

const std::wstring kUntouched = L"untouched";

}  // namespace

TEST(CommandExchange, OkHandsBackTheValueWithoutABox) {
    FakeCompanion companion;
    companion.Script(FakeReply::Answer(L"<Results><Summary>ok</Summary><Value>new folder</Value></Results>"));
    MessageBoxAnswerer boxes;
    std::wstring result;
    const CommandRequest request{CmdS3DlgNewFolderName, L"/$/bk/", {}};
    EXPECT_EQ(SendCommand(request, result), S_OK);
    EXPECT_EQ(result, L"new folder");
    EXPECT_TRUE(boxes.Answered().empty());
    EXPECT_EQ(companion.Requests(), (std::vector<std::wstring>{BuildCommandRequest(request)}));
}

TEST(CommandExchange, OkWithoutValueEmptiesTheResult) {
    FakeCompanion companion;
    companion.Script(FakeReply::Answer(L"<Results><Summary>ok</Summary></Results>"));
    MessageBoxAnswerer boxes;
    std::wstring result = kUntouched;
    EXPECT_EQ(SendCommand(Delete(), result), S_OK);
    EXPECT_EQ(result, L"");
    EXPECT_TRUE(boxes.Answered().empty());
}

// Every answer that is not exactly "ok" is a refusal: one box with ErrorDetails as text and
// caption, the result untouched, and still 0.
TEST(CommandExchange, RefusalsAreShownInTheCompanionsWords) {
    struct Case {
        const char* what;
        std::wstring answer;
        std::wstring shown;
    };
    const std::vector<Case> cases = {
        {"failed", L"<Results><Summary>failed</Summary><ErrorDetails>The bucket is not empty.</ErrorDetails></Results>",
         L"The bucket is not empty."},
        {"OK in capitals", L"<Results><Summary>OK</Summary><Value>v</Value></Results>", L""},
        {"ok with blanks", L"<Results><Summary> ok</Summary><ErrorDetails>e</ErrorDetails></Results>", L"e"},
        {"not a command answer", L"<ListBucketResult><Contents/></ListBucketResult>", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCompanion companion;
        companion.Script(FakeReply::Answer(c.answer));
        MessageBoxAnswerer boxes(IDOK);
        std::wstring result = kUntouched;
        EXPECT_EQ(SendCommand(Delete(), result), S_OK);
        EXPECT_EQ(result, kUntouched);
        const auto answered = boxes.Answered();
        ASSERT_EQ(answered.size(), 1u);
        EXPECT_EQ(answered[0].text, c.shown);
        EXPECT_EQ(answered[0].caption, c.shown);
    }
}

TEST(CommandExchange, UnreadableAnswerFailsTheReadWithoutABox) {
    for (const wchar_t* answer : {L"<Results><Summary>ok</Summary>", L"<Results><Summary>ok</Sum></Results>",
                                  L"garbage"}) {
        SCOPED_TRACE(testing::Message() << answer);
        FakeCompanion companion;
        companion.Script(FakeReply::Answer(answer));
        MessageBoxAnswerer boxes;
        std::wstring result = kUntouched;
        EXPECT_EQ(SendCommand(Delete(), result), LINK_E_READ);
        EXPECT_EQ(result, kUntouched);
        EXPECT_TRUE(boxes.Answered().empty());
    }
}

TEST(CommandExchange, IdsWithoutARequestNeverTouchThePipe) {
    FakeCompanion companion;
    for (int id : {0, 1, 2, 99}) {
        SCOPED_TRACE(id);
        std::wstring result = kUntouched;
        EXPECT_EQ(SendCommand({static_cast<CommandId>(id), L"/$/", {}}, result), LINK_E_NO_REQUEST);
        EXPECT_EQ(result, kUntouched);
    }
    // No connection was made: a probe now is the first the fake sees.
    companion.Script(FakeReply::Answer(L"<Results><Summary>ok</Summary></Results>"));
    std::wstring result;
    EXPECT_EQ(SendCommand(Delete(), result), S_OK);
    EXPECT_EQ(companion.Requests().size(), 1u);
}

TEST(CommandExchange, TransportFailuresShowNothing) {
    MessageBoxAnswerer boxes;
    std::wstring result = kUntouched;
    EXPECT_EQ(SendCommand(Delete(), result), LINK_E_OPEN);   // no companion
    {
        FakeCompanion companion;
        companion.Script(FakeReply::Unanswered());
        EXPECT_EQ(SendCommand(Delete(), result), LINK_E_READ);
    }
    EXPECT_EQ(result, kUntouched);
    EXPECT_TRUE(boxes.Answered().empty());
}
