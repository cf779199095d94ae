// CSocket's additions for many clients and fast receiving, through the
// platform table: the listen backlog, the receive buffer size and GetData
// into a buffer that the caller keeps.

#include "SocketResources.h"
#include "TestSupport.h"

#include <cstring>
#include <map>
#include <optional>

using namespace sockettest;

namespace
{
// Runs the socket object against a fake Winsock and checks what it asks of the platform. The
// fixture replaces three entries of the table that the base fixture fills, so a receive buffer
// size written through setsockopt is kept per handle and read back through getsockopt until
// closesocket drops it. Tests deliver notifications by hand with Notify, then compare the fake's
// call log, the sizes it was asked to receive and the kept sizes. The table holds plain function
// pointers, so the wrappers and what they share are static, and SetUp has to reset that state for
// every test.
constexpr std::int32_t kFakeReceiveSize = 8192; // SO_RCVBUF as the fake reports it

// The fake Winsock, with SO_RCVBUF kept per socket as the platform keeps it:
// a socket reads back the size last set on it, else the fake's.
class CapacityTest : public FakeWinsockTest
{
protected:
    void SetUp() override
    {
        FakeWinsockTest::SetUp();
        // Statics outlive the fixture, so a size left by an earlier test would be found again for
        // a handle that the fake reuses.
        s_ReceiveBuffers.clear();
        // The entries are saved before they are replaced. Saved afterwards, each wrapper would
        // forward to itself without end.
        s_Getsockopt = m_Platform->getsockopt;
        s_Setsockopt = m_Platform->setsockopt;
        s_Closesocket = m_Platform->closesocket;
        m_Platform->getsockopt = &Getsockopt;
        m_Platform->setsockopt = &Setsockopt;
        m_Platform->closesocket = &Closesocket;
    }

    std::shared_ptr<CSocket> Connected()
    {
        auto socket = CSocket::Create();
        socket->Events(&log);
        // A numeric address needs no lookup, so the socket exists as soon as Connect returns, and
        // the FD_CONNECT sent next has a handle to go to.
        socket->Connect("127.0.30.2", 37);
        Notify(socket->SocketHandle(), FD_CONNECT);
        return socket;
    }

    // A connection that a listening object has accepted, not yet taken over.
    SOCKET Request(SOCKET handle)
    {
        // The listener and its log last only for this call. What the caller gets is the bare
        // handle, which no object owns until it is passed to Accept.
        EventLog requests;
        auto listener = CSocket::Create();
        listener->Events(&requests);
        listener->Listen();
        Fake().acceptResult = handle;
        Notify(listener->SocketHandle(), FD_ACCEPT);
        // Put back so that a later FD_ACCEPT in the same test does not hand out this handle a
        // second time.
        Fake().acceptResult = INVALID_SOCKET;
        return requests.lastRequest;
    }

    // The size of the next receive of a connected TCP object.
    static int NextReceiveSize(CSocket& socket)
    {
        // 1 << 20 is 1048576 bytes, more than the 300000 that the tests set, so the recorded size
        // shows the object's limit and not the amount waiting.
        Fake().incoming = {std::string(1 << 20, 'x')};
        Notify(socket.SocketHandle(), FD_READ);
        Fake().incoming.clear();
        return Fake().recvSizes.empty() ? 0 : Fake().recvSizes.back();
    }

    static std::optional<int> ReceiveBufferOf(SOCKET socket)
    {
        // An empty optional means that no size was set on this handle, which the callers must be
        // able to tell from a size that was set.
        const auto kept = s_ReceiveBuffers.find(socket);
        return kept == s_ReceiveBuffers.end() ? std::nullopt : std::optional<int>(kept->second);
    }

    static int WSAAPI Getsockopt(SOCKET socket, int level, int option, char* value, int* length)
    {
        const auto kept = ReceiveBufferOf(socket);
        // Other options, and sockets whose size was never set, get the fake's own answer, which
        // for SO_RCVBUF is kFakeReceiveSize.
        if (option != SO_RCVBUF || !kept)
            return s_Getsockopt(socket, level, option, value, length);
        std::memcpy(value, &*kept, sizeof *kept);
        *length = sizeof *kept;
        return 0;
    }

    static int WSAAPI Setsockopt(SOCKET socket, int level, int option, const char* value, int length)
    {
        const int result = s_Setsockopt(socket, level, option, value, length); // written down, may fail
        // Only a size that the fake accepted is kept. After a refusal the earlier one still reads
        // back, as the test with WSAENOBUFS expects.
        if (result == 0 && option == SO_RCVBUF)
            std::memcpy(&s_ReceiveBuffers[socket], value, sizeof(int));
        return result;
    }

    // The size goes with its socket; the fake hands the handle out again.
    static int WSAAPI Closesocket(SOCKET socket)
    {
        const int result = s_Closesocket(socket);
        // A close that fails leaves the socket in use, so its size must stay readable.
        if (result == 0)
            s_ReceiveBuffers.erase(socket);
        return result;
    }

    inline static std::map<SOCKET, int> s_ReceiveBuffers;
    inline static decltype(SocketPlatform::getsockopt) s_Getsockopt = nullptr;
    inline static decltype(SocketPlatform::setsockopt) s_Setsockopt = nullptr;
    inline static decltype(SocketPlatform::closesocket) s_Closesocket = nullptr;
    EventLog log;
};

} // namespace

TEST_F(CapacityTest, ListenHandsOnTheBacklogProperty)
{
    struct Case
    {
        std::optional<std::int32_t> backlog; // none: left as it is
        std::int32_t reads;
        const char* call;
    };
    // The first row shows the default of 5. SOMAXCONN is 0x7FFFFFFF, logged in decimal, so the
    // last row shows that the largest value is passed on without being cut down.
    const Case cases[] = {
        {std::nullopt, 5, "listen 5"},
        {200, 200, "listen 200"},
        {SOMAXCONN, SOMAXCONN, "listen 2147483647"},
    };
    for (const auto& c : cases)
    {
        auto socket = CSocket::Create();
        if (c.backlog)
            socket->ListenBacklog(*c.backlog);
        EXPECT_EQ(socket->ListenBacklog(), c.reads);
        Fake().calls.clear();
        socket->Listen();
        // Cleared just before Listen, the log ends with the listen call, whatever calls came ahead
        // of it to prepare the socket.
        EXPECT_EQ(Fake().calls.back(), c.call);
    }
}

TEST_F(CapacityTest, ReceiveBufferSizeGoesToEverySocketBeforeItIsUsed)
{
    constexpr int size = 300000;
    struct Case
    {
        const char* name;
        std::function<SOCKET(CSocket&)> socketOf; // makes the object's socket and returns it
        bool tcp;
    };
    const Case cases[] = {
        {"Connect", [](CSocket& s) { return s.Connect("127.0.30.2", 37), s.SocketHandle(); }, true},
        {"Listen", [](CSocket& s) { return s.Listen(), s.SocketHandle(); }, false},
        {"UDP RemoteHost",
         [](CSocket& s)
         {
             s.Protocol(ProtocolUdp);
             s.RemoteHost("10.1.2.3");
             return s.SocketHandle();
         },
         false},
        {"vbSocket", [](CSocket& s) { return s.vbSocket(); }, false},
        {"Accept",
         [request = Request(0x5000)](CSocket& s)
         {
             s.Accept(request);
             return s.SocketHandle();
         },
         true},
    };
    for (const auto& c : cases)
    {
        auto socket = CSocket::Create();
        socket->ReceiveBufferSize(size);
        EXPECT_EQ(socket->ReceiveBufferSize(), size) << c.name;
        Fake().calls.clear();
        const SOCKET made = c.socketOf(*socket);
        EXPECT_EQ(ReceiveBufferOf(made), size) << c.name;
        EXPECT_EQ(Fake().calls.front(), "setsockopt 4098 300000") << c.name << ": before connect, bind or listen";
        if (made != socket->SocketHandle())
            socket_layer::detail::UniqueSocket ownersSocket(made); // handed out: the owner closes it
        if (!c.tcp)
            continue;
        Notify(made, FD_CONNECT);
        EXPECT_EQ(NextReceiveSize(*socket), size) << c.name << ": receives follow SO_RCVBUF";
    }

    // By default the system's size stays.
    const SOCKET request = Request(0x5001);
    Fake().calls.clear();
    auto plain = Connected();
    auto accepted = CSocket::Create();
    accepted->Accept(request);
    EXPECT_EQ(plain->ReceiveBufferSize(), 0);
    EXPECT_EQ(Fake().calls, std::vector<std::string>{"connect 127.0.30.2:37"}) << "no SO_RCVBUF set";
    EXPECT_EQ(NextReceiveSize(*plain), kFakeReceiveSize);
    EXPECT_EQ(NextReceiveSize(*accepted), kFakeReceiveSize);

    // A negative size leaves the system's too, for the socket held and a new one.
    Fake().calls.clear();
    plain->ReceiveBufferSize(-5);
    auto negative = CSocket::Create();
    negative->ReceiveBufferSize(-5);
    negative->Connect("127.0.30.2", 37);
    EXPECT_EQ(Fake().calls, std::vector<std::string>{"connect 127.0.30.2:37"}) << "no SO_RCVBUF set";
}

TEST_F(CapacityTest, ReceiveBufferSizeOfAHeldSocketChangesAtOnce)
{
    auto socket = Connected();
    socket->ReceiveBufferSize(300000);
    EXPECT_EQ(ReceiveBufferOf(socket->SocketHandle()), 300000);
    EXPECT_EQ(NextReceiveSize(*socket), 300000);

    Fake().setsockoptError = WSAENOBUFS;
    // The refused size differs from the 300000 already in force, so the checks below can tell
    // which of the two the property and the next receive use.
    const auto refused = Raised([&] { socket->ReceiveBufferSize(1 << 30); });
    EXPECT_EQ(refused.Number(), WSAENOBUFS);
    EXPECT_EQ(refused.Description(), "No buffer space available.");
    EXPECT_EQ(refused.Source(), "CSocket.ReceiveBufferSize");
    EXPECT_EQ(socket->ReceiveBufferSize(), 300000) << "a refused size is not kept";
    EXPECT_EQ(NextReceiveSize(*socket), 300000);

    Fake().setsockoptError = 0;
    auto made = CSocket::Create();
    // The error is armed after Create and stays on through Connect, so it strikes when the stored
    // size is first applied to the new socket.
    Fake().setsockoptError = WSAENOBUFS;
    made->ReceiveBufferSize(300000); // no socket yet: nothing to refuse
    made->Connect("127.0.30.2", 37);
    Fake().setsockoptError = 0;
    EXPECT_EQ(made->State(), StateConnecting) << "a socket that refuses the size is used all the same";
    Notify(made->SocketHandle(), FD_CONNECT);
    // The refused size was never kept for this handle, so the object reads 8192 from the fake and
    // receives with that.
    EXPECT_EQ(NextReceiveSize(*made), kFakeReceiveSize);
}

TEST_F(CapacityTest, GetDataIntoABufferThatTheCallerKeeps)
{
    // Longer than a string keeps inside itself, with bytes that end C strings
    // or turn negative.
    std::string waiting;
    for (int i = 0; i < 10; ++i)
        waiting += std::string("a\0\xFFz", 4);
    struct Case
    {
        const char* name;
        bool fill;        // the span form, else the appending one
        std::size_t size; // maxLen, or the size of the span
        std::size_t taken;
    };
    const Case cases[] = {
        {"append all", false, 0, 40},
        {"append maxLen 21", false, 21, 21},
        {"append beyond what waits", false, 50, 40},
        {"fill part", true, 21, 21},
        {"fill beyond what waits", true, 50, 40},
        {"fill nothing", true, 0, 0},
    };
    for (const auto& c : cases)
    {
        auto socket = Connected();
        Fake().incoming = {waiting};
        Notify(socket->SocketHandle(), FD_READ);

        std::string buffer = "kept";
        buffer.reserve(128);
        const char* const storage = buffer.data();
        std::vector<char> memory(c.size, '-');
        const std::size_t taken =
            c.fill ? socket->GetData(std::span<char>(memory)) : socket->GetData(buffer, ByteLimit(c.size));

        EXPECT_EQ(taken, c.taken) << c.name;
        const std::string got = c.fill ? std::string(memory.data(), std::min(taken, memory.size())) : buffer;
        EXPECT_EQ(got, (c.fill ? "" : "kept") + waiting.substr(0, c.taken)) << c.name;
        EXPECT_EQ(buffer.data(), storage) << c.name << ": no new allocation";
        EXPECT_EQ(socket->BytesReceived(), static_cast<std::int32_t>(40 - c.taken)) << c.name;
        TaggedValue rest;
        socket->GetData(rest);
        EXPECT_EQ(rest.IsEmpty() ? "" : rest.Text(), waiting.substr(c.taken)) << c.name << ": what is left waits";

        const std::string before = buffer;
        EXPECT_EQ(socket->GetData(buffer), 0u) << c.name << ": nothing waits";
        EXPECT_EQ(socket->GetData(std::span<char>(memory)), 0u) << c.name;
        EXPECT_EQ(buffer, before) << c.name;
    }
}
