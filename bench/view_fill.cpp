// How long the view takes to show a large folder: a fake companion answers a listing of N
// entries in pages of 1000 (the companion's page size), and the view is hosted in a test shell
// browser. Timed: the enumeration alone (the folder's listing exchanges), the window's creation
// with its fill and sort (from CreateViewWindow until the view's listing, read on a thread of its
// own, is over: the last row in and sorted), and a refresh until it is over; then the view's own
// share apart from the listing: a window over the folder's kept listing (CreateViewWindow fills
// the kept rows and sorts them by name at once), and a header click (a sort by Size and one back
// by Name). Linear filling shows as a per-entry time that stays put from 10,000 to 100,000
// entries, the one sort apart.
//
//   bench_view_fill.exe [N ...]        (default 10000 100000)
//   bench_view_fill.exe fill N REPS      one JSON line per measurement, for bench/run
#include "BenchCommon.h"
#include "folder/S3NSEFolder.h"
#include "protocol/Guids.h"
#include "module/S3Module.h"
#include "pidl/PidlManager.h"
#include "support/FakeCompanion.h"
#include "support/TestShellBrowser.h"
#include "support/TestSupport.h"
#include "view/S3ShellView.h"
#include "view/ViewListing.h"

#include <commctrl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

using namespace tarven;
using namespace tarven::test;

namespace {

constexpr int kPageSize = 1000;   // the companion's page size

std::wstring EntryText(int i) {
    // One folder in ten, the rest files; names in no particular order.
    const unsigned scrambled = static_cast<unsigned>(i) * 2654435761u;
    const bool folder = i % 10 == 0;
    return L"<Entry><Name>item" + std::to_wstring(scrambled) + (folder ? L"" : L".dat") + L"</Name><Size>" +
           std::to_wstring(folder ? 0 : scrambled % 100000) + L"</Size><Folder>" + (folder ? L"1" : L"2") +
           L"</Folder><LastModified>2024-01-01</LastModified><ETag>e</ETag></Entry>";
}

std::vector<std::wstring> MakePages(int entries) {
    const std::wstring head = L"<ListBucketResult><Contents>";
    std::vector<std::wstring> bodies;
    std::wstring body;
    int inPage = 0;
    for (int i = 0; i < entries; ++i) {
        std::wstring entry = EntryText(i);
        // Pages as the companion makes them: up to 1000 entries each.
        if (inPage == kPageSize) {
            bodies.push_back(std::move(body));
            body.clear();
            inPage = 0;
        }
        body += entry;
        ++inPage;
    }
    bodies.push_back(std::move(body));
    std::vector<std::wstring> pages;
    for (size_t page = 0; page < bodies.size(); ++page) {
        const size_t more = page + 1 < bodies.size() ? page + 1 : 0;
        pages.push_back(head + bodies[page] + L"<More>" + std::to_wstring(more) + L"</More></Contents></ListBucketResult>");
    }
    return pages;
}

int PageOf(const std::wstring& request) {
    const size_t at = request.find(L"<More>");
    return at == std::wstring::npos ? 0 : std::wcstol(request.c_str() + at + 6, nullptr, 10);
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The view lists its folder on a thread of its own and appends each page when its message
// arrives: serve this thread's messages until the listing is over (the last page in and the rows
// sorted), which is what a fill used to be inside CreateViewWindow.
void ListUntilDone(IShellView* view) {
    auto* ours = static_cast<S3ShellView*>(view);
    MSG msg;
    for (;;) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (!ours->IsListing()) return;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
}

void ClickHeader(HWND window, int column) {
    NMHEADERW notify{};
    notify.hdr.code = HDN_ITEMCLICKW;
    notify.iItem = column;
    notify.iButton = 0;
    SendMessageW(window, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&notify));
}

void Run(int entries, int reps) {
    const std::vector<std::wstring> pages = MakePages(entries);
    // Several instances, as the companion keeps: the next connection never waits for the last
    // one's instance to be made again.
    FakeCompanion companion(4);
    companion.SetResponder([&pages](const std::wstring& request) {
        const int page = PageOf(request);
        return FakeReply::Answer(page >= 0 && page < static_cast<int>(pages.size()) ? pages[static_cast<size_t>(page)]
                                                                                      : pages.back());
    });

    // The bucket "bk" under the root, as Explorer binds it.
    Module().m_pidlRoot.reset();
    std::vector<BYTE> rootItem = {0x14, 0x00, 0x1F, 0x50};
    const BYTE* clsid = reinterpret_cast<const BYTE*>(&CLSID_TarvenFolder);
    rootItem.insert(rootItem.end(), clsid, clsid + sizeof(CLSID));
    std::vector<BYTE> rootBytes = MakeList({rootItem});
    S3NSEFolder* raw = nullptr;
    S3NSEFolder::Create(&raw);
    com_ptr<S3NSEFolder> root = com_ptr<S3NSEFolder>::copy(raw);
    root->Initialize(reinterpret_cast<PCIDLIST_ABSOLUTE>(rootBytes.data()));
    ItemRecord record;
    record.Name = L"bk";
    record.Folder = L"3";
    unique_pidl bucketItem(CPidlManager().Create(record));
    com_ptr<IShellFolder> bucket;
    root->BindToObject(reinterpret_cast<PCUIDLIST_RELATIVE>(bucketItem.get()), nullptr, IID_IShellFolder,
                       bucket.put_void());

    using clock = std::chrono::steady_clock;
    // The enumeration alone: the listing exchanges and the identifiers, kept for the view's own
    // share below. A warm-up first, then the runs.
    std::vector<unique_pidl> listed;
    std::vector<double> enumerations;
    for (int rep = 0; rep <= reps; ++rep) {
        listed.clear();
        const auto start = clock::now();
        com_ptr<IEnumIDList> enumerator;
        const HRESULT hr = bucket->EnumObjects(nullptr, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, enumerator.put());
        if (FAILED(hr)) std::printf("EnumObjects failed: 0x%08lx\n", static_cast<unsigned long>(hr));
        PITEMID_CHILD child = nullptr;
        ULONG fetched = 0;
        while (enumerator && enumerator->Next(1, &child, &fetched) == S_OK)
            listed.emplace_back(reinterpret_cast<LPITEMIDLIST>(child));
        if (rep > 0) enumerations.push_back(Seconds(clock::now() - start) * 1000.0);
    }
    const double enumeration = Median(enumerations) / 1000.0;
    auto start = clock::now();

    auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
    std::vector<double> creates, refreshes;
    double destroy = 0;
    int shown = 0;
    com_ptr<IShellView> view;
    // The first window is a warm-up (image lists, class registration, the list control's code).
    for (int rep = 0; rep <= reps; ++rep) {
        view.reset();
        bucket->CreateViewObject(nullptr, IID_IShellView, view.put_void());
        FOLDERSETTINGS settings{FVM_DETAILS, 0};
        RECT area = browser->ViewRect();
        HWND window = nullptr;
        // Each window is a fresh one with nothing kept: the fill is the whole listing, read on
        // the view's own thread, until the last row is in and sorted.
        KeptListings::Instance().Clear();
        start = clock::now();
        view->CreateViewWindow(nullptr, &settings, browser.get(), &area, &window);
        ListUntilDone(view.get());
        const double create = Seconds(clock::now() - start);
        HWND list = static_cast<S3ShellView*>(view.get())->ListWindow();
        shown = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));

        // A refresh reads the folder again behind the rows shown, until it is done.
        start = clock::now();
        view->Refresh();
        ListUntilDone(view.get());
        const double refresh = Seconds(clock::now() - start);

        start = clock::now();
        view->DestroyViewWindow();
        destroy = Seconds(clock::now() - start);
        if (rep == 0) continue;
        creates.push_back(create * 1000.0);
        refreshes.push_back(refresh * 1000.0);
    }
    // The view's own share: a window over entries already listed. The last window above left
    // the folder's listing kept, and a view of a kept folder fills its rows from it and sorts
    // them inside CreateViewWindow (its reading of the folder again behind them is not timed);
    // then header clicks.
    std::vector<double> fills, sorts;
    int filled = 0;
    for (int rep = 0; rep <= reps; ++rep) {
        view.reset();
        bucket->CreateViewObject(nullptr, IID_IShellView, view.put_void());
        auto* raw = static_cast<S3ShellView*>(view.get());
        FOLDERSETTINGS settings{FVM_DETAILS, 0};
        RECT area = browser->ViewRect();
        HWND window = nullptr;
        start = clock::now();
        view->CreateViewWindow(nullptr, &settings, browser.get(), &area, &window);
        const double fill = Seconds(clock::now() - start);
        filled = static_cast<int>(SendMessageW(raw->ListWindow(), LVM_GETITEMCOUNT, 0, 0));
        ListUntilDone(view.get());
        start = clock::now();
        ClickHeader(window, 2);
        ClickHeader(window, 0);
        const double sort = Seconds(clock::now() - start) / 2;
        view->DestroyViewWindow();
        view.reset();
        if (rep == 0) continue;
        fills.push_back(fill * 1000.0);
        sorts.push_back(sort * 1000.0);
    }

    if (reps > 0) {
        const double create = Median(creates) / 1000.0;
        const double fill = Median(fills) / 1000.0;
        std::fprintf(stderr, "%7d entries in %zu pages (%d shown): enumeration %.3f s, window with fill and sort %.3f s "
                     "(%.1f us/entry), destroy %.3f s; fill and sort alone %.3f s (%.2f us/entry, %.3f of the "
                     "enumeration), a header sort %.3f s\n",
                     entries, pages.size(), shown, enumeration, create, 1e6 * create / std::max(entries, 1), destroy, fill,
                     1e6 * fill / std::max(entries, 1), enumeration > 0 ? fill / enumeration : 0.0, Median(sorts) / 1000.0);
        const std::string extra = "\"items\": " + std::to_string(shown);
        bench::Report("fill", entries, creates, extra);
        bench::Report("refresh", entries, refreshes, extra);
        bench::Report("enumeration", entries, enumerations, extra);
        bench::Report("fill_alone", entries, fills, "\"items\": " + std::to_string(filled));
        bench::Report("header_sort", entries, sorts, "\"items\": " + std::to_string(filled));
    }
    view.reset();
    bucket.reset();
    root.reset();
    Module().m_pidlRoot.reset();
}

}  // namespace

int main(int argc, char** argv) {
    EnsureModule();
    Module().CreateImageLists();
    if (argc == 4 && std::string(argv[1]) == "fill") {
        Run(std::atoi(argv[2]), std::max(1, std::atoi(argv[3])));
        return 0;
    }
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {10000, 100000};
    for (int entries : sizes) Run(entries, 1);
    return 0;
}
