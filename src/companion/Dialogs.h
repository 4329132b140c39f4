// The companion's windows: modal dialogs that ask the user something before a command is answered
// (they run on the connection's own thread, so other connections go on being served), and
// information windows that stay open after the answer (they belong to the main window's thread).
#pragma once

#include "Store.h"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace tarven::companion {

// A prompt and one line of text. Nothing when the user cancels.
std::optional<std::wstring> AskText(const std::wstring& caption, const std::wstring& prompt,
                                    const std::wstring& initial);
// The canned ACL to apply. Nothing when the user cancels.
std::optional<CannedAcl> AskCannedAcl(const std::wstring& prompt);

// A question with Yes and No, as a message box asks it (its text in the static control 0xFFFF,
// the buttons IDYES and IDNO), on the calling thread. True for Yes; No, Esc and quitting are false.
inline constexpr wchar_t kReplaceCaption[] = L"Confirm File Replace";
bool AskYesNo(const std::wstring& caption, const std::wstring& text);

// What to do with a saved copy whose object changed on the server since it was opened.
// Closed: the dialog was ended without an answer (the companion quits).
enum class ConflictChoice { Replace, KeepBoth, KeepServers, Closed };
inline constexpr wchar_t kConflictCaption[] = L"Changed on the server - Tarven";
// Asks on the calling thread (modal, three buttons: Replace, Keep both, Keep the server's).
ConflictChoice AskConflict(const std::wstring& text);

// A notice with OK that closes by itself after closeAfterMs: made on the calling thread, which
// must serve its messages; returns at once (the window, or nothing when it could not be made).
inline constexpr wchar_t kNoticeCaption[] = L"Tarven";
HWND ShowNotice(const std::wstring& caption, const std::wstring& text, UINT closeAfterMs);

// Ends every open AskText and AskCannedAcl dialog as if the user cancelled it (for quitting).
void CloseDialogsAsCancelled();

// Where information windows are made: the main window's thread. Set once at start.
void SetInfoWindowOwnerThread(HWND mainWindow);
// Opens an information window with a read-only text; returns at once.
void ShowInfoWindow(const std::wstring& caption, const std::wstring& text);
// Called by the main window when it receives kShowInfoMessage.
inline constexpr UINT kShowInfoMessage = WM_APP + 1;
void OnShowInfoMessage(LPARAM lParam);
// Whether msg belongs to one of the open information windows (for the message loop).
bool IsInfoWindowMessage(MSG& msg);

// One control of an in-memory dialog template: a system class by its atom (0x0080 button, 0x0081
// edit, 0x0082 static), or with atom 0 the class named.
struct DialogControl {
    int id;
    WORD atom;
    const wchar_t* className;
    DWORD style;
    short x, y, cx, cy;
    const wchar_t* text;
};
// The template of a centred dialog in "MS Shell Dlg" 8 holding the controls (each WS_CHILD |
// WS_VISIBLE besides its own style), for CreateDialogIndirectParam and DialogBoxIndirectParam.
std::vector<WORD> MakeDialogTemplate(const wchar_t* caption, short cx, short cy, DWORD extraStyle, DWORD exStyle,
                                     const std::vector<DialogControl>& controls);

}  // namespace tarven::companion
