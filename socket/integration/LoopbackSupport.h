#pragma once
// Helpers for driving CSocket objects against each other over loopback on the
// real Winsock: a message pump with a deadline, a receiver that writes its
// events down, a listening object that accepts every request, and a check
// that a test left nothing of the layer behind.

#include "CSocket.h"
#include "MSocketSupport.h"
#include "SocketPlatform.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace loopback
{
using namespace std::chrono_literals;

// Winsock for the tests' own raw calls. The layer's start and end are
// counted separately, through its platform table.
class WinsockSession
{
public:
    WinsockSession();
    ~WinsockSession();
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;
};

// Dispatches the thread's messages one at a time and tests the condition
// after each, until it holds (true) or the time is up (false).
bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s);

// Dispatches whatever arrives for the given time.
void PumpFor(std::chrono::milliseconds time);

// The port a socket is bound to (getsockname), 0 when it has none.
int BoundPort(SOCKET socket);

// A port on the address that nobody listens on: bound once, then let go.
int UnusedTcpPort(const char* address);

std::string Hex(std::string_view bytes);

// Bytes 0..255 in an order that does not repeat every 256 bytes.
std::string Pattern(std::size_t size);

// Writes down every event, with the object's state inside the handler, and
// (unless told not to) takes the data of every OnDataArrival with GetData.
struct Recorder : CSocketEvents
{
    // Everything but OnDataArrival and OnSendProgress, e.g.
    // "Close [state 0, no socket]" or "Error 10061 Connection refused. [state 9, no socket]".
    std::vector<std::string> events;
    std::vector<SOCKET> requests; // the requestIDs of OnConnectionRequest

    bool takeData = true;
    std::string received; // what GetData took
    int dataArrivals = 0;
    std::int32_t lastBytesTotal = 0;

    int sendProgress = 0;
    std::int64_t bytesSent = 0;
    std::int32_t lastBytesRemaining = -1;

    // Runs inside the handler, after the event has been written down.
    std::function<void(CSocket&, const std::string& event)> then;

    bool Saw(std::string_view event) const;

    void OnClose(CSocket& s) override;
    void OnConnect(CSocket& s) override;
    void OnConnectionRequest(CSocket& s, SOCKET requestID) override;
    void OnDataArrival(CSocket& s, std::int32_t bytesTotal) override;
    void OnError(CSocket& s, std::int16_t number, std::string& description, std::int32_t scode,
                 const std::string& source, const std::string& helpFile, std::int32_t helpContext,
                 bool& cancelDisplay) override;
    void OnSendComplete(CSocket& s) override;
    void OnSendProgress(CSocket& s, std::int32_t bytesSent, std::int32_t bytesRemaining) override;

private:
    void Add(CSocket& s, const std::string& event);
};

// A connection taken over by Accept, with its own recorder.
struct Peer
{
    std::unique_ptr<Recorder> events = std::make_unique<Recorder>();
    std::shared_ptr<CSocket> socket;
};

// A TCP object listening on the address with a port of Winsock's choice; it
// accepts every request into a new object inside OnConnectionRequest.
class Listener : public CSocketEvents
{
public:
    explicit Listener(const char* address = "127.0.0.1");

    CSocket& Socket() { return *m_Socket; }
    int Port() const { return m_Port; }

    std::deque<Peer> peers; // references stay valid as more come
    // Runs for every new peer right after its Accept.
    std::function<void(Peer&)> onAccepted;

    void OnConnectionRequest(CSocket& s, SOCKET requestID) override;

private:
    std::shared_ptr<CSocket> m_Socket;
    int m_Port = 0;
};

// What the layer had taken through its platform table when the check began;
// NothingLeft() lists what has not been given back since (empty when all is
// well): sockets, lookup blocks, notification windows, registry entries and
// starts of Winsock without their end.
class LayerLeakCheck
{
public:
    LayerLeakCheck();
    std::string NothingLeft() const;

private:
    SocketPlatformCounters m_Start;
};

// The support module's notification windows that exist on this thread.
int NotificationWindowsOfThisThread();
} // namespace loopback
