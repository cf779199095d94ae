#pragma once
// The benchmark's peer: the workloads of the socket benchmark written on
// standalone Asio the way one of its users would write them for one thread:
// one io_context, run on the calling thread (on Windows its completions come
// through an I/O completion port). Only the benchmark uses it; its own
// translation unit keeps Asio's headers away from the socket layer's.

#include <cstddef>
#include <functional>
#include <string_view>

namespace asio_peer
{
// Bytes taken by a receiving end, as they arrive.
using Take = std::function<void(const char*, std::size_t)>;

struct BulkResult
{
    double seconds = 0;
    std::size_t received = 0;
    long reads = 0; // completed reads that brought bytes
    bool failed = false;
};

// One connection over loopback: the sending end writes `part` `parts` times,
// each part whole (the next once it has gone), and the receiving end reads
// into a buffer of readSize bytes, each read asked for when the last one
// completed; receiveBuffer, when above 0, is its SO_RCVBUF. Timed from the
// first write to the last byte read.
BulkResult Bulk(const char* address, std::string_view part, std::size_t parts, std::size_t readSize, int receiveBuffer,
                const Take& take);

// One connection: `trips` round trips of one byte, the server end writing
// back every byte it reads. The seconds of all of them, 0 when one failed.
double PingPong(const char* address, int trips);

struct ScaleResult
{
    double seconds = 0;
    int echoed = 0;
    int failed = 0;
};

// `connections` clients connect at once to one acceptor (backlog SOMAXCONN),
// each writes `echo` and reads it back; the server echoes what it reads. All
// are held open until every echo is back (or limitSeconds have passed).
ScaleResult Connections(const char* address, int connections, std::string_view echo, double limitSeconds);

struct UdpResult
{
    double seconds = 0;
    int echoed = 0;
    int broken = 0;
};

// Two UDP sockets: the client keeps inFlight copies of `datagram` on their
// way, one more for every one echoed, until `datagrams` are sent; the server
// sends each one back to its sender.
UdpResult UdpEcho(const char* address, std::string_view datagram, int datagrams, int inFlight);
} // namespace asio_peer
