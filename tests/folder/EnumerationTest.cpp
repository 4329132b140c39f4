// Enumeration through the companion: which entries come out, in which order, from which request.
#include "folder/FolderFixture.h"

#include "support/FakeCompanion.h"

using namespace tarven;
using namespace tarven::test;

namespace {

// The companion writes an empty field as an empty element (<Name/>), never as a start tag
// followed by its end tag.
std::wstring Field(const wchar_t* tag, const std::wstring& value) {
    if (value.empty()) return std::wstring(L"<") + tag + L"/>";
    // The value goes in unescaped, so a caller that wants & or < in a name writes the entity
    // itself.
    return std::wstring(L"<") + tag + L">" + value + L"</" + tag + L">";
}

// folder carries the kind by the same codes as the fixture's helpers: 1 for a folder, 2 for a
// file, 3 for a bucket.
std::wstring Entry(const std::wstring& name, const wchar_t* folder, const wchar_t* size = L"1") {
    return L"<Entry>" + Field(L"Name", name) + Field(L"Size", size) + Field(L"Folder", folder) +
           L"<LastModified>2024-01-01</LastModified><ETag>e</ETag></Entry>";
}

// A more of 0 marks the last page. Another value makes the folder ask again and send that value
// back, as the 4 in the paging test does.
std::wstring Listing(const std::wstring& entries, int more = 0) {
    return L"<ListBucketResult><Contents>" + entries + L"<More>" + std::to_wstring(more) +
           L"</More></Contents></ListBucketResult>";
}

// Tests compare this text for equality, so it fixes the order of the elements as well as their
// values. name is the folder's path with its closing slash.
std::wstring ListRequest(const std::wstring& name, int more = 0) {
    return L"<TarvenNSE><Command>List</Command><Details><Loc>S3</Loc><Name>" + name +
           L"</Name></Details><More>" + std::to_wstring(more) + L"</More></TarvenNSE>";
}

// Enumerates the folders that FolderTest binds, with each test scripting its own FakeCompanion.
// Enum makes the folder fetch its listing, Drain turns the resulting items into comparable text,
// and the companion's recorded requests show what was asked.
class Enumeration : public FolderTest {
protected:
    // The listing is requested inside EnumObjects, not on the first Next, so a companion must be
    // set up before this call. The expectation is not fatal: the result can be null, and tests
    // that go on to use it assert it first.
    com_ptr<IEnumIDList> Enum(S3NSEFolder* folder, SHCONTF flags) {
        com_ptr<IEnumIDList> enumerator;
        EXPECT_EQ(folder->EnumObjects(nullptr, flags, enumerator.put()), S_OK);
        return enumerator;
    }
    // Names (with their type code) of everything the enumerator still has.
    std::vector<std::wstring> Drain(IEnumIDList* enumerator) {
        std::vector<std::wstring> names;
        for (;;) {
            PITEMID_CHILD item = nullptr;
            ULONG fetched = 0;
            const HRESULT hr = enumerator->Next(1, &item, &fetched);
            // The proper end is S_FALSE with nothing fetched. Any other result is reported as a
            // failure but ends the loop as well, so a broken enumerator cannot keep it spinning.
            if (hr != S_OK) {
                EXPECT_EQ(hr, S_FALSE);
                EXPECT_EQ(fetched, 0u);
                break;
            }
            unique_pidl owned(reinterpret_cast<LPITEMIDLIST>(item));
            wchar_t name[MAX_PATH];
            pm.GetItemName(owned.get(), name, MAX_PATH);
            names.push_back(std::wstring(name) + L":" + std::to_wstring(pm.GetItemType(owned.get())));
        }
        return names;
    }

    // A bucket, a file, a folder, an entry of an unknown kind and another file.
    const std::wstring mixed = Listing(Entry(L"b1", L"3") + Entry(L"x.txt", L"2") + Entry(L"f1", L"1") +
                                       Entry(L"odd", L"") + Entry(L"y", L"2"));
};

}  // namespace

TEST_F(Enumeration, FlagsChooseTheKindsAndFoldersComeFirst) {
    const struct {
        const char* name;
        SHCONTF flags;
        std::vector<std::wstring> items;
        size_t requests;
    } cases[] = {
        {"folders only", SHCONTF_FOLDERS, {L"b1:3", L"f1:1"}, 1},
        // An entry of an unknown kind is listed as a file but is typed a bucket by its identifier.
        {"files only", SHCONTF_NONFOLDERS, {L"x.txt:2", L"odd:3", L"y:2"}, 1},
        {"both, with one request", SHCONTF_FOLDERS | SHCONTF_NONFOLDERS,
         {L"b1:3", L"f1:1", L"x.txt:2", L"odd:3", L"y:2"}, 1},
        {"other flags are ignored", SHCONTF_FOLDERS | SHCONTF_INCLUDEHIDDEN | SHCONTF_STORAGE,
         {L"b1:3", L"f1:1"}, 1},
        {"neither: empty and nothing asked", SHCONTF_INCLUDEHIDDEN, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new companion for each case, so its count of requests starts from nothing.
        FakeCompanion companion;
        // Every request gets the same answer, so an unwanted second one would be served and then
        // show up in the count below.
        companion.SetResponder([&](const std::wstring&) { return FakeReply::Answer(mixed); });
        com_ptr<IEnumIDList> enumerator = Enum(root.get(), c.flags);
        ASSERT_TRUE(enumerator);
        // Each group keeps the order of the listing and is not sorted: b1, x.txt, f1, odd, y
        // becomes b1, f1 and then x.txt, odd, y.
        EXPECT_EQ(Drain(enumerator.get()), c.items);
        EXPECT_TRUE(companion.WaitForExchanges(c.requests));
        EXPECT_EQ(companion.Requests().size(), c.requests);
    }
}

TEST_F(Enumeration, TheRequestNamesTheFoldersDirectory) {
    const struct {
        const char* name;
        S3NSEFolder* folder;
        std::wstring directory;
    } cases[] = {
        {"root", root.get(), L"/$/"},
        {"bucket", bucket.get(), L"/$/bk/"},
        {"folder in a bucket", docs.get(), L"/$/bk/docs/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCompanion companion;
        // One empty last page is enough, as only the request matters here.
        companion.Script(FakeReply::Answer(Listing(L"")));
        Enum(c.folder, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS);
        ASSERT_TRUE(companion.WaitForExchanges(1));
        // Comparing the whole vector also proves that there was a single request.
        EXPECT_EQ(companion.Requests(), std::vector<std::wstring>{ListRequest(c.directory)});
    }
}

TEST_F(Enumeration, PagesAreJoinedAndEachCallListsAgain) {
    FakeCompanion companion;
    companion.Script(FakeReply::Answer(Listing(Entry(L"a.txt", L"2") + Entry(L"f", L"1"), 4)));
    companion.Script(FakeReply::Answer(Listing(Entry(L"g", L"1") + Entry(L"b.txt", L"2"), 0)));
    companion.Script(FakeReply::Answer(Listing(Entry(L"c.txt", L"2"))));
    // The split into folders and files happens after the pages are joined: g from the second page
    // comes before a.txt from the first.
    EXPECT_EQ(Drain(Enum(docs.get(), SHCONTF_FOLDERS | SHCONTF_NONFOLDERS).get()),
              (std::vector<std::wstring>{L"f:1", L"g:1", L"a.txt:2", L"b.txt:2"}));
    // A new call takes the third reply instead of reusing the earlier items, and its request
    // starts again at 0.
    EXPECT_EQ(Drain(Enum(docs.get(), SHCONTF_NONFOLDERS).get()), std::vector<std::wstring>{L"c.txt:2"});
    ASSERT_TRUE(companion.WaitForExchanges(3));
    EXPECT_EQ(companion.Requests(), (std::vector<std::wstring>{ListRequest(L"/$/bk/docs/", 0),
                                                               ListRequest(L"/$/bk/docs/", 4),
                                                               ListRequest(L"/$/bk/docs/", 0)}));
}

TEST_F(Enumeration, NoCompanionOrABrokenAnswerGivesAnEmptyFolder) {
    {
        // Nothing serves the pipe at all.
        com_ptr<IEnumIDList> enumerator = Enum(bucket.get(), SHCONTF_FOLDERS | SHCONTF_NONFOLDERS);
        // Enum has already expected S_OK, so a failed listing must look like an empty folder and
        // not like an error.
        ASSERT_TRUE(enumerator);
        EXPECT_TRUE(Drain(enumerator.get()).empty());
    }
    const struct {
        const char* name;
        FakeReply reply;
    } cases[] = {
        {"unanswered", FakeReply::Unanswered()},
        {"dropped", FakeReply::Dropped()},
        {"malformed", FakeReply::Answer(L"<ListBucketResult><Contents><Entry><Name>a")},
        {"another document", FakeReply::Answer(L"<Results><Summary>ok</Summary></Results>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCompanion companion;
        // The same reply serves any repeated request; this test does not count them.
        companion.SetResponder([&](const std::wstring&) { return c.reply; });
        com_ptr<IEnumIDList> enumerator = Enum(bucket.get(), SHCONTF_FOLDERS | SHCONTF_NONFOLDERS);
        ASSERT_TRUE(enumerator);
        EXPECT_TRUE(Drain(enumerator.get()).empty());
    }
}

TEST_F(Enumeration, ACompanionThatFailsItsAnswerIsAskedOnce) {
    // Folders and files come from one listing: a companion that fails it (here by staying
    // silent past the listing time-out) is not asked again for the files, which would double
    // the wait of Explorer's window.
    const wchar_t* key = L"Software\\Tarven\\TarvenNSE";
    // Shortens the wait for the silent companion, which would otherwise last for the default
    // time-out.
    const DWORD seconds = 1;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key, L"ListingTimeoutSeconds", REG_DWORD, &seconds, sizeof seconds),
              ERROR_SUCCESS);
    FakeCompanion companion(2);
    FakeGate never;
    companion.SetResponder([&](const std::wstring&) { return FakeReply::Answer(L"<ListBucketResult/>").After(never); });
    com_ptr<IEnumIDList> enumerator = Enum(bucket.get(), SHCONTF_FOLDERS | SHCONTF_NONFOLDERS);
    // Removed before the next assertion can leave the test, so the short time-out does not carry
    // over into others.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"ListingTimeoutSeconds");
    ASSERT_TRUE(enumerator);
    EXPECT_TRUE(Drain(enumerator.get()).empty());
    EXPECT_EQ(companion.Requests().size(), 1u);
}

TEST_F(Enumeration, EntriesThatCannotBeNamedByAPathAreLeftOut) {
    FakeCompanion companion;
    // With its terminator this name needs 261 characters, one more than MAX_PATH; the
    // 259-character name below just fits.
    const std::wstring tooLong(260, L'n');
    companion.Script(FakeReply::Answer(
        Listing(Entry(L"ok.txt", L"2") + Entry(L"a/b", L"2") + Entry(L"", L"1") + Entry(tooLong, L"2") +
                Entry(L"a&amp;b &lt;c&gt;", L"1") + Entry(std::wstring(259, L'm'), L"2"))));
    // Three of six entries remain: the name with a slash, the empty one and the overlong one are
    // dropped. Entities are decoded, and the folder moves ahead of ok.txt although it was listed
    // later.
    EXPECT_EQ(Drain(Enum(docs.get(), SHCONTF_FOLDERS | SHCONTF_NONFOLDERS).get()),
              (std::vector<std::wstring>{L"a&b <c>:1", L"ok.txt:2", std::wstring(259, L'm') + L":2"}));
}

TEST_F(Enumeration, NextSkipAndResetCount) {
    FakeCompanion companion;
    companion.Script(FakeReply::Answer(Listing(Entry(L"a", L"2") + Entry(L"b", L"2") + Entry(L"c", L"2"))));
    com_ptr<IEnumIDList> e = Enum(docs.get(), SHCONTF_NONFOLDERS);
    ASSERT_TRUE(e);

    PITEMID_CHILD items[5] = {};
    // Starts at a wrong value, so the check for 0 proves that Next wrote it.
    ULONG fetched = 99;
    EXPECT_EQ(e->Next(0, items, &fetched), S_OK);
    EXPECT_EQ(fetched, 0u);
    // Without the fetched pointer a caller asking for two could not tell how many it got.
    EXPECT_EQ(e->Next(2, items, nullptr), E_INVALIDARG);

    // Count 1 without a fetched pointer is allowed.
    EXPECT_EQ(e->Next(1, items, nullptr), S_OK);
    ASSERT_NE(items[0], nullptr);
    CoTaskMemFree(items[0]);

    // One item has been taken by now; without going back, only two would be left for the next
    // call.
    EXPECT_EQ(e->Reset(), S_OK);
    // Asking for five of three gives S_FALSE, yet the three items are valid and belong to the
    // caller, who must free them.
    EXPECT_EQ(e->Next(5, items, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 3u);
    for (ULONG i = 0; i < fetched; ++i) CoTaskMemFree(items[i]);

    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Skip(2), S_OK);
    EXPECT_EQ(Drain(e.get()), std::vector<std::wstring>{L"c:2"});
    EXPECT_EQ(e->Reset(), S_OK);
    // Skipping past the end leaves the enumerator at its end, so the Next after it finds nothing.
    EXPECT_EQ(e->Skip(4), S_FALSE);
    EXPECT_EQ(e->Next(1, items, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(Drain(e.get()), (std::vector<std::wstring>{L"a:2", L"b:2", L"c:2"}));

    com_ptr<IEnumIDList> clone;
    EXPECT_EQ(e->Clone(clone.put()), E_NOTIMPL);
    EXPECT_FALSE(clone);
}

TEST_F(Enumeration, HandsOutCopiesThatOutliveTheEnumeratorAndFreesTheRest) {
    const long before = Module().LockCount();
    // Declared outside the block so that the item is still in hand when the enumerator and the
    // companion are gone.
    PITEMID_CHILD first = nullptr;
    {
        FakeCompanion companion;
        companion.Script(FakeReply::Answer(Listing(Entry(L"a", L"2", L"12") + Entry(L"b", L"2"))));
        com_ptr<IEnumIDList> e = Enum(docs.get(), SHCONTF_NONFOLDERS);
        // The enumerator holds one lock on the module; docs was already counted in before.
        EXPECT_EQ(Module().LockCount(), before + 1);
        ASSERT_EQ(e->Next(1, &first, nullptr), S_OK);

        com_ptr<IUnknown> unknown;
        EXPECT_EQ(e->QueryInterface(IID_IUnknown, unknown.put_void()), S_OK);
        com_ptr<IShellFolder> notServed;
        EXPECT_EQ(e->QueryInterface(IID_IShellFolder, notServed.put_void()), E_NOINTERFACE);
    }
    // Back to the old count only if the enumerator is destroyed, which also needs the
    // QueryInterface reference to be released.
    EXPECT_EQ(Module().LockCount(), before);
    unique_pidl owned(reinterpret_cast<LPITEMIDLIST>(first));
    wchar_t text[MAX_PATH];
    ASSERT_EQ(pm.GetItemSizeText(owned.get(), text, MAX_PATH), S_OK);
    EXPECT_STREQ(text, L"12");
    // 2 + 127 + 3 = 132 bytes. The last 3 are the list's end, which GetSize includes and which
    // code joining lists has to take off.
    EXPECT_EQ(pm.GetSize(owned.get()), 2u * 1 + 127 + 3);

    // A missing place for the result is refused with E_POINTER.
    EXPECT_EQ(docs->EnumObjects(nullptr, SHCONTF_FOLDERS, nullptr), E_POINTER);
}
