// The extension's side of a command, on a thread of its own, for tests that stop or kill the
// companion while the exchange runs: its result, its value and the companion's refusal. The thread is not waited for beyond a time-out, so an exchange that never
// ends fails the test instead of hanging it.
#pragma once

#include "link/CommandExchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarven::test {

struct SentCommand {
    HRESULT hr = E_FAIL;
    std::wstring value;
    std::vector<std::wstring> refusals;   // none or one
};

inline std::shared_future<SentCommand> SendCommandOnThread(CommandRequest request) {
    auto promise = std::make_shared<std::promise<SentCommand>>();
    std::shared_future<SentCommand> result = promise->get_future().share();
    std::thread([request, promise] {
        SentCommand sent;
        CommandOutcome outcome;
        sent.hr = SendCommand(request, outcome);
        sent.value = outcome.value;
        if (outcome.Refused()) sent.refusals.push_back(outcome.refusal);
        promise->set_value(sent);
    }).detach();
    return result;
}

inline SentCommand OutcomeWithin60s(const std::shared_future<SentCommand>& pending) {
    if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the extension's exchange did not end within 60 s";
        return {};
    }
    return pending.get();
}

}  // namespace tarven::test
