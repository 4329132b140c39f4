// How long the view takes to show a large folder: a fake companion answers a listing of N
// entries in pages of 1000 (the companion's page size), and the view is hosted in a test shell
// browser. Timed: the enumeration alone (the folder's listing exchanges), the window's creation
// with its fill and sort, and a refresh. Linear filling shows as a per-entry time that stays put
// from 10,000 to 100,000 entries, the one sort apart.
//
//   bench_view_fill.exe [N ...]        (default 10000 100000)
#include "folder/S3NSEFolder.h"
#include "module/Guids.h"
#include "module/S3Module.h"
#include "pidl/PidlManager.h"
#include "support/FakeCompanion.h"
#include "support/TestShellBrowser.h"
#include "support/TestSupport.h"
#include "view/S3ShellView.h"

#include <commctrl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tarven;
using namespace tarven::test;

namespace {

constexpr int kPageSize = 1000;

// The companion's limits: at most 1000 entries a page, and every answer below 8000 UTF-16 units
// (Wine's XmlLite fails on larger documents), so a page holds what fits.
constexpr size_t kMaxAnswerUnits = 8000;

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
    const std::wstring tailLongest = L"<More>999999</More></Contents></ListBucketResult>";
    std::vector<std::wstring> bodies;
    std::wstring body;
    int inPage = 0;
    for (int i = 0; i < entries; ++i) {
        std::wstring entry = EntryText(i);
        if (inPage > 0 && (inPage == kPageSize || head.size() + body.size() + entry.size() + tailLongest.size() >= kMaxAnswerUnits)) {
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

void Run(int entries) {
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
    // The enumeration alone: the listing exchanges and the identifiers.
    auto start = clock::now();
    {
        com_ptr<IEnumIDList> enumerator;
        const HRESULT hr = bucket->EnumObjects(nullptr, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, enumerator.put());
        if (FAILED(hr)) std::printf("EnumObjects failed: 0x%08lx\n", static_cast<unsigned long>(hr));
        PITEMID_CHILD child = nullptr;
        ULONG fetched = 0;
        while (enumerator && enumerator->Next(1, &child, &fetched) == S_OK) CoTaskMemFree(child);
    }
    const double enumeration = Seconds(clock::now() - start);

    auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
    com_ptr<IShellView> view;
    bucket->CreateViewObject(nullptr, IID_IShellView, view.put_void());
    FOLDERSETTINGS settings{FVM_DETAILS, 0};
    RECT area = browser->ViewRect();
    HWND window = nullptr;
    start = clock::now();
    view->CreateViewWindow(nullptr, &settings, browser.get(), &area, &window);
    const double create = Seconds(clock::now() - start);
    HWND list = static_cast<S3ShellView*>(view.get())->ListWindow();
    const int shown = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));

    start = clock::now();
    view->Refresh();
    const double refresh = Seconds(clock::now() - start);

    start = clock::now();
    view->DestroyViewWindow();
    const double destroy = Seconds(clock::now() - start);

    std::printf("%7d entries in %zu pages (%d shown): enumeration %.3f s, window with fill and sort %.3f s (%.1f us/entry), "
                "refresh %.3f s (%.1f us/entry), destroy %.3f s\n",
                entries, pages.size(), shown, enumeration, create, 1e6 * create / std::max(entries, 1), refresh,
                1e6 * refresh / std::max(entries, 1), destroy);
    std::fflush(stdout);
    view.reset();
    bucket.reset();
    root.reset();
    Module().m_pidlRoot.reset();
}

}  // namespace

int main(int argc, char** argv) {
    EnsureModule();
    Module().CreateImageLists();
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {10000, 100000};
    for (int entries : sizes) Run(entries);
    return 0;
}
