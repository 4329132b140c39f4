// The page-by-page listing against the fake companion on the real pipe.
#include "link/FolderListing.h"

#include "link/PipeClient.h"
#include "support/FakeCompanion.h"

#include <gtest/gtest.h>

using namespace tarven;
using namespace tarven::test;

namespace {

// The fixed fields all differ from each other, so a field lost or swapped while reading makes the
// record comparison fail.
ItemRecord File(const std::wstring& name) { return {name, L"2024-01-02", L"e", L"5", L"2"}; }

// Nothing is escaped here. A name with markup characters has to come in already escaped, which the
// test with full pages uses to send its own escapes.
std::wstring Entry(const ItemRecord& r) {
    return L"<Entry><Name>" + r.Name + L"</Name><LastModified>" + r.LastModified + L"</LastModified><ETag>" +
           r.ETag + L"</ETag><Size>" + r.Size + L"</Size><Folder>" + r.Folder + L"</Folder></Entry>";
}

// The More value is text and not a number, so that tests can also send "-2" or "abc".
FakeReply Page(const std::vector<ItemRecord>& entries, const std::wstring& more) {
    std::wstring text = L"<ListBucketResult><Contents>";
    for (const ItemRecord& r : entries) text += Entry(r);
    text += L"<More>" + more + L"</More></Contents></ListBucketResult>";
    return FakeReply::Answer(text);
}

// Spelled out by hand and not taken from BuildListRequest, so a change in the request text shows
// up. The name must be given in its final form, with prefix, closing slash and escapes.
std::wstring ListRequest(const std::wstring& name, int more) {
    return L"<TarvenNSE><Command>List</Command><Details><Loc>S3</Loc><Name>" + name +
           L"</Name></Details><More>" + std::to_wstring(more) + L"</More></TarvenNSE>";
}

CommandRequest ListOf(const std::wstring& path) { return {CmdList, path, {}}; }

}  // namespace

TEST(FolderListing, RootInOnePage) {
    FakeCompanion companion;
    companion.Script(Page({File(L"bk1"), File(L"bk2")}, L"0"));
    std::vector<ItemRecord> items;
    EXPECT_EQ(ListFolder(ListOf(L"/$/"), items), S_OK);
    EXPECT_EQ(items, (std::vector<ItemRecord>{File(L"bk1"), File(L"bk2")}));
    // A listing starts by asking for More 0. The path "/$/" already has its prefix and closing
    // slash and is sent as it is, while "bk/f" in the next test becomes "/$/bk/f/".
    EXPECT_EQ(companion.Requests(), (std::vector<std::wstring>{ListRequest(L"/$/", 0)}));
}

TEST(FolderListing, PagesFollowTheirMoreValues) {
    FakeCompanion companion(2);
    companion.Script(Page({File(L"a")}, L"5"));
    companion.Script(Page({File(L"b"), File(L"c")}, L"7"));
    companion.Script(Page({File(L"d")}, L"0"));
    // A caller list that already holds records keeps them ahead of the new ones.
    std::vector<ItemRecord> items = {File(L"earlier")};
    EXPECT_EQ(ListFolder(ListOf(L"bk/f"), items), S_OK);
    EXPECT_EQ(items, (std::vector<ItemRecord>{File(L"earlier"), File(L"a"), File(L"b"), File(L"c"), File(L"d")}));
    // Each request repeats the More value of the page before it: 0 to start, then 5, then 7. The
    // values need not match the number of entries received, which is 1 after the first page and 3
    // after the second.
    EXPECT_EQ(companion.Requests(), (std::vector<std::wstring>{ListRequest(L"/$/bk/f/", 0),
                                                               ListRequest(L"/$/bk/f/", 5),
                                                               ListRequest(L"/$/bk/f/", 7)}));
}

TEST(FolderListing, MoreBelowOneEndsTheListing) {
    // A plain end, a number below one and a text that is no number are treated alike.
    for (const wchar_t* more : {L"0", L"-2", L"abc"}) {
        SCOPED_TRACE(testing::Message() << more);
        FakeCompanion companion;
        companion.Script(Page({File(L"a")}, more));
        // Gives a client that wrongly goes on something to fetch: it would show as the entry
        // "never" and as a second request.
        companion.Script(Page({File(L"never")}, L"0"));
        std::vector<ItemRecord> items;
        EXPECT_EQ(ListFolder(ListOf(L"bk"), items), S_OK);
        EXPECT_EQ(items, (std::vector<ItemRecord>{File(L"a")}));
        EXPECT_EQ(companion.Requests().size(), 1u);
    }
}

// A companion that keeps answering with a page it was already asked for, or an earlier one,
// would keep Explorer's window asking for ever (found by the fuzzer: one such answer repeated).
TEST(FolderListing, MoreThatDoesNotMoveForwardEndsTheListing) {
    // The second request asks for 5, so an answer of 5 repeats that page and 3 goes back behind
    // it. Only a value above the one just asked for continues the listing.
    for (const wchar_t* more : {L"5", L"3"}) {
        SCOPED_TRACE(testing::Message() << more);
        FakeCompanion companion(2);
        companion.Script(Page({File(L"a")}, L"5"));
        companion.Script(Page({File(L"b")}, more));
        // Serves requests after the two scripted pages, pointing to 5 each time, so a client
        // without the check would go round in a loop.
        companion.SetResponder([](const std::wstring&) { return Page({File(L"again")}, L"5"); });
        std::vector<ItemRecord> items;
        EXPECT_EQ(ListFolder(ListOf(L"bk"), items), S_OK);
        // The page with the stale More value still counts: its entry "b" is kept, and only further
        // asking stops.
        EXPECT_EQ(items, (std::vector<ItemRecord>{File(L"a"), File(L"b")}));
        EXPECT_EQ(companion.Requests().size(), 2u);
    }
}

TEST(FolderListing, UnreadablePageEndsTheListingKeepingEarlierPages) {
    // The first two hold an entry "x" before they go wrong. It must not reach the caller, so a
    // page is taken whole or not at all.
    const std::vector<FakeReply> bad = {
        FakeReply::Answer(L"<ListBucketResult><Contents><Entry><Name>x</Name>"),   // cut off
        FakeReply::Answer(L"<ListBucketResult><Contents><Entry><Name>x</Nme></Entry>"),
        FakeReply::Answer(L"<Results><Summary>ok</Summary></Results>"),             // wrong root
    };
    for (const FakeReply& reply : bad) {
        FakeCompanion companion;
        companion.Script(Page({File(L"a")}, L"3"));
        companion.Script(reply);
        std::vector<ItemRecord> items;
        // An unreadable page ends the listing as a success, whereas SendCommand reports
        // LINK_E_READ for a malformed answer. Only a failed exchange gives the listing an error,
        // as the next test shows.
        EXPECT_EQ(ListFolder(ListOf(L"bk"), items), S_OK);
        EXPECT_EQ(items, (std::vector<ItemRecord>{File(L"a")}));
        EXPECT_EQ(companion.Requests().size(), 2u);
    }
}

TEST(FolderListing, FailureOnTheSecondPageKeepsTheFirst) {
    FakeCompanion companion;
    companion.Script(Page({File(L"a"), File(L"b")}, L"2"));
    companion.Script(FakeReply::Unanswered());
    std::vector<ItemRecord> items;
    // The error comes back together with the records of the pages already read, so a caller must
    // not take a failure to mean an empty list.
    EXPECT_EQ(ListFolder(ListOf(L"bk"), items), LINK_E_READ);
    EXPECT_EQ(items, (std::vector<ItemRecord>{File(L"a"), File(L"b")}));
}

TEST(FolderListing, NoCompanion) {
    std::vector<ItemRecord> items = {File(L"kept")};
    EXPECT_EQ(ListFolder(ListOf(L"/$/"), items), LINK_E_OPEN);
    // A failure on the very first request does not clear what the caller's list already held.
    EXPECT_EQ(items, (std::vector<ItemRecord>{File(L"kept")}));
}

// The plain name, without a session, is anybody's to serve (another user's program, a companion
// of an earlier version): the listing never comes from it, only from this session's pipe.
TEST(FolderListing, ListsThroughTheSessionsPipeAndNeverThePlainName) {
    FakeCompanion plain(1, kPipeBaseName);
    plain.SetResponder([](const std::wstring&) { return Page({File(L"not-this-users")}, L"0"); });
    std::vector<ItemRecord> items;
    EXPECT_EQ(ListFolder(ListOf(L"/$/"), items), LINK_E_OPEN) << "nothing serves this session's pipe yet";
    EXPECT_TRUE(items.empty());

    FakeCompanion session;
    session.Script(Page({File(L"bk1")}, L"0"));
    EXPECT_EQ(ListFolder(ListOf(L"/$/"), items), S_OK);
    EXPECT_EQ(items, (std::vector<ItemRecord>{File(L"bk1")}));
    EXPECT_EQ(session.Requests(), (std::vector<std::wstring>{ListRequest(L"/$/", 0)}));
    EXPECT_TRUE(plain.Requests().empty());
}

TEST(FolderListing, NamesLongerThanAnIdentifierHoldsAreLeftOut) {
    // A name cut to 259 units would name another object in every later request.
    FakeCompanion companion;
    const ItemRecord longest = File(std::wstring(259, L'n'));
    const ItemRecord tooLong = File(std::wstring(260, L'n'));
    // The entry that is too long sits between good ones: leaving it out must neither end the page
    // nor turn the result into an error. 259 units still fit, 260 do not.
    companion.Script(Page({File(L"a"), tooLong, longest, File(L"b")}, L"0"));
    std::vector<ItemRecord> items;
    EXPECT_EQ(ListFolder(ListOf(L"bk"), items), S_OK);
    EXPECT_EQ(items, (std::vector<ItemRecord>{File(L"a"), longest, File(L"b")}));
}

TEST(FolderListing, HostileNamesComeBackUnchanged) {
    FakeCompanion companion;
    // Written by hand because this entry leaves out LastModified, ETag and Size, which must not
    // cost it its place in the list.
    companion.Script(FakeReply::Answer(
        L"<ListBucketResult><Contents><Entry><Name>a&amp;b&lt;c&gt;</Name><Folder>2</Folder></Entry>"
        L"<More>0</More></Contents></ListBucketResult>"));
    std::vector<ItemRecord> items;
    EXPECT_EQ(ListFolder(ListOf(L"x&y"), items), S_OK);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Name, L"a&b<c>");
    // Escaping works in both directions: the answer's escapes are decoded into the name, and the
    // "&" of the path is escaped on its way out.
    EXPECT_EQ(companion.Requests(), (std::vector<std::wstring>{ListRequest(L"/$/x&amp;y/", 0)}));
}

TEST(FolderListing, FullPagesOfEveryKindOfNameArriveWhole) {
    // Pages of 1000 entries (about 150 KB each, many large reads) with names using every escape
    // and characters beyond U+FFFF.
    const std::wstring pieces[] = {L"&amp;", L"&lt;", L"&gt;", L"\x00e9", L"\xD83D\xDE00", L"\x4e2d", L"\xE000", L"&#x1F600;"};
    // Each element is what the piece at the same index must read as, so both arrays need the same
    // length and order. The last piece is a character reference that has to become a surrogate
    // pair, as wchar_t has 16 bits on Windows.
    const std::wstring meant[] = {L"&", L"<", L">", L"\x00e9", L"\xD83D\xDE00", L"\x4e2d", L"\xE000", L"\xD83D\xDE00"};
    FakeCompanion companion;
    std::vector<ItemRecord> expected;
    for (int page = 0; page < 3; ++page) {
        std::vector<ItemRecord> written;
        for (int i = 0; i < 1000; ++i) {
            // Numbers run on across pages, so entry 5 of page 2 is 2005 and a lost, doubled or
            // misplaced entry shows up.
            const int n = page * 1000 + i;
            ItemRecord record = File(std::to_wstring(n) + L" ");
            ItemRecord read = record;
            // Takes six of the eight pieces in a row, starting at n and wrapping round: name 5
            // uses pieces 5, 6, 7, 0, 1 and 2.
            for (int k = 0; k < 6; ++k) {
                record.Name += pieces[(n + k) % std::size(pieces)];
                read.Name += meant[(n + k) % std::size(meant)];
            }
            written.push_back(record);
            expected.push_back(read);
        }
        // Pages 0 and 1 point to 1 and 2, and the last page ends the listing with 0.
        companion.Script(Page(written, page < 2 ? std::to_wstring(page + 1) : L"0"));
    }
    std::vector<ItemRecord> items;
    EXPECT_EQ(ListFolder(ListOf(L"bk"), items), S_OK);
    ASSERT_EQ(items.size(), expected.size());
    // ASSERT stops at the first difference instead of reporting up to 3000 of them.
    for (size_t i = 0; i < items.size(); ++i) ASSERT_EQ(items[i], expected[i]) << i;
}

TEST(FolderListing, SilentCompanionEndsTheListingAtTheTimeOut) {
    const wchar_t* key = L"Software\\Tarven\\TarvenNSE";
    const DWORD seconds = 1;
    // Without this value the listing would wait for the default of 30 seconds, so the test does
    // not go on if it can't be set.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key, L"ListingTimeoutSeconds", REG_DWORD, &seconds, sizeof seconds),
              ERROR_SUCCESS);
    FakeCompanion companion(2);
    // Never opened, so the second page's answer is held back until the client gives up.
    FakeGate never;
    companion.Script(Page({File(L"a")}, L"2"));
    companion.Script(FakeReply::Answer(L"<ListBucketResult/>").After(never));
    std::vector<ItemRecord> items;
    EXPECT_EQ(ListFolder(ListOf(L"bk"), items), LINK_E_READ);
    EXPECT_EQ(items, (std::vector<ItemRecord>{File(L"a")}));
    // The value is stored in the user's registry and outlives the process, so leaving it would
    // shorten the time-out of later listings.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"ListingTimeoutSeconds");
}
