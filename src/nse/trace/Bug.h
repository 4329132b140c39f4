// The extension's only diagnostic output: one UTF-16 line per trace point, sent with WM_COPYDATA
// to the top-level window titled "Plurbit" (TarvenTrace.exe, or a test) when one exists.
//
//   tarven::Trace().TraceValue(9000, 4000, 35, L"CreatePipeAndListen hPipe: ", value);
//
// Lines whose level is above 5200 are dropped before anything is formatted or looked up. The
// channel has no state: every line is built in a fresh buffer, and the window is looked up anew
// for every line. Tracing never fails and never changes what the caller does.
#pragma once

#include "protocol/TraceWindow.h"   // kTraceMonitorTitle

#include <windows.h>
#include <objidl.h>
#include <shtypes.h>

#include <string>

namespace tarven {

class TraceChannel {
public:
    // message "--" "Pidl: " item text (an identifier's path, as pidl/PidlTrace.h writes it)
    void TraceItem(int area, int level, int line, const wchar_t* message, const wchar_t* item) const noexcept;
    // message " pidl: " item text " -- " value in hex
    void TraceItemValue(const wchar_t* item, int area, int level, int line, const wchar_t* message,
                        DWORD value) const noexcept;
    // message "-- " value in hex
    void TraceValue(int area, int level, int line, const wchar_t* message, DWORD value) const noexcept;
    // message GUID text ("{10e-0-0-c00-0000046}" for IID_IDataObject)
    void TraceGuid(int area, int level, int line, const wchar_t* message, REFGUID guid) const noexcept;
    // message "--Format: " cfFormat aspect lindex tymed
    void TraceFormat(int area, int level, int line, const wchar_t* message,
                     const FORMATETC& format) const noexcept;
    // One line per pair: message, format text, " Medium: " tymed handle. Nothing for count <= 0.
    void TraceFormats(int area, int level, int line, const wchar_t* message, const FORMATETC* formats,
                      const STGMEDIUM* media, int count) const noexcept;

    // A line is produced for level 0 and for every level up to 5200 (negative ones included).
    static bool PassesFilter(int area, int level) noexcept;

    // The pieces of a line, exposed for the monitor's and the tests' benefit.
    static void WritePrefix(std::wstring& text, int line, int area, int level);
    static void WriteFormatText(std::wstring& text, const FORMATETC& format);
    static void WriteHex(std::wstring& text, DWORD value);
    static void WriteGuidText(std::wstring& text, REFGUID guid);
    static void SendToMonitor(const std::wstring& text) noexcept;
};

// The channel every part of the extension traces through.
const TraceChannel& Trace() noexcept;

}  // namespace tarven
