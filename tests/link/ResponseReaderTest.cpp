#include "link/ResponseReader.h"

#include <gtest/gtest.h>

#include <climits>

using namespace tarven;

namespace {

ListingPage Listing(const std::wstring& text) { return ResponseReader::ReadListingPage(text.c_str(), text.size()); }
CommandResult Command(const std::wstring& text) { return ResponseReader::ReadCommandResult(text.c_str(), text.size()); }

const std::wstring kTwoEntries =
    L"<Entry><Name>alpha</Name><Size>12</Size><Folder>2</Folder><LastModified>2024-01-02</LastModified>"
    L"<ETag>e1</ETag></Entry>"
    L"<Entry><Name>beta</Name><Size>0</Size><Folder>1</Folder><LastModified>x</LastModified><ETag>e2</ETag></Entry>";

ItemRecord Alpha() { return {L"alpha", L"2024-01-02", L"e1", L"12", L"2"}; }
ItemRecord Beta() { return {L"beta", L"x", L"e2", L"0", L"1"}; }

}  // namespace

TEST(ResponseReaderListing, MoreInsideOrAfterContentsGivesTheSamePage) {
    const std::wstring inside = L"<ListBucketResult><Contents>" + kTwoEntries +
                                L"<More>3</More></Contents></ListBucketResult>";
    const std::wstring after = L"<ListBucketResult><Contents>" + kTwoEntries +
                               L"</Contents><More>3</More></ListBucketResult>";
    const std::wstring before = L"<ListBucketResult><Contents><More>3</More>" + kTwoEntries +
                                L"</Contents></ListBucketResult>";
    for (const auto& text : {inside, after, before}) {
        SCOPED_TRACE(testing::Message() << std::string(text.begin(), text.end()));
        const ListingPage page = Listing(text);
        EXPECT_EQ(page.More, 3);
        ASSERT_EQ(page.Items.size(), 2u);
        EXPECT_EQ(page.Items[0], Alpha());
        EXPECT_EQ(page.Items[1], Beta());
    }
}

TEST(ResponseReaderListing, WhiteSpaceBetweenElementsIsAllowed) {
    // (Wine's XmlLite ends the document at white space before the root element, so the
    // companion never sends any.)
    const std::wstring text =
        L"<ListBucketResult>\n  <Contents>\n    <Entry>\n      <Name>alpha</Name>\n      <Size>12</Size>\n"
        L"      <Folder>2</Folder>\n      <LastModified>2024-01-02</LastModified>\n      <ETag>e1</ETag>\n"
        L"    </Entry>\n    <More>0</More>\n  </Contents>\n</ListBucketResult>\n";
    const ListingPage page = Listing(text);
    EXPECT_EQ(page.More, 0);
    ASSERT_EQ(page.Items.size(), 1u);
    EXPECT_EQ(page.Items[0], Alpha());
}

TEST(ResponseReaderListing, FieldsInAnyOrderAndUnknownFieldsPassedOver) {
    const ListingPage page = Listing(
        L"<ListBucketResult><Contents>"
        L"<Entry><ETag>e1</ETag><Folder>2</Folder><Owner>me</Owner><Name>alpha</Name>"
        L"<LastModified>2024-01-02</LastModified><Size>12</Size></Entry>"
        L"</Contents></ListBucketResult>");
    EXPECT_EQ(page.More, -1);   // no paging value at all
    ASSERT_EQ(page.Items.size(), 1u);
    EXPECT_EQ(page.Items[0], Alpha());
}

TEST(ResponseReaderListing, EmptyElements) {
    // One empty element is passed over as if absent.
    ListingPage page = Listing(
        L"<ListBucketResult><Contents><Entry><Name>a</Name><ETag/><Size>5</Size><Folder>2</Folder></Entry>"
        L"<More>0</More></Contents></ListBucketResult>");
    ASSERT_EQ(page.Items.size(), 1u);
    EXPECT_EQ(page.Items[0], (ItemRecord{L"a", L"", L"", L"5", L"2"}));
    EXPECT_EQ(page.More, 0);

    // An empty element first in the entry.
    page = Listing(L"<ListBucketResult><Contents><Entry><ETag/><Name>a</Name></Entry></Contents></ListBucketResult>");
    ASSERT_EQ(page.Items.size(), 1u);
    EXPECT_EQ(page.Items[0].Name, L"a");

    // Two in a row put the walk out of step: the field after them is stored empty, and the
    // walk then runs on to the end of the input, which fails the whole page.
    page = Listing(
        L"<ListBucketResult><Contents><Entry><Name>a</Name><ETag/><LastModified/><Size>5</Size><Folder>2</Folder>"
        L"</Entry></Contents></ListBucketResult>");
    if (!page.Items.empty()) {
        EXPECT_EQ(page.Items[0].Size, L"");
    }
    EXPECT_THROW(Command(L"<Results><Summary/><ErrorDetails/><Value>v</Value></Results>"), XmlReadError);

    // An empty "Contents" is no listing at all.
    page = Listing(L"<ListBucketResult><Contents/><More>4</More></ListBucketResult>");
    EXPECT_EQ(page.More, -1);
    EXPECT_TRUE(page.Items.empty());
}

TEST(ResponseReaderListing, PagingValues) {
    const struct {
        const wchar_t* text;
        int more;
    } cases[] = {
        {L"7", 7},          {L"0", 0},          {L"12abc", 12},      {L"abc", 0},
        {L" \t42", 42},     {L"-5", -5},        {L"+9", 9},          {L"99999999999", INT_MAX},
        {L"-99999999999", INT_MIN},             {L"2147483647", INT_MAX}, {L"-2147483648", INT_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "More " << std::string(c.text, c.text + wcslen(c.text)));
        const ListingPage page = Listing(std::wstring(L"<ListBucketResult><Contents><More>") + c.text +
                                         L"</More></Contents></ListBucketResult>");
        EXPECT_EQ(page.More, c.more);
        EXPECT_EQ(ResponseReader::ParsePagingValue(c.text), c.more);
    }
}

TEST(ResponseReaderListing, AnswersThatGiveNothing) {
    const wchar_t* cases[] = {
        // cut off in the middle of an entry: even the entries already read are dropped (Wine's
        // XmlLite repeats the last node of a cut-off document forever: this must not hang)
        L"<ListBucketResult><Contents><Entry><Name>alpha</Name><Size>12</Size></Entry><Entry><Name>be",
        L"<ListBucketResult><Contents><Entry><Name>alpha</Name><Size>12</Size></Entry><Entry>",
        // a declaration first
        L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><ListBucketResult><Contents><Entry><Name>a</Name></Entry>"
        L"<More>0</More></Contents></ListBucketResult>",
        // names that differ only in case
        L"<listbucketresult><Contents><Entry><Name>a</Name></Entry></Contents></listbucketresult>",
        L"<ListBucketResult><contents><Entry><Name>a</Name></Entry></contents></ListBucketResult>",
        // "Contents" not the first child
        L"<ListBucketResult><More>3</More><Contents><Entry><Name>a</Name></Entry></Contents></ListBucketResult>",
        // a command answer
        L"<Results><Summary>ok</Summary></Results>",
        // malformed, empty, not XML
        L"<ListBucketResult><Contents><Entry><Name>a</Nme></Entry></Contents></ListBucketResult>",
        L"",
        L"hello",
        L"<ListBucketResult>",
        // cut off after a whole entry, and after the whole "Contents"
        L"<ListBucketResult><Contents><Entry><Name>alpha</Name></Entry>",
        L"<ListBucketResult><Contents><Entry><Name>alpha</Name></Entry><More>0</More></Contents>",
    };
    for (const wchar_t* text : cases) {
        SCOPED_TRACE(testing::Message() << std::string(text, text + wcslen(text)));
        const ListingPage page = Listing(text);
        EXPECT_EQ(page.More, -1);
        EXPECT_TRUE(page.Items.empty());
    }
}

TEST(ResponseReaderListing, CaseDifferingFieldNamesAreNotRecognised) {
    const ListingPage page = Listing(
        L"<ListBucketResult><Contents><Entry><name>a</name><Size>1</Size></Entry></Contents></ListBucketResult>");
    ASSERT_EQ(page.Items.size(), 1u);
    EXPECT_EQ(page.Items[0].Name, L"");
    EXPECT_EQ(page.Items[0].Size, L"1");
}

TEST(ResponseReaderListing, EscapedTextArrivesUnescaped) {
    const ListingPage page = Listing(
        L"<ListBucketResult><Contents><Entry><Name>a &amp; b &lt;c&gt;</Name></Entry></Contents></ListBucketResult>");
    ASSERT_EQ(page.Items.size(), 1u);
    EXPECT_EQ(page.Items[0].Name, L"a & b <c>");
}

TEST(ResponseReaderListing, DocumentTypeDeclarationsAreRefused) {
    // No entity expansion from an answer: a DTD makes the reader fail, so nothing is listed.
    const ListingPage page = Listing(
        L"<!DOCTYPE ListBucketResult [<!ENTITY x \"boom\">]><ListBucketResult><Contents><Entry><Name>&x;</Name>"
        L"</Entry></Contents></ListBucketResult>");
    EXPECT_TRUE(page.Items.empty());
}

TEST(ResponseReaderCommand, SummaryAndValue) {
    // The companion may end an answer with a newline (no answer length is a multiple of 1024).
    const CommandResult r = Command(L"<Results><Summary>ok</Summary><Value>New folder</Value></Results>\n");
    EXPECT_EQ(r.Summary, L"ok");
    EXPECT_EQ(r.Value, L"New folder");
    EXPECT_EQ(r.ErrorDetails, L"");
}

TEST(ResponseReaderCommand, AnyOrderLaterValuesReplaceEarlierOnesEmptyElements) {
    CommandResult r = Command(
        L"<Results>\n <ErrorDetails>bad</ErrorDetails>\n <Other>x</Other>\n <Summary>first</Summary>\n"
        L" <Summary>second</Summary>\n</Results>");
    EXPECT_EQ(r.Summary, L"second");
    EXPECT_EQ(r.ErrorDetails, L"bad");
    EXPECT_EQ(r.Value, L"");

    r = Command(L"<Results><Value/><Summary>ok</Summary></Results>");
    EXPECT_EQ(r.Summary, L"ok");
    EXPECT_EQ(r.Value, L"");
}

TEST(ResponseReaderCommand, ShapesThatAreNotCommandAnswersGiveEmptyTexts) {
    for (const wchar_t* text : {
             L"<?xml version=\"1.0\"?><Results><Summary>ok</Summary></Results>",
             L"<results><Summary>ok</Summary></results>",
             L"<ListBucketResult><Contents></Contents></ListBucketResult>",
         }) {
        SCOPED_TRACE(testing::Message() << std::string(text, text + wcslen(text)));
        const CommandResult r = Command(text);
        EXPECT_EQ(r.Summary, L"");
        EXPECT_EQ(r.ErrorDetails, L"");
        EXPECT_EQ(r.Value, L"");
    }
}

TEST(ResponseReaderCommand, ReaderFailuresAreRaisedWithTheirText) {
    const struct {
        const wchar_t* text;
        const char* failure;
    } cases[] = {
        {L"<Results><Summary>ok</Summary>", "XML: Read Failed"},           // cut off
        {L"<Results><Summary>o", "XML: Read Failed"},
        {L"<Results><Summary>ok</Summary><Value>v</Value>\n", "XML: Read Failed"},
        {L"<Results><Summary>ok</Sumary></Results>", "XML: Read Failed"},  // malformed
        {L"", "XML: Read Failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.text, c.text + wcslen(c.text)));
        try {
            Command(c.text);
            ADD_FAILURE() << "no failure raised";
        } catch (const XmlReadError& e) {
            EXPECT_STREQ(e.what(), c.failure);
        }
    }
}

TEST(ResponseReaderCommand, NullTextIsAnEmptyAnswer) {
    EXPECT_TRUE(ResponseReader::ReadListingPage(nullptr, 10).Items.empty());
    EXPECT_THROW(ResponseReader::ReadCommandResult(nullptr, 0), XmlReadError);
}

// No field of an answer is longer than a few thousand characters; Wine's XmlLite wrote past its
// buffer resolving the references of a much longer text (found by the fuzzer), so such answers
// never reach it. The longest texts the companion sends still read whole.
TEST(ResponseReaderCommand, TextsLongerThanAnyFieldAreRefusedBeforeTheReader) {
    std::wstring ampersands;
    for (int i = 0; i < 3000; ++i) ampersands += L"&amp;";      // 3000 characters, 15000 units
    const std::wstring longest = std::wstring(4000, L'\x4E2D') + L"&lt;";   // 4001 characters
    const struct {
        const char* what;
        std::wstring details;
        bool read;
    } cases[] = {
        {"a refusal of 3000 ampersands", ampersands, true},
        {"4001 characters, one of them a reference", longest, true},
        {"4097 characters", std::wstring(4097, L'x'), false},
        {"5000 characters with references", std::wstring(3000, L'y') + ampersands.substr(0, 2000 * 5), false},
    };
    for (const auto& c : cases) {
        const std::wstring answer = L"<Results><Summary>failed</Summary><ErrorDetails>" + c.details +
                                    L"</ErrorDetails></Results>";
        if (c.read) {
            const CommandResult r = Command(answer);
            EXPECT_EQ(r.ErrorDetails.size(), c.details == ampersands ? 3000u : 4001u) << c.what;
        } else {
            EXPECT_THROW(Command(answer), XmlReadError) << c.what;
            const std::wstring listing = L"<ListBucketResult><Contents><Entry><Name>" + c.details +
                                         L"</Name></Entry><More>0</More></Contents></ListBucketResult>";
            EXPECT_TRUE(Listing(listing).Items.empty()) << c.what;
        }
    }
}
