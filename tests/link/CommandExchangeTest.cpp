// The command exchange against the fake companion: what the caller is handed, and that nothing is
// ever shown from here.
#include "link/CommandExchange.h"

#include "link/PipeClient.h"
#include "support/FakeCompanion.h"
#include "support/MessageBoxAnswerer.h"

#include <gtest/gtest.h>

#include <future>

using namespace tarven;
using namespace tarven::test;

namespace {

// Its id is one BuildCommandRequest has a form for, so SendCommand gets as far as the pipe with
// it.
CommandRequest Delete() { return {CmdS3Delete, L"/$/bk/", {ItemRecord{L"/$/bk/a"}}}; }

}  // namespace

TEST(CommandExchange, OkHandsBackTheValue) {
    struct Case {
        const char* what;
        std::wstring answer;
        std::wstring value;
    };
    const std::vector<Case> cases = {
        {"with a value", L"<Results><Summary>ok</Summary><Value>new folder</Value></Results>", L"new folder"},
        {"without one", L"<Results><Summary>ok</Summary></Results>", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCompanion companion;
        companion.Script(FakeReply::Answer(c.answer));
        const CommandRequest request{CmdS3DlgNewFolderName, L"/$/bk/", {}};
        CommandOutcome outcome;
        outcome.value = L"left from before";
        EXPECT_EQ(SendCommand(request, outcome), S_OK);
        EXPECT_EQ(outcome.hr, S_OK);
        EXPECT_TRUE(outcome.accepted);
        EXPECT_FALSE(outcome.Refused());
        EXPECT_EQ(outcome.value, c.value);
        EXPECT_EQ(outcome.refusal, L"");
        EXPECT_EQ(companion.Requests(), (std::vector<std::wstring>{BuildCommandRequest(request)}));
    }
}

// Every answer that is not exactly "ok" is a refusal in the companion's words (ErrorDetails),
// with no value, and the exchange itself still succeeded. Nothing is shown: the caller says it.
TEST(CommandExchange, RefusalsAreHandedBackInTheCompanionsWords) {
    struct Case {
        const char* what;
        std::wstring answer;
        std::wstring refusal;
    };
    const std::vector<Case> cases = {
        {"failed", L"<Results><Summary>failed</Summary><ErrorDetails>The bucket is not empty.</ErrorDetails></Results>",
         L"The bucket is not empty."},
        {"OK in capitals", L"<Results><Summary>OK</Summary><Value>v</Value></Results>", L""},
        {"ok with blanks", L"<Results><Summary> ok</Summary><ErrorDetails>e</ErrorDetails></Results>", L"e"},
        {"not a command answer", L"<ListBucketResult><Contents/></ListBucketResult>", L""},
    };
    MessageBoxAnswerer boxes(IDOK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCompanion companion;
        companion.Script(FakeReply::Answer(c.answer));
        CommandOutcome outcome;
        EXPECT_EQ(SendCommand(Delete(), outcome), S_OK);
        EXPECT_TRUE(outcome.Refused());
        EXPECT_FALSE(outcome.accepted);
        EXPECT_EQ(outcome.value, L"");
        EXPECT_EQ(outcome.refusal, c.refusal);
    }
    EXPECT_TRUE(boxes.Answered().empty());
}

// An answer that cannot be read, a companion that is not there or does not answer, and an id
// that makes no request all fail the exchange: no refusal, nothing accepted, nothing shown.
TEST(CommandExchange, FailedExchangesAreNeitherAcceptedNorRefused) {
    MessageBoxAnswerer boxes(IDOK);
    auto expectFailed = [](const CommandOutcome& outcome, HRESULT code) {
        EXPECT_EQ(outcome.hr, code);
        EXPECT_FALSE(outcome.accepted);
        EXPECT_FALSE(outcome.Refused());
        EXPECT_EQ(outcome.value, L"");
    };
    for (const wchar_t* answer : {L"<Results><Summary>ok</Summary>", L"<Results><Summary>ok</Sum></Results>",
                                  L"garbage"}) {
        SCOPED_TRACE(testing::Message() << answer);
        FakeCompanion companion;
        companion.Script(FakeReply::Answer(answer));
        CommandOutcome outcome;
        EXPECT_EQ(SendCommand(Delete(), outcome), LINK_E_READ);
        expectFailed(outcome, LINK_E_READ);
    }
    {
        SCOPED_TRACE("no companion");
        CommandOutcome outcome;
        EXPECT_EQ(SendCommand(Delete(), outcome), LINK_E_OPEN);
        expectFailed(outcome, LINK_E_OPEN);
    }
    {
        SCOPED_TRACE("unanswered");
        FakeCompanion companion;
        companion.Script(FakeReply::Unanswered());
        CommandOutcome outcome;
        EXPECT_EQ(SendCommand(Delete(), outcome), LINK_E_READ);
        expectFailed(outcome, LINK_E_READ);
    }
    EXPECT_TRUE(boxes.Answered().empty());
}

TEST(CommandExchange, IdsWithoutARequestNeverTouchThePipe) {
    FakeCompanion companion;
    for (int id : {0, 1, 2, 99}) {
        SCOPED_TRACE(id);
        CommandOutcome outcome;
        EXPECT_EQ(SendCommand({static_cast<CommandId>(id), L"/$/", {}}, outcome), LINK_E_NO_REQUEST);
        EXPECT_FALSE(outcome.Refused());
        std::promise<HRESULT> after;
        EXPECT_EQ(SendCommandInBackground({static_cast<CommandId>(id), L"/$/", {}},
                                          [&after](const CommandOutcome&) { after.set_value(S_OK); }),
                  LINK_E_NO_REQUEST);
    }
    // No connection was made: a probe now is the first the fake sees.
    companion.Script(FakeReply::Answer(L"<Results><Summary>ok</Summary></Results>"));
    CommandOutcome outcome;
    EXPECT_EQ(SendCommand(Delete(), outcome), S_OK);
    EXPECT_EQ(companion.Requests().size(), 1u);
}

// In the background the same outcome reaches `after`, on a thread other than the sender's.
TEST(CommandExchange, InTheBackgroundTheOutcomeReachesAfter) {
    MessageBoxAnswerer boxes(IDOK);
    {
        FakeCompanion companion;
        companion.Script(
            FakeReply::Answer(L"<Results><Summary>failed</Summary><ErrorDetails>No.</ErrorDetails></Results>"));
        std::promise<std::pair<CommandOutcome, DWORD>> reached;
        auto got = reached.get_future();
        ASSERT_EQ(SendCommandInBackground(Delete(), [&reached](const CommandOutcome& outcome) {
                      reached.set_value({outcome, GetCurrentThreadId()});
                  }),
                  S_OK);
        ASSERT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const auto [outcome, thread] = got.get();
        EXPECT_TRUE(outcome.Refused());
        EXPECT_EQ(outcome.refusal, L"No.");
        EXPECT_NE(thread, GetCurrentThreadId());
    }
    EXPECT_TRUE(boxes.Answered().empty());

    // A missing companion is the sender's answer at once; `after` never runs.
    bool ran = false;
    EXPECT_EQ(SendCommandInBackground(Delete(), [&ran](const CommandOutcome&) { ran = true; }), LINK_E_OPEN);
    EXPECT_FALSE(ran);
}
