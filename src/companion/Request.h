// One request from the extension, read with XmlLite into its elements. Only the XML is checked
// here; which Details a command needs is the dispatch's business.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarven::companion {

struct RequestDetails {
    std::wstring loc;
    std::optional<std::wstring> folder;
    std::optional<std::wstring> currentDir;
    std::optional<std::wstring> name;
};

struct Request {
    std::wstring command;
    std::vector<RequestDetails> details;
    std::optional<std::wstring> more;
    // The window the command was asked from, as a decimal handle value: the companion's window
    // for the command is owned by it (while it is a window). Only the commands that open a
    // window of their own carry it.
    std::optional<std::wstring> owner;
};

// A request that cannot be read; message says what is wrong with it.
class RequestError {
public:
    explicit RequestError(std::wstring message) : m_message(std::move(message)) {}
    const std::wstring& Message() const noexcept { return m_message; }

private:
    std::wstring m_message;
};

// Reads the UTF-16 text of one request. Throws RequestError.
Request ParseRequest(const std::wstring& text);

}  // namespace tarven::companion
