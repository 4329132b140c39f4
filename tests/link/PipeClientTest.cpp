// The pipe transport against the fake companion on the real pipe.
#include "link/PipeClient.h"

#include "support/FakeCompanion.h"
#include "support/TraceCatcher.h"

#include <gtest/gtest.h>

#include <future>

using namespace tarven;
using namespace tarven::test;

namespace {

struct Reply {
    HRESULT hr;
    std::wstring answer;
};

// One exchange the way the listing and the command exchange run it.
Reply Exchange(const wchar_t* request = L"<TarvenNSE/>") {
    Reply reply;
    reply.hr = RunExchange(request, reply.answer);
    return reply;
}

// A text of exactly `bytes` bytes (even): "<r>", x's, "</r>".
std::wstring TextOfBytes(size_t bytes) {
    const size_t units = bytes / 2;
    return L"<r>" + std::wstring(units - 7, L'x') + L"</r>";
}

}  // namespace

TEST(PipeClient, NoCompanionTracesTwiceAndFailsToOpenWithoutWaiting) {
    TraceCatcher traces;
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(Exchange().hr, LINK_E_OPEN);
    // Not a timing assertion of speed: a busy wait would take 20 s, so this tells the two apart.
    EXPECT_LT(GetTickCount64() - start, 10000u);
    EXPECT_EQ(traces.Texts(), (std::vector<std::wstring>{
                                  L"ln: 35: wo= 9000 / 4000  CreatePipeAndListen hPipe: -- ffffffff",
                                  L"ln: 41: wo= 9000 / 4000  CreatePipeAndListen error: -- 2",
                              }));
}

TEST(PipeClient, RequestIsWrittenAsItsUnitsWithoutBomOrZero) {
    FakeCompanion companion;
    companion.Script(FakeReply::Answer(L"<Results/>"));
    const std::wstring request = L"<TarvenNSE><Command>List</Command>\u00e9\u4e2d</TarvenNSE>";
    EXPECT_EQ(Exchange(request.c_str()).hr, S_OK);
    ASSERT_TRUE(companion.WaitForExchanges(1));
    const auto exchanges = companion.Exchanges();
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].request, request);
    EXPECT_EQ(exchanges[0].requestBytes, request.size() * 2);
}

// Answers of every length class: one short read, several full chunks ending in a short one,
// and full chunks only (the companion closing its end after the last one); around the size of
// one large read, and far beyond it (a page of 1000 entries).
TEST(PipeClient, AnswerLengths) {
    for (size_t bytes : {14u, 700u, 1022u, 1024u, 1026u, 2048u, 3000u, 4096u, 70000u, 65534u, 65536u, 65538u,
                         131072u, 300002u}) {
        SCOPED_TRACE(bytes);
        FakeCompanion companion;
        const std::wstring text = TextOfBytes(bytes);
        companion.Script(FakeReply::Answer(text));
        const Reply reply = Exchange();
        EXPECT_EQ(reply.hr, S_OK);
        EXPECT_EQ(reply.answer, text);
    }
}

TEST(PipeClient, AnswerInTwoPiecesEndsAtTheFirstShortRead) {
    FakeCompanion companion;
    companion.Script(FakeReply::Answer(L"<Results><Summary>ok</Summary>").Then(Utf16Bytes(L"</Results>")));
    const Reply reply = Exchange();
    EXPECT_EQ(reply.hr, S_OK);
    EXPECT_EQ(reply.answer, L"<Results><Summary>ok</Summary>");
    ASSERT_TRUE(companion.WaitForExchanges(1));
    // The second piece found the client gone.
    EXPECT_EQ(companion.Exchanges()[0].answerBytes, 60u);
}

// However the companion ends the connection after an answer whose length is a multiple of 1024
// bytes (closing its handle, or DisconnectNamedPipe once the client has read everything), the
// read that finds it ended is the end of the answer.
TEST(PipeClient, AnEndedConnectionEndsAFullChunkAnswer) {
    for (const bool disconnect : {false, true}) {
        for (size_t bytes : {1024u, 2048u, 65536u, 102400u}) {
            SCOPED_TRACE(testing::Message() << bytes << (disconnect ? " disconnected" : " closed"));
            FakeCompanion companion;
            const std::wstring text = TextOfBytes(bytes);
            FakeReply reply = FakeReply::Answer(text);
            if (disconnect) reply.Disconnect();
            companion.Script(reply);
            const Reply got = Exchange();
            EXPECT_EQ(got.hr, S_OK);
            EXPECT_EQ(got.answer, text);
        }
    }
    // A short answer is complete at its short read, before any end of the connection.
    FakeCompanion companion;
    companion.Script(FakeReply::Answer(L"<Results/>").Disconnect());
    EXPECT_EQ(Exchange().answer, L"<Results/>");
}

// A companion writing several messages: each message is read as 1024-byte reads would read it,
// so the answer ends in the first message whose length is not a multiple of 1024 bytes, and
// large reads never run on from one message into the next.
TEST(PipeClient, SeveralMessagesEndWhereTheFirstShortOneEnds) {
    const struct {
        size_t first, second, third;
        size_t expectedBytes;
    } cases[] = {
        {700, 500, 0, 700},
        {1500, 600, 0, 1500},
        {2048, 500, 0, 2548},
        {65536, 100, 0, 65636},
        {1024, 3072, 10, 4106},
        {131072, 1026, 40, 132098},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " + " << c.second << " + " << c.third);
        const std::wstring first(c.first / 2, L'a'), second(c.second / 2, L'b'), third(c.third / 2, L'c');
        FakeCompanion companion;
        FakeReply reply = FakeReply::Answer(first).Also(Utf16Bytes(second));
        if (c.third) reply.Also(Utf16Bytes(third));
        companion.Script(reply);
        const Reply got = Exchange();
        EXPECT_EQ(got.hr, S_OK);
        EXPECT_EQ(got.answer, (first + second + third).substr(0, c.expectedBytes / 2));
    }
}

TEST(PipeClient, SilentCompanionTimesOutAsAReadFailure) {
    FakeCompanion companion;
    FakeGate never;
    companion.Script(FakeReply::Answer(L"<Results/>").After(never));
    TraceCatcher traces;
    std::wstring answer;
    EXPECT_EQ(RunExchange(L"<TarvenNSE/>", answer, 300), LINK_E_READ);
    EXPECT_TRUE(answer.empty());
    EXPECT_EQ(traces.Texts().back(), L"ln: 52: wo= 9000 / 4000  ReadAnswer timed out, bytes read: -- 0");
    // The connection is closed: the companion sees its client gone.
    ASSERT_TRUE(companion.WaitForRequests(1));
}

TEST(PipeClient, ListingTimeOutSetting) {
    const wchar_t* key = L"Software\\Tarven\\TarvenNSE";
    const auto set = [&](const DWORD* seconds) {
        if (seconds)
            RegSetKeyValueW(HKEY_CURRENT_USER, key, L"ListingTimeoutSeconds", REG_DWORD, seconds, sizeof *seconds);
        else
            RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"ListingTimeoutSeconds");
    };
    const struct {
        bool present;
        DWORD seconds;
        DWORD expectedMs;
    } cases[] = {{false, 0, 30000}, {true, 2, 2000}, {true, 3600, 3600000}, {true, 0, 30000}, {true, 3601, 30000}};
    for (const auto& c : cases) {
        set(c.present ? &c.seconds : nullptr);
        EXPECT_EQ(ListingTimeoutMs(), c.expectedMs) << c.present << " " << c.seconds;
    }
    // Another type is not a number of seconds.
    RegSetKeyValueW(HKEY_CURRENT_USER, key, L"ListingTimeoutSeconds", REG_SZ, L"5", 4);
    EXPECT_EQ(ListingTimeoutMs(), 30000u);
    set(nullptr);
}

TEST(PipeClient, ZeroUnitEndsTheChunksText) {
    FakeCompanion companion;
    // Zero inside the first full chunk, then a second chunk that is read normally.
    const std::wstring first = std::wstring(L"abc") + L'\0' + std::wstring(508, L'd');   // 512 units
    const std::wstring second = L"efg";
    companion.Script(FakeReply::Answer(first + second));
    const Reply reply = Exchange();
    EXPECT_EQ(reply.hr, S_OK);
    EXPECT_EQ(reply.answer, L"abcefg");
}

TEST(PipeClient, OddByteAtTheEndIsNotTurnedIntoAUnit) {
    FakeCompanion companion;
    std::string bytes = Utf16Bytes(L"<Results/>");
    bytes += 'Z';
    companion.Script(FakeReply::Bytes(bytes));
    const Reply reply = Exchange();
    EXPECT_EQ(reply.hr, S_OK);
    EXPECT_EQ(reply.answer, L"<Results/>");
}

TEST(PipeClient, OddByteChunkKeepsItsLastByteForTheNext) {
    // 1023 bytes then more: the chunks split a unit; the unit is put together again.
    FakeCompanion companion;
    std::string bytes(1, 'A');
    bytes += Utf16Bytes(std::wstring(600, L'\u4e2d'));   // 1201 bytes, every unit shifted by one
    bytes.pop_back();                                     // 1200 bytes: 'A', 599.5 units
    // Reading back: the first byte pairs with the low byte of the first unit, and so on; the
    // point is that no byte is lost or doubled at the chunk boundary.
    companion.Script(FakeReply::Bytes(bytes));
    const Reply reply = Exchange();
    EXPECT_EQ(reply.hr, S_OK);
    ASSERT_EQ(reply.answer.size(), 600u);
    std::string back;
    for (wchar_t c : reply.answer) {
        back += static_cast<char>(c & 0xFF);
        back += static_cast<char>(c >> 8);
    }
    EXPECT_EQ(back, bytes);
}

TEST(PipeClient, SlowCompanionIsWaitedFor) {
    // The exchange has no time-out for the answer: it waits as long as the companion works.
    FakeCompanion companion;
    FakeGate gate;
    companion.Script(FakeReply::Answer(L"<Results/>").After(gate));
    auto exchange = std::async(std::launch::async, [] { return Exchange(); });
    ASSERT_TRUE(companion.WaitForRequests(1));
    EXPECT_EQ(exchange.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    gate.Open();
    const Reply reply = exchange.get();
    EXPECT_EQ(reply.hr, S_OK);
    EXPECT_EQ(reply.answer, L"<Results/>");
}

TEST(PipeClient, CompanionClosingWithoutAnAnswerFailsTheRead) {
    FakeCompanion companion;
    companion.Script(FakeReply::Unanswered());
    EXPECT_EQ(Exchange().hr, LINK_E_READ);
}

TEST(PipeClient, BusyPipeIsWaitedForUntilAnInstanceIsFree) {
    FakeCompanion companion(1);
    companion.Script(FakeReply::Answer(L"<Results/>"));
    unique_handle holder = companion.Occupy();
    ASSERT_TRUE(holder);

    TraceCatcher traces;
    // The client reports the busy pipe just before it starts waiting: free the instance then.
    traces.OnLine([&](const std::wstring& line) {
        if (line == L"ln: 41: wo= 9000 / 4000  CreatePipeAndListen error: -- e7") holder.reset();
    });
    const Reply reply = Exchange();
    EXPECT_EQ(reply.hr, S_OK);
    EXPECT_EQ(reply.answer, L"<Results/>");
    const auto texts = traces.Texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0], L"ln: 35: wo= 9000 / 4000  CreatePipeAndListen hPipe: -- ffffffff");
    EXPECT_EQ(texts[1], L"ln: 41: wo= 9000 / 4000  CreatePipeAndListen error: -- e7");
    EXPECT_NE(texts.back(), L"ln: 35: wo= 9000 / 4000  CreatePipeAndListen hPipe: -- ffffffff");
}

TEST(PipeClient, AllInstancesBusyForTheWholeWaitFailsAsBusy) {
    // Takes the full 20 s wait of the client.
    FakeCompanion companion(2);
    unique_handle first = companion.Occupy();
    unique_handle second = companion.Occupy();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    TraceCatcher traces;
    EXPECT_EQ(Exchange().hr, LINK_E_BUSY);
    EXPECT_EQ(traces.Texts(), (std::vector<std::wstring>{
                                  L"ln: 35: wo= 9000 / 4000  CreatePipeAndListen hPipe: -- ffffffff",
                                  L"ln: 41: wo= 9000 / 4000  CreatePipeAndListen error: -- e7",
                              }));
    EXPECT_TRUE(companion.Requests().empty());
}

TEST(PipeClient, ServerOfTheSameUserIsAccepted) {
    // Every other exchange here runs against a server of this user; this one checks that the
    // user check leaves no trace of its own behind when it passes.
    FakeCompanion companion;
    companion.Script(FakeReply::Answer(L"<Results/>"));
    TraceCatcher traces;
    EXPECT_EQ(Exchange().hr, S_OK);
    ASSERT_EQ(traces.Lines().size(), 1u);
    EXPECT_EQ(traces.Lines()[0].text.rfind(L"ln: 35: wo= 9000 / 4000  CreatePipeAndListen hPipe: -- ", 0), 0u);
}

// Pipe names are machine-wide: the name carries the session, so every user logged on to the
// machine reaches the companion of their own session.
TEST(PipeClient, PipeNameCarriesTheSession) {
    DWORD session = ~0u;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    EXPECT_EQ(CurrentSessionId(), session);
    EXPECT_EQ(std::wstring(PipeName()), PipeNameOfSession(session));
    const struct {
        DWORD session;
        const wchar_t* name;
    } cases[] = {
        {0, L"\\\\.\\pipe\\tarvenpipe.0"},
        {1, L"\\\\.\\pipe\\tarvenpipe.1"},
        {4294967295u, L"\\\\.\\pipe\\tarvenpipe.4294967295"},
    };
    for (const auto& c : cases) EXPECT_EQ(PipeNameOfSession(c.session), c.name);
}

TEST(PipeClient, CallsOutOfOrderFailWithoutTouchingAnything) {
    PipeClient client;
    EXPECT_EQ(client.WriteRequest(L"x"), LINK_E_WRITE);
    std::wstring answer;
    EXPECT_EQ(client.ReadAnswer(answer), LINK_E_READ);
    client.Close();
    client.Close();
    EXPECT_EQ(client.CreatePipeAndListen(nullptr), LINK_E_OPEN);
}
