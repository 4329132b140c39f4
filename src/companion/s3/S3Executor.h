// One S3 request from its description to its answer: addressed, signed with Signature Version 4,
// sent, retried when S3 asks for it (500, 503 SlowDown, dropped connections) a bounded number of
// times with jittered back-off, signed again for the region a bucket turns out to be in, and
// signed again once with new keys when temporary ones ran out. Safe on several threads at once.
#pragma once

#include "Credentials.h"
#include "Http.h"
#include "S3Addressing.h"
#include "SigV4.h"
#include "Status.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace tarven::s3 {

struct ClientConfig;

Status OutOfMemory();

// One request as the operations describe it.
struct Operation {
    std::wstring method = L"GET";
    std::string bucket;  // UTF-8; empty for the service (ListBuckets)
    std::string key;     // UTF-8; empty for bucket operations
    Pairs query;         // decoded names and values; a name with an empty value is sent bare
    Pairs headers;       // extra headers; x-amz-* and content-md5 are signed
    HttpBody body;
    HANDLE toFile = nullptr;
    std::function<void()> beforeAttempt;       // e.g. empty the download file again
    std::function<bool(uint64_t)> progress;
    bool errorMayComeWith200 = false;         // CopyObject, UploadPartCopy, CompleteMultipartUpload
    size_t maxMemoryBody = 64u << 20;
};

class S3Executor {
public:
    // config and addressing outlive the executor; config is read as it is when Open is called.
    S3Executor(const ClientConfig& config, Addressing& addressing) : m_config(config), m_addressing(addressing) {}
    S3Executor(const S3Executor&) = delete;
    S3Executor& operator=(const S3Executor&) = delete;

    void SetCredentials(const Credentials& credentials);
    Status Open(const HttpOptions& http, bool loopback) { return m_http.Open(http, loopback); }

    // Sends op until it succeeds or fails for good; the answer of the last attempt in response.
    Status Execute(Operation& op, HttpResponse* response) noexcept;
    // The call op is sent as to region, and the x-amz-date it is signed with (now).
    void BuildCall(const Operation& op, const std::string& region, HttpCall* call, std::string* amzDate) const;

    // The keys a request is signed with, and how many times they were replaced.
    Credentials CurrentCredentials(uint64_t* generation) const;
    std::wstring DescribeCredentials() const;

private:
    // New keys, unless another request replaced those of `generation` meanwhile.
    bool RefreshCredentials(uint64_t generation);

    const ClientConfig& m_config;
    Addressing& m_addressing;
    HttpClient m_http;
    mutable std::mutex m_credentialsLock;
    Credentials m_credentials;            // under m_credentialsLock once the client is open
    uint64_t m_credentialsGeneration = 0;
};

}  // namespace tarven::s3
