// Work that runs on a thread of the extension's own, so that no window of Explorer waits for it:
// the answers of transfers, deletes and the companion's commands, and the pages of a view's
// listing.
//
// Each piece of work gets a thread of its own. The thread holds a reference on the module, so
// that the code it runs cannot be unloaded under it (it ends with FreeLibraryAndExitThread), and
// a module lock while the work runs, so that DllCanUnloadNow says no meanwhile. Work never
// touches the apartment-threaded objects of a window thread: it is handed plain data (texts,
// copies of identifiers, window handles it checks before use).
#pragma once

#include <windows.h>

#include <functional>

namespace tarven {

// False when no thread could be started; the work has not run then.
bool RunInBackground(std::function<void()> work) noexcept;

// How many pieces of work are running.
long BackgroundWorkRunning() noexcept;

// Waits until no work runs or the time is up (true when none runs), serving the calling
// thread's messages meanwhile: work may send messages to this thread's windows.
bool WaitForBackgroundWork(DWORD timeoutMs) noexcept;

}  // namespace tarven
