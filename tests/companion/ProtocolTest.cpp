// The companion's side of the protocol in isolation: what its request reader accepts and
// refuses, what its answers look like on the wire, and the name rules between S3 and Windows.
#include "Answer.h"
#include "Names.h"
#include "Request.h"
#include "Settings.h"

#include "link/ResponseReader.h"

#include <gtest/gtest.h>

using namespace tarven::companion;

namespace {

// Checks the companion's text handling by direct calls, with no process or pipe involved. Requests
// go through ParseRequest, which either returns the fields or throws a RequestError whose message
// the tables match by a fragment. Answers are built by the companion's writers and read back by
// the extension's ResponseReader, so both ends of the protocol must agree. The last tests cover
// the name rules for the store and the staging folder, and the encoding of settings.
std::wstring RefusalOf(const std::wstring& text) {
    try {
        ParseRequest(text);
    } catch (const RequestError& e) {
        return e.Message();
    }
    // Contains none of the expected fragments, so a request that is wrongly accepted fails its
    // case and shows this text as the refusal. Exceptions of another type are not caught and fail
    // the test.
    return L"(accepted)";
}

}  // namespace

TEST(RequestReader, ReadsEveryFieldOfTheExtensionsForms) {
    const Request r = ParseRequest(
        L"<TarvenNSE><Command>S3Delete</Command><Details><Loc>PC</Loc><CurrentDir></CurrentDir></Details>"
        L"<Details><Loc>S3</Loc><CurrentDir>/$/b/</CurrentDir><Name>/$/b/a &amp; &lt;c&gt;</Name></Details>"
        L"</TarvenNSE>");
    EXPECT_EQ(r.command, L"S3Delete");
    ASSERT_EQ(r.details.size(), 2u);
    EXPECT_EQ(r.details[0].loc, L"PC");
    // Empty and absent are different: the empty CurrentDir element reads as an empty string, while
    // the missing Name has no value at all.
    EXPECT_EQ(r.details[0].currentDir, std::wstring());
    EXPECT_FALSE(r.details[0].name);
    // References are decoded once: &amp;amp; in the source would be &amp; here, and &lt;c&gt;
    // comes out as <c> without being taken for an element.
    EXPECT_EQ(r.details[1].name, L"/$/b/a & <c>");

    const Request list = ParseRequest(
        L"<TarvenNSE><Command>List</Command><Details><Loc>S3</Loc><Name>/$/</Name></Details><More>7</More></TarvenNSE>");
    // The continuation value is kept as text and not turned into a number.
    EXPECT_EQ(list.more, L"7");
    // A name of blanks only is a name (the reader reports it as white space, not as text).
    EXPECT_EQ(ParseRequest(L"<TarvenNSE><Command>S3MkDir</Command><Details><Loc>S3</Loc><Name>  </Name></Details></TarvenNSE>")
                  .details[0].name, L"  ");
    // White space before the root is allowed by XML, though Wine's reader stops there.
    // Characters beyond ASCII, at any length (Wine's reader loses its way in long documents).
    // (Wine also cuts references beyond U+FFFF, and private use characters stand in for them.)
    const std::wstring longName = std::wstring(9000, L'\x00e9') + L"\xD83D\xDE00 \x4e2d\xE000\xDBFF\xDFFF";
    // The name is 9,000 accented letters followed by surrogate pairs, the last of them U+10FFFF,
    // the highest code point there is. Comparing inside EXPECT_TRUE keeps a failure from printing
    // both long strings.
    EXPECT_TRUE(ParseRequest(L"<TarvenNSE><Command>S3MkDir</Command><Details><Loc>S3</Loc><Name>" + longName +
                             L"</Name></Details></TarvenNSE>").details[0].name == longName);
    // Inside CDATA the characters <, & and > are plain text and must not be decoded.
    EXPECT_EQ(ParseRequest(L"<TarvenNSE><Command><![CDATA[a<&>\x00e9]]></Command></TarvenNSE>").command, L"a<&>\x00e9");
    EXPECT_EQ(ParseRequest(L"\r\n <TarvenNSE><Command>List</Command></TarvenNSE>\n").command, L"List");
}

TEST(RequestReader, RefusesMalformedRequestsSayingWhatIsWrong) {
    // Several requests break more than one rule, so the table also fixes which one is reported.
    // "hello" is told that the closing tag is missing, but a text that starts with <TarvenNSE> and
    // lacks the closing tag is told it was cut off. A wrong root is named as such even when a
    // stray </TarvenNSE> follows it.
    const struct {
        const wchar_t* request;
        const wchar_t* says;
    } cases[] = {
        {L"", L"empty"},
        {L"hello", L"does not end with </TarvenNSE>"},
        {L"<TarvenNSE><Command>List</Command>", L"cut off"},
        {L"<TarvenNSE><Command>List</Command><Details><Loc>S3</Loc></TarvenNSE>", L"not well-formed"},
        {L"<TarvenNSE><Command>List</Comm", L"cut off"},
        {L"<Other><Command>List</Command></Other></TarvenNSE>", L"does not begin"},
        {L"<Other/></TarvenNSE>", L"does not begin"},
        {L"<TarvenNSE><Details><Loc>S3</Loc></Details></TarvenNSE>", L"no <Command>"},
        {L"<TarvenNSE><Command>A</Command><Command>B</Command></TarvenNSE>", L"two <Command>"},
        {L"<TarvenNSE><Command>List</Command><Extra>1</Extra></TarvenNSE>", L"unknown element <Extra>"},
        {L"<TarvenNSE><Command>List</Command><Details><Loc>Moon</Loc></Details></TarvenNSE>", L"PC or S3"},
        {L"<TarvenNSE><Command>List</Command><Details><Name>x</Name></Details></TarvenNSE>", L"no <Loc>"},
        {L"<TarvenNSE><Command><b>List</b></Command></TarvenNSE>", L"only text"},
        {L"<TarvenNSE>stray<Command>List</Command></TarvenNSE>", L"text outside"},
        {L"<!DOCTYPE TarvenNSE [<!ENTITY x \"boom\">]><TarvenNSE><Command>&x;</Command></TarvenNSE>",
         L"not well-formed"},
        {L"<TarvenNSE><Command>List</Command></TarvenNSE><TarvenNSE><Command>List</Command></TarvenNSE>",
         L"not well-formed"},
        {L"<TarvenNSE><Command>\xD800</Command></TarvenNSE>", L"surrogate"},
    };
    for (const auto& c : cases) {
        // A fragment is enough for a match, so the rest of the message can be reworded without
        // touching the table.
        const std::wstring refusal = RefusalOf(c.request);
        EXPECT_NE(refusal.find(c.says), std::wstring::npos) << "request: " << testing::PrintToString(std::wstring(c.request))
                                                            << "\nrefusal: " << testing::PrintToString(refusal);
    }
}

// Documents a conforming XML parser refuses, put where a request carries outside text. Wine's
// XmlLite lets several of them through (an undefined entity reads as nothing), and the request
// would be carried out on what is left.
TEST(RequestReader, RefusesWhatAConformingParserRefuses) {
    // The bad fragment sits in the name of a delete, where a lenient reading does real harm: if
    // &bogus; vanished, "keep.txt&bogus;" would delete keep.txt.
    const std::wstring head = L"<TarvenNSE><Command>S3Delete</Command><Details><Loc>S3</Loc><Name>";
    const std::wstring tail = L"</Name></Details></TarvenNSE>";
    // The numeric references test the edges of the allowed range: 0xD800 is the first surrogate,
    // 0xFFFE is excluded by XML, 0x110000 is one past the last code point, and the twenty-digit
    // number must not wrap round into a valid one. The literal with U+0001 is split in two because
    // the b after it would otherwise be read as another hex digit.
    const struct {
        std::wstring request;
        const wchar_t* says;
    } cases[] = {
        {head + L"keep.txt&bogus;" + tail, L"undefined entity reference &bogus;"},
        {head + L"keep.txt&nbsp;" + tail, L"undefined entity reference &nbsp;"},
        {head + L"a & b" + tail, L"does not begin a reference"},
        {head + L"a&amp b" + tail, L"without its \";\""},
        {head + L"a < b" + tail, L"not well-formed"},
        {head + L"a ]]> b" + tail, L"not well-formed"},
        {head + L"&#;" + tail, L"malformed character reference"},
        {head + L"&#x;" + tail, L"malformed character reference"},
        {head + L"&#12a;" + tail, L"malformed character reference"},
        {head + L"&#xG1;" + tail, L"malformed character reference"},
        {head + L"&#0;" + tail, L"character XML does not allow"},
        {head + L"&#1;" + tail, L"character XML does not allow"},
        {head + L"&#xD800;" + tail, L"character XML does not allow"},
        {head + L"&#xFFFE;" + tail, L"character XML does not allow"},
        {head + L"&#x110000;" + tail, L"character XML does not allow"},
        {head + L"&#99999999999999999999;" + tail, L"character XML does not allow"},
        {head + L"a\x0001" L"b" + tail, L"U+0001"},
        {head + L"a\xFFFF" + tail, L"U+FFFF"},
        {head + L"<!-- a -- b -->x" + tail, L"not well-formed"},
        {head + L"<?xml bad?>x" + tail, L"not well-formed"},
        {head + L"<![CDATA[x" + tail, L"malformed"},
        {L"<TarvenNSE><Command>List</Command><Details><Loc>S3</Loc><Name>x</Loc></Name></Details></TarvenNSE>",
         L"not well-formed"},
        {L"<TarvenNSE a=\"1\" a=\"2\"><Command>List</Command></TarvenNSE>", L"attribute a twice"},
        {L"<TarvenNSE a=\"<\"><Command>List</Command></TarvenNSE>", L"not well-formed"},
        {L"<TarvenNSE a=\"&bogus;\"><Command>List</Command></TarvenNSE>", L"not well-formed"},
        {L"<TarvenNSE a=1><Command>List</Command></TarvenNSE>", L"not well-formed"},
        {L"<TarvenNSE a=\"1\"b=\"2\"><Command>List</Command></TarvenNSE>", L"missing blank"},
        {L"<?xml version=\"2.0\"?><TarvenNSE><Command>List</Command></TarvenNSE>", L"not well-formed"},
        {L"<?xml encoding=\"utf-8\"?><TarvenNSE><Command>List</Command></TarvenNSE>", L"not well-formed"},
        {L"<TarvenNSE><Command>List</Command></TarvenNSE>x</TarvenNSE>", L"not well-formed"},
        {L"<TarvenNSE><Command>List</Command><!DOCTYPE x></TarvenNSE>", L"not well-formed"},
    };
    for (const auto& c : cases) {
        // The whole text has to be refused, even where the fault lies in an attribute the request
        // has no use for.
        const std::wstring refusal = RefusalOf(c.request);
        EXPECT_NE(refusal.find(c.says), std::wstring::npos) << "request: " << testing::PrintToString(c.request)
                                                            << "\nrefusal: " << testing::PrintToString(refusal);
    }
}

// What XML allows stays readable: the check refuses only what a conforming parser refuses.
TEST(RequestReader, TakesEveryFormXmlAllows) {
    // The same frame as in the refusals above, so the fragment in the name is the only difference.
    const std::wstring head = L"<TarvenNSE><Command>S3Delete</Command><Details><Loc>S3</Loc><Name>";
    const std::wstring tail = L"</Name></Details></TarvenNSE>";
    // Some cases sit right beside a refused form. "]]" and ">" are fine apart and forbidden only
    // as "]]>". In the CDATA case four brackets precede the >: the first two are content and the
    // last two close the section. Comments and processing instructions disappear and the text
    // around them joins up, giving "abc". 0xD7FF and 0xFFFD are the last code points before the
    // surrogates and before the excluded 0xFFFE.
    const struct {
        std::wstring request;
        std::wstring name;
    } cases[] = {
        {head + L"&lt;&gt;&amp;&apos;&quot;" + tail, L"<>&'\""},
        {head + L"&#65;&#x42;&#xD7FF;&#xFFFD;" + tail, L"AB\xD7FF\xFFFD"},
        {head + L"a > b ] ]] c" + tail, L"a > b ] ]] c"},
        {head + L"a<!-- - c- -->b<?pi data?>c<?pi?>" + tail, L"abc"},
        {head + L"<![CDATA[<&]]]]>" + tail, L"<&]]"},
        {head + L"\t\x00e9\xD83D\xDE00" + tail, L"\t\x00e9\xD83D\xDE00"},
        {L"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone='yes' ?><!-- c --><?pi x?>\n" + head + L"x" +
             L"</Name ></Details\n></TarvenNSE>",
         L"x"},
        {L"<TarvenNSE a=\"1\" b='&lt;&#65;' xmlns:t=\"urn:x\" t:c=\"'\"><Command>S3Delete</Command>"
         L"<Details ><Loc>S3</Loc><Name>y</Name></Details></TarvenNSE>",
         L"y"},
    };
    for (const auto& c : cases) {
        // Caught per case, so a refusal is reported with its request and the remaining cases still
        // run.
        try {
            const Request r = ParseRequest(c.request);
            // Has to be fatal, because the next line reads the first element.
            ASSERT_EQ(r.details.size(), 1u) << testing::PrintToString(c.request);
            EXPECT_EQ(r.details[0].name, c.name) << testing::PrintToString(c.request);
        } catch (const RequestError& e) {
            ADD_FAILURE() << "refused: " << testing::PrintToString(c.request) << "\n" << testing::PrintToString(e.Message());
        }
    }
}

TEST(Answers, ReadBackByTheExtensionsReader) {
    std::vector<Entry> entries(3);
    // The values are name, kind, size, time and ETag; buckets and folders go out with size 0, a
    // zero time and no ETag.
    entries[0] = {L"bucket & co", EntryKind::Bucket, 0, {}, L""};
    entries[1] = {L"<folder>", EntryKind::Folder, 0, {}, L""};
    FILETIME t{0x5A0BF000, 0x01DA4C1B};
    entries[2] = {L"file\t.txt", EntryKind::File, 1234, t, L"\"abc\""};
    const std::wstring listing = ListingAnswer(entries, 4);
    // Reads with the extension's own reader, so a change of element names on one side only shows
    // up here.
    const auto page = tarven::ResponseReader::ReadListingPage(listing.c_str(), listing.size());
    EXPECT_EQ(page.More, 4);
    ASSERT_EQ(page.Items.size(), 3u);
    EXPECT_EQ(page.Items[0].Name, L"bucket & co");
    // Kinds travel as digits: 3 for a bucket, 1 for a folder and 2 for a file.
    EXPECT_EQ(page.Items[0].Folder, L"3");
    EXPECT_EQ(page.Items[1].Name, L"<folder>");
    EXPECT_EQ(page.Items[1].Folder, L"1");
    EXPECT_EQ(page.Items[2].Name, L"file\t.txt");
    EXPECT_EQ(page.Items[2].Size, L"1234");
    EXPECT_EQ(page.Items[2].Folder, L"2");
    // The quotation marks belong to the ETag and must survive the trip.
    EXPECT_EQ(page.Items[2].ETag, L"\"abc\"");
    // The length of a time such as 2000-01-01T00:00:00.000Z.
    EXPECT_EQ(page.Items[2].LastModified.size(), 24u);

    // A refusal quoting a hostile name stays a well-formed answer.
    const std::wstring refusal = RefusalAnswer(L"bad \x0001 name \xD800 </ErrorDetails>");
    // The control character and the lone surrogate each become U+FFFD, since XML cannot carry them
    // even as references. The closing tag inside the name is escaped, so it does not end the
    // element early.
    const auto result = tarven::ResponseReader::ReadCommandResult(refusal.c_str(), refusal.size());
    EXPECT_EQ(result.Summary, L"failed");
    EXPECT_EQ(result.ErrorDetails, L"bad \xFFFD name \xFFFD </ErrorDetails>");

    const std::wstring cancelled = OkAnswer(L"");
    const auto ok = tarven::ResponseReader::ReadCommandResult(cancelled.c_str(), cancelled.size());
    EXPECT_EQ(ok.Summary, L"ok");
    // A command can succeed with nothing to report: the value is then empty and the summary is
    // still ok.
    EXPECT_EQ(ok.Value, L"");
}

TEST(Answers, AFullPageOfHostileNamesReadsBackExactly) {
    // 1000 entries with every escape, controls, characters beyond U+FFFF, private use characters
    // and unpaired surrogates (which the writer replaces): one answer of about 150,000 units,
    // far beyond what Wine's XmlLite reads as UTF-16.
    const std::wstring pieces[] = {L"a&b", L"<c>", L"\"q'", L"\r\n", L"\t", L"\x0001", L"\xD83D\xDE00",
                                   L"\xE000\xF8FF", L"\xE042\xE17F", L"\xD800", L"\xDC00x", L"\xFFFE",
                                   L"\x00e9\x4e2d", L"]]>", L"&amp;", L"&#x1F600;", L"  "};
    std::vector<Entry> entries;
    for (int i = 0; i < 1000; ++i) {
        std::wstring name = std::to_wstring(i);
        // Steps of 7 through 17 pieces never repeat within eight picks: entry 0 takes pieces 0, 7,
        // 14, 4, 11, 1, 8 and 15. The lone high surrogate is followed only by the two blanks or
        // the end of the name, so it never meets a low one to form a valid pair. The piece with a
        // carriage return matters because an XML parser turns a raw CR LF into LF; it comes back
        // intact only if the writer escapes it.
        for (size_t k = 0; k < 8; ++k) name += pieces[(i + k * 7) % std::size(pieces)];
        entries.push_back({name, EntryKind::File, static_cast<uint64_t>(i), {1, 1}, L"\"e" + name + L"\""});
    }
    const std::wstring answer = ListingAnswer(entries, 2147483647);
    // Guards the purpose of the test: a shorter answer would no longer exercise long documents.
    ASSERT_GT(answer.size(), 100000u);
    const auto page = tarven::ResponseReader::ReadListingPage(answer.c_str(), answer.size());
    // The largest 32-bit signed number, so the continuation value must not overflow on the way.
    EXPECT_EQ(page.More, 2147483647);
    // Fatal, because the loop below indexes both lists with the same number.
    ASSERT_EQ(page.Items.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        // The name as sent: what XML cannot carry at all arrives as U+FFFD.
        std::wstring expected;
        const std::wstring& name = entries[i].name;
        for (size_t k = 0; k < name.size(); ++k) {
            const wchar_t c = name[k];
            // A high surrogate counts as a pair only when a low one follows directly; the length
            // check comes first so the last character does not read past the end.
            const bool pair = c >= 0xD800 && c < 0xDC00 && k + 1 < name.size() && name[k + 1] >= 0xDC00 && name[k + 1] < 0xE000;
            // Moves past the low half as well; otherwise the next round would take it for a lone
            // surrogate and expect U+FFFD.
            if (pair) expected += {c, name[++k]};
            else if ((c < 0x20 && c != L'\t' && c != L'\n' && c != L'\r') || (c >= 0xD800 && c < 0xE000) || c >= 0xFFFE)
                expected += L'\xFFFD';
            else expected += c;
        }
        // Stops at the first difference, so one fault does not produce a thousand failures.
        ASSERT_EQ(page.Items[i].Name, expected) << i;
        ASSERT_EQ(page.Items[i].Size, std::to_wstring(i));
    }
}

TEST(Answers, S3Times) {
    // A zero time means no time and gives an empty text, not the year 1601 where FILETIME begins.
    EXPECT_EQ(FormatS3Time(FILETIME{0, 0}), L"");
    EXPECT_EQ(FormatS3Time(FILETIME{0x256d4000u, 0x01bf53ebu}), L"2000-01-01T00:00:00.000Z");
    // This value lies .1234567 seconds past the full second; only the milliseconds are kept.
    EXPECT_EQ(FormatS3Time(FILETIME{0xc67fd687u, 0x01da1747u}), L"2023-11-14T22:13:20.123Z");
}

TEST(Answers, NeverAMultipleOf1024Bytes) {
    // Two bytes a character: 512, 1024 and 1536 give exactly 1024, 2048 and 3072 bytes and so need
    // the extra character, while 511 and 513 lie on either side of a multiple.
    for (size_t units : {1u, 511u, 512u, 513u, 1024u, 1536u}) {
        const auto bytes = FrameAnswer(std::wstring(units, L'x'));
        EXPECT_NE(bytes.size() % 1024, 0u) << units;
        // The framing may add to the answer but must never shorten it.
        EXPECT_GE(bytes.size(), units * 2);
    }
    EXPECT_EQ(FrameAnswer(std::wstring(512, L'x')).back(), 0);   // high byte of the added L'\n'
    // The low byte comes first, so the line feed sits directly behind the 1,024 bytes of content
    // and its zero high byte is the last byte.
    EXPECT_EQ(FrameAnswer(std::wstring(512, L'x'))[1024], '\n');
}

TEST(Names, WhatTheDirectoryStoreCannotHold) {
    // Device names are compared without regard to case and only up to the first dot, with blanks
    // before it ignored: con.txt, COM1.tar.gz and "AUX .txt" are all refused. Longer names such as
    // CONSOLE are not devices, and COM0 is allowed. COM with a superscript one counts as COM1. A
    // dot or blank at the end is refused too, while one at the start is fine.
    const struct {
        const wchar_t* name;
        bool storable;
    } cases[] = {
        {L"report.txt", true},    {L"a b", true},        {L".hidden", true},   {L"CONSOLE", true},
        {L"COM0", true},          {L"", false},          {L".", false},        {L"..", false},
        {L"a\\b", false},         {L"c:x", false},       {L"x\x0001", false},   {L"a*", false},
        {L"what?", false},        {L"a|b", false},       {L"q\"", false},       {L"trail.", false},
        {L".. ", false},          {L"CON", false},       {L"con.txt", false},  {L"Lpt9", false},
        {L"COM1.tar.gz", false},  {L"nul ", false},      {L"AUX .txt", false}, {L"COM\xB9", false},
    };
    // An empty reason means the name can be stored.
    for (const auto& c : cases)
        EXPECT_EQ(WhyNotStorable(c.name).empty(), c.storable) << testing::PrintToString(std::wstring(c.name));
}

TEST(Names, StagingNames) {
    // Staging never refuses a name but changes it. Forbidden characters and dots or blanks at the
    // end each become one underscore, so "dots..." keeps its length, and a device name gets an
    // underscore in front. The result is not unique: the empty name, "." and ".." all become "_".
    const struct {
        const wchar_t* name;
        const wchar_t* staged;
    } cases[] = {
        {L"plain.txt", L"plain.txt"}, {L"a:b*c?d", L"a_b_c_d"}, {L"<x>|\"y\"", L"_x___y_"},
        {L"tab\there", L"tab_here"},  {L"dots...", L"dots___"}, {L"blank ", L"blank_"},
        {L"", L"_"},                  {L".", L"_"},             {L"..", L"_"},
        {L"CON", L"_CON"},            {L"nul.txt", L"_nul.txt"}, {L"com7.a.b", L"_com7.a.b"},
        {L"back\\slash", L"back_slash"}, {L"CONSOLE", L"CONSOLE"},
        // the superscript-digit device names, which the store refuses to hold, are staged aside too
        {L"COM\xB9.txt", L"_COM\xB9.txt"}, {L"lpt\xB3", L"_lpt\xB3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StagingName(c.name), c.staged) << testing::PrintToString(std::wstring(c.name));
}

TEST(SettingsText, SurvivesTheIniFormat) {
    // The samples hold what an ini file would alter or misread: separators, brackets, quotation
    // marks and a blank at the start. The literal %41 must come back as those three characters and
    // not as a decoded A.
    for (const wchar_t* text : {L"plain", L"C:\\Users\\me\\My Folder", L"a=b;[c]\"d\" %41", L" lead", L"\x00e9\x4e2d"}) {
        const std::wstring encoded = Settings::Encode(text);
        // None of these characters may be left in the stored text, blanks included, since reading
        // an ini value drops the blanks and quotation marks around it.
        EXPECT_EQ(encoded.find_first_of(L"=;[]\" "), std::wstring::npos) << testing::PrintToString(encoded);
        EXPECT_EQ(Settings::Decode(encoded), text);
    }
}
