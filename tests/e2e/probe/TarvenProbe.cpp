// e2e_probe.exe: looks at Wine's Explorer from outside, for the demo's walk and for trying things
// by hand. Every command waits on its condition with a time-out and says what it found.
//   e2e_probe.exe wait-pipe                    the companion's pipe has an instance waiting
//   e2e_probe.exe wait-list NAME               an Explorer list shows NAME (the view's list first)
//   e2e_probe.exe point NAME                   prints "x y", the middle of NAME's label on the screen
//   e2e_probe.exe dclick NAME                  opens NAME in its list with a double click
//   e2e_probe.exe click|rclick NAME            clicks NAME with the left or right button
//   e2e_probe.exe drag NAME TARGET             drags NAME with the left button onto TARGET
//   e2e_probe.exe place NAME X Y W H           moves the Explorer window whose list shows NAME
//   e2e_probe.exe wait-menu                    a menu is open
//   e2e_probe.exe wait-drag NAME               the list showing NAME has begun a drag
//   e2e_probe.exe list                         prints the rows of the view's list, tab-separated
//   e2e_probe.exe frame                        prints "x y width height" of the first Explorer window
//   e2e_probe.exe tree A/B/...                 expands the tree item Desktop/A/B/... and prints its children
//   e2e_probe.exe tree-select A/B/...          selects that tree item (Explorer shows it in the view)
//   e2e_probe.exe location                     prints the text of the first Explorer's location box
#include "e2e/ExplorerHarness.h"
#include "link/PipeClient.h"

#include <cstdio>
#include <string>

using namespace tarven::test;

namespace {

constexpr DWORD kWaitMs = 30000;

// The lists of every Explorer on the desktop, the extension's view's lists first.
std::vector<HWND> ExplorerLists() {
    std::vector<HWND> views, others;
    HWND frame = nullptr;
    while ((frame = FindWindowExW(nullptr, frame, L"ExplorerWClass", nullptr)) != nullptr) {
        for (HWND view : Descendants(frame, L"TarvenViewClass"))
            for (HWND list : Descendants(view, L"SysListView32")) views.push_back(list);
        for (HWND list : Descendants(frame, L"SysListView32")) others.push_back(list);
    }
    views.insert(views.end(), others.begin(), others.end());
    return views;
}

HWND ListShowing(const std::wstring& name) {
    HWND found = nullptr;
    WaitUntil(
        [&] {
            for (HWND list : ExplorerLists())
                if (ListIndexOf(list, name) >= 0) {
                    found = list;
                    return true;
                }
            return false;
        },
        kWaitMs);
    return found;
}

// "A/B" as the tree path Desktop, A, B.
std::vector<std::wstring> TreePath(const std::wstring& text) {
    std::vector<std::wstring> path{L"Desktop"};
    size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        const size_t slash = text.find(L'/', start);
        path.push_back(text.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start));
        if (slash == std::wstring::npos) break;
        start = slash + 1;
    }
    return path;
}

HWND FirstFrame() {
    HWND frame = nullptr;
    WaitUntil([&] { return (frame = FindWindowExW(nullptr, nullptr, L"ExplorerWClass", nullptr)) != nullptr; },
              kWaitMs);
    return frame;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    const std::wstring name = argc > 2 ? argv[2] : L"";
    if (command == L"wait-pipe") {
        const bool ok = WaitUntil([] { return WaitNamedPipeW(tarven::PipeName(), 0) != FALSE; }, kWaitMs);
        if (!ok) fwprintf(stderr, L"no companion on %ls\n", tarven::PipeName());
        return ok ? 0 : 1;
    }
    if (command == L"wait-list" || command == L"point") {
        HWND list = ListShowing(name);
        if (!list) {
            fwprintf(stderr, L"no Explorer list shows \"%ls\"\n", name.c_str());
            return 1;
        }
        if (command == L"point") {
            RECT r{};
            if (!ListItemRect(list, ListIndexOf(list, name), r)) return 1;
            wprintf(L"%ld %ld\n", (r.left + r.right) / 2, (r.top + r.bottom) / 2);
        }
        return 0;
    }
    if (command == L"dclick") {
        HWND list = ListShowing(name);
        return list && DoubleClickListItem(list, ListIndexOf(list, name)) ? 0 : 1;
    }
    if (command == L"click" || command == L"rclick") {
        HWND list = ListShowing(name);
        RECT r{};
        if (!list || !ListItemRect(list, ListIndexOf(list, name), r)) return 1;
        MouseClick(Middle(r), command == L"rclick");
        return 0;
    }
    if (command == L"drag" && argc > 3) {
        HWND from = ListShowing(name), to = ListShowing(argv[3]);
        RECT a{}, b{};
        if (!from || !to || !ListItemRect(from, ListIndexOf(from, name), a) ||
            !ListItemRect(to, ListIndexOf(to, argv[3]), b))
            return 1;
        MouseDrag(Middle(a), Middle(b));
        return 0;
    }
    if (command == L"place" && argc > 6) {
        HWND list = ListShowing(name);
        HWND frame = list ? GetAncestor(list, GA_ROOT) : nullptr;
        if (!frame) return 1;
        return SetWindowPos(frame, nullptr, _wtoi(argv[3]), _wtoi(argv[4]), _wtoi(argv[5]), _wtoi(argv[6]),
                            SWP_NOZORDER | SWP_NOACTIVATE)
                   ? 0
                   : 1;
    }
    if (command == L"wait-menu") {
        return WaitUntil([] { return !OpenMenus().empty(); }, kWaitMs) ? 0 : 1;
    }
    if (command == L"wait-drag") {
        // A drag loop holds the mouse in a window of its own on the thread of the list it began in.
        HWND list = ListShowing(name);
        return list && WaitUntil(
                           [&] {
                               GUITHREADINFO info{};
                               info.cbSize = sizeof info;
                               return GetGUIThreadInfo(GetWindowThreadProcessId(list, nullptr), &info) &&
                                      info.hwndCapture && info.hwndCapture != list;
                           },
                           kWaitMs)
                   ? 0
                   : 1;
    }
    if (command == L"list") {
        const auto lists = ExplorerLists();
        if (lists.empty()) return 1;
        for (const auto& row : ListRows(lists.front())) {
            std::wstring line;
            for (const auto& cell : row) line += (line.empty() ? L"" : L"\t") + cell;
            wprintf(L"%ls\n", line.c_str());
        }
        return 0;
    }
    if (command == L"frame") {
        HWND frame = nullptr;
        WaitUntil([&] { return (frame = FindWindowExW(nullptr, nullptr, L"ExplorerWClass", nullptr)) != nullptr; },
                  kWaitMs);
        RECT r{};
        if (!frame || !GetWindowRect(frame, &r)) return 1;
        wprintf(L"%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
        return 0;
    }
    if (command == L"tree" || command == L"tree-select") {
        HWND frame = FirstFrame();
        HWND tree = frame ? FirstDescendant(frame, L"SysTreeView32") : nullptr;
        HTREEITEM item = nullptr;
        if (!tree || !WaitUntil([&] { return (item = TreeFind(tree, TreePath(name))) != nullptr; }, kWaitMs)) {
            fwprintf(stderr, L"no tree item Desktop/%ls; the tree's top items:\n", name.c_str());
            if (tree)
                for (const auto& top : TreeChildren(tree, nullptr)) fwprintf(stderr, L"  %ls\n", top.c_str());
            return 1;
        }
        DWORD_PTR ignored = 0;
        const UINT message = command == L"tree" ? TVM_EXPAND : TVM_SELECTITEM;
        const WPARAM code = command == L"tree" ? TVE_EXPAND : TVGN_CARET;
        SendMessageTimeoutW(tree, message, code, reinterpret_cast<LPARAM>(item), SMTO_ABORTIFHUNG, kWaitMs, &ignored);
        if (command == L"tree")
            for (const auto& child : TreeChildren(tree, item)) wprintf(L"%ls\n", child.c_str());
        return 0;
    }
    if (command == L"location") {
        HWND frame = FirstFrame();
        HWND box = frame ? FirstDescendant(frame, L"ComboBoxEx32") : nullptr;
        if (!box) return 1;
        // The box's edit field holds the text Explorer shows.
        HWND edit = FirstDescendant(box, L"Edit");
        wprintf(L"%ls\n", WindowText(edit ? edit : box).c_str());
        return 0;
    }
    fwprintf(stderr, L"usage: e2e_probe.exe wait-pipe | wait-list NAME | point NAME | dclick NAME | click NAME | rclick NAME | wait-menu | wait-drag NAME | drag NAME TARGET | place NAME X Y W H | list | frame | tree A/B | tree-select A/B | location\n");
    return 2;
}
