// S3's answers arrive from the network: the reader must take what S3 really sends (a declaration,
// a line break, a namespace) and refuse, promptly, what it must not trust.
#include "S3Xml.h"

#include <gtest/gtest.h>

using namespace tarven::s3;

TEST(S3Xml, ReadsAnswersAsS3WritesThem) {
    const char answer[] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
        "  <Name>bucket</Name>\n"
        "  <Contents><Key>a &amp; b &lt;c&gt; \xC3\xBC</Key><Size>12</Size></Contents>\n"
        "  <Contents><Key> </Key><Size/></Contents>\n"
        "  <Contents><Key><![CDATA[x<y]]></Key></Contents>\n"
        "</ListBucketResult>\n";
    XmlElement root;
    ASSERT_TRUE(ParseXml(answer, &root).ok());
    EXPECT_EQ(root.name, L"ListBucketResult");
    EXPECT_EQ(root.ChildText(L"Name"), L"bucket");
    const auto contents = root.Children(L"Contents");
    ASSERT_EQ(contents.size(), 3u);
    EXPECT_EQ(contents[0]->ChildText(L"Key"), L"a & b <c> \u00fc");
    EXPECT_EQ(contents[0]->ChildText(L"Size"), L"12");
    EXPECT_EQ(contents[1]->ChildText(L"Key"), L" ");
    EXPECT_EQ(contents[2]->ChildText(L"Key"), L"x<y");
}

TEST(S3Xml, RefusesWhatIsNotAWholeSafeDocument) {
    const char* cases[] = {
        "",
        "   \n",
        "<?xml version=\"1.0\"?>",
        "<ListBucketResult><Contents><Key>cut",
        "<ListBucketResult><Contents><Key>x</Key></Contents>",
        "<a><b></a></b>",
        "not xml at all",
        // Entity expansion is a denial of service: no DTD is processed at all.
        "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;\">]>"
        "<Error><Code>&lol2;</Code></Error>",
        "<!DOCTYPE x SYSTEM \"file:///c:/windows/win.ini\"><Error><Code>x</Code></Error>",
    };
    for (const char* text : cases) {
        XmlElement root;
        const Status s = ParseXml(text, &root);
        EXPECT_EQ(s.code, L"MalformedAnswer") << text;
    }
}

TEST(S3Xml, DeepNestingIsRefusedNotRecursedInto) {
    std::string deep;
    for (int i = 0; i < 500; ++i) deep += "<a>";
    for (int i = 0; i < 500; ++i) deep += "</a>";
    XmlElement root;
    EXPECT_EQ(ParseXml(deep, &root).code, L"MalformedAnswer");
}
