// Benchmarks of the socket layer over loopback, each beside its baselines in
// the same run:
//   throughput  256 MiB from one CSocket to another in 1 MiB parts: by
//               default (GetData as a TaggedValue), into a kept buffer, and
//               with a 1 MiB receive buffer; against the line of the same
//               design, raw WSAAsyncSelect on one thread reading as much per
//               FD_READ as the layer (and 1 MiB), and against the machine's
//               limit, raw blocking send/recv between two threads; the ratios
//               are taken round by round
//   growth      the cost per MiB late in a 256 MiB transfer against that of a
//               stretch after start-up
//   latency     10,000 one-byte round trips between two CSocket objects,
//               against the same with raw blocking sockets
//   scale       100 and 1,000 concurrent connections to one listening object,
//               each echoing 1 KiB: started at most 4 waiting for accept, and
//               all at once with the default backlog 5 and with SOMAXCONN;
//               against a raw accept-and-echo loop on one thread; and the calls
//               through the platform table per accepted connection
//   udp         datagrams echoed per second between two UDP CSocket objects,
//               against raw WSAAsyncSelect on one thread; and the calls per
//               datagram
//
// Every goal is printed with its figure and marked met or MISSED; the run ends
// with a summary of them.
//
//   socket_bench [throughput|growth|latency|scale|udp]...   (all when none given)
#include "CSocket.h"

#include "AsioPeer.h"
#include "BenchSupport.h"
#include "MSocketSupport.h"
#include "SocketCalls.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <map>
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

using bench::Summarize;

// What the message loop of the benchmark did: each fetch and each look at an
// empty queue is a round trip to the wineserver under Wine, and so is each
// wait. The notifications of the socket layer are told apart by what they
// carry: Winsock's FD_WRITE (and those the layer posts itself after a send),
// and the marks the layer posts behind the last notifications of a socket it
// closed.
struct LoopCounts
{
    long long fetched = 0;
    long long empty = 0; // looks that found the queue empty
    long long waits = 0;
    long long layerWrites = 0; // FD_WRITE notifications of the layer's window
    long long layerMarks = 0;  // its posted marks behind a closed socket
    long long layerOther = 0;  // its other notifications

    LoopCounts operator-(const LoopCounts& earlier) const
    {
        return {fetched - earlier.fetched,         empty - earlier.empty,           waits - earlier.waits,
                layerWrites - earlier.layerWrites, layerMarks - earlier.layerMarks, layerOther - earlier.layerOther};
    }
};

LoopCounts& LiveLoopCounts()
{
    static LoopCounts counts;
    return counts;
}

void CountMessage(const MSG& message)
{
    LoopCounts& counts = LiveLoopCounts();
    ++counts.fetched;
    // The layer's notifications: registered messages to its window (one of a
    // few numbers, by registration).
    if (message.hwnd == nullptr || message.hwnd != MSocketSupport::MessageWindow() || message.message < 0xC000)
        return;
    const LPARAM event = message.lParam;
    if (event == FD_WRITE)
        ++counts.layerWrites;
    else if ((WSAGETSELECTEVENT(event) & ~0x3F) != 0)
        ++counts.layerMarks; // no event of Winsock's (FD_READ to FD_CLOSE): the layer's own mark
    else
        ++counts.layerOther;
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
            CountMessage(message);
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        else if (++LiveLoopCounts().empty, Clock::now() >= end)
        {
            return false;
        }
        else
        {
            ++LiveLoopCounts().waits;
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
    std::vector<Clock::time_point> marks; // when each whole MiB was in

    void Take(const char* data, std::size_t count)
    {
        Check(data, count);
        if (marks.size() < received / kMiB)
            marks.resize(received / kMiB, Clock::now());
    }

private:
    void Check(const char* data, std::size_t count)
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
    Clock::time_point start;
    std::vector<Clock::time_point> marks; // when each whole MiB was in
};

// The time the receivers of the layer's transfers spent in GetData into their
// kept buffers (the copy out of the receive buffer), summed over all of them.
Clock::duration& GetDataTime()
{
    static Clock::duration time{};
    return time;
}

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
            const auto taking = Clock::now();
            socket.GetData(m_Bytes);
            GetDataTime() += Clock::now() - taking;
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

// How the sender of a layer's transfer starts: once the notifications of the
// connection have been handled (as the raw lines start at their first
// FD_WRITE), or at once after OnConnect, while Winsock's FD_WRITE of the
// connect may still wait in the queue.
enum class FirstPart
{
    Settled,
    AtOnce
};

TransferResult CSocketTransfer(std::size_t mebibytes, bool keptBuffer = false, LayerOptions options = {},
                               FirstPart first = FirstPart::Settled)
{
    Listener listener([=] { return std::make_shared<TakingReceiver>(keptBuffer); }, options);
    PartSender sender(mebibytes);
    const auto client = CSocket::Create();
    client->Events(&sender);
    client->Connect(kAddress, listener.Port());
    if (!PumpUntil([&] { return sender.connected && !listener.peers.empty(); }, 10s))
        return {};
    auto& receiver = static_cast<TakingReceiver&>(*listener.peers.front().events);
    // An FD_WRITE that finds the send buffer empty while a send is under way
    // raises OnSendComplete, also Winsock's own of the connect when it comes
    // after the first part went out whole: the sender would then send its
    // second part before the receiver has read the first, and stay a part
    // ahead for the whole transfer.
    if (first == FirstPart::Settled)
        PumpUntil([] { return false; }, 100ms);

    const auto start = Clock::now();
    sender.SendNext(*client);
    const std::size_t total = mebibytes * kMiB;
    if (!PumpUntil([&] { return receiver.check.received >= total || sender.failed; }, 600s))
        return {};
    return {Seconds(Clock::now() - start).count(), receiver.check.intact && receiver.check.received == total,
            receiver.arrivals, start, receiver.check.marks};
}

// Gives a raw socket the receive buffer that a CSocket with ReceiveBufferSize
// gets (0: the system's).
void GiveReceiveBuffer(SOCKET socket, int socketBuffer)
{
    if (socketBuffer > 0)
        setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&socketBuffer), sizeof socketBuffer);
}

// Raw blocking transfer whose receiving end reads receiveSize bytes per recv.
TransferResult RawTransfer(std::size_t mebibytes, int receiveSize, int socketBuffer = 0)
{
    const std::size_t total = mebibytes * kMiB;
    Clock::time_point start, end;
    StreamCheck check;
    int receives = 0;
    RawPair(
        [&](SOCKET socket)
        {
            GiveReceiveBuffer(socket, socketBuffer);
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
    return {Seconds(end - start).count(), check.intact && check.received == total, receives, start, check.marks};
}

// A message-only window that hands every WSAAsyncSelect notification of the
// raw one-thread baselines to a handler: socket, event, error.
class RawNotifications
{
public:
    static constexpr UINT kMessage = WM_APP + 2;
    using Handler = std::function<void(SOCKET, int, int)>;

    explicit RawNotifications(Handler handler) : m_Handler(std::move(handler))
    {
        static const ATOM windowClass = []
        {
            WNDCLASSW type{};
            type.lpfnWndProc = &Procedure;
            type.hInstance = GetModuleHandleW(nullptr);
            type.lpszClassName = L"SocketBenchRawNotifications";
            return RegisterClassW(&type);
        }();
        m_Window = CreateWindowExW(0, MAKEINTATOM(windowClass), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
        SetWindowLongPtrW(m_Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~RawNotifications() { DestroyWindow(m_Window); }
    RawNotifications(const RawNotifications&) = delete;
    RawNotifications& operator=(const RawNotifications&) = delete;

    bool Select(SOCKET socket, long events) const { return WSAAsyncSelect(socket, m_Window, kMessage, events) == 0; }
    // A notification of the program's own, behind everything that waits.
    void Post(SOCKET socket, long event) const { PostMessageW(m_Window, kMessage, socket, event); }

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        auto* self = reinterpret_cast<RawNotifications*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message != kMessage || self == nullptr)
            return DefWindowProcW(window, message, wParam, lParam);
        self->m_Handler(static_cast<SOCKET>(wParam), WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam));
        return 0;
    }

    Handler m_Handler;
    HWND m_Window = nullptr;
};

// The same transfer as CSocket makes it, on raw Winsock: both ends on this
// thread, non-blocking, driven by WSAAsyncSelect notifications to a window;
// one recv per FD_READ of the size CSocket reads with. It tells the cost of
// the one-thread design apart from the cost of the layer.
class AsyncTransfer
{
public:
    AsyncTransfer(std::size_t mebibytes, int receiveSize, int socketBuffer = 0)
        : m_Total(mebibytes * kMiB), m_Buffer(static_cast<std::size_t>(receiveSize)), m_SocketBuffer(socketBuffer)
    {
    }

    TransferResult Run()
    {
        RawNotifications notifications(
            [this](SOCKET socket, int, int error)
            {
                if (error != 0)
                    m_Failed = true;
                else if (socket == m_Sender)
                    SendMore();
                else
                    ReceiveOnce();
            });
        RawSocket listener;
        sockaddr_in address = Address(0);
        bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        listen(listener.get(), 5);
        address = Address(BoundPort(listener.get()));
        RawSocket sender;
        connect(sender.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        RawSocket receiver(accept(listener.get(), nullptr, nullptr));
        GiveReceiveBuffer(receiver.get(), m_SocketBuffer);
        m_Sender = sender.get();
        m_Receiver = receiver.get();

        const auto start = Clock::now();
        notifications.Select(m_Receiver, FD_READ | FD_CLOSE);
        notifications.Select(m_Sender, FD_WRITE | FD_CLOSE); // FD_WRITE comes at once
        PumpUntil([&] { return m_Check.received >= m_Total || m_Failed; }, 600s);
        const double seconds = Seconds(Clock::now() - start).count();
        return {seconds, m_Check.intact && m_Check.received == m_Total, m_Receives, start, m_Check.marks};
    }

private:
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
    int m_SocketBuffer;
    std::size_t m_Sent = 0;
    SOCKET m_Sender = INVALID_SOCKET;
    SOCKET m_Receiver = INVALID_SOCKET;
    StreamCheck m_Check;
    int m_Receives = 0;
    bool m_Failed = false;
};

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

constexpr double kSameSizeGoal = 0.97; // of the one-thread raw line at the layer's receive size
constexpr double kMebibyteGoal = 0.95; // of the one-thread raw line reading 1 MiB

void Throughput()
{
    constexpr std::size_t size = 256;
    constexpr int runs = 5;
    const int layerSize = LayerReceiveSize();
    LayerOptions fast;
    fast.receiveBuffer = static_cast<std::int32_t>(kMiB);
    const int fastSize = LayerReceiveSize(fast);
    const int mebibyte = static_cast<int>(kMiB);
    std::printf("\nThroughput: %zu MiB over loopback, 1 MiB parts, %d rounds, every line once in each round; ratios "
                "are the median of the ratios of each round\n",
                size, runs);
    std::printf("  CSocket reads %s per receive (SO_RCVBUF of its socket), %s with ReceiveBufferSize %s; the raw "
                "lines read the same, with the same receive buffer\n",
                SizeText(layerSize).c_str(), SizeText(fastSize).c_str(), SizeText(fast.receiveBuffer).c_str());
    struct Way
    {
        std::string name;
        std::function<TransferResult()> transfer;
        int design;  // the one-thread raw line of the same design it is set against, -1 for none
        int limit;   // the two-thread raw line, the machine's limit, -1 for none
        double goal; // the least ratio to the line of its design, 0 for none
        std::vector<double> seconds;
        bool intact = true;
    };
    std::vector<Way> ways;
    ways.push_back({"raw blocking, 2 threads, recv " + SizeText(layerSize),
                    [=] { return RawTransfer(size, layerSize); },
                    -1,
                    -1,
                    0,
                    {},
                    true});
    ways.push_back({"raw blocking, 2 threads, recv 1 MiB",
                    [=] { return RawTransfer(size, mebibyte, mebibyte); },
                    -1,
                    -1,
                    0,
                    {},
                    true});
    ways.push_back({"raw WSAAsyncSelect, 1 thread, recv " + SizeText(layerSize),
                    [=] { return AsyncTransfer(size, layerSize).Run(); },
                    -1,
                    0,
                    0,
                    {},
                    true});
    ways.push_back({"raw WSAAsyncSelect, 1 thread, recv 1 MiB",
                    [=] { return AsyncTransfer(size, mebibyte, mebibyte).Run(); },
                    -1,
                    1,
                    0,
                    {},
                    true});
    ways.push_back({"CSocket, GetData as a TaggedValue", [=] { return CSocketTransfer(size); }, 2, 0, 0, {}, true});
    ways.push_back({"CSocket, GetData into a kept buffer",
                    [=] { return CSocketTransfer(size, true); },
                    2,
                    0,
                    kSameSizeGoal,
                    {},
                    true});
    ways.push_back({"CSocket, " + SizeText(fast.receiveBuffer) + " receive buffer, kept buffer",
                    [=] { return CSocketTransfer(size, true, fast); },
                    3,
                    1,
                    kMebibyteGoal,
                    {},
                    true});
    for (int run = 0; run < runs; ++run)
    {
        std::printf("  round %d:", run + 1);
        for (Way& way : ways)
        {
            const TransferResult r = way.transfer();
            std::printf(" %.3f/%d", r.seconds, r.receives);
            if (!r.intact)
                std::printf(" (BROKEN)");
            way.seconds.push_back(r.intact ? r.seconds : 0.0);
            way.intact = way.intact && r.intact;
        }
        std::printf("   (seconds/receives per line)\n");
    }
    // The ratio of the rates of two lines in each round (the inverse ratio of their
    // times), and its median over the rounds.
    const auto medianRatio = [&](const Way& way, int base)
    {
        std::vector<double> ratios;
        const Way& other = ways[static_cast<std::size_t>(base)];
        for (std::size_t run = 0; run < way.seconds.size(); ++run)
            ratios.push_back(way.seconds[run] > 0 ? other.seconds[run] / way.seconds[run] : 0.0);
        return bench::Median(ratios);
    };
    for (std::size_t line = 0; line < ways.size(); ++line)
    {
        const Way& way = ways[line];
        const double seconds = bench::Median(way.seconds);
        std::printf("  %zu %-46s median %7.3f s %7.1f MiB/s", line + 1, way.name.c_str(), seconds,
                    seconds > 0 ? static_cast<double>(size) / seconds : 0.0);
        if (way.limit >= 0)
            std::printf("  %.2f of %d (the limit)", medianRatio(way, way.limit), way.limit + 1);
        std::printf("%s\n", way.intact ? "" : "  SOME TRANSFERS BROKE");
    }
    for (const Way& way : ways)
    {
        if (way.design < 0)
            continue;
        const Way& design = ways[static_cast<std::size_t>(way.design)];
        const Way& limit = ways[static_cast<std::size_t>(way.limit)];
        const double ratio = medianRatio(way, way.design);
        char goal[48] = "";
        if (way.goal > 0)
            std::snprintf(goal, sizeof goal, " (goal: at least %.2f)", way.goal);
        Summarize(way.goal > 0 ? std::optional<bool>(way.intact && ratio >= way.goal) : std::nullopt,
                  "throughput, %s: %.3f of %s%s; %.2f of %s (the limit)", way.name.c_str(), ratio, design.name.c_str(),
                  goal, medianRatio(way, way.limit), limit.name.c_str());
    }
}

// The cost per MiB of the stretch [from, to) of a transfer, in milliseconds.
double StretchCost(const TransferResult& r, std::size_t from, std::size_t to)
{
    if (!r.intact || r.marks.size() < to || from >= to)
        return 0.0;
    const Clock::time_point begin = from == 0 ? r.start : r.marks[from - 1];
    return Seconds(r.marks[to - 1] - begin).count() * 1000 / static_cast<double>(to - from);
}

void Growth()
{
    constexpr std::size_t size = 256;
    // The reference is a stretch after start-up (connection, first parts, buffers
    // reaching their size); the growth is the cost per MiB of the last stretch against it.
    constexpr std::size_t referenceFrom = 16, referenceTo = 80, lateFrom = 192, lateTo = 256;
    const int layerSize = LayerReceiveSize();
    LayerOptions fast;
    fast.receiveBuffer = static_cast<std::int32_t>(kMiB);
    const int mebibyte = static_cast<int>(kMiB);
    std::printf("\nGrowth: %zu MiB transfers, %d rounds; cost per MiB of the start-up (MiB 0-%zu), of the first "
                "stretch after it (MiB %zu-%zu) and of the last (MiB %zu-%zu), and the last against the first (median "
                "of the rounds); it should stay flat\n",
                size, kGrowthRuns, referenceFrom, referenceFrom, referenceTo, lateFrom, lateTo);
    struct Way
    {
        const char* name;
        std::function<TransferResult()> transfer;
        bool goal;
        std::vector<double> startUp, reference, late, growth;
    };
    Way ways[] = {
        {"CSocket, TaggedValue", [] { return CSocketTransfer(size); }, true, {}, {}, {}, {}},
        {"CSocket, 1 MiB receive buffer, kept buffer",
         [=] { return CSocketTransfer(size, true, fast); },
         true,
         {},
         {},
         {},
         {}},
        {"raw WSAAsyncSelect, 1 thread, same recv size",
         [=] { return AsyncTransfer(size, layerSize).Run(); },
         false,
         {},
         {},
         {},
         {}},
        {"raw WSAAsyncSelect, 1 thread, recv 1 MiB",
         [=] { return AsyncTransfer(size, mebibyte, mebibyte).Run(); },
         false,
         {},
         {},
         {},
         {}},
    };
    for (int run = 0; run < kGrowthRuns; ++run)
    {
        for (Way& way : ways)
        {
            const TransferResult r = way.transfer();
            way.startUp.push_back(StretchCost(r, 0, referenceFrom));
            const double reference = StretchCost(r, referenceFrom, referenceTo);
            const double late = StretchCost(r, lateFrom, lateTo);
            way.reference.push_back(reference);
            way.late.push_back(late);
            way.growth.push_back(reference > 0 ? late / reference : 0.0);
        }
    }
    std::printf("  %-46s %14s %12s %12s %8s\n", "", "ms/MiB start-up", "ms/MiB first", "ms/MiB last", "growth");
    for (const Way& way : ways)
    {
        const double growth = bench::Median(way.growth);
        std::printf("  %-46s %14.3f %12.3f %12.3f %7.2fx\n", way.name, bench::Median(way.startUp),
                    bench::Median(way.reference), bench::Median(way.late), growth);
    }
    for (const Way& way : ways)
    {
        if (!way.goal)
            continue;
        const double growth = bench::Median(way.growth);
        Summarize(growth > 0 && growth <= kFlatGrowth,
                  "growth, %s: cost per MiB of MiB %zu-%zu %.2f times that of MiB %zu-%zu (goal: flat, at most %.2f)",
                  way.name, lateFrom, lateTo, growth, referenceFrom, referenceTo, kFlatGrowth);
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

// One-byte round trips between two CSocket objects; the seconds of all, 0
// when not all came back in time.
double LayerPingPong(int trips)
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
    const double seconds = Seconds(Clock::now() - start).count();
    if (!all)
        std::printf("  CSocket: only %d round trips in time\n", ping.done);
    return all ? seconds : 0.0;
}

// The same on raw Winsock on one thread: both ends non-blocking, driven by
// WSAAsyncSelect (FD_READ); each end answers at FD_READ with recv and send.
double RawPingPong(int trips)
{
    RawSocket listener;
    sockaddr_in address = Address(0);
    bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    listen(listener.get(), 5);
    address = Address(BoundPort(listener.get()));
    RawSocket client;
    connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    RawSocket server(accept(listener.get(), nullptr, nullptr));
    int done = 0;
    bool failed = false;
    const char ping = 42;
    RawNotifications notifications(
        [&](SOCKET socket, int event, int error)
        {
            if (error != 0 || event != FD_READ)
                return;
            char byte = 0;
            if (recv(socket, &byte, 1, 0) != 1)
                return;
            if (socket == server.get())
                send(socket, &byte, 1, 0);
            else if (byte != ping)
                failed = true;
            else if (++done < trips)
                send(socket, &ping, 1, 0);
        });
    notifications.Select(server.get(), FD_READ | FD_CLOSE);
    notifications.Select(client.get(), FD_READ | FD_CLOSE);
    const auto start = Clock::now();
    send(client.get(), &ping, 1, 0);
    const bool all = PumpUntil([&] { return done >= trips || failed; }, 300s);
    const double seconds = Seconds(Clock::now() - start).count();
    return all && !failed ? seconds : 0.0;
}

void Latency()
{
    constexpr int trips = 10000;
    std::printf("\nLatency: %d one-byte round trips over loopback\n", trips);

    const double layerSeconds = LayerPingPong(trips);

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

// Sends back what arrives; a new SendData only when the last one has gone,
// so that each echo is one send with one OnSendComplete.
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

// The raw accept-and-echo loop on one thread, as the layer's scale run does it:
// a listener that accepts at FD_ACCEPT and echoes at FD_READ, and the clients,
// non-blocking, that send 1 KiB at FD_CONNECT and check the echo; all held
// open until every echo is back. With design, it also does what the layer's
// design fixes and nothing more: every socket selected for all five events
// (so FD_WRITE comes too), an FD_WRITE posted after every send that went out
// whole (it brings OnSendComplete), and the local end read at FD_CONNECT.
ScaleResult RawScale(int connections, int backlog, bool design = false)
{
    constexpr long kAllEvents = FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
    ScaleResult result;
    struct Client
    {
        std::string received;
        bool finished = false;
    };
    std::map<SOCKET, Client> clients;
    std::vector<SOCKET> accepted;
    SOCKET listener = INVALID_SOCKET;
    const RawNotifications* selector = nullptr;
    char buffer[4096];
    const auto sendAll = [&](SOCKET socket, const char* data, int length)
    {
        if (send(socket, data, length, 0) == length && design)
            selector->Post(socket, FD_WRITE);
    };
    const auto finish = [&](Client& client, bool echoed)
    {
        if (client.finished)
            return;
        client.finished = true;
        ++(echoed ? result.count.echoed : result.count.failed);
    };
    RawNotifications notifications(
        [&](SOCKET socket, int event, int error)
        {
            if (socket == listener)
            {
                const SOCKET peer = accept(listener, nullptr, nullptr);
                if (peer != INVALID_SOCKET)
                {
                    accepted.push_back(peer);
                    selector->Select(peer, design ? kAllEvents : FD_READ | FD_CLOSE);
                }
                return;
            }
            const auto client = clients.find(socket);
            if (client == clients.end())
            {
                // An accepted end: echo what arrives (1 KiB fits the send buffer).
                if (event == FD_READ)
                {
                    const int n = recv(socket, buffer, sizeof buffer, 0);
                    if (n > 0)
                        sendAll(socket, buffer, n);
                }
                return;
            }
            if (error != 0 || event == FD_CLOSE)
                finish(client->second, false);
            else if (event == FD_CONNECT)
            {
                if (design)
                {
                    sockaddr_in local{};
                    int length = sizeof local;
                    getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length);
                }
                sendAll(socket, Pattern().data(), static_cast<int>(kEchoSize));
            }
            else if (event == FD_READ)
            {
                const int n = recv(socket, buffer, sizeof buffer, 0);
                if (n > 0)
                    client->second.received.append(buffer, static_cast<std::size_t>(n));
                if (client->second.received.size() >= kEchoSize)
                    finish(client->second, client->second.received == std::string_view(Pattern().data(), kEchoSize));
            }
        });
    selector = &notifications;
    RawSocket listening;
    listener = listening.get();
    sockaddr_in address = Address(0);
    bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    listen(listener, backlog);
    notifications.Select(listener, design ? kAllEvents : FD_ACCEPT | FD_READ | FD_CLOSE);
    address = Address(BoundPort(listener));
    const auto start = Clock::now();
    for (int i = 0; i < connections; ++i)
    {
        const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        clients[socket];
        notifications.Select(socket, design ? kAllEvents : FD_CONNECT | FD_READ | FD_CLOSE);
        if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
            WSAGetLastError() != WSAEWOULDBLOCK)
            finish(clients[socket], false);
    }
    PumpUntil([&] { return result.count.echoed + result.count.failed >= connections; }, kScaleLimit);
    result.seconds = Seconds(Clock::now() - start).count();
    for (const auto& [socket, client] : clients)
        closesocket(socket);
    for (const SOCKET socket : accepted)
        closesocket(socket);
    return result;
}

// Half of the 14 calls per accepted connection that this count found before the
// calls whose values nobody read were taken out.
constexpr double kCallsPerAcceptedAim = 7.0;

// The calls through the layer's platform table per connection that a listening
// CSocket accepts into a new object, echoes 1 KiB on and sees closed. The
// clients are raw blocking sockets on a thread of their own, so that every call
// counted is the server's.
void CallsPerAcceptedConnection(int connections)
{
    Listener listener([] { return std::make_shared<QueuedEcho>(); });
    const int port = listener.Port();
    const bench::CallCounts before = bench::LiveCallCounts();
    int done = 0;
    std::atomic<int> echoed{0};
    std::thread clients(
        [&]
        {
            for (int i = 0; i < connections; ++i)
            {
                RawSocket socket;
                const sockaddr_in address = Address(port);
                char reply[kEchoSize];
                std::size_t have = 0;
                if (connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                    send(socket.get(), Pattern().data(), static_cast<int>(kEchoSize), 0) == static_cast<int>(kEchoSize))
                {
                    while (have < kEchoSize)
                    {
                        const int n = recv(socket.get(), reply + have, static_cast<int>(kEchoSize - have), 0);
                        if (n <= 0)
                            break;
                        have += static_cast<std::size_t>(n);
                    }
                }
                if (have == kEchoSize)
                    ++echoed;
            }
        });
    // Until every connection has been accepted and its close has been seen.
    const auto closed = [&]
    {
        int count = 0;
        for (const auto& peer : listener.peers)
            count += peer.socket->State() == StateClosed ? 1 : 0;
        return count;
    };
    PumpUntil([&] { return listener.requests >= connections && closed() >= connections; }, 60s);
    clients.join();
    done = closed();
    const bench::CallCounts calls = bench::LiveCallCounts() - before;
    std::printf("  platform calls per accepted connection (accept, 1 KiB echoed, closed by the peer; %d of %d "
                "echoed): %.2f\n    (%s)\n",
                echoed.load(), connections, static_cast<double>(calls.Total()) / connections,
                bench::CallsText(calls, connections).c_str());
    const double perConnection = static_cast<double>(calls.Total()) / connections;
    Summarize(done == connections && perConnection <= kCallsPerAcceptedAim,
              "calls: %.2f platform calls per accepted connection, %d accepted and closed (aim: at most %.1f, half "
              "of the %.0f counted before the avoidable calls were taken out) (%s)",
              perConnection, done, kCallsPerAcceptedAim, 2 * kCallsPerAcceptedAim,
              bench::CallsText(calls, connections).c_str());
}

constexpr double kScaleAgainstRaw = 1.5; // the most time of 1000 at once against the raw loop

void ScaleBenchmark()
{
    std::printf("\nScale: concurrent connections to one listening object, each echoing %zu bytes\n", kEchoSize);
    std::printf("  %-40s %6s %10s %14s %7s %7s %10s\n", "start of the connections", "count", "total", "per connection",
                "echoed", "failed", "unfinished");
    enum class Kind
    {
        Layer,
        Raw,
        RawDesign,
    };
    struct Way
    {
        const char* name;
        int waitingLimit;
        int backlog;
        Kind kind;
    };
    const Way ways[] = {
        {"at most 4 waiting, backlog 5", 4, 5, Kind::Layer},
        {"all at once, backlog 5", 0, 5, Kind::Layer},
        {"all at once, backlog SOMAXCONN", 0, SOMAXCONN, Kind::Layer},
        {"raw 1 thread, all at once, SOMAXCONN", 0, SOMAXCONN, Kind::Raw},
        {"raw 1 thread + the design, SOMAXCONN", 0, SOMAXCONN, Kind::RawDesign},
    };
    double paced100 = 0;
    for (const Way& way : ways)
    {
        for (const int connections : {100, 1000})
        {
            const ScaleResult r = way.kind == Kind::Layer
                                      ? Scale(connections, way.waitingLimit, way.backlog)
                                      : RawScale(connections, way.backlog, way.kind == Kind::RawDesign);
            const double per = r.seconds * 1000 / connections;
            if (paced100 == 0)
                paced100 = per;
            const int unfinished = connections - r.count.echoed - r.count.failed;
            std::printf("  %-40s %6d %8.3f s %11.3f ms %7d %7d %10d   %.2fx per connection of 100 paced\n", way.name,
                        connections, r.seconds, per, r.count.echoed, r.count.failed, unfinished, per / paced100);
            if (way.waitingLimit == 0 && connections == 1000 && way.backlog == 5)
                Summarize(std::nullopt, "scale, 1000 connections %s: %d echoed in %.2f s", way.name, r.count.echoed,
                          r.seconds);
            // Let the closes of this run go by before the next one starts.
            PumpUntil([] { return false; }, 200ms);
        }
    }

    // The goal's figure: the layer and the raw loop in turns, the ratio of each round.
    constexpr int rounds = 3;
    std::printf("  1000 at once with SOMAXCONN, %d rounds in turns (CSocket / raw loop / raw loop + the design):",
                rounds);
    std::vector<double> ratios;
    std::vector<double> designRatios;
    bool allEchoed = true;
    for (int round = 0; round < rounds; ++round)
    {
        const ScaleResult layer = Scale(1000, 0, SOMAXCONN);
        PumpUntil([] { return false; }, 200ms);
        const ScaleResult raw = RawScale(1000, SOMAXCONN);
        PumpUntil([] { return false; }, 200ms);
        const ScaleResult design = RawScale(1000, SOMAXCONN, true);
        PumpUntil([] { return false; }, 200ms);
        allEchoed = allEchoed && layer.count.echoed == 1000 && raw.count.echoed == 1000;
        ratios.push_back(bench::Ratio(layer.seconds, raw.seconds));
        designRatios.push_back(bench::Ratio(layer.seconds, design.seconds));
        std::printf(" %.2f/%.2f/%.2f s", layer.seconds, raw.seconds, design.seconds);
    }
    std::printf("\n");
    const double ratio = bench::Median(ratios);
    Summarize(allEchoed && ratio <= kScaleAgainstRaw,
              "scale, 1000 connections all at once, backlog SOMAXCONN: all echoed %s, %.2f times the time of the raw "
              "one-thread accept-and-echo loop, median of %d rounds (goal: at most %.2f); %.2f times the raw loop that "
              "also does what the design fixes",
              allEchoed ? "yes" : "NO", ratio, rounds, kScaleAgainstRaw, bench::Median(designRatios));
    CallsPerAcceptedConnection(200);
}

// ---- udp ------------------------------------------------------------------------

constexpr int kDatagrams = 5000;
constexpr std::size_t kDatagramSize = 512;
constexpr int kInFlight = 8; // datagrams on their way at a time
constexpr double kUdpGoal = 0.9;

struct UdpResult
{
    double seconds = 0;
    int echoed = 0;
    int broken = 0;

    double PerSecond() const { return seconds > 0 ? echoed / seconds : 0.0; }
};

// Keeps kInFlight datagrams on their way: one more for every echo, until
// kDatagrams are sent; ends when all are back or none came for a while (lost).
class UdpPace
{
public:
    explicit UdpPace(std::size_t size = kDatagramSize, int datagrams = kDatagrams)
        : m_Size(size), m_Datagrams(datagrams)
    {
    }
    std::size_t Size() const { return m_Size; }

    template <class Send>
    void Start(Send send)
    {
        while (m_Sent < kInFlight)
            SendOne(send);
    }
    template <class Send>
    void Echoed(std::string_view datagram, Send send)
    {
        ++(datagram == std::string_view(Pattern().data(), m_Size) ? result.echoed : result.broken);
        m_Last = Clock::now();
        if (m_Sent < m_Datagrams)
            SendOne(send);
    }
    bool Done() const { return result.echoed + result.broken >= m_Datagrams || Clock::now() - m_Last > 1s; }

    UdpResult result;

private:
    template <class Send>
    void SendOne(Send send)
    {
        ++m_Sent;
        send();
    }

    std::size_t m_Size;
    int m_Datagrams;
    int m_Sent = 0;
    Clock::time_point m_Last = Clock::now();
};

// Sends every datagram back to its sender.
class DatagramEcho : public CSocketEvents
{
public:
    int datagrams = 0;

private:
    void OnDataArrival(CSocket& socket, std::int32_t) override
    {
        ++datagrams;
        m_Datagram.clear();
        socket.GetData(m_Datagram);
        socket.SendData(std::string_view(m_Datagram));
    }

    std::string m_Datagram;
};

class DatagramClient : public CSocketEvents
{
public:
    UdpPace pace;
    std::shared_ptr<CSocket> socket = CSocket::Create();

    void Send() { socket->SendData(std::string_view(Pattern().data(), pace.Size())); }

private:
    void OnDataArrival(CSocket& s, std::int32_t) override
    {
        m_Datagram.clear();
        s.GetData(m_Datagram);
        pace.Echoed(m_Datagram, [this] { Send(); });
    }

    std::string m_Datagram;
};

std::shared_ptr<CSocket> UdpSocket(CSocketEvents* events)
{
    auto socket = CSocket::Create();
    socket->Events(events);
    socket->Protocol(ProtocolUdp);
    socket->Bind(0, kAddress);
    return socket;
}

UdpResult LayerUdp(std::size_t size = kDatagramSize, int datagrams = kDatagrams)
{
    DatagramEcho echo;
    const auto server = UdpSocket(&echo);
    DatagramClient client;
    client.pace = UdpPace(size, datagrams);
    client.socket = UdpSocket(&client);
    client.socket->RemoteHost(kAddress);
    client.socket->RemotePort(BoundPort(server->SocketHandle()));
    const auto start = Clock::now();
    client.pace.Start([&] { client.Send(); });
    PumpUntil([&] { return client.pace.Done(); }, 120s);
    client.pace.result.seconds = Seconds(Clock::now() - start).count();
    return client.pace.result;
}

// The same exchange on raw Winsock: both UDP sockets on this thread,
// non-blocking, recvfrom at every FD_READ and sendto back. With
// postCompletion every sendto also posts an FD_WRITE to the window, as the
// layer must to raise OnSendComplete from the message loop: the floor of
// what the layer's design fixes.
UdpResult RawUdp(bool postCompletion, std::size_t size = kDatagramSize, int datagrams = kDatagrams)
{
    RawSocket server(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    RawSocket client(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    sockaddr_in address = Address(0);
    bind(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    bind(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const sockaddr_in serverAddress = Address(BoundPort(server.get()));
    UdpPace pace(size, datagrams);
    char buffer[65536];
    const RawNotifications* window = nullptr;
    const auto completed = [&](SOCKET socket)
    {
        if (postCompletion)
            window->Post(socket, FD_WRITE);
    };
    const auto send = [&]
    {
        sendto(client.get(), Pattern().data(), static_cast<int>(size), 0,
               reinterpret_cast<const sockaddr*>(&serverAddress), sizeof serverAddress);
        completed(client.get());
    };
    RawNotifications notifications(
        [&](SOCKET socket, int event, int)
        {
            if (event != FD_READ)
                return;
            sockaddr_in from{};
            int length = sizeof from;
            const int n = recvfrom(socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0)
                return;
            if (socket == server.get())
            {
                sendto(socket, buffer, n, 0, reinterpret_cast<const sockaddr*>(&from), length);
                completed(socket);
            }
            else
                pace.Echoed(std::string_view(buffer, static_cast<std::size_t>(n)), send);
        });
    window = &notifications;
    notifications.Select(server.get(), FD_READ);
    notifications.Select(client.get(), FD_READ);
    const auto start = Clock::now();
    pace.Start(send);
    PumpUntil([&] { return pace.Done(); }, 120s);
    pace.result.seconds = Seconds(Clock::now() - start).count();
    return pace.result;
}

// The calls through the layer's platform table per datagram that a UDP CSocket
// receives and answers; the peer is a raw blocking socket on a thread of its own.
void CallsPerDatagram(int datagrams)
{
    DatagramEcho echo;
    const auto server = UdpSocket(&echo);
    const int port = BoundPort(server->SocketHandle());
    const bench::CallCounts before = bench::LiveCallCounts();
    std::atomic<int> answered{0};
    std::atomic<bool> finished{false};
    std::thread peer(
        [&]
        {
            RawSocket socket(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
            const DWORD timeout = 2000;
            setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
            const sockaddr_in address = Address(port);
            char reply[kDatagramSize];
            for (int i = 0; i < datagrams; ++i)
            {
                sendto(socket.get(), Pattern().data(), static_cast<int>(kDatagramSize), 0,
                       reinterpret_cast<const sockaddr*>(&address), sizeof address);
                if (recv(socket.get(), reply, sizeof reply, 0) == static_cast<int>(kDatagramSize))
                    ++answered;
            }
            finished = true;
        });
    PumpUntil([&] { return finished.load(); }, 120s);
    peer.join();
    const bench::CallCounts calls = bench::LiveCallCounts() - before;
    const int received = echo.datagrams;
    std::printf("  platform calls per datagram received and answered (%d of %d answered): %.2f\n    (%s)\n",
                answered.load(), datagrams, static_cast<double>(calls.Total()) / std::max(received, 1),
                bench::CallsText(calls, std::max(received, 1)).c_str());
    Summarize(std::nullopt, "calls: %.2f platform calls per datagram received and answered (%s)",
              static_cast<double>(calls.Total()) / std::max(received, 1),
              bench::CallsText(calls, std::max(received, 1)).c_str());
}

void UdpBenchmark()
{
    constexpr int rounds = 5;
    std::printf("\nUDP echo: %d datagrams of %zu bytes, %d on their way at a time, between two objects on one "
                "thread; %d rounds in turns, the ratio is the median of the rounds'\n",
                kDatagrams, kDatagramSize, kInFlight, rounds);
    std::printf("  raw: recvfrom and sendto; raw+post: each sendto also posts the FD_WRITE that brings OnSendComplete "
                "(what the layer's design fixes)\n");
    std::vector<double> ratios;
    std::vector<double> designRatios;
    bool complete = true;
    for (int round = 0; round < rounds; ++round)
    {
        const UdpResult raw = RawUdp(false);
        const UdpResult design = RawUdp(true);
        const UdpResult layer = LayerUdp();
        std::printf("  round %d: raw %8.0f/s, raw+post %8.0f/s, CSocket %8.0f/s (echoed %d/%d/%d, broken %d/%d/%d)   "
                    "%.3f of raw, %.3f of raw+post\n",
                    round + 1, raw.PerSecond(), design.PerSecond(), layer.PerSecond(), raw.echoed, design.echoed,
                    layer.echoed, raw.broken, design.broken, layer.broken,
                    bench::Ratio(layer.PerSecond(), raw.PerSecond()),
                    bench::Ratio(layer.PerSecond(), design.PerSecond()));
        ratios.push_back(bench::Ratio(layer.PerSecond(), raw.PerSecond()));
        designRatios.push_back(bench::Ratio(layer.PerSecond(), design.PerSecond()));
        complete = complete && layer.broken == 0 && raw.broken == 0 && design.broken == 0;
    }
    const double ratio = bench::Median(ratios);
    Summarize(complete && ratio >= kUdpGoal,
              "udp echo, CSocket: %.3f of the datagrams per second of raw WSAAsyncSelect on one thread (goal: at least "
              "%.2f); %.3f of raw with the completion notification posted",
              ratio, kUdpGoal, bench::Median(designRatios));
    CallsPerDatagram(1000);
}

// ---- against Asio -----------------------------------------------------------------

// Receives of the layer that returned 0: the stream had ended.
long long& EndedReceives()
{
    static long long count = 0;
    return count;
}

decltype(SocketPlatform::recv) g_NextRecv = nullptr;

int WINAPI CountingRecv(SOCKET socket, char* buffer, int length, int flags)
{
    const int received = g_NextRecv(socket, buffer, length, flags);
    EndedReceives() += received == 0 ? 1 : 0;
    return received;
}

// The notifications the layer posts to itself: FD_WRITE after a whole send,
// and the marks behind closed sockets (anything else it posts).
struct Posts
{
    long long writes = 0;
    long long marks = 0;
};

Posts& LivePosts()
{
    static Posts posts;
    return posts;
}

decltype(SocketPlatform::PostMessageA) g_NextPost = nullptr;

BOOL WINAPI CountingPost(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    ++(lParam == FD_WRITE ? LivePosts().writes : LivePosts().marks);
    return g_NextPost(window, message, wParam, lParam);
}

// Counts the receives through the layer's table that return 0, and what it posts
// to itself, from now on.
void CountEndedReceives(SocketPlatform& table)
{
    if (g_NextRecv != nullptr)
        return;
    g_NextRecv = table.recv;
    table.recv = &CountingRecv;
    g_NextPost = table.PostMessageA;
    table.PostMessageA = &CountingPost;
}

// What one line of a workload cost in its rounds: the platform calls of the layer
// (counting thunks), the message loop's fetches, empty looks and waits, and the
// layer's receives that found the stream ended.
struct LineCost
{
    bench::CallCounts calls;
    LoopCounts loop;
    long long ended = 0;
    Posts posts;
    Clock::duration getData{};
    double units = 0;
};

template <class Run>
double Measured(LineCost& cost, double units, Run run)
{
    const bench::CallCounts calls = bench::LiveCallCounts();
    const LoopCounts loop = LiveLoopCounts();
    const long long ended = EndedReceives();
    const Posts posts = LivePosts();
    const Clock::duration getData = GetDataTime();
    const double seconds = run();
    cost.getData += GetDataTime() - getData;
    cost.posts.writes += LivePosts().writes - posts.writes;
    cost.posts.marks += LivePosts().marks - posts.marks;
    for (const auto& [name, count] : (bench::LiveCallCounts() - calls).byName)
        cost.calls.byName[name] += count;
    const LoopCounts more = LiveLoopCounts() - loop;
    cost.loop.fetched += more.fetched;
    cost.loop.empty += more.empty;
    cost.loop.waits += more.waits;
    cost.loop.layerWrites += more.layerWrites;
    cost.loop.layerMarks += more.layerMarks;
    cost.loop.layerOther += more.layerOther;
    cost.ended += EndedReceives() - ended;
    cost.units += units;
    return seconds;
}

// The calls of the platform table that stay in the process (no request).
bool InProcess(const std::string& name)
{
    return name == "WSAGetLastError" || name.rfind("Global", 0) == 0;
}

long long Requests(const bench::CallCounts& calls)
{
    long long total = 0;
    for (const auto& [name, count] : calls.byName)
        total += InProcess(name) ? 0 : count;
    return total;
}

std::string LoopText(const LoopCounts& loop, double units)
{
    char text[160];
    std::snprintf(text, sizeof text, "fetched %.2f, empty looks %.2f, waits %.2f", loop.fetched / units,
                  loop.empty / units, loop.waits / units);
    return text;
}

struct PeerLine
{
    PeerLine(std::string lineName, std::function<double()> lineRun) : name(std::move(lineName)), run(std::move(lineRun))
    {
    }
    std::string name;
    std::function<double()> run; // seconds, 0 for a failed run
    std::vector<double> seconds;
    LineCost cost;
};

struct PeerWorkload
{
    std::string name;
    const char* unit;
    double units;                 // per run
    double goal;                  // least layer/Asio
    std::vector<PeerLine> lines;  // the layer (first), more of the layer, the raw one-thread line, Asio (last)
    std::function<void()> settle; // after each run, or empty
};

// The ratio of the rates of two lines in each round (the inverse ratio of their
// times), and its median over the rounds; 0 when a round failed.
double MedianRateRatio(const PeerLine& line, const PeerLine& base)
{
    std::vector<double> ratios;
    for (std::size_t round = 0; round < line.seconds.size(); ++round)
        ratios.push_back(line.seconds[round] > 0 && base.seconds[round] > 0 ? base.seconds[round] / line.seconds[round]
                                                                            : 0.0);
    return bench::Median(ratios);
}

std::string RoundRatiosText(const PeerLine& line, const PeerLine& base)
{
    std::string text;
    char piece[24];
    for (std::size_t round = 0; round < line.seconds.size(); ++round)
    {
        std::snprintf(piece, sizeof piece, "%s%.2f", text.empty() ? "" : " ",
                      line.seconds[round] > 0 ? base.seconds[round] / line.seconds[round] : 0.0);
        text += piece;
    }
    return text;
}

// For a goal missed: what the steps that the layer's design fixes cost per unit in
// this workload, counted in the layer's own rounds.
void PrintDesignSteps(const PeerWorkload& workload, bool bulk)
{
    const LineCost& cost = workload.lines.front().cost;
    const double units = cost.units > 0 ? cost.units : 1;
    // A posted notification costs its post and its fetch; one posted to a window
    // that goes before the loop fetches it costs the post alone.
    const double posted = static_cast<double>(cost.posts.writes);
    const double fetchedPosts = std::min(posted, static_cast<double>(cost.loop.layerWrites));
    const double winsockWrites = static_cast<double>(cost.loop.layerWrites) - fetchedPosts;
    const double marks = static_cast<double>(cost.posts.marks + cost.loop.layerMarks);
    // The bulk lines: the layer's time per MiB and its rate against the raw
    // one-thread line, and of its time the copy at GetData (timed around it in the
    // layer's rounds).
    const PeerLine& layer = workload.lines.front();
    const PeerLine& raw = workload.lines[workload.lines.size() - 2];
    char copies[320];
    std::snprintf(copies, sizeof copies,
                  " and its copies: every byte once at GetData (into the kept buffer %.0f us per MiB of the layer's "
                  "%.0f; the layer at %.2f of the raw one-thread line's rate), and the rest of each part that send "
                  "did not take at once",
                  Seconds(cost.getData).count() * 1e6 / units, bench::Median(layer.seconds) * 1e6 / workload.units,
                  MedianRateRatio(layer, raw));
    char text[1024];
    std::snprintf(text, sizeof text,
                  "          what the layer's design costs there, per %s: FD_WRITE posted after each whole send "
                  "(OnSendComplete) %.2f requests (posts and their fetches); Winsock's FD_WRITE fetched (all five "
                  "events selected) %.2f; marks behind closed sockets %.2f requests; receives that found the stream "
                  "ended %.2f; the rest is the layer's other calls%s",
                  workload.unit, (posted + fetchedPosts) / units, winsockWrites / units, marks / units,
                  static_cast<double>(cost.ended) / units, bulk ? copies : "");
    std::printf("%s\n", text);
    bench::Findings().push_back(text);
}

// The workloads of the comparison, each with its lines: the layer first, the raw
// one-thread line next to last, Asio last.
std::vector<PeerWorkload> PeerWorkloads(std::size_t bulk, int connections, int datagrams, int trips)
{
    constexpr std::size_t datagram = 64;
    const int layerSize = LayerReceiveSize();
    LayerOptions fast;
    fast.receiveBuffer = static_cast<std::int32_t>(kMiB);
    const int mebibyte = static_cast<int>(kMiB);
    const auto asioBulk = [bulk](int readSize, int socketBuffer)
    {
        StreamCheck check;
        const asio_peer::BulkResult r = asio_peer::Bulk(
            kAddress, std::string_view(Pattern().data(), kMiB), bulk, static_cast<std::size_t>(readSize), socketBuffer,
            [&](const char* data, std::size_t count) { check.Take(data, count); });
        return !r.failed && check.intact && check.received == bulk * kMiB ? r.seconds : 0.0;
    };
    const auto transferSeconds = [](const TransferResult& r)
    {
        return r.intact ? r.seconds : 0.0;
    };
    const auto settle = []
    {
        PumpUntil([] { return false; }, 200ms);
    };
    const std::string echo(Pattern().data(), kEchoSize);

    std::vector<PeerWorkload> workloads;
    workloads.push_back({"bulk " + std::to_string(bulk) + " MiB, " + SizeText(layerSize) + " receive",
                         "MiB",
                         static_cast<double>(bulk),
                         0.95,
                         {{"CSocket, GetData into a kept buffer",
                           [=]
                           {
                               return transferSeconds(CSocketTransfer(bulk, true));
                           }},
                          {"CSocket, GetData as a TaggedValue",
                           [=]
                           {
                               return transferSeconds(CSocketTransfer(bulk));
                           }},
                          {"raw WSAAsyncSelect, 1 thread",
                           [=]
                           {
                               return transferSeconds(AsyncTransfer(bulk, layerSize).Run());
                           }},
                          {"Asio, async_read_some of " + SizeText(layerSize),
                           [=]
                           {
                               return asioBulk(layerSize, 0);
                           }}},
                         {}});
    workloads.push_back({"bulk " + std::to_string(bulk) + " MiB, 1 MiB receive",
                         "MiB",
                         static_cast<double>(bulk),
                         0.95,
                         {{"CSocket, ReceiveBufferSize 1 MiB, kept buffer",
                           [=]
                           {
                               return transferSeconds(CSocketTransfer(bulk, true, fast));
                           }},
                          {"CSocket, ReceiveBufferSize 1 MiB, TaggedValue",
                           [=]
                           {
                               return transferSeconds(CSocketTransfer(bulk, false, fast));
                           }},
                          {"CSocket, 1 MiB, kept buffer, first part at once",
                           [=]
                           {
                               return transferSeconds(CSocketTransfer(bulk, true, fast, FirstPart::AtOnce));
                           }},
                          {"raw WSAAsyncSelect, 1 thread, SO_RCVBUF 1 MiB",
                           [=]
                           {
                               return transferSeconds(AsyncTransfer(bulk, mebibyte, mebibyte).Run());
                           }},
                          {"Asio, async_read_some of 1 MiB, SO_RCVBUF 1 MiB",
                           [=]
                           {
                               return asioBulk(mebibyte, mebibyte);
                           }}},
                         {}});
    const auto scaleSeconds = [connections](const ScaleResult& r)
    {
        return r.count.echoed == connections ? r.seconds : 0.0;
    };
    workloads.push_back({std::to_string(connections) + " connections at once, time to all echoed (1 KiB each)",
                         "connection",
                         static_cast<double>(connections),
                         0.9,
                         {{"CSocket, ListenBacklog SOMAXCONN",
                           [=]
                           {
                               return scaleSeconds(Scale(connections, 0, SOMAXCONN));
                           }},
                          {"raw WSAAsyncSelect, 1 thread",
                           [=]
                           {
                               return scaleSeconds(RawScale(connections, SOMAXCONN));
                           }},
                          {"Asio, async_accept and async_connect",
                           [=]
                           {
                               const asio_peer::ScaleResult r =
                                   asio_peer::Connections(kAddress, connections, echo, 60.0);
                               return r.echoed == connections ? r.seconds : 0.0;
                           }}},
                         settle});
    const auto udpSeconds = [datagrams](const UdpResult& r)
    {
        return r.echoed == datagrams && r.broken == 0 ? r.seconds : 0.0;
    };
    workloads.push_back({"UDP echo, " + std::to_string(datagrams) + " datagrams of " + std::to_string(datagram) +
                             " bytes, " + std::to_string(kInFlight) + " on their way",
                         "datagram",
                         static_cast<double>(datagrams),
                         0.95,
                         {{"CSocket",
                           [=]
                           {
                               return udpSeconds(LayerUdp(datagram, datagrams));
                           }},
                          {"raw WSAAsyncSelect, 1 thread",
                           [=]
                           {
                               return udpSeconds(RawUdp(false, datagram, datagrams));
                           }},
                          {"Asio, async_receive_from and async_send_to",
                           [=]
                           {
                               const asio_peer::UdpResult r = asio_peer::UdpEcho(
                                   kAddress, std::string_view(Pattern().data(), datagram), datagrams, kInFlight);
                               return r.echoed == datagrams && r.broken == 0 ? r.seconds : 0.0;
                           }}},
                         {}});
    workloads.push_back({"ping-pong, " + std::to_string(trips) + " round trips of 1 byte",
                         "round trip",
                         static_cast<double>(trips),
                         1.0,
                         {{"CSocket",
                           [=]
                           {
                               return LayerPingPong(trips);
                           }},
                          {"raw WSAAsyncSelect, 1 thread",
                           [=]
                           {
                               return RawPingPong(trips);
                           }},
                          {"Asio",
                           [=]
                           {
                               return asio_peer::PingPong(kAddress, trips);
                           }}},
                         {}});

    return workloads;
}

void AsioBenchmark()
{
    constexpr int rounds = 5;
    std::printf("\nAgainst Asio (standalone Asio, io_context::run on this thread, I/O completion port): %d rounds, "
                "in each every line of every workload once in turn; ratios layer/Asio are the median of the rounds' "
                "ratios of the rates (above 1: the layer faster). Counts are per unit of work and cover both ends, "
                "which run on this thread\n",
                rounds);
    std::vector<PeerWorkload> workloads = PeerWorkloads(64, 1000, kDatagrams, 10000);
    for (int round = 0; round < rounds; ++round)
    {
        std::printf("  round %d:", round + 1);
        for (PeerWorkload& workload : workloads)
        {
            // The lines take turns in a different order each round.
            const std::size_t count = workload.lines.size();
            std::vector<double> seconds(count);
            for (std::size_t step = 0; step < count; ++step)
            {
                PeerLine& line = workload.lines[(step + static_cast<std::size_t>(round)) % count];
                // What the end of a run leaves to the loop (closes) is counted with it.
                seconds[(step + static_cast<std::size_t>(round)) % count] = Measured(line.cost, workload.units,
                                                                                     [&]
                                                                                     {
                                                                                         const double s = line.run();
                                                                                         if (workload.settle)
                                                                                             workload.settle();
                                                                                         return s;
                                                                                     });
            }
            std::printf(" |");
            for (std::size_t i = 0; i < count; ++i)
            {
                workload.lines[i].seconds.push_back(seconds[i]);
                std::printf(" %.3f", seconds[i]);
            }
        }
        std::printf("   (seconds per line)\n");
    }
    for (const PeerWorkload& workload : workloads)
    {
        const PeerLine& asio = workload.lines.back();
        std::printf("  %s\n", workload.name.c_str());
        for (const PeerLine& line : workload.lines)
        {
            const double seconds = bench::Median(line.seconds);
            const double units = line.cost.units > 0 ? line.cost.units : 1;
            std::printf("    %-50s median %7.3f s %10.1f %s/s", line.name.c_str(), seconds,
                        seconds > 0 ? workload.units / seconds : 0.0, workload.unit);
            if (&line != &asio)
                std::printf("   %.3f of Asio (rounds %s)", MedianRateRatio(line, asio),
                            RoundRatiosText(line, asio).c_str());
            std::printf("\n      per %s: %s", workload.unit, LoopText(line.cost.loop, units).c_str());
            if (line.name.rfind("CSocket", 0) == 0)
                std::printf("; platform calls %.2f (%s)", static_cast<double>(Requests(line.cost.calls)) / units,
                            bench::CallsText(line.cost.calls, units).c_str());
            std::printf("\n");
        }
        const PeerLine& layer = workload.lines.front();
        const PeerLine& raw = workload.lines[workload.lines.size() - 2];
        const double ratio = MedianRateRatio(layer, asio);
        const bool met = ratio >= workload.goal;
        Summarize(met, "asio, %s: layer/Asio %.3f (goal: at least %.2f); raw one-thread/Asio %.3f",
                  workload.name.c_str(), ratio, workload.goal, MedianRateRatio(raw, asio));
        if (!met)
            PrintDesignSteps(workload, std::string_view(workload.unit) == "MiB");
    }
    std::printf("  wineserver requests per unit of every line: bench/socket/run requests (the lines one by one at two "
                "sizes, counted in a trace of the wineserver)\n");
}

// A mark in a trace of the wineserver (WINEDEBUG=+server): an event of that name,
// made and closed at once.
void TraceMark(const std::string& text)
{
    const std::string name = "socket-bench-mark " + text;
    const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
    if (event != nullptr)
        CloseHandle(event);
}

// Every line of the comparison alone, at two sizes, each run between two marks, for
// a count of the wineserver's requests per unit of work (bench/socket/run requests
// traces the wineserver and counts them: the difference of the two sizes per unit,
// so that what a run costs once drops out).
void RequestsRun()
{
    std::printf("requests: thread %lx\n", static_cast<unsigned long>(GetCurrentThreadId()));
    for (int size = 1; size <= 2; ++size)
    {
        std::vector<PeerWorkload> workloads = PeerWorkloads(16 * size, 100 * size, 500 * size, 500 * size);
        for (std::size_t w = 0; w < workloads.size(); ++w)
        {
            const PeerWorkload& workload = workloads[w];
            if (size == 2)
                std::printf("requests: workload %zu: %s: per %s\n", w, workload.name.c_str(), workload.unit);
            for (std::size_t l = 0; l < workload.lines.size(); ++l)
            {
                const PeerLine& line = workload.lines[l];
                char key[64];
                std::snprintf(key, sizeof key, "%zu|%zu|%.0f", w, l, workload.units);
                if (size == 2)
                    std::printf("requests: line %zu|%zu: %s\n", w, l, line.name.c_str());
                TraceMark(std::string("begin|") + key);
                const double seconds = line.run();
                if (workload.settle)
                    workload.settle();
                TraceMark(std::string("end|") + key);
                if (seconds <= 0)
                    std::printf("requests: line %zu|%zu (%s) FAILED at size %d\n", w, l, line.name.c_str(), size);
            }
        }
    }
}
} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const char* const names[] = {"throughput", "growth", "latency", "scale", "udp", "asio", "requests"};
    std::vector<std::string> chosen(argv + 1, argv + argc);
    for (const std::string& name : chosen)
    {
        if (std::find(std::begin(names), std::end(names), name) == std::end(names))
        {
            const bool help = name == "--help" || name == "-h";
            std::fprintf(help ? stdout : stderr,
                         "%s%susage: socket_bench [throughput|growth|latency|scale|udp|asio]... | requests   (all when "
                         "none given)\n",
                         help ? "" : "socket_bench: unknown benchmark ", help ? "" : (name + "\n").c_str());
            return help ? 0 : 2;
        }
    }
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data); // for the raw baselines
    bench::CountSocketLayerCalls(ActiveSocketPlatform());
    CountEndedReceives(ActiveSocketPlatform());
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
    if (wanted("udp"))
        UdpBenchmark();
    if (wanted("asio"))
        AsioBenchmark();
    if (!chosen.empty() && chosen.front() == "requests")
    {
        RequestsRun();
        WSACleanup();
        return 0;
    }
    bench::PrintSummary();
    WSACleanup();
    return 0;
}
