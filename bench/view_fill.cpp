// How long the view takes to show a large folder: a fake companion answers a listing of N
// entries in pages of 1000 (the companion's page size), and the view is hosted in a test shell
// browser. Timed: the enumeration alone (the folder's listing exchanges), the window's creation
// with its fill and sort, and a refresh; then the view's own share apart from the listing: a
// window over a folder whose enumeration hands out identifiers listed beforehand (its fill and
// sort by name), and a header click (a sort by Size and one back by Name). Linear filling shows
// as a per-entry time that stays put from 10,000 to 100,000 entries, the one sort apart.
//
//   bench_view_fill.exe [N ...]        (default 10000 100000)
//   bench_view_fill.exe fill N REPS      one JSON line per measurement, for bench/run
#include "BenchCommon.h"
#include "folder/S3NSEFolder.h"
#include "module/Guids.h"
#include "module/S3Module.h"
#include "pidl/PidlManager.h"
#include "support/FakeCompanion.h"
#include "support/TestShellBrowser.h"
#include "support/TestSupport.h"
#include "view/S3ShellView.h"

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

// Hands out copies of identifiers listed beforehand, one per Next, as the folder's own
// enumerator hands out the ones it made.
class PrelistedEnum final : public IEnumIDList {
public:
    explicit PrelistedEnum(const std::vector<unique_pidl>& items) : m_items(items) {}
    IFACEMETHODIMP QueryInterface(REFIID riid, void** ppv) noexcept override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IEnumIDList)) return E_NOINTERFACE;
        *ppv = static_cast<IEnumIDList*>(this);
        AddRef();
        return S_OK;
    }
    IFACEMETHODIMP_(ULONG) AddRef() noexcept override { return ++m_refs; }
    IFACEMETHODIMP_(ULONG) Release() noexcept override {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    IFACEMETHODIMP Next(ULONG count, PITEMID_CHILD* items, ULONG* fetched) noexcept override {
        ULONG given = 0;
        while (given < count && m_next < m_items.size()) {
            const ITEMIDLIST* item = m_items[m_next++].get();
            const UINT bytes = ILGetSize(item);
            auto* copy = static_cast<PITEMID_CHILD>(CoTaskMemAlloc(bytes));
            if (!copy) break;
            std::memcpy(copy, item, bytes);
            items[given++] = copy;
        }
        if (fetched) *fetched = given;
        return given == count ? S_OK : S_FALSE;
    }
    IFACEMETHODIMP Skip(ULONG) noexcept override { return E_NOTIMPL; }
    IFACEMETHODIMP Reset() noexcept override {
        m_next = 0;
        return S_OK;
    }
    IFACEMETHODIMP Clone(IEnumIDList**) noexcept override { return E_NOTIMPL; }

private:
    ULONG m_refs = 1;
    const std::vector<unique_pidl>& m_items;
    size_t m_next = 0;
};

// The bucket as the view sees it, except that its enumeration is already done: everything else
// (CompareIDs above all, and the drop target) is the real folder's.
class PrelistedFolder final : public IShellFolder {
public:
    PrelistedFolder(IShellFolder* inner, const std::vector<unique_pidl>& items) : m_inner(inner), m_items(items) {}
    IFACEMETHODIMP QueryInterface(REFIID riid, void** ppv) noexcept override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IShellFolder)) return E_NOINTERFACE;
        *ppv = static_cast<IShellFolder*>(this);
        AddRef();
        return S_OK;
    }
    IFACEMETHODIMP_(ULONG) AddRef() noexcept override { return ++m_refs; }
    IFACEMETHODIMP_(ULONG) Release() noexcept override { return --m_refs; }   // lives on the stack
    IFACEMETHODIMP ParseDisplayName(HWND w, IBindCtx* b, LPWSTR n, ULONG* e, PIDLIST_RELATIVE* p, ULONG* a) noexcept override {
        return m_inner->ParseDisplayName(w, b, n, e, p, a);
    }
    IFACEMETHODIMP EnumObjects(HWND, SHCONTF, IEnumIDList** out) noexcept override {
        *out = new (std::nothrow) PrelistedEnum(m_items);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    IFACEMETHODIMP BindToObject(PCUIDLIST_RELATIVE p, IBindCtx* b, REFIID r, void** v) noexcept override {
        return m_inner->BindToObject(p, b, r, v);
    }
    IFACEMETHODIMP BindToStorage(PCUIDLIST_RELATIVE p, IBindCtx* b, REFIID r, void** v) noexcept override {
        return m_inner->BindToStorage(p, b, r, v);
    }
    IFACEMETHODIMP CompareIDs(LPARAM l, PCUIDLIST_RELATIVE a, PCUIDLIST_RELATIVE b) noexcept override {
        return m_inner->CompareIDs(l, a, b);
    }
    IFACEMETHODIMP CreateViewObject(HWND w, REFIID r, void** v) noexcept override {
        return m_inner->CreateViewObject(w, r, v);
    }
    IFACEMETHODIMP GetAttributesOf(UINT c, PCUITEMID_CHILD_ARRAY a, SFGAOF* f) noexcept override {
        return m_inner->GetAttributesOf(c, a, f);
    }
    IFACEMETHODIMP GetUIObjectOf(HWND w, UINT c, PCUITEMID_CHILD_ARRAY a, REFIID r, UINT* x, void** v) noexcept override {
        return m_inner->GetUIObjectOf(w, c, a, r, x, v);
    }
    IFACEMETHODIMP GetDisplayNameOf(PCUITEMID_CHILD p, SHGDNF f, STRRET* n) noexcept override {
        return m_inner->GetDisplayNameOf(p, f, n);
    }
    IFACEMETHODIMP SetNameOf(HWND w, PCUITEMID_CHILD p, LPCWSTR n, SHGDNF f, PITEMID_CHILD* o) noexcept override {
        return m_inner->SetNameOf(w, p, n, f, o);
    }

private:
    ULONG m_refs = 1;
    IShellFolder* m_inner;
    const std::vector<unique_pidl>& m_items;
};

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
        start = clock::now();
        view->CreateViewWindow(nullptr, &settings, browser.get(), &area, &window);
        const double create = Seconds(clock::now() - start);
        HWND list = static_cast<S3ShellView*>(view.get())->ListWindow();
        shown = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));

        start = clock::now();
        view->Refresh();
        const double refresh = Seconds(clock::now() - start);

        start = clock::now();
        view->DestroyViewWindow();
        destroy = Seconds(clock::now() - start);
        if (rep == 0) continue;
        creates.push_back(create * 1000.0);
        refreshes.push_back(refresh * 1000.0);
    }
    // The view's own share: the same window over the entries listed above, and header clicks.
    PrelistedFolder prelisted(bucket.get(), listed);
    std::vector<double> fills, sorts;
    int filled = 0;
    for (int rep = 0; rep <= reps; ++rep) {
        S3ShellView* raw = nullptr;
        S3ShellView::Create(&raw);
        view = com_ptr<IShellView>::copy(raw);
        raw->_Init(&prelisted, reinterpret_cast<LPCITEMIDLIST>(bucketItem.get()));
        FOLDERSETTINGS settings{FVM_DETAILS, 0};
        RECT area = browser->ViewRect();
        HWND window = nullptr;
        start = clock::now();
        view->CreateViewWindow(nullptr, &settings, browser.get(), &area, &window);
        const double fill = Seconds(clock::now() - start);
        filled = static_cast<int>(SendMessageW(raw->ListWindow(), LVM_GETITEMCOUNT, 0, 0));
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
