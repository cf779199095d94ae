#pragma once
// A fake Winsock with a network and a message queue behind it, for the seeded
// simulation of the socket layer. Everything the layer reaches through the
// platform table is simulated, deterministically:
//
// - sockets get the lowest free handle, so a closed socket's handle comes back
//   at once; each socket made is a new generation, which the layer never sees;
// - the thread's posted messages are a queue of its own with Windows' limit of
//   10,000: a post beyond it is refused, as PostMessage refuses it; Winsock's
//   own notifications wait in Winsock meanwhile and go in once there is room;
// - notifications follow the selection and Winsock's re-enabling rules
//   (FD_READ again after each recv while data waits, FD_WRITE after a refused
//   send once the peer has read, FD_ACCEPT again after accept); with
//   Options::loseRefusedNotifications one that the full queue refuses is lost
//   once the queue has refused a post of the layer's too (till it drains or
//   the layer's window goes); with Options::loseUntilDrained every one from
//   such a refusal until the drain is lost, whether the queue is full or not;
// - a zero-timeout select, SO_ERROR after a failed connect and a recv with
//   MSG_PEEK answer as Winsock's (readable: bytes, the end or a reset of the
//   stream, a datagram, a connection to accept; writable: connected with room
//   in the peer's window; except: a failed connect; a peek of a stream that is
//   not connected fails with WSAENOTCONN);
// - a datagram larger than the receive's buffer fills it, its rest is lost,
//   and the receive fails with WSAEMSGSIZE, as Winsock's does;
// - WM_TIMER comes only when no posted message waits; with
//   Options::refuseTimersWhileFull SetTimer fails while the queue is full
//   (and holds a message of the window's);
// - each TCP connection has a peer that sends, reads (or stalls), half-closes,
//   closes or resets; sends are taken in parts up to the peer's window;
// - lookups finish when the simulation says, in any order, found or failed;
// - calls fail on demand (Fail), a post is refused on demand.
//
// The window itself is a real one (so that the layer's window calls behave as
// Windows'), but its messages come only from this queue, dispatched with
// SendMessage by Pump.

#include "CSocket.h"
#include "MSocketSupport.h"
#include "SocketPlatform.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sim
{
constexpr std::size_t kQueueLimit = 10000;

// The largest datagram over IPv4 (65,535 less the IP and UDP headers).
constexpr std::size_t kLargestDatagram = 65507;

// What the simulated network does where Winsock leaves a choice or where
// faults are wanted, beyond the calls failed on demand (Fail) and the peers'
// steps: drawn from a run's seed once, in one record.
struct Options
{
    // A notification of Winsock that the full queue refuses is lost, as
    // against kept in Winsock until there is room.
    bool loseRefusedNotifications = false;
    // Every notification of Winsock is lost from a refused post of the
    // layer's until the queue has drained, full or not: the layer has been
    // told, and asks its sockets at its timer.
    bool loseUntilDrained = false;
    // SetTimer fails while the queue is at its limit and holds a message of
    // the window's (the layer's next chance to ask again).
    bool refuseTimersWhileFull = false;
    // Peers send datagrams of any size up to the largest, not only small ones.
    bool largeDatagrams = false;
};

// Calls that can be made to fail on demand, each for its next N calls.
enum class Call
{
    Socket,
    Closesocket,
    AsyncSelect,
    Connect,
    Bind,
    Listen,
    Send,
    Recv,
    RecvThrows, // the receive raises std::bad_alloc, as a failed allocation inside it would
    Post,       // the layer's PostMessage
    Lookup,     // WSAAsyncGetHostByName
    ReceiveSizeUnreadable,
    ReceiveSizeZero,
    Setsockopt,
    Count
};

// One datagram that the layer sent.
struct Datagram
{
    long gen = 0;
    std::string destination; // dotted:port
    std::string bytes;
};

// What the simulation sees of a socket made by the layer.
struct Socket
{
    SOCKET handle = INVALID_SOCKET;
    long gen = 0;
    bool udp = false;
    enum Phase
    {
        Fresh,
        Connecting,
        Connected,
        Listening,
        Failed
    } phase = Fresh;
    HWND window = nullptr;
    UINT message = 0;
    long events = 0;
    std::uint64_t selectSeq = 0; // when the layer last selected events
    bool readArmed = true;
    bool acceptArmed = true;
    bool writeWanted = false;
    bool closeSignalled = false;
    bool closeDelivered = false; // an FD_CLOSE without error was handed to the window
    bool acceptedRequest = false;
    bool closeFailed = false; // a closesocket of the layer failed on demand
    // Registered silent first (no events) and selected only later: what is
    // owed to it (an FD_WRITE) comes at the layer's retry without a refused post.
    bool selectedLate = false;
    bool everSelectedEvents = false;

    // The peer of a TCP connection.
    std::string inbound;          // sent by the peer, not yet received
    bool fin = false;             // the peer has stopped sending
    bool peerGone = false;        // the peer has closed both ways: sends are reset
    bool reset = false;           // the connection was reset
    bool shutDown = false;        // this side has shut down sending
    bool stalled = false;         // the peer reads nothing
    std::size_t room = 65536;     // what the peer's window still takes
    std::size_t partCap = 0;      // the most one send takes, 0 for no limit
    std::string peerReceived;     // what reached the peer
    std::size_t peerReadable = 0; // bytes in flight, taken from room

    int pendingAccepts = 0;
    int connectError = 0;             // what SO_ERROR reads after a connect that failed
    int receiveSize = 8192;           // SO_RCVBUF: given, or the listener's for an accepted socket
    bool receiveSizeUnusable = false; // the last SO_RCVBUF read failed or was 0
    bool receiveSizeAsked = false;    // the layer has read SO_RCVBUF
    int recvFailures = 0;             // receives that failed on demand
    bool endRead = false;             // a receive returned 0: the peer's end of the stream was read
    // Bound to one address (port 0: one chosen), which is the local end then,
    // also of every connection it accepts; else the route gives it.
    bool boundToOne = false;
    sockaddr_in boundEnd{};

    std::deque<std::pair<std::string, std::string>> datagrams; // bytes, sender
    std::deque<LPARAM> deferred;                               // Winsock's notifications waiting for room in the queue
};

struct Lookup
{
    HANDLE task = nullptr;
    HWND window = nullptr;
    UINT message = 0;
    std::string name;
    char* buffer = nullptr;
    int length = 0;
    int requester = -1; // the simulation's object that was in charge when it started
};

// One message in the queue.
struct Queued
{
    enum Origin
    {
        Winsock,
        Layer,
        Filler,
        Resolve
    } origin = Winsock;
    HWND window = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    long gen = 0; // the socket generation it was posted for, 0 for none
    std::uint64_t seq = 0;
    std::size_t fillers = 0; // for Filler: how many messages this stands for
    int requester = -1;      // for Resolve
};

// Hooks of the simulation's checks, called by the fake at the moments they
// concern. Each may record a fault.
struct Observer
{
    // A socket call of the layer on a socket generation (0 for a handle that is
    // not a socket).
    std::function<void(const char* call, SOCKET handle, long gen)> touched;
    // A receive of a datagram failed (WSAEMSGSIZE for one larger than the
    // buffer, whose rest is lost, or a failure on demand).
    std::function<void(long gen, int error, std::size_t size)> datagramLost;
    std::function<void(long gen)> created;
    std::function<void(long gen, const char* data, int length)> sent;
    std::function<void(long gen, const std::string& destination, const char* data, int length)> sentTo;
    std::function<void(long gen, const char* data, int length)> received;
    std::function<void(long gen)> shutDown;
    std::function<void(long gen)> sendFailed; // a send of a TCP socket failed on demand
    std::function<void(long gen)> closed;
    std::function<void(const std::string& fault)> fault;  // a receive of a wrong size
    std::function<void(const std::string& fault)> window; // a lookup without its window
    // A message is dispatched (true) or has been (false).
    std::function<void(const Queued& message, bool begin)> dispatch;
    std::function<void(bool begin)> timer;
    std::function<void(SOCKET handle, long gen)> writeRefused; // the layer's own FD_WRITE refused
    std::function<void()> postRefused; // any post of the layer's for a socket refused (an FD_WRITE or a fence)
    std::function<void(HANDLE task)> lookupStarted;
    std::function<void()> winsockEnded;
};

class Network
{
public:
    Network();
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // Puts the fake into the platform table (restored when the network ends).
    void Install();

    Observer observer;
    Options options;
    SOCKET firstHandle = 0x4000;

    // ---- failures on demand
    void Fail(Call call, int times = 1, int error = 0);

    // ---- the queue
    // Dispatches one message (or, with none posted, one due timer); false when
    // there was nothing.
    bool PumpOne();
    // Until nothing is left, at most limit steps; false when the limit ran out.
    bool PumpAll(std::size_t limit = 200000);
    void Flood(std::size_t leaveRoom); // fills the queue up to its limit but leaveRoom
    std::size_t QueuedCount() const noexcept { return m_Queued; }
    bool Quiet() const noexcept { return m_Queue.empty() && m_Timers.empty(); }

    // ---- the network
    void CompleteConnect(SOCKET handle, int error);
    void Incoming(SOCKET listener);
    void PeerSends(SOCKET handle, const std::string& bytes);
    void PeerHalfCloses(SOCKET handle);
    void PeerCloses(SOCKET handle);
    void PeerResets(SOCKET handle);
    void PeerStalls(SOCKET handle, bool stalled);
    void PeerReads(SOCKET handle, std::size_t bytes);
    void DatagramArrives(SOCKET handle, const std::string& bytes, const std::string& sender);
    void CompleteLookup(HANDLE task, bool found);
    // The owner closes a socket of its own (one that vbSocket handed out).
    void OwnerCloses(SOCKET handle);

    const std::map<SOCKET, Socket>& Live() const noexcept { return m_Live; }
    Socket* Find(SOCKET handle);
    Socket* OpenConnection(SOCKET handle);
    long GenOf(SOCKET handle) const;
    // What getsockname and getpeername (and accept) give for a socket.
    sockaddr_in LocalEndOf(SOCKET handle) const;
    static sockaddr_in PeerEndOf(SOCKET handle);
    const std::vector<Lookup>& PendingLookups() const noexcept { return m_Lookups; }
    const std::vector<Datagram>& Datagrams() const noexcept { return m_Datagrams; }
    std::size_t LiveWindows() const noexcept { return m_Windows.size(); }
    bool LookupMessagesQueued() const;
    std::set<SOCKET> everSelected; // every handle the layer selected events for
    int winsockStarts = 0;
    int winsockCleanups = 0;
    static std::string AddressOf(const std::string& name); // what a lookup finds

    // ---- the fake calls (public for the platform table's thunks)
    SOCKET DoSocket(int type);
    int DoClosesocket(SOCKET s);
    int DoAsyncSelect(SOCKET s, HWND window, UINT message, long events);
    int DoConnect(SOCKET s, const sockaddr* address);
    int DoBind(SOCKET s, const sockaddr* address);
    int DoListen(SOCKET s);
    SOCKET DoAccept(SOCKET s, sockaddr* address, int* length);
    int DoSend(SOCKET s, const char* data, int length);
    int DoSendto(SOCKET s, const char* data, int length, const sockaddr* to);
    int DoRecv(SOCKET s, char* data, int length, sockaddr* from, int* fromLength, bool udp, int flags = 0);
    int DoSelect(fd_set* read, fd_set* write, fd_set* except);
    int DoShutdown(SOCKET s, int how);
    int DoGetsockname(SOCKET s, sockaddr* name, int* length);
    int DoGetpeername(SOCKET s, sockaddr* name, int* length);
    int DoGetsockopt(SOCKET s, int option, char* value, int* length);
    int DoSetsockopt(SOCKET s, int option, const char* value, int length);
    HANDLE DoLookup(HWND window, UINT message, const char* name, char* buffer, int length);
    BOOL DoPost(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    UINT_PTR DoSetTimer(HWND window, UINT_PTR id);
    BOOL DoKillTimer(HWND window, UINT_PTR id);
    HWND DoCreateWindow(DWORD exStyle, LPCSTR className, LPCSTR title, DWORD style, HINSTANCE instance);
    BOOL DoDestroyWindow(HWND window);
    int DoStartup(WORD version, WSADATA* data);
    int DoCleanup();

    int currentRequester = -1; // set by the simulation: whose calls are being made
    int failuresUsed = 0;      // failures on demand that have struck, posts refused included

private:
    bool Failing(Call call, int* error = nullptr);
    Socket* Touch(const char* call, SOCKET s);
    void Notify(Socket& socket, std::int32_t event, std::int32_t error = 0);
    void PostDeferred();
    void Enqueue(Queued message);
    void ReselectPosts(Socket& socket);
    SOCKET NewSocket(bool udp);

    ScopedSocketPlatform m_Platform;
    std::map<SOCKET, Socket> m_Live;
    long m_NextGen = 1;
    std::uint64_t m_Seq = 0;
    bool m_LayerRefused = false; // a post of the layer's refused since the queue last drained
    std::deque<Queued> m_Queue;
    std::size_t m_Queued = 0;
    std::map<std::pair<HWND, UINT_PTR>, int> m_Timers;
    std::set<HWND> m_Windows;
    std::vector<Lookup> m_Lookups;
    std::deque<Queued> m_DeferredResolves;
    std::vector<Datagram> m_Datagrams;
    std::uintptr_t m_NextTask = 0x900;
    int m_Failures[static_cast<int>(Call::Count)] = {};
    int m_FailError[static_cast<int>(Call::Count)] = {};
};

Network& Current();
} // namespace sim
