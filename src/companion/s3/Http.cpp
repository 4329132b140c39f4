/*
 * Carries out HTTP requests over WinHTTP and parses the endpoints they go to. Open must succeed
 * first, as it makes the session and keeps the options that Send applies again to each request.
 * Send then runs one blocking exchange: connect, add headers, stream the body from memory or a
 * file, read status and headers, and take the answer into memory or a file. Its Status speaks only
 * of the exchange itself, the server's verdict being in response->status, and retryable marks
 * failures of the connection.
 */
#include "Http.h"

#include "Text.h"

#include <new>
#include <vector>

namespace tarven::s3 {

namespace {

// Closes its handle at the end of the scope. In Send the connection is declared before the
// request, so the request is closed first, on early returns too.
struct InternetHandle {
    HINTERNET h = nullptr;
    ~InternetHandle() {
        if (h) WinHttpCloseHandle(h);
    }
};

// Kept apart from InternetHandle because a failed CreateFileW gives INVALID_HANDLE_VALUE, not
// null.
struct FileHandle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~FileHandle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// Bytes sent per WinHttpWriteData call: small, so that a cancel stops an upload before its last
// bytes are sent (a request sent whole is stored, whatever the sender does next).
constexpr DWORD kChunk = 64 * 1024;
// Bytes taken per WinHttpReadData call: each is a round through Wine's WinHTTP, so large.
constexpr DWORD kReadChunk = 1024 * 1024;

// Wine's WinHTTP passes some socket errors through as they are instead of its own codes.
constexpr DWORD kSocketTimedOut = 10060, kSocketReset = 10054, kSocketRefused = 10061, kSocketAborted = 10053;

std::wstring ErrorText(DWORD error) {
    switch (error) {
        case ERROR_WINHTTP_TIMEOUT:
        case kSocketTimedOut: return L"the server did not answer in time";
        case kSocketRefused: return L"the server cannot be reached";
        case kSocketReset:
        case kSocketAborted: return L"the connection was dropped";
        case ERROR_WINHTTP_CANNOT_CONNECT: return L"the server cannot be reached";
        case ERROR_WINHTTP_CONNECTION_ERROR: return L"the connection was dropped";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return L"the server's name cannot be resolved";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return L"the server's answer is not HTTP";
        case ERROR_WINHTTP_SECURE_FAILURE: return L"the server's certificate is not trusted";
        default: return L"network error";
    }
}

// Sets retryable both ways. A refused certificate or an unlisted error is final, since the same
// request would most likely meet it again; time-outs, drops, failed look-ups and garbled answers
// may pass.
Status NetworkFailure(DWORD error, const Url& url, bool* retryable) {
    *retryable = error == ERROR_WINHTTP_TIMEOUT || error == ERROR_WINHTTP_CANNOT_CONNECT ||
                 error == ERROR_WINHTTP_CONNECTION_ERROR || error == ERROR_WINHTTP_INVALID_SERVER_RESPONSE ||
                 error == ERROR_WINHTTP_NAME_NOT_RESOLVED || error == kSocketTimedOut || error == kSocketReset ||
                 error == kSocketRefused || error == kSocketAborted;
    return Status::Fail(L"ConnectionFailed",
                        ErrorText(error) + L" (" + url.Origin() + L", error " + std::to_wstring(error) + L")");
}

Status Cancelled() { return Status::Fail(L"Cancelled", L"the transfer was cancelled"); }

void ParseRawHeaders(const std::wstring& raw, HttpResponse* response) {
    size_t pos = raw.find(L"\r\n");  // the status line is not a header
    while (pos != std::wstring::npos && pos + 2 < raw.size()) {
        const size_t start = pos + 2;
        // pos moves to the end of this line before any continue, so a skipped line cannot stall
        // the loop. In "HTTP/1.1 200 OK", "ETag: x", "" the first line is passed over, the second
        // is stored as etag and x, and the empty last one has no colon and is dropped.
        pos = raw.find(L"\r\n", start);
        const std::wstring line = raw.substr(start, pos == std::wstring::npos ? std::wstring::npos : pos - start);
        const size_t colon = line.find(L':');
        if (colon == std::wstring::npos || colon == 0) continue;
        std::string name, value;
        ToUtf8(line.substr(0, colon), &name);
        ToUtf8(line.substr(colon + 1), &value);
        // Repeated headers are all kept in order of arrival. Names are lower-cased here because
        // Header() compares them exactly.
        response->headers.emplace_back(ToLowerAscii(TrimAscii(name)), TrimAscii(value));
    }
}

}  // namespace

std::string Url::HostHeader() const {
    std::string h;
    ToUtf8(host, &h);
    // ParseEndpoint stores an IPv6 host without its brackets, so they are put back: host ::1 with
    // a non-default port 9000 gives "[::1]:9000".
    if (host.find(L':') != std::wstring::npos) h = "[" + h + "]";
    return DefaultPort() ? h : h + ":" + std::to_string(port);
}

std::wstring Url::Origin() const {
    std::wstring h = host.find(L':') != std::wstring::npos ? L"[" + host + L"]" : host;
    return (https ? L"https://" : L"http://") + h + (DefaultPort() ? L"" : L":" + std::to_wstring(port));
}

bool Url::IsLoopback() const {
    return host == L"127.0.0.1" || host == L"localhost" || host == L"::1" || host.rfind(L"127.", 0) == 0;
}

// Accepts a lower-case scheme, a host and an optional port, and leaves *out untouched on failure.
// The port starts as the scheme's own, 443 or 80, and is replaced only by an explicit one.
Status ParseEndpoint(const std::wstring& text, Url* out) {
    const Status bad = Status::Fail(L"InvalidEndpoint", L"the endpoint \"" + text +
                                                            L"\" is not of the form http(s)://host[:port]");
    Url url;
    std::wstring rest;
    if (text.rfind(L"https://", 0) == 0) {
        url.https = true;
        url.port = 443;
        rest = text.substr(8);
    } else if (text.rfind(L"http://", 0) == 0) {
        url.https = false;
        url.port = 80;
        rest = text.substr(7);
    } else {
        return bad;
    }
    // One trailing slash is tolerated. Any other slash ends up in the host or the port and is
    // refused by the character checks below.
    if (!rest.empty() && rest.back() == L'/') rest.pop_back();
    if (rest.empty()) return bad;
    std::wstring portText;
    if (rest[0] == L'[') {  // [v6]:port
        const size_t close = rest.find(L']');
        if (close == std::wstring::npos) return bad;
        // For "[::1]:9000" close is 4, so the host is the three characters from 1, "::1", and the
        // port text starts at close + 2.
        url.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != L':') return bad;
            portText = rest.substr(close + 2);
            if (portText.empty()) return bad;
        }
    } else {
        const size_t colon = rest.find(L':');
        // Without a colon the count is npos and the whole rest is the host. A bare "::1" is cut at
        // its first colon, leaves an empty host and is refused: IPv6 needs the brackets.
        url.host = rest.substr(0, colon);
        if (colon != std::wstring::npos) {
            portText = rest.substr(colon + 1);
            if (portText.empty()) return bad;
        }
    }
    if (url.host.empty()) return bad;
    for (wchar_t c : url.host) {
        const bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                        c == L'-' || c == L'.' || c == L':';
        if (!ok) return bad;
    }
    if (!portText.empty()) {
        // Five digits at most keep the sum at 99999 or less, so it cannot overflow before the
        // range check. "00080" passes as 80, while "0" and "65536" are refused.
        if (portText.size() > 5) return bad;
        unsigned long port = 0;
        for (wchar_t c : portText) {
            if (c < L'0' || c > L'9') return bad;
            port = port * 10 + (c - L'0');
        }
        if (port == 0 || port > 65535) return bad;
        url.port = static_cast<INTERNET_PORT>(port);
    }
    *out = url;
    return Status::Ok();
}

// Gives the first header of that name. A missing header and an empty one look the same to the
// caller.
std::string HttpResponse::Header(std::string_view lowerName) const {
    for (const auto& [name, value] : headers)
        if (name == lowerName) return value;
    return {};
}

HttpClient::~HttpClient() {
    if (m_session) WinHttpCloseHandle(m_session);
}

Status HttpClient::Open(const HttpOptions& options, bool loopbackOnly) {
    // A loopback-only client bypasses the system proxy whatever the options say.
    const DWORD access = (options.useSystemProxy && !loopbackOnly) ? WINHTTP_ACCESS_TYPE_DEFAULT_PROXY
                                                                  : WINHTTP_ACCESS_TYPE_NO_PROXY;
    m_options = options;
    m_session = WinHttpOpen(L"TarvenCompanion/1.4", access, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!m_session)
        return Status::Fail(L"InternalError", L"WinHTTP cannot be started (error " + std::to_wstring(GetLastError()) + L")");
    WinHttpSetTimeouts(m_session, static_cast<int>(options.resolveTimeoutMs), static_cast<int>(options.connectTimeoutMs),
                       static_cast<int>(options.sendTimeoutMs), static_cast<int>(options.receiveTimeoutMs));
    // Setting this option replaces the system's default list, so TLS 1.0 and 1.1 are not offered.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
    protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
    // Older systems refuse the TLS 1.3 bit; TLS 1.2 alone is then fine.
    if (!WinHttpSetOption(m_session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        WinHttpSetOption(m_session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    return Status::Ok();
}

// An HTTP error such as 404 still returns Ok, so callers must look at response->status. On failure
// the response may be partly filled, and toFile may already hold some of the data, which matters
// before a retry into the same file.
Status HttpClient::Send(const HttpCall& call, HttpResponse* response, bool* retryable) const try {
    *retryable = false;
    *response = HttpResponse{};
    if (!m_session) return Status::Fail(L"InternalError", L"the HTTP session is not open");

    InternetHandle connect{WinHttpConnect(m_session, call.url.host.c_str(), call.url.port, 0)};
    // GetLastError is read as an argument, before the handle destructors run and can change it.
    if (!connect.h) return NetworkFailure(GetLastError(), call.url, retryable);
    const std::wstring path = Widen(call.pathAndQuery);
    // The path goes out exactly as the caller encoded it. Escaping it again would alter the text a
    // signature was computed over.
    const DWORD flags = (call.url.https ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                        WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    InternetHandle request{WinHttpOpenRequest(connect.h, call.method.c_str(), path.c_str(), nullptr,
                                              WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags)};
    if (!request.h) return NetworkFailure(GetLastError(), call.url, retryable);

    // Wine's WinHTTP does not hand the session's time-outs on to its requests: set them here too.
    WinHttpSetTimeouts(request.h, static_cast<int>(m_options.resolveTimeoutMs), static_cast<int>(m_options.connectTimeoutMs),
                       static_cast<int>(m_options.sendTimeoutMs), static_cast<int>(m_options.receiveTimeoutMs));
    // Waiting for the answer's headers has a time-out of its own, separate from the receive
    // time-out set above.
    DWORD responseTimeout = m_options.receiveTimeoutMs;
    WinHttpSetOption(request.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseTimeout, sizeof responseTimeout);

    // S3's redirects name another region or endpoint and need a new signature: they are ours.
    DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);

    std::wstring headerBlock;
    for (const auto& [name, value] : call.headers) {
        if (name == "host") continue;  // WinHTTP writes it from the connection, as signed
        headerBlock += Widen(name) + L": " + Widen(value) + L"\r\n";
    }
    // Replaces the one WinHTTP made from the connection (Windows and Wine both honour this).
    if (!call.hostHeader.empty()) headerBlock += L"Host: " + Widen(call.hostHeader) + L"\r\n";
    const uint64_t bodySize = call.body.Size();
    // WinHttpSendRequest takes the total length as a 32-bit number: 4 GiB plus 1 byte would be
    // announced as 1 byte.
    if (bodySize > 0xffffffffull) return Status::Fail(L"InvalidRequest", L"a single request body is limited to 4 GiB");
    // ADD with REPLACE overwrites a header that is present and adds one that is not, so Host is
    // not sent twice. The length -1 means the block ends at its null.
    if (!headerBlock.empty() &&
        !WinHttpAddRequestHeaders(request.h, headerBlock.c_str(), static_cast<DWORD>(-1L),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
        return Status::Fail(L"InvalidRequest", L"a request header was refused");

    FileHandle source;
    // The file is opened before anything is sent, so an unreadable one fails without a request
    // reaching the server. Each call opens it anew and seeks to the offset, so a repeated call
    // reads the same range.
    if (!call.body.file.empty()) {
        source.h = CreateFileW(call.body.file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (source.h == INVALID_HANDLE_VALUE)
            return Status::Fail(L"FileError", L"cannot read " + call.body.file + L" (error " +
                                                  std::to_wstring(GetLastError()) + L")");
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(call.body.offset);
        if (!SetFilePointerEx(source.h, at, nullptr, FILE_BEGIN))
            return Status::Fail(L"FileError", L"cannot read " + call.body.file);
    }

    // Only the headers and the announced length go out here. The body follows in pieces, which
    // gives progress a chance to stop it.
    if (!WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            static_cast<DWORD>(bodySize), 0))
        return NetworkFailure(GetLastError(), call.url, retryable);

    // Runs on from upload into download, so progress sees one growing total for the whole
    // exchange.
    uint64_t moved = 0;
    std::vector<char> buffer(kChunk);
    for (uint64_t sent = 0; sent < bodySize;) {
        // The last piece is whatever remains: 150000 bytes go as 65536, 65536 and 18928.
        const DWORD want = static_cast<DWORD>(std::min<uint64_t>(kChunk, bodySize - sent));
        const char* data;
        if (call.body.file.empty()) {
            data = call.body.memory.data() + sent;
        } else {
            DWORD got = 0;
            // The length is already announced, so a file that has since shrunk cannot be sent
            // short and ends the call.
            if (!ReadFile(source.h, buffer.data(), want, &got, nullptr) || got != want)
                return Status::Fail(L"FileError", L"cannot read " + call.body.file + L" (it changed while uploading?)");
            data = buffer.data();
        }
        DWORD written = 0;
        if (!WinHttpWriteData(request.h, data, want, &written) || written != want)
            return NetworkFailure(GetLastError(), call.url, retryable);
        sent += want;
        moved += want;
        // Progress is asked after the last piece too, when the server may already have the whole
        // body: a cancelled upload can still have been stored.
        if (call.progress && !call.progress(moved)) return Cancelled();
    }

    if (!WinHttpReceiveResponse(request.h, nullptr)) return NetworkFailure(GetLastError(), call.url, retryable);

    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return NetworkFailure(GetLastError(), call.url, retryable);
    response->status = status;
    DWORD rawSize = 0;
    // This call is expected to fail for want of a buffer; it is made for the size in bytes it
    // leaves in rawSize.
    WinHttpQueryHeaders(request.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &rawSize,
                        WINHTTP_NO_HEADER_INDEX);
    // Headers of 1 MiB or more are left out and the call goes on without them, which also skips
    // the content-length check at the end.
    if (rawSize > 0 && rawSize < (1u << 20)) {
        std::wstring raw(rawSize / sizeof(wchar_t) + 1, L'\0');
        if (WinHttpQueryHeaders(request.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                                &rawSize, WINHTTP_NO_HEADER_INDEX)) {
            // On success rawSize is the byte count without the terminator, so this trims the spare
            // character allocated above.
            raw.resize(rawSize / sizeof(wchar_t));
            ParseRawHeaders(raw, response);
        }
    }

    // Only a 2xx body goes to the file. An error answer is kept in response->body, where the
    // caller can read it, and does not end up in the download.
    const bool toFile = call.toFile && status >= 200 && status < 300;
    // An error answer is small; one that is not is cut here rather than held.
    const size_t memoryLimit = toFile ? 0 : (status >= 200 && status < 300 ? call.maxMemoryBody : (1u << 20));
    buffer.resize(kReadChunk);
    for (;;) {
        DWORD got = 0;
        if (!WinHttpReadData(request.h, buffer.data(), kReadChunk, &got)) return NetworkFailure(GetLastError(), call.url, retryable);
        // A successful read of zero bytes marks the end of the body.
        if (got == 0) break;
        if (toFile) {
            DWORD written = 0;
            if (!WriteFile(call.toFile, buffer.data(), got, &written, nullptr) || written != got)
                return Status::Fail(L"FileError", L"cannot write the downloaded data (error " +
                                                      std::to_wstring(GetLastError()) + L")");
        } else {
            // Tested before appending, so the body held never passes the limit; one of exactly
            // that size is accepted.
            if (response->body.size() + got > memoryLimit)
                return Status::Fail(L"MalformedAnswer", L"the server's answer is larger than expected");
            response->body.append(buffer.data(), got);
        }
        // Counted for both targets, because body stays empty when the data goes to a file and the
        // length check needs the total.
        response->bodyBytes += got;
        moved += got;
        if (call.progress && !call.progress(moved)) return Cancelled();
    }

    // A body shorter than announced is a dropped connection, whatever WinHTTP made of it.
    const std::string length = response->Header("content-length");
    // A HEAD answer may announce the length of a body it does not carry, so it is exempt. Without
    // a content-length, as with chunked answers, there is nothing to compare.
    if (!length.empty() && call.method != L"HEAD") {
        uint64_t expected = 0;
        for (char c : length) {
            if (c < '0' || c > '9') break;
            expected = expected * 10 + static_cast<uint64_t>(c - '0');
        }
        // With 1000 bytes announced and 600 received the call fails as retryable, even though
        // every read succeeded.
        if (expected != response->bodyBytes) {
            *retryable = true;
            return Status::Fail(L"ConnectionFailed", L"the answer was cut short (" + std::to_wstring(response->bodyBytes) +
                                                         L" of " + std::to_wstring(expected) + L" bytes, " +
                                                         call.url.Origin() + L")");
        }
    }
    return Status::Ok();
} catch (const std::bad_alloc&) {
    // By the time this runs the locals of the try block are gone, so the request, the connection
    // and the source file are already closed.
    return Status::Fail(L"OutOfMemory", L"out of memory during a request");
}

}  // namespace tarven::s3
