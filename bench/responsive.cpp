// How long a thread playing Explorer's window thread goes without answering its messages while
// the extension works on it: a second thread sends a window of that thread WM_NULL with
// SendMessageTimeout every 20 ms (SMTO_NORMAL, 60 s allowed) and records the longest time from a
// send to its answer and the longest time between two answers. Every sub-command prints one
// JSON line per measurement (see BenchCommon.h); "silence_ms" is the longest time between
// answers, "answer_ms" the longest from a send to its answer, "silence_at_ms" when the longest
// silence began, counted from the start of the timed work.
//
//   bench_responsive view BUCKET N          a view of the bucket against the running companion:
//                                             its first rows, its whole listing, a second view of
//                                             the same folder (its kept listing), and the
//                                             companion's own time to a bare List of page 0
//   bench_responsive view BUCKET N nobare   the same without the bare List first
//   bench_responsive firstpage BUCKET       the bare List of page 0 alone
//   bench_responsive enum BUCKET N          EnumObjects and Next to the end on the window thread
//   bench_responsive upload LOCALFILE BUCKET  a drop of the file (CF_HDROP) onto the bucket, then
//                                             the wait until the upload is done
//   bench_responsive download BUCKET/KEY    the drag-out download (DownloadToTemp)
//   bench_responsive copy FROMBUCKET TOBUCKET a drop of every item of FROMBUCKET (the extension's
//                                             own data object) onto TOBUCKET
//   bench_responsive delete BUCKET N        _DoDelete of every item of the bucket, the question
//                                             answered OK
//   bench_responsive hung N                 a view against a companion of this program's own that
//                                             accepts and never answers, until the listing's
//                                             time-out (ListingTimeoutSeconds, set by bench/run)
#include "BenchCommon.h"
#include "StagedDownload.h"

#include "folder/S3NSEFolder.h"
#include "link/Background.h"
#include "link/PipeClient.h"
#include "link/Requests.h"
#include "protocol/Guids.h"
#include "module/S3Module.h"
#include "pidl/PidlManager.h"
#include "support/FakeCompanion.h"
#include "support/FakeDataObject.h"
#include "support/MessageBoxAnswerer.h"
#include "support/TestShellBrowser.h"
#include "transfer/StagingFolder.h"
#include "support/TestSupport.h"
#include "transfer/S3DataObject.h"
#include "view/S3ShellView.h"
#include "view/ViewListing.h"

#include <commctrl.h>
#include <ole2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace tarven;
using namespace tarven::bench;
using namespace tarven::test;

namespace {

constexpr DWORD kPingEveryMs = 20;
constexpr UINT kAnswerAllowedMs = 60000;

void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Sends WM_NULL to `target` every 20 ms from a thread of its own, from construction to Stop().
class Pinger {
public:
    explicit Pinger(HWND target) : m_target(target), m_start(NowMs()) {
        m_done.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        m_doneHandle = m_done.get();
        m_thread = std::thread([this] { Run(); });
    }
    ~Pinger() { Stop(); }
    // Counts from now: the silence's start is given relative to it.
    void Restart() { m_start = NowMs(); }
    // Ends the pings. Serves this thread's messages meanwhile: a send in flight waits for this
    // thread, and a plain join would hold both until the send's time-out.
    void Stop() {
        if (!m_thread.joinable()) return;
        m_stop = true;
        for (;;) {
            Pump();
            if (MsgWaitForMultipleObjects(1, &m_doneHandle, FALSE, 50, QS_ALLINPUT) == WAIT_OBJECT_0) break;
        }
        m_thread.join();
    }
    std::string Figures() const {
        char text[256];
        std::snprintf(text, sizeof text,
                      "\"silence_ms\": %.3f, \"answer_ms\": %.3f, \"silence_at_ms\": %.1f, \"pings\": %ld, \"failed\": %ld",
                      m_silence.load(), m_answer.load(), m_silenceAt.load(), m_pings.load(), m_failed.load());
        return text;
    }
    double Silence() const { return m_silence.load(); }

private:
    void Run() {
        double lastAnswer = NowMs();
        double next = lastAnswer;
        while (!m_stop) {
            const double sent = NowMs();
            DWORD_PTR result = 0;
            const LRESULT ok = SendMessageTimeoutW(m_target, WM_NULL, 0, 0, SMTO_NORMAL, kAnswerAllowedMs, &result);
            const double answered = NowMs();
            ++m_pings;
            if (!ok) ++m_failed;
            // Answers before the timed work began say nothing about it.
            if (sent >= m_start) {
                m_answer = std::max(m_answer.load(), answered - sent);
                const double from = std::max(lastAnswer, m_start.load());
                if (answered - from > m_silence) {
                    m_silence = answered - from;
                    m_silenceAt = from - m_start;
                }
            }
            lastAnswer = answered;
            next = std::max(next + kPingEveryMs, answered);
            const double wait = next - NowMs();
            if (wait > 0) Sleep(static_cast<DWORD>(wait));
        }
        SetEvent(m_doneHandle);
    }

    const HWND m_target;
    std::atomic<double> m_start;
    std::atomic<bool> m_stop{false};
    std::atomic<double> m_silence{0}, m_answer{0}, m_silenceAt{0};
    std::atomic<long> m_pings{0}, m_failed{0};
    unique_handle m_done;
    HANDLE m_doneHandle = nullptr;
    std::thread m_thread;
};

// Serves this thread's messages until `done` says so; false after `ms`.
bool PumpUntil(const std::function<bool()>& done, DWORD ms = 600000) {
    const double until = NowMs() + ms;
    for (;;) {
        Pump();
        if (done()) return true;
        if (NowMs() >= until) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
}

// A plain window of this thread, for the figures that have no view: what the pinger sends to.
HWND ThreadWindow() {
    return CreateWindowExW(0, L"STATIC", L"bench", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

std::vector<BYTE> RootBytes() {
    std::vector<BYTE> item = {0x14, 0x00, 0x1F, 0x50};
    const BYTE* clsid = reinterpret_cast<const BYTE*>(&CLSID_TarvenFolder);
    item.insert(item.end(), clsid, clsid + sizeof(CLSID));
    return MakeList({item});
}

struct Folders {
    std::vector<BYTE> rootBytes = RootBytes();
    com_ptr<S3NSEFolder> root;
    com_ptr<IShellFolder> bucket;
    unique_pidl bucketItem;
};

bool OpenBucket(Folders& folders, const std::wstring& name) {
    S3NSEFolder* raw = nullptr;
    if (FAILED(S3NSEFolder::Create(&raw))) return false;
    folders.root = com_ptr<S3NSEFolder>::copy(raw);
    folders.root->Initialize(reinterpret_cast<PCIDLIST_ABSOLUTE>(folders.rootBytes.data()));
    ItemRecord record;
    record.Name = name;
    record.Folder = L"3";
    folders.bucketItem.reset(CPidlManager().Create(record));
    return folders.bucketItem &&
           SUCCEEDED(folders.root->BindToObject(reinterpret_cast<PCUIDLIST_RELATIVE>(folders.bucketItem.get()), nullptr,
                                                IID_IShellFolder, folders.bucket.put_void()));
}

long long Enumerate(IShellFolder* folder, std::vector<unique_pidl>* held) {
    com_ptr<IEnumIDList> items;
    if (folder->EnumObjects(nullptr, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, items.put()) != S_OK || !items) return -1;
    long long count = 0;
    PITEMID_CHILD batch[128];
    for (;;) {
        ULONG fetched = 0;
        const HRESULT hr = items->Next(128, batch, &fetched);
        for (ULONG i = 0; i < fetched; ++i) {
            if (held) held->emplace_back(reinterpret_cast<LPITEMIDLIST>(batch[i]));
            else CoTaskMemFree(batch[i]);
        }
        count += fetched;
        if (hr != S_OK) break;
    }
    return count;
}

std::string Count(const char* name, long long value) { return "\"" + std::string(name) + "\": " + std::to_string(value); }
std::string Ms(const char* name, double value) {
    char text[96];
    std::snprintf(text, sizeof text, "\"%s\": %.3f", name, value);
    return text;
}

int ShownRows(S3ShellView* view) { return static_cast<int>(SendMessageW(view->ListWindow(), LVM_GETITEMCOUNT, 0, 0)); }

struct ViewRun {
    double created = 0;     // CreateViewWindow returned
    double firstRows = -1;  // the list first had rows
    double allRows = -1;    // the list first had every row
    double listed = 0;      // the listing was over (rows in and sorted)
    int shown = 0;
    std::string pings;
    double silence = 0;
};

// A view of the bucket hosted the way bench_view_fill hosts it, pinged from CreateViewWindow
// until its listing is over. Times from the call of CreateViewWindow.
ViewRun ShowView(Folders& folders, TestShellBrowser* browser, long long n) {
    ViewRun run;
    com_ptr<IShellView> view;
    folders.bucket->CreateViewObject(nullptr, IID_IShellView, view.put_void());
    auto* ours = static_cast<S3ShellView*>(view.get());
    FOLDERSETTINGS settings{FVM_DETAILS, 0};
    RECT area = browser->ViewRect();
    HWND window = nullptr;
    // The browser's window is this thread's, as Explorer's frame is its window thread's.
    Pinger pinger(browser->Frame());
    const double start = NowMs();
    pinger.Restart();
    view->CreateViewWindow(nullptr, &settings, browser, &area, &window);
    run.created = NowMs() - start;
    const auto look = [&] {
        const int rows = ShownRows(ours);
        const double now = NowMs() - start;
        if (rows > 0 && run.firstRows < 0) run.firstRows = now;
        if (rows >= n && run.allRows < 0) run.allRows = now;
    };
    look();
    PumpUntil([&] {
        look();
        return !ours->IsListing();
    });
    run.listed = NowMs() - start;
    look();
    // A little longer: whatever the end of the listing left for the thread is in the figure.
    PumpUntil([] { return false; }, 200);
    pinger.Stop();
    run.shown = ShownRows(ours);
    run.pings = pinger.Figures();
    run.silence = pinger.Silence();
    view->DestroyViewWindow();
    return run;
}

// The companion's own time to its first page: a bare List of page 0 (the directory store walks
// and sorts the whole folder before answering; the S3 store answers after S3's first page).
int FirstPage(const std::wstring& bucket) {
    std::wstring answer;
    const double start = NowMs();
    const HRESULT hr = RunExchange(BuildListRequest(bucket, 0).c_str(), answer);
    Report("companion_first_page", 0, {NowMs() - start}, Count("hr", hr));
    return FAILED(hr) ? 1 : 0;
}

// withBare: the companion's first page is measured first, in this run (the directory store reads
// the folder again for every listing; the S3 store would keep it, so bench/run measures it there
// on a companion of its own).
int View(const std::wstring& bucket, long long n, bool withBare) {
    Folders folders;
    if (!OpenBucket(folders, bucket)) return 2;
    auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
    if (withBare && FirstPage(bucket) != 0) return 2;
    KeptListings::Instance().Clear();
    const ViewRun cold = ShowView(folders, browser.get(), n);
    const ViewRun kept = ShowView(folders, browser.get(), n);
    Report("view_first_rows", n, {cold.firstRows}, Ms("created", cold.created) + ", " + Ms("listed", cold.listed) +
                                                       ", " + Count("items", cold.shown));
    Report("view_listing", n, {cold.silence}, cold.pings + ", " + Ms("listed", cold.listed) + ", " + Count("items", cold.shown));
    Report("view_kept", n, {kept.allRows}, Ms("created", kept.created) + ", " + Ms("listed", kept.listed) + ", " +
                                               Count("items", kept.shown));
    Report("view_kept_listing", n, {kept.silence}, kept.pings + ", " + Ms("listed", kept.listed));
    return cold.shown == n && kept.shown == n ? 0 : 1;
}

int Enum(const std::wstring& bucket, long long n) {
    Folders folders;
    if (!OpenBucket(folders, bucket)) return 2;
    HWND window = ThreadWindow();
    Pinger pinger(window);
    const double start = NowMs();
    pinger.Restart();
    const long long seen = Enumerate(folders.bucket.get(), nullptr);
    const double took = NowMs() - start;
    pinger.Stop();
    Report("enum_listing", n, {pinger.Silence()}, pinger.Figures() + ", " + Ms("took", took) + ", " + Count("items", seen));
    DestroyWindow(window);
    return seen == n ? 0 : 1;
}

// Drops `data` onto the bucket's folder the way Explorer hands a drop to it, then serves the
// thread's messages until the work the drop started is over.
int DropOnto(const char* probe, const std::wstring& bucket, IDataObject* data, DWORD keys) {
    Folders folders;
    if (!OpenBucket(folders, bucket)) return 2;
    HWND window = ThreadWindow();
    com_ptr<IDropTarget> target;
    if (FAILED(folders.bucket->CreateViewObject(window, IID_IDropTarget, target.put_void()))) return 2;
    DWORD effect = DROPEFFECT_COPY;
    if (FAILED(target->DragEnter(data, keys, POINTL{}, &effect)) || effect == DROPEFFECT_NONE) return 3;
    Pinger pinger(window);
    const double start = NowMs();
    pinger.Restart();
    effect = DROPEFFECT_COPY;
    const HRESULT hr = target->Drop(data, keys, POINTL{}, &effect);
    const double returned = NowMs() - start;
    const bool done = WaitForBackgroundWork(600000);
    const double took = NowMs() - start;
    pinger.Stop();
    Report(probe, 0, {pinger.Silence()}, pinger.Figures() + ", " + Ms("drop_returned", returned) + ", " +
                                             Ms("took", took) + ", " + Count("hr", hr) + ", " + Count("done", done));
    DestroyWindow(window);
    return SUCCEEDED(hr) && done ? 0 : 1;
}

int Upload(const std::wstring& localFile, const std::wstring& bucket) {
    auto data = FakeDataObject::Make();
    data->Offer(CF_HDROP, DropFilesBlock({localFile}));
    return DropOnto("drop_upload", bucket, data.get(), MK_LBUTTON);
}

int Copy(const std::wstring& from, const std::wstring& to) {
    Folders source;
    if (!OpenBucket(source, from)) return 2;
    std::vector<unique_pidl> items;
    if (Enumerate(source.bucket.get(), &items) <= 0) return 2;
    std::vector<PCUITEMID_CHILD> selection;
    for (const unique_pidl& item : items) selection.push_back(reinterpret_cast<PCUITEMID_CHILD>(item.get()));
    com_ptr<IDataObject> data;
    if (FAILED(source.bucket->GetUIObjectOf(nullptr, static_cast<UINT>(selection.size()), selection.data(),
                                            IID_IDataObject, nullptr, data.put_void())))
        return 2;
    return DropOnto("drop_copy", to, data.get(), MK_LBUTTON);
}

int Download(const std::wstring& remotePath) {
    HWND window = ThreadWindow();
    Pinger pinger(window);
    bool ok = false;
    double took = 0;
    const long long bytes = StagedDownload(remotePath, [&](const TransferRecord& record) {
        const double start = NowMs();
        pinger.Restart();
        ok = DownloadToTemp({record});
        took = NowMs() - start;
        pinger.Stop();
    });
    Report("download", 0, {pinger.Silence()},
           pinger.Figures() + ", " + Ms("took", took) + ", " + Count("ok", ok) + ", " + Count("bytes", bytes));
    DestroyWindow(window);
    return ok ? 0 : 1;
}

int Delete(const std::wstring& bucket, long long n) {
    Folders folders;
    if (!OpenBucket(folders, bucket)) return 2;
    std::vector<unique_pidl> items;
    const long long seen = Enumerate(folders.bucket.get(), &items);
    if (seen != n) return 2;
    std::vector<LPCITEMIDLIST> selection;
    for (const unique_pidl& item : items) selection.push_back(item.get());
    HWND window = ThreadWindow();
    auto* folder = static_cast<S3NSEFolder*>(folders.bucket.get());
    HRESULT hr = E_FAIL;
    double asked = 0, returned = 0, took = 0;
    bool done = false;
    {
        // The question is answered as a user would: the message box found and OK pressed.
        MessageBoxAnswerer answerer(IDOK);
        Pinger pinger(window);
        const double start = NowMs();
        pinger.Restart();
        hr = folder->_DoDelete(window, selection.data(), static_cast<UINT>(selection.size()));
        returned = NowMs() - start;
        done = WaitForBackgroundWork(600000);
        took = NowMs() - start;
        pinger.Stop();
        asked = static_cast<double>(answerer.Answered().size());
        Report("delete", n, {pinger.Silence()}, pinger.Figures() + ", " + Ms("returned", returned) + ", " +
                                                   Ms("took", took) + ", " + Count("hr", hr) + ", " +
                                                   Count("boxes", static_cast<long long>(asked)) + ", " +
                                                   Count("done", done));
    }
    DestroyWindow(window);
    return SUCCEEDED(hr) && done ? 0 : 1;
}

// A companion that takes every connection and its request and never answers: the view's listing
// waits until its time-out.
int Hung(long long n) {
    FakeGate never;
    FakeCompanion companion(4);
    companion.SetResponder([&never](const std::wstring&) {
        return FakeReply::Answer(L"<ListBucketResult><Contents><More>0</More></Contents></ListBucketResult>").After(never);
    });
    // Should the failed listing ask or tell anything, it is answered and counted.
    MessageBoxAnswerer answerer(IDOK);
    Folders folders;
    if (!OpenBucket(folders, L"hung")) return 2;
    auto browser = TestShellBrowser::Make(BrowserFlavour::Full);
    KeptListings::Instance().Clear();
    const ViewRun run = ShowView(folders, browser.get(), n);
    Report("hung_listing", n, {run.silence}, run.pings + ", " + Ms("listed", run.listed) + ", " +
                                                 Count("timeout_ms", ListingTimeoutMs()) + ", " + Count("items", run.shown) +
                                                 ", " + Count("boxes", static_cast<long long>(answerer.Answered().size())));
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Explorer's window threads are single-threaded apartments with OLE (drag and drop).
    OleInitialize(nullptr);
    EnsureModule();
    Module().CreateImageLists();
    const std::wstring command = argc > 1 ? argv[1] : L"";
    int rc = 2;
    if (command == L"view" && (argc == 4 || (argc == 5 && std::wstring(argv[4]) == L"nobare")))
        rc = View(argv[2], ToInt(argv[3]), argc == 4);
    else if (command == L"firstpage" && argc == 3) rc = FirstPage(argv[2]);
    else if (command == L"enum" && argc == 4) rc = Enum(argv[2], ToInt(argv[3]));
    else if (command == L"upload" && argc == 4) rc = Upload(argv[2], argv[3]);
    else if (command == L"download" && argc == 3) rc = Download(argv[2]);
    else if (command == L"copy" && argc == 4) rc = Copy(argv[2], argv[3]);
    else if (command == L"delete" && argc == 4) rc = Delete(argv[2], ToInt(argv[3]));
    else if (command == L"hung" && argc == 3) rc = Hung(ToInt(argv[2]));
    else std::fprintf(stderr, "usage: bench_responsive view|enum|upload|download|copy|delete|hung ...\n");
    Module().m_pidlRoot.reset();
    return rc;
}
