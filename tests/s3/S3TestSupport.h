// What the S3 tests share: the local server the fixture started, a client for it, temporary
// files, and a scripted HTTP server inside the test process for the answers no real server gives
// on demand (errors, cut-off bodies, silence).
#pragma once

#include <winsock2.h>  // before windows.h, which S3Client.h brings

#include "S3Client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarven::s3::test {

// What a server of the table may lack; each server declares what it lacks and why.
enum class Feature {
    SignatureCheck,   // a wrong secret is refused (SignatureDoesNotMatch)
    ErrorMessages,    // an error answer carries a <Message> besides its <Code>
    AclWrites,        // canned ACLs set on objects and buckets, and the grants read back
    MultipartCopy,    // UploadPartCopy: a large object copied in parts
    MultipartETag,    // a multipart object's ETag ends in "-<parts>"
    ListUploads,      // the list of unfinished multipart uploads
    AtomicPut,        // a PUT whose body was cut off stores nothing
    DelimiterPaging,  // a delimited listing continued on the next page repeats no common prefix
    HostileKeys,      // keys with "..", "//", and characters URLs reserve, stored and copied
    VirtualHosted,    // a bucket named in the Host header
    ConditionalPut,   // a PUT with If-Match naming another ETag is refused with 412
    PresignedExpiry,  // a presigned address past its X-Amz-Expires is refused
    PresignedSignature,  // a presigned address is checked with signature checking on
    StorageClasses,   // an object copied onto itself into another storage class (REDUCED_REDUNDANCY)
};

// The server the fixture started, read from the state file TARVEN_S3_STATE names.
struct LocalServer {
    bool available = false;
    std::string why;  // when not available: the fixture's reason ("skip ..." or "error ...")
    bool mustSkip = false;
    std::string name;      // moto, s3rver, rgw
    std::string version;   // as the fixture read it, e.g. "Ceph 16.2.15"
    std::wstring endpoint;
    std::wstring virtualHost;  // the domain it takes buckets under in the Host header, if any
    Credentials credentials;
};
const LocalServer& Server();

// Whether the server under test has the feature. When it does not, says so on the test's output
// and in its XML report, with the reason the server table gives, and the caller leaves that part
// out: a missing feature is stated, never skipped silently.
bool Supports(Feature feature);
#define REQUIRE_FEATURE(feature)                                                          \
    do {                                                                                  \
        if (!::tarven::s3::test::Supports(feature)) GTEST_SKIP() << "unsupported by " << \
            ::tarven::s3::test::Server().name << " (see the line above)";                 \
    } while (0)

// GTEST_SKIP()s or FAILs (when the fixture reported an error) unless the server is there.
#define REQUIRE_LOCAL_S3()                                                   \
    do {                                                                     \
        const auto& server_ = ::tarven::s3::test::Server();                  \
        if (!server_.available) {                                            \
            if (server_.mustSkip) GTEST_SKIP() << server_.why;               \
            FAIL() << server_.why;                                           \
        }                                                                    \
    } while (0)

ClientConfig LocalConfig(const std::wstring& endpoint);

// moto checks a signature against the URL as its web framework rebuilds it, which decodes '/' in
// query values and re-quotes many characters of a path differently from how they were sent
// (botocore's own requests fail its check the same way). Against moto, requests with those
// characters (a "/" delimiter or prefix, hostile keys) run with the check off while one of these
// lives; their signing is held against botocore's in SignerTest, and the RADOS Gateway and s3rver
// check the same requests with their check on (this does nothing there).
class UncheckedSignatures {
public:
    UncheckedSignatures() { Switch(false); }
    ~UncheckedSignatures() { Switch(true); }
    static void Switch(bool on);
};

// A folder of its own under %TEMP%, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::wstring& path() const { return m_path; }
    std::wstring File(const std::wstring& name) const { return m_path + L"\\" + name; }

private:
    std::wstring m_path;
};

void WriteFileBytes(const std::wstring& path, const std::string& bytes);
std::string ReadFileBytes(const std::wstring& path);  // "<missing>" when there is no such file
bool FileExists(const std::wstring& path);
std::string PatternBytes(size_t size, unsigned seed);  // deterministic, not repeating within a part

// ---- the scripted server ---------------------------------------------------------------------

struct SeenRequest {
    std::string method;
    std::string target;   // path and query exactly as received
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    std::string Header(const std::string& lowerName) const;
};

struct Reply {
    enum class Kind { Answer, Drop, Stall, CutShort, Raw };
    Kind kind = Kind::Answer;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int delayMs = 0;   // waited after the request has come, before anything is sent

    static Reply Status(int status, std::string body = {}) { return Reply{Kind::Answer, status, {}, std::move(body)}; }
    static Reply Drop() { return Reply{Kind::Drop, 0, {}, {}}; }    // closes without a word
    static Reply Stall() { return Reply{Kind::Stall, 0, {}, {}}; }  // never answers
    // Announces the whole body and sends the first half.
    static Reply CutShort(std::string body) { return Reply{Kind::CutShort, 200, {}, std::move(body)}; }
    // Exactly these bytes, status line and headers included, then the connection is closed.
    static Reply Raw(std::string bytes) { return Reply{Kind::Raw, 0, {}, std::move(bytes)}; }
    // The same reply, after a pause: a slow server.
    static Reply Slow(Reply reply, int delayMs) {
        reply.delayMs = delayMs;
        return reply;
    }
};

class ScriptedServer {
public:
    ScriptedServer();
    ~ScriptedServer();
    // Replies in order; when the script runs out, the last one repeats.
    void Script(std::vector<Reply> replies);
    std::wstring Endpoint() const;
    std::vector<SeenRequest> Requests();

private:
    void Serve();
    void Handle(SOCKET client);

    SOCKET m_listen = INVALID_SOCKET;
    int m_port = 0;
    std::mutex m_lock;
    std::condition_variable m_stopped;
    bool m_stop = false;
    std::vector<Reply> m_script;
    size_t m_next = 0;
    std::vector<SeenRequest> m_seen;
    std::thread m_thread;
};

// ---- a slow line to the local server ---------------------------------------------------------

// A TCP relay on 127.0.0.1 in front of the local server that passes at most bytesPerSecond in
// each direction of each connection, so that a transfer lasts long enough to be watched and
// cancelled. The bytes pass unchanged (signatures stay valid: the Host header names the relay).
class SlowRelay {
public:
    // port 0: any free one; else that port (a relay started again where an earlier one was).
    SlowRelay(const std::wstring& target, size_t bytesPerSecond, int port = 0);
    ~SlowRelay();
    SlowRelay(const SlowRelay&) = delete;
    SlowRelay& operator=(const SlowRelay&) = delete;
    std::wstring Endpoint() const;

private:
    void Accept();
    void Pump(SOCKET from, SOCKET to);

    sockaddr_in m_target{};
    size_t m_rate;
    SOCKET m_listen = INVALID_SOCKET;
    int m_port = 0;
    std::mutex m_lock;
    bool m_stop = false;
    std::vector<SOCKET> m_sockets;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

}  // namespace tarven::s3::test
