// UdpClient: sends one request as a UDP datagram and prints the answer.
//
//   UdpClient host port request [seconds]
//
// Ends with 0 when an answer came, with 1 when none came within the time
// limit (three seconds unless given) or the send failed. UDP tells nothing of
// a lost datagram or of a port where nobody answers: the limit is the only end.
//
// The client does not Bind: its first SendData makes the socket, and the
// system gives it a port of its own, to which the answer comes.
#include <CSocket.h>
#include <MessagePump.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
class Requester : public CSocketEvents
{
public:
    void OnDataArrival(CSocket& socket, std::int32_t) override
    {
        TaggedValue answer;
        socket.GetData(answer);
        std::printf("Answer from %s:%d: %s\n", socket.RemoteHostIP().c_str(), socket.RemotePort(),
                    answer.Text().c_str());
        answered = true;
    }

    void OnError(CSocket&, std::int16_t number, std::string& description, std::int32_t, const std::string&,
                 const std::string&, std::int32_t, bool&) override
    {
        std::printf("Error %d: %s\n", number, description.c_str());
        failed = true;
    }

    bool answered = false;
    bool failed = false;
};
} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 4)
    {
        std::printf("usage: UdpClient host port request [seconds]\n");
        return 2;
    }
    const std::chrono::seconds limit(argc > 4 ? std::atoi(argv[4]) : 3);
    Requester requester;
    try
    {
        auto socket = CSocket::Create();
        socket->Events(&requester);
        socket->Protocol(ProtocolUdp);
        socket->RemoteHost(argv[1]); // a name is looked up before the datagram goes
        socket->RemotePort(std::atoi(argv[2]));
        socket->SendData(std::string(argv[3]));
        if (PumpMessagesUntil([&] { return requester.answered || requester.failed; }, limit))
            return requester.answered ? 0 : 1;
        std::printf("No answer within %lld seconds\n", static_cast<long long>(limit.count()));
        return 1;
    }
    catch (const SocketError& error)
    {
        std::printf("Cannot send: %s (%d, %s)\n", error.Description().c_str(), error.Number(), error.Source().c_str());
        return 1;
    }
}
