// Character data of the requests (XmlTextForm::Exact) and of the answers (XmlTextForm::WellFormed).
#include "protocol/XmlText.h"

#include <gtest/gtest.h>

#include <string>

using namespace tarven;

TEST(XmlText, BothFormsAsTheyDiffer) {
    const struct {
        std::wstring value;
        std::wstring exact;        // a request's value
        std::wstring wellFormed;   // an answer's value
    } cases[] = {
        {L"plain", L"plain", L"plain"},
        {L"", L"", L""},
        {L"a&b</Name><Name>/$/x<y>", L"a&amp;b&lt;/Name&gt;&lt;Name&gt;/$/x&lt;y&gt;",
         L"a&amp;b&lt;/Name&gt;&lt;Name&gt;/$/x&lt;y&gt;"},
        // quotes need no escaping in character data
        {L"\"quotes' & \u00e9", L"\"quotes' &amp; \u00e9", L"\"quotes' &amp; \u00e9"},
        {L"&amp;", L"&amp;amp;", L"&amp;amp;"},
        // tab and line feed pass in both; a carriage return would come back as a line feed
        {L"a\tb\nc\rd", L"a\tb\nc\rd", L"a\tb\nc&#13;d"},
        // what XML cannot carry: a request keeps it (the companion refuses the request), an
        // answer carries U+FFFD instead
        {std::wstring(L"n\0u\x01l\x1f", 6), std::wstring(L"n\0u\x01l\x1f", 6), L"n\xFFFDu\xFFFDl\xFFFD"},
        {L"\xFFFE\xFFFF", L"\xFFFE\xFFFF", L"\xFFFD\xFFFD"},
        {L"a\xD800" L"b\xDC00" L"c\xDBFF", L"a\xD800" L"b\xDC00" L"c\xDBFF", L"a\xFFFD" L"b\xFFFD" L"c\xFFFD"},
        {L"x\xD83D\xDE00y\xE000", L"x\xD83D\xDE00y\xE000", L"x\xD83D\xDE00y\xE000"},
        {L"\xDE00\xD83D", L"\xDE00\xD83D", L"\xFFFD\xFFFD"},
        {L"\x4e2d\x6587 \x00e9", L"\x4e2d\x6587 \x00e9", L"\x4e2d\x6587 \x00e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.value));
        EXPECT_EQ(XmlText(c.value, XmlTextForm::Exact), c.exact);
        EXPECT_EQ(XmlText(c.value, XmlTextForm::WellFormed), c.wellFormed);
    }
}

TEST(XmlText, AppendsToWhatIsThere) {
    std::wstring out;
    AppendStartTag(out, L"Name");
    AppendXmlText(out, L"a<b", XmlTextForm::Exact);
    AppendXmlText(out, L"\r", XmlTextForm::WellFormed);
    AppendEndTag(out, L"Name");
    EXPECT_EQ(out, L"<Name>a&lt;b&#13;</Name>");
}
