// The extension's side of the benchmarks: the real folder objects, the real link to a running
// companion. Each sub-command prints one JSON line per measurement (see BenchCommon.h).
//   bench_nse ready                     waits for the companion to answer
//   bench_nse listing BUCKET N REPS [DIR] EnumObjects to the end against the bare pipe+XmlLite loop
//                                         and a FindFirstFileW walk of the store's folder DIR
//   bench_nse memory BUCKET N             peak memory while the folder's identifiers are held
//   bench_nse open BUCKET N REPS LOCALFILE first open, a change through the product, second open
//   bench_nse upload LOCALFILE BUCKET     one upload through the extension's command
//   bench_nse download BUCKET/KEY         one download through the extension's drag-out path
//   bench_nse copyfile FROM TO            CopyFileW, the reference for the directory store
//   bench_nse openfile BUCKET KEY         the file opened as the view opens it on activation, twice:
//                                         each time until its program's window is up; then the
//                                         S3Open request alone for the kept copy
//   bench_nse launch LOCALFILE            the same program started on a local file (ShellExecuteEx)
#include "BenchCommon.h"
#include "StagedDownload.h"

#include "folder/S3NSEFolder.h"
#include "link/CommandExchange.h"
#include "link/PipeClient.h"
#include "link/Requests.h"
#include "protocol/Guids.h"
#include "module/S3Module.h"
#include "pidl/PidlManager.h"
#include "transfer/S3DataObject.h"
#include "transfer/StagingFolder.h"

#include <psapi.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

using namespace tarven;
using namespace tarven::bench;

namespace {

// The absolute identifier of "Tarven S3" as Explorer hands it to the first folder: one item of
// the Desktop's own kind (0x1F) carrying the folder's class id.
std::vector<BYTE> RootBytes() {
    std::vector<BYTE> list(4 + sizeof(CLSID) + 2, 0);
    const BYTE head[4] = {0x14, 0x00, 0x1F, 0x50};
    std::memcpy(list.data(), head, sizeof head);
    std::memcpy(list.data() + sizeof head, &CLSID_TarvenFolder, sizeof(CLSID));
    return list;
}

struct Folders {
    std::vector<BYTE> rootBytes = RootBytes();
    com_ptr<S3NSEFolder> root;
    com_ptr<IShellFolder> bucket;
};

bool OpenBucket(Folders& folders, const std::wstring& name) {
    if (!Module().Malloc()) Module().ModuleInit(nullptr, 0, GetModuleHandleW(nullptr));
    S3NSEFolder* raw = nullptr;
    if (FAILED(S3NSEFolder::Create(&raw))) return false;
    folders.root = com_ptr<S3NSEFolder>::copy(raw);
    folders.root->Initialize(reinterpret_cast<PCIDLIST_ABSOLUTE>(folders.rootBytes.data()));
    ItemRecord record;
    record.Name = name;
    record.Folder = L"3";
    unique_pidl item(CPidlManager().Create(record));
    return item && SUCCEEDED(folders.root->BindToObject(reinterpret_cast<PCUIDLIST_RELATIVE>(item.get()), nullptr,
                                                         IID_IShellFolder, folders.bucket.put_void()));
}

// Opens the folder the way a view does: EnumObjects with folders and files, Next in batches to the
// end. The identifiers are kept in `held` when given (a view keeps them), else freed at once.
long long Enumerate(IShellFolder* folder, std::vector<unique_pidl>* held, size_t* heldBytes = nullptr) {
    com_ptr<IEnumIDList> items;
    if (folder->EnumObjects(nullptr, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, items.put()) != S_OK || !items) return -1;
    long long count = 0;
    PITEMID_CHILD batch[128];
    for (;;) {
        ULONG fetched = 0;
        const HRESULT hr = items->Next(128, batch, &fetched);
        for (ULONG i = 0; i < fetched; ++i) {
            if (heldBytes) *heldBytes += ILGetSize(reinterpret_cast<LPCITEMIDLIST>(batch[i]));
            if (held) held->emplace_back(reinterpret_cast<LPITEMIDLIST>(batch[i]));
            else CoTaskMemFree(batch[i]);
        }
        count += fetched;
        if (hr != S_OK) break;
    }
    return count;
}

std::string Count(const char* name, long long value) {
    return "\"" + std::string(name) + "\": " + std::to_string(value);
}

int Listing(const std::wstring& bucket, long long n, int reps, const std::wstring& localDir) {
    Folders folders;
    if (!OpenBucket(folders, bucket)) return 2;
    std::vector<double> ours, bare, walk;
    long long seenOurs = 0, seenBare = 0;
    size_t walked = 0;
    // One pass of each first, untimed: the companion's and Wine's first-touch costs are not ours.
    Enumerate(folders.bucket.get(), nullptr);
    BareListing(bucket);
    if (!localDir.empty()) WalkDirectory(localDir);
    for (int rep = 0; rep < reps; ++rep) {
        double start = NowMs();
        seenOurs = Enumerate(folders.bucket.get(), nullptr);
        ours.push_back(NowMs() - start);
        start = NowMs();
        seenBare = BareListing(bucket);
        bare.push_back(NowMs() - start);
        if (!localDir.empty()) {
            start = NowMs();
            walked = WalkDirectory(localDir);
            walk.push_back(NowMs() - start);
        }
    }
    Report("enum", n, ours, Count("items", seenOurs));
    Report("bare", n, bare, Count("items", seenBare));
    if (!localDir.empty()) Report("findfirst", n, walk, Count("items", static_cast<long long>(walked)));
    return seenOurs == n ? 0 : 1;
}

// Process memory as Wine reports it: PeakWorkingSetSize is the resident high-water mark.
SIZE_T PeakResident() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters.PeakWorkingSetSize;
}
SIZE_T Resident() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters.WorkingSetSize;
}

int Memory(const std::wstring& bucket, long long n) {
    Folders folders;
    if (!OpenBucket(folders, bucket)) return 2;
    // Wine's and the module's own start-up are resident before the folder is opened.
    const SIZE_T before = Resident();
    const SIZE_T peakBefore = PeakResident();
    std::vector<unique_pidl> held;
    held.reserve(static_cast<size_t>(n));
    size_t bytes = 0;
    const long long seen = Enumerate(folders.bucket.get(), &held, &bytes);
    const SIZE_T peak = PeakResident();
    const SIZE_T after = Resident();
    std::string extra = Count("items", seen) + ", " + Count("id_bytes", static_cast<long long>(bytes)) + ", " +
                        Count("before", static_cast<long long>(before)) + ", " +
                        Count("peak_before", static_cast<long long>(peakBefore)) + ", " +
                        Count("peak", static_cast<long long>(peak)) + ", " +
                        Count("after", static_cast<long long>(after));
    Report("memory", n, {}, extra);
    return seen == n ? 0 : 1;
}

HRESULT Upload(const std::wstring& localFile, const std::wstring& bucket) {
    // The request a drop of files onto the bucket sends.
    CommandRequest request;
    request.Id = CmdPCToS3;
    request.CurrentDir = bucket;
    ItemRecord item;
    item.Name = localFile;
    request.Items.push_back(item);
    CommandOutcome outcome;
    const HRESULT hr = SendCommand(request, outcome);
    return FAILED(hr) ? hr : outcome.accepted ? S_OK : E_FAIL;
}

int Open(const std::wstring& bucket, long long n, int reps, const std::wstring& changeFile) {
    Folders folders;
    if (!OpenBucket(folders, bucket)) return 2;
    std::vector<double> first, second, again, bare;
    long long seen = 0;
    for (int rep = 0; rep < reps; ++rep) {
        double start = NowMs();
        seen = Enumerate(folders.bucket.get(), nullptr);
        if (rep == 0) first.push_back(NowMs() - start);
        // A change through the product, then the folder opened again soon after.
        if (FAILED(Upload(changeFile, bucket))) return 3;
        start = NowMs();
        seen = Enumerate(folders.bucket.get(), nullptr);
        second.push_back(NowMs() - start);
        // Once more with nothing changed: what a kept listing costs.
        start = NowMs();
        seen = Enumerate(folders.bucket.get(), nullptr);
        again.push_back(NowMs() - start);
        // The bare pipe + XmlLite loop on the same kept pages: the floor under the two above.
        start = NowMs();
        BareListing(bucket);
        bare.push_back(NowMs() - start);
    }
    Report("open_first", n, first, Count("items", seen));
    Report("open_second", n, second, Count("items", seen));
    Report("open_again", n, again, Count("items", seen));
    Report("open_bare", n, bare, Count("items", seen));
    return 0;
}

int TimedUpload(const std::wstring& localFile, const std::wstring& bucket) {
    if (!Module().Malloc()) Module().ModuleInit(nullptr, 0, GetModuleHandleW(nullptr));
    const double start = NowMs();
    const HRESULT hr = Upload(localFile, bucket);
    Report("upload", 0, {NowMs() - start}, Count("hr", hr));
    return FAILED(hr) ? 1 : 0;
}

int TimedDownload(const std::wstring& remotePath) {
    if (!Module().Malloc()) Module().ModuleInit(nullptr, 0, GetModuleHandleW(nullptr));
    bool ok = false;
    double took = 0;
    const long long bytes = StagedDownload(remotePath, [&](const TransferRecord& record) {
        const double start = NowMs();
        ok = DownloadToTemp({record});
        took = NowMs() - start;
    });
    Report("download", 0, {took}, Count("ok", ok) + ", " + Count("bytes", bytes));
    return ok ? 0 : 1;
}

int TimedCopy(const std::wstring& from, const std::wstring& to) {
    const double start = NowMs();
    const bool ok = CopyFileW(from.c_str(), to.c_str(), FALSE) != FALSE;
    Report("copyfile", 0, {NowMs() - start}, Count("ok", ok));
    return ok ? 0 : 1;
}

// ---- opening files ----------------------------------------------------------------------------
// bench_viewer.exe, the program bench/run registers for the type of the objects opened, sets
// kViewerShown once its window is up and ends when kViewerEnd is set, setting kViewerGone.
constexpr wchar_t kViewerShown[] = L"Local\\TarvenBenchViewerShown";
constexpr wchar_t kViewerEnd[] = L"Local\\TarvenBenchViewerEnd";
constexpr wchar_t kViewerGone[] = L"Local\\TarvenBenchViewerGone";

struct ViewerEvents {
    HANDLE shown = CreateEventW(nullptr, FALSE, FALSE, kViewerShown);
    HANDLE end = CreateEventW(nullptr, FALSE, FALSE, kViewerEnd);
    HANDLE gone = CreateEventW(nullptr, FALSE, FALSE, kViewerGone);
    ~ViewerEvents() {
        CloseHandle(shown);
        CloseHandle(end);
        CloseHandle(gone);
    }
};

// Waits for the event, serving this thread's messages meanwhile (it plays Explorer's window thread).
bool WaitServing(HANDLE event, DWORD timeoutMs) {
    const double deadline = NowMs() + timeoutMs;
    for (;;) {
        const double left = deadline - NowMs();
        if (left <= 0) return false;
        const DWORD rc = MsgWaitForMultipleObjects(1, &event, FALSE, static_cast<DWORD>(left), QS_ALLINPUT);
        if (rc == WAIT_OBJECT_0) return true;
        if (rc != WAIT_OBJECT_0 + 1) return false;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

// Ends the viewer that is up and waits until it has gone.
void EndViewer(ViewerEvents& events) {
    SetEvent(events.end);
    WaitServing(events.gone, 20000);
}

// The item named key in the bucket, as the view holds it (from the folder's own enumeration).
unique_pidl FindItem(IShellFolder* folder, const std::wstring& key) {
    com_ptr<IEnumIDList> items;
    if (folder->EnumObjects(nullptr, SHCONTF_NONFOLDERS, items.put()) != S_OK || !items) return {};
    CPidlManager pidls;
    PITEMID_CHILD item = nullptr;
    ULONG fetched = 0;
    while (items->Next(1, &item, &fetched) == S_OK && fetched == 1) {
        unique_pidl held(reinterpret_cast<LPITEMIDLIST>(item));
        wchar_t name[MAX_PATH] = {};
        if (SUCCEEDED(pidls.GetItemName(held.get(), name, MAX_PATH)) && key == name) return held;
    }
    return {};
}

int OpenFile(const std::wstring& bucket, const std::wstring& key) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    Folders folders;
    if (!OpenBucket(folders, bucket)) return 2;
    unique_pidl item = FindItem(folders.bucket.get(), key);
    if (!item) return 3;
    // The view's window: the owner of what the open shows.
    HWND window = CreateWindowW(L"STATIC", L"bench", WS_OVERLAPPED, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
    ViewerEvents events;
    std::vector<double> times;
    for (int round = 0; round < 2; ++round) {
        // What the view does when an item is activated (a double click, Enter).
        const double start = NowMs();
        com_ptr<IContextMenu> menu;
        LPCITEMIDLIST selection[] = {item.get()};
        HRESULT hr = folders.bucket->GetUIObjectOf(window, 1, reinterpret_cast<PCUITEMID_CHILD_ARRAY>(selection),
                                                   IID_IContextMenu, nullptr, menu.put_void());
        if (FAILED(hr) || !menu) return 4;
        CMINVOKECOMMANDINFO invoke{};
        invoke.cbSize = sizeof invoke;
        invoke.hwnd = window;
        invoke.lpVerb = "open";
        invoke.nShow = SW_SHOWNORMAL;
        hr = menu->InvokeCommand(&invoke);
        if (FAILED(hr)) return 5;
        if (!WaitServing(events.shown, 600000)) return 6;
        times.push_back(NowMs() - start);
        EndViewer(events);
    }
    // The companion's part of a second open on its own: the request the open sends, answered
    // from the kept copy (a HEAD to S3, the copy's path), without the program.
    CommandRequest request;
    request.Id = CmdS3Open;
    request.CurrentDir = L"/$/" + bucket + L"/";
    ItemRecord record;
    record.Name = request.CurrentDir + key;
    request.Items.push_back(record);
    std::vector<double> requests;
    for (int i = 0; i < 5; ++i) {
        CommandOutcome outcome;
        const double start = NowMs();
        if (FAILED(SendCommand(request, outcome)) || !outcome.accepted || outcome.value.empty()) return 7;
        requests.push_back(NowMs() - start);
    }
    Report("openfile_first", 0, {times[0]});
    Report("openfile_second", 0, {times[1]});
    Report("openfile_request", 0, requests);
    DestroyWindow(window);
    return 0;
}

int Launch(const std::wstring& localFile) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    ViewerEvents events;
    // As the extension starts the program on its copy.
    const double start = NowMs();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = localFile.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) return 3;
    if (!WaitServing(events.shown, 60000)) return 4;
    Report("launch", 0, {NowMs() - start});
    EndViewer(events);
    return 0;
}

// Waits until a companion answers a listing of the root.
int Ready() {
    const double deadline = NowMs() + 30000;
    while (NowMs() < deadline) {
        std::wstring answer;
        if (SUCCEEDED(RunExchange(BuildListRequest(kS3RootMarker, 0).c_str(), answer))) {
            Report("ready", 0, {});
            return 0;
        }
        Sleep(100);
    }
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"ready") return Ready();
    if (command == L"listing" && (argc == 5 || argc == 6))
        return Listing(argv[2], ToInt(argv[3]), ToInt(argv[4]), argc == 6 ? argv[5] : L"");
    if (command == L"memory" && argc == 4) return Memory(argv[2], ToInt(argv[3]));
    if (command == L"open" && argc == 6) return Open(argv[2], ToInt(argv[3]), ToInt(argv[4]), argv[5]);
    if (command == L"upload" && argc == 4) return TimedUpload(argv[2], argv[3]);
    if (command == L"download" && argc == 3) return TimedDownload(argv[2]);
    if (command == L"copyfile" && argc == 4) return TimedCopy(argv[2], argv[3]);
    if (command == L"openfile" && argc == 4) return OpenFile(argv[2], argv[3]);
    if (command == L"launch" && argc == 3) return Launch(argv[2]);
    std::fprintf(stderr, "usage: bench_nse listing|memory|open|upload|download|copyfile|openfile|launch ...\n");
    return 2;
}
