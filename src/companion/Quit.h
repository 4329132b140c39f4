// How the companion is asked to stop, without finding its window: windows of one process are not
// always visible to another (another session or desktop on Windows; under Wine, a session whose
// wineserver started without a display), so the running companion waits on a named event of its
// user's, and `--quit` learns the companion's process from the pipe, checks that it runs as the
// same user, sets the event and waits for that process to end.
//
// Inside the running companion the same event is the quit state every part consults: the main
// window's Quit button sets it too, transfers see it as a cancel, and dialogs open on connection
// threads close as cancelled.
#pragma once

#include <windows.h>

#include <string>

namespace tarven::companion {

// Creates the quit event of this user's companion of a session (Local\ namespace, the user's SID
// and the session served in the name, only this user may set it). Called once by the running
// companion; throws std::wstring with the reason.
void CreateQuitSignal(DWORD session);
// The event (null before CreateQuitSignal): the main loop waits on it.
HANDLE QuitSignal() noexcept;
// Asks this companion to stop (the Quit button, closing the main window).
void RequestQuit() noexcept;
// True once this companion was asked to stop, from its window or from --quit.
bool QuitRequested() noexcept;

// What `TarvenCompanion.exe --quit` does. exitCode 0 when the companion has ended; message says
// what happened otherwise.
struct QuitResult {
    int exitCode = 0;
    std::wstring message;
};
// The exit codes of --quit besides 0.
inline constexpr int kQuitNotRunning = 5, kQuitNotEnded = 4, kQuitRefused = 6;
// Stops this user's companion that serves the pipe of `session` (PipeNameOfSession).
QuitResult QuitRunningCompanion(DWORD session, DWORD waitMs);

}  // namespace tarven::companion
