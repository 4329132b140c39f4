#include "trace/Bug.h"


#include <new>

namespace tarven {

namespace {

constexpr int kHighestSentLevel = 5200;

// long long holds both a full DWORD and a negative LONG, so tymed and lindex print with their true
// values.
void WriteDecimal(std::wstring& text, long long value) { text += std::to_wstring(value); }

// Builds one line and sends it; whatever goes wrong while building (memory) drops the line.
template <class Build>
void Emit(int area, int level, int line, const wchar_t* message, Build build) noexcept {
    if (!TraceChannel::PassesFilter(area, level)) return;
    // Emit and the trace methods are noexcept, so an exception from a growing string would end the
    // process if it got out of here.
    try {
        std::wstring text;
        TraceChannel::WritePrefix(text, line, area, level);
        if (message) text += message;
        build(text);
        TraceChannel::SendToMonitor(text);
    } catch (...) {
    }
}

}  // namespace

const TraceChannel& Trace() noexcept {
    static const TraceChannel channel;
    return channel;
}

// The area plays no part in the decision. Level 5200 still passes, 5201 does not.
bool TraceChannel::PassesFilter(int, int level) noexcept { return level <= kHighestSentLevel; }

void TraceChannel::WritePrefix(std::wstring& text, int line, int area, int level) {
    text += L"ln: ";
    WriteDecimal(text, line);
    text += L": wo= ";
    WriteDecimal(text, area);
    text += L" / ";
    WriteDecimal(text, level);
    text += L"  ";
}

void TraceChannel::WriteHex(std::wstring& text, DWORD value) {
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    wchar_t digits[8];
    int count = 0;
    // Digits come out lowest first and are then appended in reverse: 0x1a3 is stored as 3, a, 1
    // and written as "1a3". The loop runs at least once, so 0 gives "0", and a DWORD fills at most
    // the 8 places.
    do {
        digits[count++] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (count > 0) text += digits[--count];
}

void TraceChannel::WriteGuidText(std::wstring& text, REFGUID guid) {
    text += L'{';
    WriteHex(text, guid.Data1);
    text += L'-';
    WriteHex(text, guid.Data2);
    text += L'-';
    WriteHex(text, guid.Data3);
    text += L'-';
    // Bytes are not padded to two digits, so this is not the registry form of a GUID: c0 and 00
    // give "c00", and five zero bytes followed by 46 give "0000046".
    for (int i = 0; i < 8; ++i) {
        WriteHex(text, guid.Data4[i]);
        if (i == 1) text += L'-';
    }
    text += L'}';
}

// For CF_HDROP as content in global memory with lindex -1, this appends "--Format: 15 1 -1 1" and
// a space.
void TraceChannel::WriteFormatText(std::wstring& text, const FORMATETC& format) {
    text += L"--Format: ";
    WriteDecimal(text, format.cfFormat);
    text += L' ';
    WriteDecimal(text, format.dwAspect);
    text += L' ';
    WriteDecimal(text, format.lindex);
    text += L' ';
    WriteDecimal(text, format.tymed);
    text += L' ';
}

void TraceChannel::SendToMonitor(const std::wstring& text) noexcept {
    // The window is found by title alone, whatever its class; without one the line is dropped.
    HWND monitor = FindWindowW(nullptr, kTraceMonitorTitle);
    if (!monitor) return;
    COPYDATASTRUCT data{};
    data.dwData = GetCurrentProcessId();
    // The size is in bytes and includes the zero unit, so a three-character line counts 8.
    data.cbData = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
    data.lpData = const_cast<wchar_t*>(text.c_str());
    // SendMessageW returns only after the monitor has handled the message, which keeps the text's
    // buffer alive while WM_COPYDATA is being read.
    SendMessageW(monitor, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
}

void TraceChannel::TraceItem(int area, int level, int line, const wchar_t* message,
                             const wchar_t* item) const noexcept {
    Emit(area, level, line, message, [&](std::wstring& text) {
        text += L"--Pidl: ";
        if (item) text += item;
    });
}

void TraceChannel::TraceItemValue(const wchar_t* item, int area, int level, int line,
                                  const wchar_t* message, DWORD value) const noexcept {
    Emit(area, level, line, message, [&](std::wstring& text) {
        text += L" pidl: ";
        if (item) text += item;
        text += L" -- ";
        WriteHex(text, value);
    });
}

void TraceChannel::TraceValue(int area, int level, int line, const wchar_t* message,
                              DWORD value) const noexcept {
    Emit(area, level, line, message, [&](std::wstring& text) {
        text += L"-- ";
        WriteHex(text, value);
    });
}

void TraceChannel::TraceGuid(int area, int level, int line, const wchar_t* message,
                             REFGUID guid) const noexcept {
    Emit(area, level, line, message, [&](std::wstring& text) { WriteGuidText(text, guid); });
}

void TraceChannel::TraceFormat(int area, int level, int line, const wchar_t* message,
                               const FORMATETC& format) const noexcept {
    Emit(area, level, line, message, [&](std::wstring& text) { WriteFormatText(text, format); });
}

void TraceChannel::TraceFormats(int area, int level, int line, const wchar_t* message,
                                const FORMATETC* formats, const STGMEDIUM* media,
                                int count) const noexcept {
    if (count <= 0 || !formats || !media) return;
    for (int i = 0; i < count; ++i) {
        // Every pair goes through Emit on its own, so it gets its own prefix, and a line lost to
        // lack of memory does not stop the later ones.
        Emit(area, level, line, message, [&](std::wstring& text) {
            WriteFormatText(text, formats[i]);
            text += L" Medium: ";
            WriteDecimal(text, media[i].tymed);
            text += L' ';
            // The handle as the 32-bit number the monitor has always shown.
            WriteDecimal(text, static_cast<DWORD>(reinterpret_cast<UINT_PTR>(media[i].hGlobal)));
            text += L' ';
        });
    }
}

}  // namespace tarven
