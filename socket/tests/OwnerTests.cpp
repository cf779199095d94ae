// CSocket under what an owner may do inside its handlers and between them:
// let go of the object or its receiver, throw, change the target while a
// lookup is out, listen without a receiver, hand over a handle that is not
// free, pass the values a C++ caller has at hand.

#include "TestSupport.h"

#include <algorithm>
#include <stdexcept>
#include <type_traits>

using namespace sockettest;

namespace
{
// Plays owners that act at awkward moments and checks which events, platform calls and handles
// result. Most tests walk a table of cases: they bring an object to some state, run the case's
// action inside a handler or while an answer is outstanding, and compare the event log with the
// fake's records. Notify, CompleteLookup and FailLookup stand for what the system would deliver,
// and PumpMessages runs what was posted. The fake's scripts and logs are shared by all cases of a
// test, so they are cleared between rounds, and often just before the step under test so that only
// its effects are compared.
class OwnerTest : public LoggedSocketTest
{
};

// An owner that keeps its object and its receiver together and lets go of
// both inside the event numbered releaseAt. What comes after that would reach
// a receiver that may be gone.
struct ReleasingReceiver : CSocketEvents
{
    // This may be the last strong reference, so resetting it inside a handler can leave the object
    // alive only as long as the running delivery holds it.
    std::shared_ptr<CSocket> socket;
    int releaseAt = 1;
    int events = 0;
    int afterRelease = 0;

    // With releaseAt 2, the first event is only counted, the second drops the object, and a third
    // would raise afterRelease. The counter goes up before the comparison, so events are numbered
    // from 1.
    void Count()
    {
        ++events;
        if (events > releaseAt)
            ++afterRelease;
        else if (events == releaseAt)
            socket.reset();
    }
    // Only these four events are counted. The connection event is not overridden, so numbering
    // starts with the first data, progress or close event after connecting.
    void OnClose(CSocket&) override { Count(); }
    void OnDataArrival(CSocket&, std::int32_t) override { Count(); }
    void OnSendProgress(CSocket&, std::int32_t, std::int32_t) override { Count(); }
    void OnSendComplete(CSocket&) override { Count(); }
};

bool WasClosed(SOCKET handle)
{
    return std::find(Fake().closed.begin(), Fake().closed.end(), handle) != Fake().closed.end();
}

std::string Last(const std::vector<std::string>& events)
{
    // The placeholder makes an empty log a readable mismatch instead of a call to back() on an
    // empty vector.
    return events.empty() ? std::string("<none>") : events.back();
}

} // namespace

TEST_F(OwnerTest, NoEventReachesAReceiverAfterItsOwnerLetGoInsideTheSameDelivery)
{
    struct Case
    {
        const char* name;
        int releaseAt;
        std::function<void(CSocket&)> deliver;
    };
    const Case cases[] = {
        {"drain, then close", 1,
         [](CSocket& s)
         {
             // The arrival of data is the first event and releases the object. Without a check
             // after that handler, the Close that follows the drain would still be delivered.
             Fake().incoming = {"ab", "cd"};
             Fake().peerClosed = true;
             Notify(s.SocketHandle(), FD_CLOSE);
         }},
        {"send in parts inside SendData", 1,
         [](CSocket& s)
         {
             // Nine bytes go in three parts of 3. The progress event of the first part releases
             // the object, with two parts and the completion still to come.
             Fake().sendScript = {3, 3, 3};
             s.SendData("abcdefghi");
         }},
        {"send in parts at FD_WRITE", 2,
         [](CSocket& s)
         {
             // Two bytes go and raise event 1, then -1 holds back the rest. FD_WRITE resumes with
             // 3 more bytes and raises event 2, where the owner lets go with 6 of the 11 bytes
             // still unsent.
             Fake().sendScript = {2, -1, 3, 3, 3};
             s.SendData("abcdefghijk");
             Notify(s.SocketHandle(), FD_WRITE);
         }},
    };
    for (const bool weak : {false, true})
    {
        for (const auto& c : cases)
        {
            // The test keeps the receiver alive itself, so an event that comes too late is counted
            // instead of reaching freed memory.
            auto receiver = std::make_shared<ReleasingReceiver>();
            receiver->releaseAt = c.releaseAt;
            receiver->socket = CSocket::Create();
            // A plain reference, since another shared_ptr here would keep the object alive and the
            // release would not be the last one.
            CSocket& socket = *receiver->socket;
            if (weak)
                socket.Events(std::weak_ptr<CSocketEvents>(receiver));
            else
                socket.Events(receiver.get());
            socket.Connect("127.0.30.2", 37);
            Notify(socket.SocketHandle(), FD_CONNECT);
            c.deliver(socket);
            // An event may also have been posted during the delivery, so the queue is run before
            // the counts are compared.
            PumpMessages();
            const char* form = weak ? "weak receiver" : "receiver by pointer";
            EXPECT_EQ(receiver->socket, nullptr) << c.name << ", " << form;
            EXPECT_EQ(receiver->events, c.releaseAt) << c.name << ", " << form;
            EXPECT_EQ(receiver->afterRelease, 0) << c.name << ", " << form;
            Fake().incoming.clear();
            Fake().peerClosed = false;
            Fake().sendScript.clear();
        }
    }
}

TEST_F(OwnerTest, ExceptionFromAHandlerIsNotPassedOnAndTheCloseStillCompletes)
{
    struct Case
    {
        const char* name;
        std::function<void(CSocket&)> handler;
    };
    const Case cases[] = {
        {"GetData of a Double with fewer bytes",
         [](CSocket& s)
         {
             // A Double needs 8 bytes and at most 4 are waiting, so this GetData raises an error
             // from inside the handler.
             TaggedValue value;
             s.GetData(value, VarType::R8);
         }},
        {"an exception of the owner's own",
         [](CSocket&)
         {
             throw std::runtime_error("owner");
         }},
    };
    for (const auto& c : cases)
    {
        auto socket = Connected();
        const SOCKET handle = socket->SocketHandle();
        Fake().incoming = {"ab"};
        Notify(handle, FD_READ);
        // Set only after the first FD_READ, so "ab" arrives undisturbed and stays unread for the
        // steps below.
        log.then = [&](CSocket& s, const std::string& event)
        {
            // Finding the prefix at position 0 means the event text starts with it. Close, Error
            // and SendComplete are left alone, so the handler fails only in the middle of a
            // transfer.
            if (event.rfind("DataArrival", 0) == 0 || event.rfind("SendProgress", 0) == 0)
                c.handler(s);
        };

        // Inside SendData: its caller does not see it, and the bytes still go.
        Fake().sendScript = {2};
        // The script takes 2 of the 4 bytes, and the progress event that follows throws. The other
        // 2 must still go out, which the check of sent and the final SendComplete confirm.
        EXPECT_NO_THROW(socket->SendData("abcd")) << c.name;
        PumpMessages();
        EXPECT_EQ(Fake().sent, "abcd") << c.name;
        EXPECT_EQ(Last(log.events), "SendComplete [state 7]") << c.name;

        // Inside the drain of a peer's close.
        log.events.clear();
        Fake().incoming = {"cd"};
        Fake().peerClosed = true;
        Notify(handle, FD_CLOSE);
        // The count is 4 because the "ab" from before is still there: neither the failed GetData
        // nor the exception took it from the buffer.
        EXPECT_EQ(log.events, (std::vector<std::string>{"DataArrival 4 [state 7]", "Close [state 0, no socket]"}))
            << c.name;
        EXPECT_TRUE(WasClosed(handle)) << c.name;
        EXPECT_FALSE(MSocketSupport::State().socketRegistryPresent) << c.name;

        // Inside the drain, when the rest of a send then fails: the close
        // still ends with its OnError.
        Fake().peerClosed = false;
        auto again = Connected();
        // Two bytes go, -1 leaves "cd" pending, and -2 makes the next attempt fail. That attempt
        // comes during the close, after the data handler has thrown.
        Fake().sendScript = {2, -1, -2};
        again->SendData("abcd");
        // SendData has already raised a progress event, which must not count towards the
        // comparison below.
        log.events.clear();
        Fake().incoming = {"ef"};
        Fake().peerClosed = true;
        Notify(again->SocketHandle(), FD_CLOSE);
        EXPECT_EQ(log.events, (std::vector<std::string>{"DataArrival 2 [state 7]",
                                                        "Error 10054 Connection reset by peer. [state 9, no socket]"}))
            << c.name;
        // The handler refers to this round's case and must not run during the setup of the next
        // one, where "ab" has to arrive undisturbed.
        log.then = nullptr;
        log.events.clear();
        Fake().incoming.clear();
        Fake().peerClosed = false;
        Fake().sent.clear();
    }
}

TEST_F(OwnerTest, PeerCloseCompletesWhenTheLastReceiveOrSendFails)
{
    struct Case
    {
        const char* name;
        bool pendingSend;
    };
    // Both rows must end with the socket closed and unregistered, but a failed send is reported as
    // an error in state 9, while a failed receive ends in an ordinary Close in state 0.
    for (const Case c : {Case{"the rest of a send is refused", true}, Case{"the receive fails", false}})
    {
        auto socket = Connected();
        const SOCKET handle = socket->SocketHandle();
        if (c.pendingSend)
        {
            // 2 of the 6 bytes go and 4 stay pending until FD_CLOSE, where -2 refuses them.
            Fake().sendScript = {2, -1, -2};
            socket->SendData("abcdef");
            Fake().peerClosed = true; // the drain ends at once
        }
        // Otherwise the receive finds nothing and would block.
        log.events.clear();
        Notify(handle, FD_CLOSE);
        // A send that fails ends the connection as a failed send does.
        EXPECT_EQ(log.events,
                  std::vector<std::string>{c.pendingSend ? "Error 10054 Connection reset by peer. [state 9, no socket]"
                                                         : "Close [state 0, no socket]"})
            << c.name;
        EXPECT_TRUE(WasClosed(handle)) << c.name;
        EXPECT_FALSE(MSocketSupport::State().socketRegistryPresent) << c.name;
        Fake().peerClosed = false;
        Fake().sendScript.clear();
    }
}

TEST_F(OwnerTest, OnlyThePendingLookupMayAct)
{
    // Each action runs between a Connect by name and the answer to its lookup. The answer, good or
    // bad, must then change nothing, so state is what the action itself left behind.
    struct Case
    {
        const char* name;
        std::function<void(CSocket&)> meanwhile;
        bool fails;
        SocketState state;
    };
    const Case cases[] = {
        {"a newer lookup, the older one fails", [](CSocket& s) { s.Connect("second.example", 37); }, true,
         StateResolvingHost},
        {"Accept", [this](CSocket& s) { s.Accept(Request(0x5000)); }, false, StateConnected},
        {"Accept, the lookup fails", [this](CSocket& s) { s.Accept(Request(0x5000)); }, true, StateConnected},
        {"an error that closed the socket", [](CSocket& s) { Notify(s.SocketHandle(), FD_READ, WSAENETDOWN); }, false,
         StateError},
        {"an error that closed the socket, the lookup fails",
         [](CSocket& s) { Notify(s.SocketHandle(), FD_READ, WSAENETDOWN); }, true, StateError},
    };
    for (const auto& c : cases)
    {
        auto socket = CSocket::Create();
        socket->Events(&log);
        socket->Connect("first.example", 37);
        // Copied, because a newer Connect adds its own lookup to the list before this one is
        // answered.
        const FakeLookup first = Fake().lookups.back();
        c.meanwhile(*socket);
        // Read after the action, since Accept or an error may have changed the handle. This is the
        // one that the late answer must leave in place.
        const SOCKET handle = socket->SocketHandle();
        log.events.clear();
        Fake().calls.clear();
        if (c.fails)
            FailLookup(first, WSAHOST_NOT_FOUND);
        else
            CompleteLookup(first, "first.official", "127.0.30.7");
        EXPECT_EQ(socket->State(), c.state) << c.name;
        EXPECT_EQ(socket->SocketHandle(), handle) << c.name;
        EXPECT_NE(socket->RemoteHost(), "first.official") << c.name;
        // An empty call log shows that the late answer neither connected nor closed anything, even
        // where the handle looks unchanged.
        EXPECT_TRUE(Fake().calls.empty()) << c.name << ": " << (Fake().calls.empty() ? "" : Fake().calls[0]);
        EXPECT_TRUE(log.events.empty()) << c.name << ": " << (log.events.empty() ? "" : log.events[0]);
        for (const FakeLookup& left : Fake().lookups)
            FailLookup(left, WSAHOST_NOT_FOUND); // an answer that no longer matters frees its block
        Fake().lookups.clear();
        log.events.clear();
    }
}

TEST_F(OwnerTest, DatagramGoesToItsNamedHostOnly)
{
    struct Case
    {
        const char* name;
        std::function<void(CSocket&)> meanwhile;
        std::vector<std::string> calls; // from the meanwhile on
        std::string sent;
        std::int32_t remotePort = 5000; // afterwards
    };
    // A "ping" to peer.example port 5000 waits for its lookup in every row. It goes out only if
    // the target was not replaced meanwhile, and then to the port it was sent with. A datagram
    // that comes in or a new RemotePort changes the property to 6000 but not the waiting "ping".
    const Case cases[] = {
        {"a datagram comes in, then FD_WRITE",
         [](CSocket& s)
         {
             Fake().incoming = {"hello"};
             Notify(s.SocketHandle(), FD_READ);
             Notify(s.SocketHandle(), FD_WRITE);
         },
         {"sendto 127.0.30.9:5000"},
         "ping",
         6000}, // the sender of the datagram that came in
        {"a new target by address, and a datagram to it",
         [](CSocket& s)
         {
             // The new address replaces the target that "ping" was waiting for, so "ping" is
             // dropped and the late answer must not bring it back. Only "pong" goes out.
             s.RemoteHost("127.0.30.5");
             s.SendData("pong");
         },
         {"sendto 127.0.30.5:5000"},
         "pong"},
        {"a new target by address, then FD_WRITE",
         [](CSocket& s)
         {
             s.RemoteHost("127.0.30.5");
             Notify(s.SocketHandle(), FD_WRITE);
         },
         {},
         ""},
        {"a datagram comes in, Connect to another target, then FD_WRITE",
         [](CSocket& s)
         {
             Fake().incoming = {"hello"};
             Notify(s.SocketHandle(), FD_READ);
             s.Connect("127.0.30.5", 5000);
             Notify(s.SocketHandle(), FD_WRITE);
         },
         {"connect 127.0.30.5:5000"},
         ""},
        {"the owner sets another port",
         [](CSocket& s) { s.RemotePort(6000); },
         {"sendto 127.0.30.9:5000"},
         "ping",
         6000},
    };
    // The incoming datagrams carry this address. Its port differs from 5000, so a "ping" sent to
    // the last sender by mistake would show in the calls.
    Fake().sender = Address("127.0.30.3", 6000);
    for (const auto& c : cases)
    {
        auto socket = CSocket::Create();
        socket->Events(&log);
        socket->Protocol(ProtocolUdp);
        socket->RemoteHost("peer.example");
        socket->RemotePort(5000);
        socket->SendData("ping");
        // An assertion that stops the test, because the lookup is taken by index below.
        ASSERT_EQ(Fake().lookups.size(), 1u) << c.name;
        Fake().calls.clear();
        c.meanwhile(*socket);
        // Taken after the action and before the answer, so it is the target that a late answer
        // must not overwrite.
        const std::string remote = socket->RemoteHostIP();
        CompleteLookup(Fake().lookups[0], "peer.official", "127.0.30.9");
        PumpMessages();
        EXPECT_EQ(Fake().calls, c.calls) << c.name;
        EXPECT_EQ(Fake().sent, c.sent) << c.name;
        EXPECT_EQ(socket->RemotePort(), c.remotePort) << c.name;
        // Where "ping" still goes out, its answer is the current one and may set the remote
        // address, so the comparison applies only to the other rows.
        if (c.sent != "ping")
        {
            EXPECT_EQ(socket->RemoteHostIP(), remote) << c.name << ": the stale answer changed the target";
        }
        Fake().lookups.clear();
        Fake().sent.clear();
        log.events.clear();
    }
}

TEST_F(OwnerTest, DatagramWhoseLookupFailedGoesNowhere)
{
    Fake().sender = Address("127.0.30.3", 6000);
    auto socket = CSocket::Create();
    socket->Events(&log);
    socket->Protocol(ProtocolUdp);
    socket->RemoteHost("nowhere.example");
    socket->RemotePort(5000);
    socket->SendData("ping");
    ASSERT_EQ(Fake().lookups.size(), 1u);
    Fake().incoming = {"hello"};
    Notify(socket->SocketHandle(), FD_READ); // its sender is the remote end now
    Fake().calls.clear();
    FailLookup(Fake().lookups[0], WSAHOST_NOT_FOUND);
    // The object now has a remote address, that of the datagram's sender. A "ping" still queued
    // after its failed lookup would go there on this FD_WRITE.
    Notify(socket->SocketHandle(), FD_WRITE);
    PumpMessages();
    // The message is evaluated only when the expectation fails, so calls[0] is not read from an
    // empty list.
    EXPECT_TRUE(Fake().calls.empty()) << Fake().calls[0];
    EXPECT_EQ(Fake().sent, "");
    // The entry names state 9 without "no socket", so the failed lookup leaves the UDP socket with
    // its object.
    EXPECT_EQ(Last(log.events), "Error 11001 Host not found. [state 9]");
}

TEST_F(OwnerTest, ListenerWithoutAReceiverClosesWhatItAccepts)
{
    struct Case
    {
        const char* name;
        bool weakReceiverGone;
    };
    for (const Case c : {Case{"no receiver", false}, Case{"weak receiver gone", true}})
    {
        auto listener = CSocket::Create();
        if (c.weakReceiverGone)
        {
            // The receiver ends with this block, so the listener is left with a weak pointer that
            // has already expired when the connection comes in.
            auto receiver = std::make_shared<EventLog>();
            listener->Events(std::weak_ptr<CSocketEvents>(receiver));
        }
        listener->Listen();
        Fake().acceptResult = 0x5000;
        Notify(listener->SocketHandle(), FD_ACCEPT);
        Fake().acceptResult = INVALID_SOCKET;
        // With nobody to be told of the handle, nobody could ever accept or close it, so the
        // listener has to close it itself.
        EXPECT_TRUE(WasClosed(0x5000)) << c.name;
    }
}

TEST_F(OwnerTest, AcceptRefusesAHandleThatIsAlreadyTaken)
{
    auto holder = CSocket::Create();
    holder->Events(&log);
    holder->Accept(Request(0x5000));
    auto own = CSocket::Create();
    own->Protocol(ProtocolUdp);
    own->RemoteHost("10.1.2.3");

    struct Case
    {
        const char* name;
        CSocket& taker;
        SOCKET handle;
    };
    auto stuck = CSocket::Create();
    stuck->Listen();
    // Makes the next close fail, so CloseSocket leaves the object with a handle that is still
    // open.
    Fake().failClose = 1;
    stuck->CloseSocket(); // the socket stays with it
    auto other = CSocket::Create();
    // Built after all objects have their sockets, because the handles are read here, once. The
    // rows cover a handle held by another object and one held by the taker, each both in normal
    // use and after a failed close.
    const Case cases[] = {
        {"registered to another object", *other, 0x5000},
        {"the object's own socket", *own, own->SocketHandle()},
        {"kept by an object whose close failed", *other, stuck->SocketHandle()},
        {"its own, kept after a failed close", *stuck, stuck->SocketHandle()},
    };
    for (const auto& c : cases)
    {
        // A refusal must come before anything is changed, so the taker's handle and state and the
        // number of closed sockets are compared with those from before the call.
        const SOCKET before = c.taker.SocketHandle();
        const SocketState state = c.taker.State();
        const auto closed = Fake().closed.size();
        const auto error = Raised([&] { c.taker.Accept(c.handle); });
        EXPECT_EQ(error.Source(), "CSocket.Accept") << c.name;
        EXPECT_EQ(error.Number(), WSAEINVAL) << c.name;
        EXPECT_EQ(c.taker.SocketHandle(), before) << c.name;
        EXPECT_EQ(c.taker.State(), state) << c.name;
        EXPECT_EQ(Fake().closed.size(), closed) << c.name << ": nothing closed";
    }
    EXPECT_TRUE(MSocketSupport::IsRegisteredTo(0x5000, holder));
    EXPECT_TRUE(MSocketSupport::IsRegisteredTo(own->SocketHandle(), own));
    Fake().incoming = {"still there"};
    Notify(0x5000, FD_READ);
    // The holder still gets its events after the refused attempts: "still there" is 11 bytes, and
    // nothing else was logged since it accepted.
    EXPECT_EQ(log.events, std::vector<std::string>{"DataArrival 11 [state 7]"});
}

TEST_F(OwnerTest, ValuesOfACppCallerKeepTheirBytes)
{
    struct Case
    {
        TaggedValue value;
        const char* bytes;
    };
    // Character types travel as one raw byte, and strings keep their zero byte because the length
    // is given. The 16-bit -2 is 0xFFFE and goes out low byte first, as FE FF.
    const Case cases[] = {
        {'A', "41"},
        {static_cast<signed char>(-1), "FF"},
        {std::string("a\0b", 3), "61 00 62"},
        {std::string_view("a\0b", 3), "61 00 62"},
        {std::int16_t(-2), "FE FF"},
        {static_cast<unsigned char>(0x80), "80"},
    };
    auto socket = Connected();
    for (const auto& c : cases)
    {
        Fake().sent.clear();
        socket->SendData(c.value);
        EXPECT_EQ(Hex(Fake().sent), c.bytes) << c.value.ToText();
        PumpMessages();
    }
    // A pointer to bytes would become a boolean, a wide character a Long.
    static_assert(!std::is_convertible_v<const std::uint8_t*, TaggedValue>);
    // Checked at compile time, so a constructor that lets such a value in stops the build.
    static_assert(!std::is_convertible_v<const void*, TaggedValue>);
    static_assert(!std::is_convertible_v<wchar_t, TaggedValue>);
    static_assert(!std::is_convertible_v<char16_t, TaggedValue>);
    static_assert(!std::is_convertible_v<char32_t, TaggedValue>);
}
