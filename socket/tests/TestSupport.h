#pragma once
// Helpers of the socket layer's tests: a message pump, a receiver that writes
// down every event, a check that nothing was left behind, and a small fake
// Winsock behind the platform table.

#include "CSocket.h"
#include "MSocketSupport.h"
#include "SocketPlatform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sockettest
{
// Dispatches the thread's pending messages, once.
void PumpMessages();

// Pumps until the condition holds or the time is up; true when it held.
bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Hands a notification to the support module's window at once, as Winsock
// would: only for an event that the socket's current selection asks for.
void Notify(SOCKET socket, std::int32_t event, std::int32_t error = 0);

// Posts a notification behind what is already queued, as Winsock does, again
// only for a selected event.
void Post(SOCKET socket, std::int32_t event, std::int32_t error = 0);

// Hands a notification to the window whatever the selection: one that was
// queued before the socket went.
void Deliver(SOCKET socket, std::int32_t event, std::int32_t error = 0);

std::string Hex(const std::string& bytes);

// Windows of the calling thread titled as the notification window.
int NotificationWindowsOfThisThread();

// Writes down every event with the socket's state inside the handler.
struct EventLog : CSocketEvents
{
    std::vector<std::string> events;
    // Runs after an event has been written down, inside the handler.
    std::function<void(CSocket&, const std::string&)> then;

    void OnClose(CSocket& s) override { Add(s, "Close"); }
    void OnConnect(CSocket& s) override { Add(s, "Connect"); }
    void OnConnectionRequest(CSocket& s, SOCKET requestID) override;
    void OnDataArrival(CSocket& s, std::int32_t bytesTotal) override;
    void OnError(CSocket& s, std::int16_t number, std::string& description, std::int32_t scode,
                 const std::string& source, const std::string& helpFile, std::int32_t helpContext,
                 bool& cancelDisplay) override;
    void OnSendComplete(CSocket& s) override { Add(s, "SendComplete"); }
    void OnSendProgress(CSocket& s, std::int32_t bytesSent, std::int32_t bytesRemaining) override;

    void Add(CSocket& s, const std::string& event);
    SOCKET lastRequest = INVALID_SOCKET;
};

// What the platform counters read at the start of a test; Expect... checks
// that everything taken since has been given back.
class LeakCheck
{
public:
    LeakCheck() : m_Start(SocketCounters()) {}
    void ExpectNothingLeft() const;

private:
    SocketPlatformCounters m_Start;
};

// A fixture for tests on the real Winsock: at the end it lets the support
// module finish its lookups and close its window, then checks that nothing
// was left.
template <class Base = ::testing::Test>
class RealWinsockTest : public Base
{
protected:
    void TearDown() override
    {
        PumpUntil(
            []
            {
                const auto state = MSocketSupport::State();
                return !state.lookupMapsPresent && state.messageWindow == nullptr;
            });
        m_Leaks.ExpectNothingLeft();
    }

    LeakCheck m_Leaks;
};

// ---- fake Winsock --------------------------------------------------------

struct FakeLookup
{
    std::string name;
    char* buffer = nullptr;
    HANDLE task = nullptr;
};

// What WSAAsyncSelect last asked for a socket.
struct FakeSelection
{
    HWND window = nullptr;
    UINT message = 0;
    long events = 0;
};

struct FakeWinsock
{
    // Like Winsock, a new socket gets the lowest handle not in use, so the
    // handle of a closed socket comes back at once.
    SOCKET firstSocket = 0x4000;
    std::set<SOCKET> live;
    std::vector<SOCKET> opened;
    std::vector<SOCKET> closed;
    std::map<SOCKET, FakeSelection> selections;
    std::vector<SOCKET> selected; // WSAAsyncSelect with events, in order
    int failClose = 0;            // so many closesocket calls fail with WSAENETDOWN

    int failSocket = 0;      // socket fails with this code
    int failSelect = 0;      // WSAAsyncSelect (with events) fails with this code
    int failLookupStart = 0; // WSAAsyncGetHostByName fails with this code
    bool failGlobalAlloc = false;
    bool failGetsockopt = false;
    bool failGetsockname = false;
    bool failGetpeername = false;
    int receiveBufferSize = 8192;       // what SO_RCVBUF reads of a socket not given one
    std::map<SOCKET, int> receiveSizes; // SO_RCVBUF given (setsockopt) or inherited (accept)
    int connectError = WSAEWOULDBLOCK;  // 0: connect succeeds at once
    int listenError = 0;
    int bindError = 0;
    int setsockoptError = 0;

    std::vector<std::string> calls; // connect/bind/listen/shutdown/setsockopt/sendto, in order

    // send and sendto: how much each call takes (-1 would block, -2 fails
    // with sendError); all when the script runs out.
    std::deque<int> sendScript;
    int sendError = WSAECONNRESET;
    std::string sent;

    // recv and recvfrom: the chunks that come in; after them 0 once the peer
    // has closed, else WSAEWOULDBLOCK. For recvfrom each chunk is one
    // datagram: one larger than the receive fails with WSAEMSGSIZE and is
    // lost.
    std::deque<std::string> incoming;
    bool peerClosed = false;
    std::vector<int> recvSizes;
    sockaddr_in sender{}; // for recvfrom

    // accept writes peerEnd. A socket bound to one address has that local
    // end (port 0: chosenPort), and so has every connection it accepts;
    // others read localEnd, as the route would give it.
    SOCKET acceptResult = INVALID_SOCKET;
    sockaddr_in localEnd{};
    sockaddr_in peerEnd{};
    std::map<SOCKET, sockaddr_in> boundEnds;
    int chosenPort = 49152;
    // getsockname, getpeername and getsockopt, with the handle asked, in order.
    std::vector<std::string> queries;
    int socketType = SOCK_STREAM;

    // gethostbyaddr: the official name of each dotted address that has one;
    // every address asked for is written down.
    std::map<std::string, std::string> hostNames;
    std::vector<std::string> reverseLookups;

    std::vector<FakeLookup> lookups;
    std::uintptr_t nextTask = 0x700;
};

FakeWinsock& Fake();

// Puts the fake calls into the platform table for the length of a test; the
// window, the registered messages, WSAStartup and the memory blocks stay real.
class FakeWinsockTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes a host record into a pending lookup's block and delivers it.
    void CompleteLookup(const FakeLookup& lookup, const std::string& officialName, const char* dottedAddress);
    void FailLookup(const FakeLookup& lookup, int error);

    static sockaddr_in Address(const char* dotted, int port);

    ScopedSocketPlatform m_Platform;
    LeakCheck m_Leaks;
};

// A fake-Winsock test whose objects report to one log, with the two starting
// points most tests need.
class LoggedSocketTest : public FakeWinsockTest
{
protected:
    // A TCP object connected to a fake peer, its events going to the log.
    std::shared_ptr<CSocket> Connected();
    // A connection that a listening object has accepted, not yet taken over.
    SOCKET Request(SOCKET handle);

    EventLog log;
};

// The properties Accept fills, and the receive size, as Winsock tells them of
// the accepted socket (getsockname, getpeername, SO_TYPE, SO_RCVBUF through
// the platform table), where a call that fails leaves what the object had.
struct AcceptedEnds
{
    std::string text;
    std::string receive; // the size of one receive, for a stream

    static std::string Of(const CSocket& s);
    static AcceptedEnds Told(SOCKET handle, const CSocket& before);
};

// The error that a call raises; a test failure when it raises none.
template <class F>
SocketError Raised(F&& call)
{
    try
    {
        call();
    }
    catch (const SocketError& e)
    {
        return e;
    }
    ADD_FAILURE() << "nothing raised";
    return SocketError(0, "", "");
}

// PostMessageA while the thread's queue is full: the next g_FailingPosts posts
// fail with ERROR_NOT_ENOUGH_QUOTA, the rest are posted.
inline int g_FailingPosts = 0;
BOOL WINAPI PostToAFullQueue(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
} // namespace sockettest
