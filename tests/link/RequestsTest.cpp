#include "link/Requests.h"
#include "protocol/Staging.h"

#include <gtest/gtest.h>

using namespace tarven;

namespace {

// Fills only the two fields these tests use; the others keep their defaults.
ItemRecord Named(std::wstring name, std::wstring folder = L"") {
    ItemRecord record;
    record.Name = std::move(name);
    record.Folder = std::move(folder);
    return record;
}

// Six of the forms open with this block. Its directory stays empty whatever directory the request
// names, which appears in the item blocks instead.
const std::wstring kPcEmpty = L"<Details><Loc>PC</Loc><CurrentDir></CurrentDir></Details>";

}  // namespace

TEST(Requests, PathForms) {
    EXPECT_EQ(MakeS3Path(L""), L"/$/");
    EXPECT_EQ(MakeS3Path(L"bk/f/a.txt"), L"/$/bk/f/a.txt");
    // The empty path must not get a second slash: the prefix already ends in one. Other directory
    // paths get theirs added, so "bk" becomes "/$/bk/", while MakeS3Path adds only the prefix.
    EXPECT_EQ(MakeS3DirPath(L""), L"/$/");
    EXPECT_EQ(MakeS3DirPath(L"bk"), L"/$/bk/");
    EXPECT_EQ(MakeS3DirPath(L"bk/f"), L"/$/bk/f/");
}

TEST(Requests, ListRequests) {
    EXPECT_EQ(BuildListRequest(L"/$/", 0),
              L"<TarvenNSE><Command>List</Command><Details><Loc>S3</Loc><Name>/$/</Name></Details>"
              L"<More>0</More></TarvenNSE>");
    EXPECT_EQ(BuildListRequest(L"bk/f", 1234),
              L"<TarvenNSE><Command>List</Command><Details><Loc>S3</Loc><Name>/$/bk/f/</Name></Details>"
              L"<More>1234</More></TarvenNSE>");
    // The More value is written as given, even a negative one. Deciding when to stop asking is
    // left to ListFolder. In the path the markup characters are escaped, but its slashes stay.
    EXPECT_EQ(BuildListRequest(L"a&b<c>", -7),
              L"<TarvenNSE><Command>List</Command><Details><Loc>S3</Loc><Name>/$/a&amp;b&lt;c&gt;/</Name>"
              L"</Details><More>-7</More></TarvenNSE>");
}

TEST(Requests, EveryCommandForm) {
    struct Case {
        const char* what;
        CommandRequest request;
        std::wstring text;
    };
    const std::vector<ItemRecord> two = {Named(L"/$/bk/a"), Named(L"/$/bk/b")};
    const std::wstring staged = StagingDirectory() + L"1-1";   // a selection's folder
    const std::vector<Case> cases = {
        {"upload", {CmdPCToS3, L"bk/f", {Named(L"C:\\x\\a.txt"), Named(L"C:\\x\\d", L"1")}},
         L"<TarvenNSE><Command>PCToS3</Command>"
         L"<Details><Loc>PC</Loc><Folder></Folder><Name>C:\\x\\a.txt</Name></Details>"
         L"<Details><Loc>PC</Loc><Folder>1</Folder><Name>C:\\x\\d</Name></Details>"
         L"<Details><Loc>S3</Loc><CurrentDir>/$/bk/f/</CurrentDir></Details></TarvenNSE>"},
        {"download", {CmdS3ToPC, staged, two},
         L"<TarvenNSE><Command>S3ToPC</Command><Details><Loc>PC</Loc><CurrentDir>" + staged + L"</CurrentDir></Details>"
         L"<Details><Loc>S3</Loc><Name>/$/bk/a</Name></Details>"
         L"<Details><Loc>S3</Loc><Name>/$/bk/b</Name></Details></TarvenNSE>"},
        {"copy", {CmdS3ToS3, L"/$/other/", {Named(L"/$/bk/a")}},
         L"<TarvenNSE><Command>S3ToS3</Command><Details><Loc>PC</Loc><CurrentDir>/$/other/</CurrentDir></Details>"
         L"<Details><Loc>S3</Loc><Name>/$/bk/a</Name></Details></TarvenNSE>"},
        {"mkdir sends the first item only", {CmdS3MkDir, L"/$/bk/", {Named(L"new/"), Named(L"ignored/")}},
         L"<TarvenNSE><Command>S3MkDir</Command><Details><Loc>S3</Loc><CurrentDir>/$/bk/</CurrentDir>"
         L"<Name>new/</Name></Details></TarvenNSE>"},
        {"open", {CmdS3Open, L"/$/bk/", {Named(L"/$/bk/a.txt")}},
         L"<TarvenNSE><Command>S3Open</Command><Details><Loc>S3</Loc><CurrentDir>/$/bk/</CurrentDir>"
         L"<Name>/$/bk/a.txt</Name></Details></TarvenNSE>"},
        {"move", {CmdS3Move, L"/$/other/", two},
         L"<TarvenNSE><Command>S3Move</Command><Details><Loc>PC</Loc><CurrentDir>/$/other/</CurrentDir></Details>"
         L"<Details><Loc>S3</Loc><Name>/$/bk/a</Name></Details>"
         L"<Details><Loc>S3</Loc><Name>/$/bk/b</Name></Details></TarvenNSE>"},
        {"rename names the item and the new name", {CmdS3Rename, L"/$/bk/", {Named(L"/$/bk/a.txt")}, L"b.txt"},
         L"<TarvenNSE><Command>S3Rename</Command><Details><Loc>S3</Loc><Name>/$/bk/a.txt</Name></Details>"
         L"<Details><Loc>S3</Loc><Name>b.txt</Name></Details></TarvenNSE>"},
        {"read acl", {CmdS3ReadACL, L"/$/bk/", {Named(L"/$/bk/a")}},
         L"<TarvenNSE><Command>S3ReadACL</Command><Details><Loc>S3</Loc><CurrentDir>/$/bk/</CurrentDir>"
         L"<Name>/$/bk/a</Name></Details></TarvenNSE>"},
        {"delete repeats the directory per item",
         {CmdS3Delete, L"/$/bk/", {Named(L"/$/bk/a"), Named(L"/$/bk/b"), Named(L"/$/bk/c")}},
         L"<TarvenNSE><Command>S3Delete</Command>" + kPcEmpty +
             L"<Details><Loc>S3</Loc><CurrentDir>/$/bk/</CurrentDir><Name>/$/bk/a</Name></Details>"
             L"<Details><Loc>S3</Loc><CurrentDir>/$/bk/</CurrentDir><Name>/$/bk/b</Name></Details>"
             L"<Details><Loc>S3</Loc><CurrentDir>/$/bk/</CurrentDir><Name>/$/bk/c</Name></Details></TarvenNSE>"},
        {"set acl", {CmdS3WriteACL, L"/$/bk/", {Named(L"/$/bk/a")}},
         L"<TarvenNSE><Command>S3WriteACL</Command>" + kPcEmpty +
             L"<Details><Loc>S3</Loc><CurrentDir>/$/bk/</CurrentDir><Name>/$/bk/a</Name></Details></TarvenNSE>"},
        {"external buckets without items", {CmdS3ExternalBuckets, L"/$/", {}},
         L"<TarvenNSE><Command>S3ExternalBuckets</Command>" + kPcEmpty + L"</TarvenNSE>"},
        {"display", {CmdS3Display, L"/$/bk/", two},
         L"<TarvenNSE><Command>S3Display</Command>" + kPcEmpty +
             L"<Details><Loc>S3</Loc><CurrentDir>/$/bk/</CurrentDir><Name>/$/bk/a</Name></Details>"
             L"<Details><Loc>S3</Loc><CurrentDir>/$/bk/</CurrentDir><Name>/$/bk/b</Name></Details></TarvenNSE>"},
        {"cloud front", {CmdS3CloudFront, L"/$/bk/", {}},
         L"<TarvenNSE><Command>S3CloudFront</Command>" + kPcEmpty + L"</TarvenNSE>"},
        {"synch", {CmdSynch, L"/$/bk/", {Named(L"/$/bk/f")}},
         L"<TarvenNSE><Command>Synch</Command>" + kPcEmpty +
             L"<Details><Loc>S3</Loc><CurrentDir>/$/bk/</CurrentDir><Name>/$/bk/f</Name></Details></TarvenNSE>"},
        {"fixed form ignores everything", {CmdLast, L"/$/bk/", two},
         L"<TarvenNSE><Command>S3RemoteTreeFolderName</Command></TarvenNSE>"},
        {"new-folder dialog ignores items", {CmdS3DlgNewFolderName, L"/$/bk/", two},
         L"<TarvenNSE><Command>S3DlgNewFolderName</Command><Details><Loc>S3</Loc>"
         L"<CurrentDir>/$/bk/</CurrentDir></Details></TarvenNSE>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(BuildCommandRequest(c.request), c.text);
    }
}

TEST(Requests, ValuesAreEscapedInEveryForm) {
    // A hostile name must not be able to close an element or open one of its own.
    const std::wstring hostile = L"a&b</Name><Name>/$/victim<x>";
    const std::wstring escaped = L"a&amp;b&lt;/Name&gt;&lt;Name&gt;/$/victim&lt;x&gt;";
    for (CommandId id : {CmdPCToS3, CmdS3ToPC, CmdS3ToS3, CmdS3MkDir, CmdS3Delete, CmdS3ReadACL,
                         CmdS3WriteACL, CmdS3ExternalBuckets, CmdS3Display, CmdS3CloudFront, CmdSynch,
                         CmdS3DlgNewFolderName, CmdS3Move, CmdS3Rename}) {
        SCOPED_TRACE(id);
        const std::wstring text = BuildCommandRequest({id, hostile, {Named(hostile, hostile)}, hostile});
        EXPECT_EQ(text.find(L"victim<"), std::wstring::npos);
        EXPECT_EQ(text.find(L"</Name><Name>"), std::wstring::npos);
        EXPECT_NE(text.find(escaped), std::wstring::npos);
    }
}

TEST(Requests, IdsWithoutAFormGiveNoText) {
    for (int id : {0, 1, 2, 99, -1, 1000}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(BuildCommandRequest({static_cast<CommandId>(id), L"/$/bk/", {Named(L"/$/bk/a")}}), L"");
    }
}
