// The view reads its folder in the background: rows show as pages come, a view closed meanwhile
// stops the listing, and a folder shown before comes back at once and is brought up to date.
#include "view/ViewFixture.h"

#include "link/Background.h"

namespace tarven::test {

namespace {

// Handles this thread's messages until `done` holds; false after 10 s.
template <class Condition>
bool PumpUntil(Condition done) {
    const ULONGLONG until = GetTickCount64() + 10000;
    while (!done()) {
        if (GetTickCount64() >= until) return false;
        Pump();
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return true;
}

class BackgroundListing : public ViewTest {
protected:
    // Creates the view window without waiting for its listing.
    HWND Open(IShellView* view, TestShellBrowser* browser) {
        FOLDERSETTINGS settings{FVM_DETAILS, 0};
        RECT area = browser->ViewRect();
        HWND window = nullptr;
        EXPECT_EQ(view->CreateViewWindow(nullptr, &settings, browser, &area, &window), S_OK);
        return window;
    }
    // The bucket's listing in two pages, the second held until the gate opens.
    void TwoPages(const FakeGate& gate, const std::wstring& first, const std::wstring& second) {
        companion.SetResponder([gate, first, second](const std::wstring& request) {
            if (request == ListRequest(L"/$/bk/", 0)) return FakeReply::Answer(Listing(first, 1));
            if (request == ListRequest(L"/$/bk/", 1)) {
                FakeReply reply = FakeReply::Answer(Listing(second));
                reply.After(gate);
                return reply;
            }
            return FakeReply::Answer(Listing(L""));
        });
    }
};

}  // namespace

TEST_F(BackgroundListing, RowsShowPageByPageAndTheSelectionSurvivesTheRestAndTheSort) {
    FakeGate gate;
    TwoPages(gate, Entry(L"m.txt", L"2", L"1") + Entry(L"k", L"1"), Entry(L"a.txt", L"2", L"2") + Entry(L"b", L"1"));
    auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
    auto view = ViewOf(bucket.get());
    Open(view.get(), browser.get());
    HWND list = Object(view.get())->ListWindow();

    // The first page is there while the second is still being read, in the order it came.
    ASSERT_TRUE(PumpUntil([&] { return Names(list).size() == 2; }));
    EXPECT_EQ(Names(list), (std::vector<std::wstring>{L"m.txt", L"k"}));
    EXPECT_TRUE(Object(view.get())->IsListing());
    Select(list, {0});

    gate.Open();
    ASSERT_TRUE(WaitUntilListed(view.get()));
    EXPECT_EQ(Names(list), (std::vector<std::wstring>{L"b", L"k", L"a.txt", L"m.txt"}));
    EXPECT_EQ(NamesWith(list, LVNI_SELECTED), std::vector<std::wstring>{L"m.txt"});
    EXPECT_EQ(view->DestroyViewWindow(), S_OK);
}

TEST_F(BackgroundListing, AViewClosedDuringItsListingStopsItAndIsNeverTouchedAgain) {
    FakeGate never;
    TwoPages(never, Entry(L"m.txt", L"2", L"1"), Entry(L"a.txt", L"2", L"2"));
    {
        auto browser = TestShellBrowser::Make(BrowserFlavour::WineLike);
        auto view = ViewOf(bucket.get());
        Open(view.get(), browser.get());
        ASSERT_TRUE(PumpUntil([&] { return companion.Requests().size() == 2; }));
        EXPECT_EQ(view->DestroyViewWindow(), S_OK);
    }
    // The held page is given up at once: nothing of the extension runs on, nothing is kept.
    EXPECT_TRUE(WaitForBackgroundWork(5000));
    Pump();
    EXPECT_EQ(Module().LockCount(), baseLocks + 2);
    std::vector<unique_pidl> kept;
    EXPECT_FALSE(KeptListings::Instance().Find(L"bk", kept)) << "a listing cut short is not kept";
}

TEST_F(BackgroundListing, AFolderShownBeforeComesBackAtOnceAndIsUpdatedInPlace) {
    {
        auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
        auto view = ViewOf(bucket.get());
        Host(view.get(), browser.get());
        EXPECT_EQ(view->DestroyViewWindow(), S_OK);
    }
    const size_t before = companion.Requests().size();
    FakeGate gate;
    TwoPages(gate, Entry(L"b.txt", L"2", L"5") + Entry(L"zeta", L"1"), Entry(L"alpha", L"1") + Entry(L"new.txt", L"2", L"1"));
    auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
    auto view = ViewOf(bucket.get());
    Open(view.get(), browser.get());
    HWND list = Object(view.get())->ListWindow();
    // Before any answer: the rows of the last listing, sorted.
    EXPECT_EQ(Names(list), (std::vector<std::wstring>{L"alpha", L"zeta", L"A.txt", L"b.txt"}));
    Select(list, {1});
    ASSERT_TRUE(PumpUntil([&] { return companion.Requests().size() == before + 2; }));
    EXPECT_EQ(Names(list).size(), 4u) << "the shown rows stay until the new listing is whole";

    gate.Open();
    ASSERT_TRUE(WaitUntilListed(view.get()));
    EXPECT_EQ(Names(list), (std::vector<std::wstring>{L"alpha", L"zeta", L"b.txt", L"new.txt"}));
    EXPECT_EQ(NamesWith(list, LVNI_SELECTED), std::vector<std::wstring>{L"zeta"});
    EXPECT_EQ(view->DestroyViewWindow(), S_OK);
}

}  // namespace tarven::test
