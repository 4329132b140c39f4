// The extension's side of a command, on a thread of its own, for tests that stop or kill the
// companion while the exchange runs: its result, its value and the texts of the message boxes
// the user was shown. The thread is not waited for beyond a time-out, so an exchange that never
// ends fails the test instead of hanging it.
#pragma once

#include "link/CommandExchange.h"
#include "support/MessageBoxAnswerer.h"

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
    std::vector<std::wstring> boxes;
};

inline std::shared_future<SentCommand> SendCommandOnThread(CommandRequest request) {
    auto promise = std::make_shared<std::promise<SentCommand>>();
    std::shared_future<SentCommand> result = promise->get_future().share();
    std::thread([request, promise] {
        MessageBoxAnswerer answerer(IDOK);
        SentCommand sent;
        sent.hr = SendCommand(request, sent.value);
        for (const auto& box : answerer.Answered()) sent.boxes.push_back(box.text);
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
