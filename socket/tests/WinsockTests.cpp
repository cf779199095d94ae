// CSocket on the real Winsock under Wine, on loopback addresses only.

#include "SocketResources.h"
#include "TestSupport.h"

#include <set>

using namespace sockettest;

namespace
{
// A plain blocking socket of the test's own, outside the layer.
class RawSocket
{
public:
    // Binds to port 0, so Winsock picks a free port and tests running side by side don't collide
    // on a fixed one.
    RawSocket(int type, const char* address)
    {
        // WSAStartup is counted, so this start is independent of the layer's own and is given back
        // in the destructor.
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        m_Socket = ::socket(AF_INET, type, type == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = inet_addr(address);
        ::bind(m_Socket, reinterpret_cast<sockaddr*>(&local), sizeof local);
        // Reads the bound end back into the same structure, since only now is the chosen port
        // known; it comes in network order, hence ntohs.
        int length = sizeof local;
        getsockname(m_Socket, reinterpret_cast<sockaddr*>(&local), &length);
        m_Port = ntohs(local.sin_port);
        // Five seconds at most for a receive: a datagram that never comes then fails the test
        // instead of hanging it.
        const DWORD timeout = 5000;
        setsockopt(m_Socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
        // With a listen queue, a client's connect completes before the test calls accept, or even
        // if it never does.
        if (type == SOCK_STREAM)
            ::listen(m_Socket, 5);
    }
    ~RawSocket()
    {
        // The socket must go first, because the last WSACleanup ends Winsock for the process.
        closesocket(m_Socket);
        WSACleanup();
    }
    // A copy would close the same handle and give back the same start twice.
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    SOCKET get() const { return m_Socket; }
    int Port() const { return m_Port; }

    std::string ReceiveDatagram() const
    {
        char buffer[2048];
        const int received = ::recv(m_Socket, buffer, sizeof buffer, 0);
        return received > 0 ? std::string(buffer, static_cast<std::size_t>(received)) : std::string("<none>");
    }

private:
    SOCKET m_Socket = INVALID_SOCKET;
    int m_Port = 0;
};

// The local end of a socket, as getsockname tells it.
sockaddr_in LocalEnd(SOCKET socket)
{
    sockaddr_in end{};
    int length = sizeof end;
    getsockname(socket, reinterpret_cast<sockaddr*>(&end), &length);
    return end;
}

// An object, with a log as its receiver, that connects to a blocking server
// of the test's own on 127.0.30.1; the server's end of the connection is the
// peer, which the test closes.
struct ConnectedToServer
{
    RawSocket server{SOCK_STREAM, "127.0.30.1"};
    EventLog log;
    std::shared_ptr<CSocket> socket = CSocket::Create();
    SOCKET peer = INVALID_SOCKET;

    // Connects and, once connected, accepts on the server: false when the
    // object never reached StateConnected.
    bool Connect()
    {
        socket->Events(&log);
        socket->Connect("127.0.30.1", server.Port());
        if (!PumpUntil([&] { return socket->State() == StateConnected; }))
            return false;
        peer = ::accept(server.get(), nullptr, nullptr);
        return true;
    }
};

// A UDP object, with a log as its receiver, bound to 127.0.30.1, and a
// blocking peer of the test's own on 127.0.0.1, as Wine reports every
// loopback sender.
struct BoundUdpObject
{
    RawSocket peer{SOCK_DGRAM, "127.0.0.1"};
    EventLog log;
    std::shared_ptr<CSocket> socket = CSocket::Create();
    sockaddr_in bound{}; // the object's local end

    BoundUdpObject()
    {
        socket->Events(&log);
        socket->Protocol(ProtocolUdp);
        socket->Bind(0, "127.0.30.1");
        bound = LocalEnd(socket->SocketHandle());
    }
};

using WinsockTest = RealWinsockTest<>;
} // namespace

TEST_F(WinsockTest, ObjectThatEndsLeavesWinsockToTheOthers)
{
    // No socket of the test's own: only the layer keeps Winsock started here.
    auto living = CSocket::Create();
    // The second object lives only for this statement; its end must not give back the start that
    // the first one relies on.
    CSocket::Create().reset();
    living->Protocol(ProtocolUdp);
    living->RemoteHost("127.0.0.1"); // makes its socket
    EXPECT_NE(living->SocketHandle(), INVALID_SOCKET) << "Winsock was ended under a living object";
}

TEST_F(WinsockTest, UdpDatagramCarriesTheBytesOfEachType)
{
    RawSocket receiver(SOCK_DGRAM, "127.0.30.1");
    auto sender = CSocket::Create();
    sender->Protocol(ProtocolUdp);
    sender->RemoteHost("127.0.30.1");
    sender->RemotePort(receiver.Port());

    struct Case
    {
        TaggedValue value;
        // The expected bytes as Hex writes them: upper-case pairs with a space between.
        const char* bytes;
    };
    // Numbers travel low byte first: -2 in 16 bits is FFFE and goes out as FE FF. A boolean takes
    // two bytes, all ones for true. Currency goes as its raw 64-bit count, 10000 being 2710 hex,
    // and a date as the double it is stored in.
    const Case cases[] = {
        {std::int32_t(1), "01 00 00 00"},
        {std::int16_t(-2), "FE FF"},
        {true, "FF FF"},
        {false, "00 00"},
        {std::uint8_t(65), "41"},
        {"abc", "61 62 63"},
        {"\xFF\x80\x00z", "FF 80"}, // text as a C string ends at its zero
        {std::string("\xFF\x80\x00z", 4), "FF 80 00 7A"},
        {std::vector<std::uint8_t>{0, 1, 0xFE}, "00 01 FE"},
        {1.0f, "00 00 80 3F"},
        {-2.0, "00 00 00 00 00 00 00 C0"},
        {TaggedValue::FromCurrency(10000), "10 27 00 00 00 00 00 00"},
        {TaggedValue::FromDate(36526.5), "00 00 00 00 D0 D5 E1 40"},
    };
    for (const auto& c : cases)
    {
        sender->SendData(c.value);
        EXPECT_EQ(Hex(receiver.ReceiveDatagram()), c.bytes) << c.value.ToText();
        PumpMessages();
    }
    EXPECT_EQ(sender->State(), StateClosed) << "sending changes no state";
}

TEST_F(WinsockTest, UdpObjectReceivesWholeDatagramsAndAnswersTheirSender)
{
    BoundUdpObject udp;

    std::string datagram(3000, 'd');
    datagram[0] = '\0';
    datagram[2999] = '\xFF';
    ::sendto(udp.peer.get(), datagram.data(), static_cast<int>(datagram.size()), 0,
             reinterpret_cast<const sockaddr*>(&udp.bound), sizeof udp.bound);
    ASSERT_TRUE(PumpUntil([&] { return !udp.log.events.empty(); }));
    EXPECT_EQ(udp.log.events, std::vector<std::string>{"DataArrival 3000 [state 0]"});
    EXPECT_EQ(udp.socket->RemoteHostIP(), "127.0.0.1");
    EXPECT_EQ(udp.socket->RemotePort(), udp.peer.Port());
    TaggedValue data;
    udp.socket->GetData(data);
    EXPECT_EQ(data.Text(), datagram);

    udp.socket->SendData("answer");
    EXPECT_EQ(udp.peer.ReceiveDatagram(), "answer");
}

// A UDP client that never binds: its first datagram gives it a port of the
// system's, the answer to that port arrives, and LocalPort is not read back.
TEST_F(WinsockTest, UdpClientWithoutBindGetsItsAnswer)
{
    RawSocket server(SOCK_DGRAM, "127.0.0.1");
    EventLog log;
    auto socket = CSocket::Create();
    socket->Events(&log);
    socket->Protocol(ProtocolUdp);
    socket->RemoteHost("127.0.0.1");
    socket->RemotePort(server.Port());
    socket->SendData("request");

    char buffer[64];
    sockaddr_in client{};
    int length = sizeof client;
    const int received =
        ::recvfrom(server.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&client), &length);
    ASSERT_EQ(std::string(buffer, static_cast<std::size_t>(std::max(received, 0))), "request");
    ::sendto(server.get(), "answer", 6, 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);

    ASSERT_TRUE(PumpUntil([&] { return socket->BytesReceived() > 0; }));
    TaggedValue answer;
    socket->GetData(answer);
    EXPECT_EQ(answer.Text(), "answer");
    EXPECT_EQ(socket->RemotePort(), server.Port());
    EXPECT_EQ(socket->LocalPort(), 0) << "the port the system gave is not read back";
    EXPECT_EQ(socket->State(), StateClosed);
}

TEST_F(WinsockTest, ConnectToANameResolvesThenConnects)
{
    RawSocket server(SOCK_STREAM, "127.0.0.1");
    EventLog log;
    auto client = CSocket::Create();
    client->Events(&log);
    client->Connect("localhost", server.Port());
    EXPECT_EQ(client->State(), StateResolvingHost);

    // The state after each message that the thread handles.
    std::vector<int> states{client->State()};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop handles one message at a time, unlike PumpUntil with a condition on the end state,
    // so that the short connecting state between two messages is seen.
    while (client->State() != StateConnected && std::chrono::steady_clock::now() < end)
    {
        MSG message;
        if (!PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
        {
            Sleep(1);
            continue;
        }
        DispatchMessageA(&message);
        // Only changes are kept. The list starts with the resolving state, so back() is valid from
        // the first pass.
        if (client->State() != states.back())
            states.push_back(client->State());
    }
    EXPECT_EQ(states, (std::vector<int>{StateResolvingHost, StateConnecting, StateConnected}));
    EXPECT_EQ(client->RemoteHostIP(), "127.0.0.1");
    EXPECT_EQ(client->LocalIP(), "127.0.0.1");
    EXPECT_NE(client->LocalPort(), 0);
    EXPECT_EQ(log.events, std::vector<std::string>{"Connect [state 7]"});
}

TEST_F(WinsockTest, UnresolvableNameEndsInError)
{
    EventLog log;
    auto client = CSocket::Create();
    client->Events(&log);
    // The top-level domain "invalid" is reserved and never resolves.
    client->Connect("nothing.invalid", 37);
    ASSERT_TRUE(PumpUntil([&] { return !log.events.empty(); }));
    EXPECT_EQ(client->State(), StateError);
    EXPECT_NE(client->SocketHandle(), INVALID_SOCKET);
    ASSERT_EQ(log.events.size(), 1u);
    // Which of these codes comes back depends on the resolver of the machine, so each is accepted.
    const std::set<std::string> expected{
        "Error 11001 Host not found. [state 9]",
        "Error 11002 Nonauthoritative host not found. [state 9]",
        "Error 11004 Valid name, no data record of requested type. [state 9]",
    };
    EXPECT_TRUE(expected.count(log.events[0])) << log.events[0];
}

TEST_F(WinsockTest, ObjectReleasedRightAfterConnectToAName)
{
    for (const char* host : {"localhost", "nothing.invalid"})
    {
        auto client = CSocket::Create();
        client->Connect(host, 37);
        // The lookup is still pending here, and its answer arrives for an object that no longer
        // exists.
        client.reset();
        EXPECT_TRUE(PumpUntil([] { return !MSocketSupport::State().lookupMapsPresent; })) << host;
    }
    // TearDown: no block, window, socket or Winsock start left.
}

TEST_F(WinsockTest, TimeReplyThenCloseReachesTheOwner)
{
    ConnectedToServer connection;
    std::string reply;
    connection.log.then = [&](CSocket& s, const std::string& event)
    {
        if (event.rfind("DataArrival", 0) == 0)
        {
            TaggedValue data;
            s.GetData(data, VarType::Text);
            reply += data.Text();
        }
    };
    ASSERT_TRUE(connection.Connect());

    ASSERT_NE(connection.peer, INVALID_SOCKET);
    ::send(connection.peer, "\xE9\x4B\x2C\x80", 4, 0);
    closesocket(connection.peer);
    ASSERT_TRUE(PumpUntil([&] { return connection.socket->State() == StateClosed; }))
        << "state " << connection.socket->State();
    EXPECT_EQ(connection.log.events,
              (std::vector<std::string>{"Connect [state 7]", "DataArrival 4 [state 7]", "Close [state 0, no socket]"}));
    EXPECT_EQ(Hex(reply), "E9 4B 2C 80");
}

// Accept inside the handler of its request takes what the listener knows of
// the connection; on Winsock that reads as the calls on the accepted socket
// tell it: its ends, its type, and its receive size, the listener's or the
// one the accepting object gives it.
TEST_F(WinsockTest, ConnectionAcceptedInItsRequestReadsAsWinsockTellsIt)
{
    struct Case
    {
        const char* listenIP;
        std::int32_t listenerSize, ownSize;
    };
    const Case cases[] = {{"127.0.30.1", 0, 0}, {"", 0, 0}, {"127.0.30.1", 200000, 0}, {"127.0.30.1", 200000, 70000}};
    for (const auto& c : cases)
    {
        const std::string name = std::string("bound to ") + (*c.listenIP ? c.listenIP : "any") + ", sizes " +
                                 std::to_string(c.listenerSize) + "/" + std::to_string(c.ownSize);
        auto accepted = CSocket::Create();
        accepted->ReceiveBufferSize(c.ownSize);
        EventLog requests;
        requests.then = [&](CSocket&, const std::string&)
        {
            accepted->Accept(requests.lastRequest);
        };
        auto listener = CSocket::Create();
        listener->Events(&requests);
        listener->ReceiveBufferSize(c.listenerSize);
        listener->Bind(0, c.listenIP);
        listener->Listen();
        sockaddr_in end = LocalEnd(listener->SocketHandle());
        end.sin_addr.s_addr = inet_addr(*c.listenIP ? c.listenIP : "127.0.30.2");
        const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&end), sizeof end), 0) << name;
        ASSERT_TRUE(PumpUntil([&] { return accepted->State() == StateConnected; })) << name;

        const AcceptedEnds told = AcceptedEnds::Told(accepted->SocketHandle(), *CSocket::Create());
        EXPECT_EQ(AcceptedEnds::Of(*accepted), told.text) << name;
        int listenerSize = 0;
        int length = sizeof listenerSize;
        getsockopt(listener->SocketHandle(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&listenerSize), &length);
        EXPECT_EQ(told.receive, std::to_string(c.ownSize > 0 ? c.ownSize : listenerSize)) << name;
        closesocket(client);
    }
}

// Datagrams above the iMaxUdpDg of Winsock's start, up to the largest that
// IPv4 carries, arrive whole.
TEST_F(WinsockTest, LargestDatagramsArriveWhole)
{
    BoundUdpObject udp;
    for (const std::size_t size : {std::size_t(65467), std::size_t(65468), std::size_t(65507)})
    {
        std::string datagram(size, 'd');
        datagram.back() = '\xFF';
        ASSERT_EQ(::sendto(udp.peer.get(), datagram.data(), static_cast<int>(size), 0,
                           reinterpret_cast<const sockaddr*>(&udp.bound), sizeof udp.bound),
                  static_cast<int>(size));
        ASSERT_TRUE(PumpUntil([&] { return !udp.log.events.empty(); }, std::chrono::seconds(3))) << size;
        EXPECT_EQ(udp.log.events, std::vector<std::string>{"DataArrival " + std::to_string(size) + " [state 0]"});
        TaggedValue data;
        udp.socket->GetData(data);
        EXPECT_TRUE(data.Text() == datagram) << size;
        udp.log.events.clear();
    }
}

// An object that was a client listens on every local address, not on the
// one its connection had: a connect to 127.0.0.2 reaches it.
TEST_F(WinsockTest, ListenAfterAConnectionTakesEveryLocalAddress)
{
    ConnectedToServer connection;
    ASSERT_TRUE(connection.Connect());
    closesocket(connection.peer);
    const auto& socket = connection.socket;
    ASSERT_TRUE(PumpUntil([&] { return socket->State() == StateClosed; }));
    ASSERT_FALSE(socket->LocalIP().empty());

    socket->LocalPort(0);
    socket->Listen();
    sockaddr_in end = LocalEnd(socket->SocketHandle());
    EXPECT_EQ(end.sin_addr.s_addr, htonl(INADDR_ANY)) << "bound to " << inet_ntoa(end.sin_addr);
    end.sin_addr.s_addr = inet_addr("127.0.0.2");
    const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&end), sizeof end), 0) << WSAGetLastError();
    EXPECT_TRUE(PumpUntil([&] { return connection.log.lastRequest != INVALID_SOCKET; }, std::chrono::seconds(3)));
    socket_layer::detail::UniqueSocket request(connection.log.lastRequest); // not taken over: the owner closes it
    closesocket(client);
}

// A CloseSocket inside OnSendProgress whose rest goes out within the same
// SendData (the peer reads inside the handler): sending is shut down once the
// rest has gone, and OnSendComplete comes while the peer still holds the
// connection open; its close then ends it.
TEST_F(WinsockTest, CloseInsideTheProgressOfASendWhoseRestGoesAtOnce)
{
    ConnectedToServer connection;
    ASSERT_TRUE(connection.Connect());
    const SOCKET peer = connection.peer;
    ASSERT_NE(peer, INVALID_SOCKET);
    EventLog& log = connection.log;
    const auto& socket = connection.socket;
    u_long nonBlocking = 1;
    ioctlsocket(peer, FIONBIO, &nonBlocking);

    std::string received;
    bool ended = false; // the peer read the end of the stream
    const auto readPeer = [&]
    {
        char buffer[65536];
        for (;;)
        {
            const int n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n > 0)
                received.append(buffer, static_cast<std::size_t>(n));
            if (n == 0)
                ended = true;
            if (n <= 0)
                return;
        }
    };
    bool closed = false;
    log.then = [&](CSocket& s, const std::string& event)
    {
        if (!event.starts_with("SendProgress"))
            return;
        if (!closed)
            s.CloseSocket();
        closed = true;
        readPeer(); // makes room: the next part goes at once
    };
    std::string data(4 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);
    socket->SendData(data);
    log.then = nullptr;
    ASSERT_TRUE(closed) << "no progress";
    ASSERT_TRUE(log.events.back().starts_with("SendProgress") &&
                log.events.back().find(" 0 [state 8]") != std::string::npos)
        << "the rest did not go within SendData: " << log.events.back();

    EXPECT_TRUE(PumpUntil(
        [&]
        {
            readPeer();
            return log.events.back() == "SendComplete [state 8]" && ended;
        },
        std::chrono::seconds(3)))
        << log.events.back() << (ended ? "" : ", sending not shut down");
    EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes";
    closesocket(peer);
    EXPECT_TRUE(PumpUntil([&] { return socket->State() == StateClosed; })) << "state " << socket->State();
    EXPECT_EQ(log.events.back(), "Close [state 0, no socket]");
}

// A socket that vbSocket made is the owner's: when the owner has closed it
// and made a socket of its own that got its handle, the object's end leaves
// that socket alone.
TEST_F(WinsockTest, ObjectsEndLeavesTheOwnersSocketUnderAHandedOutHandle)
{
    auto socket = CSocket::Create();
    const SOCKET made = socket->vbSocket();
    ASSERT_NE(made, INVALID_SOCKET);
    {
        socket_layer::detail::UniqueSocket closedByItsOwner(made);
    }
    RawSocket own(SOCK_STREAM, "127.0.30.1"); // blocking, listening
    if (own.get() != made)
        GTEST_SKIP() << "Winsock gave the owner's socket another handle";
    socket.reset();

    int type = 0;
    int length = sizeof type;
    EXPECT_EQ(getsockopt(own.get(), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length), 0)
        << "the owner's socket was closed: " << WSAGetLastError();
    // Still blocking, and not selected: a connection waits to be accepted.
    const sockaddr_in end = LocalEnd(own.get());
    const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&end), sizeof end), 0);
    const SOCKET accepted = ::accept(own.get(), nullptr, nullptr);
    EXPECT_NE(accepted, INVALID_SOCKET) << WSAGetLastError();
    closesocket(accepted);
    closesocket(client);
}

// What the fake's recvfrom does with a datagram larger than the receive, as
// Winsock does it: the call fails with WSAEMSGSIZE, the buffer holds the
// datagram's first bytes, the sender is told, and the rest of it is lost: the
// next receive reads the next datagram.
TEST_F(WinsockTest, DatagramLargerThanTheReceiveFailsAndIsLost)
{
    RawSocket sender(SOCK_DGRAM, "127.0.0.1");
    RawSocket receiver(SOCK_DGRAM, "127.0.30.1");
    const sockaddr_in to = LocalEnd(receiver.get());
    const std::string large = "0123456789abcdef";
    ::sendto(sender.get(), large.data(), static_cast<int>(large.size()), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
    ::sendto(sender.get(), "next", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);

    char buffer[8] = {};
    sockaddr_in from{};
    int fromLength = sizeof from;
    EXPECT_EQ(::recvfrom(receiver.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
    EXPECT_EQ(std::string(buffer, sizeof buffer), "01234567");
    EXPECT_EQ(ntohs(from.sin_port), sender.Port());
    EXPECT_EQ(receiver.ReceiveDatagram(), "next");
}
