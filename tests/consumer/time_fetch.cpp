// time_fetch: reads the time from a Time Protocol server (RFC 868) with the socket layer.
//
//   time_fetch host [port]
//
// Prints the server's time in UTC and ends with 0; ends with 1 when no four bytes came
// within ten seconds.
#include <CSocket.h>
#include <MessagePump.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace
{
// Receives the events of the one socket: the bytes as they come, then the server's close.
class TimeFetch : public CSocketEvents
{
public:
    void OnDataArrival(CSocket& socket, std::int32_t) override
    {
        TaggedValue data;
        socket.GetData(data, VarType::Text); // every waiting byte, one char per byte
        reply += data.Text();
    }
    void OnClose(CSocket&) override { done = true; }
    void OnError(CSocket&, std::int16_t number, std::string& description, std::int32_t, const std::string&,
                 const std::string&, std::int32_t, bool&) override
    {
        std::printf("Error %d: %s\n", number, description.c_str());
        done = true;
    }

    std::string reply;
    bool done = false;
};
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::printf("usage: time_fetch host [port]\n");
        return 2;
    }
    TimeFetch fetch; // outlives the socket, which holds it as a plain pointer
    try
    {
        auto socket = CSocket::Create();
        socket->Events(&fetch);
        socket->Connect(argv[1], argc > 2 ? std::atoi(argv[2]) : 37); // returns at once

        // The events arrive while this thread processes its window messages.
        PumpMessagesUntil([&] { return fetch.done; }, std::chrono::seconds(10));
    }
    catch (const SocketError& error)
    {
        std::printf("%s: %s (%d)\n", error.Source().c_str(), error.Description().c_str(), error.Number());
        return 1;
    }
    if (fetch.reply.size() != 4)
    {
        std::printf("No time: %zu bytes came\n", fetch.reply.size());
        return 1;
    }
    std::uint32_t since1900 = 0;
    for (unsigned char byte : fetch.reply)
        since1900 = since1900 << 8 | byte;
    std::time_t since1970 = static_cast<std::time_t>(since1900) - 2208988800LL;
    const std::tm* utc = std::gmtime(&since1970);
    char text[32];
    if (!utc || !std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", utc))
    {
        std::printf("No time: %lu seconds since 1900 is before 1970\n", static_cast<unsigned long>(since1900));
        return 1;
    }
    std::printf("%s UTC\n", text);
    return 0;
}
