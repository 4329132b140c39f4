// A TCP relay on 127.0.0.1 in front of the local S3 server that passes every byte unchanged (the
// signatures stay valid: the Host header names the relay) and keeps the request lines the client
// sent ("GET /bucket/key HTTP/1.1"), so that a test can tell how often an object was downloaded.
#pragma once

#include <winsock2.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarven::test {

class RequestCountingRelay {
public:
    // target: the server's endpoint, "http://127.0.0.1:<port>"; only that port of the loopback
    // is ever connected to.
    explicit RequestCountingRelay(const std::wstring& target);
    ~RequestCountingRelay();
    RequestCountingRelay(const RequestCountingRelay&) = delete;
    RequestCountingRelay& operator=(const RequestCountingRelay&) = delete;

    std::wstring Endpoint() const;
    // How many request lines so far read "<method> <target> HTTP/..." exactly.
    int Count(const std::string& method, const std::string& target);
    std::vector<std::string> Lines();

private:
    void Accept();
    void Pump(SOCKET from, SOCKET to, bool requests);

    sockaddr_in m_target{};
    SOCKET m_listen = INVALID_SOCKET;
    int m_port = 0;
    std::mutex m_lock;
    bool m_stop = false;
    std::vector<SOCKET> m_sockets;
    std::vector<std::thread> m_threads;
    std::vector<std::string> m_lines;
    std::thread m_acceptor;
};

}  // namespace tarven::test
