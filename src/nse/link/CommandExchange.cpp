#include "link/CommandExchange.h"

#include "link/Background.h"
#include "link/PipeClient.h"
#include "link/ResponseReader.h"
#include "module/Messages.h"
#include "protocol/Vocabulary.h"

#include <memory>
#include <new>

namespace tarven {

namespace {

// The request text, or the code SendCommand gives when there is none.
HRESULT BuildText(const CommandRequest& request, std::wstring& text) noexcept {
    try {
        text = BuildCommandRequest(request);
    } catch (const std::bad_alloc&) {
        return LINK_E_BUILD;
    }
    return text.empty() ? LINK_E_NO_REQUEST : S_OK;
}

// Reads the companion's verdict; a refusal is shown, owned by `owner` when it is a window.
CommandOutcome Judge(const std::wstring& answer, HWND owner) {
    CommandOutcome outcome;
    CommandResult verdict;
    try {
        verdict = ResponseReader::ReadCommandResult(answer.c_str(), answer.size());
    } catch (const XmlReadError&) {
        outcome.hr = LINK_E_READ;
        return outcome;
    }
    if (verdict.Summary == xml::kSummaryOk) {
        outcome.accepted = true;
        outcome.value = std::move(verdict.Value);
        return outcome;
    }
    ShowMessageBoxOwned(owner, verdict.ErrorDetails.c_str(), verdict.ErrorDetails.c_str(), MB_OK);
    return outcome;
}

}  // namespace

HRESULT SendCommandInBackground(const CommandRequest& request, HWND owner,
                                std::function<void(const CommandOutcome&)> after) try {
    std::wstring text;
    RETURN_IF_FAILED(BuildText(request, text));
    auto client = std::make_shared<PipeClient>();
    RETURN_IF_FAILED(client->CreatePipeAndListen(PipeName()));
    RETURN_IF_FAILED(client->WriteRequest(text.c_str()));
    text.clear();
    auto finish = [client, owner, after = std::move(after)]() {
        CommandOutcome outcome;
        try {
            std::wstring answer;
            outcome.hr = client->ReadAnswer(answer);
            client->Close();
            if (SUCCEEDED(outcome.hr)) outcome = Judge(answer, owner);
        } catch (const std::bad_alloc&) {
            outcome = CommandOutcome{};
            outcome.hr = E_OUTOFMEMORY;
        }
        if (after) after(outcome);
    };
    if (!RunInBackground(finish)) finish();
    return S_OK;
}
COM_BARRIER_END

HRESULT SendCommand(const CommandRequest& request, std::wstring& result) {
    return SendCommand(request, result, nullptr);
}

HRESULT SendCommand(const CommandRequest& request, std::wstring& result, bool* accepted, HWND owner) {
    if (accepted) *accepted = false;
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
        if (verdict.Summary == xml::kSummaryOk) {
            if (accepted) *accepted = true;
            result = std::move(verdict.Value);
            return S_OK;
        }
        // A refusal, in the companion's own words, as text and caption alike.
        ShowMessageBoxOwned(owner, verdict.ErrorDetails.c_str(), verdict.ErrorDetails.c_str(), MB_OK);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace tarven
