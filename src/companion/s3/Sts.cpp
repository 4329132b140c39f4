/*
 * Trades long-lived or temporary keys for those of a role by sending one signed AssumeRole request
 * to STS. AssumeRole settles region and endpoint, builds the form body, signs it through SigV4,
 * sends it with an HttpClient of its own, and reads the keys or the error from the XML answer. The
 * body must be final before it is hashed, and the headers before they are signed.
 */
#include "Sts.h"

#include "Crypto.h"
#include "Http.h"
#include "S3Xml.h"
#include "SigV4.h"
#include "Text.h"

#include <windows.h>

#include <new>

namespace tarven::s3 {

namespace {

// SigV4 dates are in UTC, which GetSystemTime gives; local time would put the request outside the
// window the server accepts.
std::string AmzDate() {
    SYSTEMTIME t;
    GetSystemTime(&t);
    char buf[32];
    wsprintfA(buf, "%04u%02u%02uT%02u%02u%02uZ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    return buf;
}

// clear() only resets the length and leaves the characters in memory, so they are zeroed first.
void Wipe(std::string& s) {
    if (!s.empty()) SecureZeroMemory(s.data(), s.size());
    s.clear();
}

}  // namespace

// out is written only on success, so a failure leaves the caller's credentials as they were.
// Running out of memory becomes a Status, as nothing may be thrown out of a noexcept function.
Status AssumeRole(const Credentials& source, const AssumeRoleRequest& request, Credentials* out) noexcept try {
    // The region also goes into the signature, even when request.endpoint names the host.
    const std::wstring region = request.region.empty() ? std::wstring(L"us-east-1") : request.region;
    std::wstring endpoint = request.endpoint;
    if (endpoint.empty())
        endpoint = region == L"us-east-1" ? std::wstring(L"https://sts.amazonaws.com") : L"https://sts." + region + L".amazonaws.com";
    Url url;
    Status s = ParseEndpoint(endpoint, &url);
    if (!s.ok()) return s;

    std::string roleArn, sessionName, externalId, regionText;
    std::wstring session = request.sessionName;
    // The milliseconds since system start make default session names differ from call to call.
    if (session.empty()) session = L"tarven-" + std::to_wstring(GetTickCount64());
    if (!ToUtf8(request.roleArn, &roleArn) || !ToUtf8(session, &sessionName) || !ToUtf8(request.externalId, &externalId) ||
        !ToUtf8(region, &regionText))
        return Status::Fail(L"InvalidName", L"the role's settings are not valid text");
    // Every value percent-encoded: a role name or an external id cannot add a parameter.
    std::string body = "Action=AssumeRole&DurationSeconds=" + std::to_string(request.durationSeconds) +
                       "&RoleArn=" + UriEncode(roleArn, false) + "&RoleSessionName=" + UriEncode(sessionName, false);
    if (!externalId.empty()) body += "&ExternalId=" + UriEncode(externalId, false);
    body += "&Version=2011-06-15";

    const std::string amzDate = AmzDate();
    SignedRequest signing;
    signing.method = "POST";
    signing.canonicalUri = "/";
    signing.payloadHash = Hex(Sha256(body));
    signing.headers = {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"},
                       {"host", url.HostHeader()},
                       {"x-amz-content-sha256", signing.payloadHash},
                       {"x-amz-date", amzDate}};
    // Added before signing, so the token is among the signed headers.
    if (!source.sessionToken.empty()) signing.headers.emplace_back("x-amz-security-token", source.sessionToken);
    HttpCall call;
    call.method = L"POST";
    call.url = url;
    call.pathAndQuery = "/";
    // The signed headers are sent unchanged; authorization joins afterwards because it carries
    // their signature.
    call.headers = signing.headers;
    call.headers.emplace_back("authorization", AuthorizationHeader(signing, source, amzDate, regionText, "sts"));
    call.body.memory = body;
    call.maxMemoryBody = 1u << 20;

    HttpClient http;
    s = http.Open(HttpOptions{}, url.IsLoopback());
    if (!s.ok()) return s;
    HttpResponse response;
    bool retryable = false;
    s = http.Send(call, &response, &retryable);
    if (!s.ok()) return s;
    XmlElement root;
    // The parse result is held back until the HTTP status has been looked at: a 502 with an HTML
    // page should report the 502, not malformed XML.
    const Status parsed = ParseXml(response.body, &root);
    // This text holds the new secret key; it is wiped after parsing, before any of the returns
    // below.
    Wipe(response.body);
    if (response.status != 200) {
        const XmlElement* error = parsed.ok() ? root.Child(L"Error") : nullptr;
        if (error && !error->ChildText(L"Code").empty())
            return Status::Fail(error->ChildText(L"Code"), error->ChildText(L"Message"), static_cast<int>(response.status));
        return Status::Fail(L"HttpError", L"STS answered " + std::to_wstring(response.status), static_cast<int>(response.status));
    }
    if (!parsed.ok()) return parsed;
    const XmlElement* result = root.Child(L"AssumeRoleResult");
    const XmlElement* keys = result ? result->Child(L"Credentials") : nullptr;
    Credentials found;
    if (keys) {
        ToUtf8(keys->ChildText(L"AccessKeyId"), &found.accessKeyId);
        ToUtf8(keys->ChildText(L"SecretAccessKey"), &found.secretAccessKey);
        ToUtf8(keys->ChildText(L"SessionToken"), &found.sessionToken);
    }
    // A missing element reads as empty text and is caught here. Temporary keys do not work without
    // their session token, so its absence fails the call too.
    if (found.empty() || found.sessionToken.empty())
        return Status::Fail(L"MalformedAnswer", L"STS's AssumeRole answer has no temporary keys");
    found.source = L"the role " + request.roleArn;
    *out = std::move(found);
    return Status::Ok();
} catch (const std::bad_alloc&) {
    return Status::Fail(L"OutOfMemory", L"out of memory assuming the role");
}

}  // namespace tarven::s3
