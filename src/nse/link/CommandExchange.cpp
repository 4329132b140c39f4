#include "link/CommandExchange.h"

#include "link/PipeClient.h"
#include "link/ResponseReader.h"
#include "module/Messages.h"

#include <new>

namespace tarven {

HRESULT SendCommand(const CommandRequest& request, std::wstring& result) {
    std::wstring text;
    try {
        text = BuildCommandRequest(request);
    } catch (const std::bad_alloc&) {
        return LINK_E_BUILD;
    }
    if (text.empty()) return LINK_E_NO_REQUEST;

    try {
        std::wstring answer;
        RETURN_IF_FAILED(RunExchange(text.c_str(), answer));
        CommandResult verdict;
        try {
            verdict = ResponseReader::ReadCommandResult(answer.c_str(), answer.size());
        } catch (const XmlReadError&) {
            // A malformed or cut-off answer says nothing the user could act on: the callers see
            // a failed exchange, as for any other unreadable answer.
            return LINK_E_READ;
        }
        if (verdict.Summary == L"ok") {
            result = std::move(verdict.Value);
            return S_OK;
        }
        // A refusal, in the companion's own words, as text and caption alike.
        ShowMessageBox(verdict.ErrorDetails.c_str(), verdict.ErrorDetails.c_str(), MB_OK);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace tarven
