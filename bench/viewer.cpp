// bench_viewer.exe FILE: the program bench/run registers for its own file type (.tvbench) while
// the open figures run. Like a document program it reads the file it is given whole, then shows
// its window; once the window is up it sets the named event the bench waits on, and it ends when
// the bench sets the other one (or after a minute), having closed the file long before.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

namespace {

constexpr wchar_t kShown[] = L"Local\\TarvenBenchViewerShown";
constexpr wchar_t kEnd[] = L"Local\\TarvenBenchViewerEnd";
constexpr wchar_t kGone[] = L"Local\\TarvenBenchViewerGone";

unsigned long long ReadWhole(const wchar_t* path) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    std::vector<char> buffer(1 << 20);
    unsigned long long total = 0;
    DWORD got = 0;
    while (ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got) total += got;
    CloseHandle(file);
    return total;
}

void Serve() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 2) return 2;
    const unsigned long long bytes = ReadWhole(argv[1]);

    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"TarvenBenchViewer";
    RegisterClassW(&windowClass);
    const std::wstring title = std::wstring(argv[1]) + L" (" + std::to_wstring(bytes) + L" bytes)";
    HWND window = CreateWindowW(L"TarvenBenchViewer", title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 400, 200, nullptr,
                                nullptr, instance, nullptr);
    ShowWindow(window, show == SW_HIDE ? SW_SHOWNORMAL : show);
    UpdateWindow(window);
    Serve();
    if (HANDLE shown = OpenEventW(EVENT_MODIFY_STATE, FALSE, kShown)) {
        SetEvent(shown);
        CloseHandle(shown);
    }
    if (HANDLE end = OpenEventW(SYNCHRONIZE, FALSE, kEnd)) {
        const ULONGLONG deadline = GetTickCount64() + 60000;
        while (GetTickCount64() < deadline &&
               MsgWaitForMultipleObjects(1, &end, FALSE, 100, QS_ALLINPUT) != WAIT_OBJECT_0)
            Serve();
        CloseHandle(end);
    }
    DestroyWindow(window);
    if (HANDLE gone = OpenEventW(EVENT_MODIFY_STATE, FALSE, kGone)) {
        SetEvent(gone);
        CloseHandle(gone);
    }
    LocalFree(argv);
    return 0;
}
