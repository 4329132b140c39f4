// The properties window and Copy link. The window runs on a thread of its own, owned by the
// Explorer window the command came from, and answers the extension at once: nothing of Explorer
// waits for it. Everything that talks to the store (HEADs, the count of a folder, the ACL, a
// change of metadata) runs on a worker thread; the window thread only shows what it found.
#include "PropertiesWindow.h"

#include "Answer.h"
#include "Dialogs.h"
#include "Dispatcher.h"

#include <commctrl.h>

#include <atomic>
#include <cstring>
#include <cwctype>
#include <cwchar>
#include <memory>
#include <mutex>
#include <thread>

namespace tarven::companion {

namespace {

// ---- texts -----------------------------------------------------------------------------------

std::wstring Grouped(uint64_t value) {
    // Walks the digits from the left and puts a comma wherever a multiple of three digits is left:
    // 1234567 gets one before the 2 (six left) and one before the 5 (three left), giving
    // "1,234,567". The test i > 0 keeps 123456 from starting with a comma.
    std::wstring digits = std::to_wstring(value);
    std::wstring out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += L',';
        out += digits[i];
    }
    return out;
}

std::wstring LocalTimeText(const FILETIME& utc) {
    // An all-zero FILETIME means that no time is known; without this test it would be shown as a
    // date in the year 1601.
    if (utc.dwLowDateTime == 0 && utc.dwHighDateTime == 0) return L"unknown";
    SYSTEMTIME universal{}, local{};
    // With no time zone given, Windows uses the current zone and applies the daylight saving that
    // held on the date itself, so a summer time read in winter keeps its summer hour.
    if (!FileTimeToSystemTime(&utc, &universal) || !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local))
        return L"unknown";
    // Zeroed buffers, so a formatting call that fails leaves an empty string instead of stray
    // characters.
    wchar_t date[80] = {}, time[80] = {};
    GetDateFormatW(LOCALE_USER_DEFAULT, DATE_LONGDATE, &local, nullptr, date, 80);
    GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &local, nullptr, time, 80);
    return std::wstring(date) + L", " + time;
}

// The dialogs are templates made in memory, as the companion's other dialogs are.
using Control = DialogControl;

std::vector<WORD> MakeTemplate(const wchar_t* caption, short cx, short cy, DWORD extraStyle,
                               const std::vector<Control>& controls) {
    return MakeDialogTemplate(caption, cx, cy, extraStyle, 0, controls);
}

// ---- Copy link -------------------------------------------------------------------------------

struct LinkChoice {
    // Index 1 belongs to the one-day button, which LinkProc checks when the dialog opens. The two
    // must stay in step.
    unsigned seconds = kLinkDurations[1];
};

// The dialog procedure of the question how long a link should work. lParam of WM_INITDIALOG points
// to a LinkChoice on CopyLinkCommand's stack; that is valid because the modal call does not return
// until EndDialog. The choice is written only on OK, so Cancel leaves it as it was.
INT_PTR CALLBACK LinkProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* choice = reinterpret_cast<LinkChoice*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG:
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        // CheckRadioButton clears every button whose id lies between the first and the last given,
        // so the three ids must stay in one unbroken run.
        CheckRadioButton(dialog, IDC_LINK_HOUR, IDC_LINK_WEEK, IDC_LINK_DAY);
        SetForegroundWindow(dialog);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            // Same order as kLinkDurations: position i of one is position i of the other.
            const int ids[] = {IDC_LINK_HOUR, IDC_LINK_DAY, IDC_LINK_WEEK};
            for (int i = 0; i < 3; ++i)
                if (IsDlgButtonChecked(dialog, ids[i]) == BST_CHECKED) choice->seconds = kLinkDurations[i];
            EndDialog(dialog, IDOK);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        break;
    }
    return FALSE;
}

// Puts the text on the clipboard as Unicode. It tries to open the clipboard up to 20 times, 50 ms
// apart, so it gives up after about a second. Once the clipboard is open there is no second try: a
// failure from there on is returned as false.
bool PutOnClipboard(const std::wstring& text) {
    // Another program may hold the clipboard for a moment.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (OpenClipboard(nullptr)) {
            bool done = false;
            if (EmptyClipboard()) {
                // The size counts the terminating null, which CF_UNICODETEXT requires.
                const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
                if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
                    if (void* p = GlobalLock(memory)) {
                        std::memcpy(p, text.c_str(), bytes);
                        GlobalUnlock(memory);
                        done = SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
                    }
                    // After a successful SetClipboardData the system owns the memory and it must
                    // not be freed here; in every other case it is still ours.
                    if (!done) GlobalFree(memory);
                }
            }
            CloseClipboard();
            return done;
        }
        Sleep(50);
    }
    return false;
}

// ---- the properties window -------------------------------------------------------------------

constexpr UINT kUpdateMessage = WM_APP + 40;
// The order is a contract: index f means the same field here, in Shared::fields, in
// Properties::dirty, in the values array of ReadObjects and in the tests of StartApply. A new
// field has to be added to all of them, and to the arrays' size of 5.
constexpr int kFieldIds[] = {IDC_PROP_CONTENTTYPE, IDC_PROP_CACHECONTROL, IDC_PROP_DISPOSITION, IDC_PROP_STORAGECLASS,
                             IDC_PROP_METADATA};
// The controls of the first tab and, below, those of the second. A control in neither list, such
// as the status line or the OK, Cancel and Apply buttons, stays visible on both.
constexpr int kGeneralIds[] = {IDC_PROP_FACTS,          IDC_PROP_CONTENTTYPE,    IDC_PROP_CACHECONTROL,
                               IDC_PROP_DISPOSITION,    IDC_PROP_STORAGECLASS,   IDC_PROP_METADATA,
                               IDC_PROP_LABEL_FIRST,    IDC_PROP_LABEL_FIRST + 1, IDC_PROP_LABEL_FIRST + 2,
                               IDC_PROP_LABEL_FIRST + 3, IDC_PROP_LABEL_FIRST + 4, IDC_PROP_STOP};
constexpr int kAclIds[] = {IDC_PROP_ACL, IDC_PROP_SETACL};

// What the workers found, read by the window thread when told.
struct Shared {
    // Guards every member below. Workers hold it only to copy results in, never during a call to
    // the store, so the window thread does not wait on the network when it takes the lock.
    std::mutex lock;
    std::wstring facts;
    std::wstring acl = L"Reading the ACL\x2026";
    std::wstring status;
    std::wstring fields[5];
    bool fieldsReady = false;   // fields hold the objects' values (once, at the first reading)
    bool counting = false;
    bool busy = false;          // an apply is under way
    // Set when OK started the apply: Update then closes the window once busy is false. A failure
    // resets it, so that the message can be read.
    bool closeWhenDone = false;
};

// All the state of one window. The window thread and each detached worker hold it by shared_ptr,
// so it lives until the last of them ends, even after the window is gone. The items do not change
// after construction and are read without a lock.
struct Properties {
    // Only a reference: the store has to outlive every worker thread that still holds this object.
    Store& store;
    std::vector<S3Path> items;
    std::vector<Entry> entries;     // the kind of each item, read by the worker
    std::atomic<bool> objectsOnly{false};   // written by the worker, read by the window thread
    // This flag, loading and dirty belong to the window thread alone and therefore need no lock.
    bool editable = false;
    HWND window = nullptr;
    // Polled between objects and between the entries of a walk, so a worker stops at the next one,
    // not in the middle of a store call.
    std::atomic<bool> cancel{false};
    std::atomic<bool> closed{false};
    Shared shared;
    bool loading = false;           // the window thread is filling the fields
    bool dirty[5] = {};

    Properties(Store& s, std::vector<S3Path> i) : store(s), items(std::move(i)) {}
    // Called by workers after they have changed Shared. It posts and does not send, so a worker
    // never waits for the window thread; the message carries no data, because Update reads the
    // whole of Shared anyway.
    void Post() {
        if (!closed && window) PostMessageW(window, kUpdateMessage, 0, 0);
    }
};

// Thrown by the visitor in CountContainers to get out of a walk. It is a type of its own so that
// stopping is not taken for a StoreError.
struct Cancelled {};

// Builds the facts of a single object as lines ending in \r\n, which a multiline edit control
// needs to break them. Some empty values are written as "none", others leave their line out
// altogether.
std::wstring FactsOfObject(Properties& p, const S3Path& item, const ObjectFacts& facts) {
    std::wstring text = L"Name: " + item.Name() + L"\r\n";
    const bool local = !p.store.KeepsMetadata();
    text += L"Location: s3://" + item.Bucket() + L"/" + item.Key() + L"\r\n";
    text += (local ? L"Folder on this PC: " : L"Endpoint: ") + p.store.Location() + L"\r\n";
    text += L"Size: " + SizeText(facts.size) + L"\r\n";
    text += L"Last modified: " + LocalTimeText(facts.lastModified) + L"\r\n";
    if (facts.created.dwLowDateTime || facts.created.dwHighDateTime) text += L"Created: " + LocalTimeText(facts.created) + L"\r\n";
    if (!facts.etag.empty()) text += L"ETag: " + facts.etag + L"\r\n";
    // A folder on this PC has file attributes and no S3 metadata, so its text ends here.
    if (local) {
        text += L"Attributes: " + (facts.attributes.empty() ? std::wstring(L"none") : facts.attributes) + L"\r\n";
        return text;
    }
    text += L"Storage class: " + facts.storageClass + L"\r\n";
    text += L"Content type: " + (facts.contentType.empty() ? std::wstring(L"none") : facts.contentType) + L"\r\n";
    if (!facts.cacheControl.empty()) text += L"Cache control: " + facts.cacheControl + L"\r\n";
    if (!facts.contentDisposition.empty()) text += L"Content disposition: " + facts.contentDisposition + L"\r\n";
    text += L"Server-side encryption: " + (facts.encryption.empty() ? std::wstring(L"none") : facts.encryption) + L"\r\n";
    text += L"User metadata:" + std::wstring(facts.metadata.empty() ? L" none" : L"") + L"\r\n";
    for (const auto& [name, value] : facts.metadata) text += L"    " + name + L": " + value + L"\r\n";
    return text;
}

// Reads the facts of every item and publishes them in one step at the end, under the lock. It runs
// for the first reading and again after an apply, to show what the store now holds. An item that
// fails adds its error to the text, and the others are still read.
void ReadObjects(Properties& p) {
    std::wstring text;
    uint64_t total = 0;
    std::wstring fields[5];
    for (size_t i = 0; i < p.items.size() && !p.cancel; ++i) {
        const S3Path& item = p.items[i];
        try {
            const ObjectFacts facts = p.store.Facts(item);
            total += facts.size;
            const std::wstring values[5] = {facts.contentType, facts.cacheControl, facts.contentDisposition,
                                            facts.storageClass, MetadataText(facts.metadata)};
            // A field the objects disagree on shows empty and changes only when typed into.
            for (int f = 0; f < 5; ++f) fields[f] = i == 0 || fields[f] == values[f] ? values[f] : std::wstring();
            // A single object gets the full description; for several, the text collects only
            // errors, and the count and total size are put in front of it below.
            if (p.items.size() == 1) text = FactsOfObject(p, item, facts);
        } catch (const StoreError& e) {
            text += item.Display() + L": " + e.Message() + L"\r\n";
        }
    }
    if (p.items.size() > 1)
        text = std::to_wstring(p.items.size()) + L" files\r\nTotal size: " + SizeText(total) + L"\r\n" + text;
    std::lock_guard lock(p.shared.lock);
    p.shared.facts = text;
    for (int f = 0; f < 5; ++f) p.shared.fields[f] = fields[f];
    p.shared.fieldsReady = true;
}

// Describes buckets, folders or the account, then counts what is in them. The fixed head is built
// first and the running figures are appended to it at every refresh. A StoreError before the count
// starts is left to ReadEverything, which shows its message in place of the facts.
void CountContainers(Properties& p) {
    std::wstring head;
    // The account itself (the root's own properties) stands for its buckets.
    std::vector<S3Path> walked;
    for (const S3Path& item : p.items) {
        if (!item.IsRoot()) {
            walked.push_back(item);
            continue;
        }
        head += L"The account: Tarven S3\r\n";
        int cursor = 0;
        // Each page gives the cursor of the next, and 0 ends the list. The limit of 1000 pages
        // ends the loop even if 0 never comes.
        for (int pages = 0; pages < 1000 && !p.cancel; ++pages) {
            const ListPage page = p.store.List(item, cursor, PageLimits{});
            for (const Entry& bucket : page.entries) walked.push_back(S3Path{{bucket.name}});
            if (page.next == 0) break;
            cursor = page.next;
        }
        head += L"Buckets: " + Grouped(walked.size()) + L"\r\n";
    }
    for (size_t i = 0; i < p.items.size(); ++i) {
        const S3Path& item = p.items[i];
        if (item.IsRoot()) continue;
        head += (p.items.size() > 1 ? item.Display() : L"Name: " + item.Name()) + L"\r\n";
        if (p.items.size() == 1) head += L"Location: s3://" + item.Display() + L"/\r\n";
    }
    if (p.items.size() == 1) head += (p.store.KeepsMetadata() ? L"Endpoint: " : L"Folder on this PC: ") + p.store.Location() + L"\r\n";
    if (p.items.size() == 1 && p.items.front().IsBucket()) {
        if (const auto bucket = p.store.FactsOfBucket(p.items.front().Bucket())) {
            head += L"Region: " + (bucket->region.empty() ? std::wstring(L"unknown") : bucket->region) + L"\r\n";
            head += L"Created: " + (bucket->created.empty() ? std::wstring(L"unknown") : bucket->created) + L"\r\n";
            head += L"Versioning: " + (bucket->versioning.empty() ? std::wstring(L"unknown") : bucket->versioning) + L"\r\n";
        }
    }
    uint64_t objects = 0, folders = 0, bytes = 0;
    // Elapsed time is an unsigned difference, which stays right when GetTickCount wraps around
    // after about 49.7 days.
    DWORD lastPost = GetTickCount();
    // Takes the lock itself, so it must not be called with the lock held: std::mutex is not
    // recursive. The captures are references, so each call writes the figures of that moment.
    const auto show = [&](const wchar_t* state) {
        std::lock_guard lock(p.shared.lock);
        p.shared.facts = head + L"Objects: " + Grouped(objects) + L"\r\nFolders: " + Grouped(folders) +
                         L"\r\nTotal size: " + SizeText(bytes) + state;
    };
    {
        std::lock_guard lock(p.shared.lock);
        p.shared.counting = true;
    }
    const wchar_t* end = L"";
    try {
        for (const S3Path& item : walked) {
            p.store.Walk(item, [&](const S3Path&, const Entry& entry) {
                // Leaves the walk from inside the callback; the figures so far are kept and shown
                // with a note that the count was stopped.
                if (p.cancel) throw Cancelled{};
                if (entry.kind == EntryKind::File) {
                    ++objects;
                    bytes += entry.size;
                } else {
                    ++folders;
                }
                // Refreshes at most about five times a second. One message per entry would flood
                // the window's queue in a large folder.
                if (GetTickCount() - lastPost > 200) {
                    lastPost = GetTickCount();
                    show(L"\r\n\r\nCounting\x2026");
                    p.Post();
                }
            });
        }
    } catch (const Cancelled&) {
        end = L"\r\n\r\nCounting stopped: the figures are what was counted until then.";
    } catch (const StoreError& e) {
        // Shown before the lock is taken, since show locks too. The figures counted up to the
        // failure stay visible above the message.
        show((L"\r\n\r\nCounting failed: " + e.Message()).c_str());
        std::lock_guard lock(p.shared.lock);
        p.shared.counting = false;
        return;
    }
    show(end);
    std::lock_guard lock(p.shared.lock);
    p.shared.counting = false;
}

// Fills the text of the Permissions tab. A store error becomes the text itself, so the General tab
// is not affected. It also runs after a change of the ACL, to show the grants the store then
// reports.
void ReadAclPage(Properties& p) {
    std::wstring text;
    if (p.items.size() != 1) {
        text = L"The ACL is shown for one item at a time.";
    } else {
        try {
            const Acl acl = p.store.GetAcl(p.items.front());
            text = L"Owner: " + acl.owner + L"\r\n\r\nGrants:\r\n";
            for (const auto& grant : acl.grants) text += L"    " + grant.grantee + L": " + grant.permission + L"\r\n";
        } catch (const StoreError& e) {
            text = e.Message();
        }
    }
    std::lock_guard lock(p.shared.lock);
    p.shared.acl = text;
}

// The first worker's whole job: find out what the items are, read their facts, then the ACL. The
// window is told after each step, so the facts can be seen without waiting for the ACL.
void ReadEverything(const std::shared_ptr<Properties>& p) {
    try {
        p->entries.clear();
        // True only when every item exists and is a file. One folder, bucket, root or missing item
        // among ten files sends the whole selection to CountContainers, and the fields stay
        // disabled.
        bool objects = !p->items.empty();
        for (const S3Path& item : p->items) {
            const auto entry = item.IsRoot() ? std::nullopt : p->store.Stat(item);
            if (!entry || entry->kind != EntryKind::File) objects = false;
        }
        p->objectsOnly = objects;
        p->Post();
        if (objects) ReadObjects(*p);
        else CountContainers(*p);
        p->Post();
        ReadAclPage(*p);
    } catch (const StoreError& e) {
        std::lock_guard lock(p->shared.lock);
        p->shared.facts = e.Message();
    } catch (...) {
        // This runs as the body of a std::thread, where an exception that got out would end the
        // whole process.
        std::lock_guard lock(p->shared.lock);
        p->shared.facts = L"The companion could not read the properties.";
    }
    p->Post();
}

void ShowPage(HWND dialog, int page) {
    for (int id : kGeneralIds) ShowWindow(GetDlgItem(dialog, id), page == 0 ? SW_SHOW : SW_HIDE);
    for (int id : kAclIds) ShowWindow(GetDlgItem(dialog, id), page == 1 ? SW_SHOW : SW_HIDE);
}

std::wstring ControlText(HWND dialog, int id) {
    HWND control = GetDlgItem(dialog, id);
    const int length = GetWindowTextLengthW(control);
    // One character more than the length, because GetWindowTextW also writes a terminating null.
    // The resize after it cuts the text to what was really copied.
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(control, text.data(), length + 1)));
    return text;
}

// Applies what was typed into, on a worker thread; false when nothing was.
bool StartApply(const std::shared_ptr<Properties>& p, bool thenClose) {
    // Only fields that were typed into enter the change. An untouched field, including one left
    // empty because the objects disagree, is therefore not written to them.
    MetadataChange change;
    HWND dialog = p->window;
    if (p->dirty[0]) change.contentType = ControlText(dialog, IDC_PROP_CONTENTTYPE);
    if (p->dirty[1]) change.cacheControl = ControlText(dialog, IDC_PROP_CACHECONTROL);
    if (p->dirty[2]) change.contentDisposition = ControlText(dialog, IDC_PROP_DISPOSITION);
    if (p->dirty[3]) change.storageClass = ControlText(dialog, IDC_PROP_STORAGECLASS);
    if (p->dirty[4]) {
        std::vector<std::pair<std::wstring, std::wstring>> metadata;
        std::wstring error;
        if (!ParseMetadataText(ControlText(dialog, IDC_PROP_METADATA), metadata, error)) {
            SetDlgItemTextW(dialog, IDC_PROP_STATUS, error.c_str());
            // True although nothing is applied: false would make OK close the window and lose the
            // text. This comes before the dirty flags are cleared, so the user can correct the
            // line and try again.
            return true;
        }
        change.metadata = std::move(metadata);
    }
    if (change.Empty()) return false;
    {
        std::lock_guard lock(p->shared.lock);
        p->shared.busy = true;
        p->shared.closeWhenDone = thenClose;
        p->shared.status = L"Applying\x2026";
    }
    // From here on Update may overwrite the fields, which lets the values read back after the
    // apply replace what was typed.
    for (bool& d : p->dirty) d = false;
    EnableWindow(GetDlgItem(dialog, IDC_PROP_APPLY), FALSE);
    EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
    SetDlgItemTextW(dialog, IDC_PROP_STATUS, L"Applying\x2026");
    // The thread has its own copies of the pointer and the change, and does not look at cancel:
    // closing the window does not stop an apply halfway through the items.
    std::thread([p, change] {
        size_t done = 0;
        std::wstring failures;
        for (const S3Path& item : p->items) {
            try {
                p->store.ChangeMetadata(item, change);
                ++done;
            } catch (const StoreError& e) {
                // One object's failure does not stop the rest; the messages are collected into one
                // status line.
                failures += e.Message() + L" ";
            }
        }
        {
            std::lock_guard lock(p->shared.lock);
            p->shared.status = failures.empty() ? L"Applied to " + std::to_wstring(done) + (done == 1 ? L" object." : L" objects.")
                                                : L"Not applied everywhere: " + failures;
            if (!failures.empty()) p->shared.closeWhenDone = false;
        }
        ReadObjects(*p);
        {
            // busy is cleared only after the status and the new values are in place. Update closes
            // the window on the first message that finds busy false and closeWhenDone true, so
            // clearing it earlier could close the window before the re-read is done.
            std::lock_guard lock(p->shared.lock);
            p->shared.busy = false;
        }
        p->Post();
    }).detach();
    return true;
}

// Brings every control in line with Shared, on the window thread. It holds the lock while it sets
// texts, and that can call PropertiesProc back at once with EN_CHANGE; the EN_CHANGE branch must
// therefore never take the lock, or the thread would block itself.
void Update(const std::shared_ptr<Properties>& p) {
    HWND dialog = p->window;
    std::lock_guard lock(p->shared.lock);
    SetDlgItemTextW(dialog, IDC_PROP_FACTS, p->shared.facts.c_str());
    SetDlgItemTextW(dialog, IDC_PROP_ACL, p->shared.acl.c_str());
    SetDlgItemTextW(dialog, IDC_PROP_STATUS, p->shared.status.c_str());
    ShowWindow(GetDlgItem(dialog, IDC_PROP_STOP), p->shared.counting ? SW_SHOW : SW_HIDE);
    p->editable = p->objectsOnly && p->store.KeepsMetadata();
    if (p->shared.fieldsReady) {
        // Setting a text can raise the same EN_CHANGE as typing does. The flag keeps those from
        // marking fields as dirty. A field the user has already typed into is skipped, so a late
        // result does not wipe it.
        p->loading = true;
        for (int f = 0; f < 5; ++f)
            if (!p->dirty[f]) SetDlgItemTextW(dialog, kFieldIds[f], p->shared.fields[f].c_str());
        p->loading = false;
    }
    for (int id : kFieldIds) EnableWindow(GetDlgItem(dialog, id), p->editable && !p->shared.busy);
    EnableWindow(GetDlgItem(dialog, IDC_PROP_APPLY), p->editable && !p->shared.busy);
    EnableWindow(GetDlgItem(dialog, IDOK), !p->shared.busy);
    // Posted, so the window is destroyed only after this function has returned and released the
    // lock.
    if (!p->shared.busy && p->shared.closeWhenDone) PostMessageW(dialog, WM_CLOSE, 0, 0);
}

INT_PTR CALLBACK PropertiesProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null until WM_INITDIALOG has stored it; a dialog receives some messages before that one,
    // hence the tests of holder below.
    auto* holder = reinterpret_cast<std::shared_ptr<Properties>*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG: {
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        holder = reinterpret_cast<std::shared_ptr<Properties>*>(lParam);
        const std::shared_ptr<Properties>& p = *holder;
        p->window = dialog;
        HWND tabs = GetDlgItem(dialog, IDC_PROP_TABS);
        const wchar_t* names[] = {L"General", L"Permissions"};
        for (int i = 0; i < 2; ++i) {
            TCITEMW tab{};
            tab.mask = TCIF_TEXT;
            tab.pszText = const_cast<wchar_t*>(names[i]);
            SendMessageW(tabs, TCM_INSERTITEMW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&tab));
        }
        ShowPage(dialog, 0);
        // The fields stay disabled until Update has learned that the items are all files in a
        // store that keeps metadata.
        for (int id : kFieldIds) EnableWindow(GetDlgItem(dialog, id), FALSE);
        EnableWindow(GetDlgItem(dialog, IDC_PROP_APPLY), FALSE);
        SetDlgItemTextW(dialog, IDC_PROP_FACTS, L"Reading\x2026");
        // p is a reference, but capturing it by value copies the shared_ptr, so the worker keeps
        // the state alive by itself. The thread starts after p->window is set, because Post needs
        // the handle.
        std::thread([p] { ReadEverything(p); }).detach();
        return TRUE;
    }
    case kUpdateMessage:
        if (holder) Update(*holder);
        return TRUE;
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        // TCN_SELCHANGE comes after the selection has changed, so TCM_GETCURSEL already gives the
        // new page.
        if (header->idFrom == IDC_PROP_TABS && header->code == TCN_SELCHANGE)
            ShowPage(dialog, static_cast<int>(SendMessageW(header->hwndFrom, TCM_GETCURSEL, 0, 0)));
        break;
    }
    case WM_COMMAND: {
        if (!holder) break;
        const std::shared_ptr<Properties>& p = *holder;
        const int id = LOWORD(wParam);
        if (HIWORD(wParam) == EN_CHANGE && !p->loading) {
            for (int f = 0; f < 5; ++f)
                if (kFieldIds[f] == id) p->dirty[f] = true;
            return TRUE;
        }
        if (id == IDC_PROP_STOP) {
            p->cancel = true;
            return TRUE;
        }
        if (id == IDC_PROP_APPLY) {
            if (p->editable) StartApply(p, false);
            return TRUE;
        }
        if (id == IDOK) {
            // Three outcomes: nothing can be edited or nothing was changed, and the window closes
            // now; a change was started, and Update closes it later; the metadata text is
            // malformed, and it stays open.
            if (!p->editable || !StartApply(p, true)) DestroyWindow(dialog);
            return TRUE;
        }
        if (id == IDC_PROP_SETACL && p->items.size() == 1) {
            const S3Path item = p->items.front();
            // Both the question and the store call run on a thread of their own, so this window
            // keeps responding. Without an answer nothing is changed. After a refusal by the store
            // the ACL is still read again, so the tab shows what is really in force.
            std::thread([p, item] {
                if (const auto acl = AskCannedAcl(L"The ACL for " + item.Display() + L":")) {
                    try {
                        p->store.PutCannedAcl(item, *acl);
                    } catch (const StoreError& e) {
                        std::lock_guard lock(p->shared.lock);
                        p->shared.status = e.Message();
                    }
                    ReadAclPage(*p);
                    p->Post();
                }
            }).detach();
            return TRUE;
        }
        // IsDialogMessageW also turns the Esc key into this command.
        if (id == IDCANCEL) {
            DestroyWindow(dialog);
            return TRUE;
        }
        break;
    }
    case WM_CLOSE:
        // The dialog is modeless, made with CreateDialogIndirectParamW, so it ends with
        // DestroyWindow; EndDialog, as in LinkProc, is for modal ones.
        DestroyWindow(dialog);
        return TRUE;
    case WM_DESTROY:
        // closed stops further posts to a window that no longer exists, and cancel makes a count
        // or a reading still under way end early. The workers are detached; nobody waits for them
        // here.
        if (holder) {
            (*holder)->closed = true;
            (*holder)->cancel = true;
        }
        // Ends the message loop in RunPropertiesWindow, and with it the window's thread.
        PostQuitMessage(0);
        return TRUE;
    }
    return FALSE;
}

std::wstring Caption(const std::vector<S3Path>& items) {
    if (items.size() == 1) return kPropertiesCaption + (items.front().IsRoot() ? std::wstring(L"Tarven S3") : items.front().Name());
    return kPropertiesCaption + std::to_wstring(items.size()) + L" items";
}

void RunPropertiesWindow(std::shared_ptr<Properties> p, HWND owner) {
    // A static local is initialised once, even when several properties windows start on different
    // threads at the same moment.
    static const bool initialised = [] {
        INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_TAB_CLASSES};
        return InitCommonControlsEx(&controls) != FALSE;
    }();
    (void)initialised;
    const std::wstring caption = Caption(p->items);
    constexpr DWORD kEdit = WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
    constexpr DWORD kText = WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL;
    // Positions are in dialog units. The facts and the ACL start at the same point (6, 22) and
    // overlap on purpose: ShowPage shows one and hides the other.
    const std::vector<Control> controls = {
        {IDC_PROP_TABS, 0, WC_TABCONTROLW, WS_TABSTOP, 4, 4, 264, 14, L""},
        {IDC_PROP_FACTS, 0x0081, nullptr, kText, 6, 22, 260, 110, L""},
        {IDC_PROP_LABEL_FIRST, 0x0082, nullptr, 0, 6, 140, 74, 10, L"Content type:"},
        {IDC_PROP_CONTENTTYPE, 0x0081, nullptr, kEdit, 84, 138, 182, 12, L""},
        {IDC_PROP_LABEL_FIRST + 1, 0x0082, nullptr, 0, 6, 156, 74, 10, L"Cache control:"},
        {IDC_PROP_CACHECONTROL, 0x0081, nullptr, kEdit, 84, 154, 182, 12, L""},
        {IDC_PROP_LABEL_FIRST + 2, 0x0082, nullptr, 0, 6, 172, 74, 10, L"Content disposition:"},
        {IDC_PROP_DISPOSITION, 0x0081, nullptr, kEdit, 84, 170, 182, 12, L""},
        {IDC_PROP_LABEL_FIRST + 3, 0x0082, nullptr, 0, 6, 188, 74, 10, L"Storage class:"},
        {IDC_PROP_STORAGECLASS, 0x0081, nullptr, kEdit, 84, 186, 182, 12, L""},
        {IDC_PROP_LABEL_FIRST + 4, 0x0082, nullptr, 0, 6, 204, 74, 10, L"User metadata:"},
        {IDC_PROP_METADATA, 0x0081, nullptr, WS_BORDER | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL,
         84, 202, 182, 30, L""},
        {IDC_PROP_ACL, 0x0081, nullptr, kText, 6, 22, 260, 190, L""},
        {IDC_PROP_SETACL, 0x0080, nullptr, WS_TABSTOP, 6, 216, 80, 14, L"&Change ACL\x2026"},
        {IDC_PROP_STATUS, 0x0082, nullptr, 0, 6, 238, 260, 10, L""},
        {IDC_PROP_STOP, 0x0080, nullptr, WS_TABSTOP, 6, 252, 80, 14, L"&Stop counting"},
        {IDOK, 0x0080, nullptr, WS_TABSTOP | BS_DEFPUSHBUTTON, 106, 252, 50, 14, L"OK"},
        {IDCANCEL, 0x0080, nullptr, WS_TABSTOP, 160, 252, 50, 14, L"Cancel"},
        {IDC_PROP_APPLY, 0x0080, nullptr, WS_TABSTOP, 214, 252, 52, 14, L"&Apply"},
    };
    std::vector<WORD> layout = MakeTemplate(caption.c_str(), 272, 272, WS_MINIMIZEBOX, controls);
    // PropertiesProc finds its state through this heap copy of the pointer. It is deleted only
    // after the loop has ended, when the window has been destroyed, or straight away if the dialog
    // could not be made.
    auto* holder = new std::shared_ptr<Properties>(p);
    HWND dialog = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(layout.data()),
                                             owner, PropertiesProc, reinterpret_cast<LPARAM>(holder));
    if (dialog) {
        ShowWindow(dialog, SW_SHOW);
        SetForegroundWindow(dialog);
        MSG msg;
        // GetMessageW returns 0 for WM_QUIT and -1 for an error; "> 0" leaves the loop on both.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            // IsDialogMessageW gives a modeless dialog its Tab, Enter and Esc keys. Messages it
            // has handled must not be dispatched a second time.
            if (IsWindow(dialog) && IsDialogMessageW(dialog, &msg)) continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    delete holder;
}

}  // namespace

// Gives the exact count and, from 1024 bytes on, a short form: 12345678 is divided twice by 1024
// to 11.77 and becomes "12,345,678 bytes (11.7 MB)". The limit of 5 on unit keeps the index inside
// the table.
std::wstring SizeText(uint64_t bytes) {
    std::wstring text = Grouped(bytes) + (bytes == 1 ? L" byte" : L" bytes");
    if (bytes < 1024) return text;
    const wchar_t* units[] = {L"KB", L"MB", L"GB", L"TB", L"PB", L"EB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    // Three significant figures, as Explorer writes a short size.
    wchar_t shortForm[32] = {};
    // The cast to an integer cuts digits off where printf would round: 1048575 bytes are 1023.99
    // KB and show as "1023 KB", not as "1024 KB". Writing at most 31 characters leaves the last of
    // the 32 zeroed ones as terminator.
    if (value < 10) _snwprintf(shortForm, 31, L"%.2f %ls", static_cast<double>(static_cast<long long>(value * 100)) / 100, units[unit]);
    else if (value < 100) _snwprintf(shortForm, 31, L"%.1f %ls", static_cast<double>(static_cast<long long>(value * 10)) / 10, units[unit]);
    else _snwprintf(shortForm, 31, L"%lld %ls", static_cast<long long>(value), units[unit]);
    return text + L" (" + shortForm + L")";
}

// Writes the form that ParseMetadataText reads: one "name: value" per line, with no line break
// after the last.
std::wstring MetadataText(const std::vector<std::pair<std::wstring, std::wstring>>& metadata) {
    std::wstring text;
    for (const auto& [name, value] : metadata) {
        if (!text.empty()) text += L"\r\n";
        text += name + L": " + value;
    }
    return text;
}

// Splits the text into lines and each line at its first colon, so "a: b: c" gives the name "a" and
// the value "b: c". Blank lines are skipped, an empty value is accepted, and a repeated name is
// kept as a second pair. On false, error names the bad line and metadata holds only the lines
// before it.
bool ParseMetadataText(const std::wstring& text, std::vector<std::pair<std::wstring, std::wstring>>& metadata,
                       std::wstring& error) {
    metadata.clear();
    const auto trim = [](std::wstring s) {
        while (!s.empty() && iswspace(s.back())) s.pop_back();
        size_t start = 0;
        while (start < s.size() && iswspace(s[start])) ++start;
        return s.substr(start);
    };
    size_t start = 0;
    // "<=" lets the position just past the last line break count as an empty line, for which
    // substr is still valid. The last line sets start to size + 1, which ends the loop.
    while (start <= text.size()) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        // The search is for \n only; trim also removes the \r that an edit control puts before it.
        const std::wstring line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        const size_t colon = line.find(L':');
        if (colon == std::wstring::npos || trim(line.substr(0, colon)).empty()) {
            error = L"Each line of the user metadata is \"name: value\"; \"" + line + L"\" is not.";
            return false;
        }
        metadata.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return true;
}

// Reads the owner window as a decimal number. Anything unusable (absent, empty, over 20 digits, a
// character that is not a digit, zero, or no existing window) gives nullptr, which means a window
// without an owner, not a failed request. Twenty digits is the length of the largest 64-bit
// number.
HWND RequestOwner(const Request& request) {
    if (!request.owner || request.owner->empty() || request.owner->size() > 20) return nullptr;
    unsigned long long value = 0;
    for (wchar_t c : *request.owner) {
        if (c < L'0' || c > L'9') return nullptr;
        value = value * 10 + static_cast<unsigned>(c - L'0');
    }
    HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(value));
    // A window handle from another process: used only while it names a window.
    return value != 0 && IsWindow(window) ? window : nullptr;
}

std::vector<S3Path> RequestItems(const Request& request) {
    if (request.details.empty() || request.details.front().loc != xml::kLocPC)
        throw RequestError(request.command + L" needs a <Details> element with <Loc>PC</Loc> first.");
    std::vector<S3Path> items;
    // Starts at 1 because the first element is the PC one checked above. The result can be empty,
    // so both callers test for that.
    for (size_t i = 1; i < request.details.size(); ++i) {
        const RequestDetails& details = request.details[i];
        if (details.loc != xml::kLocS3) throw RequestError(request.command + L": each item is a <Details> with <Loc>S3</Loc>.");
        if (!details.name) throw RequestError(request.command + L" needs a <Name> in each item.");
        items.push_back(ParseS3ItemPath(*details.name));
    }
    return items;
}

// Everything that can be wrong with the request is checked before the thread starts, so the errors
// still reach the caller as exceptions. After that the answer is sent at once and says nothing
// about whether the window opened.
std::wstring PropertiesCommand(Store& store, const Request& request) {
    std::vector<S3Path> items = RequestItems(request);
    if (items.empty()) throw RequestError(L"S3Properties needs at least one item.");
    HWND owner = RequestOwner(request);
    auto properties = std::make_shared<Properties>(store, std::move(items));
    std::thread([properties, owner] { RunPropertiesWindow(properties, owner); }).detach();
    return OkAnswer(L"");
}

std::wstring CopyLinkCommand(Store& store, const Request& request) {
    // A request without any details only asks whether this store can make links: "links" means
    // yes, a refusal means no. Nothing is shown to the user.
    if (request.details.empty()) {
        if (!store.MakesLinks()) return RefusalAnswer(L"Links are made for objects in S3: this account is a folder on this PC.");
        return OkAnswer(L"links");
    }
    const std::vector<S3Path> items = RequestItems(request);
    if (items.empty()) throw RequestError(L"S3CopyLink needs at least one item.");
    if (!store.MakesLinks()) return RefusalAnswer(L"Links are made for objects in S3: this account is a folder on this PC.");
    // All items are checked before the question appears: one that is missing or is not a file
    // refuses the whole request, so a partial set of links never reaches the clipboard.
    for (const S3Path& item : items) {
        const auto entry = item.IsRoot() ? std::nullopt : store.Stat(item);
        if (!entry) return RefusalAnswer(item.Display() + L" does not exist.");
        if (entry->kind != EntryKind::File) return RefusalAnswer(L"Links are made for files: " + item.Display() + L" is not one.");
    }
    HWND owner = RequestOwner(request);
    // WS_GROUP on the first radio button opens the group and WS_GROUP on OK ends it, so the arrow
    // keys move among the three durations only.
    const std::vector<Control> controls = {
        {0, 0x0082, nullptr, 0, 8, 8, 190, 10, L"How long should the link work?"},
        {IDC_LINK_HOUR, 0x0080, nullptr, WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 14, 22, 120, 10, L"1 &hour"},
        {IDC_LINK_DAY, 0x0080, nullptr, BS_AUTORADIOBUTTON, 14, 34, 120, 10, L"1 &day"},
        {IDC_LINK_WEEK, 0x0080, nullptr, BS_AUTORADIOBUTTON, 14, 46, 120, 10, L"&7 days (the longest S3 allows)"},
        {IDOK, 0x0080, nullptr, WS_TABSTOP | WS_GROUP | BS_DEFPUSHBUTTON, 86, 64, 50, 14, L"OK"},
        {IDCANCEL, 0x0080, nullptr, WS_TABSTOP, 140, 64, 50, 14, L"Cancel"},
    };
    std::vector<WORD> layout = MakeTemplate(kCopyLinkCaption, 198, 84, 0, controls);
    LinkChoice choice;
    // Modal: this thread waits here until the user answers, so the request is answered only
    // afterwards.
    const INT_PTR chosen = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(layout.data()),
                                                   owner, LinkProc, reinterpret_cast<LPARAM>(&choice));
    // Cancelling is not an error: the answer is OK with no links, and the clipboard is left alone.
    if (chosen != IDOK) return OkAnswer(L"");
    // Taken after the dialog has closed, so the time the user spent choosing is not counted in the
    // expiry shown.
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    std::wstring links;
    for (const S3Path& item : items) {
        if (!links.empty()) links += L"\r\n";
        links += store.ShareLink(item, choice.seconds);
    }
    ULARGE_INTEGER until{};
    until.LowPart = now.dwLowDateTime;
    until.HighPart = now.dwHighDateTime;
    // A FILETIME counts units of 100 ns, 10,000,000 to the second: 3600 seconds add
    // 36,000,000,000. That does not fit in 32 bits, hence the cast before the multiplication, and
    // the 64-bit sum carries from the low half into the high one.
    until.QuadPart += static_cast<ULONGLONG>(choice.seconds) * 10000000ULL;
    FILETIME expiry{until.LowPart, until.HighPart};
    if (!PutOnClipboard(links)) return RefusalAnswer(L"The clipboard is in use by another program: try Copy link again.");
    const std::wstring what = items.size() == 1 ? L"The link to " + items.front().Name() + L" is"
                                                : L"The links to " + std::to_wstring(items.size()) + L" files are";
    // With no owner to bring it forward, the message box has to ask for the foreground itself.
    MessageBoxW(owner, (what + L" on the clipboard. Anyone who has it can download until " + LocalTimeText(expiry) + L".").c_str(),
                kLinkCopiedCaption, MB_OK | MB_ICONINFORMATION | (owner ? 0 : MB_SETFOREGROUND));
    return OkAnswer(links);
}

}  // namespace tarven::companion
