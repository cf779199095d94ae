// clsOrvane on the real socket layer and Winsock, against the RFC 868 test
// server (see CMakeLists.txt for what listens where). The clock is faked.
#include "MSocketSupport.h"
#include "MessagePump.h"
#include "OrvaneTestSupport.h"
#include "SocketPlatform.h"
#include "clsOrvane.h"

#include <gtest/gtest.h>

using namespace Orvane;

namespace
{
constexpr wchar_t kFixed[] = L"127.0.20.1";   // C31AF196: 2003-09-23 16:21:42
constexpr wchar_t kSplit[] = L"127.0.20.2";   // the same in two writes
constexpr wchar_t kEmpty[] = L"127.0.20.3";   // closes without data
constexpr wchar_t kSilent[] = L"127.0.20.4";  // never answers, never closes
constexpr wchar_t kRefused[] = L"127.0.20.5"; // nothing listens
constexpr wchar_t kFlood[] = L"127.0.20.6";   // sends and never closes
constexpr wchar_t kThreeBytes[] = L"127.0.20.7";
constexpr wchar_t kFiveBytes[] = L"127.0.20.8";
constexpr wchar_t kUnknownName[] = L"no-such-time-server.invalid";

// User and kernel time of the calling thread so far, in milliseconds.
ULONGLONG ThreadCpuMilliseconds()
{
    FILETIME creation{}, exit{}, kernel{}, user{};
    GetThreadTimes(GetCurrentThread(), &creation, &exit, &kernel, &user);
    const auto ticks = [](FILETIME t)
    {
        return static_cast<ULONGLONG>(t.dwHighDateTime) << 32 | t.dwLowDateTime;
    };
    return (ticks(kernel) + ticks(user)) / 10'000;
}

class ClsOrvaneIntegration : public ::testing::Test
{
protected:
    void SetUp() override { StartCase(); }

    // Forgets what earlier cases did and notes what is open now.
    void StartCase()
    {
        FakeDesktop::Reset();
        m_Before = SocketCounters();
        m_WindowsBefore = ThreadWindowCount();
    }
    void TearDown() override { FakeDesktop::Reset(); }

    // Init and Run on a server; returns the milliseconds Run took.
    ULONGLONG Fetch(clsOrvane& client, const wchar_t* server, bool setTime = true)
    {
        client.Init(server, 37);
        client.SetTime(setTime);
        const ULONGLONG start = GetTickCount64();
        client.Run();
        client.Done();
        return GetTickCount64() - start;
    }

    // After Run, whatever happened: no socket object, no socket, no
    // registration, no hidden window.
    void ExpectNothingLeft(const clsOrvane& client)
    {
        EXPECT_FALSE(clsOrvaneTestPeer::HoldsSocket(client));
        const SocketPlatformCounters& after = SocketCounters();
        EXPECT_EQ(after.socketsOpened - m_Before.socketsOpened, after.socketsClosed - m_Before.socketsClosed);
        EXPECT_GT(after.socketsOpened, m_Before.socketsOpened);
        EXPECT_EQ(MSocketSupport::State().registeredSockets, 0u);
        EXPECT_EQ(MSocketSupport::MessageWindow(), nullptr);
        EXPECT_EQ(ThreadWindowCount(), m_WindowsBefore);
    }

private:
    SocketPlatformCounters m_Before;
    int m_WindowsBefore = 0;
};

TEST_F(ClsOrvaneIntegration, AReplySetsTheClockAndEndsTheWaitAtOnce)
{
    clsOrvane client;
    const ULONGLONG took = Fetch(client, kFixed);

    EXPECT_LT(took, clsOrvane::kWaitLimit);
    EXPECT_TRUE(FakeDesktop::boxes.empty());
    ASSERT_EQ(FakeDesktop::clockSettings.size(), 1u);
    const SYSTEMTIME& utc = FakeDesktop::clockSettings[0];
    EXPECT_EQ(utc.wYear, 2003);
    EXPECT_EQ(utc.wMonth, 9);
    EXPECT_EQ(utc.wDay, 23);
    EXPECT_EQ(utc.wHour, 16);
    EXPECT_EQ(utc.wMinute, 21);
    EXPECT_EQ(utc.wSecond, 42);
    EXPECT_TRUE(clsOrvaneTestPeer::Answered(client));
    ExpectNothingLeft(client);
}

// Connects at once, then gives the server time to answer and close before
// Run processes a single message, so the whole answer waits in the queue for
// the pass that follows Connect.
int WSAAPI ConnectAndLetTheServerAnswer(SOCKET socket, const sockaddr* address, int length)
{
    const int result = ::connect(socket, address, length);
    const int error = WSAGetLastError();
    Sleep(500);
    WSASetLastError(error);
    return result;
}

TEST_F(ClsOrvaneIntegration, AnAnswerHandledWithinThePassAfterConnectIsKept)
{
    ScopedSocketPlatform sockets;
    sockets->connect = &ConnectAndLetTheServerAnswer;
    clsOrvane client;
    const ULONGLONG took = Fetch(client, kFixed);

    EXPECT_LT(took, clsOrvane::kWaitLimit);
    EXPECT_TRUE(FakeDesktop::boxes.empty());
    EXPECT_EQ(FakeDesktop::clockSettings.size(), 1u);
    EXPECT_EQ(Hex(clsOrvaneTestPeer::Reply(client)), "C31AF196");
    ExpectNothingLeft(client);
}

TEST_F(ClsOrvaneIntegration, WithClockSettingSwitchedOffTheReplyIsTakenButTheClockLeftAlone)
{
    clsOrvane client;
    const ULONGLONG took = Fetch(client, kFixed, false);

    EXPECT_LT(took, clsOrvane::kWaitLimit);
    EXPECT_TRUE(FakeDesktop::boxes.empty());
    EXPECT_TRUE(FakeDesktop::clockSettings.empty());
    EXPECT_EQ(Hex(clsOrvaneTestPeer::Reply(client)), "C31AF196");
    ExpectNothingLeft(client);
}

int WSAAPI ConnectAndQuit(SOCKET socket, const sockaddr* address, int length)
{
    PostQuitMessage(3);
    return ::connect(socket, address, length);
}

// A WM_QUIT that the wait meets (the program is asked to end while a fetch
// runs) is neither handled as a message nor lost: the fetch goes on to its
// end, and then the quit waits in the queue again for the main loop.
TEST_F(ClsOrvaneIntegration, AQuitMetDuringTheFetchIsPostedAgainAfterIt)
{
    ScopedSocketPlatform sockets;
    sockets->connect = &ConnectAndQuit;
    clsOrvane client;
    Fetch(client, kFixed);

    EXPECT_EQ(FakeDesktop::clockSettings.size(), 1u);
    EXPECT_TRUE(FakeDesktop::boxes.empty());
    EXPECT_FALSE(MessagePump::QuitRequested());
    MSG quit{};
    ASSERT_TRUE(PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the quit is lost";
    EXPECT_EQ(quit.wParam, 3u);
    ExpectNothingLeft(client);
}

// The server closes in time, but what it sent is no usable reply: the clock
// stays, the user is not told, and Run ends as soon as the close is handled.
TEST_F(ClsOrvaneIntegration, AServerThatClosesWithoutAUsableReplyLeavesTheClockAloneSilently)
{
    struct Case
    {
        const wchar_t* server;
        const char* name;
        const char* reply; // what m_Reply holds afterwards
    };
    const Case cases[] = {
        {kSplit, "two data events: only the second is kept", "F196"},
        {kEmpty, "closed without data", ""},
        {kThreeBytes, "three bytes", "C31AF1"},
        {kFiveBytes, "five bytes", "C31AF19600"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        StartCase();
        clsOrvane client;
        const ULONGLONG took = Fetch(client, c.server);

        EXPECT_LT(took, clsOrvane::kWaitLimit);
        EXPECT_TRUE(FakeDesktop::boxes.empty());
        EXPECT_TRUE(FakeDesktop::clockSettings.empty());
        EXPECT_TRUE(clsOrvaneTestPeer::Answered(client));
        EXPECT_EQ(Hex(clsOrvaneTestPeer::Reply(client)), c.reply);
        ExpectNothingLeft(client);
    }
}

// No close within the limit: the message, shown once ten seconds have
// passed and not much later, and nothing left open. A flooding server must
// not keep one pass of message processing going for ever, nor go on being
// read while the user has the message before him. Where nothing arrives the
// wait gives up the processor: it costs the thread a small part of the ten
// seconds.
TEST_F(ClsOrvaneIntegration, NoCloseWithinTheLimitShowsTheMessageAfterTenSeconds)
{
    struct Case
    {
        const wchar_t* server;
        const char* name;
        bool idle; // nothing arrives during the wait
    };
    const Case cases[] = {
        {kSilent, "silent server", true},
        {kRefused, "refused port", true},
        {kUnknownName, "unresolvable name", true},
        {kFlood, "flooding server", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        StartCase();
        clsOrvane client;
        const SocketPlatformCounters before = SocketCounters();
        bool connectionOpenAtTheMessage = false;
        FakeDesktop::onMessageBox = [&]
        {
            const SocketPlatformCounters& now = SocketCounters();
            connectionOpenAtTheMessage =
                clsOrvaneTestPeer::HoldsSocket(client) ||
                now.socketsOpened - before.socketsOpened != now.socketsClosed - before.socketsClosed;
        };
        const ULONGLONG cpu = ThreadCpuMilliseconds();
        const ULONGLONG start = GetTickCount64();
        Fetch(client, c.server);
        const ULONGLONG cpuUsed = ThreadCpuMilliseconds() - cpu;

        if (c.idle)
        {
            EXPECT_LT(cpuUsed, 1'000u) << "the wait keeps the processor busy";
        }
        ASSERT_EQ(FakeDesktop::boxes.size(), 1u);
        const FakeDesktop::Box& box = FakeDesktop::boxes[0];
        EXPECT_EQ(box.text, L"Der Server '" + std::wstring(c.server) + L"' hat nicht oder falsch geantwortet.");
        EXPECT_EQ(box.caption, L"Orvane");
        EXPECT_EQ(box.type, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
        EXPECT_GE(box.shownAt - start, 10'000u);
        EXPECT_LT(box.shownAt - start, 12'000u);
        EXPECT_FALSE(connectionOpenAtTheMessage);
        EXPECT_TRUE(FakeDesktop::clockSettings.empty());
        ExpectNothingLeft(client);
    }
}
} // namespace
