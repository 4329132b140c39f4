/*
 * Gives the S3 tests their servers and small helpers. The real server is described by a state file
 * that is read once and shared through Server(); Supports() looks its name up in a table of known
 * gaps, and UncheckedSignatures talks to it over HTTP. ScriptedServer answers on loopback from a
 * list of replies and records the requests it read, one connection at a time on its own thread.
 * SlowRelay sits in front of a local port and passes bytes on at a limited pace, with two threads
 * per connection. Both run until their destructor sets m_stop under m_lock and joins the threads.
 */
#include "S3TestSupport.h"

#include "Text.h"

#include <ws2tcpip.h>
#include <shellapi.h>
#include <shlobj.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace tarven::s3::test {

namespace {

// When the value does not fit, GetEnvironmentVariableW returns the size it needs, which is not
// below the buffer's size. So an unset, an empty and an overlong variable all come back as an
// empty string.
std::wstring EnvVar(const wchar_t* name) {
    wchar_t buf[4096];
    const DWORD n = GetEnvironmentVariableW(name, buf, ARRAYSIZE(buf));
    return n > 0 && n < ARRAYSIZE(buf) ? std::wstring(buf, n) : std::wstring();
}

// Has three outcomes: mustSkip with a reason, not available with a reason, or available. A "skip"
// or "error" line ends the reading at once, so fields on later lines stay unset.
LocalServer ReadServer() {
    LocalServer server;
    const std::wstring state = EnvVar(L"TARVEN_S3_STATE");
    if (state.empty()) {
        server.mustSkip = true;
        server.why = "TARVEN_S3_STATE is not set: run the S3 tests through ctest, whose fixture starts the local server";
        return server;
    }
    const std::string content = ReadFileBytes(state);
    // This is the marker ReadFileBytes returns when it cannot open the file, not something read
    // from it.
    if (content == "<missing>") {
        server.mustSkip = true;
        server.why = "the local S3 server was not started (no state file; python3 missing?)";
        return server;
    }
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t space = line.find(' ');
        // Splits at the first space only, so a value may hold spaces itself: "version abc 1.2"
        // gives "version" and "abc 1.2". Without a space the whole line is the name and the value
        // is empty.
        const std::string name = line.substr(0, space), value = space == std::string::npos ? "" : line.substr(space + 1);
        if (name == "skip") {
            server.mustSkip = true;
            server.why = "S3 tests against a local server skipped: " + value;
            return server;
        }
        // Unlike for "skip", mustSkip is not set here, so a caller can tell a server that failed
        // from one that was left out on purpose.
        if (name == "error") {
            server.why = "the local S3 server failed to start: " + value;
            return server;
        }
        if (name == "server") server.name = value;
        if (name == "version") server.version = value;
        if (name == "virtual_host") server.virtualHost = FromUtf8(value);
        if (name == "endpoint") server.endpoint = FromUtf8(value);
        if (name == "access_key_id") server.credentials.accessKeyId = value;
        if (name == "secret_access_key") server.credentials.secretAccessKey = value;
    }
    server.credentials.source = L"the test fixture";
    // Only the endpoint and the credentials are required. A file without a name or version still
    // counts as available, and Supports() then finds no gap for the empty name.
    server.available = !server.endpoint.empty() && !server.credentials.empty();
    if (!server.available) server.why = "the local S3 server's state file is incomplete";
    return server;
}

}  // namespace

const LocalServer& Server() {
    // Initialised on the first call, and by the language only once even when threads race. A state
    // file that changes later in the process goes unnoticed.
    static const LocalServer server = ReadServer();
    return server;
}

namespace {

// One gap: the server's name as the state file spells it, the feature, and the reason shown in the
// test output.
struct Lack {
    const char* server;
    Feature feature;
    const char* why;
};

// What each server of the table lacks, found by running these tests against it. Only moto needs
// the signature check switched off for some requests (UncheckedSignatures).
const Lack kLacks[] = {
    {"moto", Feature::VirtualHosted, "moto's server takes buckets from the path only (it knows no domain of ours)"},
    {"rgw", Feature::ErrorMessages, "the RADOS Gateway answers most errors with an empty <Message>"},
    {"s3rver", Feature::SignatureCheck,
     "s3rver checks the access key id of a SigV4 request only (its source: \"calculation is unimplemented\")"},
    {"s3rver", Feature::AclWrites,
     "s3rver answers NotImplemented to PUT ?acl and to a bucket's GET ?acl, and an object's ACL is a fixed stub"},
    {"s3rver", Feature::MultipartCopy, "s3rver answers NotImplemented to UploadPartCopy"},
    {"s3rver", Feature::MultipartETag, "s3rver gives a multipart object the MD5 of its whole content as ETag"},
    {"s3rver", Feature::ListUploads, "s3rver answers NotImplemented to GET ?uploads"},
    {"s3rver", Feature::AtomicPut, "s3rver stores what it received of a PUT whose connection closed early"},
    {"s3rver", Feature::DelimiterPaging,
     "s3rver continues a delimited listing inside the last common prefix, so the next page repeats that folder"},
    {"moto", Feature::PresignedSignature,
     "moto's signature check fails with an internal error (500, no Authorization header) on a presigned address, "
     "so presigned addresses are fetched from it with the check off"},
    {"moto", Feature::PresignedExpiry,
     "with its signature check off moto serves a presigned address past its X-Amz-Expires"},
    {"s3rver", Feature::PresignedSignature, "s3rver checks no signature"},
    {"rgw", Feature::StorageClasses,
     "the test's RADOS Gateway has only STANDARD in its zone's placement and refuses any other class (InvalidArgument)"},
    {"s3rver", Feature::PresignedExpiry,
     "s3rver checks no signature of a presigned address, and so no expiry either"},
    {"s3rver", Feature::ConditionalPut,
     "s3rver stores a PUT whose If-Match names another ETag"},
    {"s3rver", Feature::HostileKeys,
     "s3rver keeps objects as files (a \"..\" or \"//\" segment answers NotFound) and decodes x-amz-copy-source "
     "with decodeURI, which leaves %23 %26 %2B %3D %3F escaped, so such a copy finds no source"},
};

// The switch has no default, so a compiler can warn about an enumerator without a name. The "?"
// after it is reached only by a value that no case covers.
const char* FeatureName(Feature feature) {
    switch (feature) {
        case Feature::SignatureCheck: return "signature check";
        case Feature::ErrorMessages: return "error messages";
        case Feature::AclWrites: return "ACLs";
        case Feature::MultipartCopy: return "multipart copy (UploadPartCopy)";
        case Feature::MultipartETag: return "multipart ETags";
        case Feature::ListUploads: return "listing unfinished multipart uploads";
        case Feature::AtomicPut: return "cut-off uploads stored as nothing";
        case Feature::DelimiterPaging: return "delimited listings over several pages";
        case Feature::HostileKeys: return "keys with dot segments and reserved characters";
        case Feature::VirtualHosted: return "virtual-hosted bucket addresses";
        case Feature::ConditionalPut: return "conditional uploads (If-Match)";
        case Feature::PresignedExpiry: return "expiry of presigned addresses";
        case Feature::PresignedSignature: return "signature checks of presigned addresses";
        case Feature::StorageClasses: return "storage classes other than STANDARD";
    }
    return "?";
}

}  // namespace

// Returns true unless the table holds this server and feature together, so a server unknown to the
// table counts as supporting everything. On a gap it also reports the reason, so call it from
// within the test concerned.
bool Supports(Feature feature) {
    for (const auto& lack : kLacks) {
        if (Server().name != lack.server || lack.feature != feature) continue;
        const std::string text = std::string(FeatureName(feature)) + " not checked against " +
                                 (Server().version.empty() ? Server().name : Server().version) + ": " + lack.why;
        std::printf("[ UNSUPPORTED ] %s\n", text.c_str());
        std::fflush(stdout);
        // RecordProperty keeps one value per key. A test that meets two gaps prints both lines but
        // records only the later one.
        testing::Test::RecordProperty("unsupported", text);
        return false;
    }
    return true;
}

// The short retry delay keeps tests that provoke retries quick. Credentials are not filled in
// here.
ClientConfig LocalConfig(const std::wstring& endpoint) {
    ClientConfig config;
    config.endpoint = endpoint;
    config.region = L"us-east-1";
    config.retryBaseDelayMs = 10;
    config.http.connectTimeoutMs = 5000;
    config.http.receiveTimeoutMs = 30000;
    return config;
}

// The parameter speaks of the check, not of its absence: true turns checking on. The setting lives
// in the server process, so it holds for other clients of that server too until it is switched
// back. The ASSERT macros leave only this function, and the caller goes on after a failure.
void UncheckedSignatures::Switch(bool on) {
    if (Server().name != "moto") return;
    HttpClient http;
    ASSERT_TRUE(http.Open({}, true).ok());
    HttpCall call;
    call.method = L"POST";
    ASSERT_TRUE(ParseEndpoint(Server().endpoint, &call.url).ok());
    call.pathAndQuery = "/moto-api/reset-auth";
    call.headers = {{"Content-Type", "text/plain"}};
    // moto reads the body as the number of requests it lets through before it starts checking: "0"
    // checks from the next one on, "inf" never does.
    call.body.memory = on ? "0" : "inf";
    HttpResponse response;
    bool retryable = false;
    ASSERT_TRUE(http.Send(call, &response, &retryable).ok());
    ASSERT_EQ(response.status, 200u);
}

// The process id keeps parallel test processes apart and the counter keeps instances within one
// process apart. The first directory of process 4120 ends in "tarven-s3-4120-1".
TempDir::TempDir() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    static LONG counter = 0;
    m_path = std::wstring(base) + L"tarven-s3-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(InterlockedIncrement(&counter));
    CreateDirectoryW(m_path.c_str(), nullptr);
}

TempDir::~TempDir() {
    // SHFileOperationW takes a list of paths that ends with an empty one, so it needs two
    // terminators: this one and the one c_str() adds.
    std::wstring from = m_path + L'\0';
    SHFILEOPSTRUCTW op{};
    op.wFunc = FO_DELETE;
    op.pFrom = from.c_str();
    op.fFlags = FOF_NO_UI;
    SHFileOperationW(&op);
}

// Replaces an existing file. Empty content skips WriteFile, and written stays 0, which matches the
// size.
void WriteFileBytes(const std::wstring& path, const std::string& bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    const BOOL ok = bytes.empty() || WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    // Closed before the check, because a failing ASSERT returns at once and would leave the handle
    // open.
    CloseHandle(h);
    ASSERT_TRUE(ok && written == bytes.size());
}

// Reads until ReadFile reports zero bytes, which marks the end of the file. Any failure to open
// gives "<missing>", whether the file is absent or locked, while an empty file gives an empty
// string.
std::string ReadFileBytes(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    std::string out;
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    CloseHandle(h);
    return out;
}

// True for directories as well, since they have attributes too.
bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A xorshift generator, so the same seed always gives the same bytes, and a shorter result is a
// prefix of a longer one. The + 1 matters for seed 0, as a state of zero would stay zero. Seed 0
// starts at 1, the first round gives 270369 (0x42021), and the first byte is 0x21.
std::string PatternBytes(size_t size, unsigned seed) {
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

// The name must be given in lower case, the form Handle() stores. With duplicates the first one
// wins, and a missing header looks the same as an empty one.
std::string SeenRequest::Header(const std::string& lowerName) const {
    for (const auto& [n, v] : headers)
        if (n == lowerName) return v;
    return {};
}

ScriptedServer::ScriptedServer() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    m_listen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below, so parallel
    // runs do not collide.
    addr.sin_port = 0;
    bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(m_listen, 16);
    int len = sizeof addr;
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // Started last, because Serve() uses the listening socket at once.
    m_thread = std::thread([this] { Serve(); });
}

ScriptedServer::~ScriptedServer() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_stop = true;
    }
    // Wakes a stalled reply, which would otherwise hold up the join below for as long as 30
    // seconds.
    m_stopped.notify_all();
    closesocket(m_listen);
    m_thread.join();
    WSACleanup();
}

// Starts over: the next request gets the first reply, and Requests() then covers only what arrives
// after this call.
void ScriptedServer::Script(std::vector<Reply> replies) {
    std::lock_guard<std::mutex> g(m_lock);
    m_script = std::move(replies);
    m_next = 0;
    m_seen.clear();
}

std::wstring ScriptedServer::Endpoint() const { return L"http://127.0.0.1:" + std::to_wstring(m_port); }

// Returns a copy, as the server thread may append to m_seen at any moment.
std::vector<SeenRequest> ScriptedServer::Requests() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_seen;
}

// Connections are handled one after the other, so a delayed or stalled reply also holds back the
// clients behind it.
void ScriptedServer::Serve() {
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_stop) return;
        }
        fd_set set;
        FD_ZERO(&set);
        FD_SET(m_listen, &set);
        timeval wait{0, 50000};  // the accept loop looks at m_stop between waits
        if (select(0, &set, nullptr, nullptr, &wait) <= 0) continue;
        SOCKET client = accept(m_listen, nullptr, nullptr);
        if (client == INVALID_SOCKET) continue;
        Handle(client);
        closesocket(client);
    }
}

// Reads one request, records it and plays the next reply; Serve() closes the socket afterwards. A
// request that breaks off or times out before it is complete is neither recorded nor uses up a
// reply.
void ScriptedServer::Handle(SOCKET client) {
    DWORD timeout = 10000;
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    std::string data;
    char buf[65536];
    size_t headEnd;
    // The head may arrive in several pieces, and the last piece may already carry the start of the
    // body.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        const int got = recv(client, buf, sizeof buf, 0);
        if (got <= 0) return;
        data.append(buf, got);
    }
    SeenRequest seen;
    std::istringstream head(data.substr(0, headEnd));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    first >> seen.method >> seen.target;
    size_t length = 0;
    while (std::getline(head, line)) {
        // getline cuts at the line feed and leaves the carriage return. The last header has none,
        // because the head was cut just before the blank line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = ToLowerAscii(line.substr(0, colon)), value = TrimAscii(line.substr(colon + 1));
        if (name == "content-length") length = std::stoul(value);
        seen.headers.emplace_back(name, value);
    }
    seen.body = data.substr(headEnd + 4);
    // Without a Content-Length the length is 0, and the body is just what came along with the
    // head.
    while (seen.body.size() < length) {
        const int got = recv(client, buf, sizeof buf, 0);
        if (got <= 0) return;
        seen.body.append(buf, got);
    }

    Reply reply;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Recorded before any answer goes out, so a client that has its response can already find
        // the request in Requests().
        m_seen.push_back(seen);
        // The last reply repeats once the script is used up: with two replies, four requests get
        // the indexes 0, 1, 1, 1. An empty script gives a default Reply.
        if (!m_script.empty()) reply = m_script[std::min(m_next++, m_script.size() - 1)];
    }
    if (reply.delayMs > 0) Sleep(static_cast<DWORD>(reply.delayMs));
    switch (reply.kind) {
        case Reply::Kind::Drop:
            return;
        case Reply::Kind::Stall: {
            std::unique_lock<std::mutex> g(m_lock);
            // The wait releases m_lock, so Requests() and the destructor can go on meanwhile.
            // Afterwards the connection closes without an answer.
            m_stopped.wait_for(g, std::chrono::seconds(30), [this] { return m_stop; });
            return;
        }
        case Reply::Kind::Raw:
            // The body is the whole response here, status line included; status and headers of the
            // reply are not used.
            send(client, reply.body.data(), static_cast<int>(reply.body.size()), 0);
            shutdown(client, SD_SEND);
            return;
        default:
            break;
    }
    // Content-Length gives the full size even for CutShort, which then sends only half: of 100
    // bytes announced, 50 arrive before the connection ends. A HEAD answer keeps the length but
    // carries no body, as HTTP demands.
    std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\nContent-Length: " +
                         std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [n, v] : reply.headers) answer += n + ": " + v + "\r\n";
    answer += "\r\n";
    if (seen.method != "HEAD")
        answer += reply.kind == Reply::Kind::CutShort ? reply.body.substr(0, reply.body.size() / 2) : reply.body;
    send(client, answer.data(), static_cast<int>(answer.size()), 0);
    shutdown(client, SD_SEND);
}

// Only the port of the target is used. With port 0 the system picks the relay's own port; a fixed
// one lets a test come back at the same address. The checks are EXPECT, since ASSERT returns and
// cannot be used in a constructor.
SlowRelay::SlowRelay(const std::wstring& target, size_t bytesPerSecond, int port) : m_rate(std::max<size_t>(bytesPerSecond, 1024)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    Url url;
    EXPECT_TRUE(ParseEndpoint(target, &url).ok());
    m_target.sin_family = AF_INET;
    m_target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);   // the local server only, whatever it says
    m_target.sin_port = htons(url.port);
    m_listen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(port));
    const BOOL reuse = TRUE;
    if (port) setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
    EXPECT_EQ(bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port " << port;
    listen(m_listen, 16);
    int len = sizeof addr;
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_acceptor = std::thread([this] { Accept(); });
}

// The order matters. Shutting the sockets down wakes pumps blocked in recv or send while the
// handles stay valid. The acceptor is joined first, so nothing adds to m_threads or m_sockets
// while they are walked without the lock. Handles are closed only once no thread uses them.
SlowRelay::~SlowRelay() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_stop = true;
        for (SOCKET s : m_sockets) shutdown(s, SD_BOTH);
    }
    closesocket(m_listen);
    m_acceptor.join();
    for (auto& t : m_threads) t.join();
    for (SOCKET s : m_sockets) closesocket(s);
    WSACleanup();
}

std::wstring SlowRelay::Endpoint() const { return L"http://127.0.0.1:" + std::to_wstring(m_port); }

void SlowRelay::Accept() {
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(m_listen, &set);
        timeval wait{0, 50000};
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_stop) return;
        }
        if (select(0, &set, nullptr, nullptr, &wait) <= 0) continue;
        SOCKET client = accept(m_listen, nullptr, nullptr);
        if (client == INVALID_SOCKET) continue;
        SOCKET server = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // Each client gets its own connection to the target. If that fails, the client is simply
        // closed and the relay goes on accepting.
        if (connect(server, reinterpret_cast<const sockaddr*>(&m_target), sizeof m_target) != 0) {
            closesocket(server);
            closesocket(client);
            continue;
        }
        // The destructor walks m_sockets under the same lock. The sockets of finished connections
        // also stay in the list until then.
        std::lock_guard<std::mutex> g(m_lock);
        m_sockets.push_back(client);
        m_sockets.push_back(server);
        m_threads.emplace_back([this, client, server] { Pump(client, server); });
        m_threads.emplace_back([this, client, server] { Pump(server, client); });
    }
}

// Carries one direction of one connection, so the rate applies to each direction separately and is
// not shared between connections.
void SlowRelay::Pump(SOCKET from, SOCKET to) {
    // Slices of a twentieth of a second's worth of bytes, one slice every 50 ms.
    const size_t slice = std::max<size_t>(m_rate / 20, 512);
    std::vector<char> buffer(slice);
    for (;;) {
        // Waits in short steps, so that the relay's end is not held up by a side that neither
        // sends nor closes (a client that was killed, a server that waits for it).
        fd_set set;
        FD_ZERO(&set);
        FD_SET(from, &set);
        timeval wait{0, 50000};
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_stop) break;
        }
        const int ready = select(0, &set, nullptr, nullptr, &wait);
        if (ready < 0) break;
        if (ready == 0) continue;
        const int got = recv(from, buffer.data(), static_cast<int>(slice), 0);
        if (got <= 0) break;
        // send may take only part of the data, so the rest is offered again from where it stopped.
        for (int sent = 0; sent < got;) {
            const int n = send(to, buffer.data() + sent, got - sent, 0);
            if (n <= 0) {
                // The receiving side is gone, so the sender is cut off too instead of being left
                // to send into nothing.
                shutdown(from, SD_BOTH);
                return;
            }
            sent += n;
        }
        Sleep(50);
    }
    // Passes on the end of the stream for this direction only. A client that has finished sending
    // can still get its answer through the other pump.
    shutdown(to, SD_SEND);
}

}  // namespace tarven::s3::test
