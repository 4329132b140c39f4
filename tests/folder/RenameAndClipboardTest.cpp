// Renaming through SetNameOf and the clipboard's Copy, Cut and Paste, against the fake companion:
// what is refused before anything is sent, the requests, and what the caller gets back.
#include "folder/FolderFixture.h"
#include "folder/ItemNames.h"
#include "folder/ShellNotifyWatcher.h"

#include "link/Background.h"
#include "support/FakeCompanion.h"
#include "support/MessageBoxAnswerer.h"
#include "transfer/S3DataObject.h"

#include <shlobj.h>

using namespace tarven;
using namespace tarven::test;

namespace {

// Builds the answer of a companion that succeeded, with the name or text it reports in Value. The
// value goes in as it is, with no XML escaping, so pass only text without markup characters.
std::wstring Ok(const std::wstring& value) {
    return L"<Results><Summary>ok</Summary><Value>" + value + L"</Value></Results>";
}
constexpr wchar_t kRefused[] = L"<Results><Summary>failed</Summary><ErrorDetails>No.</ErrorDetails></Results>";

// The exact text expected for a rename: the first Details holds the item's full path, the second
// only the bare new name. Tests compare the whole string, so element order and the absence of
// blanks between elements matter.
std::wstring RenameRequest(const std::wstring& item, const std::wstring& name) {
    return L"<TarvenNSE><Command>S3Rename</Command><Details><Loc>S3</Loc><Name>" + item +
           L"</Name></Details><Details><Loc>S3</Loc><Name>" + name + L"</Name></Details></TarvenNSE>";
}

// The buffer starts zeroed, so the result is an empty string if GetItemName writes nothing into
// it.
std::wstring NameOf(LPCITEMIDLIST item) {
    wchar_t name[MAX_PATH] = {};
    CPidlManager().GetItemName(item, name, MAX_PATH);
    return name;
}

// Gives each test a file "q1.txt", made with the size text "42", and a folder "old". The requests
// show both as children of bk/docs. The clipboard tests build on the same two items.
class Rename : public FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        file = MakeFile(L"q1.txt", L"42");
        sub = MakeFolder(L"old");
    }
    unique_pidl file, sub;
};

}  // namespace

TEST(ItemNames, RulesForANewName) {
    // MAX_PATH is 260, so this is 251 units: 8 for "bk/docs/" plus 251 make 259, and the
    // terminator takes the last place. The table uses it shortened to 250 units (258 in all,
    // accepted) and lengthened to 252 (260 in all, no room for the terminator, refused).
    const std::wstring longest(MAX_PATH - 1 - 8, L'n');   // "bk/docs/" + name fills the path
    const struct {
        // A std::wstring and not a pointer, so that the row with an embedded null keeps all its 3
        // units; a plain literal would end at "a" and be accepted.
        std::wstring name;
        // The length of the folder's path without its closing slash: 7 stands for "bk/docs". The
        // slash is the eighth unit in the length sum above.
        size_t folderPath;
        bool accepted;
    } cases[] = {
        {L"q2.txt", 7, true},
        {L"Q1.TXT", 7, true},              // a change of letter case alone is a rename
        {L"  spaced  ", 7, true},          // S3 keys keep their blanks
        {L"caf\u00e9 \u65e5\u672c", 7, true},
        {L"", 7, false},
        {L"a/b", 7, false},
        {L"a\\b", 7, false},
        {L"/", 7, false},
        {L".", 7, false},
        {L"..", 7, false},
        {L"...", 7, true},
        {std::wstring(L"a\0b", 3), 7, false},
        {longest.substr(0, longest.size() - 1), 7, true},
        {longest + L"n", 7, false},
        {std::wstring(260, L'n'), 0, false},   // more than an identifier can hold
    };
    for (const auto& c : cases) {
        // Only the length is reported, because some names hold a null, are empty or run to
        // hundreds of units.
        SCOPED_TRACE(testing::Message() << c.name.size() << " units");
        // The function returns the reason for a refusal as text, and an empty reason means the
        // name is accepted. On a mismatch the reason is narrowed unit by unit for the test's
        // output.
        const std::wstring why = WhyNameIsRefused(c.name, c.folderPath);
        EXPECT_EQ(why.empty(), c.accepted) << std::string(why.begin(), why.end());
    }
}

TEST_F(Rename, AFileIsRenamedByTheCompanionAndTheCallerGetsTheNewItem) {
    // Has to exist before the rename, since it records only what arrives while it is registered.
    // The notification is expected to be in Received() by the time SetNameOf returns, so no
    // messages are pumped here.
    ShellNotifyWatcher watcher;
    FakeCompanion companion;
    // Queued before the call, because the new item is built from the name in the answer and
    // SetNameOf does not return without it.
    companion.Script(FakeReply::Answer(Ok(L"q2.txt")));
    PITEMID_CHILD renamed = nullptr;
    ASSERT_EQ(docs->SetNameOf(nullptr, reinterpret_cast<PCUITEMID_CHILD>(file.get()), L"q2.txt", SHGDN_INFOLDER,
                              &renamed),
              S_OK);
    // The item handed out belongs to the caller; the wrapper frees it also when a later check ends
    // the test.
    unique_pidl owned(reinterpret_cast<LPITEMIDLIST>(renamed));
    ASSERT_TRUE(owned);
    EXPECT_EQ(NameOf(owned.get()), L"q2.txt");
    EXPECT_EQ(pm.GetItemType(owned.get()), ItemTypeFile);
    wchar_t size[32] = {};
    pm.GetItemSizeText(owned.get(), size, 32);
    EXPECT_STREQ(size, L"42");   // everything but the name is the item's own
    EXPECT_EQ(companion.Requests(), std::vector<std::wstring>{RenameRequest(L"/$/bk/docs/q1.txt", L"q2.txt")});

    bool announced = false;
    // Other events may be recorded as well, so the loop looks for one rename instead of comparing
    // the whole list.
    for (const ShellNotification& n : watcher.Received())
        if (n.event == SHCNE_RENAMEITEM) announced = true;
    EXPECT_TRUE(announced);
}

// Every row asks for the name "new", and only the scripted answer differs. An answer of "q1.txt",
// the file's present name, means nothing was renamed and counts as cancelled. An answer of "x/y"
// holds a slash and cannot be a name, so the rename still succeeds and the item gets the name that
// was asked for.
TEST_F(Rename, WhatTheCompanionAnswersDecidesTheOutcome) {
    const struct {
        const char* what;
        // Points at the fixture's own wrapper, so the table borrows the item and the fixture still
        // frees it.
        unique_pidl* item;
        std::wstring answer;
        HRESULT expected;
        std::wstring newName;   // empty: no new item
    } cases[] = {
        {"a folder", &sub, Ok(L"new"), S_OK, L"new"},
        {"the user kept the file the name belonged to", &file, Ok(L"q1.txt"), HRESULT_FROM_WIN32(ERROR_CANCELLED), L""},
        {"a refusal", &file, kRefused, HRESULT_FROM_WIN32(ERROR_CANCELLED), L""},
        {"an answer that is no name", &file, Ok(L"x/y"), S_OK, L"new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new companion for each row, so that the count of one request at the end of the loop
        // covers this row alone.
        FakeCompanion companion;
        companion.Script(FakeReply::Answer(c.answer));
        // Gives OK to a message box that a row may raise; a modal box nobody answers would hold up
        // the run. Whether one appeared is not checked here.
        MessageBoxAnswerer answerer(IDOK);
        PITEMID_CHILD renamed = nullptr;
        EXPECT_EQ(docs->SetNameOf(nullptr, reinterpret_cast<PCUITEMID_CHILD>(c.item->get()), L"new", SHGDN_INFOLDER,
                                  &renamed),
                  c.expected);
        unique_pidl owned(reinterpret_cast<LPITEMIDLIST>(renamed));
        // A null item stands for an empty name and never reaches NameOf, so one comparison covers
        // both the rows with a new item and those without.
        EXPECT_EQ(owned ? NameOf(owned.get()) : L"", c.newName);
        EXPECT_EQ(companion.Requests().size(), 1u);
    }
}

// There are three kinds of row. Names or items the user may not rename end as cancelled, with a
// message. Missing or foreign arguments are a caller's mistake and give E_INVALIDARG in silence.
// The unchanged name is a success that still hands back an item, though no request is needed for
// it.
TEST_F(Rename, RefusedBeforeAnythingIsSent) {
    unique_pidl otherBucket = MakeBucket(L"photos");
    const struct {
        const char* what;
        S3NSEFolder* folder;
        LPCITEMIDLIST item;
        const wchar_t* name;
        HRESULT expected;
        // Whether the user gets a message box; the loop expects exactly one box or none.
        bool told;
    } cases[] = {
        {"a bucket", root.get(), otherBucket.get(), L"other", HRESULT_FROM_WIN32(ERROR_CANCELLED), true},
        {"a slash", docs.get(), file.get(), L"a/b", HRESULT_FROM_WIN32(ERROR_CANCELLED), true},
        {"an empty name", docs.get(), file.get(), L"", HRESULT_FROM_WIN32(ERROR_CANCELLED), true},
        {"no name", docs.get(), file.get(), nullptr, E_INVALIDARG, false},
        {"no item", docs.get(), nullptr, L"x", E_INVALIDARG, false},
        {"a foreign item", docs.get(), reinterpret_cast<LPCITEMIDLIST>(rootBytes.data()), L"x", E_INVALIDARG, false},
        {"the same name", docs.get(), file.get(), L"q1.txt", S_OK, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Nothing is scripted, because no row may get as far as a request. The empty list at the
        // end of the loop proves it.
        FakeCompanion companion;
        MessageBoxAnswerer answerer(IDOK, L"Rename");
        PITEMID_CHILD renamed = nullptr;
        EXPECT_EQ(c.folder->SetNameOf(nullptr, reinterpret_cast<PCUITEMID_CHILD>(c.item), c.name, SHGDN_INFOLDER,
                                      &renamed),
                  c.expected);
        unique_pidl owned(reinterpret_cast<LPITEMIDLIST>(renamed));
        // An item must come back exactly when the result is S_OK, so a failing row that left one
        // in the out parameter is caught too.
        EXPECT_EQ(owned != nullptr, c.expected == S_OK);
        EXPECT_EQ(answerer.Answered().size(), c.told ? 1u : 0u);
        EXPECT_TRUE(companion.Requests().empty());
    }
}

TEST_F(Rename, AttributesOfferRenamingForFilesAndFoldersButNotBuckets) {
    const struct {
        S3NSEFolder* folder;
        LPCITEMIDLIST item;
        bool renamable;
    } cases[] = {{docs.get(), file.get(), true}, {docs.get(), sub.get(), true}, {root.get(), bucketItem.get(), false}};
    for (const auto& c : cases) {
        // Goes in as the question and comes out as the answer: the folder clears the bit when the
        // item cannot be renamed. It is set anew for each row, since the call changes it.
        SFGAOF attributes = SFGAO_CANRENAME;
        PCUITEMID_CHILD items[] = {reinterpret_cast<PCUITEMID_CHILD>(c.item)};
        ASSERT_EQ(c.folder->GetAttributesOf(1, items, &attributes), S_OK);
        EXPECT_EQ((attributes & SFGAO_CANRENAME) != 0, c.renamable) << NameOf(c.item).size();
    }
}

// ---- the clipboard -------------------------------------------------------------------------

namespace {

// Adds OLE to the rename fixture, as the OLE clipboard functions need it initialised on the
// calling thread.
class Clipboard : public Rename {
protected:
    void SetUp() override {
        Rename::SetUp();
        // Tests for any success code, because OleInitialize returns S_FALSE on a thread that was
        // already initialised. That call counts as well and is balanced by OleUninitialize in
        // TearDown.
        ASSERT_EQ(OleInitialize(nullptr) >= 0, true);
    }
    void TearDown() override {
        // Empties the clipboard while OLE is still running, so that a data object left there is
        // released before OleUninitialize and before the base fixture is torn down.
        OleSetClipboard(nullptr);
        OleUninitialize();
        Rename::TearDown();
    }
    // Reads the preferred drop effect, a DWORD in global memory, from whatever the clipboard
    // offers. Zero means there is no data object or it lacks this format.
    static DWORD ClipboardEffect() {
        com_ptr<IDataObject> data;
        if (FAILED(OleGetClipboard(data.put())) || !data) return 0;
        FORMATETC f{static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CFSTR_PREFERREDDROPEFFECT)), nullptr,
                    DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM m{};
        if (FAILED(data->GetData(&f, &m))) return 0;
        // The value is copied out while the block is locked; after ReleaseStgMedium the memory may
        // be gone.
        const DWORD effect = *static_cast<DWORD*>(GlobalLock(m.hGlobal));
        GlobalUnlock(m.hGlobal);
        ReleaseStgMedium(&m);
        return effect;
    }
};

}  // namespace

TEST_F(Clipboard, CopyAndCutOfferTheItemsWithTheirEffectAndPasteCopiesOrMoves) {
    const struct {
        bool cut;
        DWORD effect;
        const wchar_t* command;
        // A cut can be pasted once, as the items have left their old place, so the clipboard no
        // longer offers them. A copy stays there and can be pasted again.
        bool emptiedAfter;
    } cases[] = {
        {false, DROPEFFECT_COPY | DROPEFFECT_LINK, L"S3ToS3", false},
        {true, DROPEFFECT_MOVE, L"S3Move", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cut ? "cut" : "copy");
        LPCITEMIDLIST selection[] = {file.get(), sub.get()};
        ASSERT_EQ(docs->_CopyToClipboard(nullptr, selection, 2, c.cut), S_OK);
        EXPECT_TRUE(IsClipboardFormatAvailable(Module().m_cfNSEDragDrop));
        EXPECT_TRUE(IsClipboardFormatAvailable(CF_HDROP));
        EXPECT_EQ(ClipboardEffect(), c.effect);

        // Pasted into the bucket (from its own folder object): one request for both items.
        FakeCompanion companion;
        companion.Script(FakeReply::Answer(Ok(L"done")));
        // The items come from docs and the target is the folder object's own location, hence the
        // CurrentDir /$/bk/ in the request and the full docs paths of both items.
        ASSERT_EQ(bucket->_Paste(nullptr, nullptr), S_OK);
        // _Paste hands the transfer to a background thread and returns, so the requests may be
        // read only after both waits.
        EXPECT_TRUE(WaitForBackgroundWork(20000));
        ASSERT_TRUE(companion.WaitForExchanges(1));
        EXPECT_EQ(companion.Requests(),
                  std::vector<std::wstring>{std::wstring(L"<TarvenNSE><Command>") + c.command +
                                            L"</Command><Details><Loc>PC</Loc><CurrentDir>/$/bk/</CurrentDir></Details>"
                                            L"<Details><Loc>S3</Loc><Name>/$/bk/docs/q1.txt</Name></Details>"
                                            L"<Details><Loc>S3</Loc><Name>/$/bk/docs/old</Name></Details></TarvenNSE>"});
        // Nothing was downloaded for a paste inside the account.
        EXPECT_EQ(IsClipboardFormatAvailable(Module().m_cfNSEDragDrop) == FALSE, c.emptiedAfter);
    }
}

TEST_F(Clipboard, PasteTakesPCFilesAsAnUploadAndRefusesTheRoot) {
    // A PC file list on the clipboard, as a PC folder's Copy leaves it.
    const std::wstring path = L"C:\\windows\\win.ini";
    // The header, the path and two more units: one ends the path and one ends the list. Here that
    // is 20 + (18 + 2) * 2 = 60 bytes.
    const size_t bytes = sizeof(DROPFILES) + (path.size() + 2) * sizeof(wchar_t);
    // SetClipboardData wants movable memory. The zero fill supplies both terminators, so only the
    // path's own characters are copied below.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    auto* drop = static_cast<DROPFILES*>(GlobalLock(block));
    // The offset in bytes from the start of the block to the first path, which follows the header
    // directly. fWide tells the reader that the paths are UTF-16.
    drop->pFiles = sizeof(DROPFILES);
    drop->fWide = TRUE;
    std::memcpy(reinterpret_cast<BYTE*>(drop) + sizeof(DROPFILES), path.c_str(), path.size() * sizeof(wchar_t));
    GlobalUnlock(block);
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    // Once this succeeds the system owns the block, which is why nothing here frees it.
    ASSERT_TRUE(SetClipboardData(CF_HDROP, block));
    CloseClipboard();

    FakeCompanion companion;
    companion.Script(FakeReply::Answer(Ok(L"done")));
    ASSERT_EQ(docs->_Paste(nullptr, nullptr), S_OK);
    EXPECT_TRUE(WaitForBackgroundWork(20000));
    ASSERT_TRUE(companion.WaitForExchanges(1));
    EXPECT_EQ(companion.Requests(),
              std::vector<std::wstring>{L"<TarvenNSE><Command>PCToS3</Command><Details><Loc>PC</Loc><Folder></Folder>"
                                        L"<Name>C:\\windows\\win.ini</Name></Details><Details><Loc>S3</Loc>"
                                        L"<CurrentDir>/$/bk/docs/</CurrentDir></Details></TarvenNSE>"});

    // Nothing but buckets lives at the root.
    MessageBoxAnswerer answerer(IDOK, L"Paste");
    // Refusing the root still returns S_OK: the message box tells the user, and the request count
    // stays at the one from the upload above.
    EXPECT_EQ(root->_Paste(nullptr, nullptr), S_OK);
    EXPECT_EQ(answerer.Answered().size(), 1u);
    EXPECT_EQ(companion.Requests().size(), 1u);

    // An empty clipboard pastes nothing.
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    CloseClipboard();
    EXPECT_EQ(docs->_Paste(nullptr, nullptr), S_FALSE);
}
