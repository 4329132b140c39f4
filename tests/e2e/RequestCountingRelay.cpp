/*
 * Forwards TCP connections from a loopback port to a local server and records the HTTP request
 * lines that pass. The constructor opens the listener and starts the accepting thread, which gives
 * each client its own server connection and two pumping threads, one per direction. Only the
 * client-to-server pump writes to the record that Count and Lines read. One mutex guards the
 * record, the socket and thread lists and the stop flag, which the threads poll between short
 * waits.
 */
#include "RequestCountingRelay.h"

#include <ws2tcpip.h>

namespace tarven::test {

namespace {

// An endpoint ending in ":8000" gives 8000. Without a port the last colon is the scheme's, and
// _wtoi stops at the slashes and gives 0.
int PortOf(const std::wstring& endpoint) {
    const size_t colon = endpoint.rfind(L':');
    return colon == std::wstring::npos ? 0 : _wtoi(endpoint.c_str() + colon + 1);
}

// "GET /b/k HTTP/1.1": a method in capitals, a target, a version.
bool IsRequestLine(const std::string& line) {
    const size_t space = line.find(' ');
    if (space == std::string::npos || space == 0) return false;
    for (size_t i = 0; i < space; ++i)
        if (line[i] < 'A' || line[i] > 'Z') return false;
    // " HTTP/1.1" is 9 characters, so the size test demands a target of at least one character and
    // keeps size() - 9 from wrapping.
    return line.size() > space + 10 && line.compare(line.size() - 9, 6, " HTTP/") == 0;
}

}  // namespace

RequestCountingRelay::RequestCountingRelay(const std::wstring& target) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    m_target.sin_family = AF_INET;
    m_target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);   // the local server only, whatever it says
    m_target.sin_port = htons(static_cast<u_short>(PortOf(target)));
    m_listen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(m_listen, 16);
    int len = sizeof addr;
    // The bind left the port at 0, so the system picked a free one; it is read back here for
    // Endpoint.
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_acceptor = std::thread([this] { Accept(); });
}

RequestCountingRelay::~RequestCountingRelay() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_stop = true;
        for (SOCKET s : m_sockets) shutdown(s, SD_BOTH);
    }
    // The lock is released by now, because the threads take it to see m_stop. The acceptor is
    // joined before the pumps, since it appends to m_threads, and the sockets are closed once no
    // pump uses them.
    closesocket(m_listen);
    m_acceptor.join();
    for (auto& t : m_threads) t.join();
    for (SOCKET s : m_sockets) closesocket(s);
    WSACleanup();
}

std::wstring RequestCountingRelay::Endpoint() const { return L"http://127.0.0.1:" + std::to_wstring(m_port); }

int RequestCountingRelay::Count(const std::string& method, const std::string& target) {
    const std::string head = method + " " + target + " HTTP/";
    std::lock_guard<std::mutex> g(m_lock);
    int n = 0;
    for (const auto& line : m_lines)
        if (line.compare(0, head.size(), head) == 0 && line.size() == head.size() + 3) ++n;
    return n;
}

std::vector<std::string> RequestCountingRelay::Lines() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_lines;
}

void RequestCountingRelay::Accept() {
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_stop) return;
        }
        fd_set set;
        FD_ZERO(&set);
        FD_SET(m_listen, &set);
        timeval wait{0, 50000};
        // A timeout (50 ms) or an error goes back to the m_stop check.
        if (select(0, &set, nullptr, nullptr, &wait) <= 0) continue;
        SOCKET client = accept(m_listen, nullptr, nullptr);
        if (client == INVALID_SOCKET) continue;
        SOCKET server = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (connect(server, reinterpret_cast<const sockaddr*>(&m_target), sizeof m_target) != 0) {
            closesocket(server);
            closesocket(client);
            continue;
        }
        std::lock_guard<std::mutex> g(m_lock);
        m_sockets.push_back(client);
        m_sockets.push_back(server);
        m_threads.emplace_back([this, client, server] { Pump(client, server, true); });
        m_threads.emplace_back([this, client, server] { Pump(server, client, false); });
    }
}

void RequestCountingRelay::Pump(SOCKET from, SOCKET to, bool requests) {
    std::vector<char> buffer(256 * 1024);
    std::string line;   // the client's current line, up to a length no request line reaches
    for (;;) {
        // Short waits, so that the relay's end is not held up by a side that neither sends nor
        // closes.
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
        const int got = recv(from, buffer.data(), static_cast<int>(buffer.size()), 0);
        if (got <= 0) break;
        // Recorded before the bytes are forwarded, so a client that has its answer finds its
        // request counted. The line survives from one recv to the next, so a split request line is
        // still recognised.
        if (requests) {
            for (int i = 0; i < got; ++i) {
                const char c = buffer[i];
                if (c == '\n') {
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    if (IsRequestLine(line)) {
                        std::lock_guard<std::mutex> g(m_lock);
                        m_lines.push_back(line);
                    }
                    line.clear();
                } else if (line.size() < 8192) {
                    line += c;
                }
            }
        }
        // send may take only part of the buffer.
        for (int sent = 0; sent < got;) {
            const int n = send(to, buffer.data() + sent, got - sent, 0);
            if (n <= 0) {
                shutdown(from, SD_BOTH);
                return;
            }
            sent += n;
        }
    }
    // Passes on the end of the stream but leaves the other direction open, so a reply can still
    // arrive.
    shutdown(to, SD_SEND);
}

}  // namespace tarven::test
