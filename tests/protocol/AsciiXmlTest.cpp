// The ASCII form both ends hand to XmlLite: every value must read back exactly as the UTF-16
// document means it, under Wine's XmlLite as under Windows'.
#include "protocol/AsciiXml.h"
#include "link/ResponseReader.h"

#include <gtest/gtest.h>

using namespace tarven;

namespace {

std::string Printable(const std::wstring& text) {
    std::string out;
    for (const wchar_t c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[12];
            snprintf(hex, sizeof hex, "\\x%04X", static_cast<unsigned>(c));
            out += hex;
        }
    }
    return out;
}

}  // namespace

TEST(AsciiXml, ValuesReadBackAsTheDocumentMeansThem) {
    const struct {
        const wchar_t* value;      // as written between <Value> and </Value>
        const wchar_t* expected;   // as read
    } cases[] = {
        {L"plain", L"plain"},
        {L"a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos;", L"a & b <c> \"d\" 'e'"},
        {L"caf\x00e9 \x4e2d\x6587 \xFFFD", L"caf\x00e9 \x4e2d\x6587 \xFFFD"},
        // beyond U+FFFF, written as a pair and as references (Wine cuts a reference to 16 bits)
        {L"x\xD83D\xDE00y", L"x\xD83D\xDE00y"},
        {L"&#x1F600;&#128512;&#x10FFFF;", L"\xD83D\xDE00\xD83D\xDE00\xDBFF\xDFFF"},
        // private use characters, among them the ones the stand-ins are made of
        {L"\xE000\xF8FF\xE042\xE17F\xE100", L"\xE000\xF8FF\xE042\xE17F\xE100"},
        {L"&#xE000;&#57344;&#xE042;&#xE17F;", L"\xE000\xE000\xE042\xE17F"},
        // unpaired surrogates and the non-characters pass as Wine passes them in UTF-16
        {L"a\xD800" L"b\xDC00" L"c\xDBFF", L"a\xD800" L"b\xDC00" L"c\xDBFF"},
        {L"\xFFFE\xFFFF", L"\xFFFE\xFFFF"},
        // white space given as references keeps its kind (Wine would read each as a blank)
        {L"a&#13;b&#9;c&#10;d&#xD;e", L"a\rb\tc\nd\re"},
        // a raw carriage return is a line end, read as a line feed, as XML says
        {L"a\r\nb\rc", L"a\nb\nc"},
        // CDATA: ASCII alone kept as it is, anything else as escaped text
        {L"<![CDATA[<&>]]>", L"<&>"},
        {L"<![CDATA[<&> \x00e9\xD83D\xDE00 ]]>", L"<&> \x00e9\xD83D\xDE00 "},
    };
    for (const auto& c : cases) {
        const std::wstring answer = std::wstring(L"<Results><Summary>ok</Summary><Value>") + c.value + L"</Value></Results>";
        SCOPED_TRACE(Printable(answer));
        const CommandResult result = ResponseReader::ReadCommandResult(answer.c_str(), answer.size());
        EXPECT_EQ(result.Summary, L"ok");
        EXPECT_EQ(Printable(result.Value), Printable(c.expected));
    }
}

TEST(AsciiXml, MarkupOutsideAsciiStaysReadable) {
    // An element or attribute named outside ASCII is passed over as before, and an attribute
    // value does not disturb the fields around it.
    const std::wstring answer =
        L"\xFEFF<Results><N\x00e4me>x</N\x00e4me><Summary a=\"\x00e9\xD83D\xDE00\" \x00f6='1'>ok</Summary>"
        L"<Value>v\x00e9</Value></Results>";
    const CommandResult result = ResponseReader::ReadCommandResult(answer.c_str(), answer.size());
    EXPECT_EQ(result.Summary, L"ok");
    EXPECT_EQ(result.Value, L"v\x00e9");
}

TEST(AsciiXml, ConversionIsAsciiAndRefusesWhatItMust) {
    std::wstring text = L"<a b='\x00e9'>";
    for (unsigned c = 1; c < 0x10000; c += 7) text += static_cast<wchar_t>(c == '<' || c == '&' ? 'x' : c);
    text += L"</a>";
    AsciiXml ascii;
    ASSERT_EQ(ToAsciiXml(text, LoneSurrogates::Keep, ascii), AsciiXmlStatus::Ok);
    EXPECT_TRUE(ascii.standIns);
    for (const char byte : ascii.text) ASSERT_LT(static_cast<unsigned char>(byte), 0x80u);

    EXPECT_EQ(ToAsciiXml(text, LoneSurrogates::Refuse, ascii), AsciiXmlStatus::BrokenSurrogate);
    EXPECT_EQ(ToAsciiXml(L"<a>\xD83D\xDE00</a>", LoneSurrogates::Refuse, ascii), AsciiXmlStatus::Ok);
    EXPECT_EQ(ToAsciiXml(L"<a><!-- \xDC00 --></a>", LoneSurrogates::Refuse, ascii), AsciiXmlStatus::BrokenSurrogate);
    // An unclosed CDATA section: refused where it must be rewritten; an ASCII document is handed
    // over as it is, and the reader refuses it.
    EXPECT_EQ(ToAsciiXml(L"<a><![CDATA[\x00e9</a>", LoneSurrogates::Keep, ascii), AsciiXmlStatus::CutCdata);
    EXPECT_THROW(ResponseReader::ReadCommandResult(L"<Results><![CDATA[x</Results>", 29), XmlReadError);

    // Nothing to put back: no stand-ins, and the text is copied as it is.
    ASSERT_EQ(ToAsciiXml(L"<a x=\"1\">b &amp; c</a>", LoneSurrogates::Refuse, ascii), AsciiXmlStatus::Ok);
    EXPECT_FALSE(ascii.standIns);
    EXPECT_EQ(ascii.text, "<a x=\"1\">b &amp; c</a>");

    // A private use character that only looks like half a stand-in stays as it is.
    std::wstring value = L"\xE000x\xE042";
    RestoreStandIns(value);
    EXPECT_EQ(value, L"\xE000x\xE042");
}
