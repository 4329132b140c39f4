// Opening files: the companion makes a local copy of the object (and saves it back when its
// program saves it); the copy is opened with the program registered for its type.
#include "folder/S3NSEFolder.h"

#include "ui/CommandRefusal.h"
#include "module/Messages.h"
#include "trace/Bug.h"
#include "pidl/PidlTrace.h"

#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <string>

namespace tarven {

namespace {

bool NoProgramFor(DWORD error) noexcept { return error == ERROR_NO_ASSOCIATION || error == SE_ERR_NOASSOC; }

// Whether the system has an "open" command for the file's type. Wine's ShellExecuteEx does not
// answer ERROR_NO_ASSOCIATION for a type without one: it tries to run the file as a program and
// fails with ERROR_BAD_EXE_FORMAT.
bool HasProgramFor(const std::wstring& path) {
    const wchar_t* extension = PathFindExtensionW(path.c_str());
    if (!*extension) return false;
    wchar_t command[1024] = {};
    DWORD size = ARRAYSIZE(command);
    const HRESULT hr = AssocQueryStringW(ASSOCF_INIT_IGNOREUNKNOWN, ASSOCSTR_COMMAND, extension, L"open", command, &size);
    // E_POINTER: there is one, longer than the buffer.
    return (SUCCEEDED(hr) && command[0]) || hr == E_POINTER;
}

// The system's Open With dialog for a file, owned by `parent`: SHOpenWithDialog where the system
// has it, else the "openas" verb, else shell32's own entry for it (systems before
// SHOpenWithDialog). A system whose SHOpenWithDialog shows nothing (Wine's is a stub, and so is
// its OpenAs_RunDLL) gets a message naming the local copy instead of silence.
void ChooseProgram(const std::wstring& path, HWND parent) {
    using OpenWithFn = HRESULT(WINAPI*)(HWND, const OPENASINFO*);
    OpenWithFn openWith = nullptr;
    if (HMODULE shell = GetModuleHandleW(L"shell32.dll"))
        openWith = reinterpret_cast<OpenWithFn>(reinterpret_cast<void*>(GetProcAddress(shell, "SHOpenWithDialog")));
    if (openWith) {
        OPENASINFO info{};
        info.pcszFile = path.c_str();
        info.oaifInFlags = OAIF_ALLOW_REGISTRATION | OAIF_EXEC;
        const HRESULT hr = openWith(parent, &info);
        if (SUCCEEDED(hr) || hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return;
    }
    SHELLEXECUTEINFOW verb{};
    verb.cbSize = sizeof verb;
    verb.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    verb.hwnd = parent;
    verb.lpVerb = L"openas";
    verb.lpFile = path.c_str();
    verb.nShow = SW_SHOWNORMAL;
    if (ShellExecuteExW(&verb)) return;
    if (openWith) {
        const std::wstring text = L"No program is set to open \"" + std::wstring(PathFindFileNameW(path.c_str())) +
                                  L"\", and this system has no Open With dialog to choose one.\n\nIts local copy is " +
                                  path;
        ShowMessageBoxOwned(parent, text.c_str(), L"Open with", MB_OK | MB_ICONINFORMATION);
        return;
    }
    // The rest of rundll32's line after the entry's name is the path, as it stands.
    const std::wstring arguments = L"shell32.dll,OpenAs_RunDLL " + path;
    SHELLEXECUTEINFOW run{};
    run.cbSize = sizeof run;
    run.fMask = SEE_MASK_NOASYNC;
    run.hwnd = parent;
    run.lpFile = L"rundll32.exe";
    run.lpParameters = arguments.c_str();
    run.nShow = SW_SHOWNORMAL;
    ShellExecuteExW(&run);
}

// Runs on a thread of the extension's own, which has no apartment yet: the shell's execution
// wants a single-threaded one.
void OpenLocalCopy(const std::wstring& path, bool chooseProgram, HWND owner) {
    const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    HWND parent = owner && IsWindow(owner) ? GetAncestor(owner, GA_ROOT) : nullptr;
    bool done = false;
    if (!chooseProgram) {
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
        info.hwnd = parent;
        info.lpVerb = L"open";
        info.lpFile = path.c_str();
        info.nShow = SW_SHOWNORMAL;
        done = ShellExecuteExW(&info) != FALSE;
        if (!done) {
            const DWORD error = GetLastError();
            if (!NoProgramFor(error) && HasProgramFor(path)) {
                wchar_t reason[512] = {};
                FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, reason,
                               511, nullptr);
                const std::wstring text = L"\"" + std::wstring(PathFindFileNameW(path.c_str())) +
                                          L"\" could not be opened.\n" + reason;
                ShowMessageBoxOwned(parent, text.c_str(), L"Error", MB_OK | MB_ICONERROR);
                done = true;
            }
        }
    }
    if (!done) ChooseProgram(path, parent);
    if (SUCCEEDED(apartment)) CoUninitialize();
}

}  // namespace

HRESULT S3NSEFolder::_Open(HWND owner, const LPCITEMIDLIST* selection, UINT count, bool chooseProgram) try {
    TracePidl(552, 4000, 860, L"S3NSEFolder::_Open", m_pidl.get());
    if (count > 0 && !selection) return E_INVALIDARG;
    for (UINT i = 0; i < count; ++i) {
        // Only files open; a folder in the selection is passed over.
        if (!selection[i] || m_PidlMgr.IsContainer(selection[i])) continue;
        CommandRequest request;
        RETURN_IF_FAILED(BuildItemRequest(&selection[i], 1, CmdS3Open, request));
        RETURN_IF_FAILED(SendCommandInBackgroundShowingRefusal(request, owner, [owner, chooseProgram](const CommandOutcome& outcome) {
            // A refusal (the object is gone, the download cancelled, a companion that cannot
            // open files) has been shown by now.
            if (FAILED(outcome.hr) || !outcome.accepted || outcome.value.empty()) return;
            OpenLocalCopy(outcome.value, chooseProgram, owner);
        }));
    }
    return S_OK;
}
COM_BARRIER_END

HRESULT S3NSEFolder::_OpenStream(LPCITEMIDLIST item, IStream** out) try {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!item || !m_PidlMgr.IsOwnItem(item) || !m_PidlMgr.IsEmpty(m_PidlMgr.GetNextItem(item)))
        return E_INVALIDARG;
    if (m_PidlMgr.IsContainer(item)) return E_NOINTERFACE;
    CommandRequest request;
    RETURN_IF_FAILED(BuildItemRequest(&item, 1, CmdS3Open, request));
    CommandOutcome outcome;
    // The caller wants the bytes now: the wait serves this thread's messages meanwhile. The
    // caller gives no window, so a refusal's box has no owner.
    RETURN_IF_FAILED(SendCommandShowingRefusal(request, nullptr, outcome));
    if (!outcome.accepted || outcome.value.empty()) return E_FAIL;
    return SHCreateStreamOnFileEx(outcome.value.c_str(), STGM_READ | STGM_SHARE_DENY_NONE, FILE_ATTRIBUTE_NORMAL, FALSE, nullptr,
                                  out);
}
COM_BARRIER_END

}  // namespace tarven
