// What the view tests share: the root recorded as Explorer's first folder does, a fake companion
// answering listings per folder, views made through the folder and hosted in a test shell
// browser, and readers of the list's entries.
#pragma once

#include "folder/S3NSEFolder.h"
#include "link/Background.h"
#include "protocol/Guids.h"
#include "module/S3Module.h"
#include "pidl/PidlManager.h"
#include "support/FakeCompanion.h"
#include "support/TestShellBrowser.h"
#include "support/TestSupport.h"
#include "view/S3ShellView.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tarven::test {

inline std::wstring Field(const wchar_t* tag, const std::wstring& value) {
    if (value.empty()) return std::wstring(L"<") + tag + L"/>";
    return std::wstring(L"<") + tag + L">" + value + L"</" + tag + L">";
}
inline std::wstring Entry(const std::wstring& name, const wchar_t* folder, const std::wstring& size = L"0") {
    return L"<Entry>" + Field(L"Name", name) + Field(L"Size", size) + Field(L"Folder", folder) +
           L"<LastModified>2024-01-01</LastModified><ETag>e</ETag></Entry>";
}
inline std::wstring Listing(const std::wstring& entries, int more = 0) {
    return L"<ListBucketResult><Contents>" + entries + L"<More>" + std::to_wstring(more) +
           L"</More></Contents></ListBucketResult>";
}
inline std::wstring ListRequest(const std::wstring& name, int more = 0) {
    return L"<TarvenNSE><Command>List</Command><Details><Loc>S3</Loc><Name>" + name +
           L"</Name></Details><More>" + std::to_wstring(more) + L"</More></TarvenNSE>";
}
// The companion writes an empty value as an empty element.
inline std::wstring OkWith(const std::wstring& value) {
    return L"<Results><Summary>ok</Summary>" + Field(L"Value", value) + L"</Results>";
}
inline const std::wstring kOkAnswer = OkWith(L"");

inline unique_pidl MakeItem(const std::wstring& name, const wchar_t* folder, const wchar_t* size = L"") {
    ItemRecord record;
    record.Name = name;
    record.Folder = folder;
    record.Size = size;
    return unique_pidl(CPidlManager().Create(record));
}

// The absolute identifier of "Tarven S3" as Explorer hands it to the first folder.
inline std::vector<BYTE> RootBytes() {
    std::vector<BYTE> item = {0x14, 0x00, 0x1F, 0x50};
    const BYTE* clsid = reinterpret_cast<const BYTE*>(&CLSID_TarvenFolder);
    item.insert(item.end(), clsid, clsid + sizeof(CLSID));
    return MakeList({item});
}

// One list entry as the user sees it.
struct Row {
    std::wstring name, type, size;
    int image = -1;
    bool operator==(const Row&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << "{" << testing::PrintToString(row.name) << " " << testing::PrintToString(row.type) << " "
               << testing::PrintToString(row.size) << " " << row.image << "}";
}

inline std::wstring CellText(HWND list, int index, int subItem) {
    wchar_t text[MAX_PATH] = {};
    LVITEMW item{};
    item.iSubItem = subItem;
    item.pszText = text;
    item.cchTextMax = MAX_PATH;
    SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
    return text;
}

inline std::vector<Row> Rows(HWND list) {
    std::vector<Row> rows;
    const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        LVITEMW item{};
        item.mask = LVIF_IMAGE;
        item.iItem = i;
        SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
        rows.push_back(Row{CellText(list, i, 0), CellText(list, i, 1), CellText(list, i, 2), item.iImage});
    }
    return rows;
}

inline std::vector<std::wstring> Names(HWND list) {
    std::vector<std::wstring> names;
    for (const Row& row : Rows(list)) names.push_back(row.name);
    return names;
}

// The labels of the rows in a state (LVNI_SELECTED, LVNI_FOCUSED), in list order.
inline std::vector<std::wstring> NamesWith(HWND list, UINT state) {
    std::vector<std::wstring> names;
    int index = -1;
    while ((index = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(index),
                                                  MAKELPARAM(state, 0)))) >= 0)
        names.push_back(CellText(list, index, 0));
    return names;
}

// The identifier of a row, from the view that owns the list (an owner-data list keeps no
// parameter per row). The view window keeps its view object in its user data.
inline LPCITEMIDLIST EntryPidl(HWND list, int index) {
    auto* view = reinterpret_cast<const S3ShellView*>(GetWindowLongPtrW(GetParent(list), GWLP_USERDATA));
    return view ? view->EntryAt(index) : nullptr;
}

inline void Select(HWND list, std::vector<int> indices) {
    LVITEMW none{};
    none.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&none));
    for (int index : indices) {
        LVITEMW state{};
        state.stateMask = LVIS_SELECTED;
        state.state = LVIS_SELECTED;
        SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&state));
    }
}

// Clicks a header column with the real mouse messages the header control turns into
// HDN_ITEMCLICKW.
inline void ClickHeader(HWND list, int column) {
    HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    RECT rect{};
    SendMessageW(header, HDM_GETITEMRECT, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&rect));
    const LPARAM at = MAKELPARAM((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
    SendMessageW(header, WM_LBUTTONDOWN, MK_LBUTTON, at);
    SendMessageW(header, WM_LBUTTONUP, 0, at);
}

// Handles this thread's pending messages.
inline void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

inline bool WaitUntilListed(IShellView* view, DWORD ms = 20000) { return WaitUntilSettled(view, ms); }

class ViewTest : public testing::Test {
protected:
    void SetUp() override {
        EnsureModule();
        // Every test starts from folders this process has never shown.
        KeptListings::Instance().Clear();
        if (!Module().ImageLists().Small()) {
            ASSERT_TRUE(Module().CreateImageLists());
        }
        Module().m_pidlRoot.reset();
        rootBytes = RootBytes();
        S3NSEFolder* raw = nullptr;
        ASSERT_EQ(S3NSEFolder::Create(&raw), S_OK);
        root = com_ptr<S3NSEFolder>::copy(raw);
        root->Initialize(reinterpret_cast<PCIDLIST_ABSOLUTE>(rootBytes.data()));
        bucketItem = MakeItem(L"bk", L"3");
        com_ptr<IShellFolder> bound;
        ASSERT_EQ(root->BindToObject(reinterpret_cast<PCUIDLIST_RELATIVE>(bucketItem.get()), nullptr,
                                     IID_IShellFolder, bound.put_void()),
                  S_OK);
        bucket = com_ptr<S3NSEFolder>::copy(static_cast<S3NSEFolder*>(bound.get()));
        baseLocks = Module().LockCount() - 2;   // the two folders

        companion.SetResponder([this](const std::wstring& request) {
            std::lock_guard<std::mutex> lock(listingsMutex);
            for (const auto& [name, answer] : listings)
                if (request == ListRequest(name)) return FakeReply::Answer(answer);
            // A file opened: a copy with no path, so that nothing is started.
            if (request.find(L"<Command>S3Open</Command>") != std::wstring::npos) return FakeReply::Answer(kOkAnswer);
            // A rename: done, under the name asked for (the request's last name).
            if (request.find(L"<Command>S3Rename</Command>") != std::wstring::npos) {
                const size_t end = request.rfind(L"</Name>");
                const size_t start = request.rfind(L"<Name>", end) + 6;
                return FakeReply::Answer(OkWith(request.substr(start, end - start)));
            }
            return FakeReply::Answer(Listing(L""));
        });
        SetListing(L"/$/", Listing(Entry(L"photos", L"3") + Entry(L"archive", L"3")));
        SetListing(L"/$/bk/", Listing(Entry(L"b.txt", L"2", L"5") + Entry(L"zeta", L"1") + Entry(L"A.txt", L"2", L"10") +
                                   Entry(L"alpha", L"1")));
    }
    void TearDown() override {
        bucket.reset();
        root.reset();
        Module().m_pidlRoot.reset();
    }

    void SetListing(const std::wstring& name, const std::wstring& answer) {
        std::lock_guard<std::mutex> lock(listingsMutex);
        listings[name] = answer;
    }

    // A view of the folder, made the way Explorer asks for it.
    com_ptr<IShellView> ViewOf(IShellFolder* folder) {
        com_ptr<IShellView> view;
        EXPECT_EQ(folder->CreateViewObject(nullptr, IID_IShellView, view.put_void()), S_OK);
        return view;
    }
    static S3ShellView* Object(IShellView* view) { return static_cast<S3ShellView*>(view); }

    // Hosts the view in the browser; returns the view window.
    HWND Host(IShellView* view, TestShellBrowser* browser, UINT viewMode = FVM_DETAILS, UINT flags = 0) {
        FOLDERSETTINGS settings{viewMode, flags};
        RECT area = browser->ViewRect();
        HWND window = nullptr;
        EXPECT_EQ(view->CreateViewWindow(nullptr, &settings, browser, &area, &window), S_OK);
        EXPECT_TRUE(WaitUntilListed(view));
        return window;
    }

    std::vector<BYTE> rootBytes;
    unique_pidl bucketItem;
    com_ptr<S3NSEFolder> root;
    com_ptr<S3NSEFolder> bucket;   // "bk"
    long baseLocks = 0;
    FakeCompanion companion;
    std::mutex listingsMutex;
    std::map<std::wstring, std::wstring> listings;
    CPidlManager pm;
};

}  // namespace tarven::test
