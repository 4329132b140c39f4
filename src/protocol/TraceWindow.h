// The trace channel between the extension and the trace monitor (TarvenTrace.exe): the extension
// sends each line to the top-level window of this title when one exists.
#pragma once

namespace tarven {

// The title of the monitor window the lines go to.
inline constexpr wchar_t kTraceMonitorTitle[] = L"Plurbit";

}  // namespace tarven
