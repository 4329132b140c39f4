// HTTP over WinHTTP, the platform's client: HTTPS with the system's certificates, no redirects
// followed behind our back (a redirect from S3 must be re-signed), bounded time-outs, bodies
// streamed from files and to files so no object is ever held in memory whole.
#pragma once

#include "SigV4.h"
#include "Status.h"

#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tarven::s3 {

struct Url {
    bool https = true;
    std::wstring host;        // a name or an address, never with user info, path or query
    INTERNET_PORT port = 443;

    bool DefaultPort() const { return port == (https ? 443 : 80); }
    // The Host header's value: "host" or "host:port".
    std::string HostHeader() const;
    std::wstring Origin() const;  // "https://host[:port]"
    bool IsLoopback() const;
};

// "http(s)://host[:port][/]": anything else (a path, a query, user info, another scheme) is refused,
// so that a setting can never smuggle a path or credentials into every request.
Status ParseEndpoint(const std::wstring& text, Url* out);

struct HttpBody {
    std::string memory;        // sent when file is empty
    std::wstring file;         // or this range of a file, re-read on every attempt
    uint64_t offset = 0;
    uint64_t length = 0;

    uint64_t Size() const { return file.empty() ? memory.size() : length; }
};

struct HttpCall {
    std::wstring method = L"GET";
    Url url;
    std::string pathAndQuery = "/";  // percent-encoded by the caller, sent as it is
    // The Host header when it is not the connection's own host (a virtual-hosted bucket on a
    // custom endpoint): "name[:port]", checked by the caller.
    std::string hostHeader;
    Pairs headers;
    HttpBody body;
    // When set, the body of a 2xx answer is written here (from the current position) instead of
    // being kept in memory.
    HANDLE toFile = nullptr;
    // Bytes of body sent plus bytes received so far in this attempt; returning false cancels.
    std::function<bool(uint64_t)> progress;
    size_t maxMemoryBody = 64u << 20;  // an answer kept in memory is refused beyond this
};

struct HttpResponse {
    DWORD status = 0;
    Pairs headers;      // names in lower case
    std::string body;   // empty when it went to the file
    uint64_t bodyBytes = 0;

    std::string Header(std::string_view lowerName) const;
};

struct HttpOptions {
    DWORD resolveTimeoutMs = 10000;
    DWORD connectTimeoutMs = 10000;
    DWORD sendTimeoutMs = 60000;
    DWORD receiveTimeoutMs = 60000;
    bool useSystemProxy = true;  // never for loopback endpoints
};

class HttpClient {
public:
    HttpClient() = default;
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    Status Open(const HttpOptions& options, bool loopbackOnly);
    // One attempt. On failure *retryable says whether trying again may help (a dropped or refused
    // connection, a time-out, an answer cut short). Safe to call from several threads at once.
    Status Send(const HttpCall& call, HttpResponse* response, bool* retryable) const;

private:
    HINTERNET m_session = nullptr;
    HttpOptions m_options;
};

}  // namespace tarven::s3
