/*
 * Runs a window on its own thread, so drags from other processes are served by that thread's
 * message loop while the test thread waits. OLE calls the drop target there; it reads the file
 * paths and hands them to the owning window object, which copies the files and then records the
 * paths under a mutex. The constructor blocks until the thread signals that setup has finished,
 * and the destructor ends the loop and joins the thread.
 */
#include "FileDropWindow.h"

#include <ole2.h>
#include <shellapi.h>

namespace tarven::test {

class FileDropTarget final : public IDropTarget {
public:
    explicit FileDropTarget(FileDropWindow& owner) : m_owner(owner) {}

    IFACEMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDropTarget)) return E_NOINTERFACE;
        *ppv = static_cast<IDropTarget*>(this);
        AddRef();
        return S_OK;
    }
    IFACEMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_refs); }
    IFACEMETHODIMP_(ULONG) Release() override {
        const ULONG left = InterlockedDecrement(&m_refs);
        if (left == 0) delete this;
        return left;
    }

    IFACEMETHODIMP DragEnter(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
        FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        // Decided once per drag and kept, because DragOver gets no data object to ask.
        m_accept = data && data->QueryGetData(&format) == S_OK;
        return Choose(effect);
    }
    IFACEMETHODIMP DragOver(DWORD, POINTL, DWORD* effect) override { return Choose(effect); }
    IFACEMETHODIMP DragLeave() override { return S_OK; }
    IFACEMETHODIMP Drop(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
        FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM medium{};
        if (!data || FAILED(data->GetData(&format, &medium))) {
            *effect = DROPEFFECT_NONE;
            return S_OK;
        }
        std::vector<std::wstring> paths;
        HDROP drop = static_cast<HDROP>(GlobalLock(medium.hGlobal));
        const UINT count = drop ? DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0) : 0;
        for (UINT i = 0; i < count; ++i) {
            wchar_t path[MAX_PATH] = {};
            if (DragQueryFileW(drop, i, path, MAX_PATH)) paths.push_back(path);
        }
        if (drop) GlobalUnlock(medium.hGlobal);
        ReleaseStgMedium(&medium);
        // The paths are copies, so the medium can already be released. The files are copied inside
        // this call, which keeps the drag source waiting until that is done.
        m_owner.OnDrop(paths);
        return Choose(effect);
    }

private:
    // A copy when the source allows one, else what it allows (the extension's view offers a move
    // of the staged copy).
    HRESULT Choose(DWORD* effect) const {
        // On entry *effect holds the effects the source allows. Copy|move (3) gives copy (1);
        // move|link (6) gives move (2); link alone (4) gives none (0).
        if (!effect) return E_INVALIDARG;
        if (!m_accept) *effect = DROPEFFECT_NONE;
        else if (*effect & DROPEFFECT_COPY) *effect = DROPEFFECT_COPY;
        else *effect &= DROPEFFECT_MOVE;
        return S_OK;
    }

    FileDropWindow& m_owner;
    // Starts at 1 for the creator. Run drops that reference after registering, leaving OLE's own
    // to keep the target alive until RevokeDragDrop.
    LONG m_refs = 1;
    bool m_accept = false;
};

FileDropWindow::FileDropWindow(const RECT& bounds, std::wstring folder) : m_folder(std::move(folder)) {
    m_ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_thread = std::thread([this, bounds] { Run(bounds); });
    WaitForSingleObject(m_ready, 20000);
}

FileDropWindow::~FileDropWindow() {
    if (m_threadId) PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
    if (m_thread.joinable()) m_thread.join();
    CloseHandle(m_ready);
}

std::vector<std::wstring> FileDropWindow::Dropped() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dropped;
}

void FileDropWindow::OnDrop(const std::vector<std::wstring>& paths) {
    for (const auto& path : paths) {
        // For "C:\a\b.txt" slash is 4 and the name starts at 5. Without a backslash npos + 1 wraps
        // to 0, which takes the whole string.
        const size_t slash = path.find_last_of(L'\\');
        CopyFileW(path.c_str(), (m_folder + L"\\" + path.substr(slash + 1)).c_str(), FALSE);
    }
    // Locked only after the copying, so a path seen through Dropped() has already had its copy
    // attempted.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dropped.insert(m_dropped.end(), paths.begin(), paths.end());
}

void FileDropWindow::Run(RECT bounds) {
    m_threadId = GetCurrentThreadId();
    OleInitialize(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszClassName = L"TarvenTestDropPlace";
    RegisterClassW(&windowClass);
    m_window = CreateWindowExW(0, windowClass.lpszClassName, L"Drop place", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                               bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top,
                               nullptr, nullptr, windowClass.hInstance, nullptr);
    FileDropTarget* target = new FileDropTarget(*this);
    if (m_window) RegisterDragDrop(m_window, target);
    target->Release();
    // Signalled even when no window was created, so the constructor does not sit out its time-out;
    // Window() is then null.
    SetEvent(m_ready);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (m_window) {
        // Done on this thread because only the thread that created a window can destroy it.
        RevokeDragDrop(m_window);
        DestroyWindow(m_window);
    }
    OleUninitialize();
}

}  // namespace tarven::test
