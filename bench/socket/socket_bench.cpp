// Benchmarks of the socket layer over loopback, each beside its baseline in
// the same run:
//   throughput  256 MiB from one CSocket to another in 1 MiB parts: as
//               described (GetData as a TaggedValue), into a kept buffer, and
//               with a 1 MiB receive buffer; against raw blocking send/recv
//               between two threads reading as much per recv as the layer,
//               and reading 1 MiB (the limit), and raw WSAAsyncSelect on one
//               thread at both sizes
//   growth      the same transfers at 16, 64 and 256 MiB: cost per MiB
//   latency     10,000 one-byte round trips between two CSocket objects,
//               against the same with raw blocking sockets
//   scale       100 and 1,000 concurrent connections to one listening object,
//               each echoing 1 KiB: started at most 4 waiting for accept, and
//               all at once with the default backlog 5 and with SOMAXCONN
//
// The run ends with a summary of every ratio and whether its goal was met.
//
//   socket_bench [throughput|growth|latency|scale]...   (all when none given)
#include "CSocket.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using namespace std::chrono_literals;

constexpr const char* kAddress = "127.0.50.10";
constexpr std::size_t kMiB = 1 << 20;

constexpr double kFlatGrowth = 1.25; // the most cost per MiB at 256 MiB that counts as flat
constexpr int kGrowthRuns = 3;

// ---- helpers ----------------------------------------------------------------

// The ratios of the run, each with whether it met its goal (none for a figure
// without one); printed together at the end.
std::vector<std::string>& Findings()
{
    static std::vector<std::string> lines;
    return lines;
}

void Summarize(std::optional<bool> met, const char* format, ...)
{
    char text[512];
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    Findings().push_back(std::string(!met ? "        " : *met ? "  met   " : "  MISSED") + "  " + text);
}

// Dispatches messages until the condition holds or the time is up.
bool PumpUntil(const std::function<bool()>& condition, Clock::duration limit)
{
    const auto end = Clock::now() + limit;
    MSG message;
    while (!condition())
    {
        if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
        {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        else if (Clock::now() >= end)
        {
            return false;
        }
        else
        {
            MsgWaitForMultipleObjectsEx(0, nullptr, 10, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        }
    }
    return true;
}

int BoundPort(SOCKET socket)
{
    sockaddr_in local{};
    int length = sizeof local;
    getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

// 1 MiB of bytes that do not repeat within it, kept twice so that any offset
// can be compared in one piece.
const std::string& Pattern()
{
    static const std::string bytes = []
    {
        std::string once(kMiB, '\0');
        std::uint32_t x = 0x2545F491u;
        for (auto& byte : once)
        {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            byte = static_cast<char>(x);
        }
        return once + once;
    }();
    return bytes;
}

// Checks bytes that arrive against the pattern, at their place in the stream.
struct StreamCheck
{
    std::size_t received = 0;
    bool intact = true;

    void Take(const char* data, std::size_t count)
    {
        while (count > 0)
        {
            const std::size_t offset = received % kMiB;
            const std::size_t piece = std::min(count, kMiB - offset);
            intact = intact && std::memcmp(data, Pattern().data() + offset, piece) == 0;
            data += piece;
            count -= piece;
            received += piece;
        }
    }
};

// How the CSocket objects of a run are set up: the receive buffer size given
// to the listener and the accepted objects (0 for the system's), and the
// listener's backlog.
struct LayerOptions
{
    std::int32_t receiveBuffer = 0;
    std::int32_t backlog = 5;
};

// A listening CSocket on the benchmark address; every request is accepted
// into a new object with its own receiver, made by the factory.
class Listener : public CSocketEvents
{
public:
    using Factory = std::function<std::shared_ptr<CSocketEvents>()>;

    explicit Listener(Factory factory, LayerOptions options = {}) : m_Factory(std::move(factory)), m_Options(options)
    {
        m_Socket->Events(this);
        m_Socket->ReceiveBufferSize(options.receiveBuffer);
        m_Socket->ListenBacklog(options.backlog);
        m_Socket->Bind(0, kAddress);
        m_Socket->Listen();
        m_Port = BoundPort(m_Socket->SocketHandle());
    }

    int Port() const { return m_Port; }
    int requests = 0;

    struct Peer
    {
        std::shared_ptr<CSocketEvents> events;
        std::shared_ptr<CSocket> socket;
    };
    std::list<Peer> peers;

private:
    void OnConnectionRequest(CSocket&, SOCKET requestID) override
    {
        ++requests;
        if (requestID == INVALID_SOCKET)
            return;
        Peer& peer = peers.emplace_back();
        peer.events = m_Factory();
        peer.socket = CSocket::Create();
        peer.socket->Events(std::weak_ptr<CSocketEvents>(peer.events));
        peer.socket->ReceiveBufferSize(m_Options.receiveBuffer);
        peer.socket->Accept(requestID);
    }

    Factory m_Factory;
    LayerOptions m_Options;
    std::shared_ptr<CSocket> m_Socket = CSocket::Create();
    int m_Port = 0;
};

// A raw blocking socket of the baseline.
class RawSocket
{
public:
    explicit RawSocket(SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) : m_Socket(socket) {}
    ~RawSocket()
    {
        if (m_Socket != INVALID_SOCKET)
            closesocket(m_Socket);
    }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;
    SOCKET get() const { return m_Socket; }

private:
    SOCKET m_Socket;
};

sockaddr_in Address(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr(kAddress);
    address.sin_port = htons(static_cast<u_short>(port));
    return address;
}

// Runs the two ends of a raw connection: server on a thread of its own with
// the accepted socket, client on this thread.
void RawPair(const std::function<void(SOCKET)>& server, const std::function<void(SOCKET)>& client)
{
    RawSocket listener;
    sockaddr_in address = Address(0);
    bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    listen(listener.get(), 5);
    address = Address(BoundPort(listener.get()));
    std::thread serving(
        [&]
        {
            RawSocket accepted(accept(listener.get(), nullptr, nullptr));
            server(accepted.get());
        });
    RawSocket connection;
    connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    client(connection.get());
    serving.join();
}

// The receive size that CSocket reads with on a TCP socket.
int ReceiveSize(SOCKET socket)
{
    int size = 0;
    int length = sizeof size;
    if (getsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), &length) != 0 || size <= 0)
        size = 65536;
    return size;
}

// The receive size of the accepted end of a CSocket connection, read as the
// layer reads it.
int LayerReceiveSize(LayerOptions options = {})
{
    Listener listener([] { return std::make_shared<CSocketEvents>(); }, options);
    struct Connecting : CSocketEvents
    {
        bool connected = false;
        void OnConnect(CSocket&) override { connected = true; }
    } events;
    const auto client = CSocket::Create();
    client->Events(&events);
    client->Connect(kAddress, listener.Port());
    PumpUntil([&] { return events.connected && !listener.peers.empty(); }, 10s);
    return listener.peers.empty() ? ReceiveSize(INVALID_SOCKET)
                                  : ReceiveSize(listener.peers.front().socket->SocketHandle());
}

// ---- transfers ----------------------------------------------------------------

struct TransferResult
{
    double seconds = 0;
    bool intact = false;
    int receives = 0; // OnDataArrival or recv calls that brought data
};

// The receiving end: takes every part in OnDataArrival, as a TaggedValue or
// into a buffer that it keeps.
class TakingReceiver : public CSocketEvents
{
public:
    explicit TakingReceiver(bool keptBuffer) : m_KeptBuffer(keptBuffer) {}
    StreamCheck check;
    int arrivals = 0;

private:
    void OnDataArrival(CSocket& socket, std::int32_t) override
    {
        ++arrivals;
        if (m_KeptBuffer)
        {
            m_Bytes.clear();
            socket.GetData(m_Bytes);
            check.Take(m_Bytes.data(), m_Bytes.size());
            return;
        }
        TaggedValue data;
        socket.GetData(data);
        check.Take(data.Text().data(), data.Text().size());
    }

    bool m_KeptBuffer;
    std::string m_Bytes;
};

// The sending end: the next 1 MiB part when the last one has gone.
class PartSender : public CSocketEvents
{
public:
    PartSender(std::size_t parts) : m_Parts(parts) {}
    bool connected = false;
    bool failed = false;

    void SendNext(CSocket& socket)
    {
        if (m_Sent < m_Parts)
        {
            ++m_Sent;
            socket.SendData(m_Part);
        }
    }

private:
    void OnConnect(CSocket&) override { connected = true; }
    void OnSendComplete(CSocket& socket) override { SendNext(socket); }
    void OnError(CSocket&, std::int16_t, std::string&, std::int32_t, const std::string&, const std::string&,
                 std::int32_t, bool&) override
    {
        failed = true;
    }

    const TaggedValue m_Part{std::string_view(Pattern().data(), kMiB)};
    std::size_t m_Parts;
    std::size_t m_Sent = 0;
};

TransferResult CSocketTransfer(std::size_t mebibytes, bool keptBuffer = false, LayerOptions options = {})
{
    Listener listener([=] { return std::make_shared<TakingReceiver>(keptBuffer); }, options);
    PartSender sender(mebibytes);
    const auto client = CSocket::Create();
    client->Events(&sender);
    client->Connect(kAddress, listener.Port());
    if (!PumpUntil([&] { return sender.connected && !listener.peers.empty(); }, 10s))
        return {};
    auto& receiver = static_cast<TakingReceiver&>(*listener.peers.front().events);

    const auto start = Clock::now();
    sender.SendNext(*client);
    const std::size_t total = mebibytes * kMiB;
    if (!PumpUntil([&] { return receiver.check.received >= total || sender.failed; }, 600s))
        return {};
    return {Seconds(Clock::now() - start).count(), receiver.check.intact && receiver.check.received == total,
            receiver.arrivals};
}

// Raw blocking transfer whose receiving end reads receiveSize bytes per recv.
TransferResult RawTransfer(std::size_t mebibytes, int receiveSize)
{
    const std::size_t total = mebibytes * kMiB;
    Clock::time_point start, end;
    StreamCheck check;
    int receives = 0;
    RawPair(
        [&](SOCKET socket)
        {
            std::vector<char> buffer(static_cast<std::size_t>(receiveSize));
            while (check.received < total)
            {
                const int received = recv(socket, buffer.data(), static_cast<int>(buffer.size()), 0);
                if (received <= 0)
                    break;
                ++receives;
                check.Take(buffer.data(), static_cast<std::size_t>(received));
            }
            end = Clock::now();
        },
        [&](SOCKET socket)
        {
            start = Clock::now();
            for (std::size_t part = 0; part < mebibytes; ++part)
            {
                std::size_t sent = 0;
                while (sent < kMiB)
                {
                    const int n = send(socket, Pattern().data() + sent, static_cast<int>(kMiB - sent), 0);
                    if (n <= 0)
                        return;
                    sent += static_cast<std::size_t>(n);
                }
            }
        });
    return {Seconds(end - start).count(), check.intact && check.received == total, receives};
}

// The same transfer as CSocket makes it, on raw Winsock: both ends on this
// thread, non-blocking, driven by WSAAsyncSelect notifications to a window;
// one recv per FD_READ of the size CSocket reads with. It tells the cost of
// the one-thread design apart from the cost of the layer.
class AsyncTransfer
{
public:
    AsyncTransfer(std::size_t mebibytes, int receiveSize)
        : m_Total(mebibytes * kMiB), m_Buffer(static_cast<std::size_t>(receiveSize))
    {
    }

    TransferResult Run()
    {
        static const ATOM windowClass = []
        {
            WNDCLASSW type{};
            type.lpfnWndProc = &Procedure;
            type.hInstance = GetModuleHandleW(nullptr);
            type.lpszClassName = L"SocketBenchAsync";
            return RegisterClassW(&type);
        }();
        HWND window = CreateWindowExW(0, MAKEINTATOM(windowClass), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

        RawSocket listener;
        sockaddr_in address = Address(0);
        bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        listen(listener.get(), 5);
        address = Address(BoundPort(listener.get()));
        RawSocket sender;
        connect(sender.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        RawSocket receiver(accept(listener.get(), nullptr, nullptr));
        m_Sender = sender.get();
        m_Receiver = receiver.get();

        const auto start = Clock::now();
        WSAAsyncSelect(m_Receiver, window, kMessage, FD_READ | FD_CLOSE);
        WSAAsyncSelect(m_Sender, window, kMessage, FD_WRITE | FD_CLOSE); // FD_WRITE comes at once
        PumpUntil([&] { return m_Check.received >= m_Total || m_Failed; }, 600s);
        const double seconds = Seconds(Clock::now() - start).count();
        DestroyWindow(window);
        return {seconds, m_Check.intact && m_Check.received == m_Total, m_Receives};
    }

private:
    static constexpr UINT kMessage = WM_APP + 1;

    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        auto* self = reinterpret_cast<AsyncTransfer*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message != kMessage || self == nullptr)
            return DefWindowProcW(window, message, wParam, lParam);
        if (WSAGETSELECTERROR(lParam) != 0)
            self->m_Failed = true;
        else if (static_cast<SOCKET>(wParam) == self->m_Sender)
            self->SendMore();
        else
            self->ReceiveOnce();
        return 0;
    }

    void SendMore()
    {
        while (m_Sent < m_Total)
        {
            const std::size_t offset = m_Sent % kMiB;
            const int n = send(m_Sender, Pattern().data() + offset, static_cast<int>(kMiB - offset), 0);
            if (n == SOCKET_ERROR)
            {
                m_Failed = WSAGetLastError() != WSAEWOULDBLOCK;
                return; // the rest at the next FD_WRITE
            }
            m_Sent += static_cast<std::size_t>(n);
        }
    }

    void ReceiveOnce()
    {
        const int n = recv(m_Receiver, m_Buffer.data(), static_cast<int>(m_Buffer.size()), 0);
        if (n > 0)
        {
            ++m_Receives;
            m_Check.Take(m_Buffer.data(), static_cast<std::size_t>(n));
        }
    }

    std::size_t m_Total;
    std::vector<char> m_Buffer;
    std::size_t m_Sent = 0;
    SOCKET m_Sender = INVALID_SOCKET;
    SOCKET m_Receiver = INVALID_SOCKET;
    StreamCheck m_Check;
    int m_Receives = 0;
    bool m_Failed = false;
};

double MiBPerSecond(std::size_t mebibytes, const TransferResult& r)
{
    return r.seconds > 0 ? static_cast<double>(mebibytes) / r.seconds : 0;
}

std::string SizeText(int bytes)
{
    char text[32];
    if (bytes % static_cast<int>(kMiB) == 0)
        std::snprintf(text, sizeof text, "%d MiB", bytes / static_cast<int>(kMiB));
    else if (bytes % 1024 == 0)
        std::snprintf(text, sizeof text, "%d KiB", bytes / 1024);
    else
        std::snprintf(text, sizeof text, "%d bytes", bytes);
    return text;
}

void Throughput()
{
    constexpr std::size_t size = 256;
    constexpr int runs = 5;
    const int layerSize = LayerReceiveSize();
    LayerOptions fast;
    fast.receiveBuffer = static_cast<std::int32_t>(kMiB);
    const int fastSize = LayerReceiveSize(fast);
    std::printf("\nThroughput: %zu MiB over loopback, 1 MiB parts, best of %d runs each, taken in turns\n", size, runs);
    std::printf("  CSocket reads %s per receive (SO_RCVBUF of its socket), %s with ReceiveBufferSize %s; the raw "
                "lines read %s, and 1 MiB for the limit\n",
                SizeText(layerSize).c_str(), SizeText(fastSize).c_str(), SizeText(fast.receiveBuffer).c_str(),
                SizeText(layerSize).c_str());
    struct Way
    {
        std::string name;
        std::function<TransferResult()> transfer;
        int baseline;  // the line its ratio is taken against, -1 for none
        double goal;   // the least ratio wanted, 0 for none
        int oneThread; // the one-thread raw line it is also set against, -1 for none
        TransferResult best{1e9, true, 0};
    };
    const int mebibyte = static_cast<int>(kMiB);
    std::vector<Way> ways;
    ways.push_back({"raw blocking, 2 threads, recv " + SizeText(layerSize),
                    [=] { return RawTransfer(size, layerSize); }, -1, 0, -1});
    ways.push_back({"raw blocking, 2 threads, recv 1 MiB", [=] { return RawTransfer(size, mebibyte); }, -1, 0, -1});
    ways.push_back({"raw WSAAsyncSelect, 1 thread, recv " + SizeText(layerSize),
                    [=] { return AsyncTransfer(size, layerSize).Run(); }, 0, 0, -1});
    ways.push_back(
        {"raw WSAAsyncSelect, 1 thread, recv 1 MiB", [=] { return AsyncTransfer(size, mebibyte).Run(); }, 1, 0, -1});
    ways.push_back({"CSocket, GetData as a TaggedValue", [=] { return CSocketTransfer(size); }, 0, 0, 2});
    ways.push_back({"CSocket, GetData into a kept buffer", [=] { return CSocketTransfer(size, true); }, 0, 0.9, 2});
    ways.push_back({"CSocket, " + SizeText(fast.receiveBuffer) + " receive buffer, kept buffer",
                    [=] { return CSocketTransfer(size, true, fast); }, 1, 0.6, 3});
    for (int run = 0; run < runs; ++run)
    {
        std::printf("  run %d:", run + 1);
        for (Way& way : ways)
        {
            const TransferResult r = way.transfer();
            std::printf(" %.3f/%d", r.seconds, r.receives);
            if (!r.intact)
                std::printf(" (BROKEN)");
            if (r.intact && r.seconds < way.best.seconds)
                way.best = r;
            way.best.intact = way.best.intact && r.intact;
        }
        std::printf("   (seconds/receives per line)\n");
    }
    const auto rateOf = [&](int line)
    {
        return MiBPerSecond(size, ways[static_cast<std::size_t>(line)].best);
    };
    for (std::size_t line = 0; line < ways.size(); ++line)
    {
        const Way& way = ways[line];
        const double rate = rateOf(static_cast<int>(line));
        std::printf("  %zu %-46s %7.3f s %7.1f MiB/s", line + 1, way.name.c_str(), way.best.seconds, rate);
        if (way.baseline >= 0)
        {
            const double ratio = rateOf(way.baseline) > 0 ? rate / rateOf(way.baseline) : 0.0;
            std::printf("  %.2f of %d", ratio, way.baseline + 1);
            if (way.goal > 0)
                std::printf(" (goal %.2f)", way.goal);
            const std::string& base = ways[static_cast<std::size_t>(way.baseline)].name;
            if (way.oneThread >= 0)
            {
                const double againstOneThread = rateOf(way.oneThread) > 0 ? rate / rateOf(way.oneThread) : 0.0;
                std::printf(", %.2f of %d", againstOneThread, way.oneThread + 1);
                char goal[32] = "";
                if (way.goal > 0)
                    std::snprintf(goal, sizeof goal, " (goal %.2f)", way.goal);
                Summarize(way.goal > 0 ? std::optional<bool>(ratio >= way.goal) : std::nullopt,
                          "throughput, %s: %.2f of %s%s, %.2f of %s", way.name.c_str(), ratio, base.c_str(), goal,
                          againstOneThread, ways[static_cast<std::size_t>(way.oneThread)].name.c_str());
            }
            else
            {
                Summarize(std::nullopt, "throughput, %s: %.2f of %s", way.name.c_str(), ratio, base.c_str());
            }
        }
        std::printf("%s\n", way.best.intact ? "" : "  SOME TRANSFERS BROKE");
    }
}

void Growth()
{
    const int layerSize = LayerReceiveSize();
    LayerOptions fast;
    fast.receiveBuffer = static_cast<std::int32_t>(kMiB);
    std::printf("\nGrowth: the same transfers at growing sizes, best of %d each; the cost per MiB should stay flat\n",
                kGrowthRuns);
    std::printf("  %8s %22s %22s %22s\n", "", "CSocket as described", "CSocket, 1 MiB + kept", "raw, same recv size");
    std::printf("  %8s %11s %10s %11s %10s %11s %10s\n", "size", "ms/MiB", "vs 16 MiB", "ms/MiB", "vs 16 MiB", "ms/MiB",
                "vs 16 MiB");
    const std::function<TransferResult(std::size_t)> ways[] = {
        [](std::size_t size) { return CSocketTransfer(size); },
        [=](std::size_t size) { return CSocketTransfer(size, true, fast); },
        [=](std::size_t size) { return RawTransfer(size, layerSize); },
    };
    double base[3] = {}, last[3] = {};
    for (const std::size_t size : {16u, 64u, 256u})
    {
        std::printf("  %4zu MiB", size);
        bool intact = true;
        for (std::size_t way = 0; way < 3; ++way)
        {
            double best = 1e9;
            for (int run = 0; run < kGrowthRuns; ++run)
            {
                const TransferResult r = ways[way](size);
                intact = intact && r.intact;
                best = std::min(best, r.seconds);
            }
            last[way] = best * 1000 / static_cast<double>(size);
            if (base[way] == 0)
                base[way] = last[way];
            std::printf(" %11.3f %9.2fx", last[way], last[way] / base[way]);
        }
        std::printf("%s\n", intact ? "" : "  BROKEN");
    }
    const char* names[] = {"CSocket as described", "CSocket, 1 MiB receive buffer, kept buffer"};
    for (std::size_t way = 0; way < 2; ++way)
    {
        const double growth = base[way] > 0 ? last[way] / base[way] : 0.0;
        Summarize(growth <= kFlatGrowth,
                  "growth, %s: cost per MiB at 256 MiB %.2f times that at 16 MiB (goal: flat, at most %.2f)",
                  names[way], growth, kFlatGrowth);
    }
}

// ---- latency ------------------------------------------------------------------

// Sends every byte that arrives straight back.
class ByteEcho : public CSocketEvents
{
    void OnDataArrival(CSocket& socket, std::int32_t) override
    {
        TaggedValue data;
        socket.GetData(data);
        socket.SendData(data);
    }
};

class PingClient : public CSocketEvents
{
public:
    explicit PingClient(int trips) : m_Trips(trips) {}
    bool connected = false;
    int done = 0;

    void Ping(CSocket& socket) { socket.SendData(std::uint8_t{42}); }

private:
    void OnConnect(CSocket&) override { connected = true; }
    void OnDataArrival(CSocket& socket, std::int32_t) override
    {
        TaggedValue data;
        socket.GetData(data);
        if (++done < m_Trips)
            Ping(socket);
    }

    int m_Trips;
};

void Latency()
{
    constexpr int trips = 10000;
    std::printf("\nLatency: %d one-byte round trips over loopback\n", trips);

    double layerSeconds = 0;
    {
        Listener listener([] { return std::make_shared<ByteEcho>(); });
        PingClient ping(trips);
        const auto client = CSocket::Create();
        client->Events(&ping);
        client->Connect(kAddress, listener.Port());
        PumpUntil([&] { return ping.connected && !listener.peers.empty(); }, 10s);
        const auto start = Clock::now();
        ping.Ping(*client);
        const bool all = PumpUntil([&] { return ping.done >= trips; }, 300s);
        layerSeconds = Seconds(Clock::now() - start).count();
        if (!all)
            std::printf("  CSocket: only %d round trips in time\n", ping.done);
    }

    double rawSeconds = 0;
    RawPair(
        [&](SOCKET socket)
        {
            char byte;
            for (int i = 0; i < trips && recv(socket, &byte, 1, 0) == 1; ++i)
                send(socket, &byte, 1, 0);
        },
        [&](SOCKET socket)
        {
            char byte = 42;
            const auto start = Clock::now();
            for (int i = 0; i < trips; ++i)
                if (send(socket, &byte, 1, 0) != 1 || recv(socket, &byte, 1, 0) != 1)
                    break;
            rawSeconds = Seconds(Clock::now() - start).count();
        });

    std::printf("  %-34s %8.3f s %9.1f us per round trip\n", "raw blocking sockets, 2 threads", rawSeconds,
                rawSeconds * 1e6 / trips);
    const double ratio = rawSeconds > 0 ? layerSeconds / rawSeconds : 0.0;
    std::printf("  %-34s %8.3f s %9.1f us per round trip   %.2f times raw\n", "CSocket objects", layerSeconds,
                layerSeconds * 1e6 / trips, ratio);
    Summarize(std::nullopt, "ping-pong, CSocket objects: %.2f times the round trip of raw blocking sockets", ratio);
}

// ---- scale --------------------------------------------------------------------

constexpr std::size_t kEchoSize = 1024;
constexpr auto kScaleLimit = 60s; // connections not echoed by then count as unfinished
constexpr double kScaleGoal = 5;  // seconds for 1000 connections started at once with a large backlog

// Sends back what arrives; a new SendData only when the last one has gone,
// since it would replace what is still waiting.
class QueuedEcho : public CSocketEvents
{
    void OnDataArrival(CSocket& socket, std::int32_t) override
    {
        TaggedValue data;
        socket.GetData(data);
        m_Waiting += data.Text();
        SendWaiting(socket);
    }
    void OnSendProgress(CSocket& socket, std::int32_t, std::int32_t remaining) override
    {
        if (remaining == 0)
        {
            m_Sending = false;
            SendWaiting(socket);
        }
    }
    void SendWaiting(CSocket& socket)
    {
        if (m_Sending || m_Waiting.empty())
            return;
        m_Sending = true;
        std::string part;
        part.swap(m_Waiting);
        socket.SendData(part);
    }

    std::string m_Waiting;
    bool m_Sending = false;
};

struct ScaleCount
{
    int echoed = 0;
    int failed = 0;
};

class EchoClient : public CSocketEvents
{
public:
    explicit EchoClient(ScaleCount& count) : m_Count(count) {}
    std::shared_ptr<CSocket> socket = CSocket::Create();

private:
    void OnConnect(CSocket& s) override { s.SendData(std::string_view(Pattern().data(), kEchoSize)); }
    void OnDataArrival(CSocket& s, std::int32_t) override
    {
        TaggedValue data;
        s.GetData(data);
        m_Received += data.Text();
        if (!m_Finished && m_Received.size() >= kEchoSize)
        {
            m_Finished = true;
            if (m_Received == std::string_view(Pattern().data(), kEchoSize))
                ++m_Count.echoed;
            else
                ++m_Count.failed;
        }
    }
    void OnClose(CSocket&) override { Fail(); }
    void OnError(CSocket&, std::int16_t, std::string&, std::int32_t, const std::string&, const std::string&,
                 std::int32_t, bool&) override
    {
        Fail();
    }
    void Fail()
    {
        if (!m_Finished)
        {
            m_Finished = true;
            ++m_Count.failed;
        }
    }

    ScaleCount& m_Count;
    std::string m_Received;
    bool m_Finished = false;
};

struct ScaleResult
{
    double seconds = 0;
    ScaleCount count;
};

// All clients hold their connections until every echo is back. With a
// waiting limit, a connection starts only while fewer than that many wait to
// be accepted.
ScaleResult Scale(int connections, int waitingLimit, int backlog)
{
    ScaleResult result;
    LayerOptions options;
    options.backlog = backlog;
    Listener listener([] { return std::make_shared<QueuedEcho>(); }, options);
    std::vector<std::unique_ptr<EchoClient>> clients;
    clients.reserve(static_cast<std::size_t>(connections));
    const auto start = Clock::now();
    for (int i = 0; i < connections; ++i)
    {
        if (waitingLimit > 0)
            PumpUntil([&] { return i - listener.requests < waitingLimit; }, 30s);
        auto& client = clients.emplace_back(std::make_unique<EchoClient>(result.count));
        client->socket->Events(client.get());
        client->socket->Connect(kAddress, listener.Port());
    }
    PumpUntil([&] { return result.count.echoed + result.count.failed >= connections; }, kScaleLimit);
    result.seconds = Seconds(Clock::now() - start).count();
    return result;
}

void ScaleBenchmark()
{
    std::printf("\nScale: concurrent connections to one listening object, each echoing %zu bytes\n", kEchoSize);
    std::printf("  %-40s %6s %10s %14s %7s %7s %10s\n", "start of the connections", "count", "total", "per connection",
                "echoed", "failed", "unfinished");
    struct Way
    {
        const char* name;
        int waitingLimit;
        int backlog;
    };
    const Way ways[] = {
        {"at most 4 waiting, backlog 5", 4, 5},
        {"all at once, backlog 5", 0, 5},
        {"all at once, backlog SOMAXCONN", 0, SOMAXCONN},
    };
    double paced100 = 0;
    for (const Way& way : ways)
    {
        for (const int connections : {100, 1000})
        {
            const ScaleResult r = Scale(connections, way.waitingLimit, way.backlog);
            const double per = r.seconds * 1000 / connections;
            if (paced100 == 0)
                paced100 = per;
            const int unfinished = connections - r.count.echoed - r.count.failed;
            std::printf("  %-40s %6d %8.3f s %11.3f ms %7d %7d %10d   %.2fx per connection of 100 paced\n", way.name,
                        connections, r.seconds, per, r.count.echoed, r.count.failed, unfinished, per / paced100);
            if (way.waitingLimit == 0 && connections == 1000)
                Summarize(way.backlog == 5
                              ? std::optional<bool>()
                              : std::optional<bool>(r.count.echoed == connections && r.seconds <= kScaleGoal),
                          "scale, 1000 connections %s: %d echoed in %.2f s%s", way.name, r.count.echoed, r.seconds,
                          way.backlog == 5 ? "" : " (goal: all within 5 s)");
            // Let the closes of this run go by before the next one starts.
            PumpUntil([] { return false; }, 200ms);
        }
    }
}
} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data); // for the raw baselines
    std::vector<std::string> chosen(argv + 1, argv + argc);
    const auto wanted = [&](const char* name)
    {
        return chosen.empty() || std::find(chosen.begin(), chosen.end(), name) != chosen.end();
    };
    std::printf("Socket layer benchmarks over loopback (%s)\n", kAddress);
    if (wanted("throughput"))
        Throughput();
    if (wanted("growth"))
        Growth();
    if (wanted("latency"))
        Latency();
    if (wanted("scale"))
        ScaleBenchmark();
    std::printf("\nSummary of this run\n");
    for (const std::string& line : Findings())
        std::printf("%s\n", line.c_str());
    WSACleanup();
    return 0;
}
