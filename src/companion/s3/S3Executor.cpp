#include "S3Executor.h"

#include "Crypto.h"
#include "S3Client.h"
#include "S3Xml.h"
#include "Text.h"

#include <algorithm>
#include <new>
#include <random>

namespace tarven::s3 {

namespace {

std::string AmzDateNow() {
    SYSTEMTIME t;
    GetSystemTime(&t);
    char buf[32];
    wsprintfA(buf, "%04u%02u%02uT%02u%02u%02uZ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    return buf;
}

void Backoff(const ClientConfig& config, int attempt) {
    static thread_local std::minstd_rand rng{GetTickCount() ^ GetCurrentThreadId()};
    uint64_t delay = static_cast<uint64_t>(config.retryBaseDelayMs) << std::min(attempt - 1, 6);
    delay = std::min<uint64_t>(delay, 5000);
    // Full jitter in the upper half keeps parallel parts from retrying in step.
    const uint64_t jitter = delay / 2 ? rng() % (delay / 2 + 1) : 0;
    Sleep(static_cast<DWORD>(delay / 2 + jitter));
}

Status PayloadHash(const HttpBody& body, std::string* hash) {
    if (body.file.empty()) {
        *hash = body.memory.empty() ? kEmptyPayloadHash : Hex(Sha256(body.memory));
        return hash->empty() ? Status::Fail(L"InternalError", L"SHA-256 is not available") : Status::Ok();
    }
    HANDLE file = CreateFileW(body.file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return Status::Fail(L"FileError", L"cannot read " + body.file + L" (error " + std::to_wstring(GetLastError()) + L")");
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(body.offset);
    Hasher hasher(Hasher::Kind::Sha256);
    std::vector<char> buffer(256 * 1024);
    bool ok = SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != 0;
    for (uint64_t left = body.length; ok && left > 0;) {
        const DWORD want = static_cast<DWORD>(std::min<uint64_t>(buffer.size(), left));
        DWORD got = 0;
        ok = ReadFile(file, buffer.data(), want, &got, nullptr) && got == want && hasher.Update(buffer.data(), got);
        left -= got;
    }
    CloseHandle(file);
    if (!ok) return Status::Fail(L"FileError", L"cannot read " + body.file);
    *hash = Hex(hasher.Finish());
    return hash->empty() ? Status::Fail(L"InternalError", L"SHA-256 is not available") : Status::Ok();
}

// S3's error document, or what the status says when there is none (HEAD has no body).
Status ErrorFromAnswer(const HttpResponse& response) {
    const int http = static_cast<int>(response.status);
    XmlElement root;
    if (!response.body.empty() && ParseXml(response.body, &root).ok() && root.name == L"Error") {
        std::wstring code = root.ChildText(L"Code");
        std::wstring message = root.ChildText(L"Message");
        if (!code.empty()) return Status::Fail(code, message, http);
    }
    switch (http) {
        case 301: return Status::Fail(L"PermanentRedirect", L"the bucket is in another region or at another endpoint", http);
        case 307: return Status::Fail(L"TemporaryRedirect", L"the bucket is not reachable at this endpoint yet", http);
        case 400: return Status::Fail(L"BadRequest", L"the server refused the request", http);
        case 403: return Status::Fail(L"AccessDenied", L"Access Denied", http);
        case 404: return Status::Fail(L"NotFound", L"no such bucket or object", http);
        case 409: return Status::Fail(L"Conflict", L"the request conflicts with the bucket's state", http);
        case 503: return Status::Fail(L"SlowDown", L"the server is busy", http);
        default: return Status::Fail(L"HttpError", L"the server answered HTTP " + std::to_wstring(http), http);
    }
}

bool Retryable(const Status& s) {
    return s.http == 500 || s.http == 502 || s.http == 503 || s.http == 504 || s.code == L"SlowDown" ||
           s.code == L"InternalError" || s.code == L"RequestTimeout" || s.code == L"ServiceUnavailable";
}

bool Signed(const std::string& lowerName) { return lowerName.rfind("x-amz-", 0) == 0 || lowerName == "content-md5"; }

}  // namespace

Status OutOfMemory() { return Status::Fail(L"OutOfMemory", L"out of memory"); }

void S3Executor::SetCredentials(const Credentials& credentials) {
    std::lock_guard g(m_credentialsLock);
    m_credentials = credentials;
}

void S3Executor::BuildCall(const Operation& op, const std::string& region, HttpCall* call, std::string* amzDate) const {
    call->method = op.method;
    std::string path;
    m_addressing.Locate(op.bucket, op.key, region, &call->url, &call->hostHeader, &path);
    call->pathAndQuery = path + QueryText(op.query);
    call->body = op.body;
    call->toFile = op.toFile;
    call->progress = op.progress;
    call->maxMemoryBody = op.maxMemoryBody;
    *amzDate = AmzDateNow();
}

Credentials S3Executor::CurrentCredentials(uint64_t* generation) const {
    std::lock_guard g(m_credentialsLock);
    *generation = m_credentialsGeneration;
    return m_credentials;
}

std::wstring S3Executor::DescribeCredentials() const {
    std::lock_guard g(m_credentialsLock);
    return m_credentials.Describe();
}

bool S3Executor::RefreshCredentials(uint64_t generation) {
    if (!m_config.refreshCredentials) return false;
    std::lock_guard g(m_credentialsLock);
    if (m_credentialsGeneration != generation) return true;   // another request has new ones already
    Credentials fresh;
    if (!m_config.refreshCredentials(&fresh).ok() || fresh.empty()) return false;
    m_credentials = std::move(fresh);
    ++m_credentialsGeneration;
    return true;
}

Status S3Executor::Execute(Operation& op, HttpResponse* response) noexcept try {
    std::string payloadHash;
    Status s = PayloadHash(op.body, &payloadHash);
    if (!s.ok()) return s;

    std::string region = op.bucket.empty() ? m_addressing.RegionFor({}) : m_addressing.RegionFor(op.bucket);
    int redirects = 0;
    bool refreshed = false;
    for (int attempt = 1;;) {
        uint64_t generation = 0;
        const Credentials credentials = CurrentCredentials(&generation);
        HttpCall call;
        std::string amzDate;
        BuildCall(op, region, &call, &amzDate);

        SignedRequest signing;
        ToUtf8(op.method, &signing.method);
        signing.canonicalUri = CanonicalPath(call.pathAndQuery.substr(0, call.pathAndQuery.find('?')));
        signing.query = op.query;
        signing.payloadHash = payloadHash;
        signing.headers = {{"host", call.hostHeader.empty() ? call.url.HostHeader() : call.hostHeader},
                           {"x-amz-content-sha256", payloadHash},
                           {"x-amz-date", amzDate}};
        if (!credentials.sessionToken.empty())
            signing.headers.emplace_back("x-amz-security-token", credentials.sessionToken);
        for (const auto& [name, value] : op.headers) {
            const std::string lower = ToLowerAscii(name);
            if (Signed(lower)) signing.headers.emplace_back(lower, value);
        }
        call.headers = signing.headers;
        for (const auto& [name, value] : op.headers)
            if (!Signed(ToLowerAscii(name))) call.headers.emplace_back(name, value);
        call.headers.emplace_back("authorization", AuthorizationHeader(signing, credentials, amzDate, region));

        if (op.beforeAttempt) op.beforeAttempt();
        bool retryable = false;
        s = m_http.Send(call, response, &retryable);
        if (!s.ok()) {
            if (!retryable || attempt >= m_config.maxAttempts) return s;
            Backoff(m_config, attempt++);
            continue;
        }

        const DWORD http = response->status;
        if (http >= 200 && http < 300) {
            // CopyObject and CompleteMultipartUpload may answer 200 and report the failure in the body.
            if (op.errorMayComeWith200 && response->body.find("<Error>") != std::string::npos) {
                XmlElement root;
                if (ParseXml(response->body, &root).ok() && root.name == L"Error") {
                    s = Status::Fail(root.ChildText(L"Code"), root.ChildText(L"Message"), static_cast<int>(http));
                    if (s.code.empty()) s.code = L"InternalError";
                    if (Retryable(s) && attempt < m_config.maxAttempts) {
                        Backoff(m_config, attempt++);
                        continue;
                    }
                    return s;
                }
            }
            return Status::Ok();
        }

        s = ErrorFromAnswer(*response);
        if (s.code == L"ExpiredToken" && !refreshed) {
            refreshed = true;
            if (RefreshCredentials(generation)) continue;
        }
        // The bucket lives in another region: sign for that one (the host follows on AWS; a
        // custom endpoint stays the endpoint). The region is a name we check, never a host taken
        // from the answer.
        if (!op.bucket.empty() && (http == 301 || http == 307 || http == 400) && redirects < 2) {
            std::string hinted = response->Header("x-amz-bucket-region");
            if (hinted.empty()) {
                XmlElement root;
                if (ParseXml(response->body, &root).ok()) ToUtf8(root.ChildText(L"Region"), &hinted);
            }
            if (!hinted.empty() && hinted != region && ValidRegion(hinted)) {
                m_addressing.RememberRegion(op.bucket, hinted);
                region = hinted;
                ++redirects;
                continue;
            }
        }
        if (Retryable(s) && attempt < m_config.maxAttempts) {
            Backoff(m_config, attempt++);
            continue;
        }
        return s;
    }
} catch (const std::bad_alloc&) {
    return OutOfMemory();
} catch (...) {
    return Status::Fail(L"InternalError", L"unexpected failure");
}

}  // namespace tarven::s3
