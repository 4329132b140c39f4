// The outcome of one S3 operation as the companion reports it: nothing, or S3's own error code
// and message ("AccessDenied: Access Denied"), or one of ours for what never reached S3
// (ConnectionFailed, MalformedAnswer, InvalidName, Cancelled, ...).
#pragma once

#include <string>

namespace tarven::s3 {

struct Status {
    int http = 0;            // the HTTP status of the answer that failed; 0 when there was none
    std::wstring code;       // empty: success
    std::wstring message;

    bool ok() const noexcept { return code.empty(); }
    std::wstring Text() const { return message.empty() ? code : code + L": " + message; }

    static Status Ok() { return {}; }
    static Status Fail(std::wstring code, std::wstring message, int http = 0) {
        return Status{http, std::move(code), std::move(message)};
    }
};

}  // namespace tarven::s3
