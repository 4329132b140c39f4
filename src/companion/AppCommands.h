// What the notification-area icon's commands start outside the companion: Explorer on the
// "Tarven S3" folder and the trace monitor; and the About text.
#pragma once

#include <optional>
#include <string>

namespace tarven::companion {

// Explorer on the namespace root ("explorer.exe ::{CLSID}": the folder is a junction of the
// Desktop). False when Explorer could not be started.
bool OpenTarvenS3();
// TarvenTrace.exe from the companion's own folder. False (with the reason) when it cannot start.
bool StartTraceMonitor(std::wstring* reason);
// Starts the companion again on the settings file (its account in use), to take over once this
// one has ended: how a switch of accounts takes effect. hidden: the new one is started --hidden;
// session: the session given with --session, passed on.
bool StartSuccessor(const std::wstring& settingsFile, bool hidden, const std::optional<unsigned long>& session);
// The About window's text: the program, its version from the version block, what it serves.
std::wstring AboutText(const std::wstring& served);

}  // namespace tarven::companion
