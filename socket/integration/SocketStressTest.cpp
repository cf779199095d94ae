// Reliability under load, on the real Winsock: rounds of many objects at once
// that connect, exchange data, close from either side, fail (a port nobody
// listens on, a name that does not resolve) and are let go inside their own
// event handlers or while their lookup is still out. The test runs rounds
// for a bounded time and then checks that every object reached its end and
// that nothing of the layer is left: no socket, registry entry, lookup block
// or notification window, and Winsock ended once for every start.
#include "LoopbackSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <random>

using namespace loopback;

namespace
{
// Checked between rounds, not within one: a round begun just before the budget ends still gets its
// own 30 s limit, and up to 10 s more for its lookups.
constexpr auto kTimeBudget = 15s; // no new round starts after this
constexpr auto kRoundLimit = 30s; // a round that takes longer has hung
// A multiple of kKinds, so that each round starts every kind equally often: 48 / 12 = 4 of each.
constexpr int kObjectsPerRound = 48;
// The listener's backlog is 5: with more connection attempts waiting at once
// the system turns some away, so a new one starts only while fewer wait.
constexpr int kWaitingConnections = 4;

// The values run from 0 without gaps, because the test makes kinds by casting i % kKinds and
// NameOf uses them as an index. A new kind needs its name at the same position there, a higher
// kKinds, and a look at each switch in Probe, whose default cases would otherwise take it.
enum class Kind
{
    EchoThenClientCloses,
    ServerSaysByeAndCloses,
    ServerLetsGoInItsHandler,
    PortNobodyListensOn,
    NameThatDoesNotResolve,
    LetGoInOnConnect,
    LetGoInOnDataArrival,
    LetGoInOnError,
    LetGoInOnClose,
    LetGoRightAfterConnectToName,
    DatagramToAddress,
    DatagramToName,
};
constexpr int kKinds = 12;

// Windows gives a TCP socket a receive buffer of 64 KiB where Wine reports
// 128 KiB; the layer reads that much per receive, so the run uses the size
// Windows users get.
constexpr int kWindowsReceiveSize = 65536;

// Stands in for getsockopt in the socket platform during the test. The real call runs first, so
// its errors and the other options pass through unchanged; a successful read of SO_RCVBUF into an
// int alone has its value replaced.
int WSAAPI WindowsReceiveSize(SOCKET socket, int level, int option, char* value, int* length)
{
    const int result = ::getsockopt(socket, level, option, value, length);
    if (result == 0 && level == SOL_SOCKET && option == SO_RCVBUF && *length == sizeof(int))
        std::memcpy(value, &kWindowsReceiveSize, sizeof kWindowsReceiveSize);
    return result;
}

// The texts stand in the order of the Kind enumerators; a swapped pair would put failures under
// the wrong name without any compile error.
const char* NameOf(Kind kind)
{
    static const char* const names[kKinds] = {
        "echo, then the client closes",
        "the server says bye and closes",
        "the server lets go in its handler",
        "port nobody listens on",
        "name that does not resolve",
        "let go in OnConnect",
        "let go in OnDataArrival",
        "let go in OnError",
        "let go in OnClose",
        "let go right after Connect",
        "datagram to an address",
        "datagram to a name",
    };
    return names[static_cast<int>(kind)];
}

// What the server side does with a connection, told by the first byte the
// client sends; the client's data ends with a line feed.
constexpr char kEcho = 'E';
constexpr char kBye = 'B';
constexpr char kLetGo = 'L';

class Server;

// One accepted connection. It receives its socket's events in the weak form,
// so that the server may let go of it inside one of its handlers.
class ServerPeer : public CSocketEvents, public std::enable_shared_from_this<ServerPeer>
{
public:
    // The server is held by reference and owns the peers in its list, so it outlives them there.
    explicit ServerPeer(Server& server) : m_Server(server) {}
    // Owned by the peer: when the server drops the peer, the socket object goes with it.
    std::shared_ptr<CSocket> socket = CSocket::Create();

private:
    void OnDataArrival(CSocket& s, std::int32_t) override;
    // Part of the echo goes out at a time. Once nothing of it remains, what arrived in the
    // meantime is sent as the next part.
    void OnSendProgress(CSocket&, std::int32_t, std::int32_t remaining) override
    {
        if (remaining == 0)
        {
            // Cleared before the call, since SendWaiting returns at once while a send is marked as
            // under way.
            m_Sending = false;
            SendWaiting();
        }
    }
    void OnClose(CSocket&) override;
    void OnError(CSocket&, std::int16_t, std::string&, std::int32_t, const std::string&, const std::string&,
                 std::int32_t, bool&) override;

    // Starts a send if none is under way and something waits. OnDataArrival calls it for new data
    // and OnSendProgress after a finished part, so the echo keeps its order and does not stall
    // between the two.
    void SendWaiting()
    {
        if (m_Sending || m_Waiting.empty() || !socket)
            return;
        // Set before SendData, so that a progress event raised during the call would find the flag
        // set and could clear it for good.
        m_Sending = true;
        std::string part;
        // Takes the whole backlog and leaves m_Waiting empty; data that arrives during this send
        // collects there for the next one.
        part.swap(m_Waiting);
        socket->SendData(part);
    }

    Server& m_Server;
    std::string m_Received;
    std::string m_Waiting;
    bool m_Sending = false;
};

// The listening object of a round and the connections it has taken, plus a
// UDP object that sends every datagram back to its sender.
class Server : public CSocketEvents
{
public:
    Server() : m_Listener(CSocket::Create()), m_Datagrams(CSocket::Create())
    {
        m_Listener->Events(this);
        // Port 0 lets the system choose a free port, so BoundPort can read the number only after
        // Bind.
        m_Listener->Bind(0, "127.0.0.1");
        m_Listener->Listen();
        m_Port = BoundPort(m_Listener->SocketHandle());

        m_Datagrams->Events(this);
        // Must come before Bind: CSocket ignores a change of protocol once the object has a
        // socket.
        m_Datagrams->Protocol(ProtocolUdp);
        m_Datagrams->Bind(0, "127.0.0.1");
        m_DatagramPort = BoundPort(m_Datagrams->SocketHandle());
    }

    int Port() const { return m_Port; }
    int DatagramPort() const { return m_DatagramPort; }
    std::size_t Connections() const { return m_Peers.size(); }
    // Counted before the accept is tried, because the test compares it with the connections it
    // started; a failed accept also takes one off the waiting ones.
    int requests = 0; // OnConnectionRequest, also when accept failed
    int accepted = 0;
    std::vector<std::string> problems;

    // Drops the list's reference to the peer. Peers call this from their own handlers: the event
    // under way locked the weak receiver and keeps the peer alive until the handler returns. A
    // peer that is not in the list changes nothing.
    void Remove(const ServerPeer* peer)
    {
        m_Peers.remove_if([peer](const auto& held) { return held.get() == peer; });
    }

private:
    void OnConnectionRequest(CSocket&, SOCKET requestID) override
    {
        ++requests;
        if (requestID == INVALID_SOCKET)
            return;
        auto peer = std::make_shared<ServerPeer>(*this);
        peer->socket->Events(std::weak_ptr<CSocketEvents>(peer));
        try
        {
            // When this throws, the peer was not yet in the list, so the local pointer is its
            // owner and it ends with the return. Connections() therefore counts accepted peers
            // alone.
            peer->socket->Accept(requestID);
        }
        catch (const SocketError& error)
        {
            problems.push_back("Accept failed: " + std::to_string(error.Number()) + " " + error.Description());
            return;
        }
        m_Peers.push_back(std::move(peer));
        ++accepted;
    }

    void OnDataArrival(CSocket& s, std::int32_t) override
    {
        TaggedValue datagram;
        s.GetData(datagram);
        s.SendData(datagram); // back to its sender
    }

    std::shared_ptr<CSocket> m_Listener;
    std::shared_ptr<CSocket> m_Datagrams;
    std::list<std::shared_ptr<ServerPeer>> m_Peers;
    int m_Port = 0;
    int m_DatagramPort = 0;
};

// TCP may deliver the client's data in many pieces, so the choice rests on the first byte of
// everything received so far, not on that of the current piece.
void ServerPeer::OnDataArrival(CSocket& s, std::int32_t)
{
    TaggedValue data;
    s.GetData(data);
    m_Received += data.Text();
    switch (m_Received.front())
    {
    case kEcho:
        m_Waiting += data.Text();
        SendWaiting();
        break;
    case kBye:
        // The bye waits for the end of the request. The peer stays in the list after its
        // CloseSocket until OnClose or OnError removes it, and the round waits for that.
        if (m_Received.back() == '\n')
        {
            s.SendData("bye");
            s.CloseSocket();
        }
        break;
    case kLetGo:
        // Done on the first piece, with the rest of the request perhaps still on its way. Nothing
        // of the peer is used after this call.
        m_Server.Remove(this);
        break;
    default:
        break;
    }
}

void ServerPeer::OnClose(CSocket&)
{
    m_Server.Remove(this);
}

void ServerPeer::OnError(CSocket&, std::int16_t, std::string&, std::int32_t, const std::string&, const std::string&,
                         std::int32_t, bool&)
{
    m_Server.Remove(this);
}

// One client object and what must become of it.
class Probe : public CSocketEvents
{
public:
    Probe(Kind kind, std::string payload) : m_Kind(kind), m_Payload(std::move(payload)) {}

    Kind kind() const { return m_Kind; }

    // Whether the object makes a connection that the listener must accept.
    bool ConnectsToTheListener() const
    {
        switch (m_Kind)
        {
        case Kind::PortNobodyListensOn:
        case Kind::NameThatDoesNotResolve:
        case Kind::LetGoInOnError:
        case Kind::LetGoRightAfterConnectToName:
        case Kind::DatagramToAddress:
        case Kind::DatagramToName:
            return false;
        default:
            return true;
        }
    }
    bool done = false;
    std::string problem; // empty while all goes as it should

    // The socket gets a plain pointer to this probe, so the probe must keep its address and
    // outlive the socket.
    void Start(const Server& server, int unusedPort)
    {
        m_Socket = CSocket::Create();
        m_Socket->Events(this);
        switch (m_Kind)
        {
        case Kind::PortNobodyListensOn:
        case Kind::LetGoInOnError:
            m_Socket->Connect("127.0.0.1", unusedPort);
            break;
        case Kind::NameThatDoesNotResolve:
            // Names under .invalid are reserved not to resolve, so the lookup fails before the
            // port could matter.
            m_Socket->Connect("stress.invalid", 37);
            break;
        case Kind::LetGoRightAfterConnectToName:
            m_Socket->Connect("localhost", server.Port());
            // The object goes while its lookup may still be out; its destructor withdraws the
            // lookup. No event will report the end, so the probe is marked done here.
            m_Socket.reset();
            done = true;
            break;
        case Kind::DatagramToAddress:
        case Kind::DatagramToName:
            // Must precede RemoteHost, which for a numeric address creates a UDP socket at once,
            // and only if the protocol is already UDP.
            m_Socket->Protocol(ProtocolUdp);
            m_Socket->RemoteHost(m_Kind == Kind::DatagramToName ? "localhost" : "127.0.0.1");
            m_Socket->RemotePort(server.DatagramPort());
            m_Socket->SendData(m_Payload);
            break;
        // These connect by name, so a lookup followed by a real connection is covered as well as
        // the numeric address below.
        case Kind::ServerSaysByeAndCloses:
        case Kind::LetGoInOnClose:
            m_Socket->Connect("localhost", server.Port());
            break;
        default:
            m_Socket->Connect("127.0.0.1", server.Port());
            break;
        }
    }

    void Release() { m_Socket.reset(); }
    const std::string& History() const { return m_History; }

private:
    // Marks the probe as done with or without trouble. The first trouble is kept, since later ones
    // are often its consequence; an empty text reports none but does not erase an earlier one.
    void Finish(std::string trouble = std::string())
    {
        if (problem.empty() && !trouble.empty())
            problem = trouble + " after" + m_History;
        done = true;
    }

    // Adds one event to the history, with the state and handle as they are when the handler
    // begins. It takes the socket from the event, not from m_Socket, which may have been reset.
    void Note(CSocket& s, const char* event)
    {
        m_History += std::string(" ") + event + "(" + std::to_string(s.State()) + "," +
                     std::to_string(static_cast<long long>(s.SocketHandle())) + ")";
    }

    void Unexpected(const std::string& event) { Finish(std::string("unexpected ") + event); }

    void OnConnect(CSocket& s) override
    {
        Note(s, "Connect");
        switch (m_Kind)
        {
        case Kind::LetGoInOnConnect:
            // The delivery under way still holds the object, but once the owner has let go the
            // layer sends no further events to the receiver except through a new owner. So the
            // probe has to finish here.
            m_Socket.reset();
            Finish();
            break;
        case Kind::PortNobodyListensOn:
        case Kind::NameThatDoesNotResolve:
        case Kind::LetGoInOnError:
            Unexpected("OnConnect");
            break;
        default:
            s.SendData(m_Payload);
            break;
        }
    }

    // Gathers the pieces of the answer. With 65536 bytes per receive, an echo of 200000 bytes
    // takes at least four arrivals, as three bring at most 196608.
    void OnDataArrival(CSocket& s, std::int32_t) override
    {
        TaggedValue data;
        s.GetData(data);
        m_Received += data.Text();
        Note(s, ("Data:" + std::to_string(m_Received.size())).c_str());
        switch (m_Kind)
        {
        case Kind::EchoThenClientCloses:
            // At least, not exactly: an echo that is too long also leads to the close, and OnClose
            // then reports the difference instead of the round hanging.
            if (m_Received.size() >= m_Payload.size())
                s.CloseSocket();
            break;
        case Kind::LetGoInOnDataArrival:
            m_Socket.reset();
            Finish();
            break;
        case Kind::DatagramToAddress:
        case Kind::DatagramToName:
            Finish(m_Received == m_Payload ? "" : "the datagram came back changed");
            m_Socket.reset();
            break;
        default:
            break;
        }
    }

    void OnClose(CSocket& s) override
    {
        Note(s, "Close");
        // By the time of OnClose the layer must have closed the object and given up its handle,
        // whichever side closed first.
        if (s.State() != StateClosed || s.SocketHandle() != INVALID_SOCKET)
            return Finish("OnClose with the socket still there");
        switch (m_Kind)
        {
        case Kind::EchoThenClientCloses:
            Finish(m_Received == m_Payload ? "" : "the echo came back changed");
            break;
        case Kind::ServerSaysByeAndCloses:
            Finish(m_Received == "bye" ? "" : "no bye before the close");
            break;
        case Kind::ServerLetsGoInItsHandler:
            Finish();
            break;
        // The comparison after the reset is sound because m_Received belongs to the probe, not to
        // the socket.
        case Kind::LetGoInOnClose:
            m_Socket.reset();
            Finish(m_Received == "bye" ? "" : "no bye before the close");
            break;
        default:
            Unexpected("OnClose");
            break;
        }
    }

    void OnError(CSocket& s, std::int16_t number, std::string& description, std::int32_t, const std::string&,
                 const std::string&, std::int32_t, bool&) override
    {
        // Copied before the switch, so the text is at hand after a case has let go of the socket.
        const std::string what = "OnError " + std::to_string(number) + " " + description;
        Note(s, "Error");
        switch (m_Kind)
        {
        case Kind::PortNobodyListensOn:
            Finish(number == WSAECONNREFUSED && s.SocketHandle() == INVALID_SOCKET ? "" : what);
            break;
        case Kind::LetGoInOnError:
            m_Socket.reset();
            Finish(number == WSAECONNREFUSED ? "" : what);
            break;
        case Kind::NameThatDoesNotResolve:
            // Which of the two codes comes depends on how the resolver answers. The CloseSocket
            // after it must raise no OnClose: for this kind that would count as unexpected.
            Finish(number == WSAHOST_NOT_FOUND || number == WSATRY_AGAIN ? "" : what);
            s.CloseSocket();
            break;
        default:
            Unexpected(what);
            break;
        }
    }

    Kind m_Kind;
    std::string m_Payload;
    std::shared_ptr<CSocket> m_Socket;
    std::string m_Received;
    std::string m_History; // the events so far, with state and handle
};

TEST(Stress, ManyObjectsComeAndGoAndLeaveNothingBehind)
{
    WinsockSession winsock;
    ScopedSocketPlatform platform;
    platform->getsockopt = WindowsReceiveSize;
    const LayerLeakCheck leaks;
    // Fixed, so that a run repeats the same order of kinds and payload sizes with the same
    // standard library; the timing of events still varies.
    const unsigned seed = 20261222;
    std::mt19937 random(seed);

    std::map<Kind, int> started;
    int rounds = 0;
    int connectionsAccepted = 0;
    const auto begin = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - begin < kTimeBudget)
    {
        ++rounds;
        // A list, because the sockets keep pointers to the probes and its elements do not move as
        // more are added. It stands outside the inner block so that the probes outlive the server.
        std::list<Probe> probes;
        {
            Server server;
            const int unusedPort = UnusedTcpPort("127.0.0.1");
            std::vector<int> kinds(kObjectsPerRound);
            for (int i = 0; i < kObjectsPerRound; ++i)
                kinds[i] = i % kKinds;
            std::shuffle(kinds.begin(), kinds.end(), random);
            int connecting = 0;

            for (const int k : kinds)
            {
                const Kind kind = static_cast<Kind>(k);
                const bool datagram = kind == Kind::DatagramToAddress || kind == Kind::DatagramToName;
                const char lead = kind == Kind::ServerSaysByeAndCloses || kind == Kind::LetGoInOnClose ? kBye
                                  : kind == Kind::ServerLetsGoInItsHandler                             ? kLetGo
                                                                                                       : kEcho;
                std::uniform_int_distribution<std::size_t> size(1, datagram ? 1000 : 200000);
                std::string payload = Pattern(size(random));
                // The server takes a line feed at the end of what has come so far as the end of
                // the request; one inside the payload could fall on the edge of a piece and end it
                // early.
                std::replace(payload.begin(), payload.end(), '\n', '.');
                payload.front() = lead;
                payload.back() = '\n';
                Probe& probe = probes.emplace_back(kind, std::move(payload));
                if (probe.ConnectsToTheListener())
                {
                    // With 10 started and 6 requests seen, 4 wait and the next start is held back;
                    // at 7 seen it goes ahead. Events of earlier objects are handled meanwhile, so
                    // objects at different stages overlap.
                    PumpUntil([&] { return connecting - server.requests < kWaitingConnections; });
                    ++connecting;
                }
                probe.Start(server, unusedPort);
                ++started[kind];
            }

            // Both sides must end: each probe reports done, and the server's list of peers has run
            // empty.
            const bool finished = PumpUntil(
                [&]
                {
                    return server.Connections() == 0 &&
                           std::all_of(probes.begin(), probes.end(), [](const Probe& p) { return p.done; });
                },
                kRoundLimit);
            connectionsAccepted += server.accepted;
            if (!finished)
            {
                for (const Probe& p : probes)
                    if (!p.done)
                        ADD_FAILURE() << "round " << rounds << ": " << NameOf(p.kind())
                                      << " never ended:" << p.History();
                ADD_FAILURE() << "round " << rounds << ": " << server.Connections()
                              << " connections still open on the server side";
            }
            for (const std::string& problem : server.problems)
                ADD_FAILURE() << "round " << rounds << ": server: " << problem;
            for (const Probe& p : probes)
                if (!p.problem.empty())
                    ADD_FAILURE() << "round " << rounds << ": " << NameOf(p.kind()) << ": " << p.problem;
            // Lets go of the sockets still held, also those of a hung round, while the server and
            // the probes that receive their events exist.
            for (Probe& p : probes)
                p.Release();
        }
        // Objects let go while their lookup was out are forgotten once it ends.
        EXPECT_TRUE(PumpUntil([] { return !MSocketSupport::State().lookupMapsPresent; }, 10s))
            << "round " << rounds << ": a lookup never ended";
        // One failed round is enough: further rounds would bury its messages.
        if (::testing::Test::HasFailure())
            break;
    }

    const auto& counters = SocketCounters();
    std::printf("%d rounds of %d objects in %.1f s (seed %u), %d connections accepted, %lld starts of Winsock\n",
                rounds, kObjectsPerRound,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(), seed,
                connectionsAccepted, static_cast<long long>(counters.winsockStarts));
    for (const auto& [kind, count] : started)
        std::printf("  %5d  %s\n", count, NameOf(kind));
    // Asked after the last round, when its server and sockets are gone; the text names what is
    // left and is empty if nothing is.
    EXPECT_EQ(leaks.NothingLeft(), "");
}
} // namespace
