#include "link/CommandExchange.h"

#include "link/Background.h"
#include "link/PipeClient.h"
#include "link/ResponseReader.h"
#include "protocol/Vocabulary.h"

#include <memory>
#include <new>

namespace tarven {

namespace {

// The request text, or the code the exchange gives when there is none.
HRESULT BuildText(const CommandRequest& request, std::wstring& text) noexcept {
    try {
        text = BuildCommandRequest(request);
    } catch (const std::bad_alloc&) {
        return LINK_E_BUILD;
    }
    return text.empty() ? LINK_E_NO_REQUEST : S_OK;
}

// Reads the companion's verdict. Every answer that is not exactly "ok" is a refusal, in the
// companion's own words. A malformed or cut-off answer says nothing the user could act on: it is
// a failed exchange, as for any other unreadable answer.
CommandOutcome Judge(const std::wstring& answer) {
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
    } else {
        outcome.refusal = std::move(verdict.ErrorDetails);
    }
    return outcome;
}

}  // namespace

HRESULT SendCommandInBackground(const CommandRequest& request,
                                std::function<void(const CommandOutcome&)> after) try {
    std::wstring text;
    RETURN_IF_FAILED(BuildText(request, text));
    auto client = std::make_shared<PipeClient>();
    RETURN_IF_FAILED(client->CreatePipeAndListen(PipeName()));
    RETURN_IF_FAILED(client->WriteRequest(text.c_str()));
    text.clear();
    auto finish = [client, after = std::move(after)]() {
        CommandOutcome outcome;
        try {
            std::wstring answer;
            outcome.hr = client->ReadAnswer(answer);
            client->Close();
            if (SUCCEEDED(outcome.hr)) outcome = Judge(answer);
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

HRESULT SendCommand(const CommandRequest& request, CommandOutcome& outcome) {
    outcome = CommandOutcome{};
    std::wstring text;
    if (FAILED(outcome.hr = BuildText(request, text))) return outcome.hr;
    try {
        std::wstring answer;
        if (FAILED(outcome.hr = RunExchange(text.c_str(), answer))) return outcome.hr;
        outcome = Judge(answer);
    } catch (const std::bad_alloc&) {
        outcome = CommandOutcome{};
        outcome.hr = E_OUTOFMEMORY;
    }
    return outcome.hr;
}

}  // namespace tarven
