// UdpServer: answers every UDP datagram that comes to its port, sending
// "answer: " and the request's bytes back to the sender.
//
//   UdpServer port [address] [--requests N]
//
// The address defaults to every local one. With --requests N the server stops
// after N answers; otherwise it runs until Ctrl+C.
//
// UDP has no connection: the object is bound to the port and stays in
// StateClosed; each datagram makes its sender the remote end, so SendData
// answers that sender.
#include <CSocket.h>
#include <MessagePump.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
class Answerer : public CSocketEvents
{
public:
    void OnDataArrival(CSocket& socket, std::int32_t) override
    {
        TaggedValue request;
        socket.GetData(request); // the whole datagram (taken at each arrival: one each time)
        std::printf("Request from %s:%d: %s\n", socket.RemoteHostIP().c_str(), socket.RemotePort(),
                    request.Text().c_str());
        socket.SendData("answer: " + request.Text()); // to RemoteHostIP:RemotePort, the sender
        ++answered;
    }

    void OnError(CSocket&, std::int16_t number, std::string& description, std::int32_t, const std::string&,
                 const std::string&, std::int32_t, bool&) override
    {
        std::printf("Error %d: %s\n", number, description.c_str());
    }

    int answered = 0;
};

DWORD g_mainThread = 0;

BOOL WINAPI StopOnCtrlC(DWORD)
{
    PostThreadMessageW(g_mainThread, WM_QUIT, 0, 0);
    return TRUE;
}
} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 2)
    {
        std::printf("usage: UdpServer port [address] [--requests N]\n");
        return 2;
    }
    std::string address;
    int requests = 0;
    for (int i = 2; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--requests") == 0 && i + 1 < argc)
            requests = std::atoi(argv[++i]);
        else
            address = argv[i];
    }
    g_mainThread = GetCurrentThreadId();
    SetConsoleCtrlHandler(&StopOnCtrlC, TRUE);

    Answerer answerer;
    try
    {
        auto socket = CSocket::Create();
        socket->Events(&answerer);
        socket->Protocol(ProtocolUdp); // before the socket is made
        socket->Bind(std::atoi(argv[1]), address);
        std::printf("Answering on %s:%s\n", address.empty() ? "0.0.0.0" : address.c_str(), argv[1]);
        // Until the requests are answered, or WM_QUIT (Ctrl+C) ends the wait.
        PumpMessagesUntil([&] { return requests > 0 && answerer.answered >= requests; },
                          std::chrono::milliseconds::max());
    }
    catch (const SocketError& error)
    {
        std::printf("Cannot answer: %s (%d, %s)\n", error.Description().c_str(), error.Number(),
                    error.Source().c_str());
        return 1;
    }
    std::printf("Stopped after %d answers\n", answerer.answered);
    return 0;
}
