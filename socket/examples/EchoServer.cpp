// EchoServer: a TCP echo server on CSocket. It listens on a port, accepts any
// number of clients and sends every byte a client sends straight back to it.
//
//   EchoServer [port [address]] [--clients N]
//
// The port defaults to 7007 and the address to every local one. With
// --clients N the server stops once N clients have come and gone; otherwise
// it runs until Ctrl+C.
//
// How it holds its sockets: one listening CSocket, whose OnConnectionRequest
// hands each new connection to a fresh CSocket through Accept. Each client
// object owns its CSocket and receives its events; the server owns the
// clients. Everything happens on this one thread, while main processes the
// window messages.
#include <CSocket.h>
#include <MessagePump.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>

namespace
{
class EchoServer;

// One connected client. It is its socket's event receiver in the weak form,
// so that the server may let go of it inside one of its own handlers.
class Client : public CSocketEvents, public std::enable_shared_from_this<Client>
{
public:
    Client(EchoServer& server, int number) : m_Server(server), m_Number(number) {}

    void Accept(SOCKET requestID)
    {
        m_Socket->Events(weak_from_this());
        m_Socket->Accept(requestID);
        std::printf("Client %d connected from %s:%d\n", m_Number, m_Socket->RemoteHostIP().c_str(),
                    m_Socket->RemotePort());
    }

private:
    void OnDataArrival(CSocket& socket, std::int32_t) override
    {
        m_Chunk.clear();                     // keeps its capacity
        m_Echoed += socket.GetData(m_Chunk); // every waiting byte, into the string kept
        socket.SendData(m_Chunk);            // behind whatever still waits to go out
    }

    void OnClose(CSocket&) override;

    void OnError(CSocket&, std::int16_t number, std::string& description, std::int32_t, const std::string&,
                 const std::string&, std::int32_t, bool&) override;

    EchoServer& m_Server;
    int m_Number;
    std::shared_ptr<CSocket> m_Socket = CSocket::Create();
    std::string m_Chunk; // the bytes of one arrival
    std::size_t m_Echoed = 0;
};

class EchoServer : public CSocketEvents
{
public:
    EchoServer(int port, const std::string& address, int clientsToServe) : m_ClientsToServe(clientsToServe)
    {
        m_Listener->Events(this);
        // Clients that come all at once wait for FD_ACCEPT instead of being
        // turned away and retrying seconds later.
        m_Listener->ListenBacklog(SOMAXCONN);
        m_Listener->Bind(port, address);
        m_Listener->Listen();
        std::printf("Listening on %s:%d\n", address.empty() ? "0.0.0.0" : address.c_str(), port);
    }

    void Remove(const Client* client)
    {
        m_Clients.remove_if([client](const auto& held) { return held.get() == client; });
        if (m_ClientsToServe > 0 && ++m_ClientsServed == m_ClientsToServe)
            m_Finished = true;
    }

    bool Finished() const { return m_Finished; }

private:
    void OnConnectionRequest(CSocket&, SOCKET requestID) override
    {
        if (requestID == INVALID_SOCKET)
            return; // Winsock could not accept it after all
        auto client = std::make_shared<Client>(*this, ++m_ClientsAccepted);
        try
        {
            client->Accept(requestID);
            m_Clients.push_back(std::move(client));
        }
        catch (const SocketError& error)
        {
            std::printf("Cannot take a client: %s (%d)\n", error.Description().c_str(), error.Number());
        }
    }

    std::shared_ptr<CSocket> m_Listener = CSocket::Create();
    std::list<std::shared_ptr<Client>> m_Clients;
    int m_ClientsToServe;
    int m_ClientsAccepted = 0;
    int m_ClientsServed = 0;
    bool m_Finished = false;
};

void Client::OnClose(CSocket&)
{
    std::printf("Client %d left after %zu bytes\n", m_Number, m_Echoed);
    m_Server.Remove(this); // this object lives until the handler returns
}

void Client::OnError(CSocket&, std::int16_t number, std::string& description, std::int32_t, const std::string&,
                     const std::string&, std::int32_t, bool&)
{
    std::printf("Client %d lost: %s (%d)\n", m_Number, description.c_str(), number);
    m_Server.Remove(this);
}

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
    int port = 7007;
    std::string address;
    int clients = 0;
    int position = 0;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--clients") == 0 && i + 1 < argc)
            clients = std::atoi(argv[++i]);
        else if (position++ == 0)
            port = std::atoi(argv[i]);
        else
            address = argv[i];
    }

    g_mainThread = GetCurrentThreadId();
    SetConsoleCtrlHandler(&StopOnCtrlC, TRUE);
    try
    {
        EchoServer server(port, address, clients);
        // Until the clients asked for have been served, or WM_QUIT (Ctrl+C) ends the wait.
        PumpMessagesUntil([&] { return server.Finished(); }, std::chrono::milliseconds::max());
    }
    catch (const SocketError& error)
    {
        std::printf("Cannot listen: %s (%d, %s)\n", error.Description().c_str(), error.Number(),
                    error.Source().c_str());
        return 1;
    }
    std::printf("Stopped\n");
    return 0;
}
