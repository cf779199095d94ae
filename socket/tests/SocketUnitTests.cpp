// CSocket through the platform table: properties, connecting, sending,
// notifications, receiving, closing and the server side.

#include "SocketResources.h"
#include "TestSupport.h"

#include <cctype>
#include <cmath>
#include <new>
#include <span>

using namespace sockettest;

namespace
{
// Drives CSocket against a scripted Winsock. A test sets fields of Fake() such as sendScript,
// incoming or connectError, calls the object, brings notifications with Notify or Deliver, and
// compares the calls, bytes and events recorded in Fake() and log. What the object posts to itself
// arrives with PumpMessages, so checks before and after a pump prove different things. Fake() and
// log are shared by the cases of one test, which is why many loops clear fields between cases and
// restore an error field after using it.
class SocketTest : public LoggedSocketTest
{
};

// Builds a byte string from numbers so that a 0 inside it survives and values above 0x7F need no
// escapes. The cast keeps the low eight bits: Bytes({0xFF, 0, 7}) gives three bytes, where a
// string made from a literal with a 0 in it would end there.
std::string Bytes(std::initializer_list<int> values)
{
    std::string bytes;
    for (int v : values)
        bytes.push_back(static_cast<char>(v));
    return bytes;
}

// Gives the handles closed after an earlier moment, at which the caller noted
// Fake().closed.size(). With closed holding A and B and a count of 1 the result is B alone. The
// count must not exceed the present size, so the list may not be cleared between the two.
std::vector<SOCKET> ClosedSince(std::size_t count)
{
    return std::vector<SOCKET>(Fake().closed.begin() + static_cast<std::ptrdiff_t>(count), Fake().closed.end());
}

} // namespace

TEST_F(SocketTest, NewObjectStartsClosedWithoutSocket)
{
    auto socket = CSocket::Create();
    EXPECT_EQ(socket->State(), StateClosed);
    EXPECT_EQ(socket->SocketHandle(), INVALID_SOCKET);
    EXPECT_EQ(socket->Protocol(), ProtocolTcp);
    EXPECT_EQ(socket->RemotePort(), 0);
    EXPECT_EQ(socket->LocalPort(), 0);
    EXPECT_EQ(socket->BytesReceived(), 0);
    // Joining the four texts checks them together: the result is empty when each of them is.
    EXPECT_EQ(socket->RemoteHost() + socket->RemoteHostIP() + socket->LocalIP() + socket->LocalHostName(), "");
    // Creating the object must not open a socket. One is made by the first operation that needs
    // it, so that Protocol can still be chosen before.
    EXPECT_TRUE(Fake().opened.empty());
}

TEST_F(SocketTest, ProtocolChangesOnlyWithoutSocket)
{
    auto socket = CSocket::Create();
    socket->Protocol(ProtocolUdp);
    EXPECT_EQ(socket->Protocol(), ProtocolUdp);
    // A value outside the enumeration is ignored without an error, and the protocol set before
    // stays in force.
    socket->Protocol(static_cast<SocketProtocol>(7));
    EXPECT_EQ(socket->Protocol(), ProtocolUdp) << "values other than TCP and UDP are refused";
    socket->RemoteHost("10.1.2.3"); // makes the socket
    // A socket is created for one protocol, so once the object holds one the assignment is ignored
    // silently. The check after it expects UDP still.
    socket->Protocol(ProtocolTcp);
    EXPECT_EQ(socket->Protocol(), ProtocolUdp);
}

TEST_F(SocketTest, RemoteHostSetsTheAddressAndTheBroadcastOption)
{
    auto tcp = CSocket::Create();
    tcp->RemoteHost("time.example");
    EXPECT_EQ(tcp->RemoteHost(), "time.example");
    // A host name leaves the address empty, since setting the property starts no lookup; the
    // dotted address below is stored at once.
    EXPECT_EQ(tcp->RemoteHostIP(), "");
    tcp->RemoteHost("10.1.2.3");
    EXPECT_EQ(tcp->RemoteHostIP(), "10.1.2.3");
    // An empty host clears the name but leaves the last address standing, so RemoteHost and
    // RemoteHostIP may disagree after this call.
    tcp->RemoteHost("");
    EXPECT_EQ(tcp->RemoteHost(), "");
    EXPECT_EQ(tcp->RemoteHostIP(), "10.1.2.3");
    EXPECT_EQ(tcp->SocketHandle(), INVALID_SOCKET) << "TCP makes no socket for it";

    auto udp = CSocket::Create();
    udp->Protocol(ProtocolUdp);
    // The fake records setsockopt as the option's number and its new value, so the expected texts
    // are put together from SO_BROADCAST itself.
    const std::string on = "setsockopt " + std::to_string(SO_BROADCAST) + " 1";
    const std::string off = "setsockopt " + std::to_string(SO_BROADCAST) + " 0";
    struct Step
    {
        const char* host;
        std::vector<std::string> calls;
    };
    const Step steps[] = {
        {"10.1.2.255", {on}}, {"10.9.9.255", {}},      {"10.1.2.3", {off}},
        {"10.1.2.4", {}},     {"255.255.255.255", {}}, // inet_addr cannot tell it from a failure: taken as a name
    };
    for (const auto& step : steps)
    {
        Fake().calls.clear();
        udp->RemoteHost(step.host);
        EXPECT_EQ(Fake().calls, step.calls) << step.host;
    }
    // The address is still that of the fourth step, as the fifth was stored as a name and names
    // bring no address.
    EXPECT_EQ(udp->RemoteHostIP(), "10.1.2.4");
    EXPECT_NE(udp->SocketHandle(), INVALID_SOCKET);

    // The option is off at this point, so the broadcast address below has to call setsockopt and
    // meets the error. The address is stored in spite of it: RemoteHostIP tells the new value
    // after the raise.
    Fake().setsockoptError = WSAENOPROTOOPT;
    const auto error = Raised([&] { udp->RemoteHost("10.1.2.255"); });
    EXPECT_EQ(error.Number(), WSAENOPROTOOPT);
    EXPECT_EQ(error.Source(), "CSocket.RemoteHost");
    EXPECT_EQ(error.Description(), "Bad protocol option.");
    EXPECT_EQ(udp->RemoteHostIP(), "10.1.2.255");
}

// The socket is the owner's: the object's end withdraws its registration and
// leaves the socket alone, also when the owner closed it and has the handle
// back for a socket of its own.
TEST_F(SocketTest, SocketMadeForTheOwnerIsTheOwners)
{
    struct Case
    {
        const char* name;
        bool ownerReusesTheHandle;
    };
    const Case cases[] = {
        {"still the handed-out socket", false},
        {"the owner's own socket under its handle", true},
    };
    for (const auto& c : cases)
    {
        // vbSocket makes a socket and registers it to the object, yet SocketHandle stays
        // INVALID_SOCKET. The object thus knows the handle without owning it, and its end has to
        // undo the registration without closing anything.
        auto socket = CSocket::Create();
        SOCKET made = socket->vbSocket();
        ASSERT_NE(made, INVALID_SOCKET) << c.name;
        EXPECT_EQ(socket->SocketHandle(), INVALID_SOCKET) << c.name << ": not taken as the object's own";
        EXPECT_EQ(MSocketSupport::State().registeredSockets, 1u) << c.name;
        EXPECT_TRUE(MSocketSupport::IsRegisteredTo(made, socket)) << c.name;
        if (c.ownerReusesTheHandle)
        {
            {
                // The inner block ends the UniqueSocket at once, which closes the handle before
                // the next line asks for a socket. Without the block the handle would still be
                // taken and could not be given out again.
                socket_layer::detail::UniqueSocket closedByItsOwner(made);
            }
            // Opened directly through the platform table, this socket belongs to nobody in the
            // layer. The test needs the same handle back, hence an ASSERT: with another handle the
            // checks below would prove nothing.
            ASSERT_EQ(socket_layer::detail::Api().socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), made) << c.name;
        }
        // The count is noted before the object ends, since withdrawing a registration by selecting
        // on the handle would disturb a socket that may by now be the owner's own.
        const auto selected = Fake().selections.size();
        socket.reset();
        EXPECT_EQ(Fake().live.count(made), 1u) << c.name << ": the object closed the owner's socket";
        EXPECT_EQ(Fake().selections.size(), selected) << c.name << ": the object selected on the owner's socket";
        EXPECT_EQ(MSocketSupport::State().registeredSockets, 0u) << c.name;
        // Each socket is closed the way it was made: the one from the platform table directly, the
        // handed-out one through UniqueSocket. Both must be gone before the next case starts.
        if (c.ownerReusesTheHandle)
            socket_layer::detail::Api().closesocket(made); // the owner's own, made outside the layer
        else
            socket_layer::detail::UniqueSocket closedByItsOwner(made);
    }

    auto socket = CSocket::Create();
    // When notifications cannot be selected for the new socket, vbSocket answers INVALID_SOCKET
    // and raises nothing. The stored error must be 0 as well, or a later reader of LastError would
    // take it for its own.
    Fake().failSelect = WSAENOBUFS;
    EXPECT_EQ(socket->vbSocket(), INVALID_SOCKET);
    EXPECT_EQ(MSocketSupport::LastError().number, 0) << "vbSocket leaves no error behind";
    Fake().failSelect = 0;
}

TEST_F(SocketTest, ConnectTakesItsArguments)
{
    struct Case
    {
        const char* name;
        TaggedValue host;
        TaggedValue port;
        std::string expectedCall;
        std::int32_t expectedPort;
    };
    const Case cases[] = {
        {"both omitted", TaggedValue::Omitted(), TaggedValue::Omitted(), "connect 127.0.30.5:1000", 1000},
        {"empty host keeps the property", "", 37, "connect 127.0.30.5:37", 37},
        {"host and port", "127.0.30.6", 38, "connect 127.0.30.6:38", 38},
        {"port as text", TaggedValue::Omitted(), " 37 ", "connect 127.0.30.5:37", 37},
        {"port not a number", TaggedValue::Omitted(), "abc", "connect 127.0.30.5:1000", 1000},
        {"port not a finite number", TaggedValue::Omitted(), "nan", "connect 127.0.30.5:1000", 1000},
        {"half rounds to even", TaggedValue::Omitted(), 36.5, "connect 127.0.30.5:36", 36},
        {"and up to even", TaggedValue::Omitted(), 37.5f, "connect 127.0.30.5:38", 38},
    };
    for (const auto& c : cases)
    {
        Fake().calls.clear();
        auto socket = CSocket::Create();
        socket->RemoteHost("127.0.30.5");
        socket->RemotePort(1000);
        socket->Connect(c.host, c.port);
        // Comparing the whole list also proves that exactly one connect was made and that setting
        // the two properties caused no recorded call.
        EXPECT_EQ(Fake().calls, std::vector<std::string>{c.expectedCall}) << c.name;
        // A port argument that was accepted is stored in the property, so a later Connect without
        // arguments would use it.
        EXPECT_EQ(socket->RemotePort(), c.expectedPort) << c.name;
        EXPECT_EQ(socket->State(), StateConnecting) << c.name;
    }
}

TEST_F(SocketTest, ConnectFailures)
{
    {
        auto socket = CSocket::Create();
        // With neither host nor port set, the failure comes after the socket was made. The object
        // keeps that socket and its state is StateClosed, so the state alone does not tell whether
        // a handle exists.
        const auto error = Raised([&] { socket->Connect(); });
        EXPECT_EQ(error.Number(), 10049);
        EXPECT_EQ(error.Source(), "CSocket.Connect");
        EXPECT_EQ(error.Description(), "Cannot assign requested address.");
        EXPECT_NE(socket->SocketHandle(), INVALID_SOCKET) << "the socket stays made";
        EXPECT_EQ(socket->State(), StateClosed);
    }
    {
        auto socket = CSocket::Create();
        // The property takes 70000 without complaint; the range is checked when the port is used.
        // As 70000 is above 65535, Connect raises error 6.
        socket->RemotePort(70000);
        const auto error = Raised([&] { socket->Connect("127.0.30.5"); });
        EXPECT_EQ(error.Number(), 6);
        EXPECT_EQ(error.Source(), "CSocket.Connect");
    }
    {
        // An immediate refusal is raised from Connect, in contrast to one that comes later with
        // FD_CONNECT and is reported as an Error event.
        Fake().connectError = WSAECONNREFUSED;
        auto socket = CSocket::Create();
        const auto error = Raised([&] { socket->Connect("127.0.30.5", 37); });
        EXPECT_EQ(error.Number(), 10061);
        EXPECT_EQ(error.Description(), "Connection refused.");
        EXPECT_EQ(socket->State(), StateClosed);
        // WSAEWOULDBLOCK is what a nonblocking connect answers while it is under way. The tests
        // that expect StateConnecting rely on this value, so it is put back.
        Fake().connectError = WSAEWOULDBLOCK;
    }
    {
        // No socket to be had: nothing happens and nothing is raised.
        Fake().failSocket = WSAEMFILE;
        // Without a socket Connect returns quietly, so a caller has to look at State or
        // SocketHandle to notice it.
        auto socket = CSocket::Create();
        socket->Connect("127.0.30.5", 37);
        EXPECT_EQ(socket->SocketHandle(), INVALID_SOCKET);
        EXPECT_EQ(socket->State(), StateClosed);
        Fake().failSocket = 0;
    }
}

TEST_F(SocketTest, LookupThatCannotStartIsRaisedAndTheSocketClosed)
{
    struct Case
    {
        bool noBlock;
        int winsockError;
        std::int32_t number;
        const char* text;
    };
    // Two ways for a lookup to fail at its start: Winsock refuses the request, or the memory block
    // for its answer cannot be had. The second has no Winsock error, as its 0 shows, and is raised
    // as 10055.
    const Case cases[] = {
        {false, WSAENETDOWN, 10050, "Network is down."},
        {true, 0, 10055, "No buffer space available."},
    };
    for (const auto& c : cases)
    {
        Fake().failGlobalAlloc = c.noBlock;
        Fake().failLookupStart = c.winsockError;
        auto socket = CSocket::Create();
        const auto error = Raised([&] { socket->Connect("time.example", 37); });
        EXPECT_EQ(error.Number(), c.number);
        EXPECT_EQ(error.Description(), c.text);
        EXPECT_EQ(error.Source(), "CSocket.Connect");
        EXPECT_EQ(socket->State(), StateResolvingHost);
        EXPECT_EQ(socket->SocketHandle(), INVALID_SOCKET);
        // In the first case the block had been obtained before Winsock refused, so the failure
        // path has to free it. The count of outstanding blocks would show a leak.
        EXPECT_EQ(MSocketSupport::State().outstandingBlocks, 0u);
    }
}

TEST_F(SocketTest, ConnectAfterLookup)
{
    auto socket = CSocket::Create();
    socket->Events(&log);
    // Connect to a name starts a lookup and returns. The connect itself follows when the answer
    // arrives, and it must use the port 37 given here.
    socket->Connect("time.example", 37);
    EXPECT_EQ(socket->State(), StateResolvingHost);
    ASSERT_EQ(Fake().lookups.size(), 1u);
    // The answer replaces the name that was asked for by the official one, stores its address and
    // starts the connect, all inside this call.
    CompleteLookup(Fake().lookups[0], "official.example", "127.0.30.7");
    EXPECT_EQ(socket->State(), StateConnecting);
    EXPECT_EQ(socket->RemoteHost(), "official.example");
    EXPECT_EQ(socket->RemoteHostIP(), "127.0.30.7");
    EXPECT_EQ(Fake().calls, std::vector<std::string>{"connect 127.0.30.7:37"});
    // No event yet: OnConnect belongs to FD_CONNECT, which has not come, and the end of a lookup
    // is not announced.
    EXPECT_TRUE(log.events.empty());
}

TEST_F(SocketTest, FailuresAfterLookup)
{
    {
        // The connect fails inside the handling of the lookup's answer, where no caller is left to
        // catch an exception. The error therefore comes as an event, whose source names
        // PostGetHostEvent instead of Connect.
        Fake().connectError = WSAENETUNREACH;
        auto socket = CSocket::Create();
        socket->Events(&log);
        socket->Connect("time.example", 37);
        CompleteLookup(Fake().lookups.back(), "time.example", "127.0.30.7");
        EXPECT_EQ(log.events,
                  std::vector<std::string>{"Error 10051 Network is unreachable. (CSocket.PostGetHostEvent) [state 5]"});
        EXPECT_NE(socket->SocketHandle(), INVALID_SOCKET);
        Fake().connectError = WSAEWOULDBLOCK;
        log.events.clear();
    }
    {
        auto socket = CSocket::Create();
        socket->Events(&log);
        // A port out of range is met here after the lookup. The object has reached
        // StateHostResolved by then and stays there, with neither an event nor an exception.
        socket->RemotePort(70000);
        socket->Connect("time.example");
        CompleteLookup(Fake().lookups.back(), "time.example", "127.0.30.7");
        EXPECT_EQ(socket->State(), StateHostResolved) << "a bad port ends the handling silently";
        EXPECT_TRUE(log.events.empty());
    }
    {
        // Closed while the lookup ran: its outcome is no longer wanted.
        auto socket = CSocket::Create();
        socket->Events(&log);
        socket->Connect("first.example", 37);
        // The lookup is still running when the object closes. Failure and success are both tried,
        // since each must find that the object no longer waits for it.
        socket->CloseSocket();
        FailLookup(Fake().lookups.back(), WSAHOST_NOT_FOUND);
        socket->Connect("second.example", 37);
        socket->CloseSocket();
        CompleteLookup(Fake().lookups.back(), "second.example", "127.0.30.7");
        EXPECT_EQ(socket->State(), StateClosed);
        EXPECT_TRUE(log.events.empty());
    }
    {
        // Connected to an address while the lookup ran: neither its answer nor
        // its failure may redirect or fail that connection.
        auto socket = CSocket::Create();
        socket->Events(&log);
        socket->Connect("first.example", 37);
        // Connecting to a dotted address needs no lookup and overtakes the one under way. Its late
        // failure must not put the object into the error state.
        socket->Connect("127.0.30.5", 37);
        FailLookup(Fake().lookups.back(), WSAHOST_NOT_FOUND);
        socket->Connect("second.example", 37);
        socket->Connect("127.0.30.5", 37);
        // Cleared after the wanted connect, so that anything recorded from here on could come from
        // the late answer alone.
        Fake().calls.clear();
        CompleteLookup(Fake().lookups.back(), "second.example", "127.0.30.7");
        EXPECT_EQ(socket->State(), StateConnecting);
        EXPECT_EQ(socket->RemoteHost(), "127.0.30.5");
        EXPECT_TRUE(Fake().calls.empty()) << "no second connect";
        EXPECT_TRUE(log.events.empty());
    }
}

TEST_F(SocketTest, SendGoesOutInPartsUntilRefusedThenAtEachWriteNotification)
{
    auto socket = Connected();
    // The size equals the parts in the script: 8192 + 30000 + 20000 + 41808 = 100000.
    std::string data(100000, '\0');
    // Varied bytes let the comparison of the sent data notice a part that was repeated, left out
    // or taken from the wrong place, which equal bytes would hide.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    // Winsock takes 8192, then refuses; at the next FD_WRITE it takes 30000
    // and 20000 and refuses again; then the rest.
    Fake().sendScript = {8192, -1, 30000, 20000, -1, 41808};

    // SendData itself offers data until Winsock refuses. The first part leaves 100000 - 8192 =
    // 91808 and the refusal adds no event, so one progress event is there when the call returns.
    socket->SendData(data);
    EXPECT_EQ(log.events, std::vector<std::string>{"SendProgress 8192 91808 [state 7]"});
    // This notification sends two parts before the refusal, leaving 61808 and then 41808; the
    // following one sends the rest. A loop that stopped after one part per FD_WRITE would leave
    // the second script entry unused and change the events.
    Notify(socket->SocketHandle(), FD_WRITE);
    Notify(socket->SocketHandle(), FD_WRITE);
    PumpMessages();                           // the write notification the object posts itself
    Notify(socket->SocketHandle(), FD_WRITE); // nothing under way any more
    EXPECT_EQ(log.events,
              (std::vector<std::string>{"SendProgress 8192 91808 [state 7]", "SendProgress 30000 61808 [state 7]",
                                        "SendProgress 20000 41808 [state 7]", "SendProgress 41808 0 [state 7]",
                                        "SendComplete [state 7]"}));
    EXPECT_EQ(Fake().sent, data);
    // An empty script shows that the object went on asking after partial answers and did not stop
    // early.
    EXPECT_TRUE(Fake().sendScript.empty());
}

TEST_F(SocketTest, WholeSendCompletesFromTheMessageLoop)
{
    auto socket = Connected();
    socket->SendData("0123456789");
    // Even when Winsock takes everything at once, SendData reports progress alone. Completion
    // comes from a write notification that the object posts to itself, so a handler sees
    // OnSendComplete after SendData has returned.
    EXPECT_EQ(log.events, std::vector<std::string>{"SendProgress 10 0 [state 7]"});
    PumpMessages();
    EXPECT_EQ(log.events, (std::vector<std::string>{"SendProgress 10 0 [state 7]", "SendComplete [state 7]"}));
}

// A stream's SendData while bytes of an earlier one wait queues behind them;
// a datagram waiting is replaced, as each SendData is one datagram.
TEST_F(SocketTest, NewSendWhileBytesWait)
{
    struct Case
    {
        const char* name;
        SocketProtocol protocol;
        std::deque<int> script;
        bool sendInProgress; // the second SendData from the first progress event
        std::vector<std::string> events;
        const char* sent;
    };
    // In the first row 2 of 6 bytes go, "XYZ" joins the 4 left, and 7 go at FD_WRITE. In the
    // second the handler adds "XYZ" while the send runs: 4 + 3 = 7 wait, 3 of them go, and 4 are
    // left after a refusal. In the last the refused "abcdef" is dropped for "XYZ". Once a script
    // is used up, the fake takes whatever is offered.
    const Case cases[] = {
        {"stream, rest waiting for FD_WRITE",
         ProtocolTcp,
         {2, -1},
         false,
         {"SendProgress 2 4 [state 7]", "SendProgress 7 0 [state 7]", "SendComplete [state 7]"},
         "abcdefXYZ"},
        {"stream, from the progress of the send under way",
         ProtocolTcp,
         {2, 3, -1},
         true,
         {"SendProgress 2 4 [state 7]", "SendProgress 3 4 [state 7]", "SendProgress 4 0 [state 7]",
          "SendComplete [state 7]"},
         "abcdefXYZ"},
        {"datagram refused", ProtocolUdp, {-1}, false, {"SendProgress 3 0 [state 0]", "SendComplete [state 0]"}, "XYZ"},
    };
    for (const auto& c : cases)
    {
        std::shared_ptr<CSocket> socket;
        if (c.protocol == ProtocolTcp)
        {
            socket = Connected();
        }
        else
        {
            // A datagram socket needs no connection, which is why its events show state 0. Host
            // and port are set as properties, since SendData has no address of its own.
            socket = CSocket::Create();
            socket->Events(&log);
            socket->Protocol(ProtocolUdp);
            socket->RemoteHost("127.0.30.3");
            socket->RemotePort(5000);
        }
        Fake().sendScript = c.script;
        Fake().sent.clear();
        // The hook runs inside the event, here while SendData is still on the stack. It refers to
        // variables of this loop, so it is taken off before the case ends.
        log.then = [&](CSocket& s, const std::string& event)
        {
            // Matching the first progress event by its numbers makes the handler send once.
            // Matching any progress would send again from each event that its own bytes cause.
            if (c.sendInProgress && event.starts_with("SendProgress 2 4"))
                s.SendData("XYZ");
        };
        socket->SendData("abcdef");
        if (!c.sendInProgress)
            socket->SendData("XYZ");
        Notify(socket->SocketHandle(), FD_WRITE);
        PumpMessages();
        EXPECT_EQ(log.events, c.events) << c.name;
        EXPECT_EQ(Fake().sent, c.sent) << c.name;
        log.then = nullptr;
        log.events.clear();
    }
}

TEST_F(SocketTest, BytesThatWinsockDidNotTakeWaitAsTheyWereSent)
{
    // The caller's variable changes inside each progress event and after
    // SendData: what goes out later is still what was handed to SendData
    // (nothing, after a failed one).
    struct Case
    {
        const char* name;
        std::deque<int> script;
        std::vector<std::string> events; // after the write notification
        const char* sent = "abcdef";
    };
    // An empty script means that everything is taken. The number -1 makes the fake refuse, so the
    // bytes have to be kept; -2 makes it fail with sendError, after which nothing may be kept. The
    // failed row expects no events and no bytes, even after the later FD_WRITE.
    const Case cases[] = {
        {"taken whole", {}, {"SendProgress 6 0 [state 7]", "SendComplete [state 7]"}},
        {"taken in parts",
         {2, -1, 4},
         {"SendProgress 2 4 [state 7]", "SendProgress 4 0 [state 7]", "SendComplete [state 7]"}},
        {"refused at first", {-1}, {"SendProgress 6 0 [state 7]", "SendComplete [state 7]"}},
        {"failed", {-2}, {}, ""},
    };
    for (const auto& c : cases)
    {
        auto socket = Connected();
        Fake().sendScript = c.script;
        Fake().sendError = WSAENOBUFS;
        Fake().sent.clear();
        TaggedValue data("abcdef");
        // SendData is handed this very variable, and the handler overwrites it while parts are
        // still to go. If the object read the rest from the caller's value, Z's would appear in
        // what was sent.
        log.then = [&](CSocket&, const std::string& event)
        {
            if (event.starts_with("SendProgress"))
                data = TaggedValue("ZZZZZZ");
        };
        // Just the row with -2 makes SendData raise. Catching it here lets the same write
        // notification follow in each row, which proves that a failed send leaves nothing to go
        // out later.
        try
        {
            socket->SendData(data);
        }
        catch (const SocketError& failure)
        {
            EXPECT_EQ(failure.Number(), WSAENOBUFS) << c.name;
        }
        // A second change, after SendData returned, covers the bytes that wait for FD_WRITE:
        // "refused at first" sends all six from the object's own copy.
        data = TaggedValue("YYYYYY");
        Notify(socket->SocketHandle(), FD_WRITE);
        PumpMessages();
        EXPECT_EQ(Fake().sent, c.sent) << c.name;
        // The log is compared as a whole although the loop does not clear it, so each case relies
        // on Connected() starting with an empty one.
        EXPECT_EQ(log.events, c.events) << c.name;
        log.then = nullptr;
    }
}

// The rest goes out first, whether at the next FD_WRITE or at once within
// the same SendData; then sending is shut down, OnSendComplete follows with
// its FD_WRITE, and the peer's close ends it.
TEST_F(SocketTest, CloseInsideTheProgressOfAShortSendSendsTheRestFirst)
{
    struct Case
    {
        const char* name;
        std::deque<int> script;
        const char* closeAt; // the progress event whose handler closes
        bool restWaits;      // the rest goes at the next FD_WRITE
        std::vector<std::string> progress;
    };
    // The state inside the progress text shows where the close took effect. In the third row 2
    // bytes go and are refused, then FD_WRITE sends 1 and the handler closes; the remaining 3
    // still go within that same notification, now in state 8.
    const Case cases[] = {
        {"rest at the next FD_WRITE",
         {2, -1},
         "SendProgress 2 ",
         true,
         {"SendProgress 2 4 [state 7]", "SendProgress 4 0 [state 8]"}},
        {"rest within the same SendData",
         {2},
         "SendProgress 2 ",
         false,
         {"SendProgress 2 4 [state 7]", "SendProgress 4 0 [state 8]"}},
        {"rest within the same FD_WRITE",
         {2, -1, 1},
         "SendProgress 1 ",
         true,
         {"SendProgress 2 4 [state 7]", "SendProgress 1 3 [state 7]", "SendProgress 3 0 [state 8]"}},
    };
    for (const auto& c : cases)
    {
        auto socket = Connected();
        Fake().sendScript = c.script;
        Fake().sent.clear();
        // The handler closes while the object is in the middle of its send loop. The loop must go
        // on with the remaining bytes and leave the shutdown until they are gone.
        log.then = [&](CSocket& s, const std::string& event)
        {
            if (event.starts_with(c.closeAt))
                s.CloseSocket();
        };
        socket->SendData("abcdef");
        if (c.restWaits)
        {
            // Shutting down now would cut off the bytes that wait, so with a rest outstanding
            // CloseSocket must not have made any call yet.
            EXPECT_EQ(Fake().calls, std::vector<std::string>{}) << c.name << ": sending is not shut down yet";
            Notify(socket->SocketHandle(), FD_WRITE);
        }
        log.then = nullptr;
        EXPECT_EQ(Fake().sent, "abcdef") << c.name;
        // The 1 is Winsock's code for ending the sending side alone. The connection stays open for
        // reading, which is why the peer's FD_CLOSE can still arrive below.
        EXPECT_EQ(Fake().calls, std::vector<std::string>{"shutdown 1"}) << c.name;
        // The completion was posted and comes in state 8, before the peer has answered. It must
        // not get lost because the object is closing.
        PumpMessages();
        auto expected = c.progress;
        expected.push_back("SendComplete [state 8]");
        EXPECT_EQ(log.events, expected) << c.name << ": the send completes before the peer answers";
        Notify(socket->SocketHandle(), FD_CLOSE); // the peer's answer
        EXPECT_EQ(log.events.back(), "Close [state 0, no socket]") << c.name;
        EXPECT_EQ(socket->State(), StateClosed) << c.name;
        log.events.clear();
    }
}

TEST_F(SocketTest, UnsentBytesOfALostConnectionDoNotGoToTheNext)
{
    struct Case
    {
        const char* name;
        std::function<void(CSocket&)> takeNewSocket;
    };
    // Connect and Accept both give an object a new socket while it may hold bytes meant for the
    // old one. Each has to drop them by itself, so each has its row.
    const Case cases[] = {
        {"connect again",
         [](CSocket& s)
         {
             s.Connect("127.0.30.2", 37);
             Notify(s.SocketHandle(), FD_CONNECT);
         }},
        {"accept",
         [this](CSocket& s)
         {
             s.Accept(Request(0x5000));
         }},
    };
    for (const auto& c : cases)
    {
        auto socket = Connected();
        // Winsock takes "ab" and refuses the rest, so "cdef" waits when the connection is lost.
        Fake().sendScript = {2, -1};
        socket->SendData("abcdef");
        Notify(socket->SocketHandle(), FD_CLOSE, WSAECONNRESET);
        log.events.clear();
        // The "ab" sent on the old connection is removed from the record. Anything found in it
        // afterwards went out on the new socket.
        Fake().sent.clear();

        c.takeNewSocket(*socket);
        // Cleared a second time, since taking the new socket may bring events of its own, such as
        // Connect.
        log.events.clear();
        Notify(socket->SocketHandle(), FD_WRITE); // the new socket can send
        PumpMessages();
        EXPECT_EQ(Fake().sent, "") << c.name;
        EXPECT_EQ(log.events, std::vector<std::string>{}) << c.name << ": no progress or completion";
    }
}

TEST_F(SocketTest, SendFailures)
{
    struct Case
    {
        const char* name;
        bool withSocket;
        int sendError;
        std::int32_t number;
        const char* text;
    };
    const char* wrongState = "Wrong protocol or connection state for the requested transaction or request.";
    // Two situations share error 40006: an object without a socket, and WSAENOTSOCK from Winsock.
    // Other Winsock errors keep their number, as 10054 does. The 0 in the first row is unused,
    // because no send takes place.
    const Case cases[] = {
        {"no socket", false, 0, 40006, wrongState},
        {"not a socket", true, WSAENOTSOCK, 40006, wrongState},
        {"reset", true, WSAECONNRESET, 10054, "Connection reset by peer."},
    };
    for (const auto& c : cases)
    {
        auto socket = c.withSocket ? Connected() : CSocket::Create();
        socket->Events(&log);
        Fake().sendScript = {-2};
        Fake().sendError = c.sendError;
        const auto error = Raised([&] { socket->SendData("abc"); });
        EXPECT_EQ(error.Number(), c.number) << c.name;
        EXPECT_EQ(error.Description(), c.text) << c.name;
        EXPECT_EQ(error.Source(), "CSocket.SendData") << c.name;
        EXPECT_TRUE(log.events.empty()) << c.name;
        // Without a socket the script's entry is not used up, so it is cleared before it could
        // affect a later send.
        Fake().sendScript.clear();
    }
}

TEST_F(SocketTest, DataWithoutBytesSendsNothing)
{
    auto socket = Connected();
    // Four values that hold no bytes: an empty text, an empty array, an empty value and an omitted
    // argument. None may cause a progress or completion event, so a caller cannot wait for
    // OnSendComplete after such a call.
    for (const TaggedValue& value :
         {TaggedValue(""), TaggedValue(std::vector<std::uint8_t>{}), TaggedValue(), TaggedValue::Omitted()})
        socket->SendData(value);
    PumpMessages();
    EXPECT_EQ(Fake().sent, "");
    EXPECT_TRUE(log.events.empty());
}

// Every form of SendData that takes bytes as they are sends what the text
// form sends, with the same events, and fails as it fails.
struct SendForm
{
    const char* name;
    // A plain function pointer is enough, as the lambdas below capture nothing. It receives the
    // bytes as a std::string, and each form turns them into its own argument type.
    void (*send)(CSocket& socket, const std::string& bytes);
};

// LoggedSocketTest is a complete fixture already, so the parameter is added through
// WithParamInterface; deriving from TestWithParam too would bring in a second testing::Test.
class SendFormTest : public LoggedSocketTest, public testing::WithParamInterface<SendForm>
{
};

TEST_P(SendFormTest, SendsTheBytesAsTheTextFormWithItsEventsAndErrors)
{
    // Every byte value goes as it is; a C string has no 0 inside.
    const bool cString = std::string_view(GetParam().name) == "C string";
    // Both strings have four bytes so that the same events fit: 2 sent with 2 left, then 2 with 0.
    // The C string has 'b' where the others have 0, because its length is found by looking for the
    // first 0.
    const std::string bytes = cString ? Bytes({'a', 0xFF, 'b', 'z'}) : Bytes({'a', 0xFF, 0, 'z'});

    auto socket = Connected();
    Fake().sendScript = {2, -1}; // Winsock takes two, then refuses
    GetParam().send(*socket, bytes);
    Notify(socket->SocketHandle(), FD_WRITE);
    PumpMessages();
    EXPECT_EQ(Fake().sent, bytes);
    EXPECT_EQ(log.events, (std::vector<std::string>{"SendProgress 2 2 [state 7]", "SendProgress 2 0 [state 7]",
                                                    "SendComplete [state 7]"}));

    // A new object without a socket gives the simplest failure. Number and source must not depend
    // on the form, so an overload that reports under another name would be noticed.
    auto closed = CSocket::Create();
    const auto error = Raised([&] { GetParam().send(*closed, bytes); });
    EXPECT_EQ(error.Number(), 40006);
    EXPECT_EQ(error.Source(), "CSocket.SendData");
}

// Each lambda spells out one argument type and so picks one way into SendData. A new overload
// taking raw bytes needs its row here to be held to the same events and errors.
INSTANTIATE_TEST_SUITE_P(Forms, SendFormTest,
                         testing::Values(SendForm{"TaggedValue",
                                                  [](CSocket& s, const std::string& b)
                                                  {
                                                      s.SendData(TaggedValue(b));
                                                  }},
                                         SendForm{"string_view",
                                                  [](CSocket& s, const std::string& b)
                                                  {
                                                      s.SendData(std::string_view(b));
                                                  }},
                                         SendForm{"std::string",
                                                  [](CSocket& s, const std::string& b)
                                                  {
                                                      s.SendData(b);
                                                  }},
                                         SendForm{"C string",
                                                  [](CSocket& s, const std::string& b)
                                                  {
                                                      s.SendData(b.c_str());
                                                  }},
                                         SendForm{"byte span",
                                                  [](CSocket& s, const std::string& b)
                                                  {
                                                      // The span carries its length, so the 0 inside the
                                                      // test bytes is sent like any other.
                                                      s.SendData(
                                                          std::as_bytes(std::span<const char>(b.data(), b.size())));
                                                  }}),
                         [](const testing::TestParamInfo<SendForm>& info)
                         {
                             // GoogleTest allows letters, digits and underscores in these names,
                             // so other characters become underscores: "std::string" turns into
                             // "std__string". The conversion to unsigned char matters because
                             // isalnum is undefined for negative values. The test itself compares
                             // the unchanged name "C string".
                             std::string name;
                             for (const char c : std::string_view(info.param.name))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

TEST_F(SocketTest, NullCStringSendsNothing)
{
    auto socket = Connected();
    // The typed null pointer and the bare nullptr can resolve to different overloads, so both are
    // called. A std::string_view built from either would be invalid.
    socket->SendData(static_cast<const char*>(nullptr));
    socket->SendData(nullptr);
    PumpMessages();
    EXPECT_EQ(Fake().sent, "");
    EXPECT_TRUE(log.events.empty());
}

TEST_F(SocketTest, UdpDatagramToANameWaitsForTheLookup)
{
    auto socket = CSocket::Create();
    socket->Events(&log);
    socket->Protocol(ProtocolUdp);
    socket->RemoteHost("peer.example");
    socket->RemotePort(5000);
    socket->SendData("ping");
    // The datagram cannot go yet, as its address is unknown. This early FD_WRITE must neither send
    // it nor start a second lookup, although bytes are waiting.
    Notify(socket->SocketHandle(), FD_WRITE); // Winsock tells at once that a new socket can send
    // Zero bytes sent and four waiting: progress is reported for a datagram that is merely queued
    // behind its lookup.
    EXPECT_EQ(log.events, std::vector<std::string>{"SendProgress 0 4 [state 0]"});
    ASSERT_EQ(Fake().lookups.size(), 1u) << "one lookup for one datagram";
    CompleteLookup(Fake().lookups[0], "peer.official", "127.0.30.9");
    // The answer to the lookup sends the datagram itself, to the address found and the port 5000
    // from the property, without another FD_WRITE.
    EXPECT_EQ(Fake().calls, std::vector<std::string>{"sendto 127.0.30.9:5000"});
    EXPECT_EQ(Fake().sent, "ping");
    EXPECT_EQ(socket->State(), StateHostResolved);
    PumpMessages();
    EXPECT_EQ(log.events.back(), "SendComplete [state 5]");

    // A lookup that cannot start is raised from SendData.
    auto other = CSocket::Create();
    other->Protocol(ProtocolUdp);
    other->RemoteHost("other.example");
    Fake().failLookupStart = WSAENETDOWN;
    // Starting the lookup is part of SendData here, so a failure reaches the caller as an
    // exception that names SendData, not as an event.
    const auto error = Raised([&] { other->SendData("x"); });
    EXPECT_EQ(error.Number(), WSAENETDOWN);
    EXPECT_EQ(error.Source(), "CSocket.SendData");
}

TEST_F(SocketTest, NotificationWithAnErrorClosesFirstThenReports)
{
    struct Case
    {
        std::int32_t event;
        std::int32_t error;
        const char* expected;
    };
    // The last row shows that an error is reported for an event code the object has no handling
    // for. Without an error the same code is ignored, as the end of the test checks.
    const Case cases[] = {
        {FD_CONNECT, WSAECONNREFUSED, "Error 10061 Connection refused. [state 9, no socket]"},
        {FD_CLOSE, WSAECONNRESET, "Error 10054 Connection reset by peer. [state 9, no socket]"},
        {FD_READ, WSAECONNABORTED, "Error 10053 Software caused connection abort. [state 9, no socket]"},
        {64, WSAENETDOWN, "Error 10050 Network is down. [state 9, no socket]"},
    };
    for (const auto& c : cases)
    {
        auto socket = Connected();
        // Data is left ready on purpose: if the object read before closing, recvSizes would not
        // stay empty. An error, unlike an ordinary FD_CLOSE, skips the drain.
        Fake().incoming.push_back("data");
        Deliver(socket->SocketHandle(), c.event, c.error);
        // The text says "no socket", so the handler already finds the handle gone and the state at
        // error. It can thus connect again at once without closing first.
        EXPECT_EQ(log.events, std::vector<std::string>{c.expected}) << c.event;
        EXPECT_TRUE(Fake().recvSizes.empty()) << "no drain after an error";
        log.events.clear();
        Fake().incoming.clear();
    }
    auto socket = Connected();
    Deliver(socket->SocketHandle(), 64); // an unknown event without error
    EXPECT_TRUE(log.events.empty());
}

TEST_F(SocketTest, ConnectNotificationReadsTheLocalEnd)
{
    auto socket = CSocket::Create();
    socket->Events(&log);
    socket->Connect("127.0.30.2", 37);
    // The local address is unknown until the connection stands, so it is read at this notification
    // and is there when OnConnect has been raised.
    Notify(socket->SocketHandle(), FD_CONNECT);
    EXPECT_EQ(log.events, std::vector<std::string>{"Connect [state 7]"});
    EXPECT_EQ(socket->LocalIP(), "127.0.30.1");
    EXPECT_EQ(socket->LocalPort(), 4321);
    EXPECT_EQ(socket->LocalHostName(), "127.0.30.1") << "no name found: the dotted address";
}

TEST_F(SocketTest, PeerCloseDrainsWhatIsLeftThenCloses)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> readFirst;
        std::vector<std::string> leftAtClose;
        std::vector<std::string> expected;
        std::int32_t bytesReceived;
    };
    // The first two rows differ only in when the peer's bytes are read, and the owner must see no
    // difference. In the third nothing is taken: 2 bytes, then 2 + 2 = 4, then 4 + 3 = 7 are
    // announced, while BytesReceived stays at the 2 of the ordinary read.
    const Case cases[] = {
        {"time reply with the read",
         {"\x01\x02\x03\x04"},
         {},
         {"DataArrival 4 [state 7]", "Close [state 0, no socket]"},
         0},
        {"time reply only at the close",
         {},
         {"\x01\x02\x03\x04"},
         {"DataArrival 4 [state 7]", "Close [state 0, no socket]"},
         0},
        {"several chunks at the close",
         {"ab"},
         {"cd", "efg"},
         {"DataArrival 2 [state 7]", "DataArrival 4 [state 7]", "DataArrival 7 [state 7]",
          "Close [state 0, no socket]"},
         2},
    };
    for (const auto& c : cases)
    {
        auto socket = Connected();
        std::string taken;
        // Rows that expect 0 left over take the data inside the event, the others leave it. In the
        // row with bytes that come at the close this proves that GetData works during the drain.
        log.then = [&](CSocket& s, const std::string& event)
        {
            if (event.rfind("DataArrival", 0) == 0 && c.bytesReceived == 0)
            {
                TaggedValue data;
                s.GetData(data, VarType::Text);
                taken += data.Text();
            }
        };
        for (const auto& chunk : c.readFirst)
        {
            Fake().incoming.push_back(chunk);
            Notify(socket->SocketHandle(), FD_READ);
        }
        for (const auto& chunk : c.leftAtClose)
            Fake().incoming.push_back(chunk);
        // With this flag set the fake's receive answers 0 once the incoming chunks are used up,
        // which is how a stream reports its end.
        Fake().peerClosed = true;
        Notify(socket->SocketHandle(), FD_CLOSE);
        EXPECT_EQ(log.events, c.expected) << c.name;
        EXPECT_EQ(socket->BytesReceived(), c.bytesReceived) << c.name << ": the drain adds nothing";
        if (c.bytesReceived == 0)
        {
            // The comparison is made on hex text because the reply consists of control characters
            // that would be unreadable in a failure message.
            EXPECT_EQ(Hex(taken), "01 02 03 04") << c.name;
        }
        log.events.clear();
        log.then = nullptr;
    }
}

// Once a receive of a stream has returned 0 the peer has finished sending:
// nothing is asked of that stream again, the drain of its close included,
// while every byte before the end still comes, and the next connection and
// datagrams (where 0 is an empty one) are read as ever.
TEST_F(SocketTest, StreamThatHasEndedIsNotAskedAgain)
{
    struct Case
    {
        const char* name;
        bool udp;
        // d:BYTES the peer sends, R FD_READ, E the peer finishes, C FD_CLOSE,
        // N the object connects again
        std::vector<std::string> steps;
        std::vector<std::string> expected;
        std::size_t receives;
    };
    // The counts follow from the receives. First row: one brings "ab", one brings 0, and neither
    // the next read nor the close asks again: 2. Second row: one finds nothing, and the close gets
    // "abcd" and then 0: 3. Third row: "ab", then "cd" and 0 at the close: 3. Fourth row: "ab", 0,
    // and "cd" on the new connection: 3. The empty datagram counts as a receive without an event.
    const Case cases[] = {
        {"a read at the end, then the close",
         false,
         {"d:ab", "R", "E", "R", "R", "C"},
         {"DataArrival 2 [state 7]", "Close [state 0, no socket]"},
         2},
        {"a read that finds nothing is no end",
         false,
         {"R", "d:abcd", "E", "C"},
         {"DataArrival 4 [state 7]", "Close [state 0, no socket]"},
         3},
        {"the end comes with the last bytes",
         false,
         {"d:ab", "R", "d:cd", "E", "C"},
         {"DataArrival 2 [state 7]", "DataArrival 4 [state 7]", "Close [state 0, no socket]"},
         3},
        {"the next connection is read",
         false,
         {"d:ab", "R", "E", "R", "C", "N", "d:cd", "R"},
         {"DataArrival 2 [state 7]", "Close [state 0, no socket]", "Connect [state 7]", "DataArrival 2 [state 7]"},
         3},
        {"an empty datagram is no end", true, {"d:", "R", "d:xy", "R"}, {"DataArrival 2 [state 0]"}, 2},
    };
    for (const auto& c : cases)
    {
        std::shared_ptr<CSocket> socket;
        if (c.udp)
        {
            socket = CSocket::Create();
            socket->Events(&log);
            socket->Protocol(ProtocolUdp);
            socket->Bind(5001);
        }
        else
        {
            socket = Connected();
        }
        // The receives are counted from here, so whatever was recorded before the steps is
        // dropped. The flag is reset too, as an earlier case may have left it set.
        Fake().recvSizes.clear();
        Fake().peerClosed = false;
        for (const auto& step : c.steps)
        {
            // Everything behind the prefix is sent, so "d:" alone queues an empty chunk, which on
            // a datagram socket is a datagram of no bytes.
            if (step.starts_with("d:"))
            {
                Fake().incoming.push_back(step.substr(2));
            }
            else if (step == "E")
            {
                Fake().peerClosed = true;
            }
            else if (step == "N")
            {
                // The flag belongs to the old connection. Left set, it would end the new stream as
                // well, and the row would not show that the object forgot the old end.
                Fake().peerClosed = false;
                socket->Connect("127.0.30.2", 37);
                Notify(socket->SocketHandle(), FD_CONNECT);
            }
            else
            {
                Notify(socket->SocketHandle(), step == "R" ? FD_READ : FD_CLOSE);
            }
        }
        EXPECT_EQ(log.events, c.expected) << c.name;
        EXPECT_EQ(Fake().recvSizes.size(), c.receives) << c.name;
        log.events.clear();
        Fake().incoming.clear();
    }
}

TEST_F(SocketTest, CloseSendsWhatWaitsFirst)
{
    const auto peerCloses = [](CSocket& s)
    {
        Fake().peerClosed = true;
        Notify(s.SocketHandle(), FD_CLOSE);
    };
    // Ten bytes go as 4, 3 and 3, leaving 6, 3 and 0. The first part belongs to SendData in state
    // 7; the close comes next, so the others carry state 8. Completion precedes Close, because the
    // connection may not go while bytes wait.
    const std::vector<std::string> delivered = {"SendProgress 4 6 [state 7]", "SendProgress 3 3 [state 8]",
                                                "SendProgress 3 0 [state 8]", "SendComplete [state 8]",
                                                "Close [state 0, no socket]"};
    const std::vector<std::string> failed = {"SendProgress 4 6 [state 7]",
                                             "Error 10054 Connection reset by peer. [state 9, no socket]"};
    struct Case
    {
        const char* name;
        std::deque<int> sendScript; // the first part, then the close, then two FD_WRITEs
        std::function<void(CSocket&)> close;
        bool peerClosesAfterwards;
        std::vector<std::string> events;
        std::string sent;
        std::vector<std::string> shutdown; // after the FD_WRITEs
    };
    // The peer's close makes the object try to send at once, which uses up a second -1.
    // CloseSocket makes no such try, so its scripts have one refusal less. It shuts sending down
    // after the rest, unless the peer has closed as well; then the object closes without a
    // shutdown.
    const Case cases[] = {
        {"the peer closes", {4, -1, -1, 3, -1, 3}, peerCloses, false, delivered, "abcdefghij", {}},
        {"CloseSocket shuts sending down after the rest",
         {4, -1, 3, -1, 3},
         [](CSocket& s) { s.CloseSocket(); },
         true,
         delivered,
         "abcdefghij",
         {"shutdown 1"}},
        {"the peer closes while the rest of CloseSocket goes out",
         {4, -1, -1, 3, -1, 3},
         [&](CSocket& s)
         {
             s.CloseSocket();
             peerCloses(s);
         },
         false,
         delivered,
         "abcdefghij",
         {}},
        {"a send fails after the peer's close", {4, -1, -1, -2}, peerCloses, false, failed, "abcd", {}},
        {"a send fails after CloseSocket", {4, -1, -2}, [](CSocket& s) { s.CloseSocket(); }, false, failed, "abcd", {}},
    };
    for (const auto& c : cases)
    {
        auto socket = Connected();
        // The handle is kept aside because the object may have given its socket up by the second
        // FD_WRITE and would then answer INVALID_SOCKET.
        const SOCKET handle = socket->SocketHandle();
        Fake().sendScript = c.sendScript;
        socket->SendData("abcdefghij");
        c.close(*socket);
        EXPECT_EQ(socket->SocketHandle(), handle) << c.name << ": the connection stays while bytes wait";
        EXPECT_EQ(socket->State(), StateClosing) << c.name;
        // The text after the check is evaluated on failure alone, when the list has a first entry;
        // front() of an empty list would be undefined.
        EXPECT_TRUE(Fake().calls.empty()) << c.name << ": " << Fake().calls.front();
        Notify(handle, FD_WRITE);
        Notify(handle, FD_WRITE);
        PumpMessages();
        EXPECT_EQ(Fake().calls, c.shutdown) << c.name;
        // After CloseSocket the object waits for the peer, so this row needs the peer's answer to
        // reach its Close event. In the others the events are complete by now.
        if (c.peerClosesAfterwards)
            peerCloses(*socket);
        EXPECT_EQ(log.events, c.events) << c.name;
        EXPECT_EQ(Fake().sent, c.sent) << c.name;
        // The registry ends with the last registered socket, so its absence shows that neither the
        // delivered nor the failed close left a registration behind.
        EXPECT_FALSE(MSocketSupport::State().socketRegistryPresent) << c.name;
        log.events.clear();
        Fake().sent.clear();
        Fake().peerClosed = false;
    }
}

TEST_F(SocketTest, HandlerOfThePeersCloseMayCloseOrReconnect)
{
    struct Case
    {
        const char* name;
        bool reconnect;
        std::vector<std::string> events;
    };
    // Whichever way the handler acts, Close may be raised at most once, and for the old
    // connection. After a reconnect it is not raised at all, since the object is busy with a new
    // socket that the rest of the old close must leave alone.
    const Case cases[] = {
        {"close", false, {"DataArrival 2 [state 8]", "Close [state 0, no socket]"}},
        {"close and connect again: the new socket survives", true, {"DataArrival 2 [state 8]"}},
    };
    for (const auto& c : cases)
    {
        auto socket = Connected();
        const SOCKET handle = socket->SocketHandle();
        socket->CloseSocket(); // StateClosing: a CloseSocket in the drain closes the socket
        // The handler runs in the drain of FD_CLOSE. When it returns, the object's handle may be
        // gone or, after the reconnect, may name another connection under the same number, so
        // comparing handles cannot tell the old from the new.
        log.then = [&](CSocket& s, const std::string& event)
        {
            if (event.rfind("DataArrival", 0) != 0)
                return;
            s.CloseSocket();
            if (c.reconnect)
                s.Connect("127.0.30.2", 37); // gets the same handle again
        };
        Fake().incoming = {"ab"};
        Fake().peerClosed = true;
        Notify(handle, FD_CLOSE);
        log.then = nullptr;
        Fake().peerClosed = false;
        EXPECT_EQ(log.events, c.events) << c.name;
        if (c.reconnect)
        {
            // The test depends on the handle being given out again. With a different one a wrong
            // second close would miss the new socket and stay unnoticed.
            ASSERT_EQ(socket->SocketHandle(), handle) << c.name;
            EXPECT_EQ(socket->State(), StateConnecting) << c.name;
            PumpMessages(); // the old socket's fence goes through
            // The notification is sent after the pump, because until the fence has passed, a
            // message with this handle could still belong to the old socket.
            Notify(handle, FD_CONNECT);
            EXPECT_EQ(log.events.back(), "Connect [state 7]") << c.name;
        }
        log.events.clear();
    }
}

TEST_F(SocketTest, SocketThatCannotBeClosedIsKeptUntilItCan)
{
    auto other = CSocket::Create(); // keeps the registry, so nothing ends with the first socket
    other->Listen();
    auto socket = CSocket::Create();
    socket->Events(&log);
    socket->Listen();
    const SOCKET handle = socket->SocketHandle();

    // One failing close is ordered. The first CloseSocket meets it and changes neither state nor
    // handle, so the socket is not forgotten and the second call can try again.
    Fake().failClose = 1;
    socket->CloseSocket(); // reports nothing
    EXPECT_EQ(socket->State(), StateListening);
    EXPECT_EQ(socket->SocketHandle(), handle);
    socket->CloseSocket();
    EXPECT_EQ(socket->State(), StateClosed);
    EXPECT_EQ(socket->SocketHandle(), INVALID_SOCKET);
    EXPECT_EQ(Fake().live.count(handle), 0u) << "closed at the second try";

    // The end of an object closes its socket even when the first try fails.
    Fake().failClose = 1;
    // No caller is left to repeat a failed close here, so the end of the object has to make the
    // second try itself. The count of live sockets proves that it did.
    other.reset();
    EXPECT_EQ(Fake().live.size(), 0u);
    EXPECT_TRUE(log.events.empty());
}

TEST_F(SocketTest, CloseSocketInEachState)
{
    {
        auto socket = Connected();
        const SOCKET handle = socket->SocketHandle();
        socket->SendData("unsent");
        socket->CloseSocket();
        EXPECT_EQ(socket->State(), StateClosing);
        EXPECT_EQ(socket->SocketHandle(), handle);
        // On a connection with nothing waiting, CloseSocket only ends sending and keeps the
        // handle. The socket is closed when the peer's FD_CLOSE arrives.
        EXPECT_EQ(Fake().calls, std::vector<std::string>{"shutdown 1"});
        Fake().sent.clear();
        Fake().peerClosed = true;
        Notify(handle, FD_CLOSE);
        EXPECT_EQ(log.events.back(), "Close [state 0, no socket]");
        EXPECT_EQ(Fake().sent, "") << "nothing is sent after our own close";
    }
    struct Case
    {
        const char* name;
        std::function<void(CSocket&)> reach;
        SocketState before;
    };
    // None of these states has a peer to wait for, so CloseSocket closes the socket at once and
    // reaches StateClosed without an event, in contrast to the connected case above.
    const Case cases[] = {
        {"connecting", [](CSocket& s) { s.Connect("127.0.30.2", 37); }, StateConnecting},
        {"listening", [](CSocket& s) { s.Listen(); }, StateListening},
        {"failed lookup",
         [this](CSocket& s)
         {
             s.Connect("nowhere.invalid", 37);
             FailLookup(Fake().lookups.back(), WSAHOST_NOT_FOUND);
         },
         StateError},
    };
    for (const auto& c : cases)
    {
        auto socket = CSocket::Create();
        c.reach(*socket);
        ASSERT_EQ(socket->State(), c.before) << c.name;
        ASSERT_NE(socket->SocketHandle(), INVALID_SOCKET) << c.name;
        log.events.clear();
        // The receiver is attached after the state was reached, so that events on the way there,
        // such as that of the failed lookup, are not counted against CloseSocket.
        socket->Events(&log);
        socket->CloseSocket();
        EXPECT_EQ(socket->State(), StateClosed) << c.name;
        EXPECT_EQ(socket->SocketHandle(), INVALID_SOCKET) << c.name;
        // A second call finds no socket and must change nothing, so closing twice is allowed.
        socket->CloseSocket();
        EXPECT_EQ(socket->State(), StateClosed) << c.name;
        EXPECT_TRUE(log.events.empty()) << c.name;
    }
}

TEST_F(SocketTest, BytesReceivedCountsReadsAndFollowsTheBuffer)
{
    auto socket = Connected();
    Fake().incoming = {"abc"};
    Notify(socket->SocketHandle(), FD_READ);
    Fake().incoming = {"de"};
    Notify(socket->SocketHandle(), FD_READ);
    // A notification may find no data, because an earlier receive took it. That must add no event,
    // or the handler would be told of the same bytes twice.
    Notify(socket->SocketHandle(), FD_READ); // nothing there: no event
    // The number in the event is what the buffer holds, not what just came: 3, then 3 + 2 = 5,
    // because nobody took the first part.
    EXPECT_EQ(log.events, (std::vector<std::string>{"DataArrival 3 [state 7]", "DataArrival 5 [state 7]"}));
    EXPECT_EQ(socket->BytesReceived(), 5);
    TaggedValue data;
    // Four of the five bytes are taken. BytesReceived falls to 1, so it follows the buffer and is
    // no running total.
    socket->GetData(data, TaggedValue::Omitted(), 4);
    EXPECT_EQ(data, TaggedValue("abcd"));
    EXPECT_EQ(socket->BytesReceived(), 1);
}

TEST_F(SocketTest, GetDataAndPeekDataByTypeAndLength)
{
    const TaggedValue omitted = TaggedValue::Omitted();
    // The variable starts with a known value, so a row expecting it back proves that the call left
    // the caller's value untouched.
    const TaggedValue before("before");
    struct Case
    {
        const char* name;
        std::string buffered;
        bool peek;
        TaggedValue type;
        TaggedValue maxLen;
        TaggedValue expected;
        // The bytes still buffered after the call. A fixed-size type without maxLen takes the
        // whole buffer, not just its own size, so I4 from five bytes leaves 0.
        std::size_t left;
    };
    // Numbers are read with the lowest byte first: FE FF FF FF is -2, and 10 27 followed by zeros
    // is 0x2710, the raw 10000 of a currency. A maxLen of 0, below 0 or beyond the buffer means
    // everything, and 2.6 rounds to 3. In the last row 5 of 6 bytes are taken, the first four give
    // 2, and 1 is left.
    const Case cases[] = {
        {"text, all", "\x01\x02\x03\x04", false, VarType::Text, omitted, TaggedValue("\x01\x02\x03\x04"), 0},
        {"text, peek", "\x01\x02\x03\x04", true, VarType::Text, omitted, TaggedValue("\x01\x02\x03\x04"), 4},
        {"no type is text", "abcd", false, omitted, omitted, TaggedValue("abcd"), 0},
        {"maxLen 2", "abcd", false, omitted, 2, TaggedValue("ab"), 2},
        {"maxLen as text", "abcd", false, omitted, "3", TaggedValue("abc"), 1},
        {"maxLen 10", "abcd", false, omitted, 10, TaggedValue("abcd"), 0},
        {"maxLen 0", "abcd", false, omitted, 0, TaggedValue("abcd"), 0},
        {"maxLen -1", "abcd", false, omitted, -1, TaggedValue("abcd"), 0},
        {"a fractional maxLen rounds", "abcd", false, omitted, 2.6, TaggedValue("abc"), 1},
        {"the type code of Empty is text", "abcd", false, VarType::Empty, omitted, TaggedValue("abcd"), 0},
        {"I4 takes all", Bytes({1, 0, 0, 0, 5}), false, VarType::I4, omitted, TaggedValue(1), 0},
        {"I4 negative", Bytes({0xFE, 0xFF, 0xFF, 0xFF}), false, VarType::I4, omitted, TaggedValue(-2), 0},
        {"I2", Bytes({0xFF, 0xFF}), false, VarType::I2, omitted, TaggedValue(std::int16_t(-1)), 0},
        {"UI1", "AB", false, VarType::Byte, omitted, TaggedValue(std::uint8_t(0x41)), 0},
        {"type as text", "AB", false, "17", omitted, TaggedValue(std::uint8_t(0x41)), 0},
        {"byte array", Bytes({0, 0xFF, 7}), false, VarType::ByteArray, omitted,
         TaggedValue(std::vector<std::uint8_t>{0, 0xFF, 7}), 0},
        {"bool false", Bytes({0, 0}), false, VarType::Bool, omitted, TaggedValue(false), 0},
        {"bool keeps its bits", Bytes({1, 0}), false, VarType::Bool, omitted, TaggedValue::FromBoolBits(1), 0},
        {"R4", Bytes({0, 0, 0x80, 0x3F}), false, VarType::R4, omitted, TaggedValue(1.0f), 0},
        {"R8", Bytes({0, 0, 0, 0, 0, 0, 0xF8, 0x3F}), false, VarType::R8, omitted, TaggedValue(1.5), 0},
        {"currency", Bytes({0x10, 0x27, 0, 0, 0, 0, 0, 0}), false, VarType::Currency, omitted,
         TaggedValue::FromCurrency(10000), 0},
        {"date", Bytes({0, 0, 0, 0, 0, 0, 0, 0x40}), false, VarType::Date, omitted, TaggedValue::FromDate(2.0), 0},
        {"unknown type leaves the value but takes the bytes", "abcd", false, 9, omitted, before, 0},
        {"I4 from the first 4 of a longer maxLen", Bytes({2, 0, 0, 0, 9, 9}), false, VarType::I4, 5, TaggedValue(2), 1},
    };
    for (const auto& c : cases)
    {
        auto socket = Connected();
        Fake().incoming = {c.buffered};
        Notify(socket->SocketHandle(), FD_READ);
        TaggedValue data = before;
        if (c.peek)
            socket->PeekData(data, c.type, c.maxLen);
        else
            socket->GetData(data, c.type, c.maxLen);
        EXPECT_EQ(data, c.expected) << c.name;
        EXPECT_EQ(socket->BytesReceived(), static_cast<std::int32_t>(c.left)) << c.name;
        TaggedValue rest;
        // PeekData without a type reads the rest as text and takes nothing. On an empty buffer it
        // leaves the variable empty, which is why the size is taken as 0 in that case.
        socket->PeekData(rest);
        EXPECT_EQ(rest.IsEmpty() ? 0u : rest.Text().size(), c.left) << c.name;
    }
}

TEST_F(SocketTest, GetDataThatCannotBeServedTakesNothing)
{
    struct Case
    {
        const char* name;
        TaggedValue type;
        TaggedValue maxLen;
        std::int32_t number;
    };
    // Two bytes are buffered. I4 needs four of them; I2 would fit, but maxLen 1 leaves it a single
    // byte. The other rows fail while the arguments are converted, before the buffer is touched.
    const Case cases[] = {
        {"too few bytes for I4", VarType::I4, TaggedValue::Omitted(), SocketErrors::NotEnoughData},
        {"too few bytes within maxLen", VarType::I2, 1, SocketErrors::NotEnoughData},
        {"maxLen not a number", VarType::Text, "many", SocketErrors::TypeMismatch},
        {"type not a number", "text", TaggedValue::Omitted(), SocketErrors::TypeMismatch},
    };
    for (const auto& c : cases)
    {
        auto socket = Connected();
        Fake().incoming = {"ab"};
        Notify(socket->SocketHandle(), FD_READ);
        TaggedValue data("kept");
        const auto error = Raised([&] { socket->GetData(data, c.type, c.maxLen); });
        EXPECT_EQ(error.Number(), c.number) << c.name;
        EXPECT_EQ(error.Source(), "CSocket.GetData") << c.name;
        EXPECT_EQ(data, TaggedValue("kept")) << c.name;
        // Both bytes must still be there, so a caller may wait for more data and ask again after
        // NotEnoughData.
        EXPECT_EQ(socket->BytesReceived(), 2) << c.name;
        // PeekData fails in the same way but under its own name, so the source has to come from
        // the method called and not from the code the two share.
        const auto peeked = Raised([&] { socket->PeekData(data, c.type, c.maxLen); });
        EXPECT_EQ(peeked.Source(), "CSocket.PeekData") << c.name;
    }

    auto socket = Connected();
    TaggedValue data("kept");
    // With nothing buffered even I4 raises no error, unlike the case of too few bytes. A caller
    // tells it by the unchanged variable.
    socket->GetData(data, VarType::I4);
    EXPECT_EQ(data, TaggedValue("kept")) << "an empty buffer changes nothing";
}

TEST_F(SocketTest, ReceiveSizeFallsBackWhenItCannotBeRead)
{
    // Set before the connection is made, so that the failure is in force whenever the object asks
    // for the size of its receive buffer.
    Fake().failGetsockopt = true;
    auto socket = Connected();
    // An ordinary packet's worth comes in with one receive, not byte by byte.
    Fake().incoming = {std::string(1500, 'x')};
    Notify(socket->SocketHandle(), FD_READ);
    ASSERT_EQ(Fake().recvSizes.size(), 1u);
    EXPECT_EQ(socket->BytesReceived(), 1500);
}

TEST_F(SocketTest, OneReceiveTakesWhatTheReceiveBufferHolds)
{
    struct Case
    {
        const char* name;
        int receiveBufferSize;
        bool readable;
        int expected;
    };
    // The size of one receive follows the socket's buffer, 3000 included, with no rounding. An
    // unreadable size or a 0 gives 65536, and the 1 GiB buffer is cut to 1 << 20 = 1048576, so
    // that no receive needs a huge block.
    const Case cases[] = {
        {"8 KiB", 8192, true, 8192},
        {"3000 bytes", 3000, true, 3000},
        {"unreadable", 8192, false, 65536},
        {"reads 0", 0, true, 65536},
        {"1 GiB: one receive takes 1 MiB at most", 1 << 30, true, 1 << 20},
    };
    for (const auto& c : cases)
    {
        Fake().receiveBufferSize = c.receiveBufferSize;
        Fake().failGetsockopt = !c.readable;
        auto socket = Connected();
        Fake().recvSizes.clear();
        // Two MiB are more than the largest receive asked for, so each receive is filled
        // completely and its size shows in BytesReceived too.
        Fake().incoming = {std::string(2 << 20, 'x')};
        Notify(socket->SocketHandle(), FD_READ);
        EXPECT_EQ(Fake().recvSizes, std::vector<int>{c.expected}) << c.name;
        EXPECT_EQ(socket->BytesReceived(), c.expected) << c.name;
        // What the single receive left behind would otherwise be read in the next case.
        Fake().incoming.clear();
    }
}

TEST_F(SocketTest, UdpDatagramMakesItsSenderTheRemoteEnd)
{
    auto socket = CSocket::Create();
    socket->Events(&log);
    socket->Protocol(ProtocolUdp);
    // Bind gives the datagram socket a port without making a connection, so the state stays 0
    // while data arrives.
    socket->Bind(5001);
    Fake().incoming = {"hello"};
    Notify(socket->SocketHandle(), FD_READ);
    EXPECT_EQ(log.events, std::vector<std::string>{"DataArrival 5 [state 0]"});
    EXPECT_EQ(socket->RemoteHostIP(), "127.0.30.3");
    EXPECT_EQ(socket->RemotePort(), 5000);
    EXPECT_EQ(socket->RemoteHost(), "127.0.30.3");

    // No remote host was ever set. The reply goes to the sender of the last datagram, which has
    // become the object's remote end.
    socket->SendData("reply");
    EXPECT_EQ(Fake().calls.back(), "sendto 127.0.30.3:5000");
}

// A datagram up to the largest that IPv4 carries arrives whole, also above
// the iMaxUdpDg of Winsock's start; one that still cannot be received is lost
// and reported, and the next one comes as ever.
TEST_F(SocketTest, DatagramsUpToTheLargestArriveWhole)
{
    struct Case
    {
        std::size_t size;
        const char* event;
    };
    // An IPv4 packet holds at most 65535 bytes; without 20 for its header and 8 for that of UDP,
    // 65507 are left. The row with 65508 is one above that limit.
    const Case cases[] = {
        {65467, "DataArrival 65467 [state 0]"},
        {65468, "DataArrival 65468 [state 0]"},
        {65507, "DataArrival 65507 [state 0]"},
        {65508, "Error 10040 Message too long. [state 9]"},
    };
    for (const auto& c : cases)
    {
        auto socket = CSocket::Create();
        socket->Events(&log);
        socket->Protocol(ProtocolUdp);
        socket->Bind(5001);
        // The second datagram shows whether receiving still works after the first, above all after
        // the one that was too long.
        Fake().incoming = {std::string(c.size, 'd'), "next"};
        Notify(socket->SocketHandle(), FD_READ);
        Notify(socket->SocketHandle(), FD_READ);
        // The first datagram is not taken, so the count adds up: 65507 + 4 = 65511. The one too
        // long is lost and adds nothing, so 4 are announced, in the error state that it left.
        const std::string last =
            c.size > 65507 ? "DataArrival 4 [state 9]" : "DataArrival " + std::to_string(c.size + 4) + " [state 0]";
        EXPECT_EQ(log.events, (std::vector<std::string>{c.event, last})) << c.size;
        // The Error event here does not close the socket, unlike a notification that itself
        // carries an error code.
        EXPECT_NE(socket->SocketHandle(), INVALID_SOCKET) << c.size;
        log.events.clear();
    }
}

// The host names that a connect's local end and a datagram's sender bring,
// whose reverse lookups must give what the names were at that moment.
class HostNameTest : public SocketTest
{
protected:
    // The base prepares the test first, then the names are added. An address missing from this
    // table has no reverse name, and the object then answers with the dotted address.
    void SetUp() override
    {
        SocketTest::SetUp();
        Fake().hostNames = {{"127.0.30.1", "local.example"}, {"127.0.30.3", "three.example"}};
    }

    // One datagram from the given address at port 5000. The sender has to be set before the
    // notification, as the object takes it with the datagram.
    static void DatagramFrom(CSocket& s, const char* dotted)
    {
        Fake().sender = Address(dotted, 5000);
        Fake().incoming = {"x"};
        Notify(s.SocketHandle(), FD_READ);
    }

    // A connect, again after the socket was lost when there was one, from
    // that local address.
    static void ConnectFrom(CSocket& s, const char* dotted)
    {
        // FD_CLOSE with an error makes the object drop its old socket at once. A plain CloseSocket
        // on a connection would instead wait for the peer.
        if (s.SocketHandle() != INVALID_SOCKET)
            Deliver(s.SocketHandle(), FD_CLOSE, WSAECONNRESET);
        // The local end is read while FD_CONNECT is handled, so it must be in place before that.
        Fake().localEnd = Address(dotted, 4321);
        s.Connect("127.0.30.2", 37);
        Notify(s.SocketHandle(), FD_CONNECT);
    }

    void AcceptOn(CSocket& s) { s.Accept(Request(0x5000)); }

    // A datagram to a host name, waiting for its lookup.
    static void DatagramWaitingForItsLookup(CSocket& s)
    {
        // With a name as the target, SendData starts a lookup and keeps the bytes. The caller has
        // to finish it with CompleteTheLookup, or change the target first.
        s.RemoteHost("peer.example");
        s.RemotePort(6000);
        s.SendData("ping");
    }

    // Answers the newest lookup with an official name that differs from the one asked for, so a
    // row can tell which of the two the object kept.
    void CompleteTheLookup() { CompleteLookup(Fake().lookups.back(), "peer.official", "127.0.30.9"); }
};

TEST_F(HostNameTest, NamesReadAreThoseOfTheirMoment)
{
    struct Case
    {
        const char* name;
        SocketProtocol protocol;
        std::function<void(CSocket&)> steps;
        const char* remoteHost;
        const char* localHostName;
        const char* sent = "";
    };
    // Reading is a step of its own, because a name is looked up when it is read and may then be
    // kept. Rows with and without it prove that a name already looked up does not outlive its
    // address.
    const auto read = [](CSocket& s)
    {
        (void)s.RemoteHost(), (void)s.LocalHostName();
    };
    const Case cases[] = {
        {"sender with a name", ProtocolUdp, [](CSocket& s) { DatagramFrom(s, "127.0.30.3"); }, "three.example", ""},
        {"sender without one", ProtocolUdp, [](CSocket& s) { DatagramFrom(s, "127.0.30.4"); }, "127.0.30.4", ""},
        {"another sender before the name was read", ProtocolUdp,
         [](CSocket& s)
         {
             DatagramFrom(s, "127.0.30.3");
             DatagramFrom(s, "127.0.30.4");
         },
         "127.0.30.4", ""},
        {"another sender after the name was read", ProtocolUdp,
         [&](CSocket& s)
         {
             DatagramFrom(s, "127.0.30.3");
             read(s);
             DatagramFrom(s, "127.0.30.4");
         },
         "127.0.30.4", ""},
        {"back to the first sender", ProtocolUdp,
         [&](CSocket& s)
         {
             DatagramFrom(s, "127.0.30.3");
             read(s);
             DatagramFrom(s, "127.0.30.4");
             read(s);
             DatagramFrom(s, "127.0.30.3");
         },
         "three.example", ""},
        {"the owner's name after a datagram", ProtocolUdp,
         [](CSocket& s)
         {
             DatagramFrom(s, "127.0.30.3");
             s.RemoteHost("given.example");
         },
         "given.example", ""},
        {"a datagram after the owner's name", ProtocolUdp,
         [&](CSocket& s)
         {
             DatagramFrom(s, "127.0.30.3");
             read(s);
             s.RemoteHost("given.example");
             DatagramFrom(s, "127.0.30.3");
         },
         "three.example", ""},
        {"an accepted connection after a datagram", ProtocolUdp,
         [this](CSocket& s)
         {
             DatagramFrom(s, "127.0.30.3");
             AcceptOn(s);
         },
         "127.0.30.2", "127.0.30.1"},
        {"a lookup's official name after a datagram", ProtocolUdp,
         [this](CSocket& s)
         {
             DatagramWaitingForItsLookup(s);
             DatagramFrom(s, "127.0.30.3");
             CompleteTheLookup();
         },
         "peer.official", "", "ping"},
        // Naming the host that the name of the sender already gives is no
        // new target: the waiting datagram goes when its lookup completes.
        {"the owner names the sender while a datagram waits", ProtocolUdp,
         [this](CSocket& s)
         {
             DatagramWaitingForItsLookup(s);
             DatagramFrom(s, "127.0.30.3");
             s.RemoteHost("three.example");
             CompleteTheLookup();
         },
         "peer.official", "", "ping"},
        {"the owner names another host while a datagram waits", ProtocolUdp,
         [this](CSocket& s)
         {
             DatagramWaitingForItsLookup(s);
             DatagramFrom(s, "127.0.30.3");
             s.RemoteHost("other.example");
             CompleteTheLookup();
         },
         "other.example", ""},
        {"connect from a named address", ProtocolTcp, [](CSocket& s) { ConnectFrom(s, "127.0.30.1"); }, "127.0.30.2",
         "local.example"},
        {"connect from an address without a name", ProtocolTcp, [](CSocket& s) { ConnectFrom(s, "127.0.30.5"); },
         "127.0.30.2", "127.0.30.5"},
        {"connect again from another address before the name was read", ProtocolTcp,
         [](CSocket& s)
         {
             ConnectFrom(s, "127.0.30.1");
             ConnectFrom(s, "127.0.30.5");
         },
         "127.0.30.2", "127.0.30.5"},
        {"an accepted connection after a connect", ProtocolTcp,
         [this](CSocket& s)
         {
             ConnectFrom(s, "127.0.30.1");
             AcceptOn(s);
         },
         "127.0.30.2", "127.0.30.1"},
        {"a connect after an accepted connection", ProtocolTcp,
         [&, this](CSocket& s)
         {
             AcceptOn(s);
             read(s);
             ConnectFrom(s, "127.0.30.1");
         },
         "127.0.30.2", "local.example"},
    };
    for (const auto& c : cases)
    {
        auto socket = CSocket::Create();
        socket->Protocol(c.protocol);
        // A datagram socket has to exist before anything can arrive on it. The TCP rows get theirs
        // from Connect or Accept.
        if (c.protocol == ProtocolUdp)
            socket->Bind(5001);
        Fake().sent.clear();
        c.steps(*socket);
        EXPECT_EQ(socket->RemoteHost(), c.remoteHost) << c.name;
        EXPECT_EQ(socket->LocalHostName(), c.localHostName) << c.name;
        // "ping" appears in the rows where the waiting datagram still had its target when the
        // lookup completed. When the owner named another host meanwhile, it must not go to the old
        // one.
        EXPECT_EQ(Fake().sent, c.sent) << c.name;
        // Messages the object posted to itself are worked off while it still lives, so that none
        // is left in the queue for the next case.
        PumpMessages();
    }
}

TEST_F(HostNameTest, NamesAreLookedUpOnlyWhenReadAndOncePerAddress)
{
    using Lookups = std::vector<std::string>;
    auto udp = CSocket::Create();
    udp->Protocol(ProtocolUdp);
    udp->Bind(5001);
    // A busy datagram socket must not pay for a reverse lookup with each datagram. Arrivals
    // therefore note the address, and the lookup waits for a reader.
    for (int i = 0; i < 3; ++i)
        DatagramFrom(*udp, "127.0.30.3");
    udp->RemoteHost("given.example"); // not a read
    DatagramFrom(*udp, "127.0.30.3");
    EXPECT_EQ(Fake().reverseLookups, Lookups{}) << "nothing read, nothing looked up";
    EXPECT_EQ(udp->RemoteHost(), "three.example");
    EXPECT_EQ(udp->RemoteHost(), "three.example");
    // The same sender arrives again after its name was found. The name is taken from the earlier
    // lookup, so the list still has one entry.
    DatagramFrom(*udp, "127.0.30.3");
    EXPECT_EQ(udp->RemoteHost(), "three.example");
    EXPECT_EQ(Fake().reverseLookups, Lookups{"127.0.30.3"}) << "one lookup for one address";
    DatagramFrom(*udp, "127.0.30.4");
    // A new address needs a lookup of its own. It finds no name, and the dotted address is the
    // result.
    EXPECT_EQ(udp->RemoteHost(), "127.0.30.4");
    EXPECT_EQ(Fake().reverseLookups, (Lookups{"127.0.30.3", "127.0.30.4"}));

    Fake().reverseLookups.clear();
    auto tcp = CSocket::Create();
    ConnectFrom(*tcp, "127.0.30.1");
    EXPECT_EQ(Fake().reverseLookups, Lookups{});
    EXPECT_EQ(tcp->LocalHostName(), "local.example");
    // A second connection from the same local address uses the name found for the first, although
    // the socket is a different one.
    ConnectFrom(*tcp, "127.0.30.1");
    EXPECT_EQ(tcp->LocalHostName(), "local.example");
    EXPECT_EQ(Fake().reverseLookups, Lookups{"127.0.30.1"});

    Fake().reverseLookups.clear();
    auto accepted = CSocket::Create();
    AcceptOn(*accepted);
    // Both names are read here, and even so no lookup may follow: Accept fills them with the
    // dotted addresses.
    EXPECT_EQ(accepted->RemoteHost() + " " + accepted->LocalHostName(), "127.0.30.2 127.0.30.1");
    EXPECT_EQ(Fake().reverseLookups, Lookups{}) << "an accepted connection has dotted names";
}

// A reverse lookup that found no name is made again after the next datagram
// or connection, from the same address too; one that found it is kept.
TEST_F(HostNameTest, NameNotFoundIsLookedUpAgainAfterTheNextConnectionOrDatagram)
{
    using Lookups = std::vector<std::string>;
    struct Case
    {
        const char* name;
        SocketProtocol protocol;
        std::function<void(CSocket&)> arrive;
        std::function<std::string(CSocket&)> read;
    };
    const Case cases[] = {
        {"datagram", ProtocolUdp, [](CSocket& s) { DatagramFrom(s, "127.0.30.6"); },
         [](CSocket& s)
         {
             return s.RemoteHost();
         }},
        {"connection", ProtocolTcp, [](CSocket& s) { ConnectFrom(s, "127.0.30.6"); },
         [](CSocket& s)
         {
             return s.LocalHostName();
         }},
    };
    for (const auto& c : cases)
    {
        // The case before has added this name, so it is taken out again; each case starts with an
        // address that the resolver does not know.
        Fake().hostNames.erase("127.0.30.6");
        Fake().reverseLookups.clear();
        auto socket = CSocket::Create();
        socket->Protocol(c.protocol);
        if (c.protocol == ProtocolUdp)
            socket->Bind(5001);
        c.arrive(*socket);
        EXPECT_EQ(c.read(*socket), "127.0.30.6") << c.name;
        Fake().hostNames["127.0.30.6"] = "six.example"; // the resolver answers now
        // The failed result is kept until something new arrives. Reading the property repeatedly
        // thus does not repeat a lookup that may be slow.
        EXPECT_EQ(c.read(*socket), "127.0.30.6") << c.name << ": kept for the same arrival";
        c.arrive(*socket);
        EXPECT_EQ(c.read(*socket), "six.example") << c.name;
        c.arrive(*socket);
        EXPECT_EQ(c.read(*socket), "six.example") << c.name;
        // Three arrivals and four reads make two lookups: the first fails, the second after the
        // next arrival finds the name, and the third arrival uses what was found.
        EXPECT_EQ(Fake().reverseLookups, (Lookups{"127.0.30.6", "127.0.30.6"})) << c.name;
    }
}

// Listen binds the address the owner gave to Bind (none: any), not the local
// end of a connection the object had.
TEST_F(SocketTest, ListenAfterAConnectionBindsWhatTheOwnerGave)
{
    struct Case
    {
        const char* name;
        std::function<void(CSocket&)> before;
        const char* bound;
    };
    const Case cases[] = {
        {"after a connect",
         [](CSocket& s)
         {
             s.Connect("127.0.30.2", 37);
             Notify(s.SocketHandle(), FD_CONNECT);
         },
         "bind 0.0.0.0:5000"},
        {"after an accepted connection", [this](CSocket& s) { s.Accept(Request(0x5000)); }, "bind 0.0.0.0:5000"},
        {"after Bind to an address and a connect",
         [](CSocket& s)
         {
             s.Bind(0, "127.0.30.8");
             s.Connect("127.0.30.2", 37);
             Notify(s.SocketHandle(), FD_CONNECT);
         },
         "bind 127.0.30.8:5000"},
    };
    for (const auto& c : cases)
    {
        auto socket = CSocket::Create();
        c.before(*socket);
        // Noted before the close, so that the last check can show that neither the close nor
        // Listen changes it, even where another address is bound.
        const std::string localIP = socket->LocalIP();
        Notify(socket->SocketHandle(), FD_CLOSE); // the peer closes
        ASSERT_EQ(socket->State(), StateClosed) << c.name;
        // Set after the connection ended, because the connection had stored its own local port in
        // this property.
        socket->LocalPort(5000);
        Fake().calls.clear();
        socket->Listen();
        EXPECT_EQ(Fake().calls, (std::vector<std::string>{c.bound, "listen 5"})) << c.name;
        EXPECT_EQ(socket->LocalIP(), localIP) << c.name << ": LocalIP still tells the last local end";
    }
}

TEST_F(SocketTest, AcceptRequestNotification)
{
    auto listener = CSocket::Create();
    listener->Events(&log);
    listener->Listen();
    // The owner is told of the failed accept too: the event carries -1 instead of a handle, and
    // the listener goes on listening.
    Notify(listener->SocketHandle(), FD_ACCEPT); // accept fails
    Fake().acceptResult = 0x5000;
    // The comparison with the bare name leaves the failed request out, since its text ends in -1.
    // The taker lives inside the handler alone, so its end also disposes of the connection.
    log.then = [](CSocket&, const std::string& event)
    {
        if (event == "ConnectionRequest")
        {
            auto taker = CSocket::Create();
            taker->Accept(0x5000);
        }
    };
    Notify(listener->SocketHandle(), FD_ACCEPT);
    EXPECT_EQ(log.events, (std::vector<std::string>{"ConnectionRequest -1 [state 2]", "ConnectionRequest [state 2]"}));
}

TEST_F(SocketTest, AcceptTakesOverTheConnection)
{
    auto socket = CSocket::Create();
    socket->Events(&log);
    socket->Protocol(ProtocolUdp);
    socket->RemoteHost("10.1.2.3"); // an old socket, to be closed first
    const SOCKET old = socket->SocketHandle();
    const SOCKET request = Request(0x5000);
    // Counted after the request was made, so that closes before the Accept do not show up in the
    // result.
    const auto closedBefore = Fake().closed.size();
    socket->Accept(request);
    EXPECT_EQ(ClosedSince(closedBefore), std::vector<SOCKET>{old});
    EXPECT_EQ(socket->SocketHandle(), SOCKET(0x5000));
    EXPECT_EQ(socket->State(), StateConnected);
    // The protocol setter would refuse the change while a socket exists. Accept sets the value
    // itself, because the object now holds a stream although it was a datagram object.
    EXPECT_EQ(socket->Protocol(), ProtocolTcp) << "from the socket's type";
    EXPECT_EQ(socket->LocalIP(), "127.0.30.1");
    EXPECT_EQ(socket->LocalPort(), 4321);
    EXPECT_EQ(socket->LocalHostName(), "127.0.30.1");
    // Accept has no later notification to rely on as Connect does, so both ends have to be known
    // when it returns.
    EXPECT_EQ(socket->RemoteHostIP(), "127.0.30.2");
    EXPECT_EQ(socket->RemoteHost(), "127.0.30.2");
    EXPECT_EQ(socket->RemotePort(), 37);
    EXPECT_TRUE(log.events.empty()) << "no OnConnect";
    // One registration is left: that of the old socket went with it, and the connection is
    // registered to the object that took it.
    EXPECT_EQ(MSocketSupport::State().registeredSockets, 1u);
}

TEST_F(SocketTest, AcceptedConnectionReadsAsWinsockTellsIt)
{
    struct Case
    {
        const char* name;
        const char* listenIP; // empty: any local address
        std::int32_t listenPort;
        bool inHandler;                     // Accept inside the listener's OnConnectionRequest
        std::int32_t listenerSize, ownSize; // ReceiveBufferSize of the listener and of the accepting object
        std::function<void()> beforeListen, afterListen;
        std::size_t asked; // getsockname, getpeername and getsockopt of the accepted socket
    };
    // A std::function without a target would throw when called, so rows without a special
    // condition use this one that does nothing.
    const auto nothing = [] {
    };
    // Inside the handler the listener already knows the ends from its own binding and from accept,
    // so nothing is asked; bound to any address, it must ask once for the local one. Outside the
    // handler that knowledge is gone and four queries are made. The failure rows break one call
    // each, and the object must end up as if it had asked Winsock itself.
    const Case cases[] = {
        {"in the handler, bound to one address", "127.0.30.9", 5000, true, 0, 0, nothing, nothing, 0},
        {"in the handler, bound to one address, port chosen", "127.0.30.9", 0, true, 0, 0, nothing, nothing, 0},
        {"in the handler, bound to any address", "", 5000, true, 0, 0, nothing, nothing, 1},
        {"outside the handler", "127.0.30.9", 5000, false, 0, 0, nothing, nothing, 4},
        {"outside the handler, bound to any address", "", 0, false, 0, 0, nothing, nothing, 4},
        {"in the handler, the listener's receive size", "127.0.30.9", 5000, true, 4096, 0, nothing, nothing, 0},
        {"in the handler, a receive size of its own", "127.0.30.9", 5000, true, 4096, 16384, nothing, nothing, 0},
        {"in the handler, its own receive size refused", "127.0.30.9", 5000, true, 4096, 16384, nothing,
         [] { Fake().setsockoptError = WSAENOBUFS; }, 0},
        {"in the handler, the listener's receive size unreadable", "127.0.30.9", 5000, true, 0, 0,
         [] { Fake().failGetsockopt = true; }, [] { Fake().failGetsockopt = false; }, 1},
        {"in the handler, getsockname fails", "127.0.30.9", 0, true, 0, 0, nothing,
         [] { Fake().failGetsockname = true; }, 1},
        {"outside the handler, getsockname fails", "127.0.30.9", 5000, false, 0, 0, nothing,
         [] { Fake().failGetsockname = true; }, 4},
        {"outside the handler, getpeername fails", "127.0.30.9", 5000, false, 0, 0, nothing,
         [] { Fake().failGetpeername = true; }, 4},
        {"outside the handler, getsockopt fails", "", 5000, false, 0, 0, nothing, [] { Fake().failGetsockopt = true; },
         3},
    };
    for (const auto& c : cases)
    {
        auto accepted = CSocket::Create();
        // These values differ from those of the connection, so a property that could not be read
        // and kept its old value can be told from one that was filled.
        accepted->RemoteHost("10.9.9.9"); // kept where a call fails
        accepted->RemotePort(2222);
        accepted->LocalPort(1111);
        accepted->Protocol(ProtocolUdp);
        accepted->ReceiveBufferSize(c.ownSize);
        // The listener has a log of its own, declared before it, since the listener is given its
        // address and must end first.
        EventLog requests;
        // Accept runs inside the request's event in one half of the rows. The others use the same
        // handle after the notification has returned.
        requests.then = [&](CSocket&, const std::string& event)
        {
            if (c.inHandler && event == "ConnectionRequest")
                accepted->Accept(requests.lastRequest);
        };
        auto listener = CSocket::Create();
        listener->Events(&requests);
        // The failures are switched at two points: one has to hold while the listener sets itself
        // up, the other just when the connection arrives.
        c.beforeListen();
        listener->ReceiveBufferSize(c.listenerSize);
        listener->Bind(c.listenPort, c.listenIP);
        listener->Listen();
        c.afterListen();
        Fake().acceptResult = 0x5000;
        // Cleared right before the notification, so the queries of Bind and Listen are not
        // counted.
        Fake().queries.clear();
        Notify(listener->SocketHandle(), FD_ACCEPT);
        Fake().acceptResult = INVALID_SOCKET;
        if (!c.inHandler)
            accepted->Accept(requests.lastRequest);
        ASSERT_EQ(accepted->SocketHandle(), SOCKET(0x5000)) << c.name;
        // The queries end in the handle they were made for, so the filter leaves out those on the
        // listener's own socket.
        EXPECT_EQ(std::count_if(Fake().queries.begin(), Fake().queries.end(),
                                [](const std::string& q) { return q.ends_with(" 0x5000"); }),
                  static_cast<std::ptrdiff_t>(c.asked))
            << c.name;

        // A second object with the same earlier values supplies what has to remain where a query
        // fails. The accepting object cannot serve for this, as it has been changed already.
        auto before = CSocket::Create(); // what the accepting object had before
        before->RemoteHost("10.9.9.9");
        before->RemotePort(2222);
        before->LocalPort(1111);
        before->Protocol(ProtocolUdp);
        // The expected ends are worked out while the ordered failures are still in force, so they
        // contain the same gaps. The flags are reset on the next lines, before the object is read
        // and receives data.
        const AcceptedEnds told = AcceptedEnds::Told(0x5000, *before);
        Fake().failGetsockname = Fake().failGetpeername = Fake().failGetsockopt = false;
        Fake().setsockoptError = 0;
        EXPECT_EQ(AcceptedEnds::Of(*accepted), told.text) << c.name;
        // An empty text means that no receive size is expected for this row. In the others one
        // byte is enough, as the size asked for is recorded and not the size received.
        if (!told.receive.empty())
        {
            Fake().recvSizes.clear();
            Fake().incoming = {"x"};
            PumpMessages(); // the request's fence, behind what came for it before the Accept
            Notify(0x5000, FD_READ);
            ASSERT_EQ(Fake().recvSizes.size(), 1u) << c.name;
            EXPECT_EQ(std::to_string(Fake().recvSizes[0]), told.receive) << c.name;
        }
    }
}

// What a listener kept of a request belongs to that connection, not to its
// handle: once the request's socket has been closed inside its handler and
// the handle accepted again for another connection, Accept of the handle
// reads the new connection's ends.
TEST_F(SocketTest, AcceptOfARequestsHandleGivenOutAgainReadsTheNewConnection)
{
    auto first = CSocket::Create();
    auto second = CSocket::Create();
    first->Bind(5000, "127.0.30.9");
    first->Listen();
    second->Bind(6000, "127.0.30.8");
    second->Listen();
    EventLog firstRequests, secondRequests;
    first->Events(&firstRequests);
    second->Events(&secondRequests);
    auto accepted = CSocket::Create();
    firstRequests.then = [&](CSocket&, const std::string&)
    {
        // Closing through the layer lets it learn that this handle's connection is over. What the
        // first listener noted about the request has to become invalid with it.
        socket_layer::detail::UniqueSocket closed(firstRequests.lastRequest); // the owner closes it
        closed.reset();
        // The peer is changed between the two connections. Otherwise a wrong answer taken from the
        // first one would look right.
        Fake().peerEnd = Address("127.0.30.7", 7777);
        // A second listener accepts inside the first one's handler and gets the same handle. It
        // notes its own ends for it, and these are the ones that Accept has to use.
        Notify(second->SocketHandle(), FD_ACCEPT); // the same handle, not taken there
        accepted->Accept(firstRequests.lastRequest);
    };
    Fake().acceptResult = 0x5000;
    Notify(first->SocketHandle(), FD_ACCEPT);
    Fake().acceptResult = INVALID_SOCKET;
    // Proves that the handle really was given out twice; with another number the case would not
    // test what it is meant to.
    EXPECT_EQ(secondRequests.lastRequest, SOCKET(0x5000));
    EXPECT_EQ(AcceptedEnds::Of(*accepted),
              "local 127.0.30.8:6000 (127.0.30.8), remote 127.0.30.7:7777 (127.0.30.7), tcp");
}

// Accept of a connection whose notifications are all still queued (under the
// listener's message, which it inherited) takes them as they are: they reach
// the object that took it, and its selection stays. Once one of them has been
// taken from the queue and dropped, or the queue was seen full while it
// waited (one may have been lost), Accept selects the socket anew, which
// makes Winsock post again what is still true.
struct TakeOverCase
{
    const char* name;
    bool pumpsFirst;    // the handler processes the queued messages before its Accept
    bool queueSeenFull; // a post of the layer's is refused before, and the queue drains
    // Whether the read notification posted before the Accept is delivered to the accepting object.
    // It goes together with selectedAnew: in each of the three cases exactly one of the two is
    // true.
    bool queuedReachesIt;
    bool selectedAnew;
};

// GoogleTest finds this function through the parameter's type and prints the name; otherwise it
// would print the raw bytes of the struct.
void PrintTo(const TakeOverCase& c, std::ostream* out)
{
    *out << c.name;
}

class TakeOverTest : public LoggedSocketTest, public testing::WithParamInterface<TakeOverCase>
{
};

TEST_P(TakeOverTest, AcceptTakesWhatIsQueuedForTheConnectionOrSelectsItAnew)
{
    const TakeOverCase& c = GetParam();
    // The platform's post is replaced by one that can refuse. It acts normally until
    // g_FailingPosts is set, so the set-up below is not affected.
    m_Platform->PostMessageA = PostToAFullQueue;
    auto other = Connected(); // its send's FD_WRITE is the post refused
    EventLog otherLog;
    other->Events(&otherLog);
    auto listener = CSocket::Create();
    auto accepted = CSocket::Create();
    accepted->Events(&log);
    EventLog requests;
    requests.then = [&](CSocket&, const std::string& event)
    {
        if (event != "ConnectionRequest")
            return;
        if (c.queueSeenFull)
        {
            // One post is refused: the write notification that the other object posts to itself
            // after its send. The layer learns from this that messages may have been lost, and
            // that holds for the waiting request as well.
            g_FailingPosts = 1;
            other->SendData("x");
            // The retry timer brings it, once the queue has drained.
            ASSERT_TRUE(PumpUntil([&] { return otherLog.events.back() == "SendComplete [state 7]"; }));
        }
        else
        {
            // Posted and not delivered, so it waits in the queue while the handler runs. The
            // Accept below finds it there unless the handler pumps first.
            Post(requests.lastRequest, FD_READ); // the peer's bytes, before the Accept
        }
        if (c.pumpsFirst)
            PumpMessages();
        // Selections made so far are dropped, so the list shows what Accept itself did.
        Fake().selected.clear();
        accepted->Accept(requests.lastRequest);
    };
    listener->Events(&requests);
    listener->Listen();
    Fake().acceptResult = 0x5000;
    Fake().incoming = {"ab"};
    Notify(listener->SocketHandle(), FD_ACCEPT);
    Fake().acceptResult = INVALID_SOCKET;
    PumpMessages();
    ASSERT_EQ(accepted->State(), StateConnected);
    EXPECT_EQ(log.events,
              c.queuedReachesIt ? std::vector<std::string>{"DataArrival 2 [state 7]"} : std::vector<std::string>{});
    EXPECT_EQ(Fake().selected, c.selectedAnew ? std::vector<SOCKET>{0x5000} : std::vector<SOCKET>{});
    // Either way its notifications are the object's now.
    Fake().incoming = {"cd"};
    // The new assignment replaces "ab" where nobody has read it. An object that got the queued
    // message therefore holds 2 + 2 = 4 bytes, the others just the 2 of "cd".
    Notify(0x5000, FD_READ);
    EXPECT_EQ(accepted->BytesReceived(), c.queuedReachesIt ? 4 : 2);
}

// Taking over the queue without a new selection is right in the first case alone. In the second
// the message was used up before the Accept, in the third it may have been lost, and selecting
// anew is what makes Winsock tell of unread data again.
INSTANTIATE_TEST_SUITE_P(Accept, TakeOverTest,
                         testing::Values(TakeOverCase{"AllStillQueued", false, false, true, false},
                                         TakeOverCase{"OneTakenFromTheQueueBefore", true, false, false, true},
                                         TakeOverCase{"TheQueueSeenFullMeanwhile", false, true, false, true}),
                         [](const testing::TestParamInfo<TakeOverCase>& info) { return std::string(info.param.name); });

TEST_F(SocketTest, AcceptFailures)
{
    {
        auto socket = CSocket::Create();
        // This is what a handler gets for a failed accept, so it is tolerated: no exception and no
        // change.
        socket->Accept(INVALID_SOCKET);
        EXPECT_EQ(socket->SocketHandle(), INVALID_SOCKET);
        EXPECT_EQ(socket->State(), StateClosed);
    }
    {
        // No request: a connected object keeps its connection.
        auto socket = Connected();
        const SOCKET handle = socket->SocketHandle();
        // Accept normally closes the socket the object holds. It has to check the request first,
        // or a failed accept would cost a working connection.
        socket->Accept(INVALID_SOCKET);
        EXPECT_EQ(socket->SocketHandle(), handle);
        EXPECT_EQ(socket->State(), StateConnected);
        EXPECT_EQ(Fake().live.count(handle), 1u);
        EXPECT_TRUE(MSocketSupport::IsRegisteredTo(handle, socket));
    }
    {
        auto socket = CSocket::Create();
        const SOCKET request = Request(0x5001);
        const auto closedBefore = Fake().closed.size();
        // The selection fails once the object has already been given the request. The connection
        // has no other owner by then, so Accept closes it before raising the error.
        Fake().failSelect = WSAENOBUFS;
        const auto error = Raised([&] { socket->Accept(request); });
        EXPECT_EQ(error.Number(), WSAENOBUFS);
        EXPECT_EQ(error.Description(), "No buffer space available.");
        EXPECT_EQ(error.Source(), "CSocket.Accept");
        EXPECT_EQ(socket->SocketHandle(), INVALID_SOCKET);
        EXPECT_EQ(socket->State(), StateClosed);
        EXPECT_EQ(ClosedSince(closedBefore), std::vector<SOCKET>{0x5001}) << "the accepted socket does not leak";
        Fake().failSelect = 0;
    }
}

TEST_F(SocketTest, BindAndListen)
{
    auto socket = CSocket::Create();
    socket->LocalPort(5000);
    // Called without arguments, Bind takes the port from the property and binds to any address,
    // which is why LocalIP stays empty.
    socket->Bind();
    EXPECT_EQ(socket->LocalPort(), 5000);
    EXPECT_EQ(socket->LocalIP(), "");
    socket->Listen();
    // A single bind is recorded: Listen sees that the socket is bound and does not repeat it.
    EXPECT_EQ(Fake().calls, (std::vector<std::string>{"bind 0.0.0.0:5000", "listen 5"}));
    EXPECT_EQ(socket->State(), StateListening);

    auto named = CSocket::Create();
    // Bind accepts dotted addresses and looks nothing up, so even "localhost" is refused as an
    // address that cannot be assigned.
    const auto badAddress = Raised([&] { named->Bind(5002, "localhost"); });
    EXPECT_EQ(badAddress.Number(), 10049);
    EXPECT_EQ(badAddress.Source(), "CSocket.Bind");

    Fake().calls.clear();
    auto loopback = CSocket::Create();
    loopback->Bind(0, "127.0.0.1");
    EXPECT_EQ(loopback->LocalIP(), "127.0.0.1");
    // Set after the first Bind succeeded, so that the second one alone meets it.
    Fake().bindError = WSAEADDRINUSE;
    const auto inUse = Raised([&] { loopback->Bind(5003); });
    EXPECT_EQ(inUse.Number(), 10048);
    EXPECT_EQ(inUse.Description(), "Address already in use.");

    auto listener = CSocket::Create();
    // The property accepts 80000, which is above 65535. Listen has to bind first and raises error
    // 6 there; with bindError back at 0 the port is the only cause.
    listener->LocalPort(80000);
    Fake().bindError = 0;
    const auto overflow = Raised([&] { listener->Listen(); });
    EXPECT_EQ(overflow.Number(), 6);
    EXPECT_EQ(overflow.Source(), "CSocket.Listen");
    EXPECT_EQ(listener->State(), StateClosed) << "a failing bind leaves the state";

    auto udp = CSocket::Create();
    udp->Protocol(ProtocolUdp);
    Fake().listenError = WSAEOPNOTSUPP;
    const auto notSupported = Raised([&] { udp->Listen(); });
    EXPECT_EQ(notSupported.Number(), 10045);
    EXPECT_EQ(notSupported.Source(), "CSocket.Listen");
    // The two failures of Listen differ in what they leave behind: one during the bind leaves
    // StateClosed, one from listen itself puts the object into StateError.
    EXPECT_EQ(udp->State(), StateError);
}

namespace
{
// Replaces recv in the platform table and throws something that is no SocketError, as a lack of
// memory inside a notification would.
int WSAAPI RecvWithoutMemory(SOCKET, char*, int, int)
{
    throw std::bad_alloc();
}
} // namespace

TEST_F(SocketTest, ForeignExceptionInsideANotificationEndsThere)
{
    auto socket = Connected();
    // The original function is kept and put back, so the second half can show that the object
    // still receives after the exception.
    const auto recv = m_Platform->recv;
    m_Platform->recv = RecvWithoutMemory;
    // Notifications are called from the message loop, which has no handler for C++ exceptions, so
    // the exception must end inside. The owner gets no event for it either.
    EXPECT_NO_THROW(Notify(socket->SocketHandle(), FD_READ));
    m_Platform->recv = recv;
    Fake().incoming = {"abc"};
    Notify(socket->SocketHandle(), FD_READ);
    EXPECT_EQ(log.events, std::vector<std::string>{"DataArrival 3 [state 7]"});
}

TEST_F(SocketTest, ForeignExceptionDuringThePeersCloseStillCompletesIt)
{
    auto socket = Connected();
    const SOCKET handle = socket->SocketHandle();
    // The exception strikes in the drain that comes before the close. The remaining bytes cannot
    // be read, but the close has to go on to its event, the closing of the socket and the end of
    // the registration.
    m_Platform->recv = RecvWithoutMemory;
    EXPECT_NO_THROW(Notify(handle, FD_CLOSE));
    EXPECT_EQ(log.events, std::vector<std::string>{"Close [state 0, no socket]"});
    EXPECT_EQ(Fake().live.count(handle), 0u);
    EXPECT_FALSE(MSocketSupport::State().socketRegistryPresent);
}

TEST_F(SocketTest, SendThatRaisedSendsNothingLater)
{
    auto socket = CSocket::Create();
    socket->Events(&log);
    socket->Connect("127.0.30.2", 37);
    // The send is made while the connect is still under way and fails. As the caller has had the
    // exception, the bytes count as not accepted; sending them at the next FD_WRITE would deliver
    // them a second time if the caller repeats the call.
    Fake().sendScript = {-2};
    Fake().sendError = WSAENOTCONN;
    EXPECT_EQ(Raised([&] { socket->SendData("early"); }).Number(), WSAENOTCONN);
    Notify(socket->SocketHandle(), FD_CONNECT);
    Notify(socket->SocketHandle(), FD_WRITE);
    PumpMessages();
    EXPECT_EQ(Fake().sent, "");
    EXPECT_EQ(log.events, std::vector<std::string>{"Connect [state 7]"});
}

TEST_F(SocketTest, OwnerMayLetGoInsideAHandler)
{
    auto socket = Connected();
    // A weak reference tells when the object really ends without keeping it alive. The handle is
    // noted as well, because the object cannot be asked for it later.
    std::weak_ptr<CSocket> watch = socket;
    const SOCKET handle = socket->SocketHandle();
    log.then = [&](CSocket& s, const std::string& event)
    {
        if (event.rfind("DataArrival", 0) != 0)
            return;
        // The object loses its last outside reference while its own method is raising the event.
        // The delivery must hold one until it is finished, or the GetData below would run on a
        // destroyed object.
        socket.reset(); // the only reference the owner had
        EXPECT_FALSE(watch.expired()) << "the delivery still holds it";
        TaggedValue data;
        s.GetData(data);
    };
    Fake().incoming = {"abc"};
    Notify(handle, FD_READ);
    // That reference ends with the notification, and the object's end closes its socket, as the
    // list of closed handles shows.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(Fake().closed, std::vector<SOCKET>{handle});

    // A notification still queued for it is dropped.
    Fake().incoming = {"more"};
    // The handle has no object any more. The message must be ignored without a receive on a socket
    // that could by now belong to someone else.
    Deliver(handle, FD_READ);
    EXPECT_EQ(log.events.size(), 1u);
}

TEST_F(SocketTest, OwnerMayLetGoDuringSendProgress)
{
    auto socket = Connected();
    std::weak_ptr<CSocket> watch = socket;
    log.then = [&](CSocket&, const std::string&)
    {
        socket.reset();
        EXPECT_FALSE(watch.expired()) << "SendData still holds it";
    };
    // The call goes through the very pointer that the handler resets, so SendData needs a
    // reference of its own to survive its progress event.
    socket->SendData("abc");
    EXPECT_EQ(socket, nullptr);
    EXPECT_TRUE(watch.expired());
    PumpMessages(); // the posted write notification finds nobody
    EXPECT_EQ(log.events.size(), 1u);
}

TEST_F(SocketTest, WeakReceiverStopsWithItsOwner)
{
    auto receiver = std::make_shared<EventLog>();
    auto socket = Connected();
    // Given as a weak_ptr, the receiver is not kept alive by the socket. A plain pointer, as the
    // other tests use it, must stay valid by the owner's care.
    socket->Events(std::weak_ptr<CSocketEvents>(receiver));
    Fake().incoming = {"a"};
    Notify(socket->SocketHandle(), FD_READ);
    EXPECT_EQ(receiver->events.size(), 1u);
    receiver.reset();
    Fake().incoming = {"b"};
    Notify(socket->SocketHandle(), FD_READ);
    // Without a receiver the data is still read and buffered: 1 + 1 = 2 bytes. Only the event is
    // dropped.
    EXPECT_EQ(socket->BytesReceived(), 2);
}

TEST(TaggedValues, NumbersFromTextAndRounding)
{
    struct Case
    {
        TaggedValue value;
        bool numeric;
        std::int32_t rounded;
    };
    // Text counts as a number when all of it, blanks around it aside, is one finite number, so "3
    // 7", "+-1" and "inf" are refused. Halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4,
    // -2.5 gives -2, and the currency 25000, which is 2.5, gives 2. An empty value counts as 0 and
    // true as -1.
    const Case cases[] = {
        {"37", true, 37},         {" -4 ", true, -4},
        {"2.5", true, 2},         {"3.5", true, 4},
        {"1e3", true, 1000},      {"abc", false, 0},
        {"", false, 0},           {"3 7", false, 0},
        {"+-1", false, 0},        {"inf", false, 0},
        {"-infinity", false, 0},  {"nan", false, 0},
        {TaggedValue(), true, 0}, {true, true, -1},
        {-2.5, true, -2},         {TaggedValue::FromCurrency(25000), true, 2},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.value.IsNumeric(), c.numeric) << c.value.ToText();
        if (c.numeric)
            EXPECT_EQ(c.value.ToInt32(), c.rounded) << c.value.ToText();
        else
            EXPECT_THROW(c.value.ToInt32(), SocketError) << c.value.ToText();
    }
    // The value is a number but exceeds 2147483647, so the conversion raises instead of wrapping
    // around.
    EXPECT_THROW(TaggedValue(3e9).ToInt32(), SocketError);
    // As a double, 0.1f is about 0.100000001. Turning a single into text at a double's precision
    // would show those extra digits, so the text is made with the single's own.
    EXPECT_EQ(TaggedValue(0.1f).ToText(), "0.1") << "a single by its own precision";
    EXPECT_EQ(TaggedValue(1.0f / 3).ToText(), "0.3333333");
    EXPECT_EQ(TaggedValue(0.1).ToText(), "0.1");
    EXPECT_TRUE(TaggedValue::Omitted().IsOmitted());
    // An omitted argument has the type Error and no numeric value. This keeps it apart from an
    // empty value, which counts as 0.
    EXPECT_EQ(TaggedValue::Omitted().Type(), VarType::Error);
    EXPECT_FALSE(TaggedValue::Omitted().IsNumeric());
}
