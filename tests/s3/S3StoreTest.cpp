// The companion's S3 store behind the Store interface the dispatch uses, against moto's server:
// the integer "More" standing for continuation tokens, folders from prefixes and markers listed
// once, trees walked parents first, deletes, ACLs, and the refusals the user reads.
#include "S3TestSupport.h"

#include "S3Store.h"

#include <gtest/gtest.h>

#include <set>

using namespace tarven;
using namespace tarven::companion;
using tarven::s3::test::Server;
using tarven::s3::test::TempDir;

namespace {

S3Path P(std::initializer_list<std::wstring> parts) { return S3Path{std::vector<std::wstring>(parts)}; }

S3Path KeyPath(const std::wstring& bucket, const std::wstring& key) {
    S3Path path{{bucket}};
    for (size_t start = 0;;) {
        const size_t slash = key.find(L'/', start);
        path.parts.push_back(key.substr(start, slash == std::wstring::npos ? slash : slash - start));
        if (slash == std::wstring::npos) return path;
        start = slash + 1;
    }
}

class S3StoreTest : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_LOCAL_S3();
        settings = std::make_unique<Settings>(dir.File(L"companion.ini"));
        S3StoreOptions options;
        options.endpoint = Server().endpoint;
        options.credentials = Server().credentials;
        options.client = s3::test::LocalConfig(Server().endpoint);
        store = std::make_unique<S3Store>(options, *settings);
        static int counter = 0;
        bucket = L"store-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
        store->CreateBucket(bucket);
    }
    TempDir dir;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<S3Store> store;
    std::wstring bucket;
};

std::vector<std::wstring> Names(const companion::ListPage& page) {
    std::vector<std::wstring> out;
    for (const auto& e : page.entries) out.push_back(e.name + (e.kind == EntryKind::Folder ? L"/" : L""));
    return out;
}

PageLimits Limits(int maxEntries) {
    PageLimits limits;
    limits.maxEntries = maxEntries;
    return limits;
}

// Pages bounded by the answer's length rather than the entry count: every entry costs one unit.
PageLimits CostLimits(size_t maxCost) {
    PageLimits limits;
    limits.maxCost = maxCost;
    limits.cost = [](const Entry&) { return size_t{1}; };
    return limits;
}

}  // namespace

TEST_F(S3StoreTest, MoreIsAPageNumberStandingForTheContinuationToken) {
    s3::test::UncheckedSignatures unchecked;  // "/" delimiter
    store->CreateFolder(P({bucket, L"marked"}));
    s3::test::WriteFileBytes(dir.File(L"f.txt"), "12345");
    for (const wchar_t* key : {L"a.txt", L"b.txt", L"marked/in.txt", L"plain/in.txt", L"z.txt"})
        store->PutFile(dir.File(L"f.txt"), KeyPath(bucket, key), nullptr);

    // A page ends at the entry count or, inside one S3 page, where the answer would grow too long;
    // either way every entry comes exactly once.
    const bool acrossS3Pages = s3::test::Supports(s3::test::Feature::DelimiterPaging);
    for (const PageLimits& limits : {Limits(2), CostLimits(2)}) {
        if (limits.maxEntries == 2 && !acrossS3Pages) continue;  // S3 pages of two entries
        std::vector<std::wstring> all;
        int cursor = 0, pages = 0;
        do {
            const companion::ListPage page = store->List(P({bucket}), cursor, limits);
            EXPECT_LE(page.entries.size(), 2u);
            for (const auto& n : Names(page)) all.push_back(n);
            cursor = page.next;
            ++pages;
        } while (cursor != 0 && pages < 10);
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all, (std::vector<std::wstring>{L"a.txt", L"b.txt", L"marked/", L"plain/", L"z.txt"}));
        EXPECT_EQ(pages, 3);
    }

    // Inside a marked folder its own marker is not listed as an entry.
    EXPECT_EQ(Names(store->List(P({bucket, L"marked"}), 0, Limits(1000))), std::vector<std::wstring>{L"in.txt"});
    // A page number nobody handed out is a clear refusal, not the first page again.
    try {
        store->List(P({bucket}), 7, Limits(2));
        ADD_FAILURE() << "page 7 was listed";
    } catch (const StoreError& e) {
        EXPECT_NE(e.Message().find(L"refresh"), std::wstring::npos);
    }
}

TEST_F(S3StoreTest, StatWalkAndDeleteATree) {
    s3::test::UncheckedSignatures unchecked;  // folder prefixes hold "/"
    s3::test::WriteFileBytes(dir.File(L"f.txt"), "x");
    store->PutFile(dir.File(L"f.txt"), P({bucket, L"top", L"sub", L"deep.txt"}), nullptr);
    store->PutFile(dir.File(L"f.txt"), P({bucket, L"top", L"a.txt"}), nullptr);
    store->CreateFolder(P({bucket, L"top", L"empty"}));

    EXPECT_EQ(store->Stat(P({bucket}))->kind, EntryKind::Bucket);
    EXPECT_EQ(store->Stat(P({bucket, L"top"}))->kind, EntryKind::Folder);
    EXPECT_EQ(store->Stat(P({bucket, L"top", L"a.txt"}))->size, 1u);
    EXPECT_FALSE(store->Stat(P({bucket, L"nothing"})));
    EXPECT_FALSE(store->Stat(P({L"no-such-bucket-at-all"})));

    std::vector<std::wstring> walked;
    std::vector<S3Path> files;
    store->Walk(P({bucket, L"top"}), [&](const S3Path& path, const Entry& e) {
        walked.push_back(path.Display() + (e.kind == EntryKind::Folder ? L"/" : L""));
        if (e.kind == EntryKind::File) files.push_back(path);
    });
    EXPECT_EQ(walked, (std::vector<std::wstring>{bucket + L"/top/a.txt", bucket + L"/top/empty/", bucket + L"/top/sub/",
                                                 bucket + L"/top/sub/deep.txt"}));

    std::vector<std::wstring> failures;
    store->DeleteObjects(files, [&](const S3Path& p, const std::wstring& why) { failures.push_back(p.Display() + why); });
    EXPECT_TRUE(failures.empty());
    store->DeleteFolder(P({bucket, L"top", L"empty"}));
    EXPECT_FALSE(store->Stat(P({bucket, L"top"})));
    store->DeleteBucket(bucket);
    EXPECT_FALSE(store->Stat(P({bucket})));
}

TEST_F(S3StoreTest, AclsUrlsAndRefusals) {
    s3::test::UncheckedSignatures unchecked;  // Stat of a folder lists a prefix with "/"
    s3::test::WriteFileBytes(dir.File(L"f.txt"), "x");
    store->PutFile(dir.File(L"f.txt"), P({bucket, L"f.txt"}), nullptr);
    if (s3::test::Supports(s3::test::Feature::AclWrites)) {
        store->PutCannedAcl(P({bucket, L"f.txt"}), CannedAcl::PublicRead);
        const companion::Acl acl = store->GetAcl(P({bucket, L"f.txt"}));
        EXPECT_TRUE(std::any_of(acl.grants.begin(), acl.grants.end(),
                                [](const AclGrant& g) { return g.grantee == L"AllUsers" && g.permission == L"READ"; }));
        EXPECT_FALSE(store->GetAcl(P({bucket})).owner.empty());
    }
    EXPECT_EQ(store->Url(P({bucket, L"f.txt"})), Server().endpoint + L"/" + bucket + L"/f.txt");

    auto refusal = [](const std::function<void()>& fn) {
        try {
            fn();
        } catch (const StoreError& e) {
            return e.Message();
        }
        return std::wstring(L"<no refusal>");
    };
    EXPECT_NE(refusal([&] { store->CloudFront({P({bucket})}); }).find(L"AWS console"), std::wstring::npos);
    EXPECT_EQ(refusal([&] { store->GetFile(P({bucket, L"absent.txt"}), dir.File(L"a"), nullptr); }).rfind(L"NoSuchKey", 0), 0u);
    EXPECT_NE(refusal([&] { store->CreateBucket(bucket); }).find(L"already exists"), std::wstring::npos);
    store->CreateFolder(P({bucket, L"dir"}));
    EXPECT_NE(refusal([&] { store->CreateFolder(P({bucket, L"dir"})); }).find(L"already exists"), std::wstring::npos);
    EXPECT_NE(refusal([&] { store->CreateFolder(P({bucket, L"f.txt"})); }).find(L"already exists"), std::wstring::npos);
    EXPECT_EQ(refusal([&] { store->AddExternalBucket(L"no-such-external-bucket"); }).rfind(L"NoSuchBucket", 0), 0u);
    EXPECT_EQ(store->AddExternalBucket(bucket + L"/"), bucket);
}
