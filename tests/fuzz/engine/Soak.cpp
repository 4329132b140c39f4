/*
 * Measures whether long use leaves anything behind, by taking process counts after a warm-up and
 * again at the end of a run. One soak opens a folder over and over in this process through the
 * loaded DLL; the other sends a mix of good, malformed, idle and abandoned requests to the
 * companion from several threads and counts the companion's resources instead. Both start the real
 * companion on a scratch store and take the bucket directory itself as the truth a listing is
 * compared with. Warm-up comes first so that one-time allocations fall before the first count, and
 * both counts are taken in the same state, or their difference would mean nothing.
 */
#include "Soak.h"

#include "Fuzz.h"
#include "SurfaceSupport.h"

#include "link/PipeClient.h"
#include "link/ResponseReader.h"
#include "module/Common.h"
#include "protocol/Guids.h"
#include "support/TestShellBrowser.h"

#include <psapi.h>
#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace tarven::fuzz {

namespace {

// A scratch store with one bucket of a folder and a few files, and the real companion on it.
class Companion {
public:
    // Leaves m_process null when the process cannot be started, which callers test through
    // Process(). The bucket ends up with 13 entries: docs and file0.txt to file11.txt, from 0 to
    // 1100 bytes long.
    Companion() : m_scratch(L"soak") {
        const std::wstring bucket = m_scratch.Path() + L"\\store\\bk";
        CreateDirectoryW((m_scratch.Path() + L"\\store").c_str(), nullptr);
        CreateDirectoryW(bucket.c_str(), nullptr);
        CreateDirectoryW((bucket + L"\\docs").c_str(), nullptr);
        for (int i = 0; i < 12; ++i) WriteText(bucket + L"\\file" + std::to_wstring(i) + L".txt", std::string(100 * i, 'x'));
        std::wstring line = L"\"" + ProgramDir() + L"\\TarvenCompanion.exe\" --store \"" + m_scratch.Path() +
                            L"\\store\" --settings \"" + m_scratch.Path() + L"\\companion.ini\" --read-timeout 500 --hidden";
        // The first member of STARTUPINFOW is its size, which CreateProcessW needs; the rest is
        // zeroed. The command line is passed as line.data() because CreateProcessW may write into
        // that buffer.
        STARTUPINFOW startup{sizeof startup};
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) return;
        CloseHandle(info.hThread);
        m_process = info.hProcess;
        // WaitNamedPipeW fails at once while no pipe of that name exists, so the Sleep sets the
        // pace: about 10 s in all (200 times 50 ms) before giving up. Giving up is not reported
        // here; it shows later as failed opens or exchanges.
        for (int i = 0; i < 200 && !WaitNamedPipeW(tarven::PipeName(), 100); ++i) Sleep(50);
    }
    ~Companion() {
        // The process is ended and waited for in the destructor's body, so it no longer uses the
        // store when m_scratch, a member, is destroyed afterwards.
        if (!m_process) return;
        TerminateProcess(m_process, 0);
        WaitForSingleObject(m_process, 5000);
        CloseHandle(m_process);
        Sleep(200);
    }
    HANDLE Process() const noexcept { return m_process; }
    std::set<std::wstring> BucketNames() const { return FolderNames(m_scratch.Path() + L"\\store\\bk"); }

private:
    ScratchDir m_scratch;
    HANDLE m_process = nullptr;
};

// Handles what is queued for this thread and returns as soon as the queue is empty, without
// waiting for more. A WM_QUIT is taken out like other messages and stops nothing.
void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

}  // namespace

namespace {

// Wine answers GetProcessHandleCount with 0: the handles are counted by asking for each
// handle value whether it is open (values are multiples of 4, handed out from the lowest).
DWORD CountHandles(HANDLE process) {
    DWORD count = 0;
    // This process can be asked about its own handles directly, which opens none. For another
    // process a handle has to be duplicated into this one to learn that it is open, and the copy
    // is closed at once so that counting does not itself add handles.
    const bool self = GetProcessId(process) == GetCurrentProcessId();
    for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
        const HANDLE h = reinterpret_cast<HANDLE>(value);
        if (self) {
            DWORD flags = 0;
            if (GetHandleInformation(h, &flags)) ++count;
        } else {
            HANDLE copy = nullptr;
            if (DuplicateHandle(process, h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
                ++count;
                CloseHandle(copy);
            } else if (GetLastError() == ERROR_NOT_SUPPORTED) {
                ++count;   // open, but of a kind that cannot be copied
            }
        }
    }
    return count;
}

// Wine answers GetGuiResources with 0 as well: USER objects are counted as the process's
// windows (top-level and children).
BOOL CALLBACK CountWindow(HWND window, LPARAM param) {
    // The pair carries the process id looked for and the running count, through the one LPARAM
    // that the enumeration passes along.
    auto* state = reinterpret_cast<std::pair<DWORD, DWORD>*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == state->first) {
        ++state->second;
        EnumChildWindows(window, CountWindow, param);
    }
    // FALSE would end the enumeration at this window.
    return TRUE;
}

}  // namespace

ProcessCounts CountsOf(HANDLE process) {
    ProcessCounts c;
    GetProcessHandleCount(process, &c.handles);
    // A live process has handles, so 0 means that the call gave no figure. The fallback is chosen
    // the same way for the first and the last count, which keeps the two comparable.
    if (c.handles == 0) c.handles = CountHandles(process);
    c.gdiObjects = GetGuiResources(process, GR_GDIOBJECTS);
    c.userObjects = GetGuiResources(process, GR_USEROBJECTS);
    if (c.userObjects == 0) {
        std::pair<DWORD, DWORD> state{GetProcessId(process), 0};
        EnumWindows(CountWindow, reinterpret_cast<LPARAM>(&state));
        c.userObjects = state.second;
    }
    PROCESS_MEMORY_COUNTERS_EX memory{};
    memory.cb = sizeof memory;
    // PagefileUsage is the committed private memory (Windows reports the same figure as
    // PrivateUsage, which Wine leaves at 0).
    if (GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory))
        c.privateBytes = memory.PrivateUsage ? memory.PrivateUsage : memory.PagefileUsage;
    return c;
}

OpenSoak SoakFolderOpens(int opens) {
    OpenSoak result;
    Companion companion;
    HMODULE dll = LoadLibraryW((ProgramDir() + L"\\TarvenNSE.dll").c_str());
    if (!dll || !companion.Process()) {
        result.failures = 1;
        result.firstFailure = dll ? "the companion did not start" : "TarvenNSE.dll did not load";
        return result;
    }
    using GetClassObject = HRESULT(__stdcall*)(REFCLSID, REFIID, void**);
    using CanUnloadNow = HRESULT(__stdcall*)();
    auto getClassObject = reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(dll, "DllGetClassObject")));
    auto canUnloadNow = reinterpret_cast<CanUnloadNow>(reinterpret_cast<void*>(GetProcAddress(dll, "DllCanUnloadNow")));

    Bytes root = ShellItem();
    // An ID list ends with an item of size zero, that is two zero bytes; without them a reader
    // would run past the end of the vector.
    root.insert(root.end(), {0, 0});
    ItemRecord bucketRecord;
    bucketRecord.Name = L"bk";
    bucketRecord.Folder = L"3";
    Bytes bucketItem = OwnItem(bucketRecord);
    bucketItem.insert(bucketItem.end(), {0, 0, 0});

    const auto begin = std::chrono::steady_clock::now();
    {
        // The browser is made before the first count and still exists at the last one, so it
        // weighs equally in both. The enclosing block releases it before the DLL is asked whether
        // it can unload.
        com_ptr<test::TestShellBrowser> browser = test::TestShellBrowser::Make(test::BrowserFlavour::Full);
        // With 60 opens the loop runs 80 times and counts from index 20 on; with 10 it runs 12
        // times and counts from index 2.
        const int warmUp = opens > 40 ? 20 : 2;
        for (int i = 0; i < opens + warmUp; ++i) {
            if (i == warmUp) result.before = CountsOf(GetCurrentProcess());
            std::string failed;
            // A lambda called on the spot, so that a failed step can leave this one open early
            // while its COM pointers are released before the next begins. The returns of void(...)
            // set the reason and leave in one expression.
            [&] {
                com_ptr<IClassFactory> factory;
                if (FAILED(getClassObject(CLSID_TarvenFolder, IID_IClassFactory, factory.put_void()))) return void(failed = "class object");
                com_ptr<IShellFolder> rootFolder;
                if (FAILED(factory->CreateInstance(nullptr, IID_IShellFolder, rootFolder.put_void()))) return void(failed = "create");
                com_ptr<IPersistFolder> persist;
                rootFolder->QueryInterface(IID_IPersistFolder, persist.put_void());
                // Without a registration in the prefix the install directory is not found (a
                // failure); the root is recorded all the same.
                if (!persist) return void(failed = "IPersistFolder");
                persist->Initialize(reinterpret_cast<PCIDLIST_ABSOLUTE>(root.data()));
                com_ptr<IShellFolder> bucket;
                if (FAILED(rootFolder->BindToObject(reinterpret_cast<PCUIDLIST_RELATIVE>(bucketItem.data()), nullptr,
                                                    IID_IShellFolder, bucket.put_void())))
                    return void(failed = "bind");
                com_ptr<IEnumIDList> items;
                // Compared with S_OK and not tested with FAILED: an enumeration without objects
                // may answer S_FALSE and give no enumerator, and the loop below would then call
                // through null.
                if (bucket->EnumObjects(nullptr, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, items.put()) != S_OK)
                    return void(failed = "enumerate");
                std::vector<LPITEMIDLIST> listed;
                for (LPITEMIDLIST item = nullptr; items->Next(1, &item, nullptr) == S_OK;) listed.push_back(item);
                // The directory is read anew for each open, and only the number of items is
                // compared, not their names.
                const size_t expected = companion.BucketNames().size();
                std::string step;
                if (listed.size() != expected) step = "the listing has " + std::to_string(listed.size()) + " items";
                {
                    com_ptr<IShellView> view;
                    if (FAILED(bucket->CreateViewObject(browser->Frame(), IID_IShellView, view.put_void()))) {
                        step = "view object";
                    } else {
                        FOLDERSETTINGS settings{FVM_DETAILS, 0};
                        RECT area = browser->ViewRect();
                        HWND window = nullptr;
                        if (FAILED(view->CreateViewWindow(nullptr, &settings, browser.get(), &area, &window)) || !window)
                            step = "view window";
                        Pump();
                        view->UIActivate(SVUIA_ACTIVATE_FOCUS);
                        Pump();
                        view->UIActivate(SVUIA_DEACTIVATE);
                        view->DestroyViewWindow();
                        Pump();
                    }
                }
                if (!listed.empty()) {
                    // Points into the last listed item without copying it, so the lists are freed
                    // only after the menu and the data object have been made and released.
                    auto child = reinterpret_cast<PCUITEMID_CHILD>(listed.back());
                    com_ptr<IContextMenu> menu;
                    if (SUCCEEDED(bucket->GetUIObjectOf(nullptr, 1, &child, IID_IContextMenu, nullptr, menu.put_void()))) {
                        HMENU popup = CreatePopupMenu();
                        if (FAILED(menu->QueryContextMenu(popup, 0, 1, 0x7FFF, CMF_NORMAL))) step = "context menu";
                        DestroyMenu(popup);
                    } else {
                        step = "context menu object";
                    }
                    com_ptr<IDataObject> data;
                    if (SUCCEEDED(bucket->GetUIObjectOf(nullptr, 1, &child, IID_IDataObject, nullptr, data.put_void()))) {
                        com_ptr<IEnumFORMATETC> formats;
                        if (FAILED(data->EnumFormatEtc(DATADIR_GET, formats.put()))) step = "formats";
                    } else {
                        step = "data object";
                    }
                }
                for (LPITEMIDLIST item : listed) CoTaskMemFree(item);
                // One open counts as one failure however many of its steps failed; a later failing
                // step replaces the text of an earlier one.
                failed = step;
            }();
            if (!failed.empty()) {
                ++result.failures;
                // The index includes the warm-up: after 20 warm-up opens, "open 25" is the sixth
                // measured one. Failures during the warm-up are counted too, while opens counts
                // only the measured ones, failed or not.
                if (result.firstFailure.empty()) result.firstFailure = "open " + std::to_string(i) + ": " + failed;
            }
            if (i >= warmUp) ++result.opens;
        }
        Pump();
        result.after = CountsOf(GetCurrentProcess());
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    CoFreeUnusedLibraries();
    // Asked once the block above has released the browser and the folder objects, and before
    // FreeLibrary, while the function pointer is still valid.
    result.canUnload = canUnloadNow();
    FreeLibrary(dll);
    return result;
}

// ---- the companion under load ----------------------------------------------------------------

namespace {

HANDLE Connect() {
    // A free instance seen by WaitNamedPipeW can be taken by another client before CreateFileW
    // gets to it, so both are repeated. With the pipe busy throughout, this gives up after about
    // 40 s (400 times 100 ms).
    for (int attempt = 0; attempt < 400; ++attempt) {
        HANDLE pipe = CreateFileW(tarven::PipeName(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) return pipe;
        WaitNamedPipeW(tarven::PipeName(), 100);
    }
    return INVALID_HANDLE_VALUE;
}

// With send false the client connects, writes nothing and waits for whatever the companion says.
// The request goes out as UTF-16 bytes without a terminator, hence size times 2.
std::wstring Exchange(const std::wstring& request, bool send = true) {
    HANDLE pipe = Connect();
    if (pipe == INVALID_HANDLE_VALUE) return L"<no connection>";
    DWORD written = 0;
    if (send) WriteFile(pipe, request.data(), static_cast<DWORD>(request.size() * 2), &written, nullptr);
    std::string bytes;
    char buffer[4096];
    for (;;) {
        DWORD read = 0;
        const BOOL ok = ReadFile(pipe, buffer, sizeof buffer, &read, nullptr);
        bytes.append(buffer, read);
        // A read that does not fill the buffer ends the answer. One of exactly 4096 bytes fills
        // it, so the loop reads again and stops at the next short read or error.
        if (ok && read < sizeof buffer) break;
        if (!ok && GetLastError() != ERROR_MORE_DATA) break;
    }
    CloseHandle(pipe);
    std::wstring text(bytes.size() / 2, L'\0');
    if (!text.empty()) std::memcpy(text.data(), bytes.data(), text.size() * 2);
    if (!text.empty() && text.back() == L'\n') text.pop_back();
    return text;
}

}  // namespace

CompanionSoak SoakCompanion(uint64_t requests, int clients) {
    CompanionSoak result;
    Companion companion;
    if (!companion.Process()) return result;
    const std::set<std::wstring> names = companion.BucketNames();
    const std::wstring list =
        L"<TarvenNSE><Command>List</Command><Details><Loc>S3</Loc><Name>/$/bk/</Name></Details><More>0</More></TarvenNSE>";
    std::atomic<uint64_t> next{0}, wrong{0}, malformed{0}, idle{0}, vanished{0};
    std::mutex lock;

    // A listing is right when it is complete in one page and its set of names equals the
    // directory's. Otherwise the answer must be a refusal: a summary of "failed" with some detail.
    // Text the reader throws on falls through and is counted as wrong.
    auto check = [&](const std::wstring& answer, bool listing) {
        if (listing) {
            const ListingPage page = ResponseReader::ReadListingPage(answer.c_str(), answer.size());
            std::set<std::wstring> got;
            for (const ItemRecord& r : page.Items) got.insert(r.Name);
            if (page.More == 0 && got == names) return true;
        } else {
            try {
                const CommandResult r = ResponseReader::ReadCommandResult(answer.c_str(), answer.size());
                if (r.Summary == L"failed" && !r.ErrorDetails.empty()) return true;
            } catch (const XmlReadError&) {
            }
        }
        // The clients share result.firstWrong, so the test for empty and the assignment have to
        // happen under one lock.
        std::lock_guard guard(lock);
        if (result.firstWrong.empty()) result.firstWrong = std::string(answer.begin(), answer.begin() + std::min<size_t>(answer.size(), 200));
        ++wrong;
        return false;
    };

    // One pass of `count` exchanges over the clients.
    auto pass = [&](uint64_t count, uint64_t seedBase) {
        // The threads draw from this shared counter until it reaches count, so exactly count
        // exchanges are made, however they fall to the clients. It has to be reset because the
        // previous pass left it past its own count.
        next = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < clients; ++t) {
            threads.emplace_back([&, t] {
                // Each client has its own generator, as Rng is not synchronised. With 32 clients
                // the warm-up uses seeds 1001 to 1032 and the measured pass 1 to 32, so the two do
                // not repeat each other.
                Rng rng(seedBase + static_cast<uint64_t>(t) + 1);
                while (next++ < count) {
                    // Among every hundred exchanges of a client: eight malformed requests, one idle
                    // client (says nothing until the companion's time-out) and two that go away
                    // half-way through their request.
                    const size_t kind = rng.Below(100);
                    if (kind < 8) {
                        std::wstring bad = list;
                        MutateText(rng, bad);
                        // A mutation may leave the request usable; the unclosed element in front
                        // is there so that a refusal is still the answer to expect.
                        check(Exchange(L"<Broken>" + bad), false);
                        ++malformed;
                    } else if (kind < 9) {
                        check(Exchange(L"", false), false);
                        ++idle;
                    } else if (kind < 11) {
                        HANDLE pipe = Connect();
                        if (pipe != INVALID_HANDLE_VALUE) {
                            DWORD written = 0;
                            WriteFile(pipe, list.data(), static_cast<DWORD>(list.size()), &written, nullptr);   // half of it
                            CloseHandle(pipe);
                        }
                        ++vanished;
                    } else {
                        check(Exchange(list), true);
                    }
                }
            });
        }
        for (std::thread& t : threads) t.join();
        Sleep(1500);   // the companion lets the last idle and vanished clients go
    };
    // The companion serves connections on the process thread pool, which keeps the threads a burst
    // of clients made until they have idled for 5 s (Wine's pool worker time-out), each with
    // handles of its own: the counts are read after that, so that a pool still shrinking is not
    // taken for a leak.
    const auto settled = [&companion] {
        Sleep(6000);
        return CountsOf(companion.Process());
    };

    // Counted after a warm-up, with the companion idle again, and at the end the same way.
    const uint64_t warmUp = std::min<uint64_t>(2000, requests / 10);
    pass(warmUp, 1000);
    result.before = settled();
    const auto begin = std::chrono::steady_clock::now();
    pass(requests - warmUp, 0);
    // Includes the 1.5 s pause at the end of the pass, but not the settling before the last count.
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    result.after = settled();
    // A wait of zero length times out only while the process is still running.
    result.alive = WaitForSingleObject(companion.Process(), 0) == WAIT_TIMEOUT;
    result.malformed = malformed;
    result.idle = idle;
    result.vanished = vanished;
    // The three counters run over both passes, as requests does, so what remains is the listings.
    // Of 3000, about 89 in a hundred, or some 2670, are expected.
    result.requests = requests - malformed - idle - vanished;
    result.wrong = wrong;
    return result;
}

}  // namespace tarven::fuzz
