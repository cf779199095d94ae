// EchoClient: sends one line to an echo server and prints what comes back.
//
//   EchoClient host port line
//
// The host may be a name or a dotted address. The client connects, sends the
// line with a line feed, waits for the whole line to come back, prints it and
// closes the connection. It gives up after ten seconds.
//
// How it holds its socket: the client object owns one CSocket and receives
// its events. Connect returns at once; everything after it happens in the
// event handlers, which run while main processes the window messages.
#include <CSocket.h>
#include <MessagePump.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace
{
class EchoClient : public CSocketEvents
{
public:
    EchoClient(const std::string& host, int port, std::string line) : m_Line(std::move(line))
    {
        m_Socket->Events(this);
        m_Socket->Connect(host, port);
    }

    bool Done() const { return m_Done; }
    bool Succeeded() const { return m_Succeeded; }

private:
    void OnConnect(CSocket& socket) override
    {
        std::printf("Connected to %s:%d\n", socket.RemoteHost().c_str(), socket.RemotePort());
        socket.SendData(m_Line + "\n");
    }

    void OnDataArrival(CSocket& socket, std::int32_t) override
    {
        TaggedValue data;
        socket.GetData(data);
        m_Echo += data.Text();
        if (!m_Echo.ends_with('\n'))
            return; // more is on its way
        m_Echo.pop_back();
        std::printf("Echo: %s\n", m_Echo.c_str());
        m_Succeeded = m_Echo == m_Line;
        socket.CloseSocket(); // OnClose follows when the server has closed too
    }

    void OnClose(CSocket&) override
    {
        if (!m_Succeeded)
            std::printf("The server closed the connection before the whole line came back\n");
        m_Done = true;
    }

    void OnError(CSocket&, std::int16_t number, std::string& description, std::int32_t, const std::string&,
                 const std::string&, std::int32_t, bool&) override
    {
        std::printf("Error %d: %s\n", number, description.c_str());
        m_Succeeded = false;
        m_Done = true;
    }

    std::shared_ptr<CSocket> m_Socket = CSocket::Create();
    std::string m_Line;
    std::string m_Echo;
    bool m_Done = false;
    bool m_Succeeded = false;
};
} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc != 4)
    {
        std::printf("usage: EchoClient host port line\n");
        return 2;
    }
    try
    {
        EchoClient client(argv[1], std::atoi(argv[2]), argv[3]);
        if (!PumpMessagesUntil([&] { return client.Done(); }, std::chrono::seconds(10)))
        {
            std::printf("No answer within ten seconds\n");
            return 1;
        }
        return client.Succeeded() ? 0 : 1;
    }
    catch (const SocketError& error)
    {
        std::printf("Cannot connect: %s (%d, %s)\n", error.Description().c_str(), error.Number(),
                    error.Source().c_str());
        return 1;
    }
}
