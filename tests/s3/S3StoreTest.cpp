// The companion's S3 store behind the Store interface the dispatch uses, against moto's server:
// the integer "More" standing for continuation tokens, folders from prefixes and markers listed
// once, trees walked parents first, deletes, ACLs, and the refusals the user reads.
#include "S3TestSupport.h"

#include "S3Store.h"
#include "Text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

using namespace tarven;
using namespace tarven::companion;
using tarven::s3::test::Server;
using tarven::s3::test::TempDir;

namespace {

// The first part is the bucket and the rest are names below it; P({bucket}) stands for the bucket
// itself.
S3Path P(std::initializer_list<std::wstring> parts) { return S3Path{std::vector<std::wstring>(parts)}; }

// Splits the key at each slash and puts the bucket in front: "race/k.txt" gives the parts bucket,
// "race" and "k.txt". Empty segments are kept, so a doubled or trailing slash adds an empty part.
S3Path KeyPath(const std::wstring& bucket, const std::wstring& key) {
    S3Path path{{bucket}};
    for (size_t start = 0;;) {
        const size_t slash = key.find(L'/', start);
        // Without a further slash the rest of the key is taken as the last part, and the next line
        // returns.
        path.parts.push_back(key.substr(start, slash == std::wstring::npos ? slash : slash - start));
        if (slash == std::wstring::npos) return path;
        start = slash + 1;
    }
}

// The slash added to folders keeps a folder and a file of the same name apart in the comparisons.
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
    // With each entry costing one unit, this is the number of entries per answer, while maxEntries
    // keeps its default. The cut therefore falls inside a larger S3 page instead of at its end.
    limits.maxCost = maxCost;
    limits.cost = [](const Entry&) { return size_t{1}; };
    return limits;
}

// Every page of a listing as text: each entry with all the extension is told of it, and where
// each page says the listing goes on.
std::wstring Pages(Store& store, const S3Path& dir, const PageLimits& limits) {
    std::wstring out;
    // The cursor 0 asks for the first page, and a page whose next is 0 is the last one.
    int cursor = 0;
    for (int pages = 0; pages < 200; ++pages) {
        const companion::ListPage page = store.List(dir, cursor, limits);
        for (const auto& e : page.entries)
            out += e.name + L" " + std::to_wstring(static_cast<int>(e.kind)) + L" " + std::to_wstring(e.size) + L" " +
                   FormatS3Time(e.lastModified) + L" " + e.etag + L"\n";
        // The cursor goes into the text too, so two listings compare equal only if they also break
        // into pages at the same places.
        out += L"-- next " + std::to_wstring(page.next) + L"\n";
        if (page.next == 0) break;
        cursor = page.next;
    }
    return out;
}

// Converts unit by unit, so ASCII text alone stays readable; it makes wide text printable for
// googletest.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Each test gets a store of its own and a bucket of its own. The store keeps listings between
// calls, and many tests compare it with a second S3Store built from the same options, which has
// nothing kept and must ask S3.
class S3StoreTest : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_LOCAL_S3();
        settings = std::make_unique<Settings>(dir.File(L"companion.ini"));
        options.endpoint = Server().endpoint;
        options.credentials = Server().credentials;
        options.client = s3::test::LocalConfig(Server().endpoint);
        // Uploads from 5 MiB go in parts: their answer says nothing of size or time.
        options.client.multipartThreshold = 5u << 20;
        // A file of 5 MiB or more takes the multipart path; the two small files written below go
        // up in a single request.
        options.client.partSize = 5u << 20;
        // Five minutes outlast a test, so a listing that is read again was dropped by the store
        // and did not merely grow old.
        options.listingCacheSeconds = 300;
        store = std::make_unique<S3Store>(options, *settings);
        // One byte and three bytes: replacing one file with the other changes the size, so a
        // listing that still shows the old entry is noticed.
        s3::test::WriteFileBytes(dir.File(L"1.txt"), "x");
        s3::test::WriteFileBytes(dir.File(L"3.txt"), "xyz");
        static int counter = 0;
        // The process id separates runs against the same server, the counter the tests within one
        // process.
        bucket = L"store-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
        // The store reports refusals by throwing StoreError, so a bucket that cannot be created
        // fails the test right here.
        store->CreateBucket(bucket);
    }
    // Whether the server pages the "/" listing of folder as S3 does: pages of exactly the keys
    // asked for, in the order of their UTF-8 bytes, none repeated. The store puts its changes only
    // into listings paged that way; the others are read again.
    bool PagedAsS3(const std::wstring& folder) {
        // A client of its own, so that these listings neither fill the store's kept listings nor
        // count among its list requests.
        s3::S3Client client;
        if (!client.Init(s3::test::LocalConfig(Server().endpoint), Server().credentials).ok()) return false;
        std::vector<std::string> keys;
        std::wstring token;
        for (int pages = 0; pages < 100; ++pages) {
            s3::ListPage page;
            // Pages of two, the same size that Limits(2) asks for in the tests.
            if (!client.ListObjects(bucket, folder + L"/", L"/", token, 2, &page).ok()) return false;
            std::vector<std::string> here;
            const auto add = [&](const std::wstring& key) {
                // Compared as UTF-8 because S3 orders keys by their bytes; UTF-16 units order
                // characters beyond U+FFFF differently.
                std::string bytes;
                s3::ToUtf8(key, &bytes);
                here.push_back(bytes);
            };
            for (const auto& o : page.objects) add(o.key);
            for (const auto& p : page.commonPrefixes) add(p);
            // Objects and common prefixes count together towards the page size, so a page that
            // says more follows must hold two entries in total.
            if (page.truncated && here.size() != 2) return false;
            // Objects and prefixes arrive as two lists, so their order within a page is unknown
            // and is made here. The order from page to page is left as received, because that is
            // what gets tested.
            std::sort(here.begin(), here.end());
            keys.insert(keys.end(), here.begin(), here.end());
            if (!page.truncated) break;
            token = page.nextToken;
        }
        // Searches for a neighbour that is not strictly greater. Pages (a, b) and (b, c) give a,
        // b, b, c, where the repeated b is found and the answer is false; no such pair means
        // ascending and without duplicates.
        return std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<std::string>()) == keys.end();
    }
    void Put(const std::wstring& key, const wchar_t* local = L"1.txt") {
        store->PutFile(dir.File(local), KeyPath(bucket, key), nullptr);
    }
    // Each folder read to the end under each kind of page bound: small S3 pages, so that a change
    // moves entries across S3's page boundaries, and answers cut inside one S3 page.
    std::vector<std::wstring> ReadAll(Store& from, const std::vector<S3Path>& folders) {
        // Two texts per folder, first by entry count and then by cost, in the order of the
        // folders. In a failure message "listing 3" is thus the second folder read with
        // CostLimits.
        std::vector<std::wstring> all;
        for (const auto& folder : folders)
            for (const PageLimits& limits : {Limits(2), CostLimits(2)}) all.push_back(Pages(from, folder, limits));
        return all;
    }

    // Members are destroyed in reverse order: the store first, then the settings, then the folder
    // that holds their file.
    TempDir dir;
    std::unique_ptr<Settings> settings;
    S3StoreOptions options;
    std::unique_ptr<S3Store> store;
    std::wstring bucket;
};

}  // namespace

TEST_F(S3StoreTest, MoreIsAPageNumberStandingForTheContinuationToken) {
    s3::test::UncheckedSignatures unchecked;  // "/" delimiter
    // This folder has a marker object and, from the next step, a file inside, while "plain" exists
    // through its file alone. Each must be listed exactly once.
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
        // Follows the cursor as a caller would; the limit of ten pages ends the loop should the
        // cursor never return to 0.
        do {
            const companion::ListPage page = store->List(P({bucket}), cursor, limits);
            EXPECT_LE(page.entries.size(), 2u);
            for (const auto& n : Names(page)) all.push_back(n);
            cursor = page.next;
            ++pages;
        } while (cursor != 0 && pages < 10);
        // Sorted because the test is about completeness and duplicates, not about the order of
        // folders and files.
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all, (std::vector<std::wstring>{L"a.txt", L"b.txt", L"marked/", L"plain/", L"z.txt"}));
        // Five entries at two per page make pages of 2, 2 and 1, whichever bound does the cutting.
        EXPECT_EQ(pages, 3);
    }

    // Inside a marked folder its own marker is not listed as an entry.
    EXPECT_EQ(Names(store->List(P({bucket, L"marked"}), 0, Limits(1000))), std::vector<std::wstring>{L"in.txt"});
    // A page number nobody handed out is a clear refusal, not the first page again.
    try {
        // The listing has three pages, so no answer ever gave out 7 as its next page.
        store->List(P({bucket}), 7, Limits(2));
        ADD_FAILURE() << "page 7 was listed";
    } catch (const StoreError& e) {
        // The message has to tell the user what helps, which is to refresh the listing.
        EXPECT_NE(e.Message().find(L"refresh"), std::wstring::npos);
    }
}

TEST_F(S3StoreTest, StatWalkAndDeleteATree) {
    s3::test::UncheckedSignatures unchecked;  // folder prefixes hold "/"
    s3::test::WriteFileBytes(dir.File(L"f.txt"), "x");
    // Neither "top" nor "sub" gets a marker: they exist just because this key contains their
    // names. "empty" below is the opposite, a marker with nothing inside.
    store->PutFile(dir.File(L"f.txt"), P({bucket, L"top", L"sub", L"deep.txt"}), nullptr);
    store->PutFile(dir.File(L"f.txt"), P({bucket, L"top", L"a.txt"}), nullptr);
    store->CreateFolder(P({bucket, L"top", L"empty"}));

    EXPECT_EQ(store->Stat(P({bucket}))->kind, EntryKind::Bucket);
    EXPECT_EQ(store->Stat(P({bucket, L"top"}))->kind, EntryKind::Folder);
    EXPECT_EQ(store->Stat(P({bucket, L"top", L"a.txt"}))->size, 1u);
    // Something that does not exist gives an empty result, not an exception, and a missing bucket
    // is treated like a missing key.
    EXPECT_FALSE(store->Stat(P({bucket, L"nothing"})));
    EXPECT_FALSE(store->Stat(P({L"no-such-bucket-at-all"})));

    std::vector<std::wstring> walked;
    std::vector<S3Path> files;
    // The walk reports a folder before its contents and includes "sub", which has no object of its
    // own. The starting folder "top" is not reported.
    store->Walk(P({bucket, L"top"}), [&](const S3Path& path, const Entry& e) {
        walked.push_back(path.Display() + (e.kind == EntryKind::Folder ? L"/" : L""));
        // Just the files are collected for DeleteObjects; a folder's marker is removed through
        // DeleteFolder.
        if (e.kind == EntryKind::File) files.push_back(path);
    });
    EXPECT_EQ(walked, (std::vector<std::wstring>{bucket + L"/top/a.txt", bucket + L"/top/empty/", bucket + L"/top/sub/",
                                                 bucket + L"/top/sub/deep.txt"}));

    std::vector<std::wstring> failures;
    // The callback is called for a path that could not be deleted, with the reason, so an empty
    // list means that all went.
    store->DeleteObjects(files, [&](const S3Path& p, const std::wstring& why) { failures.push_back(p.Display() + why); });
    EXPECT_TRUE(failures.empty());
    store->DeleteFolder(P({bucket, L"top", L"empty"}));
    // "top" disappears by itself: with its files and the marker of "empty" gone, no key starts
    // with its name any more.
    EXPECT_FALSE(store->Stat(P({bucket, L"top"})));
    // S3 refuses to delete a bucket that still holds objects, so this also proves that the steps
    // above left nothing.
    store->DeleteBucket(bucket);
    EXPECT_FALSE(store->Stat(P({bucket})));
}

TEST_F(S3StoreTest, AclsUrlsAndRefusals) {
    s3::test::UncheckedSignatures unchecked;  // Stat of a folder lists a prefix with "/"
    s3::test::WriteFileBytes(dir.File(L"f.txt"), "x");
    store->PutFile(dir.File(L"f.txt"), P({bucket, L"f.txt"}), nullptr);
    if (s3::test::Supports(s3::test::Feature::AclWrites)) {
        store->PutCannedAcl(P({bucket, L"f.txt"}), CannedAcl::PublicRead);
        // The store gives the group by its short name, where the raw client returns a URI that has
        // to be searched.
        const companion::Acl acl = store->GetAcl(P({bucket, L"f.txt"}));
        EXPECT_TRUE(std::any_of(acl.grants.begin(), acl.grants.end(),
                                [](const AclGrant& g) { return g.grantee == L"AllUsers" && g.permission == L"READ"; }));
        EXPECT_FALSE(store->GetAcl(P({bucket})).owner.empty());
    }
    // The plain address of the object, path style and without a signature.
    EXPECT_EQ(store->Url(P({bucket, L"f.txt"})), Server().endpoint + L"/" + bucket + L"/f.txt");

    // Returns the text of the refusal, or a marker that matches none of the expected texts if
    // nothing was thrown. Exceptions other than StoreError pass through and fail the test.
    auto refusal = [](const std::function<void()>& fn) {
        try {
            fn();
        } catch (const StoreError& e) {
            return e.Message();
        }
        return std::wstring(L"<no refusal>");
    };
    EXPECT_NE(refusal([&] { store->CloudFront({P({bucket})}); }).find(L"AWS console"), std::wstring::npos);
    // rfind with position 0 checks the beginning: the message has to start with S3's own error
    // code.
    EXPECT_EQ(refusal([&] { store->GetFile(P({bucket, L"absent.txt"}), dir.File(L"a"), nullptr); }).rfind(L"NoSuchKey", 0), 0u);
    EXPECT_NE(refusal([&] { store->CreateBucket(bucket); }).find(L"already exists"), std::wstring::npos);
    store->CreateFolder(P({bucket, L"dir"}));
    EXPECT_NE(refusal([&] { store->CreateFolder(P({bucket, L"dir"})); }).find(L"already exists"), std::wstring::npos);
    // To S3 "f.txt" and "f.txt/" are two unrelated keys and both could exist, so it is the store
    // that has to refuse a folder named like a file.
    EXPECT_NE(refusal([&] { store->CreateFolder(P({bucket, L"f.txt"})); }).find(L"already exists"), std::wstring::npos);
    EXPECT_EQ(refusal([&] { store->AddExternalBucket(L"no-such-external-bucket"); }).rfind(L"NoSuchBucket", 0), 0u);
    // A trailing slash is accepted and removed; the call returns the bare name of the bucket.
    EXPECT_EQ(store->AddExternalBucket(bucket + L"/"), bucket);
}

TEST_F(S3StoreTest, OwnChangesAreServedFromTheKeptListingAsAFreshListingShowsThem) {
    s3::test::UncheckedSignatures unchecked;  // "/" delimiter, names beyond ASCII
    // 1,000 bytes above the threshold, so the upload has two parts.
    s3::test::WriteFileBytes(dir.File(L"big.bin"), s3::test::PatternBytes((5u << 20) + 1000, 3));
    // One change made through the store, given the folder it works in. It runs after the listings
    // have been read and kept.
    struct Case {
        const char* what;
        std::function<void(const std::wstring& folder)> change;
        bool openSub = false;   // the listing of folder/sub is kept too
    };
    // Each folder starts as b, d, f, h, m/ and sub/, which in pages of two is (b, d) (f, h) (m/,
    // sub/). Adding c turns this into (b, c) (d, f) (h, m/) (sub/), so one change moves entries
    // across each page boundary.
    const Case cases[] = {
        {"a new file between others", [&](const std::wstring& f) { Put(f + L"/c.txt"); }},
        {"a file uploaded over another", [&](const std::wstring& f) { Put(f + L"/d.txt", L"3.txt"); }},
        {"a file uploaded in parts", [&](const std::wstring& f) { Put(f + L"/e.bin", L"big.bin"); }},
        {"a file in a folder that did not exist", [&](const std::wstring& f) { Put(f + L"/new/x.txt"); }},
        {"a file into a folder below", [&](const std::wstring& f) { Put(f + L"/sub/t.txt"); }, true},
        {"a copy", [&](const std::wstring& f) { store->CopyObject(KeyPath(bucket, f + L"/b.txt"), KeyPath(bucket, f + L"/g.txt"), nullptr); }},
        {"a new folder", [&](const std::wstring& f) { store->CreateFolder(KeyPath(bucket, f + L"/e")); }},
        {"a name beyond U+FFFF after names below it",
         [&](const std::wstring& f) {
             // Three characters whose order differs between UTF-8 and UTF-16, placed so that
             // sorting by wide characters would put the last upload in front of these two.
             Put(f + L"/\xFF21.txt");
             Put(f + L"/\xFF22.txt");
             // S3 puts U+1F600 after U+FF21 and U+FF22 (UTF-8 order); UTF-16 units would put it first.
             Put(f + L"/\xD83D\xDE00.txt");
         }},
        {"a deleted file",
         [&](const std::wstring& f) {
             store->DeleteObjects({KeyPath(bucket, f + L"/d.txt")}, [](const S3Path&, const std::wstring&) {});
         }},
        {"the last file of a folder deleted",
         [&](const std::wstring& f) {
             // s.txt is the only key below "sub", so deleting it must also remove the entry "sub/"
             // from the listing of the folder above.
             store->DeleteObjects({KeyPath(bucket, f + L"/sub/s.txt")}, [](const S3Path&, const std::wstring&) {});
         }},
        {"the last file of a folder deleted, the folder's listing kept",
         [&](const std::wstring& f) {
             store->DeleteObjects({KeyPath(bucket, f + L"/sub/s.txt")}, [](const S3Path&, const std::wstring&) {});
         },
         true},
        {"a marked folder deleted", [&](const std::wstring& f) { store->DeleteFolder(KeyPath(bucket, f + L"/m")); }},
        {"the whole folder deleted as a tree is",
         [&](const std::wstring& f) {
             // The order in which a tree is deleted: the files first, then the folders from the
             // inside out. "sub" and the folder itself have no marker, and DeleteFolder has to
             // cope with that.
             std::vector<S3Path> files;
             for (const wchar_t* name : {L"/b.txt", L"/d.txt", L"/f.txt", L"/h.txt", L"/sub/s.txt"})
                 files.push_back(KeyPath(bucket, f + name));
             store->DeleteObjects(files, [](const S3Path&, const std::wstring&) {});
             store->DeleteFolder(KeyPath(bucket, f + L"/sub"));
             store->DeleteFolder(KeyPath(bucket, f + L"/m"));
             store->DeleteFolder(KeyPath(bucket, f));
         },
         true},
        {"an ACL set",
         [&](const std::wstring& f) {
             // The upload, copy and delete cases let a StoreError fail the test; here a refusal is
             // an accepted outcome.
             try {
                 store->PutCannedAcl(KeyPath(bucket, f + L"/b.txt"), CannedAcl::PublicRead);
             } catch (const StoreError&) {
                 // A server without ACLs refuses; the kept listing must stand all the same.
             }
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case works in a folder of its own, so what an earlier case left cannot change the
        // listing it checks.
        const std::wstring folder = L"c" + std::to_wstring(++n);
        for (const wchar_t* name : {L"/b.txt", L"/d.txt", L"/f.txt", L"/h.txt", L"/sub/s.txt"}) Put(folder + name);
        store->CreateFolder(KeyPath(bucket, folder + L"/m"));
        // The bucket is read as well, because a change inside the folder can make the folder's own
        // entry appear or vanish one level up.
        std::vector<S3Path> folders{P({bucket}), KeyPath(bucket, folder)};
        if (c.openSub) folders.push_back(KeyPath(bucket, folder + L"/sub"));
        // The result is dropped on purpose: this reading fills the store with complete listings,
        // which the change then has to keep up to date.
        ReadAll(*store, folders);

        c.change(folder);
        // Asked after the change, so the names it added are judged as well. Where paging differs,
        // the store reads the listing again and the request count below could not stay the same.
        if (!PagedAsS3(folder)) {
            std::printf("[ note     ] %s: the server does not page listings as S3 does; not checked\n", c.what);
            continue;
        }
        // Taken after the change, so requests the change itself needed are not counted; the
        // readings that follow must add none.
        const uint64_t before = store->Count().listRequests;
        const auto kept = ReadAll(*store, folders);
        EXPECT_EQ(store->Count().listRequests, before) << "the folders were listed from S3 again";
        // This store has kept nothing, so what it returns comes from S3 and is the standard for
        // the kept listing.
        S3Store fresh(options, *settings);
        const auto listed = ReadAll(fresh, folders);
        // Fatal, because the loop below uses one index for both lists.
        ASSERT_EQ(kept.size(), listed.size());
        for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(Narrow(kept[i]), Narrow(listed[i])) << "listing " << i;
    }
}

TEST_F(S3StoreTest, BucketsMadeAndDeletedShowInTheKeptListOfBuckets) {
    const std::wstring other = bucket + L"-x";
    // The empty path stands for the list of buckets; reading it once makes the store keep it.
    Pages(*store, S3Path{}, Limits(1000));
    // The order matters: the second round deletes the bucket that the first one made.
    for (const bool make : {true, false}) {
        SCOPED_TRACE(make ? "made" : "deleted");
        if (make) store->CreateBucket(other);
        else store->DeleteBucket(other);
        const uint64_t before = store->Count().listRequests;
        const std::wstring kept = Pages(*store, S3Path{}, Limits(1000));
        EXPECT_EQ(store->Count().listRequests, before);
        S3Store fresh(options, *settings);
        EXPECT_EQ(Narrow(kept), Narrow(Pages(fresh, S3Path{}, Limits(1000))));
        // Each line starts with the name followed by a space, so searching with the space cannot
        // match a longer name that begins the same way.
        EXPECT_EQ(kept.find(other + L" ") != std::wstring::npos, make);
    }
}

TEST_F(S3StoreTest, ChangesMadeElsewhereShowOnceTheKeptListingIsOld) {
    s3::test::UncheckedSignatures unchecked;
    // The store is built again with the shorter age; the one from SetUp keeps listings for 300
    // seconds.
    options.listingCacheSeconds = 2;
    store = std::make_unique<S3Store>(options, *settings);
    S3Store elsewhere(options, *settings);   // another program on the same account
    Put(L"a.txt");
    EXPECT_EQ(Names(store->List(P({bucket}), 0, Limits(1000))), std::vector<std::wstring>{L"a.txt"});
    // The kept listing's age counts from when it was whole: by now at the latest.
    const auto whole = std::chrono::steady_clock::now();
    // Goes through another store, so the first one learns nothing of b.txt.
    elsewhere.PutFile(dir.File(L"1.txt"), P({bucket, L"b.txt"}), nullptr);
    // A change of the store's own does not make the kept listing younger.
    Put(L"c.txt");
    // c.txt is there because the store entered its own upload, and b.txt is missing because the
    // kept listing was used. This has to run within two seconds of the first listing.
    EXPECT_EQ(Names(store->List(P({bucket}), 0, Limits(1000))), (std::vector<std::wstring>{L"a.txt", L"c.txt"}));
    // 2.1 seconds after the listing was complete it is too old, by a margin of 100 ms. Had the
    // upload of c.txt restarted its age, b.txt would still be missing below.
    std::this_thread::sleep_until(whole + std::chrono::milliseconds(2100));
    EXPECT_EQ(Names(store->List(P({bucket}), 0, Limits(1000))), (std::vector<std::wstring>{L"a.txt", L"b.txt", L"c.txt"}));
}

TEST_F(S3StoreTest, ChangesAndListingsAtOnceLeaveAListingAsFreshAsS3s) {
    s3::test::UncheckedSignatures unchecked;
    for (const wchar_t* name : {L"race/k.txt", L"race/q.txt", L"race/sub/x.txt"}) Put(name);
    std::atomic<bool> done{false};
    // Guards the list of errors, which all three threads may append to.
    std::mutex lock;
    std::vector<std::wstring> errors;
    // An exception leaving a thread function would end the whole process, so refusals are
    // collected and checked after the joins. The work is captured by value because the parameter
    // is gone by the time the thread runs.
    auto guarded = [&](const std::function<void()>& work) {
        return [&, work] {
            try {
                work();
            } catch (const StoreError& e) {
                std::lock_guard<std::mutex> g(lock);
                errors.push_back(e.Message());
            }
        };
    };
    // Lists without checking the contents, since many states between the changes are valid. Its
    // purpose is to have listings under way while the changes come in.
    std::thread reader(guarded([&] {
        while (!done) {
            Pages(*store, P({bucket, L"race"}), Limits(2));
            Pages(*store, P({bucket}), Limits(2));
        }
    }));
    std::thread uploader(guarded([&] {
        for (int i = 0; i < 12; ++i) Put(L"race/u" + std::to_wstring(i) + L".txt");
    }));
    std::thread changer(guarded([&] {
        // Even rounds delete race/sub/x.txt, odd rounds the file of the round before. Of c0 to c5
        // this leaves c1, c3 and c5, and "sub" disappears after round 0; deleting an absent key is
        // no error in S3.
        for (int i = 0; i < 6; ++i) {
            Put(L"race/c" + std::to_wstring(i) + L".txt", L"3.txt");
            store->DeleteObjects({KeyPath(bucket, i % 2 ? L"race/c" + std::to_wstring(i - 1) + L".txt" : L"race/sub/x.txt")},
                                 [](const S3Path&, const std::wstring&) {});
        }
    }));
    // The changing threads are joined before the flag is set, so the reader keeps listing for as
    // long as changes are being made.
    uploader.join();
    changer.join();
    done = true;
    reader.join();
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : Narrow(errors.front()));
    S3Store fresh(options, *settings);
    // With all threads finished, a listing read during a change must not have been kept in a stale
    // state: both folders have to match what a new store reads.
    for (const S3Path& folder : {P({bucket, L"race"}), P({bucket})})
        EXPECT_EQ(Narrow(Pages(*store, folder, Limits(2))), Narrow(Pages(fresh, folder, Limits(2))));
}

// A change of metadata is a copy of the object onto itself: each field changed alone, every
// other one (and the content, and a public ACL) kept as it was.
TEST_F(S3StoreTest, ChangingOneMetadataFieldKeepsTheRestOfTheObject) {
    s3::test::UncheckedSignatures unchecked;
    // The raw client sets up the object and later reads its content and ACL, so the store's work
    // is checked from outside.
    s3::S3Client client;
    ASSERT_TRUE(client.Init(s3::test::LocalConfig(Server().endpoint), Server().credentials).ok());
    const std::string content = s3::test::PatternBytes(3000, 3);
    struct Fields {
        std::wstring contentType, cacheControl, disposition, storageClass;
        std::vector<std::pair<std::wstring, std::wstring>> metadata;
    };
    // Each field has a value that differs from the one its case sets, except the storage class, so
    // a field that gets lost or reset shows up.
    const Fields start{L"text/plain", L"max-age=60", L"attachment; filename=\"a.txt\"", L"STANDARD", {{L"owner", L"ann"}}};
    // An empty {} in a change means "leave as it is". For user metadata, not set and set to an
    // empty list are different things: the first keeps owner=ann, the second removes all pairs.
    const struct {
        const char* what;
        MetadataChange change;
        Fields expected;
    } cases[] = {
        {"content type", {L"text/markdown", {}, {}, {}, {}},
         {L"text/markdown", start.cacheControl, start.disposition, L"STANDARD", start.metadata}},
        {"cache control", {{}, L"no-cache", {}, {}, {}},
         {start.contentType, L"no-cache", start.disposition, L"STANDARD", start.metadata}},
        {"content disposition", {{}, {}, L"inline", {}, {}},
         {start.contentType, start.cacheControl, L"inline", L"STANDARD", start.metadata}},
        {"user metadata", {{}, {}, {}, {}, std::vector<std::pair<std::wstring, std::wstring>>{{L"project", L"x"}, {L"owner", L"bo"}}},
         {start.contentType, start.cacheControl, start.disposition, L"STANDARD", {{L"owner", L"bo"}, {L"project", L"x"}}}},
        {"cleared user metadata", {{}, {}, {}, {}, std::vector<std::pair<std::wstring, std::wstring>>{}},
         {start.contentType, start.cacheControl, start.disposition, L"STANDARD", {}}},
        {"storage class", {{}, {}, {}, L"REDUCED_REDUNDANCY", {}},
         {start.contentType, start.cacheControl, start.disposition, L"REDUCED_REDUNDANCY", start.metadata}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.change.storageClass && !s3::test::Supports(s3::test::Feature::StorageClasses)) continue;
        const std::wstring key = L"meta/object.txt";
        // Each case writes the same key anew and sets all fields again, so nothing carries over
        // from the case before.
        ASSERT_TRUE(client.PutObject(bucket, key, content).ok());
        s3::ObjectMetadata initial;
        initial.contentType = start.contentType;
        initial.cacheControl = start.cacheControl;
        initial.contentDisposition = start.disposition;
        initial.metadata = start.metadata;
        ASSERT_TRUE(client.ReplaceMetadata(bucket, key, initial).ok());
        const bool canAcl = s3::test::Supports(s3::test::Feature::AclWrites);
        // Has to come after ReplaceMetadata: S3 does not carry an ACL over in a copy, so a grant
        // made earlier would already be lost here.
        if (canAcl) ASSERT_TRUE(client.PutCannedAcl(bucket, key, L"public-read").ok());

        try {
            store->ChangeMetadata(KeyPath(bucket, key), c.change);
        } catch (const StoreError& e) {
            // A refusal fails this case and the loop goes on, so one server shows all the fields
            // it has trouble with.
            ADD_FAILURE() << s3::test::Server().name << ": " << std::string(e.Message().begin(), e.Message().end());
            continue;
        }

        const ObjectFacts facts = store->Facts(KeyPath(bucket, key));
        EXPECT_EQ(facts.contentType, c.expected.contentType);
        EXPECT_EQ(facts.cacheControl, c.expected.cacheControl);
        EXPECT_EQ(facts.contentDisposition, c.expected.disposition);
        // s3rver and moto keep no storage class but STANDARD in every case: the class is checked
        // where the server keeps it.
        if (facts.storageClass != L"STANDARD" || c.expected.storageClass == L"STANDARD")
            EXPECT_EQ(facts.storageClass, c.expected.storageClass);
        // The order of user metadata in the answer is not fixed. The expected pairs are written in
        // sorted order, owner before project, although the change names project first.
        auto metadata = facts.metadata;
        std::sort(metadata.begin(), metadata.end());
        EXPECT_EQ(metadata, c.expected.metadata);
        EXPECT_EQ(facts.size, content.size());
        const std::wstring fetched = dir.File(L"fetched.bin");
        ASSERT_TRUE(client.GetObjectToFile(bucket, key, fetched).ok());
        EXPECT_TRUE(s3::test::ReadFileBytes(fetched) == content) << "the content is kept";
        if (canAcl) {
            s3::Acl acl;
            ASSERT_TRUE(client.GetAcl(bucket, key, &acl).ok());
            // Looks for the READ grant to AllUsers among all grants, as the owner's own grant is
            // listed too. The copy drops the public one, so it is there only if ChangeMetadata set
            // it again.
            bool publicRead = false;
            for (const auto& grant : acl.grants)
                publicRead = publicRead || (grant.uri.find(L"AllUsers") != std::wstring::npos && grant.permission == L"READ");
            EXPECT_TRUE(publicRead) << "the public grant is put back";
        }
    }
    // A value with a line break would start a header of its own: refused, nothing changed.
    MetadataChange smuggled;
    smuggled.contentType = L"text/plain\r\nx-amz-acl: public-read-write";
    EXPECT_THROW(store->ChangeMetadata(KeyPath(bucket, L"meta/object.txt"), smuggled), StoreError);
    MetadataChange badName;
    // A metadata name becomes part of a header name, where a space is not allowed.
    badName.metadata = std::vector<std::pair<std::wstring, std::wstring>>{{L"with space", L"v"}};
    EXPECT_THROW(store->ChangeMetadata(KeyPath(bucket, L"meta/object.txt"), badName), StoreError);
    // Both the last case and the one before it leave text/plain, so this holds even where the
    // storage class case was skipped, and it shows that the refused changes did not touch the
    // object.
    EXPECT_EQ(store->Facts(KeyPath(bucket, L"meta/object.txt")).contentType, L"text/plain");
}
