// The facts of Winsock and the message queue that the registrations stand
// on, pinned on the real calls (loopback only), and the layer on the real
// Winsock while the queue refuses its fences, as a full one does.

#include "TestSupport.h"

#include <thread>
#include <tuple>

using namespace sockettest;

namespace
{
constexpr LPARAM kTestFence = 0x8000;

struct Queued
{
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// A window of the test's own whose queue the test reads without dispatching.
class OwnWindow
{
public:
    OwnWindow()
        : m_Window(CreateWindowExA(0, "STATIC", "contract", 0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr),
                                   nullptr))
    {
    }
    ~OwnWindow() { DestroyWindow(m_Window); }
    OwnWindow(const OwnWindow&) = delete;
    OwnWindow& operator=(const OwnWindow&) = delete;

    HWND get() const { return m_Window; }

    // Takes what is queued for the window, in order, until nothing has come
    // for quiet.
    std::vector<Queued> Take(std::chrono::milliseconds quiet = std::chrono::milliseconds(150)) const
    {
        std::vector<Queued> taken;
        auto last = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - last < quiet)
        {
            MSG message;
            if (PeekMessageA(&message, m_Window, 0, 0, PM_REMOVE))
            {
                taken.push_back({message.message, message.wParam, message.lParam});
                last = std::chrono::steady_clock::now();
                continue;
            }
            Sleep(1);
        }
        return taken;
    }

private:
    HWND m_Window;
};

class Winsock
{
public:
    Winsock()
    {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() { WSACleanup(); }
};

sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    address.sin_port = htons(static_cast<u_short>(port));
    return address;
}

// A blocking listener on a port of its own.
class Listener
{
public:
    Listener() : m_Socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP))
    {
        sockaddr_in address = Loopback(0);
        ::bind(m_Socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        int length = sizeof address;
        getsockname(m_Socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_Port = ntohs(address.sin_port);
        ::listen(m_Socket, 5);
    }
    ~Listener() { closesocket(m_Socket); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int Port() const { return m_Port; }
    SOCKET Accept() const { return ::accept(m_Socket, nullptr, nullptr); }

private:
    SOCKET m_Socket;
    int m_Port = 0;
};

// A port on which nothing listens.
int FreePort()
{
    Listener gone;
    return gone.Port();
}

bool Connected(SOCKET socket, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(socket, &writable);
    timeval wait{static_cast<long>(limit.count() / 1000), static_cast<long>(limit.count() % 1000) * 1000};
    return select(0, nullptr, &writable, nullptr, &wait) == 1;
}

std::vector<int> EventsOf(const std::vector<Queued>& queued, UINT message, SOCKET socket)
{
    std::vector<int> events;
    for (const auto& q : queued)
        if (q.message == message && q.wParam == socket)
            events.push_back(WSAGETSELECTEVENT(q.lParam));
    return events;
}

bool Has(const std::vector<int>& events, int event)
{
    return std::find(events.begin(), events.end(), event) != events.end();
}

const UINT kFirst = RegisterWindowMessageA("socket_winsock_tests.contract.1");
const UINT kSecond = RegisterWindowMessageA("socket_winsock_tests.contract.2");

// A fence posted right behind closesocket comes after every notification
// that Winsock posted for the socket, whatever was still on its way: the
// peer's bytes and its close, arriving before, during and after the close.
TEST(WinsockContract, AFencePostedBehindClosesocketComesAfterEveryNotificationOfTheSocket)
{
    const Winsock winsock;
    const OwnWindow window;
    const Listener listener;
    for (int round = 0; round < 40; ++round)
    {
        const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        WSAAsyncSelect(client, window.get(), kFirst, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE);
        const sockaddr_in address = Loopback(listener.Port());
        ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        const SOCKET server = listener.Accept();
        ASSERT_NE(server, INVALID_SOCKET);
        std::thread peer(
            [server, round]
            {
                Sleep(static_cast<DWORD>(round % 4));
                for (int i = 0; i < 1 + round % 5; ++i)
                    ::send(server, "abcdefgh", 8, 0);
                closesocket(server);
            });
        if (round % 2 == 1)
            Sleep(static_cast<DWORD>(round % 3));
        closesocket(client);
        ASSERT_TRUE(PostMessageA(window.get(), kFirst, client, kTestFence));
        peer.join();
        const auto queued = window.Take(std::chrono::milliseconds(60));
        bool fenced = false;
        for (const auto& q : queued)
        {
            if (q.message != kFirst || q.wParam != client)
                continue;
            EXPECT_FALSE(fenced) << "round " << round << ": event " << WSAGETSELECTEVENT(q.lParam)
                                 << " came after the fence";
            fenced = fenced || q.lParam == kTestFence;
        }
        EXPECT_TRUE(fenced) << "round " << round;
    }
}

// Each notification carries the message that its socket's selection named,
// also for a new socket that Winsock gave the handle of a closed one: so a
// notification of an older socket and one of the newer are told apart by
// their message, wherever they stand in the queue.
TEST(WinsockContract, ANotificationCarriesTheMessageOfItsSocketsSelection)
{
    const Winsock winsock;
    const OwnWindow window;
    const Listener listener;
    const SOCKET first = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    WSAAsyncSelect(first, window.get(), kFirst, FD_CONNECT | FD_WRITE);
    const sockaddr_in address = Loopback(listener.Port());
    ::connect(first, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const SOCKET firstPeer = listener.Accept();
    ASSERT_TRUE(Connected(first));
    Sleep(50); // its notifications are queued
    closesocket(first);

    const SOCKET second = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(second, first) << "Winsock hands the handle out again at once";
    WSAAsyncSelect(second, window.get(), kSecond, FD_CONNECT | FD_WRITE);
    ::connect(second, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const SOCKET secondPeer = listener.Accept();
    const auto queued = window.Take();
    EXPECT_TRUE(Has(EventsOf(queued, kFirst, first), FD_CONNECT));
    EXPECT_EQ(EventsOf(queued, kSecond, second), (std::vector<int>{FD_CONNECT, FD_WRITE}));
    for (const auto& q : queued)
        EXPECT_TRUE(q.message == kFirst || q.message == kSecond) << q.message;
    closesocket(second);
    closesocket(firstPeer);
    closesocket(secondPeer);
}

// What a selection made late posts: the FD_WRITE of a socket that can send
// and the FD_READ of bytes waiting, but nothing of a connect that completed
// before it, and a peer's close only after the bytes have been read (at once
// when none wait). So a registration that waited for its selection would
// never hear of its connect: none waits; an accepted connection that Accept
// selects anew hears of its bytes and its peer's close all the same.
TEST(WinsockContract, ALateSelectionPostsNothingOfAConnectThatCompletedBeforeIt)
{
    const Winsock winsock;
    const OwnWindow window;
    const Listener listener;
    const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    WSAAsyncSelect(client, window.get(), 0, 0); // non-blocking, silent
    const sockaddr_in address = Loopback(listener.Port());
    ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(Connected(client));
    const SOCKET server = listener.Accept();
    WSAAsyncSelect(client, window.get(), kFirst, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE);
    EXPECT_EQ(EventsOf(window.Take(), kFirst, client), std::vector<int>{FD_WRITE});

    WSAAsyncSelect(client, window.get(), 0, 0);
    ::send(server, "x", 1, 0);
    closesocket(server);
    Sleep(100);
    WSAAsyncSelect(client, window.get(), kFirst, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE);
    const auto afterClose = EventsOf(window.Take(), kFirst, client);
    EXPECT_TRUE(Has(afterClose, FD_READ));
    EXPECT_FALSE(Has(afterClose, FD_CONNECT));
    EXPECT_FALSE(Has(afterClose, FD_CLOSE)) << "the close comes once the bytes are read";
    char bytes[4];
    EXPECT_EQ(::recv(client, bytes, sizeof bytes, 0), 1);
    EXPECT_TRUE(Has(EventsOf(window.Take(), kFirst, client), FD_CLOSE));
    closesocket(client);

    // With no bytes waiting, the close that came before is posted at once.
    const SOCKET second = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    WSAAsyncSelect(second, window.get(), 0, 0);
    ::connect(second, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(Connected(second));
    closesocket(listener.Accept());
    Sleep(100);
    WSAAsyncSelect(second, window.get(), kFirst, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE);
    const auto closedBefore = EventsOf(window.Take(), kFirst, second);
    EXPECT_TRUE(Has(closedBefore, FD_CLOSE));
    EXPECT_FALSE(Has(closedBefore, FD_CONNECT));
    closesocket(second);
}

// A connection that accept takes from a listener selected onto a window has
// the listener's selection from the start, without a call of its own: it is
// non-blocking, and its notifications come under the listener's message as
// they would after a selection of its own, in the same order: FD_READ for the
// peer's bytes already there, FD_WRITE at once, FD_READ again after a recv
// while bytes wait, FD_CLOSE once they have been read. So everything that came for it before an object takes it over is
// still queued, unless a handler took it from the queue meanwhile.
struct InheritedCase
{
    const char* name;
    bool peerDoneBeforeAccept; // the peer has sent 2 bytes and closed before accept
    std::vector<int> atAccept;
};

void PrintTo(const InheritedCase& c, std::ostream* out)
{
    *out << c.name;
}

class InheritedSelection : public ::testing::TestWithParam<InheritedCase>
{
};

TEST_P(InheritedSelection, AnAcceptedConnectionHasTheListenersSelection)
{
    const InheritedCase& c = GetParam();
    const Winsock winsock;
    const OwnWindow window;
    const SOCKET listening = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = Loopback(0);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int length = sizeof address;
    getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);
    ASSERT_EQ(::listen(listening, 5), 0);
    WSAAsyncSelect(listening, window.get(), kFirst, FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE);

    const SOCKET peer = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    if (c.peerDoneBeforeAccept)
    {
        ::send(peer, "ab", 2, 0);
        ::shutdown(peer, SD_SEND);
    }
    EXPECT_EQ(EventsOf(window.Take(), kFirst, listening), std::vector<int>{FD_ACCEPT});
    Sleep(50);
    const SOCKET accepted = ::accept(listening, nullptr, nullptr);
    ASSERT_NE(accepted, INVALID_SOCKET);
    const auto atAccept = window.Take();
    EXPECT_EQ(EventsOf(atAccept, kFirst, accepted), c.atAccept);
    for (const auto& q : atAccept)
        EXPECT_EQ(q.message, kFirst) << "only the listener's message";

    char bytes[4];
    if (!c.peerDoneBeforeAccept)
    {
        EXPECT_EQ(::recv(accepted, bytes, sizeof bytes, 0), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK) << "non-blocking";
        ::send(peer, "ab", 2, 0);
        EXPECT_EQ(EventsOf(window.Take(), kFirst, accepted), std::vector<int>{FD_READ});
        ::shutdown(peer, SD_SEND);
        Sleep(50);
    }
    EXPECT_EQ(::recv(accepted, bytes, 1, 0), 1);
    EXPECT_EQ(EventsOf(window.Take(), kFirst, accepted), std::vector<int>{FD_READ}) << "a byte still waits";
    EXPECT_EQ(::recv(accepted, bytes, sizeof bytes, 0), 1);
    EXPECT_EQ(EventsOf(window.Take(), kFirst, accepted), std::vector<int>{FD_CLOSE});
    closesocket(accepted);
    closesocket(peer);
    closesocket(listening);
}

INSTANTIATE_TEST_SUITE_P(
    WinsockContract, InheritedSelection,
    ::testing::Values(InheritedCase{"PeerActsAfterTheAccept", false, {FD_WRITE}},
                      InheritedCase{"PeerSentAndClosedBeforeTheAccept", true, {FD_READ, FD_WRITE}}),
    [](const ::testing::TestParamInfo<InheritedCase>& info) { return std::string(info.param.name); });

// A WM_TIMER comes only when no posted message waits for the window: the
// retry timer's turn shows that the queue has been worked through.
TEST(WinsockContract, ATimerComesOnlyOnceNoPostedMessageWaits)
{
    const OwnWindow window;
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(PostMessageA(window.get(), kFirst, static_cast<WPARAM>(i), 0));
    ASSERT_NE(SetTimer(window.get(), 7, 1, nullptr), 0u);
    Sleep(30); // the timer is due long before the posted messages are taken
    std::vector<Queued> queued;
    MSG message;
    while (queued.size() < 201 && GetMessageA(&message, window.get(), 0, 0) > 0)
    {
        queued.push_back({message.message, message.wParam, message.lParam});
        if (message.message == WM_TIMER)
            break;
    }
    KillTimer(window.get(), 7);
    ASSERT_EQ(queued.size(), 201u);
    EXPECT_EQ(queued.back().message, static_cast<UINT>(WM_TIMER));
}

// What a zero-timeout select says of one socket.
struct Ready
{
    bool read = false;
    bool write = false;
    bool except = false;
};

Ready AskNow(SOCKET socket)
{
    fd_set read;
    fd_set write;
    fd_set except;
    FD_ZERO(&read);
    FD_ZERO(&write);
    FD_ZERO(&except);
    FD_SET(socket, &read);
    FD_SET(socket, &write);
    FD_SET(socket, &except);
    timeval now{};
    Ready ready;
    if (select(0, &read, &write, &except, &now) == SOCKET_ERROR)
        return ready;
    return {FD_ISSET(socket, &read) != 0, FD_ISSET(socket, &write) != 0, FD_ISSET(socket, &except) != 0};
}

// Waits until the socket is readable (or something is to tell), at most 5 s.
void AwaitReadable(SOCKET socket)
{
    fd_set read;
    FD_ZERO(&read);
    FD_SET(socket, &read);
    timeval wait{5, 0};
    select(0, &read, nullptr, nullptr, &wait);
}

// What the layer asks a socket after the queue refused its posts, when a
// notification may have been lost: a failed connect is in select's except
// set and SO_ERROR tells why; a connected one is writable; bytes are
// readable and a peek leaves them; the end of the stream is readable and a
// peek of it gives 0, as does a reset's (or the peek fails); a listener
// with a connection waiting is readable.
TEST(WinsockContract, ASocketTellsWhatALostNotificationWouldHaveSaid)
{
    const Winsock winsock;
    {
        SOCKET failing = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        u_long nonBlocking = 1;
        ioctlsocket(failing, FIONBIO, &nonBlocking);
        sockaddr_in nowhere = Loopback(FreePort());
        ::connect(failing, reinterpret_cast<sockaddr*>(&nowhere), sizeof nowhere);
        fd_set except;
        FD_ZERO(&except);
        FD_SET(failing, &except);
        timeval wait{5, 0};
        ASSERT_EQ(select(0, nullptr, nullptr, &except, &wait), 1);
        const Ready ready = AskNow(failing);
        EXPECT_TRUE(ready.except);
        EXPECT_FALSE(ready.write);
        int error = 0;
        int length = sizeof error;
        ASSERT_EQ(getsockopt(failing, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length), 0);
        EXPECT_EQ(error, WSAECONNREFUSED);
        closesocket(failing);
    }
    const Listener listener;
    SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in there = Loopback(listener.Port());
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&there), sizeof there), 0);
    SOCKET second = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(::connect(second, reinterpret_cast<sockaddr*>(&there), sizeof there), 0);
    Sleep(50);
    EXPECT_TRUE(AskNow(client).write);
    EXPECT_FALSE(AskNow(client).read);
    {
        // The listener's own socket is not reachable here: a fresh one with a
        // connection waiting stands for it.
        SOCKET listening = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in any = Loopback(0);
        ::bind(listening, reinterpret_cast<sockaddr*>(&any), sizeof any);
        int length = sizeof any;
        getsockname(listening, reinterpret_cast<sockaddr*>(&any), &length);
        ::listen(listening, 5);
        EXPECT_FALSE(AskNow(listening).read);
        SOCKET caller = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        AwaitReadable(listening);
        EXPECT_TRUE(AskNow(listening).read);
        // A peek tells a listener from a connection: it is not connected.
        char peek = 0;
        EXPECT_EQ(::recv(listening, &peek, 1, MSG_PEEK), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
        closesocket(caller);
        closesocket(listening);
    }
    SOCKET server = listener.Accept();
    SOCKET resetting = listener.Accept();
    ASSERT_EQ(::send(server, "abc", 3, 0), 3);
    ASSERT_EQ(shutdown(server, SD_SEND), 0);
    AwaitReadable(client);
    EXPECT_TRUE(AskNow(client).read);
    char bytes[16] = {};
    EXPECT_EQ(::recv(client, bytes, 1, MSG_PEEK), 1);
    EXPECT_EQ(bytes[0], 'a');
    EXPECT_EQ(::recv(client, bytes, sizeof bytes, 0), 3); // the peek took nothing
    EXPECT_TRUE(AskNow(client).read);
    EXPECT_EQ(::recv(client, bytes, 1, MSG_PEEK), 0);

    const linger abort{1, 0};
    setsockopt(resetting, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    closesocket(resetting);
    AwaitReadable(second);
    EXPECT_TRUE(AskNow(second).read);
    // (Wine's peek reads a reset as the end, 0; Windows' fails it with
    // WSAECONNRESET. Either tells the layer that the connection is over.)
    const int peeked = ::recv(second, bytes, 1, MSG_PEEK);
    EXPECT_TRUE(peeked == 0 || (peeked == SOCKET_ERROR && WSAGetLastError() == WSAECONNRESET)) << peeked;
    closesocket(second);
    closesocket(server);
    closesocket(client);
}

// An accepted connection's notifications that came before any object took
// it over are the request's and are dropped; Accept selects it anew, and the
// peer's bytes and close still reach the object that took it, whether it
// takes it inside OnConnectionRequest or later.
TEST(WinsockLayer, AnAcceptedConnectionHearsWhatItsPeerDidBeforeTheAccept)
{
    for (const bool inHandler : {true, false})
    {
        const LeakCheck leaks;
        {
            EventLog requests;
            EventLog log;
            auto listener = CSocket::Create();
            auto accepted = CSocket::Create();
            accepted->Events(&log);
            listener->Events(&requests);
            requests.then = [&](CSocket&, const std::string&)
            {
                if (inHandler)
                {
                    Sleep(100); // the peer's bytes and close come meanwhile
                    accepted->Accept(requests.lastRequest);
                }
            };
            const Winsock winsock;
            const int port = FreePort();
            listener->Bind(port, "127.0.0.1");
            listener->Listen();
            const SOCKET peer = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            const sockaddr_in address = Loopback(port);
            ASSERT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            ::send(peer, "1234", 4, 0);
            closesocket(peer);
            ASSERT_TRUE(PumpUntil([&] { return requests.lastRequest != INVALID_SOCKET; }, std::chrono::seconds(3)));
            if (!inHandler)
            {
                PumpUntil([] { return false; }, std::chrono::milliseconds(100));
                accepted->Accept(requests.lastRequest);
            }
            EXPECT_TRUE(PumpUntil([&] { return log.events.size() >= 2; }, std::chrono::seconds(3))) << inHandler;
            EXPECT_EQ(log.events, (std::vector<std::string>{"DataArrival 4 [state 7]", "Close [state 0, no socket]"}))
                << (inHandler ? "accepted in its request" : "accepted after it");
        }
        PumpUntil([] { return MSocketSupport::State().messageWindow == nullptr; });
        leaks.ExpectNothingLeft();
    }
}

// ---- the layer while the queue refuses its fences ---------------------------

BOOL WINAPI RefuseFences(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (MSocketSupport::IsWinsockMessage(message) && lParam == kTestFence)
    {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return FALSE;
    }
    return PostMessageA(window, message, wParam, lParam);
}

enum class Peer
{
    Listens,         // a listener that takes the connection
    Refuses,         // nothing listens on the port
    SendsThenCloses, // takes it, sends, closes
};

struct FencelessCase
{
    const char* name;
    Peer peer;
    std::vector<std::string> events;
};

void PrintTo(const FencelessCase& c, std::ostream* out)
{
    *out << c.name;
}

using FencesRefused = RealWinsockTest<::testing::TestWithParam<FencelessCase>>;

// Only PostMessageA refuses the fences, as a full queue does: a new socket
// with the handle of one whose fence was refused hears its connect and its
// peer's close all the same.
TEST_P(FencesRefused, ANewSocketOnTheHandleOfOneWhoseFenceWasRefusedHearsEverything)
{
    const FencelessCase& c = GetParam();
    const Winsock winsock;
    ScopedSocketPlatform platform;
    platform->PostMessageA = RefuseFences;
    const Listener listener;
    const int port = c.peer == Peer::Refuses ? FreePort() : listener.Port();

    auto keeper = CSocket::Create(); // keeps the window and its queue
    keeper->Protocol(ProtocolUdp);
    keeper->RemoteHost("127.0.0.1");
    auto old = CSocket::Create();
    old->Protocol(ProtocolUdp);
    old->RemoteHost("127.0.0.1");
    const SOCKET handle = old->SocketHandle();
    old->CloseSocket(); // its fence is refused

    EventLog log;
    auto client = CSocket::Create();
    client->Events(&log);
    client->Connect("127.0.0.1", port);
    ASSERT_EQ(client->SocketHandle(), handle) << "Winsock hands the handle out again at once";
    SOCKET server = INVALID_SOCKET;
    if (c.peer != Peer::Refuses)
        server = listener.Accept();
    if (c.peer == Peer::SendsThenCloses)
    {
        ::send(server, "1234", 4, 0);
        closesocket(server);
        server = INVALID_SOCKET;
    }
    EXPECT_TRUE(PumpUntil([&] { return log.events.size() >= c.events.size(); }, std::chrono::seconds(3)));
    PumpUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(log.events, c.events);
    client.reset();
    old.reset();
    keeper.reset();
    if (server != INVALID_SOCKET)
        closesocket(server);
}

INSTANTIATE_TEST_SUITE_P(
    Winsock, FencesRefused,
    ::testing::Values(FencelessCase{"connect to a listener", Peer::Listens, {"Connect [state 7]"}},
                      FencelessCase{
                          "refused connect", Peer::Refuses, {"Error 10061 Connection refused. [state 9, no socket]"}},
                      FencelessCase{"the peer sends and closes",
                                    Peer::SendsThenCloses,
                                    {"Connect [state 7]", "DataArrival 4 [state 7]", "Close [state 0, no socket]"}}),
    [](const auto& info) { return std::to_string(info.index); });
} // namespace
