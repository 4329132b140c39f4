// An account on the tests' S3 server for an end-to-end test: a bucket of the test's own, and the
// real companion serving it through a relay that counts what the companion asks of the server.
// The test's own reads and writes go to the server directly, through client(). Everything the
// account made is removed at the end: the bucket's objects, the bucket, the relay.
#pragma once

#include "S3TestSupport.h"   // first: winsock2.h before windows.h

#include "RequestCountingRelay.h"
#include "companion/CompanionHarness.h"

#include <memory>
#include <string>
#include <vector>

namespace tarven::test {

class S3Account {
public:
    S3Account() = default;
    ~S3Account();
    S3Account(const S3Account&) = delete;
    S3Account& operator=(const S3Account&) = delete;

    // Makes the bucket ("<prefix>-<process>-<n>") and starts the companion on the account with
    // the settings file given. Empty when all went well, else what failed.
    std::string Start(const std::wstring& bucketPrefix, const std::wstring& settingsFile,
                      std::unique_ptr<CompanionProcess>& companion);

    s3::S3Client& Client() { return m_client; }
    const std::wstring& Bucket() const { return m_bucket; }
    RequestCountingRelay& Relay() { return *m_relay; }
    // Every key of the bucket under prefix, all pages.
    std::vector<std::wstring> Keys(const std::wstring& prefix = {});

private:
    s3::S3Client m_client;
    std::wstring m_bucket;
    bool m_bucketMade = false;
    std::unique_ptr<RequestCountingRelay> m_relay;
};

}  // namespace tarven::test
