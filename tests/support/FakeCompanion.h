// A stand-in for TarvenCompanion.exe inside the test process: serves the session's pipe the way
// the companion does (message-type pipe, one request per connection, the answer in one write,
// then the server end closes), records every request, and answers from a script.
//
//   test::FakeCompanion companion;                       // serving once the constructor returns
//   companion.Script(test::FakeReply::Answer(L"<Results><Summary>ok</Summary></Results>"));
//   ... code under test talks to the pipe ...
//   EXPECT_EQ(companion.Requests(), (std::vector<std::wstring>{L"<TarvenNSE>...</TarvenNSE>"}));
//
// Replies are taken in order, one per request read (a connection that goes away before its
// request is complete takes none). With the script used up, the responder answers (SetResponder);
// without one the connection is closed unanswered, as if the companion had failed.
//
// Framing cases: Bytes() gives exact bytes (any length, odd ones too), Then() adds a further piece
// that is only written once the client has closed its end (so a client that stops at the first
// short read provably never sees it), Also() a further message written at once, Disconnect()
// ends with DisconnectNamedPipe instead of closing, Unanswered() closes after reading the request, Dropped()
// closes before reading it, After(gate) holds the answer until the test opens the gate (a gate
// never opened keeps the client waiting until the fake is destroyed). Occupy() holds one pipe
// instance busy from the client side, for "all instances busy".
//
// The destructor ends every connection and closes every instance; a client still waiting for an
// answer then sees its pipe broken.
#pragma once

#include "link/PipeClient.h"
#include "module/Common.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarven::test {

// The UTF-16LE bytes of a text, as the extension and the companion send them.
std::string Utf16Bytes(std::wstring_view text);

// An event the test opens to release answers held with FakeReply::After.
class FakeGate {
public:
    FakeGate();
    void Open() const noexcept;
    HANDLE Handle() const noexcept { return m_event.get(); }

private:
    std::shared_ptr<void> m_event;
};

class FakeReply {
public:
    // The text's UTF-16LE bytes in one write, then close.
    static FakeReply Answer(std::wstring_view text);
    // Exactly these bytes in one write, then close.
    static FakeReply Bytes(std::string bytes);
    // Reads the request, then closes without answering.
    static FakeReply Unanswered();
    // Closes the connection as soon as it is made, without reading the request.
    static FakeReply Dropped();

    // A further piece, written once the client has closed its end (or after 10 s).
    FakeReply& Then(std::string bytes);
    // A further message, written right after the one before it.
    FakeReply& Also(std::string bytes);
    // Ends the connection the way a Windows pipe server usually does: once the client has read
    // everything (FlushFileBuffers), DisconnectNamedPipe, instead of closing the handle.
    FakeReply& Disconnect();
    // Writes nothing until the gate is opened (or the fake is destroyed).
    FakeReply& After(const FakeGate& gate);

private:
    friend class FakeCompanion;
    bool m_readRequest = true;
    bool m_disconnect = false;
    std::vector<std::string> m_pieces;
    std::vector<bool> m_waitForClose;   // per piece: written only once the client has gone
    std::shared_ptr<void> m_gate;
};

// What happened on one connection whose request was read.
struct FakeExchange {
    std::wstring request;     // the request text exactly as written (no terminating zero)
    size_t requestBytes = 0;  // bytes the client wrote
    size_t answerBytes = 0;   // bytes of the answer that the client's end accepted
    bool scripted = false;    // false: no reply was left, the connection was closed unanswered
};

class FakeCompanion {
public:
    // Serves PipeName() (protocol/PipeName.h), the name the extension uses, unless told another.
    explicit FakeCompanion(int instances = 1, const wchar_t* pipeName = PipeName());
    ~FakeCompanion();
    FakeCompanion(const FakeCompanion&) = delete;
    FakeCompanion& operator=(const FakeCompanion&) = delete;

    void Script(FakeReply reply);
    void SetResponder(std::function<FakeReply(const std::wstring& request)> responder);

    // Every request read so far, in order.
    std::vector<std::wstring> Requests() const;
    std::vector<FakeExchange> Exchanges() const;
    // Waits until `count` exchanges (connections whose request was read, or Dropped ones) have
    // been dealt with completely: answered and closed.
    bool WaitForExchanges(size_t count, DWORD timeoutMs = 10000) const;
    // Waits until `count` requests have been read (answered or not).
    bool WaitForRequests(size_t count, DWORD timeoutMs = 10000) const;
    // Connections that went away before their request was complete (Occupy() ones included).
    size_t AbandonedConnections() const;

    // Opens a client connection that holds one instance busy until the handle is closed.
    unique_handle Occupy() const;

private:
    struct Slot;
    enum class Outcome { Exchanged, Abandoned, Stopped };
    void Serve(Slot& slot);
    // One connection, from the accepted client to the last byte written.
    Outcome Handle(HANDLE pipe);
    bool WaitIo(HANDLE pipe, OVERLAPPED& io, DWORD* bytes) const;
    bool WaitClientGone(HANDLE pipe, DWORD timeoutMs) const;
    FakeReply NextReply(const std::wstring& request, bool* scripted);
    HANDLE NewInstance() const;

    std::wstring m_pipeName;
    unique_handle m_stop;
    std::vector<std::unique_ptr<Slot>> m_slots;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<FakeReply> m_script;
    size_t m_nextReply = 0;
    std::function<FakeReply(const std::wstring&)> m_responder;
    std::vector<FakeExchange> m_exchanges;
    size_t m_completed = 0;
    size_t m_abandoned = 0;
};

}  // namespace tarven::test
