// MSocketSupport through the platform table: start and end of Winsock, the
// notification window, the registries, lookups and the conversions.

#include "TestSupport.h"

#include "SocketResources.h"

#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

using namespace sockettest;

namespace
{
// What FailingStartup answers in place of starting Winsock; 0 lets the call through to the real
// WSAStartup. The replacement is a free function with the API's own signature, so a test has to
// steer it through globals.
int g_StartupResult = 0;
// Counts refused attempts as well as the one that goes through, so a test that wants to count
// successes has to set it back first.
int g_StartupCalls = 0;

int WSAAPI FailingStartup(WORD version, LPWSADATA data)
{
    ++g_StartupCalls;
    if (g_StartupResult != 0)
        return g_StartupResult;
    return WSAStartup(version, data);
}

// Fails as the real CreateWindowExA does, with a null handle and a last error, so the caller goes
// through its normal failure path.
HWND WINAPI NoWindow(DWORD, LPCSTR, LPCSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID)
{
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

// Runs on without a reset, so a test compares two readings and not a fixed number.
int g_Registrations = 0;

UINT WINAPI CountedRegisterWindowMessage(LPCSTR name)
{
    ++g_Registrations;
    return RegisterWindowMessageA(name);
}

// A UDP object with a socket, made without any network traffic.
std::shared_ptr<CSocket> SocketWithHandle()
{
    auto socket = CSocket::Create();
    socket->Protocol(ProtocolUdp);
    // Assigning the host is what gives the object its registered socket. The protocol is set
    // before it so that the socket is made for UDP, and a numeric address needs no lookup.
    socket->RemoteHost("10.1.2.3");
    return socket;
}
} // namespace

using SupportTest = FakeWinsockTest;

// Create has to throw for each code and leave winsockStarted false. That flag is why the next
// Create tries again: had a failed start set it, the second case would raise nothing and end in
// ADD_FAILURE.
TEST_F(SupportTest, FailedStartUpRaisesItsStartUpTextAndTheNextCallTriesAgain)
{
    struct Case
    {
        int code;
        const char* text;
    };
    // Start-up has its own texts, apart from GetErrorDescription: 10092 gives the long sentence
    // here but "Winsock.dll version out of range." there. 10067 has a text there and an empty one
    // here.
    const Case cases[] = {
        {10092, "The version of Windows Sockets API support requested is not provided by this particular "
                "Windows Sockets implementation."},
        {10091, "The underlying network subsystem is not ready for network communication."},
        {10022, "The Windows Sockets version specified by the application is not supported by this DLL."},
        {10067, ""},
    };
    m_Platform->WSAStartup = FailingStartup;
    for (const auto& c : cases)
    {
        g_StartupResult = c.code;
        try
        {
            CSocket::Create();
            ADD_FAILURE() << "no error for " << c.code;
        }
        catch (const SocketError& e)
        {
            EXPECT_EQ(e.Number(), c.code);
            EXPECT_EQ(e.Source(), "MSocketSupport.InitWinsockService");
            EXPECT_EQ(e.Description(), c.text);
        }
        EXPECT_FALSE(MSocketSupport::State().winsockStarted);
    }

    // From here on the real WSAStartup runs. The counter still holds the refused attempts of the
    // loop, so it goes back to 0 as well.
    g_StartupResult = 0;
    g_StartupCalls = 0;
    {
        // Both objects have to live at the same time; if the first ended before the second was
        // made, Winsock would end with it and a second start would be right.
        auto first = CSocket::Create();
        auto second = CSocket::Create();
        EXPECT_EQ(g_StartupCalls, 1) << "a started Winsock is not started again";
        EXPECT_TRUE(MSocketSupport::State().winsockStarted);
    }
}

TEST_F(SupportTest, MessagesAreNamedAfterTheExecutable)
{
    auto socket = CSocket::Create();
    const std::string name = MSocketSupport::ExecutableBaseName();
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::string file = std::filesystem::path(path).filename().string();
    EXPECT_EQ(file, name + ".exe") << "the file name without folder and extension";
    // RegisterWindowMessageA gives the same number for the same string, so registering the
    // expected name again yields the number the module must hold.
    EXPECT_EQ(MSocketSupport::WinsockMessage(), RegisterWindowMessageA((name + ".WinsockMessage").c_str()));
    EXPECT_EQ(MSocketSupport::ResolveMessage(), RegisterWindowMessageA((name + ".ResolveMessage").c_str()));
    EXPECT_NE(MSocketSupport::WinsockMessage(), MSocketSupport::ResolveMessage());
}

TEST_F(SupportTest, OneWindowServesAllSocketsAndGoesWithTheLast)
{
    // The counters run on from earlier tests in the process, so the checks use differences from
    // this reading.
    const auto windowsAtStart = SocketCounters().windowsCreated;
    auto first = SocketWithHandle();
    auto second = SocketWithHandle();
    const HWND window = MSocketSupport::MessageWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_EQ(SocketCounters().windowsCreated - windowsAtStart, 1);
    EXPECT_EQ(MSocketSupport::State().registeredSockets, 2u);

    first.reset();
    EXPECT_EQ(MSocketSupport::MessageWindow(), window);
    EXPECT_TRUE(MSocketSupport::State().winsockStarted) << "a socket is still registered";

    const auto cleanupsBefore = SocketCounters().winsockCleanups;
    // The last registered socket takes the window, the registry and Winsock with it. The cleanup
    // count must rise by exactly 1, as each WSAStartup is to be matched by one WSACleanup.
    second.reset();
    EXPECT_EQ(MSocketSupport::MessageWindow(), nullptr);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(MSocketSupport::State().socketRegistryPresent);
    EXPECT_EQ(SocketCounters().winsockCleanups - cleanupsBefore, 1);

    // After a full teardown the next socket has to build everything again, so the total since the
    // start becomes 2 windows and not 1.
    auto third = SocketWithHandle();
    EXPECT_NE(MSocketSupport::MessageWindow(), nullptr);
    EXPECT_EQ(SocketCounters().windowsCreated - windowsAtStart, 2);
}

TEST_F(SupportTest, WithoutWindowRegistrationFailsWithItsOwnCanceledText)
{
    m_Platform->CreateWindowExA = NoWindow;
    auto socket = CSocket::Create();
    // The handle is made up; registration already fails for want of a window. The text checked
    // below belongs to this failure alone: GetErrorDescription has "Interrupted function call."
    // for the same 10004.
    EXPECT_FALSE(MSocketSupport::RegisterSocket(0x999, socket));
    const auto& error = MSocketSupport::LastError();
    EXPECT_EQ(error.number, 10004);
    EXPECT_EQ(error.description, "The operation was canceled.");
    EXPECT_EQ(error.source, "MSocketSupport.RegisterSocket");
    EXPECT_FALSE(MSocketSupport::State().socketRegistryPresent);

    // The object that needed a socket stops quietly and closes what it made.
    socket->Connect("10.1.2.3", 37);
    EXPECT_EQ(socket->SocketHandle(), INVALID_SOCKET);
    EXPECT_EQ(socket->State(), StateClosed);
    // Connect made a socket before the registration failed, so it has to close that handle again
    // or it would leak.
    EXPECT_EQ(Fake().closed, Fake().opened);
}

TEST_F(SupportTest, FailedSelectWithdrawsTheEntryAndTheWindow)
{
    auto socket = CSocket::Create();
    // The select comes after the window and the registry entry exist, so its failure has to undo
    // both. As this was the first entry, neither registry nor window may remain.
    Fake().failSelect = WSAENOTSOCK;
    EXPECT_FALSE(MSocketSupport::RegisterSocket(0x999, socket));
    EXPECT_EQ(MSocketSupport::LastError().number, WSAENOTSOCK);
    EXPECT_EQ(MSocketSupport::LastError().description, "Socket operation on nonsocket.");
    EXPECT_EQ(MSocketSupport::LastError().source, "MSocketSupport.RegisterSocket");
    const auto state = MSocketSupport::State();
    EXPECT_FALSE(state.socketRegistryPresent);
    EXPECT_EQ(state.messageWindow, nullptr);
}

TEST_F(SupportTest, RegistrationRefusesAHandleThatIsAlreadyRegistered)
{
    auto socket = SocketWithHandle();
    // A second entry for one handle would leave it unclear who gets its notifications. The refusal
    // must also leave the first entry alone, hence the count of 1.
    EXPECT_FALSE(MSocketSupport::RegisterSocket(socket->SocketHandle(), socket));
    EXPECT_EQ(MSocketSupport::State().registeredSockets, 1u);
}

TEST_F(SupportTest, UnregisteringNothingDoesNothing)
{
    // The order matters: this call has to come before any socket is registered. Without a
    // registry, and for INVALID_SOCKET, the answer is false; with a registry, an unknown handle
    // raises an error instead.
    EXPECT_FALSE(MSocketSupport::UnregisterSocket(0x999)) << "no registry";
    auto socket = SocketWithHandle();
    EXPECT_FALSE(MSocketSupport::UnregisterSocket(INVALID_SOCKET));
    EXPECT_THROW(MSocketSupport::UnregisterSocket(0x999), SocketError) << "a handle that is not registered";
    EXPECT_EQ(MSocketSupport::State().registeredSockets, 1u);
}

TEST_F(SupportTest, WinsockStaysStartedWhileAnyObjectLives)
{
    // Winsock's life hangs on the objects that live, not on the registered sockets. The steps
    // below empty the registry twice while this object lives, and neither time may WSACleanup run.
    auto living = SocketWithHandle();
    const auto cleanups = SocketCounters().winsockCleanups;
    CSocket::Create().reset(); // an idle object that ends
    EXPECT_TRUE(MSocketSupport::State().winsockStarted);
    living->CloseSocket(); // no socket registered any more
    // Registers a socket and withdraws it again, so the registry becomes empty a second time with
    // an idle object still alive.
    SocketWithHandle().reset();
    EXPECT_TRUE(MSocketSupport::State().winsockStarted);
    EXPECT_EQ(SocketCounters().winsockCleanups, cleanups);
    living.reset();
    EXPECT_FALSE(MSocketSupport::State().winsockStarted) << "the last object ends it";
    // Winsock has already ended here, so this extra call must do nothing; a second WSACleanup
    // would make the count cleanups + 2.
    MSocketSupport::CleanupWinsock();
    EXPECT_EQ(SocketCounters().winsockCleanups, cleanups + 1);
}

TEST_F(SupportTest, NotificationForAnUnregisteredSocketIsDropped)
{
    EventLog log;
    auto socket = SocketWithHandle();
    socket->Events(&log);
    // Kept now because the object gives up its handle in CloseSocket.
    const SOCKET closedHandle = socket->SocketHandle();
    auto other = SocketWithHandle(); // keeps the window
    other->Events(&log);
    socket->CloseSocket();
    // With data waiting, a receive made by mistake would show in recvSizes even if no event were
    // raised.
    Fake().incoming.push_back("late");

    // SendMessageA calls the window procedure directly and returns its result, which a posted
    // message could not give. The reply macro packs the event into the low word and the error into
    // the high word, here FD_READ and 0.
    const LRESULT result = SendMessageA(MSocketSupport::MessageWindow(), MSocketSupport::WinsockMessage(), closedHandle,
                                        WSAMAKESELECTREPLY(FD_READ, 0));
    EXPECT_EQ(result, 0);
    Deliver(0x12345, FD_CLOSE);
    EXPECT_TRUE(log.events.empty());
    EXPECT_TRUE(Fake().recvSizes.empty()) << "nothing was read for it";
}

// Closing a socket posts a fence behind the notifications already queued for its handle. The queue
// becomes: old FD_READ, fence, new FD_READ. What comes before the fence belongs to the old socket
// and is dropped, though the handle now names the next one.
TEST_F(SupportTest, NotificationQueuedForAClosedSocketDoesNotReachTheNextWithItsHandle)
{
    EventLog log;
    auto old = SocketWithHandle();
    auto keeper = SocketWithHandle(); // keeps the window and its queue
    const SOCKET handle = old->SocketHandle();
    // Two pieces of data, so that the old notification would find something to read too. If it got
    // through there would be two receives and two DataArrival events.
    Fake().incoming = {"x", "y"};
    Post(handle, FD_READ); // still queued when the socket goes
    old->CloseSocket();

    auto next = SocketWithHandle();
    // The test proves nothing unless the handle is reused, so it stops here otherwise.
    ASSERT_EQ(next->SocketHandle(), handle) << "Winsock hands out the freed handle again";
    next->Events(&log);
    Post(handle, FD_READ);
    PumpMessages();
    EXPECT_EQ(log.events, std::vector<std::string>{"DataArrival 1 [state 0]"});
    EXPECT_EQ(Fake().recvSizes.size(), 1u) << "one receive, for the new socket's own notification";
}

TEST_F(SupportTest, SendCompletesAlsoWhenItsNotificationCannotBePosted)
{
    EventLog log;
    auto socket = SocketWithHandle();
    socket->Events(&log);
    socket->RemotePort(5000);
    // Swapped in after the socket is set up, so that the refused post is the one SendData makes
    // for its own completion.
    m_Platform->PostMessageA = PostToAFullQueue;
    g_FailingPosts = 1;
    socket->SendData("x");
    // The completion cannot come through the refused message, so it arrives later while the thread
    // pumps; two seconds is the limit, not the expected delay.
    EXPECT_TRUE(PumpUntil([&] { return !log.events.empty() && log.events.back() == "SendComplete [state 0]"; },
                          std::chrono::seconds(2)))
        << log.events.back();
    // One progress event and one completion: the late delivery must not repeat either.
    EXPECT_EQ(log.events.size(), 2u);
}

// The retry timer could not be set when the FD_WRITE was owed: the next
// notification of the window, of any socket, posts it after all, and a fence
// owed meanwhile goes with it.
TEST_F(SupportTest, OwedWorkIsRetriedAtTheNextNotificationWhenTheTimerCouldNotBeSet)
{
    EventLog log;
    EventLog otherLog;
    auto socket = SocketWithHandle();
    auto other = SocketWithHandle();
    auto closing = SocketWithHandle();
    socket->Events(&log);
    other->Events(&otherLog);
    socket->RemotePort(5000);
    m_Platform->PostMessageA = PostToAFullQueue;
    m_Platform->SetTimer = [](HWND, UINT_PTR, UINT, TIMERPROC) -> UINT_PTR
    {
        return 0;
    };
    g_FailingPosts = 2;
    socket->SendData("x");  // its FD_WRITE is owed
    closing->CloseSocket(); // its fence is owed
    ASSERT_EQ(MSocketSupport::State().closingRegistrations, 1u);
    PumpUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(log.events, std::vector<std::string>{"SendProgress 1 0 [state 0]"}) << "nothing can bring it yet";

    Fake().incoming = {"y"};
    Post(other->SocketHandle(), FD_READ);
    EXPECT_TRUE(PumpUntil([&] { return log.events.size() == 2; }, std::chrono::seconds(2)));
    EXPECT_EQ(log.events.back(), "SendComplete [state 0]");
    EXPECT_EQ(otherLog.events, std::vector<std::string>{"DataArrival 1 [state 0]"});
    EXPECT_TRUE(PumpUntil([] { return MSocketSupport::State().closingRegistrations == 0; }, std::chrono::seconds(2)))
        << "the owed fence went too, and came through";
}

// The queue stays full while one handle is closed and given out again, time
// after time: each new socket is selected at once on a message that none of
// the old ones with an owed fence holds, and hears its own notifications
// only; once every message is held, a new socket cannot be registered (its
// object has none) rather than go deaf; the timer frees them all.
TEST_F(SupportTest, AHandleReusedUnderAFullQueueGetsAMessageOfItsOwnUntilThereIsNone)
{
    m_Platform->PostMessageA = PostToAFullQueue;
    auto keeper = SocketWithHandle(); // keeps the window and its queue
    g_FailingPosts = 1000;
    std::set<UINT> messages;
    SOCKET handle = INVALID_SOCKET;
    for (int round = 0; round < 8; ++round)
    {
        EventLog log;
        auto socket = SocketWithHandle();
        socket->Events(&log);
        ASSERT_NE(socket->SocketHandle(), INVALID_SOCKET) << "round " << round;
        if (round == 0)
            handle = socket->SocketHandle();
        ASSERT_EQ(socket->SocketHandle(), handle) << "round " << round;
        messages.insert(Fake().selections[handle].message);
        Fake().incoming = {"x"};
        Notify(handle, FD_READ);
        EXPECT_EQ(log.events, std::vector<std::string>{"DataArrival 1 [state 0]"}) << "round " << round;
        Deliver(handle, FD_READ); // one of the first socket's, still queued
        EXPECT_EQ(log.events.size(), 1u) << "round " << round;
        socket->CloseSocket(); // its fence is refused
    }
    EXPECT_EQ(messages.size(), 8u);
    EXPECT_EQ(MSocketSupport::State().closingRegistrations, 8u);

    auto deaf = SocketWithHandle();
    EXPECT_EQ(deaf->SocketHandle(), INVALID_SOCKET) << "no message is left for the handle";
    g_FailingPosts = 0;
    EXPECT_TRUE(PumpUntil([] { return MSocketSupport::State().closingRegistrations == 0; }, std::chrono::seconds(2)));
    auto next = SocketWithHandle();
    EXPECT_EQ(next->SocketHandle(), handle);
    EXPECT_EQ(Fake().selections[handle].message, MSocketSupport::WinsockMessage());
}

// An accepted connection inherits the listener's selection, so its
// notifications are queued before any object takes it over. The owner
// leaves it unaccepted and closes it; the next socket with its handle hears
// only its own notifications, not those queued for the request.
TEST_F(SupportTest, NotificationsOfAnUnclaimedRequestDoNotReachTheNextSocketWithItsHandle)
{
    auto listener = CSocket::Create();
    listener->Listen();
    EventLog requests;
    SOCKET request = INVALID_SOCKET;
    requests.then = [&](CSocket&, const std::string&)
    {
        request = requests.lastRequest;
        Fake().incoming = {"for the request"};
        Post(request, FD_READ); // queued under the listener's selection
        socket_layer::detail::UniqueSocket closedByItsOwner(request);
    };
    listener->Events(&requests);
    SOCKET free = Fake().firstSocket; // the handle Winsock hands out next
    while (Fake().live.count(free) != 0)
        ++free;
    Fake().acceptResult = free;
    Notify(listener->SocketHandle(), FD_ACCEPT);
    Fake().acceptResult = INVALID_SOCKET;
    ASSERT_EQ(request, free);

    EventLog log;
    auto next = SocketWithHandle();
    next->Events(&log);
    ASSERT_EQ(next->SocketHandle(), request) << "Winsock hands out the freed handle again";
    PumpMessages();
    EXPECT_EQ(log.events, std::vector<std::string>{}) << "the request's FD_READ is not the new socket's";
    EXPECT_EQ(Fake().incoming.size(), 1u);
    Post(request, FD_READ);
    PumpMessages();
    EXPECT_EQ(log.events, std::vector<std::string>{"DataArrival 15 [state 0]"});
}

// A socket that vbSocket handed out stays selected when its object ends (it
// is the owner's, and the layer makes no call on it): what it posts after
// that end, still queued when the owner closes it, does not reach the next
// socket with its handle.
TEST_F(SupportTest, NotificationsOfAHandedOutSocketAfterItsObjectEndedDoNotReachTheNextSocket)
{
    auto keeper = SocketWithHandle(); // keeps the window and its queue
    auto maker = CSocket::Create();   // with no socket of its own
    maker->Protocol(ProtocolUdp);
    const SOCKET handedOut = maker->vbSocket();
    maker.reset();
    PumpMessages();
    Fake().incoming = {"for the owner's socket"};
    Post(handedOut, FD_READ); // a datagram after the object's end
    {
        socket_layer::detail::UniqueSocket closedByItsOwner(handedOut);
    }
    EventLog log;
    auto next = SocketWithHandle();
    next->Events(&log);
    ASSERT_EQ(next->SocketHandle(), handedOut) << "Winsock hands out the freed handle again";
    PumpMessages();
    EXPECT_EQ(log.events, std::vector<std::string>{});
    EXPECT_EQ(Fake().incoming.size(), 1u) << "nothing read for it";
}

// Two objects are owed a completion, the failing one first. When its waiting bytes fail, the error
// must not end the pass over the owed ones, or the other object would never hear SendComplete.
TEST_F(SupportTest, OwedSendCompletionsOfOtherObjectsSurviveOneThatFails)
{
    EventLog failingLog;
    EventLog log;
    auto failing = SocketWithHandle();
    auto other = SocketWithHandle();
    failing->Events(&failingLog);
    other->Events(&log);
    m_Platform->PostMessageA = PostToAFullQueue;
    g_FailingPosts = 1;
    failing->SendData("x"); // its FD_WRITE is owed
    // The scripted result keeps these two bytes back, so the object still has data to send when
    // its owed FD_WRITE comes.
    Fake().sendScript = {-1};
    failing->SendData("yy"); // waits for that FD_WRITE
    // The first refusal used up the count, so it is set again to have this object's post refused
    // as well.
    g_FailingPosts = 1;
    other->SendData("z");     // owed behind it
    Fake().sendScript = {-2}; // the waiting bytes fail at that FD_WRITE
    EXPECT_TRUE(PumpUntil([&] { return !log.events.empty() && log.events.back() == "SendComplete [state 0]"; },
                          std::chrono::seconds(2)))
        << log.events.size();
    // The first byte reported its progress, 1 sent and 0 left. The failed bytes add neither a
    // progress nor a completion.
    EXPECT_EQ(failingLog.events, std::vector<std::string>{"SendProgress 1 0 [state 0]"});
}

TEST_F(SupportTest, FenceThatCannotBePostedStillKeepsOldNotificationsFromTheNextSocket)
{
    struct Case
    {
        const char* name;
        int failingPosts; // from the close of the old socket on
        bool sameMessage;
    };
    const Case cases[] = {
        {"the queue has room again for the next socket: the owed fence goes first", 1, true},
        {"the queue is still full for the next socket: it is selected on another message", 2, false},
    };
    m_Platform->PostMessageA = PostToAFullQueue;
    for (const auto& c : cases)
    {
        EventLog log;
        auto old = SocketWithHandle();
        auto keeper = SocketWithHandle(); // keeps the window and its queue
        const SOCKET handle = old->SocketHandle();
        const UINT oldMessage = Fake().selections[handle].message;
        Fake().incoming = {"x", "y"};
        Fake().recvSizes.clear();
        Post(handle, FD_READ); // still queued when the socket goes
        g_FailingPosts = c.failingPosts;
        old->CloseSocket();

        auto next = SocketWithHandle();
        next->Events(&log);
        ASSERT_EQ(next->SocketHandle(), handle) << c.name;
        EXPECT_NE(Fake().selections[handle].events, 0) << c.name << ": selected at once";
        EXPECT_EQ(Fake().selections[handle].message == oldMessage, c.sameMessage) << c.name;
        Post(handle, FD_READ);
        PumpMessages();
        EXPECT_EQ(log.events, std::vector<std::string>{"DataArrival 1 [state 0]"}) << c.name;
        EXPECT_EQ(Fake().recvSizes.size(), 1u) << c.name;
        g_FailingPosts = 0;
    }
}

// One handle is closed twice, with one fence queued and one refused. The module has to settle
// both, or it would go on treating the handle's notifications as old ones and the third socket
// would hear nothing.
TEST_F(SupportTest, HandleClosedTwiceWithTheSecondFenceRefusedHearsItsNextSocket)
{
    EventLog log;
    m_Platform->PostMessageA = PostToAFullQueue;
    auto keeper = SocketWithHandle(); // keeps the window and its queue
    auto first = SocketWithHandle();
    const SOCKET handle = first->SocketHandle();
    first->CloseSocket(); // its fence is queued
    auto second = SocketWithHandle();
    ASSERT_EQ(second->SocketHandle(), handle);
    g_FailingPosts = 1;
    second->CloseSocket(); // its fence is refused
    // The queue has room again before the wait below. The result of that wait is not checked; the
    // event log at the end decides.
    g_FailingPosts = 0;
    // The queue is worked through, the first fence with it, and the timer
    // shows that nothing of the second socket can still be waiting.
    PumpUntil([] { return MSocketSupport::State().closingRegistrations == 0; }, std::chrono::seconds(2));

    auto third = SocketWithHandle();
    ASSERT_EQ(third->SocketHandle(), handle);
    third->Events(&log);
    Fake().incoming = {"x"};
    Post(handle, FD_READ);
    PumpMessages();
    EXPECT_EQ(log.events, std::vector<std::string>{"DataArrival 1 [state 0]"}) << "the handle is not deaf";
}

TEST_F(SupportTest, HandedOutSocketsNeverActOnTheObjectsOwnSocket)
{
    struct Case
    {
        const char* name;
        std::function<void(CSocket&)> reach;
        std::int32_t event;
        std::int32_t error;
        SocketState state;
    };
    const Case cases[] = {
        {"a refused connect of the handed-out socket", [](CSocket& s) { s.Listen(); }, FD_CONNECT, WSAECONNREFUSED,
         StateListening},
        {"the handed-out socket's peer closes",
         [](CSocket& s)
         {
             s.Connect("127.0.30.2", 37);
             Notify(s.SocketHandle(), FD_CONNECT);
         },
         FD_CLOSE, 0, StateConnected},
    };
    for (const auto& c : cases)
    {
        EventLog log;
        auto socket = CSocket::Create();
        c.reach(*socket);
        socket->Events(&log);
        const SOCKET own = socket->SocketHandle();
        const SOCKET handedOut = socket->vbSocket();
        Fake().peerClosed = true;
        Notify(handedOut, c.event, c.error);
        Fake().peerClosed = false;
        EXPECT_EQ(socket->State(), c.state) << c.name;
        EXPECT_EQ(socket->SocketHandle(), own) << c.name;
        EXPECT_TRUE(MSocketSupport::IsRegisteredTo(own, socket)) << c.name;
        EXPECT_TRUE(log.events.empty()) << c.name << ": " << log.events.front();
        socket_layer::detail::UniqueSocket closedByItsOwner(handedOut);
    }
}

TEST_F(SupportTest, HandleOfAHandedOutSocketThatItsOwnerClosedGoesToTheNextSocket)
{
    struct Case
    {
        const char* name;
        // Gives the other object a socket and returns it.
        std::function<SOCKET(CSocket& other, CSocket& listener, SOCKET freed)> takeHandle;
    };
    const Case cases[] = {
        {"a socket made",
         [](CSocket& s, CSocket&, SOCKET)
         {
             return s.RemoteHost("10.1.2.3"), s.SocketHandle();
         }},
        {"a connection accepted",
         [](CSocket& s, CSocket& listener, SOCKET freed)
         {
             EventLog requests;
             requests.then = [&](CSocket&, const std::string&)
             {
                 s.Accept(requests.lastRequest);
             };
             listener.Events(&requests);
             Fake().acceptResult = freed;
             Notify(listener.SocketHandle(), FD_ACCEPT);
             Fake().acceptResult = INVALID_SOCKET;
             listener.Events(nullptr);
             return s.SocketHandle();
         }},
    };
    for (const auto& c : cases)
    {
        EventLog log;
        auto listener = CSocket::Create();
        listener->Listen();
        auto maker = SocketWithHandle();
        const SOCKET handedOut = maker->vbSocket();
        {
            socket_layer::detail::UniqueSocket closedByItsOwner(handedOut);
        }
        auto other = CSocket::Create();
        other->Protocol(ProtocolUdp);
        other->Events(&log);
        const SOCKET taken = c.takeHandle(*other, *listener, handedOut);
        ASSERT_EQ(taken, handedOut) << c.name << ": Winsock hands out the handle again";
        EXPECT_TRUE(MSocketSupport::IsRegisteredTo(taken, other)) << c.name;

        maker.reset(); // closes its own socket, not the other object's
        EXPECT_EQ(Fake().live.count(taken), 1u) << c.name;
        Fake().incoming = {"x"};
        Post(taken, FD_READ); // behind the fence of the handed-out socket
        PumpMessages();
        EXPECT_EQ(log.events.size(), 1u) << c.name;
    }
}

TEST_F(SupportTest, TheModuleBelongsToTheThreadOfItsWindow)
{
    // A thread that ends with a lookup under way: its window goes with it.
    std::thread([] { CSocket::Create()->Connect("late.example", 37); }).join();
    // Windows destroys a thread's windows when the thread ends, but the module still keeps the old
    // handle. A check for null would therefore not notice the loss; IsWindow does.
    ASSERT_NE(MSocketSupport::MessageWindow(), nullptr);
    EXPECT_FALSE(IsWindow(MSocketSupport::MessageWindow()));

    EventLog log;
    auto socket = SocketWithHandle();
    socket->Events(&log);
    // Taken from the recorded selection, since what counts is where the notifications of this
    // socket go and not which window the module names.
    const HWND window = Fake().selections[socket->SocketHandle()].window;
    EXPECT_TRUE(IsWindow(window)) << "selected onto a window that lives";
    EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId());
    Fake().incoming = {"x"};
    Notify(socket->SocketHandle(), FD_READ);
    EXPECT_EQ(log.events.size(), 1u);

    // While that window lives, another thread is refused.
    std::vector<SocketError> refused;
    // Joined at once, so refused is not touched by two threads at a time. The errors are caught
    // within the thread because an exception that leaves a thread's function ends the process.
    std::thread(
        [&]
        {
            for (const auto& call : std::vector<std::function<void()>>{[] { CSocket::Create(); },
                                                                       [&] { socket->Connect("127.0.30.2", 37); },
                                                                       [&]
                                                                       {
                                                                           socket->SendData("x");
                                                                       }})
            {
                try
                {
                    call();
                }
                catch (const SocketError& e)
                {
                    refused.push_back(e);
                }
            }
        })
        .join();
    ASSERT_EQ(refused.size(), 3u);
    for (const auto& e : refused)
    {
        EXPECT_EQ(e.Number(), SocketErrors::WrongThread);
        EXPECT_EQ(e.Description(), SocketErrors::WrongThreadText);
    }
    // Create is refused while it starts the module, so the source names the start-up method; the
    // other two calls are refused under their own names.
    EXPECT_EQ(refused[0].Source(), "MSocketSupport.InitWinsockService");
    EXPECT_EQ(refused[1].Source(), "CSocket.Connect");
    EXPECT_EQ(refused[2].Source(), "CSocket.SendData");
    // The refused Connect must not have reached Winsock before it was turned away.
    EXPECT_TRUE(Fake().calls.empty()) << Fake().calls.front();
}

TEST_F(SupportTest, MessageNamesAreRegisteredOncePerProcess)
{
    m_Platform->RegisterWindowMessageA = CountedRegisterWindowMessage;
    CSocket::Create().reset(); // Winsock starts and ends
    // May be 0 when an earlier test has already registered the names. The comparison holds either
    // way, as a second start must add no registration.
    const int afterFirstStart = g_Registrations;
    auto again = CSocket::Create();
    EXPECT_EQ(g_Registrations, afterFirstStart);
    EXPECT_NE(MSocketSupport::WinsockMessage(), 0u);
}

TEST_F(SupportTest, LookupDeliveryThatFailsStillReleasesTheIdleWindow)
{
    auto socket = CSocket::Create();
    // A port has to fit into 16 bits. 70000 does not, so its conversion raises error 6, and that
    // happens while the lookup's answer is being delivered.
    socket->RemotePort(70000); // the connect after the lookup raises error 6
    socket->Connect("time.example");
    // Withdraws the socket by hand, so that the end of the lookup is the moment at which the
    // window has to go.
    MSocketSupport::UnregisterSocket(socket->SocketHandle()); // only the lookup needs the window now
    ASSERT_NE(MSocketSupport::MessageWindow(), nullptr);
    CompleteLookup(Fake().lookups[0], "time.example", "127.0.30.7");
    EXPECT_EQ(MSocketSupport::MessageWindow(), nullptr);
    // Looks for the windows themselves: a module that forgot its handle without destroying the
    // window would pass the check above and fail here.
    EXPECT_EQ(NotificationWindowsOfThisThread(), 0);
}

TEST_F(SupportTest, OtherMessagesReachTheWindowsOwnProcedure)
{
    auto socket = SocketWithHandle();
    // WM_SETTEXT is neither of the module's two messages. Passed on to the default handling, it
    // stores the title that is read back below; swallowed, it would leave the old one.
    SendMessageA(MSocketSupport::MessageWindow(), WM_SETTEXT, 0, reinterpret_cast<LPARAM>("renamed"));
    char title[32] = {};
    GetWindowTextA(MSocketSupport::MessageWindow(), title, sizeof title);
    EXPECT_STREQ(title, "renamed");
}

TEST_F(SupportTest, FailedLookupIsDeliveredAndItsBlockFreed)
{
    EventLog log;
    auto socket = CSocket::Create();
    socket->Events(&log);
    socket->Connect("nowhere.invalid", 37);
    ASSERT_EQ(Fake().lookups.size(), 1u);
    EXPECT_EQ(Fake().lookups[0].name, "nowhere.invalid");
    EXPECT_EQ(socket->State(), StateResolvingHost);
    auto state = MSocketSupport::State();
    // One lookup shows in three places: as under way, as the entry its object waits for, and as
    // the memory block the answer is written to. All three have to be gone after the answer.
    EXPECT_EQ(state.pendingLookups, 1u);
    EXPECT_EQ(state.lookupBufferEntries, 1u);
    EXPECT_EQ(state.outstandingBlocks, 1u);

    FailLookup(Fake().lookups[0], WSAHOST_NOT_FOUND);
    // The bracket shows the state at the time of the event: the object is already in its error
    // state, 9, when the handler runs.
    EXPECT_EQ(log.events, std::vector<std::string>{"Error 11001 Host not found. [state 9]"});
    EXPECT_NE(socket->SocketHandle(), INVALID_SOCKET) << "a failed lookup keeps the socket";
    EXPECT_EQ(socket->RemoteHost(), "nowhere.invalid");
    state = MSocketSupport::State();
    EXPECT_FALSE(state.lookupMapsPresent);
    EXPECT_EQ(state.outstandingBlocks, 0u);
}

TEST_F(SupportTest, EachCompletionReadsItsOwnBlock)
{
    EventLog firstLog, secondLog;
    auto first = CSocket::Create();
    auto second = CSocket::Create();
    first->Events(&firstLog);
    second->Events(&secondLog);
    first->Connect("one.example", 37);
    first->Connect("two.example", 37); // replaces the pending lookup
    second->Connect("three.example", 38);
    ASSERT_EQ(Fake().lookups.size(), 3u);
    // Three blocks for two objects: the replaced lookup keeps its block, because its answer can
    // still be written there until it completes.
    EXPECT_EQ(MSocketSupport::State().outstandingBlocks, 3u);

    // The answers come in reverse order, so each block has to be found by its task and not by its
    // turn. The answer for one.example comes last and would overwrite two.official if it were
    // still accepted.
    CompleteLookup(Fake().lookups[2], "three.official", "127.0.30.13");
    CompleteLookup(Fake().lookups[1], "two.official", "127.0.30.12");
    CompleteLookup(Fake().lookups[0], "one.official", "127.0.30.11"); // no longer the pending one

    EXPECT_EQ(first->RemoteHost(), "two.official");
    EXPECT_EQ(first->RemoteHostIP(), "127.0.30.12");
    EXPECT_EQ(first->State(), StateConnecting);
    EXPECT_EQ(second->RemoteHost(), "three.official");
    EXPECT_EQ(second->RemoteHostIP(), "127.0.30.13");
    EXPECT_EQ(Fake().calls, (std::vector<std::string>{"connect 127.0.30.13:38", "connect 127.0.30.12:37"}));
    EXPECT_TRUE(firstLog.events.empty());
    EXPECT_TRUE(secondLog.events.empty());
    EXPECT_EQ(MSocketSupport::State().outstandingBlocks, 0u);
    EXPECT_FALSE(MSocketSupport::State().lookupMapsPresent);
}

TEST_F(SupportTest, LookupOfAnEndedObjectIsDroppedAndEverythingGoesWithIt)
{
    auto socket = CSocket::Create();
    socket->Connect("late.example", 37);
    ASSERT_EQ(Fake().lookups.size(), 1u);
    // The object ends while its answer is outstanding. The block cannot be freed with it, as the
    // resolver still writes there, so the lookup stays pending although nobody waits for it.
    socket.reset();

    // The window and Winsock wait for the lookup that is still under way.
    auto state = MSocketSupport::State();
    EXPECT_FALSE(state.socketRegistryPresent);
    EXPECT_EQ(state.pendingLookups, 1u);
    EXPECT_EQ(state.lookupBufferEntries, 0u) << "the object withdrew its entry";
    EXPECT_NE(state.messageWindow, nullptr);
    EXPECT_TRUE(state.winsockStarted);

    CompleteLookup(Fake().lookups[0], "late.official", "127.0.30.1");
    EXPECT_TRUE(Fake().calls.empty()) << "nothing connects for an ended object";
    // TearDown: block freed, window destroyed, Winsock ended.
}

TEST_F(SupportTest, LookupOfASocketWhoseCloseFailedStillGetsItsAnswer)
{
    EventLog log;
    auto socket = CSocket::Create();
    socket->Events(&log);
    socket->Listen();
    // Makes one close fail, so the object keeps its handle after CloseSocket. The Connect that
    // follows then starts with a socket already there and still has to see to a window for its
    // lookup.
    Fake().failClose = 1;
    socket->CloseSocket(); // the socket stays with the object
    ASSERT_NE(socket->SocketHandle(), INVALID_SOCKET);
    socket->Connect("nowhere.invalid", 37);
    ASSERT_EQ(Fake().lookups.size(), 1u);
    EXPECT_TRUE(IsWindow(MSocketSupport::MessageWindow())) << "a window for the answer to come to";
    FailLookup(Fake().lookups[0], WSAHOST_NOT_FOUND);
    EXPECT_EQ(log.events, std::vector<std::string>{"Error 11001 Host not found. [state 9]"});
    EXPECT_EQ(MSocketSupport::State().outstandingBlocks, 0u);
}

TEST_F(SupportTest, LookupWithoutAnAnswerRecordGivesNoData)
{
    EventLog log;
    auto socket = CSocket::Create();
    socket->Events(&log);
    socket->Connect("empty.example", 37);
    ASSERT_EQ(Fake().lookups.size(), 1u);
    // An answer that reports success but whose record has neither a name nor an address list. The
    // module has to check the list before reading an address from it, and reports 11004 instead.
    std::memset(Fake().lookups[0].buffer, 0, sizeof(hostent));
    // The length of 1024 goes into the low word and the error 0 into the high word, so the message
    // itself reports success.
    SendMessageA(MSocketSupport::MessageWindow(), MSocketSupport::ResolveMessage(),
                 reinterpret_cast<WPARAM>(Fake().lookups[0].task), WSAMAKEASYNCREPLY(1024, 0));
    EXPECT_EQ(log.events,
              std::vector<std::string>{"Error 11004 Valid name, no data record of requested type. [state 9]"});
}

TEST(Conversions, EdgeValues)
{
    // Both halves come back unsigned: the high word of 0xFFFF0001 is 65535 and not -1, and that of
    // 0x80000000 is 32768.
    EXPECT_EQ(MSocketSupport::LoWord(0xFFFF0001u), 1);
    EXPECT_EQ(MSocketSupport::HiWord(0xFFFF0001u), 65535);
    EXPECT_EQ(MSocketSupport::HiWord(0x80000000u), 32768);
    EXPECT_EQ(MSocketSupport::LoWord(0x0000FFFFu), 65535);

    struct Port
    {
        std::int32_t port;
        std::int16_t bits;
    };
    // The same 16 bits read as unsigned and as signed. Up to 32767 both agree; above that the
    // signed value is 65536 less, so 32768 becomes -32768 and 65535 becomes -1. Each pair is
    // checked in both directions.
    for (const Port p : {Port{0, 0}, Port{37, 37}, Port{32767, 32767}, Port{32768, -32768}, Port{65535, -1}})
    {
        EXPECT_EQ(MSocketSupport::UnsignedToInteger(p.port), p.bits) << p.port;
        EXPECT_EQ(MSocketSupport::IntegerToUnsigned(p.bits), p.port) << p.bits;
    }
    // Just outside the range at both ends, and well beyond it. -1 is refused here although it is a
    // valid result, for 65535: the input has to be the unsigned form.
    for (const std::int32_t bad : {65536, -1, 70000})
    {
        try
        {
            MSocketSupport::UnsignedToInteger(bad);
            ADD_FAILURE() << bad;
        }
        catch (const SocketError& e)
        {
            EXPECT_EQ(e.Number(), 6) << bad;
        }
    }
    EXPECT_EQ(MSocketSupport::StringFromPointer(nullptr), "");
    // The byte above 127 has to come through unchanged, without any conversion between character
    // sets.
    EXPECT_EQ(MSocketSupport::StringFromPointer("h\xE9llo"), "h\xE9llo");
}

// The six codes at the end have no text of their own. 10003, 10059, 10110 and 11005 lie directly
// beside known codes, so a lookup that took ranges instead of single codes would show up.
TEST(ErrorTexts, EveryCodeAndTheDefault)
{
    const std::pair<std::int32_t, const char*> cases[] = {
        {10004, "Interrupted function call."},
        {10013, "Permission denied."},
        {10014, "Bad address."},
        {10022, "Invalid argument."},
        {10024, "Too many open files."},
        {10035, "Resource temporarily unavailable."},
        {10036, "Operation now in progress."},
        {10037, "Operation already in progress."},
        {10038, "Socket operation on nonsocket."},
        {10039, "Destination address required."},
        {10040, "Message too long."},
        {10041, "Protocol wrong type for socket."},
        {10042, "Bad protocol option."},
        {10043, "Protocol not supported."},
        {10044, "Socket type not supported."},
        {10045, "Operation not supported."},
        {10046, "Protocol family not supported."},
        {10047, "Address family not supported by protocol family."},
        {10048, "Address already in use."},
        {10049, "Cannot assign requested address."},
        {10050, "Network is down."},
        {10051, "Network is unreachable."},
        {10052, "Network dropped connection on reset."},
        {10053, "Software caused connection abort."},
        {10054, "Connection reset by peer."},
        {10055, "No buffer space available."},
        {10056, "Socket is already connected."},
        {10057, "Socket is not connected."},
        {10058, "Cannot send after socket shutdown."},
        {10060, "Connection timed out."},
        {10061, "Connection refused."},
        {10064, "Host is down."},
        {10065, "No route to host."},
        {10067, "Too many processes."},
        {10091, "Network subsystem is unavailable."},
        {10092, "Winsock.dll version out of range."},
        {10093, "Successful WSAStartup not yet performed."},
        {10101, "Graceful shutdown in progress."},
        {10107, "System call failure."},
        {10109, "Class type not found."},
        {11001, "Host not found."},
        {11002, "Nonauthoritative host not found."},
        {11003, "This is a nonrecoverable error."},
        {11004, "Valid name, no data record of requested type."},
        {0, "Unknown error."},
        {-1, "Unknown error."},
        {10003, "Unknown error."},
        {10059, "Unknown error."},
        {10110, "Unknown error."},
        {11005, "Unknown error."},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(MSocketSupport::GetErrorDescription(code), text) << code;
}
