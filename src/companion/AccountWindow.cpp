/*
 * Runs the modeless dialog in which accounts are edited, tested and put in use. Load puts an
 * Account into the controls and FromFields reads one back; Save checks that with Problem, stores
 * the secret first and then writes the rest through AccountBook. OpenAccountWindow creates the one
 * State behind g_state, Proc frees it on WM_DESTROY, and the handlers in between rely on it. A
 * connection test runs on a detached thread that touches neither g_state nor the controls: it
 * posts its text back as kTestDone, and Proc shows it.
 */
#include "AccountWindow.h"

#include "Accounts.h"
#include "Resources.h"
#include "SecretStore.h"

#include "AwsProfiles.h"
#include "Text.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tarven::companion {

namespace {

constexpr UINT kTestDone = WM_APP + 20;   // lParam: a std::wstring* the window takes over

// The combo box is filled in the order of kPresets, and Load and OnCommand use its index as the
// index into the array. The entry without an endpoint has to stay last, at index 2, because both
// of them treat 0 and 1 as the ones with an address.
struct Preset {
    const wchar_t* label;
    const wchar_t* endpoint;   // null: the user's own address
};
// The addresses the servers listen on when installed as they come.
constexpr Preset kPresets[] = {
    {L"Ceph / RADOS Gateway", L"http://localhost:7480"},
    {L"MinIO", L"http://localhost:9000"},
    {L"Custom address", nullptr},
};

struct State {
    AccountWindowContext context;
    HWND window = nullptr;
    // True from the start of a test until kTestDone arrives or the thread fails to start;
    // StartTest returns at once while it is set.
    bool testing = false;
};
// Null when no window is open. Set by OpenAccountWindow and, once the dialog exists, owned through
// this pointer until WM_DESTROY deletes it.
State* g_state = nullptr;

// A control that is not there reads as an empty string. The buffer has one character more than the
// text for the terminator GetWindowTextW writes, and the resize takes it off again: "abc" has
// length 3, is read into 4 characters and comes back as 3.
std::wstring Text(HWND dialog, int id) {
    HWND control = GetDlgItem(dialog, id);
    const int length = control ? GetWindowTextLengthW(control) : 0;
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    if (control) GetWindowTextW(control, text.data(), length + 1);
    text.resize(static_cast<size_t>(length));
    return text;
}

// Only spaces and tabs at the two ends go, so a name such as "My account" keeps the space inside.
// Text made only of blanks ends up empty, which lets Problem treat it as not filled in.
std::wstring Trimmed(std::wstring text) {
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\t')) text.pop_back();
    size_t start = 0;
    while (start < text.size() && (text[start] == L' ' || text[start] == L'\t')) ++start;
    return text.substr(start);
}

// A multi-line edit control breaks lines at CR LF, so each LF gets a CR before it: "a\nb" is shown
// from "a\r\nb". Callers pass bare LFs, as a CR already there would be doubled.
void SetResult(HWND dialog, const std::wstring& text) {
    std::wstring crlf;
    for (wchar_t c : text) {
        if (c == L'\n') crlf += L'\r';
        crlf += c;
    }
    SetDlgItemTextW(dialog, IDC_ACC_RESULT, crlf.c_str());
}

// The secret field's text as UTF-8, the field's own copy wiped.
std::string TakeSecret(HWND dialog) {
    std::wstring wide = Text(dialog, IDC_ACC_SECRET);
    std::string secret;
    // Text that cannot be converted counts as no secret at all, rather than passing on a partly
    // converted one.
    if (!s3::ToUtf8(wide, &secret)) secret.clear();
    WipeSecret(wide);
    return secret;
}

// With neither of the two S3 buttons checked the answer is LocalFolder, so a dialog whose buttons
// are not set yet still has a valid kind.
AccountKind Kind(HWND dialog) {
    if (IsDlgButtonChecked(dialog, IDC_ACC_KIND_AWS) == BST_CHECKED) return AccountKind::Aws;
    if (IsDlgButtonChecked(dialog, IDC_ACC_KIND_OTHER) == BST_CHECKED) return AccountKind::S3Compatible;
    return AccountKind::LocalFolder;
}

// Derives the state of each dependent control from the radio buttons alone, so it can be called at
// any time and in any order. Controls are disabled, not emptied: switching from one kind to
// another and back loses no typing, and FromFields still reads the disabled ones. For an
// S3-compatible server with typed keys and path style, for example, the endpoint, region, key id
// and secret are on, while the folder, the virtual host domain and the profile list are off.
void Enable(HWND dialog) {
    const AccountKind kind = Kind(dialog);
    const bool s3 = kind != AccountKind::LocalFolder, other = kind == AccountKind::S3Compatible;
    const bool profile = IsDlgButtonChecked(dialog, IDC_ACC_KEYS_PROFILE) == BST_CHECKED;
    const bool vhost = IsDlgButtonChecked(dialog, IDC_ACC_VHOST) == BST_CHECKED;
    const std::pair<int, bool> states[] = {
        {IDC_ACC_FOLDER, !s3},           {IDC_ACC_PRESET, other},        {IDC_ACC_ENDPOINT, other},
        {IDC_ACC_REGION, s3},            {IDC_ACC_PATH_STYLE, other},    {IDC_ACC_VHOST, other},
        {IDC_ACC_VHOST_DOMAIN, other && vhost}, {IDC_ACC_KEYS_TYPED, s3}, {IDC_ACC_KEYS_PROFILE, s3},
        {IDC_ACC_KEY_ID, s3 && !profile}, {IDC_ACC_SECRET, s3 && !profile}, {IDC_ACC_PROFILE, s3 && profile},
    };
    for (const auto& [id, on] : states) EnableWindow(GetDlgItem(dialog, id), on);
}

// If the profiles cannot be listed, the combo box still offers the chosen one.
void FillProfiles(HWND dialog, const std::wstring& chosen) {
    HWND combo = GetDlgItem(dialog, IDC_ACC_PROFILE);
    SendMessageW(combo, CB_RESETCONTENT, 0, 0);
    std::vector<std::wstring> profiles;
    try {
        profiles = s3::ListAwsProfiles();
    } catch (...) {
    }
    // A saved profile that is no longer in the AWS files is added back to the list. Otherwise the
    // first profile would be selected in its place, and the next save would change the account
    // without the user's doing.
    if (!chosen.empty() && std::find(profiles.begin(), profiles.end(), chosen) == profiles.end()) profiles.push_back(chosen);
    for (const auto& name : profiles) SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    // The -1 makes the search cover the whole list from its first entry. Without a match the first
    // entry is selected.
    const LRESULT at = SendMessageW(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(chosen.c_str()));
    SendMessageW(combo, CB_SETCURSEL, at == CB_ERR ? 0 : static_cast<WPARAM>(at), 0);
}

void FillNames(HWND dialog, const std::wstring& current) {
    const AccountBook book(g_state->context.settingsFile);
    HWND combo = GetDlgItem(dialog, IDC_ACC_NAME);
    SendMessageW(combo, CB_RESETCONTENT, 0, 0);
    for (const auto& name : book.Names()) SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    // Has to come after CB_RESETCONTENT, which empties the edit part of the combo box along with
    // its list.
    SetWindowTextW(combo, current.c_str());
    const std::wstring inUse = book.InUse();
    SetDlgItemTextW(dialog, IDC_ACC_INUSE, inUse.empty() ? L"" : (L"In use: " + inUse).c_str());
}

void ShowSecretNote(HWND dialog, const std::wstring& name) {
    std::string secret;
    // The secret is read only to learn whether there is one, and the copy is wiped before anything
    // is shown.
    const bool saved = !name.empty() && ReadSecret(name, &secret);
    WipeSecret(secret);
    SetDlgItemTextW(dialog, IDC_ACC_SECRET_NOTE,
                    saved ? L"Kept in the Windows Credential Manager; type a new one to replace it." : L"");
}

// Setting radio buttons, texts and the combo selection from code sends no click or CBN_SELCHANGE
// notification. That is why Enable is called at the end, and why selecting the preset does not
// overwrite the endpoint set just before.
void Load(HWND dialog, const Account& account) {
    CheckRadioButton(dialog, IDC_ACC_KIND_LOCAL, IDC_ACC_KIND_OTHER,
                     account.kind == AccountKind::Aws            ? IDC_ACC_KIND_AWS
                     : account.kind == AccountKind::S3Compatible ? IDC_ACC_KIND_OTHER
                                                                 : IDC_ACC_KIND_LOCAL);
    SetDlgItemTextW(dialog, IDC_ACC_FOLDER, account.folder.c_str());
    SetDlgItemTextW(dialog, IDC_ACC_ENDPOINT, account.endpoint.c_str());
    int preset = 2;
    for (int i = 0; i < 2; ++i)
        if (account.endpoint == kPresets[i].endpoint) preset = i;
    SendDlgItemMessageW(dialog, IDC_ACC_PRESET, CB_SETCURSEL, preset, 0);
    SetDlgItemTextW(dialog, IDC_ACC_REGION, account.region.c_str());
    CheckRadioButton(dialog, IDC_ACC_PATH_STYLE, IDC_ACC_VHOST,
                     account.virtualHostDomain.empty() ? IDC_ACC_PATH_STYLE : IDC_ACC_VHOST);
    SetDlgItemTextW(dialog, IDC_ACC_VHOST_DOMAIN, account.virtualHostDomain.c_str());
    CheckRadioButton(dialog, IDC_ACC_KEYS_TYPED, IDC_ACC_KEYS_PROFILE,
                     account.keys == KeySource::Profile ? IDC_ACC_KEYS_PROFILE : IDC_ACC_KEYS_TYPED);
    SetDlgItemTextW(dialog, IDC_ACC_KEY_ID, account.accessKeyId.c_str());
    // The stored secret is never put in the field. Emptying it also keeps a secret typed for the
    // previous account from being saved under this one.
    SetDlgItemTextW(dialog, IDC_ACC_SECRET, L"");
    FillProfiles(dialog, account.profile);
    ShowSecretNote(dialog, account.name);
    Enable(dialog);
}

Account FromFields(HWND dialog) {
    Account account;
    account.name = Trimmed(Text(dialog, IDC_ACC_NAME));
    account.kind = Kind(dialog);
    account.folder = Trimmed(Text(dialog, IDC_ACC_FOLDER));
    account.endpoint = Trimmed(Text(dialog, IDC_ACC_ENDPOINT));
    account.region = Trimmed(Text(dialog, IDC_ACC_REGION));
    // An empty domain is what stands for path style: Load picks the radio button by it. A domain
    // left in the field while path style is checked is therefore not taken over.
    if (IsDlgButtonChecked(dialog, IDC_ACC_VHOST) == BST_CHECKED)
        account.virtualHostDomain = Trimmed(Text(dialog, IDC_ACC_VHOST_DOMAIN));
    account.keys = IsDlgButtonChecked(dialog, IDC_ACC_KEYS_PROFILE) == BST_CHECKED ? KeySource::Profile : KeySource::Typed;
    account.accessKeyId = Trimmed(Text(dialog, IDC_ACC_KEY_ID));
    account.profile = Text(dialog, IDC_ACC_PROFILE);
    return account;
}

// What is wrong with the fields, or nothing.
std::wstring Problem(const Account& account, bool secretTyped) {
    if (account.name.empty()) return L"Give the account a name.";
    // The same limit as kMaxName, so that AccountBook::Save does not refuse a name that has passed
    // here.
    if (account.name.size() > 100) return L"The account's name is longer than 100 characters.";
    if (account.kind == AccountKind::LocalFolder) return {};
    if (account.kind == AccountKind::S3Compatible &&
        account.endpoint.rfind(L"http://", 0) != 0 && account.endpoint.rfind(L"https://", 0) != 0)
        return L"The server's address starts with http:// or https://.";
    if (account.keys == KeySource::Profile) return account.profile.empty() ? L"Choose a profile of the AWS CLI." : L"";
    if (account.accessKeyId.empty()) return L"Type the access key id.";
    // An empty secret field is fine when a secret is already stored under this name, so an account
    // can be edited without typing it again. Under a new name there is none, and it has to be
    // typed.
    if (!secretTyped) {
        std::string saved;
        const bool there = ReadSecret(account.name, &saved);
        WipeSecret(saved);
        if (!there) return L"Type the secret access key.";
    }
    return {};
}

// Saves the fields; false (with the reason shown) when they are not complete.
bool Save(HWND dialog) {
    const Account account = FromFields(dialog);
    std::string secret = TakeSecret(dialog);
    const bool typed = account.kind != AccountKind::LocalFolder && account.keys == KeySource::Typed;
    const std::wstring problem = Problem(account, typed && !secret.empty());
    if (!problem.empty()) {
        WipeSecret(secret);
        SetResult(dialog, problem);
        return false;
    }
    // The secret is stored before the account is written. When storing it fails, the settings file
    // stays as it was and no account without its secret appears in the list.
    if (typed && !secret.empty()) {
        std::wstring reason;
        const bool kept = SaveSecret(account.name, account.accessKeyId, secret, &reason);
        WipeSecret(secret);
        if (!kept) {
            SetResult(dialog, reason);
            return false;
        }
    }
    // Reached with text still in the copy when a secret was typed but the account is a local
    // folder or uses a profile.
    WipeSecret(secret);
    AccountBook book(g_state->context.settingsFile);
    if (!typed) DeleteSecret(account.name);   // no secret outlives the keys it belonged to
    book.Save(account);
    // The secret is not shown again, not even as dots.
    SetDlgItemTextW(dialog, IDC_ACC_SECRET, L"");
    FillNames(dialog, account.name);
    ShowSecretNote(dialog, account.name);
    SetResult(dialog, L"The account \"" + account.name + L"\" is saved.");
    return true;
}

// Tests the fields as they stand, without saving them or running Problem; what is missing comes
// back as text from TestConnection. With an empty secret field the stored secret is used.
void StartTest(HWND dialog) {
    if (g_state->testing) return;
    const Account account = FromFields(dialog);
    std::string secret = TakeSecret(dialog);   // the field keeps its text; this copy goes to the thread
    g_state->testing = true;
    EnableWindow(GetDlgItem(dialog, IDC_ACC_TEST), FALSE);
    SetResult(dialog, L"Testing the connection...");
    try {
        // Everything is captured by value, since the window and its State may be gone before the
        // server answers.
        std::thread([dialog, account, secret]() mutable {
            auto result = std::make_unique<std::wstring>();
            // An exception that left the thread's function would end the whole process.
            try {
                *result = TestConnection(account, secret);
            } catch (...) {
                *result = L"The connection could not be tested.";
            }
            WipeSecret(secret);
            // The text belongs to the receiving window only if the message was posted. When the
            // dialog is already destroyed PostMessageW fails, and the unique_ptr frees the text
            // here.
            if (PostMessageW(dialog, kTestDone, 0, reinterpret_cast<LPARAM>(result.get()))) result.release();
        }).detach();
    } catch (...) {
        // No thread means no kTestDone, so the flag and the button have to be put back here.
        WipeSecret(secret);
        g_state->testing = false;
        EnableWindow(GetDlgItem(dialog, IDC_ACC_TEST), TRUE);
        SetResult(dialog, L"The connection could not be tested.");
    }
    WipeSecret(secret);
}

// Reads the name from the list by index, because at CBN_SELCHANGE the edit part does not hold the
// new choice yet.
void OnNameChosen(HWND dialog) {
    HWND combo = GetDlgItem(dialog, IDC_ACC_NAME);
    const LRESULT at = SendMessageW(combo, CB_GETCURSEL, 0, 0);
    if (at == CB_ERR) return;
    const LRESULT length = SendMessageW(combo, CB_GETLBTEXTLEN, at, 0);
    std::wstring name(static_cast<size_t>(length) + 1, L'\0');
    SendMessageW(combo, CB_GETLBTEXT, at, reinterpret_cast<LPARAM>(name.data()));
    name.resize(static_cast<size_t>(length));
    // Read from the settings file each time, so the fields show what was last saved. A name no
    // longer found there leaves them unchanged.
    if (const auto account = AccountBook(g_state->context.settingsFile).Find(name)) {
        Load(dialog, *account);
        SetResult(dialog, L"");
    }
}

void OnCommand(HWND dialog, int id, int code) {
    switch (id) {
    case IDC_ACC_KIND_LOCAL:
    case IDC_ACC_KIND_AWS:
    case IDC_ACC_KIND_OTHER:
    case IDC_ACC_KEYS_TYPED:
    case IDC_ACC_KEYS_PROFILE:
    case IDC_ACC_PATH_STYLE:
    case IDC_ACC_VHOST:
        Enable(dialog);
        return;
    case IDC_ACC_NAME:
        if (code == CBN_SELCHANGE) OnNameChosen(dialog);
        return;
    case IDC_ACC_PRESET:
        if (code == CBN_SELCHANGE) {
            const LRESULT at = SendDlgItemMessageW(dialog, IDC_ACC_PRESET, CB_GETCURSEL, 0, 0);
            // The custom entry leaves the address alone, so the user can start from the one a
            // preset has filled in.
            if (at >= 0 && at < 2) SetDlgItemTextW(dialog, IDC_ACC_ENDPOINT, kPresets[at].endpoint);
        }
        return;
    case IDC_ACC_TEST: StartTest(dialog); return;
    case IDC_ACC_SAVE: Save(dialog); return;
    // The account is saved and recorded as in use before switchTo is called, so the callback finds
    // both in the settings file. A failed Save stops here with its reason still on show.
    case IDC_ACC_USE: {
        if (!Save(dialog)) return;
        const std::wstring name = Trimmed(Text(dialog, IDC_ACC_NAME));
        AccountBook(g_state->context.settingsFile).SetInUse(name);
        FillNames(dialog, name);
        SetResult(dialog, L"Switching to \"" + name + L"\"...");
        if (g_state->context.switchTo) g_state->context.switchTo(name);
        return;
    }
    case IDC_ACC_DELETE: {
        const std::wstring name = Trimmed(Text(dialog, IDC_ACC_NAME));
        AccountBook book(g_state->context.settingsFile);
        // A name that was typed but never saved has nothing to delete.
        if (!book.Find(name)) return;
        book.Remove(name);
        FillNames(dialog, L"");
        SetResult(dialog, L"The account \"" + name + L"\" is deleted.");
        return;
    }
    // Escape arrives here too, through IsDialogMessageW. A modeless dialog is closed with
    // DestroyWindow, not EndDialog.
    case IDCANCEL: DestroyWindow(dialog); return;
    }
}

INT_PTR CALLBACK Proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    try {
        switch (message) {
        case WM_INITDIALOG:
            for (const Preset& preset : kPresets)
                SendDlgItemMessageW(dialog, IDC_ACC_PRESET, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(preset.label));
            SendDlgItemMessageW(dialog, IDC_ACC_SECRET, EM_SETLIMITTEXT, 256, 0);
            return TRUE;
        case WM_COMMAND:
            OnCommand(dialog, LOWORD(wParam), HIWORD(wParam));
            return TRUE;
        case kTestDone: {
            // Takes ownership of the text first, so it is freed even if showing it throws.
            std::unique_ptr<std::wstring> result(reinterpret_cast<std::wstring*>(lParam));
            if (g_state) g_state->testing = false;
            EnableWindow(GetDlgItem(dialog, IDC_ACC_TEST), TRUE);
            SetResult(dialog, *result);
            return TRUE;
        }
        case WM_CLOSE:
            DestroyWindow(dialog);
            return TRUE;
        case WM_DESTROY:
            // The window is recorded only after CreateDialogParamW returns. A dialog destroyed
            // while it is being created does not match, and the State stays with
            // OpenAccountWindow.
            if (g_state && g_state->window == dialog) {
                std::unique_ptr<State> state(g_state);
                // Cleared before the callback runs, so that closed() already sees no window and
                // may open a new one. The local unique_ptr keeps the State alive until the
                // callback returns.
                g_state = nullptr;
                if (state->context.closed) state->context.closed();
            }
            return TRUE;
        }
    } catch (...) {
        // Nothing may leave a window procedure; the command is simply not carried out.
    }
    return FALSE;
}

}  // namespace

// When the window is already open, only the message is taken over: context and firstRun are
// ignored and the fields keep what the user typed.
void OpenAccountWindow(const AccountWindowContext& context, bool firstRun, const std::wstring& message) {
    if (g_state && g_state->window) {
        ShowWindow(g_state->window, SW_SHOWNORMAL);
        SetForegroundWindow(g_state->window);
        if (!message.empty()) SetResult(g_state->window, message);
        return;
    }
    auto state = std::make_unique<State>();
    state->context = context;
    g_state = state.get();
    HWND dialog = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_ACCOUNT), nullptr, Proc, 0);
    if (!dialog) {
        g_state = nullptr;
        return;
    }
    state->window = dialog;
    // From here on WM_DESTROY deletes the State.
    state.release();

    const AccountBook book(context.settingsFile);
    std::wstring current = book.InUse();
    // The account in use comes first, then the first saved one, then a local folder made up on the
    // spot, which is written to the file only when the user saves it.
    std::optional<Account> account = current.empty() ? std::nullopt : book.Find(current);
    if (!account) {
        const auto names = book.Names();
        if (!names.empty()) account = book.Find(current = names.front());
    }
    if (!account) {
        // Nothing saved yet: the local folder, the store the companion serves without an account.
        account = Account{};
        account->name = current = L"Local folder";
        account->folder = Settings::DefaultStoreDir();
    }
    FillNames(dialog, current);
    Load(dialog, *account);
    std::wstring text = message;
    if (firstRun)
        text = L"Welcome to Tarven. Choose where the \"Tarven S3\" folder of Explorer takes its buckets from: a local "
               L"folder to try it out, your AWS account, or another S3 server. Use this account starts it; the "
               L"account window opens again from the Tarven icon in the notification area (Account...).";
    SetResult(dialog, text);
    ShowWindow(dialog, SW_SHOWNORMAL);
    SetForegroundWindow(dialog);
}

// False when no window is open, and the main loop then handles the message itself. True means
// IsDialogMessageW has already processed it, and it must not be dispatched again.
bool IsAccountWindowMessage(MSG& msg) {
    return g_state && g_state->window && IsDialogMessageW(g_state->window, &msg);
}

}  // namespace tarven::companion
