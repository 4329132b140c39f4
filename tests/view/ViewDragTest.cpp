// Dragging entries out of the view. DoDragDrop itself follows the real mouse, which a test
// program has not got: with no button held the drag ends at its first step as a cancel, which is
// enough to see what the drag was started with and what happens after it.
#include "view/ViewFixture.h"

#include "link/Background.h"
#include "support/MessageBoxAnswerer.h"
#include "support/TraceCatcher.h"
#include "protocol/Staging.h"

using namespace tarven;
using namespace tarven::test;

namespace {

LRESULT BeginDrag(HWND window, int index) {
    NMLISTVIEW notify{};
    notify.hdr.code = LVN_BEGINDRAG;
    notify.hdr.idFrom = kViewListId;
    notify.iItem = index;
    return SendMessageW(window, WM_NOTIFY, kViewListId, reinterpret_cast<LPARAM>(&notify));
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Whether any selection's folder in the user's staging folder holds an entry of this name.
bool StagedAnywhere(const std::wstring& name) {
    const std::wstring root = StagingDirectory();
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((root + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    bool seen = false;
    do {
        const std::wstring folder = found.cFileName;
        if (folder != L"." && folder != L".." && Exists(root + folder + L"\\" + name)) seen = true;
    } while (!seen && FindNextFileW(search, &found));
    FindClose(search);
    return seen;
}

}  // namespace

TEST_F(ViewTest, DragStartsWithTheSelectionInListOrderAndRefreshesAfterwards) {
    auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
    auto other = TestShellBrowser::Make(BrowserFlavour::WineLike);
    auto view = ViewOf(bucket.get());
    auto second = ViewOf(bucket.get());
    HWND window = Host(view.get(), browser.get());
    Host(second.get(), other.get());
    HWND list = Object(view.get())->ListWindow();
    ASSERT_TRUE(companion.WaitForExchanges(2));
    const size_t listed = companion.Requests().size();
    MessageBoxAnswerer boxes;

    // Nothing selected: no drag and no refresh.
    Select(list, {});
    EXPECT_EQ(BeginDrag(window, 0), static_cast<LRESULT>(E_FAIL));
    EXPECT_EQ(companion.Requests().size(), listed);

    // Two files and a folder: the data object is made of the three; the drag ends (cancelled
    // here), its placeholders go with the data object, and every view re-lists.
    TraceCatcher traces;
    Select(list, {3, 1, 2});   // b.txt, zeta, A.txt
    EXPECT_EQ(BeginDrag(window, 1), S_OK);
    ASSERT_TRUE(WaitUntilListed(view.get()));
    ASSERT_TRUE(WaitUntilListed(second.get()));
    EXPECT_TRUE(WaitForBackgroundWork(20000));
    for (const wchar_t* name : {L"A.txt", L"b.txt", L"zeta"}) EXPECT_FALSE(StagedAnywhere(name)) << name;
    size_t formats = 0;
    for (const auto& text : traces.Texts())
        if (text.find(L"S3DataObject::_Init") != std::wstring::npos) ++formats;
    EXPECT_EQ(formats, 2u) << "the private identifier format and the file list";
    const std::vector<std::wstring> all = companion.Requests();
    EXPECT_EQ(std::vector<std::wstring>(all.begin() + static_cast<long>(listed), all.end()),
              (std::vector<std::wstring>{ListRequest(L"/$/bk/"), ListRequest(L"/$/bk/")}))
        << "no download for a cancelled drag; this view, then the other";
    EXPECT_TRUE(boxes.Answered().empty());

    EXPECT_EQ(second->DestroyViewWindow(), S_OK);
    EXPECT_EQ(view->DestroyViewWindow(), S_OK);
}
