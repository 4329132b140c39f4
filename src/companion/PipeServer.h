// Serves the companion's pipe (\\.\pipe\tarvenpipe.<session>, protocol/PipeName.h): one request
// per connection, read whole, answered in one write, then the connection is closed. Every
// connection has its own thread (of the process's thread pool) and its own pipe instance, and a
// new instance is waiting before the connected one is even read, so two Explorer windows never
// wait on each other and a client that connects and says nothing holds only its own instance,
// and only for the read time-out.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tarven::companion {

class PipeServer {
public:
    using Handler = std::function<std::wstring(const std::wstring& request)>;

    struct Limits {
        DWORD readTimeoutMs = 5000;          // for the whole request, from the connection on
        DWORD answerTimeoutMs = 30000;       // for the client to take the answer and close
        size_t maxRequestBytes = 16u << 20;
        int maxConnections = 64;
    };

    PipeServer(std::wstring name, Handler handler, Limits limits);
    ~PipeServer();

    // Something already answers on the name: another companion, or any program that took the
    // name first. Checked before serving because Wine does not enforce
    // FILE_FLAG_FIRST_PIPE_INSTANCE.
    static bool IsNameTaken(const std::wstring& name);

    // Creates the first instance (FILE_FLAG_FIRST_PIPE_INSTANCE) and starts serving. Throws
    // std::wstring with the reason when the pipe cannot be made.
    void Start();
    // Stops accepting, drops idle clients, and waits up to waitMs for connections in progress.
    // False when some are still busy.
    bool Stop(DWORD waitMs);
    void Stop() { Stop(m_limits.readTimeoutMs + 2000); }

private:
    struct Connection {
        PipeServer* server;
        HANDLE pipe;
    };
    HANDLE CreateInstance(bool first);
    void Listen();
    static void CALLBACK ServeConnection(PTP_CALLBACK_INSTANCE instance, void* context);
    void Serve(HANDLE pipe);

    std::wstring m_name;
    Handler m_handler;
    Limits m_limits;
    SECURITY_ATTRIBUTES m_security{};
    PSECURITY_DESCRIPTOR m_descriptor = nullptr;
    HANDLE m_stop = nullptr;
    HANDLE m_firstInstance = INVALID_HANDLE_VALUE;
    std::thread m_listener;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_connections = 0;
};

}  // namespace tarven::companion
