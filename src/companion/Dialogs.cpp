#include "Dialogs.h"

#include "Quit.h"
#include "Resources.h"

#include <memory>
#include <mutex>
#include <set>

namespace tarven::companion {

namespace {

struct TextDialog {
    std::wstring caption, prompt, text;
};

struct AclDialog {
    std::wstring prompt;
    CannedAcl acl = CannedAcl::Private;
};

struct InfoRequest {
    std::wstring caption, text;
};

HWND g_mainWindow = nullptr;

// The modal dialogs open on connection threads, so that quitting can close them as cancelled.
std::mutex g_modalLock;
std::set<HWND> g_modalDialogs;

// Called in WM_INITDIALOG of every modal dialog. A dialog that opens while the companion quits
// ends at once as cancelled (the quit was set before the open dialogs were closed, so no dialog
// is missed either way).
void ModalOpened(HWND dialog) {
    {
        std::lock_guard lock(g_modalLock);
        g_modalDialogs.insert(dialog);
    }
    if (QuitRequested()) PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
}

void ModalClosed(HWND dialog) {
    std::lock_guard lock(g_modalLock);
    g_modalDialogs.erase(dialog);
}
std::set<HWND> g_infoWindows;   // main window's thread only

std::wstring WindowText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), length + 1)));
    return text;
}

void BringForward(HWND dialog) {
    SetWindowPos(dialog, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    SetForegroundWindow(dialog);
}

INT_PTR CALLBACK TextProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* state = reinterpret_cast<TextDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG:
        state = reinterpret_cast<TextDialog*>(lParam);
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        SetWindowTextW(dialog, state->caption.c_str());
        SetDlgItemTextW(dialog, IDC_PROMPT, state->prompt.c_str());
        SetDlgItemTextW(dialog, IDC_TEXT, state->text.c_str());
        SendDlgItemMessageW(dialog, IDC_TEXT, EM_SETLIMITTEXT, 4000, 0);
        BringForward(dialog);
        ModalOpened(dialog);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            state->text = WindowText(GetDlgItem(dialog, IDC_TEXT));
            EndDialog(dialog, IDOK);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        break;
    case WM_DESTROY:
        ModalClosed(dialog);
        break;
    }
    return FALSE;
}

constexpr struct {
    int id;
    CannedAcl acl;
} kAclButtons[] = {
    {IDC_ACL_PRIVATE, CannedAcl::Private},
    {IDC_ACL_PUBLIC_READ, CannedAcl::PublicRead},
    {IDC_ACL_PUBLIC_READ_WRITE, CannedAcl::PublicReadWrite},
    {IDC_ACL_AUTHENTICATED_READ, CannedAcl::AuthenticatedRead},
};

INT_PTR CALLBACK AclProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* state = reinterpret_cast<AclDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG:
        state = reinterpret_cast<AclDialog*>(lParam);
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        SetDlgItemTextW(dialog, IDC_PROMPT, state->prompt.c_str());
        CheckRadioButton(dialog, IDC_ACL_PRIVATE, IDC_ACL_AUTHENTICATED_READ, IDC_ACL_PRIVATE);
        BringForward(dialog);
        ModalOpened(dialog);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            for (const auto& button : kAclButtons)
                if (IsDlgButtonChecked(dialog, button.id) == BST_CHECKED) state->acl = button.acl;
            EndDialog(dialog, IDOK);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        break;
    case WM_DESTROY:
        ModalClosed(dialog);
        break;
    }
    return FALSE;
}

INT_PTR CALLBACK InfoProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        auto* request = reinterpret_cast<InfoRequest*>(lParam);
        SetWindowTextW(dialog, request->caption.c_str());
        SetDlgItemTextW(dialog, IDC_INFO, request->text.c_str());
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDCANCEL || LOWORD(wParam) == IDOK) {
            DestroyWindow(dialog);
            return TRUE;
        }
        break;
    case WM_CLOSE:
        DestroyWindow(dialog);
        return TRUE;
    case WM_DESTROY:
        g_infoWindows.erase(dialog);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

std::optional<std::wstring> AskText(const std::wstring& caption, const std::wstring& prompt,
                                    const std::wstring& initial) {
    TextDialog state{caption, prompt, initial};
    const INT_PTR rc = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_TEXT), nullptr, TextProc,
                                       reinterpret_cast<LPARAM>(&state));
    if (rc != IDOK) return std::nullopt;
    return state.text;
}

std::optional<CannedAcl> AskCannedAcl(const std::wstring& prompt) {
    AclDialog state{prompt};
    const INT_PTR rc = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_ACL), nullptr, AclProc,
                                       reinterpret_cast<LPARAM>(&state));
    if (rc != IDOK) return std::nullopt;
    return state.acl;
}

void CloseDialogsAsCancelled() {
    std::lock_guard lock(g_modalLock);
    for (HWND dialog : g_modalDialogs) PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
}

void SetInfoWindowOwnerThread(HWND mainWindow) { g_mainWindow = mainWindow; }

void ShowInfoWindow(const std::wstring& caption, const std::wstring& text) {
    auto request = std::make_unique<InfoRequest>(InfoRequest{caption, text});
    if (g_mainWindow && PostMessageW(g_mainWindow, kShowInfoMessage, 0, reinterpret_cast<LPARAM>(request.get())))
        request.release();   // the main window's thread owns it now
}

void OnShowInfoMessage(LPARAM lParam) {
    std::unique_ptr<InfoRequest> request(reinterpret_cast<InfoRequest*>(lParam));
    // The edit control wants CR LF line ends.
    std::wstring text;
    for (wchar_t c : request->text) {
        if (c == L'\n') text += L'\r';
        text += c;
    }
    request->text = text;
    HWND window = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_INFO), nullptr, InfoProc,
                                     reinterpret_cast<LPARAM>(request.get()));
    if (!window) return;
    g_infoWindows.insert(window);
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
}

bool IsInfoWindowMessage(MSG& msg) {
    // The window is looked up rather than iterated over: IsDialogMessage may close it.
    HWND root = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
    if (!root || g_infoWindows.count(root) == 0) return false;
    return IsDialogMessageW(root, &msg) != FALSE;
}

}  // namespace tarven::companion
