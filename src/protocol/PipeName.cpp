#include "protocol/PipeName.h"

#include <cwchar>
#include <iterator>

namespace tarven {

std::wstring PipeNameOfSession(DWORD session) {
    return std::wstring(kPipeBaseName) + L"." + std::to_wstring(session);
}

DWORD CurrentSessionId() noexcept {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return 0;
    return session;
}

const wchar_t* PipeName() noexcept {
    // A process never changes session. A buffer rather than a string: nothing here can fail.
    struct Name {
        wchar_t text[std::size(kPipeBaseName) + 11];   // "." and up to 10 digits
        Name() noexcept { swprintf(text, std::size(text), L"%ls.%lu", kPipeBaseName, CurrentSessionId()); }
    };
    static const Name name;
    return name.text;
}

}  // namespace tarven
