// The account window ("Account - Tarven"): the saved accounts by name, the kind of store (a local
// folder, AWS S3, another S3-compatible server with presets for Ceph's RADOS Gateway, MinIO and a
// custom address), region, addressing style, and the keys, typed in (the secret then goes to the
// Credential Manager and the field is emptied) or a profile of the AWS CLI. Test connection lists
// the buckets on a thread of its own and shows the answer as it comes; Use this account saves the
// account, makes it the one in use and asks the companion to switch to it.
//
// One window, modeless, on the main thread: the main loop passes its messages through
// IsAccountWindowMessage.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace tarven::companion {

inline constexpr wchar_t kAccountCaption[] = L"Account - Tarven";

struct AccountWindowContext {
    std::wstring settingsFile;
    // Called with the account's name once it is saved and in use.
    std::function<void(const std::wstring&)> switchTo;
    // Called when the window closes (null: nothing happens).
    std::function<void()> closed;
};

// Opens the window, or brings it forward when it is open. firstRun preselects the local folder
// for an account named "Local folder" and says what each choice does; message is shown in the
// result box (a reason the account in use could not start, say).
void OpenAccountWindow(const AccountWindowContext& context, bool firstRun = false, const std::wstring& message = {});
bool IsAccountWindowMessage(MSG& msg);

}  // namespace tarven::companion
