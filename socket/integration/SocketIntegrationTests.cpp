// CSocket against CSocket on the real Winsock, in one process, over loopback.
// The Time Protocol case talks to the RFC 868 test server at 127.0.30.1:37
// (started by ctest, see CMakeLists.txt).
#include "LoopbackSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

using namespace loopback;
using Events = std::vector<std::string>;

namespace
{
constexpr const char* kTimeServer = "127.0.30.1"; // sends C3 94 52 A0 and closes

// Fixture for the cases below. gtest builds a new one per test, so the leak check starts from a
// fresh count each time. TearDown runs after the test body has returned and its local sockets and
// listeners are destroyed, so whatever is still counted then was left behind by the layer.
class Loopback : public ::testing::Test
{
protected:
    // The result of PumpUntil is not tested here: if the lookup is still out after five seconds,
    // the test goes on to the leak check, whose text names what remains.
    void TearDown() override
    {
        // A lookup of an object that has already ended may still be on its way.
        PumpUntil([] { return !MSocketSupport::State().lookupMapsPresent; }, 5s);
        EXPECT_EQ(m_Leaks.NothingLeft(), "");
    }

    // A client connected to the listener, and the listener's peer for it.
    struct Connection
    {
        // Declared before the socket and so destroyed after it: the socket is given a plain
        // pointer to this recorder and must not outlive it.
        Recorder events;
        std::shared_ptr<CSocket> socket = CSocket::Create();
        // Points into the listener's deque. It stays valid while more peers are added, but not
        // once peers is cleared or the listener is gone.
        Peer* peer = nullptr;
    };

    // Returns void because gtest's ASSERT macros leave the enclosing function with a plain return.
    // The pointer to the peer is set last, once both ends are known to be up.
    static void Connect(Connection& c, Listener& listener, const char* host = "127.0.0.1")
    {
        c.socket->Events(&c.events);
        // Counting from the present size lets the helper work on a listener that already has
        // peers: the wait ends when one more has come, and back() is then that one.
        const std::size_t before = listener.peers.size();
        c.socket->Connect(host, listener.Port());
        // The client's OnConnect and the listener's accept come from separate messages in no fixed
        // order, so both are awaited.
        ASSERT_TRUE(PumpUntil([&] { return c.events.Saw("Connect") && listener.peers.size() > before; }));
        c.peer = &listener.peers.back();
    }

    // Constructed before the leak check and destroyed after it, so Winsock is up for the whole
    // life of the fixture, TearDown included.
    WinsockSession m_Winsock;
    LayerLeakCheck m_Leaks;
};

// Turns a raised SocketError into a value, so that its number, source and text can be compared one
// by one. If the call raises nothing, the number is 0, which matches none of the expected codes,
// and the description says so in the failure output. Exceptions of other types pass through.
SocketError Raised(const std::function<void()>& call)
{
    try
    {
        call();
    }
    catch (const SocketError& error)
    {
        return error;
    }
    return SocketError(0, "", "nothing raised");
}

// ---- connecting and accepting -----------------------------------------------

TEST_F(Loopback, ListenerAcceptsAClientThatConnectsByAddressOrByName)
{
    struct Case
    {
        const char* host;
        std::vector<int> states; // as seen after each message
        const char* remoteHostAfter;
        const char* remoteHostIPAfter;
    };
    // An address needs no lookup, so its states begin at StateConnecting and RemoteHostIP is
    // expected to stay empty. A name passes through StateResolvingHost first and ends with the
    // address that was found.
    const Case cases[] = {
        {"127.0.0.1", {StateConnecting, StateConnected}, "127.0.0.1", ""},
        {"localhost", {StateResolvingHost, StateConnecting, StateConnected}, "localhost", "127.0.0.1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.host);
        Listener listener;
        Recorder events;
        const auto client = CSocket::Create();
        client->Events(&events);

        client->Connect(c.host, listener.Port());
        // The first entry is the state that Connect leaves behind before any message is
        // dispatched; it also makes back() valid in the condition below. As PumpUntil tests after
        // each message, a state that lasts for just one message is still caught. For "localhost"
        // the list grows from resolving to connecting to connected.
        std::vector<int> states{client->State()};
        ASSERT_TRUE(PumpUntil(
            [&]
            {
                if (client->State() != states.back())
                    states.push_back(client->State());
                return events.Saw("Connect") && !listener.peers.empty();
            }));

        EXPECT_EQ(states, c.states);
        EXPECT_EQ(events.events, Events{"Connect [state 7]"});
        EXPECT_EQ(client->RemoteHost(), c.remoteHostAfter);
        EXPECT_EQ(client->RemoteHostIP(), c.remoteHostIPAfter);
        EXPECT_EQ(client->LocalIP(), "127.0.0.1");
        EXPECT_EQ(client->LocalPort(), BoundPort(client->SocketHandle()));
        EXPECT_EQ(client->LocalHostName(), "localhost");

        // An ASSERT, because the next line indexes the first peer.
        ASSERT_EQ(listener.peers.size(), 1u);
        const CSocket& peer = *listener.peers[0].socket;
        // Accepting works on a separate object, so the listening one must keep its state and stay
        // ready for further clients.
        EXPECT_EQ(listener.Socket().State(), StateListening);
        EXPECT_EQ(peer.State(), StateConnected);
        EXPECT_EQ(listener.peers[0].events->events, Events{}) << "Accept raises no OnConnect";
        EXPECT_EQ(peer.Protocol(), ProtocolTcp);
        EXPECT_EQ(peer.LocalIP(), "127.0.0.1");
        EXPECT_EQ(peer.LocalHostName(), "127.0.0.1");
        // A TCP connection that was accepted shares the port of the listening socket. Its remote
        // port is the one Winsock picked for the client, which is why the two ends are checked
        // against each other below.
        EXPECT_EQ(peer.LocalPort(), listener.Port());
        EXPECT_EQ(peer.RemoteHostIP(), "127.0.0.1");
        EXPECT_EQ(peer.RemoteHost(), "127.0.0.1");
        EXPECT_EQ(peer.RemotePort(), client->LocalPort());
    }
}

TEST_F(Loopback, RefusedConnectionReportsWithTheSocketAlreadyGone)
{
    Recorder events;
    const auto client = CSocket::Create();
    client->Events(&events);

    client->Connect("127.0.0.1", UnusedTcpPort("127.0.0.1"));
    // Waits for any event, not for the expected one, so a wrong event ends the wait at once and
    // shows up in the comparison.
    ASSERT_TRUE(PumpUntil([&] { return !events.events.empty(); }));
    // Leaves time for a second event, such as a Close after the error, which would make the list
    // below too long.
    PumpFor(200ms);

    // The recorder notes the state inside the handler, so "no socket" means that the handle was
    // already gone when OnError ran, not merely some time after it.
    EXPECT_EQ(events.events, Events{"Error 10061 Connection refused. [state 9, no socket]"});
}

TEST_F(Loopback, UnresolvableNameEndsInErrorAndCloseThrowsTheSocketAway)
{
    Recorder events;
    const auto client = CSocket::Create();
    client->Events(&events);

    // The top-level domain "invalid" is reserved and does not resolve, so the test needs no
    // particular name server.
    client->Connect("nowhere.invalid", 37);
    EXPECT_EQ(client->State(), StateResolvingHost);
    ASSERT_TRUE(PumpUntil([&] { return !events.events.empty(); }));

    // Whether the name is unknown or no name server could be asked is the
    // resolver's business; the socket stays until its owner closes it.
    const std::set<std::string> outcomes{
        "Error 11001 Host not found. [state 9]",
        "Error 11002 Nonauthoritative host not found. [state 9]",
    };
    ASSERT_EQ(events.events.size(), 1u);
    EXPECT_TRUE(outcomes.contains(events.events[0])) << events.events[0];
    EXPECT_EQ(client->RemoteHost(), "nowhere.invalid");

    // With no connection to shut down, closing is expected to reach StateClosed within the call
    // itself, without passing through StateClosing as a connected socket does.
    client->CloseSocket();
    EXPECT_EQ(client->State(), StateClosed);
    EXPECT_EQ(client->SocketHandle(), INVALID_SOCKET);
    PumpFor(100ms);
    EXPECT_EQ(events.events.size(), 1u) << "no OnClose";
}

TEST_F(Loopback, ObjectReleasedWhileItsLookupIsOutIsForgotten)
{
    // One name that resolves and one that does not, so that both kinds of answer arrive for an
    // object that has gone.
    for (const char* host : {"localhost", "nowhere.invalid"})
    {
        SCOPED_TRACE(host);
        Recorder events;
        {
            // The test's sole reference ends with this block while the lookup is out. The recorder
            // lives outside the block, so an event raised too late would be written down and fail
            // the test.
            const auto client = CSocket::Create();
            client->Events(&events);
            client->Connect(host, 37);
            ASSERT_EQ(client->State(), StateResolvingHost);
        }
        // Makes sure the case really occurs: no message has been dispatched since Connect, so the
        // answer cannot have been handled yet.
        ASSERT_TRUE(MSocketSupport::State().lookupMapsPresent) << "the lookup should still be out";

        EXPECT_TRUE(PumpUntil([] { return !MSocketSupport::State().lookupMapsPresent; }));
        PumpFor(100ms);
        EXPECT_EQ(events.events, Events{});
        // Checked per name as well as in TearDown, so that a leak is reported under the name that
        // caused it.
        EXPECT_EQ(m_Leaks.NothingLeft(), "");
    }
}

// Winsock hands out the handle of a closed socket again at once. What was
// still queued for the closed one must not reach the next socket that gets
// its handle: here an FD_CONNECT would tell of a connection that is refused.
TEST_F(Loopback, NotificationLeftForAClosedSocketDoesNotReachTheNextWithItsHandle)
{
    Listener listener;
    const int refusedPort = UnusedTcpPort("127.0.0.1");
    Recorder first, second;
    auto a = CSocket::Create();
    a->Events(&first);
    a->Connect("127.0.0.1", listener.Port());
    // Kept by value, since the object is gone by the time the handle is compared.
    const SOCKET handle = a->SocketHandle();
    // Winsock completes the handshake on its own from the listener's backlog, so the connection
    // stands although OnConnectionRequest has not run. Pumping here would deliver the FD_CONNECT
    // to the first object and leave nothing stale to test.
    Sleep(300); // connected without the message loop: FD_CONNECT waits in the queue
    a.reset();

    const auto b = CSocket::Create();
    b->Events(&second);
    b->Connect("127.0.0.1", refusedPort);
    // Reuse of the handle is usual but not promised. With another handle the queued message could
    // not be mistaken for the new socket's, so the test is skipped and does not pass without
    // having tested anything.
    if (b->SocketHandle() != handle)
        GTEST_SKIP() << "Winsock gave the new socket another handle";
    ASSERT_TRUE(PumpUntil([&] { return !second.events.empty(); }));
    PumpFor(200ms);

    // A stale FD_CONNECT passed on to the second object would put a Connect entry ahead of the
    // error.
    EXPECT_EQ(second.events, Events{"Error 10061 Connection refused. [state 9, no socket]"});
    EXPECT_EQ(first.events, Events{});
}

// ---- data -------------------------------------------------------------------

TEST_F(Loopback, BytesFlowBothWaysAlsoFarMoreThanOneReceive)
{
    Listener listener;
    Connection c;
    Connect(c, listener);
    Recorder& server = *c.peer->events;

    c.socket->SendData("hello, server");
    // SendComplete is awaited too, so that it cannot arrive after the event list is cleared for
    // the large transfer.
    ASSERT_TRUE(PumpUntil([&] { return server.received == "hello, server" && c.events.Saw("SendComplete"); }));

    std::vector<std::uint8_t> everyByte(256);
    // Runs downwards from 255 to 0: all byte values cross, zero included, so neither a text
    // conversion nor a stop at a null byte would go unnoticed.
    for (int i = 0; i < 256; ++i)
        everyByte[i] = static_cast<std::uint8_t>(255 - i);
    c.peer->socket->SendData(everyByte);
    ASSERT_TRUE(PumpUntil([&] { return c.events.received.size() == 256; }));
    EXPECT_EQ(c.events.received, std::string(everyByte.begin(), everyByte.end()));

    const std::string big = Pattern(8 << 20);
    c.events.events.clear();
    c.events.bytesSent = 0;
    server.received.clear();
    server.dataArrivals = 0;
    c.socket->SendData(big);
    // The comparison with >= also ends the wait if too many bytes arrive; the equality test below
    // then fails. The limit is raised to 60 seconds for the 8 MiB.
    ASSERT_TRUE(PumpUntil([&] { return server.received.size() >= big.size() && c.events.Saw("SendComplete"); }, 60s))
        << server.received.size() << " of " << big.size() << " bytes arrived";

    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 8 MiB strings on a failure.
    EXPECT_TRUE(server.received == big) << "the bytes arrived changed";
    EXPECT_GT(server.dataArrivals, 1);
    EXPECT_EQ(c.events.bytesSent, static_cast<std::int64_t>(big.size()));
    EXPECT_EQ(c.events.lastBytesRemaining, 0);
    // However many pieces the message was sent in, one SendComplete is expected for the whole of
    // it.
    EXPECT_EQ(c.events.events, Events{"SendComplete [state 7]"});
}

// A SendData while the bytes of an earlier one still wait (the peer has not
// read yet) goes out behind them: the peer receives both whole and in order.
TEST_F(Loopback, SendWhileAnEarlierOneWaitsGoesOutBehindIt)
{
    Listener listener;
    Connection c;
    Connect(c, listener);
    Recorder& server = *c.peer->events;

    const std::string first = Pattern(16 << 20);
    const std::string second = "the second message, whole";
    c.events.events.clear();
    c.socket->SendData(first);
    // Both ends live on this thread, so the peer reads nothing until messages are pumped and
    // Winsock's buffers fill up. The value starts at -1 and no message has run since SendData, so
    // a positive one shows that progress was reported within the call and that bytes still wait.
    ASSERT_GT(c.events.lastBytesRemaining, 0) << "Winsock took the whole first message: nothing waits";
    c.socket->SendData(second);
    ASSERT_TRUE(PumpUntil(
        [&] { return server.received.size() >= first.size() + second.size() && c.events.Saw("SendComplete"); }, 20s))
        << server.received.size() << " of " << first.size() + second.size() << " bytes arrived";

    EXPECT_TRUE(server.received == first + second) << "the stream arrived changed";
    EXPECT_EQ(c.events.bytesSent, static_cast<std::int64_t>(first.size() + second.size()))
        << "the progress counts every byte once";
    EXPECT_EQ(c.events.lastBytesRemaining, 0);
    // The second message joins the queue before the first has drained, so the two end in a single
    // SendComplete, after 16777216 + 25 bytes.
    EXPECT_EQ(c.events.events, Events{"SendComplete [state 7]"});
}

TEST_F(Loopback, PeekDataLeavesTheBufferAsItWas)
{
    Listener listener;
    Connection c;
    Connect(c, listener);
    CSocket& server = *c.peer->socket;
    // Otherwise the recorder would take the bytes on arrival and leave nothing to peek at.
    c.peer->events->takeData = false;

    c.socket->SendData("abcdef");
    ASSERT_TRUE(PumpUntil([&] { return server.BytesReceived() == 6; }));

    TaggedValue data;
    server.PeekData(data, VarType::Text, 3);
    EXPECT_EQ(data.Text(), "abc");
    // Without a type the data comes as text; Text() would raise error 13 for anything else.
    server.PeekData(data);
    EXPECT_EQ(data.Text(), "abcdef");
    EXPECT_EQ(server.BytesReceived(), 6);

    // Taking, unlike peeking, shortens the buffer: 6 - 2 leaves 4 bytes, and the next call starts
    // at "c".
    server.GetData(data, VarType::Text, 2);
    EXPECT_EQ(data.Text(), "ab");
    EXPECT_EQ(server.BytesReceived(), 4);
    server.GetData(data);
    EXPECT_EQ(data.Text(), "cdef");
    EXPECT_EQ(server.BytesReceived(), 0);
}

TEST_F(Loopback, EveryTypeCrossesInADatagramWithItsExactBytesAndComesBack)
{
    struct Case
    {
        const char* name;
        TaggedValue value;
        const char* bytes;
    };
    // The expected bytes are the little-endian memory form of each value. For example, -2 is FFFE
    // and goes out as FE FF; 12.5 in currency is 125000, or 1E848 in hexadecimal, and goes out as
    // 48 E8 01 followed by zeros. The real numbers have exact binary forms, so the equality test
    // after the round trip needs no tolerance.
    const Case cases[] = {
        {"byte", std::uint8_t{65}, "41"},
        {"16-bit integer", std::int16_t{-2}, "FE FF"},
        {"boolean true", true, "FF FF"},
        {"boolean false", false, "00 00"},
        {"32-bit integer", std::int32_t{1}, "01 00 00 00"},
        {"single", 1.5f, "00 00 C0 3F"},
        {"double", -2.25, "00 00 00 00 00 00 02 C0"},
        {"currency", TaggedValue::FromCurrency(125000), "48 E8 01 00 00 00 00 00"},
        {"date", TaggedValue::FromDate(37979.75), "00 00 00 00 78 8B E2 40"},
        {"text", "abc", "61 62 63"},
        {"text with high bytes", "\xE4\xF6\xFC\xDF", "E4 F6 FC DF"},
        {"byte array", std::vector<std::uint8_t>{0x00, 0xFF, 0x80, 0x0A}, "00 FF 80 0A"},
    };

    Recorder received;
    received.takeData = false;
    const auto receiver = CSocket::Create();
    receiver->Events(&received);
    receiver->Protocol(ProtocolUdp);
    // Port 0 lets Winsock choose a free one; the actual number is then read back from the socket
    // for the sender.
    receiver->Bind(0, "127.0.0.1");
    const int port = BoundPort(receiver->SocketHandle());

    const auto sender = CSocket::Create();
    sender->Protocol(ProtocolUdp);
    sender->RemoteHost("127.0.0.1");
    sender->RemotePort(port);

    // Each datagram is read out completely before the next is sent, so the buffer holds one value
    // at a time and a typed read cannot run into its neighbour.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        sender->SendData(c.value);
        ASSERT_TRUE(PumpUntil([&] { return receiver->BytesReceived() > 0; }));

        TaggedValue bytes;
        // Peeked as raw bytes first, so that the same datagram is still there for the typed read
        // below.
        receiver->PeekData(bytes, VarType::ByteArray);
        const auto& raw = bytes.Bytes();
        EXPECT_EQ(Hex(std::string(raw.begin(), raw.end())), c.bytes);

        TaggedValue back;
        receiver->GetData(back, c.value.Type());
        // Equality covers the type code as well as the stored value, so a right number under the
        // wrong type fails too.
        EXPECT_TRUE(back == c.value) << "came back as " << back.ToText() << " of type " << back.Type();
        EXPECT_EQ(receiver->BytesReceived(), 0);
    }
}

TEST_F(Loopback, DatagramMakesItsSenderTheRemoteEndAndTheReplyGoesBack)
{
    Recorder aEvents, bEvents;
    const auto a = CSocket::Create();
    a->Events(&aEvents);
    a->Protocol(ProtocolUdp);
    a->Bind(0, "127.0.0.1");
    const int aPort = BoundPort(a->SocketHandle());

    const auto b = CSocket::Create();
    b->Events(&bEvents);
    b->Protocol(ProtocolUdp);
    b->RemoteHost("127.0.0.1");
    b->RemotePort(aPort);
    // This socket was not bound by the test; Winsock gives it a port with its first send, which is
    // why BoundPort can be asked for it further down.
    b->SendData("ping");
    ASSERT_TRUE(PumpUntil([&] { return aEvents.received == "ping"; }));

    // The first object was given no remote host or port. What is tested here comes from the
    // datagram, and it is what gives the reply below its destination.
    EXPECT_EQ(a->RemoteHostIP(), "127.0.0.1");
    EXPECT_EQ(a->RemotePort(), BoundPort(b->SocketHandle()));
    EXPECT_EQ(a->RemoteHost(), "localhost");

    a->SendData("pong");
    ASSERT_TRUE(PumpUntil([&] { return bEvents.received == "pong"; }));
    EXPECT_EQ(b->RemotePort(), aPort);
    EXPECT_EQ(b->RemoteHostIP(), "127.0.0.1");
}

// ---- closing ----------------------------------------------------------------

TEST_F(Loopback, CloseFromEitherSideEndsInOnCloseOnTheOther)
{
    // Both directions are run, as one end came from Connect and the other from Accept.
    for (const bool clientCloses : {true, false})
    {
        SCOPED_TRACE(clientCloses ? "the client closes" : "the server closes");
        Listener listener;
        Connection c;
        Connect(c, listener);
        CSocket& closer = clientCloses ? *c.socket : *c.peer->socket;
        Recorder& closerEvents = clientCloses ? c.events : *c.peer->events;
        Recorder& otherEvents = clientCloses ? *c.peer->events : c.events;
        closerEvents.events.clear();
        otherEvents.events.clear();

        // Closed right after sending, without pumping in between, to show that closing lets the
        // waiting bytes go out first: the other side must still receive them all.
        closer.SendData("last words");
        closer.CloseSocket();
        EXPECT_EQ(closer.State(), StateClosing);
        EXPECT_NE(closer.SocketHandle(), INVALID_SOCKET);

        ASSERT_TRUE(PumpUntil([&] { return closerEvents.Saw("Close") && otherEvents.Saw("Close"); }));
        EXPECT_EQ(otherEvents.received, "last words");
        EXPECT_EQ(otherEvents.events, Events{"Close [state 0, no socket]"});
        // The order matters: the send finishes in state 8, while closing, and the Close follows.
        // The extra parentheses keep the comma between the two entries from splitting the macro's
        // arguments.
        EXPECT_EQ(closerEvents.events, (Events{"SendComplete [state 8]", "Close [state 0, no socket]"}));
    }
}

// Winsock on Windows reports a reset as FD_CLOSE carrying 10054; Wine 8
// reports it as a plain close (the error is not passed on), so the test posts
// the notification as Windows does, ahead of the one that the real reset
// brings, which must then find the socket gone.
TEST_F(Loopback, ResetByThePeerIsAnErrorAndNoClose)
{
    Listener listener;
    Connection c;
    Connect(c, listener);
    // Linger switched on with a time of zero makes closesocket drop the connection at once with a
    // reset, not with the usual orderly shutdown.
    const linger abort{1, 0}; // closing sends a reset
    ASSERT_EQ(::setsockopt(c.peer->socket->SocketHandle(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                           sizeof abort),
              0);
    c.events.events.clear();

    // Built as WSAAsyncSelect would send it: the socket in wParam, the event in the low word of
    // lParam and the error in the high word.
    ASSERT_TRUE(PostMessageW(MSocketSupport::MessageWindow(), MSocketSupport::WinsockMessage(),
                             c.socket->SocketHandle(), WSAMAKESELECTREPLY(FD_CLOSE, WSAECONNRESET)));
    // Destroys the peer's object and with it the connection, so c.peer must not be used from here
    // on.
    listener.peers.clear();
    ASSERT_TRUE(PumpUntil([&] { return c.events.Saw("Error"); }));
    PumpFor(300ms);

    EXPECT_EQ(c.events.events, Events{"Error 10054 Connection reset by peer. [state 9, no socket]"});
}

// A Time Protocol server sends its four bytes and closes. They come with
// FD_READ, or only with the close: then the read notification finds nothing
// (the bytes turn up right after it, as they may on Windows, where FD_CLOSE
// can come while data is still waiting).
std::string g_lateBytes;
// A one-shot switch: the next call of the function below clears it.
bool g_holdBackNextRead = false;

// Takes the place of recv in the platform table. With the switch set and a four-byte reply
// waiting, the first call moves the four bytes into g_lateBytes and reports WSAEWOULDBLOCK; the
// next call hands them out; once none are held, calls go straight to Winsock.
int WSAAPI RecvWithLateBytes(SOCKET socket, char* buffer, int length, int flags)
{
    if (g_holdBackNextRead)
    {
        g_holdBackNextRead = false;
        char taken[64];
        // The bytes are really taken from Winsock, so it posts no further FD_READ for them and the
        // close has to prompt the next read.
        const int received = ::recv(socket, taken, sizeof taken, flags);
        if (received > 0)
            g_lateBytes.assign(taken, static_cast<std::size_t>(received));
        ::WSASetLastError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    if (!g_lateBytes.empty())
    {
        // A buffer smaller than what is held gets it in parts: with room for 3 of 4 bytes, one
        // call returns 3 and the next returns 1.
        const int count = std::min(length, static_cast<int>(g_lateBytes.size()));
        std::memcpy(buffer, g_lateBytes.data(), static_cast<std::size_t>(count));
        g_lateBytes.erase(0, static_cast<std::size_t>(count));
        return count;
    }
    return ::recv(socket, buffer, length, flags);
}

TEST_F(Loopback, TimeProtocolReplyArrivesWholeBeforeTheClose)
{
    for (const bool onlyWithTheClose : {false, true})
    {
        SCOPED_TRACE(onlyWithTheClose ? "only with the close" : "with the read notification");
        ScopedSocketPlatform platform;
        if (onlyWithTheClose)
        {
            platform->recv = &RecvWithLateBytes;
            g_holdBackNextRead = true;
        }
        Recorder events;
        const auto client = CSocket::Create();
        client->Events(&events);
        // Runs inside the handler, where the state can still be seen: even when the bytes turn up
        // only with the close, the object must count as connected while it reports them.
        events.then = [](CSocket& s, const std::string& event)
        {
            if (event == "DataArrival")
            {
                EXPECT_EQ(s.State(), StateConnected);
            }
        };

        client->Connect(kTimeServer, 37);
        // An error ends the wait too, so a server that is not running shows up as an event in the
        // comparison and not as a timeout.
        ASSERT_TRUE(PumpUntil([&] { return events.Saw("Close") || events.Saw("Error"); }));

        // In the second round, these two show that the read really was held back and that the
        // bytes kept aside were all handed out.
        EXPECT_FALSE(g_holdBackNextRead);
        EXPECT_EQ(g_lateBytes, "");
        EXPECT_EQ(events.events, (Events{"Connect [state 7]", "Close [state 0, no socket]"}));
        EXPECT_EQ(events.dataArrivals, 1);
        EXPECT_EQ(events.lastBytesTotal, 4);
        EXPECT_EQ(Hex(events.received), "C3 94 52 A0");
    }
}

// ---- server side failures ---------------------------------------------------

TEST_F(Loopback, ServerSideFailures)
{
    Listener listener;
    struct Case
    {
        const char* name;
        std::function<void(CSocket&)> call;
        std::int32_t number;
        const char* description;
        const char* source;
        SocketState stateAfter;
    };
    const int taken = listener.Port();
    // The expected state differs with the failure: listening on a UDP socket ends in StateError,
    // while a port already in use leaves the object in StateClosed. The source is the method that
    // the caller used.
    const Case cases[] = {
        {"Listen on UDP",
         [](CSocket& s)
         {
             s.Protocol(ProtocolUdp);
             s.Listen();
         },
         10045, "Operation not supported.", "CSocket.Listen", StateError},
        {"Bind to a listening port", [&](CSocket& s) { s.Bind(taken, "127.0.0.1"); }, 10048, "Address already in use.",
         "CSocket.Bind", StateClosed},
        {"Listen on a listening port",
         [&](CSocket& s)
         {
             s.LocalPort(taken);
             s.Listen();
         },
         10048, "Address already in use.", "CSocket.Listen", StateClosed},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new object per case, so that the state left by one failure does not affect the next.
        const auto socket = CSocket::Create();
        const SocketError error = Raised([&] { c.call(*socket); });
        EXPECT_EQ(error.Number(), c.number);
        EXPECT_EQ(error.Description(), c.description);
        EXPECT_EQ(error.Source(), c.source);
        EXPECT_EQ(socket->State(), c.stateAfter);
    }
    // The failed attempts on its port must leave the listener as it was.
    EXPECT_EQ(listener.Socket().State(), StateListening);
}
} // namespace

// ---- receiving fast ---------------------------------------------------------

TEST_F(Loopback, LargeReceiveBufferAndAKeptBufferOnTheRealWinsock)
{
    Listener listener;
    Connection c;
    constexpr int size = 1 << 20;
    // Set before there is a connection; the getsockopt below checks that the size reached the
    // socket that is in use afterwards.
    c.socket->ReceiveBufferSize(size);
    c.events.takeData = false;
    std::string received;
    // Room for 4 MiB, more than the 3 MiB sent, so the string can grow to full length without
    // moving.
    received.reserve(4 << 20);
    // GetData adds to the string on each arrival. The recorder's own taking is switched off above,
    // or it would have emptied the buffer before this runs.
    c.events.then = [&](CSocket& s, const std::string& event)
    {
        if (event == "DataArrival")
            s.GetData(received);
    };
    Connect(c, listener);

    int kept = 0;
    int length = sizeof kept;
    ASSERT_EQ(getsockopt(c.socket->SocketHandle(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&kept), &length), 0);
    EXPECT_EQ(kept, size) << "Winsock reads back the size given, which the layer takes as its receive size";

    const std::string big = Pattern(3 << 20);
    // Noted after the reserve and before the first byte; an allocation during the transfer would
    // change it.
    const char* const storage = received.data();
    c.peer->socket->SendData(big);
    ASSERT_TRUE(PumpUntil([&] { return received.size() >= big.size(); }, 60s))
        << received.size() << " of " << big.size() << " bytes arrived";
    EXPECT_TRUE(received == big) << "the bytes arrived changed";
    EXPECT_EQ(received.data(), storage) << "taken into the kept buffer, without a new allocation";
    EXPECT_EQ(c.socket->BytesReceived(), 0);
}
