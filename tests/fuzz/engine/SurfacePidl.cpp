// Identifier lists from Explorer: Explorer hands back lists it stored, possibly from an older or
// corrupt run. Each case builds a list of the extension's items (after a shell item, as in an
// absolute list, or alone, as a child), mutates it, and places it so that its two-byte end lies
// right before a page the process may not touch: a read past the list's end faults at once.
// The list then goes through the identifier manager and every folder, menu, icon and
// data-object method that reads one.
#include "Fuzz.h"
#include "SurfaceSupport.h"

#include "folder/S3NSEFolder.h"
#include "protocol/Guids.h"
#include "module/S3Module.h"
#include "pidl/PidlManager.h"
#include "support/TestSupport.h"
#include "transfer/S3DataObject.h"
#include "protocol/Staging.h"

#include <shellapi.h>

#include <cstring>
#include <cwchar>

namespace tarven::fuzz {

namespace {

using namespace pidl_layout;

// The one-item selection array of the shell's methods.
PCUITEMID_CHILD_ARRAY Selection(const PCUITEMID_CHILD& child) { return const_cast<PCUITEMID_CHILD_ARRAY>(&child); }

// Makes the list end where the shell's own walk says it does, inside the bytes: the walk stops
// at the first item whose size would carry it past the end, and the list's zero end goes there.
// That is the one promise a list from Explorer keeps; everything inside it may lie.
void Frame(Bytes& list) {
    // The two zero bytes guarantee that a size word can be read at every position the walk
    // reaches, even in an empty list. From here on pos + 2 never exceeds the size of the list.
    list.push_back(0);
    list.push_back(0);
    size_t pos = 0;
    for (;;) {
        WORD cb;
        std::memcpy(&cb, list.data() + pos, 2);
        if (cb == 0) {
            // Whatever follows the first zero size is cut off, so that the zero end is the last
            // thing in the buffer. A mutation that zeroes a size word therefore shortens the list.
            list.resize(pos + 2);
            return;
        }
        // The extra 2 keeps room for the end after the item. Five bytes starting with 05 00 make 7
        // with the zeros: 0 + 5 + 2 fits, and the walk ends at 5. Starting with 06 00 they need 8,
        // so the list is cut at 0 and becomes empty.
        if (pos + cb + 2 > list.size()) {
            list.resize(pos);
            list.push_back(0);
            list.push_back(0);
            return;
        }
        pos += cb;
    }
}

// A case's list with what it was built from. The records are collected before any mutation, so
// they describe the bytes only while mutated is false.
struct Generated {
    Bytes list;
    bool mutated = false;
    std::vector<ItemRecord> own;   // the items, when not mutated
    bool absolute = false;
};

Generated Generate(Rng& rng) {
    Generated g;
    g.absolute = rng.OneIn(3);
    if (g.absolute) g.list = ShellItem();
    // Some lists get no own items at all, most get 1 to 3, and a few get up to 12, which makes
    // joined paths longer than MAX_PATH more likely.
    const size_t items = rng.OneIn(8) ? 0 : 1 + rng.Below(rng.OneIn(6) ? 12 : 3);
    for (size_t i = 0; i < items; ++i) {
        ItemRecord record;
        record.Name = RandomName(rng);
        static const wchar_t* kinds[] = {L"1", L"2", L"3", L"", L"01"};
        // Only the last item gets a varied Folder text, as that is the one CheckMeaning compares
        // with IsContainer. The empty text and "01" are there to show that nothing but an exact
        // "2" makes an item a non-container.
        record.Folder = i + 1 == items ? kinds[rng.Below(5)] : L"1";
        record.Size = RandomNumberText(rng);
        record.LastModified = RandomName(rng, 20);
        Bytes item = OwnItem(record);
        if (item.empty()) {   // a name no identifier can hold: the builder refused it
            record.Name = L"n";
            item = OwnItem(record);
        }
        // The record is stored after the name may have been replaced, so it matches the bytes that
        // went into the list.
        g.own.push_back(record);
        g.list.insert(g.list.end(), item.begin(), item.end());
    }
    g.mutated = !rng.OneIn(4);
    if (g.mutated) MutateBytes(rng, g.list);
    // Framing has to come after the mutation, which can change size words and the length. For an
    // unmutated list it just adds the zero end.
    Frame(g.list);
    return g;
}

std::wstring ExpectedPath(const std::vector<ItemRecord>& own) {
    std::wstring path;
    for (const ItemRecord& r : own) {
        // A slash goes before every item but the first. Comparing addresses matters when the first
        // name is empty: path is then still empty at the second item, and "" with "b" must give
        // "/b".
        if (!path.empty() || &r != &own.front()) path += L'/';
        path += r.Name;
    }
    return path;
}

// The search looks at no more than capacity characters, so it can be used on a buffer that has no
// zero. A result equal to capacity means none was found.
bool Terminated(const wchar_t* text, size_t capacity) { return wcsnlen(text, capacity) < capacity; }

class PidlSurface final : public Surface {
public:
    const char* Name() const override { return "identifiers"; }

    bool Prepare(std::string&) override {
        test::EnsureModule();
        Module().m_pidlRoot.reset();
        m_rootBytes = ShellItem();
        Frame(m_rootBytes);
        S3NSEFolder* raw = nullptr;
        if (FAILED(S3NSEFolder::Create(&raw))) return false;
        m_root = com_ptr<S3NSEFolder>::copy(raw);
        m_root->Initialize(reinterpret_cast<PCIDLIST_ABSOLUTE>(m_rootBytes.data()));
        ItemRecord bucket;
        bucket.Name = L"bk";
        bucket.Folder = L"3";
        m_bucketItem = OwnItem(bucket);
        m_bucketItem.push_back(0);
        m_bucketItem.push_back(0);
        com_ptr<IShellFolder> bound;
        if (FAILED(m_root->BindToObject(reinterpret_cast<PCUIDLIST_RELATIVE>(m_bucketItem.data()), nullptr,
                                        IID_IShellFolder, bound.put_void())))
            return false;
        // The concrete type is needed for Chain(), which IShellFolder does not have. The cast
        // holds only as long as BindToObject returns the S3NSEFolder itself and not some other
        // object behind the interface.
        m_bucket = com_ptr<S3NSEFolder>::copy(static_cast<S3NSEFolder*>(bound.get()));
        m_staging.Snapshot();
        return true;
    }

    void Finish() override {
        // Exercise cleans up at every 500th case only. After 1,200 completed cases, the last 200
        // are left for this call.
        m_staging.RemoveNew();
        m_bucket.reset();
        m_root.reset();
    }

    Verdict Run(Rng& rng, CaseContext& ctx) override {
        Generated g = Generate(rng);
        // The framed bytes are stored before anything reads them, so the input is already in the
        // context if a reader faults halfway.
        ctx.input = g.list;
        Verdict v = Exercise(g.list);
        // A mutated list only has to be survived, since there is no telling what it should mean.
        if (!v.ok || g.mutated) return v;
        return CheckMeaning(g);
    }

    Verdict Replay(const Bytes& input) override {
        Bytes list = input;
        // Framing a list that is already framed changes nothing, so a recorded case replays with
        // the same bytes. Any other input, even an empty one, becomes a list that ends properly.
        // The records are not part of the input, so the meaning is not checked here.
        Frame(list);
        return Exercise(list);
    }

private:
    // The unmutated list must mean what it was built from.
    Verdict CheckMeaning(const Generated& g) {
        GuardedBytes guarded(g.list);
        const LPCITEMIDLIST list = guarded.Pidl();
        CPidlManager pm;
        wchar_t path[MAX_PATH];
        DWORD count = MAX_PATH;
        const HRESULT hr = pm.GetPath(list, path, &count);
        const std::wstring expected = ExpectedPath(g.own);
        // Without own items only success is required. The text that GetPath gives is not compared.
        if (g.own.empty()) {
            if (FAILED(hr)) return Verdict::Fail("GetPath failed on a list without own items");
            return Verdict::Pass();
        }
        // The buffer holds 259 characters and the zero. A path of 259 must come back whole, and
        // one of 260 must be refused, not cut short.
        if (expected.size() > MAX_PATH - 1) {
            if (SUCCEEDED(hr)) return Verdict::Fail("GetPath gave a path longer than its buffer holds");
            return Verdict::Pass();
        }
        if (FAILED(hr) || path != expected) return Verdict::Fail("GetPath does not give the names joined by /");
        wchar_t name[MAX_PATH];
        LPCITEMIDLIST last = pm.GetLastItem(list);
        // The last name is part of the expected path, which was just shown to fit, so MAX_PATH is
        // enough for it and a failure here is a real one.
        if (FAILED(pm.GetItemName(last, name, MAX_PATH)) || g.own.back().Name != name)
            return Verdict::Fail("GetItemName of the last item is not its name");
        const bool container = g.own.back().Folder != L"2";
        if (pm.IsContainer(list) != container) return Verdict::Fail("IsContainer does not follow the Folder text");
        return Verdict::Pass();
    }

    Verdict Exercise(const Bytes& bytes) {
        GuardedBytes guarded(bytes);
        const LPCITEMIDLIST list = guarded.Pidl();
        CPidlManager pm;

        // The identifier manager.
        (void)pm.GetSize(list);
        (void)pm.GetListEnd(list);
        (void)pm.IsRoot(list);
        (void)pm.IsContainer(list);
        // Most results are dropped because reading is the test: a step past the end hits the guard
        // page. This walk relies on IsEmpty recognising the zero end that Frame placed.
        for (LPCITEMIDLIST item = list; !pm.IsEmpty(item); item = pm.GetNextItem(item)) (void)pm.IsOwnItem(item);
        wchar_t text[MAX_PATH];
        pm.GetTypeName(list, text, MAX_PATH);
        if (!Terminated(text, MAX_PATH)) return Verdict::Fail("GetTypeName left its buffer unterminated");
        // A capacity of 1 has room for the zero alone, so the text must come out empty. The name
        // and size calls must terminate the buffer even when they fail, whereas GetPath is held to
        // that only when it succeeds.
        for (size_t capacity : {size_t(1), size_t(16), size_t(MAX_PATH)}) {
            pm.GetItemName(list, text, capacity);
            if (!Terminated(text, capacity)) return Verdict::Fail("GetItemName wrote past its capacity");
            pm.GetItemSizeText(list, text, capacity);
            if (!Terminated(text, capacity)) return Verdict::Fail("GetItemSizeText wrote past its capacity");
            DWORD count = static_cast<DWORD>(capacity);
            const HRESULT hr = pm.GetPath(list, text, &count);
            if (SUCCEEDED(hr) && (count > capacity || !Terminated(text, capacity)))
                return Verdict::Fail("GetPath reported more than its capacity");
            count = static_cast<DWORD>(capacity);
            pm.GetChildPath(m_bucket->Chain(), list, text, &count);
            if (count > capacity) return Verdict::Fail("GetChildPath reported more than its capacity");
        }
        unique_pidl copy(pm.Copy(list));
        // Copy and Concatenate must work on damaged lists too, because a framed list can always be
        // measured.
        if (!copy || pm.GetSize(copy.get()) != pm.GetSize(list)) return Verdict::Fail("Copy changed the list's size");
        unique_pidl joined(pm.Concatenate(m_bucket->Chain(), list));
        if (!joined) return Verdict::Fail("Concatenate failed");

        // The folder's methods, as Explorer calls them with a child list.
        const auto child = reinterpret_cast<PCUITEMID_CHILD>(list);
        const SHGDNF allFlags[] = {SHGDN_NORMAL, SHGDN_INFOLDER, SHGDN_FORPARSING, SHGDN_FORPARSING | SHGDN_FORADDRESSBAR,
                                   SHGDN_INFOLDER | SHGDN_FOREDITING, SHGDN_INFOLDER | SHGDN_FORPARSING};
        for (SHGDNF flags : allFlags) {
            STRRET name{};
            if (SUCCEEDED(m_bucket->GetDisplayNameOf(child, flags, &name))) {
                // With STRRET_WSTR the string belongs to the caller, and not freeing it would leak
                // memory in every case. The other kinds hold an offset or an inline buffer, which
                // must not be freed.
                if (name.uType == STRRET_WSTR) CoTaskMemFree(name.pOleStr);
            }
        }
        // The mask is both input and output: all bits set asks for every attribute, so no branch
        // is skipped for lack of a request.
        SFGAOF attributes = 0xFFFFFFFF;
        m_bucket->GetAttributesOf(1, Selection(child), &attributes);
        for (USHORT column = 0; column < 4; ++column) {
            m_bucket->CompareIDs(column, list, list);
            // The list is compared with itself and then with a fixed, well-formed item, so that
            // each column also meets two different lists. The order that comes back is not judged.
            m_bucket->CompareIDs(column, list, reinterpret_cast<PCUIDLIST_RELATIVE>(m_bucketItem.data()));
        }
        {
            com_ptr<IShellFolder> bound;
            // Refusing to bind is a fair answer to a damaged list. Reporting success while leaving
            // the pointer null is not, as a caller would go on to use it.
            if (SUCCEEDED(m_bucket->BindToObject(list, nullptr, IID_IShellFolder, bound.put_void())) && !bound)
                return Verdict::Fail("BindToObject succeeded without an object");
        }
        if (Verdict v = Menu(child); !v.ok) return v;
        if (Verdict v = Icon(child); !v.ok) return v;
        if (Verdict v = Data(list); !v.ok) return v;
        {
            com_ptr<IDropTarget> target;
            m_bucket->GetUIObjectOf(nullptr, 1, Selection(child), IID_IDropTarget, nullptr, target.put_void());
        }
        // The check covers a whole batch: case 1,000 looks at what cases 501 to 1,000 left. The
        // case that reports a stray file need not be the one that wrote it.
        if (++m_cases % 500 == 0) {
            if (!m_staging.OnlyPlaceholders()) return Verdict::Fail("something was written outside the staging folder, or left in it");
            m_staging.RemoveNew();
        }
        return Verdict::Pass();
    }

    Verdict Menu(PCUITEMID_CHILD child) {
        com_ptr<IContextMenu> menu;
        if (FAILED(m_bucket->GetUIObjectOf(nullptr, 1, Selection(child), IID_IContextMenu, nullptr, menu.put_void())))
            return Verdict::Pass();
        HMENU popup = CreatePopupMenu();
        const HRESULT hr = menu->QueryContextMenu(popup, 0, 1, 0x7FFF, CMF_NORMAL);
        // On success the code part of the result is the highest command offset used plus one,
        // which is how many offsets there are to ask about.
        const UINT added = SUCCEEDED(hr) ? HRESULT_CODE(hr) : 0;
        // Offsets count from 0, not from the first id given above. With 3 commands the loop asks
        // for 0 to 4, and the last two must be handled as unknown.
        for (UINT id = 0; id < added + 2; ++id) {
            wchar_t help[MAX_PATH];
            help[MAX_PATH - 1] = L'x';
            // The method is told of 64 characters while the array holds 260, so a text that runs
            // over stays inside the array and shows up as a missing zero in the first 64.
            if (SUCCEEDED(menu->GetCommandString(id, GCS_HELPTEXTW, nullptr, reinterpret_cast<LPSTR>(help), 64)) &&
                !Terminated(help, 64)) {
                DestroyMenu(popup);
                return Verdict::Fail("GetCommandString wrote past its buffer");
            }
            menu->GetCommandString(id, GCS_VERBW, nullptr, reinterpret_cast<LPSTR>(help), MAX_PATH);
        }
        DestroyMenu(popup);
        return Verdict::Pass();
    }

    Verdict Icon(PCUITEMID_CHILD child) {
        com_ptr<IExtractIconW> icon;
        if (FAILED(m_bucket->GetUIObjectOf(nullptr, 1, Selection(child), IID_IExtractIconW, nullptr, icon.put_void())))
            return Verdict::Pass();
        wchar_t file[MAX_PATH];
        int index = 0;
        UINT flags = 0;
        for (UINT request : {0u, UINT(GIL_OPENICON), UINT(GIL_FORSHELL)}) {
            if (SUCCEEDED(icon->GetIconLocation(request, file, MAX_PATH, &index, &flags)) && !Terminated(file, MAX_PATH))
                return Verdict::Fail("GetIconLocation left its buffer unterminated");
        }
        return Verdict::Pass();
    }

    // The data object: built from the selection of the list, its file list must name only
    // placeholders directly in the staging folder, whatever the names were.
    Verdict Data(LPCITEMIDLIST list) {
        {
            const auto child = reinterpret_cast<PCUITEMID_CHILD>(list);
            com_ptr<IDataObject> data;
            // This goes through the shell's own route and just has to survive. The object checked
            // below is created directly, because StagingFolder and _InitFromSelection are not part
            // of IDataObject.
            m_bucket->GetUIObjectOf(nullptr, 1, Selection(child), IID_IDataObject, nullptr, data.put_void());
        }
        S3DataObject* raw = nullptr;
        if (FAILED(S3DataObject::Create(&raw))) return Verdict::Fail("no data object");
        com_ptr<S3DataObject> data = com_ptr<S3DataObject>::copy(raw);
        std::vector<TransferRecord> transfers;
        // The same list is selected twice, so both files want the same name. The file list must
        // still have two entries.
        LPCITEMIDLIST selection[2] = {list, list};
        if (FAILED(data->_InitFromSelection(m_bucket->Chain(), selection, 2, transfers))) return Verdict::Pass();
        FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM medium{};
        if (FAILED(data->GetData(&format, &medium))) return Verdict::Fail("GetData of a set-up object failed");
        std::vector<std::wstring> files;
        const Verdict v = ReadDropFiles(medium.hGlobal, files);
        // The medium is released before the verdict is looked at, so a malformed file list does
        // not leak it. The paths are already held in files.
        ReleaseStgMedium(&medium);
        if (!v.ok) return v;
        if (files.size() != 2) return Verdict::Fail("the file list does not name each selected item");
        const std::wstring staging = data->StagingFolder();
        const std::wstring root = StagingDirectory();
        if (staging.compare(0, root.size(), root) != 0 || staging.find(L'\\', root.size()) != staging.size() - 1)
            return Verdict::Fail("a selection is staged outside a folder of its own in the user's staging folder");
        for (const std::wstring& file : files) {
            if (file.compare(0, staging.size(), staging) != 0 || file.size() == staging.size() ||
                file.find_first_of(L"\\/:*?\"<>|", staging.size()) != std::wstring::npos)
                return Verdict::Fail("a staging path leaves the staging folder or holds a reserved character");
            for (wchar_t c : file)
                if (c < 0x20) return Verdict::Fail("a staging path holds a control character");
        }
        return Verdict::Pass();
    }

    Bytes m_rootBytes;
    Bytes m_bucketItem;
    com_ptr<S3NSEFolder> m_root;
    com_ptr<S3NSEFolder> m_bucket;
    StagingWatch m_staging;
    // Counts the cases that got through all steps of Exercise, replayed ones included. A case that
    // fails earlier does not move it.
    uint64_t m_cases = 0;
};

}  // namespace

std::unique_ptr<Surface> MakePidlSurface() { return std::make_unique<PidlSurface>(); }

}  // namespace tarven::fuzz
