// The questions that socket/REFERENCE.md answers, one row each: what a
// program sees in its events (with the state and whether a socket is held,
// inside each handler) and in the properties it reads afterwards.

#include "TestSupport.h"

#include <functional>
#include <string>
#include <vector>

using namespace sockettest;

namespace
{
class ReferenceTest;

struct Question
{
    const char* name;
    // Drives the layer over the fake Winsock; the events and what it notes
    // with See are what the program sees, in order.
    std::function<void(ReferenceTest&)> run;
    std::vector<std::string> expected;
};

class ReferenceTest : public LoggedSocketTest, public ::testing::WithParamInterface<Question>
{
public:
    using FakeWinsockTest::Address;
    using LoggedSocketTest::Connected;
    using LoggedSocketTest::Request;
    EventLog& Log() { return log; }
    void See(const std::string& what) { log.events.push_back(what); }

    // A UDP object bound to port 5001, its events going to the log.
    std::shared_ptr<CSocket> BoundUdp()
    {
        auto socket = CSocket::Create();
        socket->Events(&log);
        socket->Protocol(ProtocolUdp);
        socket->Bind(5001);
        return socket;
    }

    // A UDP object that sends to 127.0.30.4:9 without a Bind.
    std::shared_ptr<CSocket> UdpClient()
    {
        auto socket = CSocket::Create();
        socket->Events(&log);
        socket->Protocol(ProtocolUdp);
        socket->RemoteHost("127.0.30.4");
        socket->RemotePort(9);
        return socket;
    }
};

void Arrive(CSocket& s, const std::string& bytes)
{
    Fake().incoming.push_back(bytes);
    Notify(s.SocketHandle(), FD_READ);
}

std::string Take(CSocket& s)
{
    TaggedValue data;
    s.GetData(data);
    return data.IsEmpty() ? "" : data.Text();
}

TEST_P(ReferenceTest, AnswersAsTheReferenceSays)
{
    GetParam().run(*this);
    EXPECT_EQ(Log().events, GetParam().expected);
}

const Question kQuestions[] = {
    {"tcp_send_taken_at_once_completes_from_the_message_loop",
     [](ReferenceTest& t)
     {
         auto s = t.Connected();
         s->SendData("abc");
         PumpMessages();
     },
     {"SendProgress 3 0 [state 7]", "SendComplete [state 7]"}},
    {"tcp_sends_before_the_loop_runs_share_one_completion",
     [](ReferenceTest& t)
     {
         auto s = t.Connected();
         s->SendData("abc");
         s->SendData("de");
         PumpMessages();
     },
     {"SendProgress 3 0 [state 7]", "SendProgress 2 0 [state 7]", "SendComplete [state 7]"}},
    {"udp_datagram_completes_too",
     [](ReferenceTest& t)
     {
         auto s = t.UdpClient();
         s->SendData("ping");
         PumpMessages();
     },
     {"SendProgress 4 0 [state 0]", "SendComplete [state 0]"}},
    {"two_udp_sends_before_the_loop_runs_bring_one_completion",
     [](ReferenceTest& t)
     {
         auto s = t.UdpClient();
         s->SendData("one");
         s->SendData("two");
         PumpMessages();
     },
     {"SendProgress 3 0 [state 0]", "SendProgress 3 0 [state 0]", "SendComplete [state 0]"}},
    {"udp_sends_with_the_loop_between_complete_each",
     [](ReferenceTest& t)
     {
         auto s = t.UdpClient();
         s->SendData("one");
         PumpMessages();
         s->SendData("two");
         PumpMessages();
     },
     {"SendProgress 3 0 [state 0]", "SendComplete [state 0]", "SendProgress 3 0 [state 0]", "SendComplete [state 0]"}},
    {"no_close_follows_an_error",
     [](ReferenceTest& t)
     {
         auto s = t.Connected();
         Deliver(s->SocketHandle(), FD_CLOSE, WSAECONNRESET);
         PumpMessages();
         s->CloseSocket(); // nothing left to close
         PumpMessages();
         t.See("state " + std::to_string(s->State()));
     },
     {"Error 10054 Connection reset by peer. [state 9, no socket]", "state 9"}},
    {"socket_is_closed_when_on_close_comes",
     [](ReferenceTest& t)
     {
         auto s = t.Connected();
         Fake().peerClosed = true;
         const std::size_t closes = Fake().closed.size();
         Notify(s->SocketHandle(), FD_CLOSE);
         t.See("closed " + std::to_string(Fake().closed.size() - closes));
         s->CloseSocket(); // needs nothing, does nothing
         t.See("closed " + std::to_string(Fake().closed.size() - closes));
     },
     {"Close [state 0, no socket]", "closed 1", "closed 1"}},
    {"bytes_left_unread_are_not_announced_again",
     [](ReferenceTest& t)
     {
         auto s = t.Connected();
         t.Log().then = [](CSocket& socket, const std::string&)
         {
             TaggedValue part;
             socket.GetData(part, TaggedValue::Omitted(), 4);
         };
         Arrive(*s, "0123456789");
         Notify(s->SocketHandle(), FD_READ); // nothing new: no event for the 6 waiting
         t.See("waiting " + std::to_string(s->BytesReceived()));
         Arrive(*s, "abc"); // counted with what waits
     },
     {"DataArrival 10 [state 7]", "waiting 6", "DataArrival 9 [state 7]"}},
    {"datagram_makes_its_sender_the_remote_end",
     [](ReferenceTest& t)
     {
         auto s = t.BoundUdp();
         Fake().sender = ReferenceTest::Address("127.0.30.3", 5000);
         Arrive(*s, "hello");
         t.See(s->RemoteHostIP() + ":" + std::to_string(s->RemotePort()));
         s->SendData("answer");
         t.See(Fake().calls.back());
     },
     {"DataArrival 5 [state 0]", "127.0.30.3:5000", "SendProgress 6 0 [state 0]", "sendto 127.0.30.3:5000"}},
    {"datagrams_taken_at_each_arrival_come_one_each",
     [](ReferenceTest& t)
     {
         auto s = t.BoundUdp();
         t.Log().then = [&t](CSocket& socket, const std::string&)
         {
             t.See("took " + Take(socket));
         };
         Arrive(*s, "one");
         Arrive(*s, "two");
     },
     {"DataArrival 3 [state 0]", "took one", "DataArrival 3 [state 0]", "took two"}},
    {"datagrams_left_waiting_are_taken_as_one_run_of_bytes",
     [](ReferenceTest& t)
     {
         auto s = t.BoundUdp();
         Arrive(*s, "one");
         Arrive(*s, "two");
         t.See("took " + Take(*s));
     },
     {"DataArrival 3 [state 0]", "DataArrival 6 [state 0]", "took onetwo"}},
    {"bound_working_udp_socket_reads_closed",
     [](ReferenceTest& t)
     {
         auto s = t.BoundUdp();
         Arrive(*s, "x");
         s->SendData("y");
         PumpMessages();
         t.See("state " + std::to_string(s->State()) +
               (s->SocketHandle() == INVALID_SOCKET ? ", no socket" : ", socket"));
     },
     {"DataArrival 1 [state 0]", "SendProgress 1 0 [state 0]", "SendComplete [state 0]", "state 0, socket"}},
    {"receiver_attached_in_the_request_handler_hears_the_first_bytes",
     [](ReferenceTest& t)
     {
         const SOCKET request = t.Request(0x5000);
         auto accepted = CSocket::Create();
         accepted->Events(&t.Log());
         accepted->Accept(request);
         Arrive(*accepted, "hi");
         t.See("waiting " + std::to_string(accepted->BytesReceived()));
     },
     {"DataArrival 2 [state 7]", "waiting 2"}},
    {"receiver_attached_later_misses_what_came_before",
     [](ReferenceTest& t)
     {
         const SOCKET request = t.Request(0x5000);
         auto accepted = CSocket::Create();
         accepted->Accept(request);
         Arrive(*accepted, "hi"); // nobody to tell
         accepted->Events(&t.Log());
         Notify(accepted->SocketHandle(), FD_READ); // nothing new
         t.See("waiting " + std::to_string(accepted->BytesReceived()));
     },
     {"waiting 2"}},
};

INSTANTIATE_TEST_SUITE_P(Questions, ReferenceTest, ::testing::ValuesIn(kQuestions),
                         [](const auto& info) { return std::string(info.param.name); });
} // namespace
