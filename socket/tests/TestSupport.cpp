/*
 * Gives the socket tests a scripted, in-memory Winsock and the means to drive it with window
 * messages. SetUp resets the single FakeWinsock and points the ActiveSocketPlatform table at the
 * fake functions, which take their results from that object and record their use in it. The fakes
 * raise no events themselves: Notify, Post and Deliver send socket messages, while CompleteLookup
 * and FailLookup answer a recorded name lookup. EventLog turns the CSocket events that follow into
 * text a test can compare. TearDown empties the message queue first, then checks that handles,
 * windows and counters balance.
 */
#include "TestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

namespace sockettest
{
// Handles what is already queued for this thread and returns without waiting. Messages that a
// handler posts meanwhile are picked up by the same loop.
void PumpMessages()
{
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
    {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

// Returns true as soon as the condition holds, or false once the limit has passed. Messages are
// handled before each test of the condition, because the condition usually depends on what a
// handler did.
bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        PumpMessages();
        if (condition())
            return true;
        // The time is checked after the condition, so a limit of zero still gives one round of
        // messages and one test.
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Raises a socket event as Winsock would, but through SendMessageA: for a window of the calling
// thread the handler has finished when this returns. An event the socket did not select is dropped
// silently, so a test that sees no reaction should check the selection first.
void Notify(SOCKET socket, std::int32_t event, std::int32_t error)
{
    const auto selection = Fake().selections.find(socket);
    if (selection == Fake().selections.end() || (selection->second.events & event) == 0)
        return;
    // The reply packs the event into the low word of lParam and the error into the high word, with
    // 0 for success.
    SendMessageA(selection->second.window, selection->second.message, socket, WSAMAKESELECTREPLY(event, error));
}

// Same filter as Notify, but the message is queued and takes effect only when messages are pumped.
// The selection is read now, so the message still arrives if the socket is closed or its selection
// is cancelled in between.
void Post(SOCKET socket, std::int32_t event, std::int32_t error)
{
    const auto selection = Fake().selections.find(socket);
    if (selection == Fake().selections.end() || (selection->second.events & event) == 0)
        return;
    PostMessageA(selection->second.window, selection->second.message, socket, WSAMAKESELECTREPLY(event, error));
}

// Sends the event straight to the support window without looking at the selections, so it also
// reaches the handler for a handle that is closed, unknown or not waiting for that event.
void Deliver(SOCKET socket, std::int32_t event, std::int32_t error)
{
    SendMessageA(MSocketSupport::MessageWindow(), MSocketSupport::WinsockMessage(), socket,
                 WSAMAKESELECTREPLY(event, error));
}

// Writes bytes as upper-case pairs with single spaces between them: the bytes 10 and 255 give "0A
// FF". Empty input gives an empty string.
std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // The unsigned type matters: as a signed char, 0xFF would be -1 and the shift would give a
    // negative index into digits.
    for (unsigned char byte : bytes)
    {
        if (!text.empty())
            text += ' ';
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Stores the event with the socket's state at that moment, and notes when it has no handle. For
// example, "DataArrival 5" in state 7 becomes "DataArrival 5 [state 7]".
void EventLog::Add(CSocket& s, const std::string& event)
{
    events.push_back(event + " [state " + std::to_string(s.State()) +
                     (s.SocketHandle() == INVALID_SOCKET ? ", no socket]" : "]"));
    // The callback runs after the event is stored, so events it causes by acting on the socket are
    // listed after the one that triggered them.
    if (then)
        then(s, event);
}

void EventLog::OnConnectionRequest(CSocket& s, SOCKET requestID)
{
    // Stored before Add so that a callback run from there can already use the handle. The text
    // leaves a valid handle's value out, which keeps expected logs independent of it.
    lastRequest = requestID;
    Add(s, requestID == INVALID_SOCKET ? "ConnectionRequest -1" : "ConnectionRequest");
}

void EventLog::OnDataArrival(CSocket& s, std::int32_t bytesTotal)
{
    Add(s, "DataArrival " + std::to_string(bytesTotal));
}

void EventLog::OnError(CSocket& s, std::int16_t number, std::string& description, std::int32_t scode,
                       const std::string& source, const std::string& helpFile, std::int32_t helpContext,
                       bool& cancelDisplay)
{
    // These arguments are expected to be the same for every error, so they are checked here and
    // kept out of the logged text. The source is added in brackets only when there is one.
    EXPECT_EQ(scode, 0);
    EXPECT_EQ(helpFile, "");
    EXPECT_EQ(helpContext, 0);
    EXPECT_FALSE(cancelDisplay);
    Add(s, "Error " + std::to_string(number) + " " + description + (source.empty() ? "" : " (" + source + ")"));
}

void EventLog::OnSendProgress(CSocket& s, std::int32_t bytesSent, std::int32_t bytesRemaining)
{
    Add(s, "SendProgress " + std::to_string(bytesSent) + " " + std::to_string(bytesRemaining));
}

// Has the signature of PostMessageA so it can stand in for it. The next g_FailingPosts calls fail
// with the error of a full message queue, and later ones really post: with 2, the third call is
// the first to get through.
BOOL WINAPI PostToAFullQueue(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (g_FailingPosts > 0)
    {
        --g_FailingPosts;
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return FALSE;
    }
    return PostMessageA(window, message, wParam, lParam);
}

int NotificationWindowsOfThisThread()
{
    int count = 0;
    // The callback is passed as a plain function pointer and so cannot capture anything; the
    // counter's address travels in the LPARAM instead. Returning TRUE keeps the enumeration going
    // to the last window.
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND window, LPARAM found) -> BOOL
        {
            char title[32] = {};
            GetWindowTextA(window, title, sizeof title);
            if (std::string(title) == "SOCKET_WINDOW")
                ++*reinterpret_cast<int*>(found);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&count));
    return count;
}

// Compares how far each pair of counters has grown since m_Start, so totals left by earlier tests
// cancel out. With 10 opened and 9 closed at the start, 12 and 11 now means two of each, which
// passes.
void LeakCheck::ExpectNothingLeft() const
{
    const auto& now = SocketCounters();
    EXPECT_EQ(now.socketsOpened - m_Start.socketsOpened, now.socketsClosed - m_Start.socketsClosed)
        << "sockets left open";
    EXPECT_EQ(now.windowsCreated - m_Start.windowsCreated, now.windowsDestroyed - m_Start.windowsDestroyed)
        << "notification window left";
    EXPECT_EQ(now.winsockStarts - m_Start.winsockStarts, now.winsockCleanups - m_Start.winsockCleanups)
        << "Winsock not ended";
    EXPECT_EQ(now.blocksAllocated - m_Start.blocksAllocated, now.blocksFreed - m_Start.blocksFreed)
        << "lookup blocks left";
    // From here on the checks are absolute: no window, registry, lookup map or Winsock start may
    // remain, whoever made it.
    EXPECT_EQ(NotificationWindowsOfThisThread(), 0) << "a notification window still exists";
    const auto state = MSocketSupport::State();
    EXPECT_FALSE(state.socketRegistryPresent);
    EXPECT_FALSE(state.lookupMapsPresent);
    EXPECT_EQ(state.messageWindow, nullptr);
    EXPECT_FALSE(state.winsockStarted);
}

// ---- fake Winsock --------------------------------------------------------

FakeWinsock& Fake()
{
    // One object serves the whole process, because the fakes are plain functions with no argument
    // through which a test could hand them its state.
    static FakeWinsock fake;
    return fake;
}

namespace
{
std::string Dotted(const sockaddr* address)
{
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    // inet_ntoa returns a buffer that its next call on the thread overwrites, so the text is
    // copied at once.
    return std::string(inet_ntoa(in->sin_addr)) + ":" + std::to_string(ntohs(in->sin_port));
}

SOCKET WSAAPI FakeSocket(int, int, int)
{
    auto& f = Fake();
    if (f.failSocket != 0)
    {
        WSASetLastError(f.failSocket);
        return INVALID_SOCKET;
    }
    SOCKET handle = f.firstSocket;
    // Picks the lowest free handle from firstSocket up. If 100 is first and 100 and 101 are live,
    // the next is 102; once 100 is closed it is handed out again, as real handles can be.
    while (f.live.count(handle) != 0)
        ++handle;
    f.live.insert(handle);
    f.opened.push_back(handle);
    return handle;
}

int WSAAPI FakeClosesocket(SOCKET s)
{
    auto& f = Fake();
    // Checked before failClose, so closing an unknown handle does not use up a scripted failure.
    if (f.live.count(s) == 0)
    {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    if (f.failClose > 0)
    {
        // A scripted failure leaves the socket live and its records in place, so a later attempt
        // can still close it.
        --f.failClose;
        WSASetLastError(WSAENETDOWN);
        return SOCKET_ERROR;
    }
    f.live.erase(s);
    f.selections.erase(s);
    f.boundEnds.erase(s);
    f.receiveSizes.erase(s);
    f.closed.push_back(s);
    return 0;
}

int WSAAPI FakeAsyncSelect(SOCKET s, HWND window, u_int message, long events)
{
    auto& f = Fake();
    // Only a real selection can be made to fail; cancelling with events 0 succeeds whatever
    // failSelect holds.
    if (events != 0 && f.failSelect != 0)
    {
        WSASetLastError(f.failSelect);
        return SOCKET_ERROR;
    }
    // Cancelling stores a mask of 0 instead of removing the entry, and Notify and Post then find
    // no event that matches.
    f.selections[s] = FakeSelection{window, message, events};
    if (events != 0)
        f.selected.push_back(s);
    return 0;
}

int WSAAPI FakeConnect(SOCKET, const sockaddr* address, int)
{
    auto& f = Fake();
    // Recorded before the outcome is decided, so failed attempts show up in calls too.
    f.calls.push_back("connect " + Dotted(address));
    if (f.connectError == 0)
        return 0;
    WSASetLastError(f.connectError);
    return SOCKET_ERROR;
}

int WSAAPI FakeBind(SOCKET s, const sockaddr* address, int)
{
    auto& f = Fake();
    f.calls.push_back("bind " + Dotted(address));
    if (f.bindError == 0)
    {
        sockaddr_in bound{};
        std::memcpy(&bound, address, sizeof bound);
        // Port 0 asks the system to choose, which the fake answers with chosenPort.
        if (bound.sin_port == 0)
            bound.sin_port = htons(static_cast<u_short>(f.chosenPort));
        // A socket bound to any address gets no entry, so getsockname reports localEnd for it
        // instead.
        if (bound.sin_addr.s_addr != INADDR_ANY)
            f.boundEnds[s] = bound;
        return 0;
    }
    WSASetLastError(f.bindError);
    return SOCKET_ERROR;
}

int WSAAPI FakeListen(SOCKET, int backlog)
{
    auto& f = Fake();
    f.calls.push_back("listen " + std::to_string(backlog));
    if (f.listenError == 0)
        return 0;
    WSASetLastError(f.listenError);
    return SOCKET_ERROR;
}

SOCKET WSAAPI FakeAccept(SOCKET listener, sockaddr* address, int* length)
{
    auto& f = Fake();
    // With no handle set there is no pending connection, which a non-blocking accept reports as
    // WSAEWOULDBLOCK.
    if (f.acceptResult == INVALID_SOCKET)
    {
        WSASetLastError(WSAEWOULDBLOCK);
        return INVALID_SOCKET;
    }
    f.live.insert(f.acceptResult);
    f.opened.push_back(f.acceptResult);
    // The accepted socket starts with the listening socket's selection and
    // receive size, and its local end is the listener's when that is bound to
    // one address.
    f.selections[f.acceptResult] = f.selections[listener];
    if (const auto size = f.receiveSizes.find(listener); size != f.receiveSizes.end())
        f.receiveSizes[f.acceptResult] = size->second;
    if (const auto bound = f.boundEnds.find(listener); bound != f.boundEnds.end())
        f.boundEnds[f.acceptResult] = bound->second;
    if (address != nullptr && length != nullptr && *length >= static_cast<int>(sizeof(sockaddr_in)))
    {
        std::memcpy(address, &f.peerEnd, sizeof(sockaddr_in));
        *length = sizeof(sockaddr_in);
    }
    return f.acceptResult;
}

// Each call uses up one entry of sendScript: -1 means the call would block, -2 fails with
// sendError, and another value is the number of bytes accepted. With 4 scripted and 10 bytes
// offered, 4 are stored and returned. An empty script accepts everything.
int TakeSend(const char* data, int length)
{
    auto& f = Fake();
    int take = length;
    if (!f.sendScript.empty())
    {
        take = f.sendScript.front();
        f.sendScript.pop_front();
    }
    if (take == -1 || take == -2)
    {
        WSASetLastError(take == -1 ? WSAEWOULDBLOCK : f.sendError);
        return SOCKET_ERROR;
    }
    // A scripted count larger than the data is cut to its length, so nothing is read past the
    // caller's buffer.
    take = std::min(take, length);
    f.sent.append(data, static_cast<std::size_t>(take));
    return take;
}

int WSAAPI FakeSend(SOCKET, const char* data, int length, int)
{
    return TakeSend(data, length);
}

int WSAAPI FakeSendto(SOCKET, const char* data, int length, int, const sockaddr* to, int)
{
    Fake().calls.push_back("sendto " + Dotted(to));
    return TakeSend(data, length);
}

// Hands out at most one chunk per call and keeps what did not fit: "abcdef" read with a length of
// 4 gives "abcd", and "ef" stays for the next call.
int TakeIncoming(char* buffer, int length)
{
    auto& f = Fake();
    f.recvSizes.push_back(length);
    if (f.incoming.empty())
    {
        // The peer's close shows only after all chunks are read, as the 0 with which recv reports
        // an orderly end.
        if (f.peerClosed)
            return 0;
        WSASetLastError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    std::string& chunk = f.incoming.front();
    const int take = std::min(length, static_cast<int>(chunk.size()));
    std::memcpy(buffer, chunk.data(), static_cast<std::size_t>(take));
    chunk.erase(0, static_cast<std::size_t>(take));
    if (chunk.empty())
        f.incoming.pop_front();
    return take;
}

int WSAAPI FakeRecv(SOCKET, char* buffer, int length, int)
{
    return TakeIncoming(buffer, length);
}

int WSAAPI FakeRecvfrom(SOCKET, char* buffer, int length, int, sockaddr* from, int* fromLength)
{
    // Each chunk is one datagram. One larger than the buffer fails with
    // WSAEMSGSIZE, as Winsock does: the buffer holds its first bytes, the
    // rest is lost, and so is the datagram.
    auto& f = Fake();
    if (!f.incoming.empty() && f.incoming.front().size() > static_cast<std::size_t>(length))
    {
        f.recvSizes.push_back(length);
        std::memcpy(buffer, f.incoming.front().data(), static_cast<std::size_t>(length));
        f.incoming.pop_front();
        WSASetLastError(WSAEMSGSIZE);
        return SOCKET_ERROR;
    }
    // The front chunk, if there is one, now fits the buffer, so it is taken whole and datagrams
    // are neither split nor joined.
    const int taken = TakeIncoming(buffer, length);
    if (taken != SOCKET_ERROR && from != nullptr)
    {
        std::memcpy(from, &Fake().sender, sizeof(sockaddr_in));
        *fromLength = sizeof(sockaddr_in);
    }
    return taken;
}

int WSAAPI FakeShutdown(SOCKET, int how)
{
    Fake().calls.push_back("shutdown " + std::to_string(how));
    return 0;
}

std::string HandleText(SOCKET s)
{
    char text[32];
    // Gives a space and the handle in hex, such as " 0x100" for 256. The cast makes the argument
    // match the format in both 32-bit and 64-bit builds.
    std::snprintf(text, sizeof text, " %#llx", static_cast<unsigned long long>(s));
    return text;
}

// getsockname and getpeername: writes the end asked for, or fails as told.
int TellEnd(const char* call, SOCKET s, int failure, const sockaddr_in& end, sockaddr* name, int* length)
{
    Fake().queries.push_back(call + HandleText(s));
    if (failure != 0)
    {
        WSASetLastError(failure);
        return SOCKET_ERROR;
    }
    std::memcpy(name, &end, sizeof(sockaddr_in));
    *length = sizeof(sockaddr_in);
    return 0;
}

int WSAAPI FakeGetsockname(SOCKET s, sockaddr* name, int* length)
{
    auto& f = Fake();
    const auto bound = f.boundEnds.find(s);
    // An address the socket was bound to, or inherited on accept, goes before the common localEnd.
    return TellEnd("getsockname", s, f.failGetsockname ? WSAENETDOWN : 0,
                   bound != f.boundEnds.end() ? bound->second : f.localEnd, name, length);
}

int WSAAPI FakeGetpeername(SOCKET s, sockaddr* name, int* length)
{
    auto& f = Fake();
    return TellEnd("getpeername", s, f.failGetpeername ? WSAENOTCONN : 0, f.peerEnd, name, length);
}

int WSAAPI FakeGetsockopt(SOCKET s, int, int option, char* value, int* length)
{
    auto& f = Fake();
    f.queries.push_back(std::string(option == SO_TYPE ? "SO_TYPE" : "SO_RCVBUF") + HandleText(s));
    if (f.failGetsockopt)
    {
        WSASetLastError(WSAENOPROTOOPT);
        return SOCKET_ERROR;
    }
    const auto given = f.receiveSizes.find(s);
    // An option other than SO_TYPE is answered as the receive size: the socket's own if one was
    // set or inherited, otherwise the common default.
    const int result = option == SO_TYPE               ? f.socketType
                       : given != f.receiveSizes.end() ? given->second
                                                       : f.receiveBufferSize;
    std::memcpy(value, &result, sizeof result);
    *length = sizeof result;
    return 0;
}

int WSAAPI FakeSetsockopt(SOCKET s, int, int option, const char* value, int)
{
    auto& f = Fake();
    int on = 0;
    std::memcpy(&on, value, sizeof on);
    f.calls.push_back("setsockopt " + std::to_string(option) + " " + std::to_string(on));
    if (f.setsockoptError == 0)
    {
        // Remembered only on success, so a refused size does not show up in a later getsockopt.
        if (option == SO_RCVBUF)
            f.receiveSizes[s] = on;
        return 0;
    }
    WSASetLastError(f.setsockoptError);
    return SOCKET_ERROR;
}

hostent* WSAAPI FakeGethostbyaddr(const char* address, int, int)
{
    in_addr asked{};
    std::memcpy(&asked, address, sizeof asked);
    const std::string dotted = inet_ntoa(asked);
    auto& f = Fake();
    f.reverseLookups.push_back(dotted);
    const auto found = f.hostNames.find(dotted);
    if (found == f.hostNames.end())
    {
        WSASetLastError(WSAHOST_NOT_FOUND);
        return nullptr;
    }
    // Like Winsock's, the record is the thread's own and the next call's.
    static std::string name;
    static hostent record{};
    name = found->second;
    // The pointer is taken after the assignment, which may move the string's storage. Only h_name
    // is filled in; the other fields stay zero.
    record.h_name = name.data();
    return &record;
}

// Starts nothing: it notes the request and returns a new task handle. The lookup stays pending
// until the test answers it, and the caller's buffer must live until then.
HANDLE WSAAPI FakeAsyncGetHostByName(HWND, u_int, const char* name, char* buffer, int)
{
    auto& f = Fake();
    if (f.failLookupStart != 0)
    {
        WSASetLastError(f.failLookupStart);
        return nullptr;
    }
    const HANDLE task = reinterpret_cast<HANDLE>(f.nextTask++);
    f.lookups.push_back({name, buffer, task});
    return task;
}

HGLOBAL WINAPI FakeGlobalAlloc(UINT flags, SIZE_T bytes)
{
    if (Fake().failGlobalAlloc)
        return nullptr;
    return GlobalAlloc(flags, bytes);
}
} // namespace

// Takes the port in host order and stores it in network order, so 37 is held as the bytes 0x00
// 0x25.
sockaddr_in FakeWinsockTest::Address(const char* dotted, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr(dotted);
    address.sin_port = htons(static_cast<u_short>(port));
    return address;
}

void FakeWinsockTest::SetUp()
{
    // Assigning over the object clears scripts and records from the previous test. It has to come
    // before the ends are set below, which it would otherwise wipe out.
    Fake() = FakeWinsock();
    auto& api = ActiveSocketPlatform();
    api.socket = FakeSocket;
    api.closesocket = FakeClosesocket;
    api.WSAAsyncSelect = FakeAsyncSelect;
    api.connect = FakeConnect;
    api.bind = FakeBind;
    api.listen = FakeListen;
    api.accept = FakeAccept;
    api.send = FakeSend;
    api.sendto = FakeSendto;
    api.recv = FakeRecv;
    api.recvfrom = FakeRecvfrom;
    api.shutdown = FakeShutdown;
    api.getsockname = FakeGetsockname;
    api.getpeername = FakeGetpeername;
    api.getsockopt = FakeGetsockopt;
    api.setsockopt = FakeSetsockopt;
    api.gethostbyaddr = FakeGethostbyaddr;
    api.WSAAsyncGetHostByName = FakeAsyncGetHostByName;
    api.GlobalAlloc = FakeGlobalAlloc;
    Fake().localEnd = Address("127.0.30.1", 4321);
    Fake().peerEnd = Address("127.0.30.2", 37);
    Fake().sender = Address("127.0.30.3", 5000);
}

void FakeWinsockTest::TearDown()
{
    // Messages still queued are handled first, since clean-up may depend on them and would
    // otherwise look like a leak.
    PumpMessages();
    m_Leaks.ExpectNothingLeft();
    // Every fake socket that was made has been closed exactly once.
    auto opened = Fake().opened;
    auto closed = Fake().closed;
    // Sorting ignores the order of closing but keeps duplicates, so a handle that was used twice
    // must also have been closed twice.
    std::sort(opened.begin(), opened.end());
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(opened, closed);
}

void FakeWinsockTest::CompleteLookup(const FakeLookup& lookup, const std::string& officialName,
                                     const char* dottedAddress)
{
    // The layout Winsock uses: the record first, then what it points to.
    auto* host = reinterpret_cast<hostent*>(lookup.buffer);
    // In a 64-bit build hostent takes 32 bytes, so the address list is at 32, the address at 48
    // and the name at 52. The caller's buffer must have room for all of it, including the name's
    // terminating null.
    char* next = lookup.buffer + sizeof(hostent);
    auto** addresses = reinterpret_cast<char**>(next);
    // Room for two pointers: the single address and the null that ends the list.
    next += 2 * sizeof(char*);
    const unsigned long address = inet_addr(dottedAddress);
    std::memcpy(next, &address, 4);
    addresses[0] = next;
    addresses[1] = nullptr;
    next += 4;
    std::memcpy(next, officialName.c_str(), officialName.size() + 1);
    host->h_name = next;
    host->h_aliases = nullptr;
    host->h_addrtype = AF_INET;
    host->h_length = 4;
    host->h_addr_list = addresses;
    // Sent last, because the handler reads the finished record from the buffer while this call
    // runs. The task handle tells it which lookup was answered.
    SendMessageA(MSocketSupport::MessageWindow(), MSocketSupport::ResolveMessage(),
                 reinterpret_cast<WPARAM>(lookup.task), WSAMAKEASYNCREPLY(1024, 0));
}

// Answers a lookup with an error in the high word of lParam and leaves its buffer untouched.
void FakeWinsockTest::FailLookup(const FakeLookup& lookup, int error)
{
    SendMessageA(MSocketSupport::MessageWindow(), MSocketSupport::ResolveMessage(),
                 reinterpret_cast<WPARAM>(lookup.task), WSAMAKEASYNCREPLY(0, error));
}
// Describes what the socket reports about itself in the same format as the text built by Told, so
// the two can be compared directly. A change to one format must be made to the other.
std::string AcceptedEnds::Of(const CSocket& s)
{
    return "local " + s.LocalIP() + ":" + std::to_string(s.LocalPort()) + " (" + s.LocalHostName() + "), remote " +
           s.RemoteHostIP() + ":" + std::to_string(s.RemotePort()) + " (" + s.RemoteHost() + "), " +
           (s.Protocol() == ProtocolTcp ? "tcp" : "udp");
}

// Works out what a socket should report after taking over the handle, by asking the platform table
// itself. Each value starts as the one held before and is replaced only if its query succeeds.
// Under the fakes these queries are recorded too, so a test that checks queries must allow for
// them.
AcceptedEnds AcceptedEnds::Told(SOCKET handle, const CSocket& before)
{
    std::string localIP = before.LocalIP(), localName = before.LocalHostName();
    std::string remoteIP = before.RemoteHostIP(), remoteName = before.RemoteHost();
    std::int32_t localPort = before.LocalPort(), remotePort = before.RemotePort();
    bool tcp = before.Protocol() == ProtocolTcp;
    auto& api = ActiveSocketPlatform();
    sockaddr_in end{};
    int length = sizeof end;
    if (api.getsockname(handle, reinterpret_cast<sockaddr*>(&end), &length) == 0)
    {
        // The name is expected to be the address text as well, not the result of a reverse lookup.
        localIP = localName = inet_ntoa(end.sin_addr);
        localPort = ntohs(end.sin_port);
    }
    if (api.getpeername(handle, reinterpret_cast<sockaddr*>(&end), &length) == 0)
    {
        remoteIP = remoteName = inet_ntoa(end.sin_addr);
        remotePort = ntohs(end.sin_port);
    }
    int value = 0;
    // The earlier calls used length for an address size; it must be the size of an int for
    // getsockopt.
    length = sizeof value;
    if (api.getsockopt(handle, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&value), &length) == 0)
        tcp = value == SOCK_STREAM;
    AcceptedEnds told;
    told.text = "local " + localIP + ":" + std::to_string(localPort) + " (" + localName + "), remote " + remoteIP +
                ":" + std::to_string(remotePort) + " (" + remoteName + "), " + (tcp ? "tcp" : "udp");
    // The receive size is worked out for TCP only, and for other sockets it keeps its initial
    // value.
    if (tcp)
    {
        value = 0;
        const bool read = api.getsockopt(handle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&value), &length) == 0;
        // A failed query or a size that is not positive gives 65536, while a reported 8192 is used
        // as it is.
        told.receive = std::to_string(read && value > 0 ? value : 65536);
    }
    return told;
}

std::shared_ptr<CSocket> LoggedSocketTest::Connected()
{
    auto socket = CSocket::Create();
    socket->Events(&log);
    socket->Connect("127.0.30.2", 37);
    // Completes the connection within this call, so the socket has handled the event before the
    // records are cleared.
    Notify(socket->SocketHandle(), FD_CONNECT);
    // Clears the events and calls of the set-up, so a test sees only its own. Other records, such
    // as queries, are kept.
    log.events.clear();
    Fake().calls.clear();
    return socket;
}

SOCKET LoggedSocketTest::Request(SOCKET handle)
{
    // Declared before the listener, so it is destroyed after the listener's pointer, which was
    // given its address.
    EventLog requests;
    auto listener = CSocket::Create();
    listener->Events(&requests);
    listener->Listen();
    // Must be set before the notification, because the listener's handler runs inside Notify and
    // may accept there.
    Fake().acceptResult = handle;
    Notify(listener->SocketHandle(), FD_ACCEPT);
    // Put back so that a later accept finds nothing pending instead of receiving the same handle
    // again.
    Fake().acceptResult = INVALID_SOCKET;
    Fake().calls.clear();
    return requests.lastRequest;
}
} // namespace sockettest
