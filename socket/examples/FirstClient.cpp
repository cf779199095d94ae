// FirstClient: connects to a TCP server and prints what it sends until it closes.
//
//   FirstClient host port [seconds]
//
// Ends with 0 once the server has closed the connection; with 1 when the connection
// fails (refused, reset, a name that is not found) or nothing ends it within the time
// limit (ten seconds unless given).
#include <CSocket.h>
#include <MessagePump.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

struct Client : CSocketEvents
{
    void OnDataArrival(CSocket& s, std::int32_t) override
    {
        TaggedValue data;
        s.GetData(data, VarType::Text); // every waiting byte, one char per byte
        reply += data.Text();
    }
    void OnClose(CSocket&) override { done = true; } // the socket is closed already
    void OnError(CSocket&, std::int16_t number, std::string& description, std::int32_t, const std::string&,
                 const std::string&, std::int32_t, bool&) override
    {
        std::printf("Error %d: %s\n", number, description.c_str()); // 10061: refused
        failed = done = true;                                       // no OnClose follows an OnError
    }
    std::string reply;
    bool done = false;
    bool failed = false;
};

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::printf("usage: FirstClient host port [seconds]\n");
        return 2;
    }
    const std::chrono::seconds limit(argc > 3 ? std::atoi(argv[3]) : 10);
    Client client; // outlives the socket, which holds it as a plain pointer
    try
    {
        auto socket = CSocket::Create();              // raises SocketError if Winsock cannot start
        socket->Events(&client);                      // not owned; or a std::weak_ptr<CSocketEvents>
        socket->Connect(argv[1], std::atoi(argv[2])); // returns at once
        // The events arrive while the thread processes its window messages.
        if (!PumpMessagesUntil([&] { return client.done; }, limit))
        {
            std::printf("Nothing ended the connection within %lld seconds\n", static_cast<long long>(limit.count()));
            return 1;
        }
    }
    catch (const SocketError& error) // a call that failed at once
    {
        std::printf("%s: %s (%d)\n", error.Source().c_str(), error.Description().c_str(), error.Number());
        return 1;
    }
    if (client.failed)
        return 1;
    std::printf("%zu bytes:", client.reply.size());
    for (unsigned char byte : client.reply)
        std::printf(" %02X", byte);
    std::printf("\n");
    return 0;
}
