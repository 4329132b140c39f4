// The name of the companion's pipe, which the extension connects to and the companion serves.
//
// The pipe is one per Windows session: "\\.\pipe\tarvenpipe.<session>", the session number in
// decimal. Pipe names are machine-wide, so each user logged on to the machine (a terminal
// server, a shared PC) has a companion of their own serving the name of their session; the
// same-user checks of both ends still decide who is answered.
#pragma once

#include <windows.h>

#include <string>

namespace tarven {

inline constexpr wchar_t kPipeBaseName[] = L"\\\\.\\pipe\\tarvenpipe";
// The pipe's name in a given session.
std::wstring PipeNameOfSession(DWORD session);
// The session of this process (ProcessIdToSessionId of the current process; 0, the services'
// session, should the question fail: no companion of a user serves there).
DWORD CurrentSessionId() noexcept;
// The pipe's name in this process's session, worked out once: what the extension connects to.
const wchar_t* PipeName() noexcept;

}  // namespace tarven
