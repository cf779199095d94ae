// The Asio lines of the socket benchmark. Choices, as a user who cares for
// speed would make them on one thread:
//  - one io_context with the concurrency hint 1, run on the calling thread;
//  - reads with async_read_some into one buffer per socket that lives as long
//    as the socket (bulk: of the receive size of the run; echo servers 4 KiB,
//    as the raw lines; UDP 64 KiB, a whole datagram), the next read asked for
//    from the completion of the last one;
//  - writes of a whole part with async_write and a completion condition that
//    lets each write_some take all that is left: Asio's own conditions
//    (transfer_all, transfer_exactly) cut a write into pieces of 64 KiB;
//  - no timers (their service starts a thread on Windows): run_for bounds a
//    run that would otherwise wait for something lost.
#include "AsioPeer.h"

#include <asio.hpp>

#include <chrono>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace asio_peer
{
namespace
{
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Lets one write_some take all that is left of the buffers.
std::size_t AllAtOnce(const asio::error_code& error, std::size_t)
{
    return error ? 0 : (std::numeric_limits<std::size_t>::max)();
}

// A connected pair on loopback: the accepted end and the connecting end.
struct Pair
{
    explicit Pair(asio::io_context& io, const char* address, int receiveBuffer = 0)
        : acceptor(io, tcp::endpoint(asio::ip::make_address(address), 0)), server(io), client(io)
    {
        if (receiveBuffer > 0)
            acceptor.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
        if (receiveBuffer > 0)
            server.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    }
    tcp::acceptor acceptor;
    tcp::socket server;
    tcp::socket client;
};
} // namespace

BulkResult Bulk(const char* address, std::string_view part, std::size_t parts, std::size_t readSize, int receiveBuffer,
                const Take& take)
{
    BulkResult result;
    asio::io_context io(1);
    Pair pair(io, address, receiveBuffer);
    const std::size_t total = part.size() * parts;
    std::vector<char> buffer(readSize);
    std::size_t written = 0;

    std::function<void()> writeNext = [&]
    {
        if (written == parts)
            return;
        ++written;
        asio::async_write(pair.client, asio::buffer(part.data(), part.size()), AllAtOnce,
                          [&](const asio::error_code& error, std::size_t)
                          {
                              if (error)
                              {
                                  result.failed = true;
                                  io.stop();
                              }
                              else
                              {
                                  writeNext();
                              }
                          });
    };
    std::function<void()> readNext = [&]
    {
        pair.server.async_read_some(asio::buffer(buffer),
                                    [&](const asio::error_code& error, std::size_t n)
                                    {
                                        if (error)
                                        {
                                            result.failed = true;
                                            io.stop();
                                            return;
                                        }
                                        ++result.reads;
                                        take(buffer.data(), n);
                                        result.received += n;
                                        if (result.received < total)
                                            readNext();
                                        else
                                            io.stop();
                                    });
    };
    const auto start = Clock::now();
    writeNext();
    readNext();
    io.run_for(std::chrono::seconds(600));
    result.seconds = SecondsSince(start);
    result.failed = result.failed || result.received != total;
    return result;
}

double PingPong(const char* address, int trips)
{
    asio::io_context io(1);
    Pair pair(io, address);
    char served = 0;
    char answer = 0;
    const char ping = 42;
    int done = 0;
    bool failed = false;

    std::function<void()> serve = [&]
    {
        pair.server.async_read_some(asio::buffer(&served, 1),
                                    [&](const asio::error_code& error, std::size_t)
                                    {
                                        if (error)
                                            return;
                                        asio::async_write(pair.server, asio::buffer(&served, 1),
                                                          [&](const asio::error_code& e, std::size_t)
                                                          {
                                                              if (!e)
                                                                  serve();
                                                          });
                                    });
    };
    std::function<void()> pingOnce = [&]
    {
        asio::async_write(pair.client, asio::buffer(&ping, 1),
                          [&](const asio::error_code& error, std::size_t)
                          {
                              if (error)
                              {
                                  failed = true;
                                  io.stop();
                              }
                          });
        pair.client.async_read_some(asio::buffer(&answer, 1),
                                    [&](const asio::error_code& error, std::size_t)
                                    {
                                        if (error || answer != ping)
                                        {
                                            failed = true;
                                            io.stop();
                                        }
                                        else if (++done < trips)
                                            pingOnce();
                                        else
                                            io.stop();
                                    });
    };
    const auto start = Clock::now();
    serve();
    pingOnce();
    io.run_for(std::chrono::seconds(300));
    const double seconds = SecondsSince(start);
    return failed || done < trips ? 0.0 : seconds;
}

ScaleResult Connections(const char* address, int connections, std::string_view echo, double limitSeconds)
{
    ScaleResult result;
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(address), 0)); // listens with SOMAXCONN
    const tcp::endpoint target = acceptor.local_endpoint();

    struct Session
    {
        explicit Session(asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        char buffer[4096];
    };
    struct Client
    {
        explicit Client(asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        std::string received;
        char buffer[4096];
        bool finished = false;
    };
    std::list<Session> sessions;
    std::list<Client> clients;
    const auto finish = [&](Client& client, bool echoed)
    {
        if (client.finished)
            return;
        client.finished = true;
        ++(echoed ? result.echoed : result.failed);
        if (result.echoed + result.failed == connections)
            io.stop();
    };

    std::function<void(Session&)> echoBack = [&](Session& session)
    {
        session.socket.async_read_some(asio::buffer(session.buffer),
                                       [&](const asio::error_code& error, std::size_t n)
                                       {
                                           if (error)
                                               return;
                                           asio::async_write(session.socket, asio::buffer(session.buffer, n), AllAtOnce,
                                                             [&](const asio::error_code& e, std::size_t)
                                                             {
                                                                 if (!e)
                                                                     echoBack(session);
                                                             });
                                       });
    };
    std::function<void()> acceptNext = [&]
    {
        Session& session = sessions.emplace_back(io);
        acceptor.async_accept(session.socket,
                              [&](const asio::error_code& error)
                              {
                                  if (error)
                                      return;
                                  echoBack(session);
                                  acceptNext();
                              });
    };
    std::function<void(Client&)> readEcho = [&](Client& client)
    {
        client.socket.async_read_some(asio::buffer(client.buffer),
                                      [&](const asio::error_code& error, std::size_t n)
                                      {
                                          if (error)
                                          {
                                              finish(client, false);
                                              return;
                                          }
                                          client.received.append(client.buffer, n);
                                          if (client.received.size() < echo.size())
                                              readEcho(client);
                                          else
                                              finish(client, client.received == echo);
                                      });
    };

    const auto start = Clock::now();
    acceptNext();
    for (int i = 0; i < connections; ++i)
    {
        Client& client = clients.emplace_back(io);
        client.socket.async_connect(target,
                                    [&](const asio::error_code& error)
                                    {
                                        if (error)
                                        {
                                            finish(client, false);
                                            return;
                                        }
                                        asio::async_write(client.socket, asio::buffer(echo.data(), echo.size()),
                                                          AllAtOnce,
                                                          [&](const asio::error_code& e, std::size_t)
                                                          {
                                                              if (e)
                                                                  finish(client, false);
                                                          });
                                        readEcho(client);
                                    });
    }
    io.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(limitSeconds)));
    result.seconds = SecondsSince(start);
    return result;
}

UdpResult UdpEcho(const char* address, std::string_view datagram, int datagrams, int inFlight)
{
    UdpResult result;
    asio::io_context io(1);
    const auto any = udp::endpoint(asio::ip::make_address(address), 0);
    udp::socket server(io, any);
    udp::socket client(io, any);
    const udp::endpoint target = server.local_endpoint();
    std::vector<char> serverBuffer(65536);
    std::vector<char> clientBuffer(65536);
    udp::endpoint sender;
    udp::endpoint from;
    int sent = 0;

    std::function<void()> serve = [&]
    {
        server.async_receive_from(asio::buffer(serverBuffer), sender,
                                  [&](const asio::error_code& error, std::size_t n)
                                  {
                                      if (error)
                                          return;
                                      server.async_send_to(asio::buffer(serverBuffer.data(), n), sender,
                                                           [&](const asio::error_code& e, std::size_t)
                                                           {
                                                               if (!e)
                                                                   serve();
                                                           });
                                  });
    };
    const auto sendOne = [&]
    {
        ++sent;
        client.async_send_to(asio::buffer(datagram.data(), datagram.size()), target,
                             [](const asio::error_code&, std::size_t) {});
    };
    std::function<void()> receive = [&]
    {
        client.async_receive_from(asio::buffer(clientBuffer), from,
                                  [&](const asio::error_code& error, std::size_t n)
                                  {
                                      if (error)
                                      {
                                          io.stop();
                                          return;
                                      }
                                      ++(std::string_view(clientBuffer.data(), n) == datagram ? result.echoed
                                                                                              : result.broken);
                                      if (result.echoed + result.broken >= datagrams)
                                      {
                                          io.stop();
                                          return;
                                      }
                                      if (sent < datagrams)
                                          sendOne();
                                      receive();
                                  });
    };
    const auto start = Clock::now();
    serve();
    receive();
    while (sent < inFlight && sent < datagrams)
        sendOne();
    io.run_for(std::chrono::seconds(60));
    result.seconds = SecondsSince(start);
    return result;
}
} // namespace asio_peer
