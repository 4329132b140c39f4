// The command vocabulary both ends read from one table: the extension writes CommandText into
// <Command>, the companion dispatches on CommandFromText of what it reads there.
#include "protocol/Vocabulary.h"

#include <gtest/gtest.h>

#include <string>

using namespace tarven;

TEST(Vocabulary, NameTable) {
    const wchar_t* expected[] = {L"None", L"Error", L"List", L"PCToS3", L"S3ToPC", L"S3ToS3", L"S3MkDir",
                                 L"S3Delete", L"S3ReadACL", L"S3WriteACL", L"S3ExternalBuckets",
                                 L"S3Display", L"S3CloudFront", L"Synch", L"Last"};
    for (int id = 0; id <= 14; ++id) EXPECT_STREQ(CommandName(id), expected[id]) << id;
    EXPECT_EQ(CommandName(15), nullptr);
    EXPECT_EQ(CommandName(-1), nullptr);
}

TEST(Vocabulary, EveryCommandTextReadsBackAsItsCommand) {
    const struct {
        CommandId id;
        const wchar_t* text;
    } cases[] = {
        {CmdList, L"List"},
        {CmdPCToS3, L"PCToS3"},
        {CmdS3ToPC, L"S3ToPC"},
        {CmdS3ToS3, L"S3ToS3"},
        {CmdS3MkDir, L"S3MkDir"},
        {CmdS3Delete, L"S3Delete"},
        {CmdS3ReadACL, L"S3ReadACL"},
        {CmdS3WriteACL, L"S3WriteACL"},
        {CmdS3ExternalBuckets, L"S3ExternalBuckets"},
        {CmdS3Display, L"S3Display"},
        {CmdS3CloudFront, L"S3CloudFront"},
        {CmdSynch, L"Synch"},
        {CmdLast, L"S3RemoteTreeFolderName"},
        {CmdS3DlgNewFolderName, L"S3DlgNewFolderName"},
        {CmdS3Open, L"S3Open"},
        {CmdS3Rename, L"S3Rename"},
        {CmdS3Move, L"S3Move"},
        {CmdS3Properties, L"S3Properties"},
        {CmdS3CopyLink, L"S3CopyLink"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_STREQ(CommandText(c.id), c.text);
        EXPECT_EQ(CommandFromText(c.text), c.id);
    }
}

TEST(Vocabulary, TextsThatNameNoRequestAreNoCommand) {
    for (int id : {-1, int{CmdNone}, int{CmdError}, CmdS3CopyLink + 1, 1000}) EXPECT_EQ(CommandText(id), nullptr) << id;
    // The trace names of the commands without a request form, other letter case, a part, a
    // blank more: the companion refuses each as unknown.
    for (const wchar_t* text : {L"", L"None", L"Error", L"Last", L"list", L"S3DELETE", L"S3", L"List ", L" List",
                                L"S3CopyLinks"})
        EXPECT_EQ(CommandFromText(text), CmdNone) << std::wstring(text).size();
    EXPECT_EQ(CommandFromText(std::wstring_view(L"List\0x", 6)), CmdNone);
}
