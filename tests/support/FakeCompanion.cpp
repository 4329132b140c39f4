#include "support/FakeCompanion.h"

#include <chrono>

namespace tarven::test {

namespace {

constexpr DWORD kPipeBufferBytes = 4096;
constexpr DWORD kClientGoneWaitMs = 10000;

std::shared_ptr<void> NewEvent(bool manualReset) {
    HANDLE event = CreateEventW(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
    if (!event) throw std::runtime_error("CreateEventW failed");
    return std::shared_ptr<void>(event, [](HANDLE h) { CloseHandle(h); });
}

}  // namespace

std::string Utf16Bytes(std::wstring_view text) {
    std::string bytes;
    bytes.reserve(text.size() * 2);
    for (wchar_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>((c >> 8) & 0xFF);
    }
    return bytes;
}

// ---- gate and reply ------------------------------------------------------------------------

FakeGate::FakeGate() : m_event(NewEvent(true)) {}
void FakeGate::Open() const noexcept { SetEvent(m_event.get()); }

FakeReply FakeReply::Answer(std::wstring_view text) { return Bytes(Utf16Bytes(text)); }

FakeReply FakeReply::Bytes(std::string bytes) {
    FakeReply reply;
    reply.m_pieces.push_back(std::move(bytes));
    reply.m_waitForClose.push_back(false);
    return reply;
}

FakeReply FakeReply::Unanswered() { return FakeReply(); }

FakeReply FakeReply::Dropped() {
    FakeReply reply;
    reply.m_readRequest = false;
    return reply;
}

FakeReply& FakeReply::Then(std::string bytes) {
    m_pieces.push_back(std::move(bytes));
    m_waitForClose.push_back(true);
    return *this;
}

FakeReply& FakeReply::Also(std::string bytes) {
    m_pieces.push_back(std::move(bytes));
    m_waitForClose.push_back(false);
    return *this;
}

FakeReply& FakeReply::Disconnect() {
    m_disconnect = true;
    return *this;
}

FakeReply& FakeReply::After(const FakeGate& gate) {
    m_gate = std::shared_ptr<void>(gate.Handle(), [keep = gate](HANDLE) {});
    return *this;
}

// ---- the server ----------------------------------------------------------------------------

struct FakeCompanion::Slot {
    HANDLE pipe = INVALID_HANDLE_VALUE;   // the instance waiting for a client
    OVERLAPPED connect{};
    bool connected = false;               // a client came in before the listen began
    unique_handle connectEvent;
    std::thread thread;
};

HANDLE FakeCompanion::NewInstance() const {
    // Message type, as the companion serves it: each write of the client is one request.
    return CreateNamedPipeW(m_pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT |
                                PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, nullptr);
}

namespace {

// Starts listening on an instance; false when the instance cannot be made or listen.
// `connected` tells that a client is already there: ConnectNamedPipe then fails at once with
// ERROR_PIPE_CONNECTED and its OVERLAPPED is not a pending operation, so it must not be waited
// for (under Wine, reading its result failed).
bool Listen(HANDLE pipe, OVERLAPPED& io, HANDLE event, bool& connected) {
    connected = false;
    if (pipe == INVALID_HANDLE_VALUE) return false;
    io = OVERLAPPED{};
    io.hEvent = event;
    ResetEvent(event);
    if (ConnectNamedPipe(pipe, &io)) {
        SetEvent(event);
        return true;
    }
    const DWORD error = GetLastError();
    connected = error == ERROR_PIPE_CONNECTED;
    return error == ERROR_IO_PENDING || connected;
}

}  // namespace

FakeCompanion::FakeCompanion(int instances, const wchar_t* pipeName)
    : m_pipeName(pipeName), m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    // Every instance listens before the constructor returns, so a client finds the pipe at once.
    for (int i = 0; i < instances; ++i) {
        auto slot = std::make_unique<Slot>();
        slot->connectEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        slot->pipe = NewInstance();
        if (!Listen(slot->pipe, slot->connect, slot->connectEvent.get(), slot->connected))
            throw std::runtime_error("the fake companion cannot listen on its pipe");
        m_slots.push_back(std::move(slot));
    }
    for (auto& slot : m_slots) slot->thread = std::thread([this, s = slot.get()] { Serve(*s); });
}

FakeCompanion::~FakeCompanion() {
    SetEvent(m_stop.get());
    for (auto& slot : m_slots) {
        if (slot->thread.joinable()) slot->thread.join();
        if (slot->pipe != INVALID_HANDLE_VALUE) CloseHandle(slot->pipe);
    }
}

// Waits for an overlapped operation or the stop; false on stop or failure (GetLastError tells).
bool FakeCompanion::WaitIo(HANDLE pipe, OVERLAPPED& io, DWORD* bytes) const {
    const HANDLE waits[] = {io.hEvent, m_stop.get()};
    const DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (which != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &io);
        GetOverlappedResult(pipe, &io, bytes, TRUE);
        SetLastError(ERROR_OPERATION_ABORTED);
        return false;
    }
    return GetOverlappedResult(pipe, &io, bytes, FALSE) != 0;
}

// True once the client has closed its end; false after the time-out or on stop.
bool FakeCompanion::WaitClientGone(HANDLE pipe, DWORD timeoutMs) const {
    unique_handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED io{};
    io.hEvent = event.get();
    char scratch[64];
    DWORD bytes = 0;
    if (!ReadFile(pipe, scratch, sizeof(scratch), nullptr, &io) && GetLastError() != ERROR_IO_PENDING)
        return GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_PIPE_NOT_CONNECTED;
    const HANDLE waits[] = {event.get(), m_stop.get()};
    const DWORD which = WaitForMultipleObjects(2, waits, FALSE, timeoutMs);
    if (which != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &io);
        GetOverlappedResult(pipe, &io, &bytes, TRUE);
        return false;
    }
    if (GetOverlappedResult(pipe, &io, &bytes, FALSE)) return false;   // it wrote more instead
    return GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_PIPE_NOT_CONNECTED;
}

FakeReply FakeCompanion::NextReply(const std::wstring& request, bool* scripted) {
    std::function<FakeReply(const std::wstring&)> responder;
    {
        std::lock_guard lock(m_mutex);
        if (m_nextReply < m_script.size()) {
            *scripted = true;
            return m_script[m_nextReply++];
        }
        responder = m_responder;
    }
    *scripted = static_cast<bool>(responder);
    return responder ? responder(request) : FakeReply::Unanswered();
}

void FakeCompanion::Serve(Slot& slot) {
    for (;;) {
        DWORD bytes = 0;
        // A client that came in before the listen is served at once. (Waiting on its listen
        // failed as if stopped, and the serving thread ended with the client connected to an
        // instance nobody served: its exchange hung without end.)
        if (!slot.connected && !WaitIo(slot.pipe, slot.connect, &bytes)) return;   // stopped
        if (WaitForSingleObject(m_stop.get(), 0) == WAIT_OBJECT_0) return;
        const Outcome outcome = Handle(slot.pipe);
        const bool carryOn = outcome != Outcome::Stopped;
        // The next instance listens before this connection closes: a client that comes back at
        // once finds the pipe busy at worst, never missing.
        unique_handle finished(slot.pipe);
        slot.pipe = carryOn ? NewInstance() : INVALID_HANDLE_VALUE;
        const bool listening = carryOn && Listen(slot.pipe, slot.connect, slot.connectEvent.get(), slot.connected);
        finished.reset();
        {
            std::lock_guard lock(m_mutex);
            if (outcome == Outcome::Exchanged) ++m_completed;
            else if (outcome == Outcome::Abandoned) ++m_abandoned;
        }
        m_changed.notify_all();
        if (!listening) return;
    }
}

FakeCompanion::Outcome FakeCompanion::Handle(HANDLE pipe) {
    unique_handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED io{};

    // A Dropped reply at the head of the script closes before anything is read.
    {
        std::lock_guard lock(m_mutex);
        if (m_nextReply < m_script.size() && !m_script[m_nextReply].m_readRequest) {
            ++m_nextReply;
            m_exchanges.push_back(FakeExchange{L"", 0, 0, true});
            return Outcome::Exchanged;
        }
    }

    // The request: one message, read until the pipe says it is complete.
    std::string request;
    for (;;) {
        char chunk[kPipeBufferBytes];
        io = OVERLAPPED{};
        io.hEvent = event.get();
        ResetEvent(event.get());
        DWORD got = 0;
        BOOL ok = ReadFile(pipe, chunk, sizeof(chunk), nullptr, &io);
        DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        if (!ok && (error == ERROR_IO_PENDING || error == ERROR_MORE_DATA)) {
            ok = WaitIo(pipe, io, &got);
            error = ok ? ERROR_SUCCESS : GetLastError();
        } else {
            GetOverlappedResult(pipe, &io, &got, FALSE);
        }
        request.append(chunk, got);
        if (ok) break;
        if (error == ERROR_MORE_DATA) continue;
        if (WaitForSingleObject(m_stop.get(), 0) == WAIT_OBJECT_0) return Outcome::Stopped;
        return Outcome::Abandoned;   // went away before its request was complete
    }

    FakeExchange exchange;
    exchange.requestBytes = request.size();
    exchange.request.resize(request.size() / 2);
    for (size_t i = 0; i < exchange.request.size(); ++i)
        exchange.request[i] = static_cast<wchar_t>(static_cast<unsigned char>(request[2 * i]) |
                                                   (static_cast<unsigned char>(request[2 * i + 1]) << 8));
    FakeReply reply = NextReply(exchange.request, &exchange.scripted);
    size_t index = 0;
    {
        std::lock_guard lock(m_mutex);
        m_exchanges.push_back(exchange);
        index = m_exchanges.size() - 1;
    }
    m_changed.notify_all();

    if (reply.m_gate) {
        const HANDLE waits[] = {reply.m_gate.get(), m_stop.get()};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return Outcome::Stopped;
    }
    for (size_t piece = 0; piece < reply.m_pieces.size(); ++piece) {
        if (reply.m_waitForClose[piece]) WaitClientGone(pipe, kClientGoneWaitMs);
        const std::string& bytes = reply.m_pieces[piece];
        io = OVERLAPPED{};
        io.hEvent = event.get();
        ResetEvent(event.get());
        DWORD put = 0;
        BOOL ok = WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &io);
        if (!ok && GetLastError() == ERROR_IO_PENDING) ok = WaitIo(pipe, io, &put);
        else if (ok) GetOverlappedResult(pipe, &io, &put, FALSE);
        if (!ok) break;
        std::lock_guard lock(m_mutex);
        m_exchanges[index].answerBytes += put;
    }
    if (reply.m_disconnect) {
        // Disconnecting throws away what the client has not read: wait until it has.
        FlushFileBuffers(pipe);
        DisconnectNamedPipe(pipe);
    }
    return WaitForSingleObject(m_stop.get(), 0) == WAIT_OBJECT_0 ? Outcome::Stopped : Outcome::Exchanged;
}

// ---- the test's side -----------------------------------------------------------------------

void FakeCompanion::Script(FakeReply reply) {
    std::lock_guard lock(m_mutex);
    m_script.push_back(std::move(reply));
}

void FakeCompanion::SetResponder(std::function<FakeReply(const std::wstring&)> responder) {
    std::lock_guard lock(m_mutex);
    m_responder = std::move(responder);
}

std::vector<std::wstring> FakeCompanion::Requests() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::wstring> requests;
    for (const FakeExchange& exchange : m_exchanges) requests.push_back(exchange.request);
    return requests;
}

std::vector<FakeExchange> FakeCompanion::Exchanges() const {
    std::lock_guard lock(m_mutex);
    return m_exchanges;
}

bool FakeCompanion::WaitForExchanges(size_t count, DWORD timeoutMs) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_completed >= count; });
}

bool FakeCompanion::WaitForRequests(size_t count, DWORD timeoutMs) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_exchanges.size() >= count; });
}

size_t FakeCompanion::AbandonedConnections() const {
    std::lock_guard lock(m_mutex);
    return m_abandoned;
}

unique_handle FakeCompanion::Occupy() const {
    for (int attempt = 0; attempt < 5; ++attempt) {
        HANDLE client = CreateFileW(m_pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        if (client != INVALID_HANDLE_VALUE) return unique_handle(client);
        if (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeW(m_pipeName.c_str(), 5000)) break;
    }
    return unique_handle();
}

}  // namespace tarven::test
