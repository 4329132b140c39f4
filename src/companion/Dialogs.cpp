/*
 * Shows the companion's dialogs, in two families. The modal ones run on the calling thread: an Ask
 * function passes its state or text through lParam, the dialog procedure records the window in a
 * set under a lock, and the button pressed comes back as the result. Quitting walks that set and
 * posts a cancel to each window in it. Information windows and notices are modeless and need a
 * message loop on the thread that made them; an information text is handed to the main window's
 * thread as a posted message that carries ownership. Several templates are built in memory instead
 * of loaded from resources.
 */
#include "Dialogs.h"

#include "Quit.h"
#include "Resources.h"

#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace tarven::companion {

namespace {

// Lives on AskText's stack while the modal dialog runs. The text goes in as the initial value and
// is overwritten only on OK.
struct TextDialog {
    std::wstring caption, prompt, text;
};

struct AclDialog {
    std::wstring prompt;
    CannedAcl acl = CannedAcl::Private;
};

// Allocated by ShowInfoWindow on the asking thread and freed by OnShowInfoMessage on the main
// window's thread.
struct InfoRequest {
    std::wstring caption, text;
};

// Null until SetInfoWindowOwnerThread is called; until then ShowInfoWindow drops its text.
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
    // Posted outside the lock, so it is handled by the dialog's own message loop once
    // WM_INITDIALOG has returned.
    if (QuitRequested()) PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
}

// Called in WM_DESTROY, while the handle is still this dialog's, so that a later cancel is not
// posted to a window that is gone.
void ModalClosed(HWND dialog) {
    std::lock_guard lock(g_modalLock);
    g_modalDialogs.erase(dialog);
}
std::set<HWND> g_infoWindows;   // main window's thread only

std::wstring WindowText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    // One extra character leaves room for the terminator that GetWindowTextW writes. The text is
    // then cut to the count really copied, since the length asked for first may be larger than the
    // text.
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), length + 1)));
    return text;
}

void BringForward(HWND dialog) {
    SetWindowPos(dialog, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    SetForegroundWindow(dialog);
}

INT_PTR CALLBACK TextProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null for the messages that arrive before WM_INITDIALOG has stored the pointer; only the
    // command branch relies on it.
    auto* state = reinterpret_cast<TextDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
    case WM_INITDIALOG:
        state = reinterpret_cast<TextDialog*>(lParam);
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        SetWindowTextW(dialog, state->caption.c_str());
        SetDlgItemTextW(dialog, IDC_PROMPT, state->prompt.c_str());
        SetDlgItemTextW(dialog, IDC_TEXT, state->text.c_str());
        // The limit applies to what the user types or pastes; it does not shorten an initial text
        // that is longer.
        SendDlgItemMessageW(dialog, IDC_TEXT, EM_SETLIMITTEXT, 4000, 0);
        BringForward(dialog);
        // Comes last, once the state pointer is stored, because a cancel may be posted from here
        // on.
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

// Ties each radio button to its ACL. AclProc checks the range from the first id to the last as one
// group, so the ids in Resources.h must run without a gap and a new button belongs inside that
// range.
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
        // Private is preselected, so pressing OK without choosing grants nothing beyond the owner.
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
        // The request is read only during this message and the controls take copies of the texts,
        // so no pointer is kept; OnShowInfoMessage frees the request soon after.
        auto* request = reinterpret_cast<InfoRequest*>(lParam);
        SetWindowTextW(dialog, request->caption.c_str());
        SetDlgItemTextW(dialog, IDC_INFO, request->text.c_str());
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == IDCANCEL || LOWORD(wParam) == IDOK) {
            // A modeless dialog is ended with DestroyWindow; EndDialog is for the modal ones.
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

// A dialog's template made here rather than taken from the program's resources, so that the
// window is the same in whatever program the companion's code runs (its tests among them).
struct TemplateControl {
    int id;
    WORD atom;   // 0x0080 button, 0x0082 static
    DWORD style;
    short x, y, cx, cy;
    const wchar_t* text;
};

// Turns the short control list into the general one. The class name stays null, so each control
// needs a nonzero atom. The dialogs have no owner window, and WS_EX_TOPMOST keeps them above other
// programs' windows.
std::vector<WORD> MakeTemplate(const wchar_t* caption, short cx, short cy, const std::vector<TemplateControl>& controls) {
    std::vector<DialogControl> general;
    general.reserve(controls.size());
    for (const TemplateControl& c : controls) general.push_back({c.id, c.atom, nullptr, c.style, c.x, c.y, c.cx, c.cy, c.text});
    return MakeDialogTemplate(caption, cx, cy, 0, WS_EX_TOPMOST, general);
}

constexpr WORD kButton = 0x0080;
constexpr WORD kStatic = 0x0082;

INT_PTR CALLBACK ConflictProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        SetDlgItemTextW(dialog, IDC_MESSAGE_TEXT, reinterpret_cast<const wchar_t*>(lParam));
        BringForward(dialog);
        ModalOpened(dialog);
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDC_CONFLICT_REPLACE:
        case IDC_CONFLICT_KEEP_BOTH:
        case IDC_CONFLICT_KEEP_SERVER:
        case IDCANCEL:
            // The button's id is itself the result of DialogBoxIndirectParam. IDCANCEL has no
            // button here: it comes from Esc, the title bar's close button or
            // CloseDialogsAsCancelled.
            EndDialog(dialog, LOWORD(wParam));
            return TRUE;
        }
        break;
    case WM_DESTROY:
        ModalClosed(dialog);
        break;
    }
    return FALSE;
}

INT_PTR CALLBACK YesNoProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        SetDlgItemTextW(dialog, 0xFFFF, reinterpret_cast<const wchar_t*>(lParam));
        BringForward(dialog);
        ModalOpened(dialog);
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDYES:
        case IDNO:
        case IDCANCEL:
            EndDialog(dialog, LOWORD(wParam));
            return TRUE;
        }
        break;
    case WM_DESTROY:
        ModalClosed(dialog);
        break;
    }
    return FALSE;
}

constexpr UINT_PTR kCloseTimer = 1;

// Modeless, so it is not entered in the set of modal dialogs: no thread waits for its answer, and
// quitting has nothing to cancel.
INT_PTR CALLBACK NoticeProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        SetDlgItemTextW(dialog, IDC_MESSAGE_TEXT, reinterpret_cast<const wchar_t*>(lParam));
        return TRUE;
    case WM_TIMER:
        // Destroying the window also ends its timer, so pressing OK early leaves no later tick
        // behind.
        if (wParam == kCloseTimer) DestroyWindow(dialog);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            DestroyWindow(dialog);
            return TRUE;
        }
        break;
    case WM_CLOSE:
        DestroyWindow(dialog);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

ConflictChoice AskConflict(const std::wstring& text) {
    // The caption and buttons never change, so the template is built once; initialisation of a
    // local static is thread-safe, which matters because several connection threads may ask at the
    // same time. Enter answers Keep both, the default button.
    static const std::vector<WORD> kTemplate = MakeTemplate(
        kConflictCaption, 260, 78,
        {{IDC_MESSAGE_TEXT, kStatic, SS_NOPREFIX, 7, 7, 246, 40, L""},
         {IDC_CONFLICT_REPLACE, kButton, BS_PUSHBUTTON | WS_TABSTOP, 7, 56, 70, 14, L"&Replace"},
         {IDC_CONFLICT_KEEP_BOTH, kButton, BS_DEFPUSHBUTTON | WS_TABSTOP, 83, 56, 70, 14, L"Keep &both"},
         {IDC_CONFLICT_KEEP_SERVER, kButton, BS_PUSHBUTTON | WS_TABSTOP, 159, 56, 94, 14, L"Keep the &server's"}});
    const INT_PTR rc = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(kTemplate.data()),
                                               nullptr, ConflictProc, reinterpret_cast<LPARAM>(text.c_str()));
    switch (rc) {
    case IDC_CONFLICT_REPLACE: return ConflictChoice::Replace;
    case IDC_CONFLICT_KEEP_BOTH: return ConflictChoice::KeepBoth;
    case IDC_CONFLICT_KEEP_SERVER: return ConflictChoice::KeepServers;
    // Covers IDCANCEL and also a dialog that could not be created, so a failure is never taken for
    // a choice to replace.
    default: return ConflictChoice::Closed;
    }
}

bool AskYesNo(const std::wstring& caption, const std::wstring& text) {
    // A dialog of its own rather than MessageBox: quitting ends it as No (a message box with Yes
    // and No takes no IDCANCEL), and it is found and answered like one.
    const std::vector<WORD> t = MakeTemplate(
        caption.c_str(), 260, 70,
        {{0xFFFF, kStatic, SS_NOPREFIX, 7, 7, 246, 36, L""},
         {IDYES, kButton, BS_DEFPUSHBUTTON | WS_TABSTOP, 146, 50, 50, 14, L"&Yes"},
         {IDNO, kButton, BS_PUSHBUTTON | WS_TABSTOP, 203, 50, 50, 14, L"&No"}});
    return DialogBoxIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(t.data()), nullptr,
                                   YesNoProc, reinterpret_cast<LPARAM>(text.c_str())) == IDYES;
}

HWND ShowNotice(const std::wstring& caption, const std::wstring& text, UINT closeAfterMs) {
    std::vector<WORD> t = MakeTemplate(caption.c_str(), 220, 62,
                                       {{IDC_MESSAGE_TEXT, kStatic, SS_NOPREFIX, 7, 7, 206, 28, L""},
                                        {IDOK, kButton, BS_DEFPUSHBUTTON | WS_TABSTOP, 163, 42, 50, 14, L"OK"}});
    HWND dialog = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(t.data()),
                                             nullptr, NoticeProc, reinterpret_cast<LPARAM>(text.c_str()));
    if (!dialog) return nullptr;
    // The timer starts only once the window exists. The template has no WS_VISIBLE, so the notice
    // is shown explicitly, and without activation, to leave the keyboard focus where the user is
    // working.
    SetTimer(dialog, kCloseTimer, closeAfterMs, nullptr);
    ShowWindow(dialog, SW_SHOWNOACTIVATE);
    return dialog;
}

std::optional<std::wstring> AskText(const std::wstring& caption, const std::wstring& prompt,
                                    const std::wstring& initial) {
    TextDialog state{caption, prompt, initial};
    const INT_PTR rc = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_TEXT), nullptr, TextProc,
                                       reinterpret_cast<LPARAM>(&state));
    // A dialog that could not be made also ends here and looks like a cancel to the caller. An
    // empty text confirmed with OK is different: it returns an empty string, not nullopt.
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

// Posts instead of sending: a send would wait for the dialog's thread while this one holds the
// lock, and that thread may itself be waiting for the lock in ModalOpened or ModalClosed.
void CloseDialogsAsCancelled() {
    std::lock_guard lock(g_modalLock);
    for (HWND dialog : g_modalDialogs) PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
}

void SetInfoWindowOwnerThread(HWND mainWindow) { g_mainWindow = mainWindow; }

void ShowInfoWindow(const std::wstring& caption, const std::wstring& text) {
    auto request = std::make_unique<InfoRequest>(InfoRequest{caption, text});
    // Ownership is given up only when the post succeeded; otherwise the unique_ptr frees the
    // request and no window appears. The main window must pass the message on to
    // OnShowInfoMessage, or the request is never freed.
    if (g_mainWindow && PostMessageW(g_mainWindow, kShowInfoMessage, 0, reinterpret_cast<LPARAM>(request.get())))
        request.release();   // the main window's thread owns it now
}

void OnShowInfoMessage(LPARAM lParam) {
    // Takes ownership back first, so the request is freed on each way out, including when the
    // window cannot be made.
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
    // Messages for the thread itself have no window and are left to the normal loop. A control's
    // message is matched through its top-level window, since the set holds only the dialogs.
    if (!root || g_infoWindows.count(root) == 0) return false;
    return IsDialogMessageW(root, &msg) != FALSE;
}

// Writes the DLGTEMPLATE layout word by word: a fixed header, then menu, class, caption and font,
// then the controls. The order is the format itself, so a word added or left out shifts everything
// after it.
std::vector<WORD> MakeDialogTemplate(const wchar_t* caption, short cx, short cy, DWORD extraStyle, DWORD exStyle,
                                     const std::vector<DialogControl>& controls) {
    std::vector<WORD> t;
    auto dword = [&](DWORD v) {
        t.push_back(LOWORD(v));
        t.push_back(HIWORD(v));
    };
    auto text = [&](const wchar_t* s) {
        for (; *s; ++s) t.push_back(static_cast<WORD>(*s));
        t.push_back(0);
    };
    // DS_SETFONT promises the point size and typeface written after the caption; without the flag
    // they would be read as part of the first control.
    dword(DS_SETFONT | DS_CENTER | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU | extraStyle);
    dword(exStyle);
    t.push_back(static_cast<WORD>(controls.size()));
    t.push_back(0);
    t.push_back(0);
    t.push_back(static_cast<WORD>(cx));
    t.push_back(static_cast<WORD>(cy));
    t.push_back(0);   // no menu
    t.push_back(0);   // the dialog class
    text(caption);
    t.push_back(8);
    text(L"MS Shell Dlg");
    for (const auto& c : controls) {
        // Two words make a DWORD, so an odd count needs one filler. With the caption "Tarven" the
        // header ends at 32 words and needs none; a static control with empty text then takes 13,
        // and the next control is moved from 45 to 46.
        if (t.size() % 2) t.push_back(0);   // each item on a DWORD boundary
        dword(WS_CHILD | WS_VISIBLE | c.style);
        dword(0);
        t.push_back(static_cast<WORD>(c.x));
        t.push_back(static_cast<WORD>(c.y));
        t.push_back(static_cast<WORD>(c.cx));
        t.push_back(static_cast<WORD>(c.cy));
        t.push_back(static_cast<WORD>(c.id));
        if (c.atom) {
            // 0xFFFF announces that a system class atom follows; any other first word would be
            // read as the start of a class name.
            t.push_back(0xFFFF);
            t.push_back(c.atom);
        } else {
            text(c.className);
        }
        text(c.text);
        t.push_back(0);   // no creation data
    }
    return t;
}

}  // namespace tarven::companion
