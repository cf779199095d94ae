/*
 * Stands in for Winsock, the window message queue and timers, so that a test decides when each
 * network event happens. Install points the platform table at plain functions, which pass each
 * call to the Do method of the current Network; sockets, data and peers live in m_Live, while
 * windows and WSAStartup stay real. The test plays the far side through methods such as PeerSends
 * and CompleteConnect: these change a socket's state and let Notify queue a message, which PumpOne
 * later delivers to the window. A Network must exist before any table function runs, and messages
 * or timers arrive only while the test pumps.
 */
#include "SimulatedNetwork.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace sim
{
namespace
{
// Set by the constructor and cleared by the destructor. The table's functions have no context
// argument, so this pointer is their only way to the object, and just one Network can be in use at
// a time.
Network* g_Current = nullptr;

// Gives "ip:port" in the form that DoRecv later splits for datagram senders. inet_ntoa returns a
// buffer that its next call reuses, so the text is copied into a string at once.
std::string Dotted(const sockaddr* address)
{
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return std::string(inet_ntoa(in->sin_addr)) + ":" + std::to_string(ntohs(in->sin_port));
}

// Reverse of Dotted. The port is given in host order and must fit 16 bits, as the cast would cut
// off the rest.
sockaddr_in Address(const std::string& dotted, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr(dotted.c_str());
    address.sin_port = htons(static_cast<u_short>(port));
    return address;
}

// The platform table's entries: plain functions that reach the current network.
SOCKET WSAAPI Socket_(int, int type, int)
{
    return Current().DoSocket(type);
}
int WSAAPI Closesocket_(SOCKET s)
{
    return Current().DoClosesocket(s);
}
int WSAAPI AsyncSelect_(SOCKET s, HWND window, u_int message, long events)
{
    return Current().DoAsyncSelect(s, window, message, events);
}
int WSAAPI Connect_(SOCKET s, const sockaddr* address, int)
{
    return Current().DoConnect(s, address);
}
int WSAAPI Bind_(SOCKET s, const sockaddr* address, int)
{
    return Current().DoBind(s, address);
}
int WSAAPI Listen_(SOCKET s, int)
{
    return Current().DoListen(s);
}
SOCKET WSAAPI Accept_(SOCKET s, sockaddr* address, int* length)
{
    return Current().DoAccept(s, address, length);
}
int WSAAPI Send_(SOCKET s, const char* data, int length, int)
{
    return Current().DoSend(s, data, length);
}
int WSAAPI Sendto_(SOCKET s, const char* data, int length, int, const sockaddr* to, int)
{
    return Current().DoSendto(s, data, length, to);
}
int WSAAPI Recv_(SOCKET s, char* data, int length, int flags)
{
    // Flags are passed on here because DoRecv handles MSG_PEEK for stream sockets; a null sender
    // address marks the plain recv.
    return Current().DoRecv(s, data, length, nullptr, nullptr, false, flags);
}
// The timeout's type differs between Windows' headers (const or not).
template <typename Timeout>
int WSAAPI Select_(int, fd_set* read, fd_set* write, fd_set* except, Timeout)
{
    return Current().DoSelect(read, write, except);
}
int WSAAPI Recvfrom_(SOCKET s, char* data, int length, int, sockaddr* from, int* fromLength)
{
    // The last argument true selects the datagram path in DoRecv. The caller's flags are dropped,
    // so a peek is not told apart from a normal recvfrom.
    return Current().DoRecv(s, data, length, from, fromLength, true);
}
int WSAAPI Shutdown_(SOCKET s, int how)
{
    return Current().DoShutdown(s, how);
}
int WSAAPI Getsockname_(SOCKET s, sockaddr* name, int* length)
{
    return Current().DoGetsockname(s, name, length);
}
int WSAAPI Getpeername_(SOCKET s, sockaddr* name, int* length)
{
    return Current().DoGetpeername(s, name, length);
}
int WSAAPI Getsockopt_(SOCKET s, int, int option, char* value, int* length)
{
    return Current().DoGetsockopt(s, option, value, length);
}
int WSAAPI Setsockopt_(SOCKET s, int, int option, const char* value, int length)
{
    return Current().DoSetsockopt(s, option, value, length);
}
hostent* WSAAPI Gethostbyaddr_(const char*, int, int)
{
    // Reverse lookups fail at once with a fixed error, without reaching the Network or using up an
    // injected failure.
    WSASetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
}
HANDLE WSAAPI Lookup_(HWND window, u_int message, const char* name, char* buffer, int length)
{
    return Current().DoLookup(window, message, name, buffer, length);
}
BOOL WINAPI Post_(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return Current().DoPost(window, message, wParam, lParam);
}
UINT_PTR WINAPI SetTimer_(HWND window, UINT_PTR id, UINT, TIMERPROC)
{
    // The interval and the callback are dropped: simulated time does not pass, and a timer fires
    // as WM_TIMER when PumpOne finds the queue empty.
    return Current().DoSetTimer(window, id);
}
BOOL WINAPI KillTimer_(HWND window, UINT_PTR id)
{
    return Current().DoKillTimer(window, id);
}
HWND WINAPI CreateWindow_(DWORD exStyle, LPCSTR className, LPCSTR title, DWORD style, int, int, int, int, HWND, HMENU,
                          HINSTANCE instance, LPVOID)
{
    return Current().DoCreateWindow(exStyle, className, title, style, instance);
}
BOOL WINAPI DestroyWindow_(HWND window)
{
    return Current().DoDestroyWindow(window);
}
int WSAAPI Startup_(WORD version, WSADATA* data)
{
    return Current().DoStartup(version, data);
}
int WSAAPI Cleanup_()
{
    return Current().DoCleanup();
}
} // namespace

Network& Current()
{
    // Dereferences without a check, so calling it before a Network is built or after it is
    // destroyed is undefined behaviour.
    return *g_Current;
}

Network::Network()
{
    g_Current = this;
}

Network::~Network()
{
    // Calls the real DestroyWindow, not DoDestroyWindow, which would erase from m_Windows while
    // this loop walks it. The pointer is cleared last, so calls made by window procedures during
    // the destruction still find a Network.
    for (HWND window : m_Windows)
        ::DestroyWindow(window);
    g_Current = nullptr;
}

void Network::Install()
{
    // Overwrites the entries of the active table in place and keeps no copy of the former ones, so
    // whoever needs those back must save them first.
    auto& api = ActiveSocketPlatform();
    api.socket = Socket_;
    api.closesocket = Closesocket_;
    api.WSAAsyncSelect = AsyncSelect_;
    api.connect = Connect_;
    api.bind = Bind_;
    api.listen = Listen_;
    api.accept = Accept_;
    api.send = Send_;
    api.sendto = Sendto_;
    api.recv = Recv_;
    api.select = Select_;
    api.recvfrom = Recvfrom_;
    api.shutdown = Shutdown_;
    api.getsockname = Getsockname_;
    api.getpeername = Getpeername_;
    api.getsockopt = Getsockopt_;
    api.setsockopt = Setsockopt_;
    api.gethostbyaddr = Gethostbyaddr_;
    api.WSAAsyncGetHostByName = Lookup_;
    api.PostMessageA = Post_;
    api.SetTimer = SetTimer_;
    api.KillTimer = KillTimer_;
    api.CreateWindowExA = CreateWindow_;
    api.DestroyWindow = DestroyWindow_;
    api.WSAStartup = Startup_;
    api.WSACleanup = Cleanup_;
}

// Arms the next calls of one kind to fail. Counts add up but the error is replaced: two failures
// with error A followed by one with error B leave three failures, all reporting B. An error of 0
// lets the failing method choose its own default.
void Network::Fail(Call call, int times, int error)
{
    m_Failures[static_cast<int>(call)] += times;
    m_FailError[static_cast<int>(call)] = error;
}

// Asking uses up one armed failure, so a method must ask once per call and only where it will
// really fail. The error is written only when the result is true; callers start it at 0 to tell
// "no error given".
bool Network::Failing(Call call, int* error)
{
    int& left = m_Failures[static_cast<int>(call)];
    if (left <= 0)
        return false;
    --left;
    ++failuresUsed;
    if (error != nullptr)
        *error = m_FailError[static_cast<int>(call)];
    return true;
}

// Looks a handle up without telling the observer, for the test's own side. The pointer must not be
// used after DoClosesocket or OwnerCloses has erased the socket.
Socket* Network::Find(SOCKET handle)
{
    const auto found = m_Live.find(handle);
    return found == m_Live.end() ? nullptr : &found->second;
}

// A TCP connection that is established and not reset.
Socket* Network::OpenConnection(SOCKET handle)
{
    Socket* socket = Find(handle);
    if (socket == nullptr || socket->udp || socket->phase != Socket::Connected || socket->reset)
        return nullptr;
    return socket;
}

// Handles are reused after a close, so the generation is what tells an old socket from a new one
// with the same number. A handle that is not live gives 0.
long Network::GenOf(SOCKET handle) const
{
    const auto found = m_Live.find(handle);
    return found == m_Live.end() ? 0 : found->second.gen;
}

// Entry step of the calls made on an existing socket. The observer hears of the call even when the
// handle is no longer live, with generation 0, so that use after close can be noticed. The error
// is already set on null, and callers just return their failure value.
Socket* Network::Touch(const char* call, SOCKET s)
{
    Socket* socket = Find(s);
    if (observer.touched)
        observer.touched(call, s, socket ? socket->gen : 0);
    if (socket == nullptr)
        WSASetLastError(WSAENOTSOCK);
    return socket;
}

// ---- the queue -------------------------------------------------------------

void Network::Enqueue(Queued message)
{
    // The sequence number rises with each entry, which lets DoAsyncSelect mark what was queued
    // before a selection. The limit is not checked here; the callers decide whether to refuse,
    // defer or lose a message.
    message.seq = ++m_Seq;
    // m_Queued counts messages, not entries: one filler entry standing for 500 messages adds 500,
    // though m_Queue grows by one.
    m_Queued += message.origin == Queued::Filler ? message.fillers : 1;
    m_Queue.push_back(std::move(message));
}

// Turns an event into a queued message if the socket's selection asks for it. With a full queue
// the message is either lost, depending on the options, or kept in the socket's deferred list
// until PostDeferred finds room.
void Network::Notify(Socket& socket, std::int32_t event, std::int32_t error)
{
    if ((socket.events & event) == 0 || socket.window == nullptr)
        return;
    const LPARAM value = WSAMAKESELECTREPLY(event, error);
    // Lost only once the queue has refused a post of the layer's since it last
    // drained: without that, nothing tells the layer that the queue is full,
    // and such a loss is not survivable without polling (kept in Winsock
    // then, as in the other mode).
    if (options.loseRefusedNotifications && m_Queued >= kQueueLimit && m_LayerRefused && socket.deferred.empty())
        return; // refused, and gone
    // The harsher mode: after a refused post, events are lost even when the queue has room again,
    // until PumpOne finds it empty. Events already deferred are kept, so later ones join them
    // instead of being dropped.
    if (options.loseUntilDrained && m_LayerRefused && socket.deferred.empty())
        return;
    // A non-empty deferred list forces deferral even if there is room, since a newer event must
    // not overtake an older one of the same socket.
    if (m_Queued >= kQueueLimit || !socket.deferred.empty())
    {
        socket.deferred.push_back(value);
        return;
    }
    Queued message;
    message.origin = Queued::Winsock;
    message.window = socket.window;
    message.message = socket.message;
    message.wParam = socket.handle;
    message.lParam = value;
    message.gen = socket.gen;
    Enqueue(message);
}

void Network::PostDeferred()
{
    // Moves held-back notifications into the queue while there is room, socket by socket and
    // oldest first within each. The window and message are read now, not when the event occurred;
    // they still match because DoAsyncSelect clears the list whenever it changes them.
    for (auto& [handle, socket] : m_Live)
    {
        while (!socket.deferred.empty() && m_Queued < kQueueLimit)
        {
            Queued message;
            message.origin = Queued::Winsock;
            message.window = socket.window;
            message.message = socket.message;
            message.wParam = socket.handle;
            message.lParam = socket.deferred.front();
            message.gen = socket.gen;
            socket.deferred.pop_front();
            Enqueue(message);
        }
    }
    // Lookup results come after the socket notifications, so with little room they may wait for
    // several pumps.
    while (!m_DeferredResolves.empty() && m_Queued < kQueueLimit)
    {
        Enqueue(m_DeferredResolves.front());
        m_DeferredResolves.pop_front();
    }
}

// Performs one step: a timer if the queue is empty, else one filler or one real message. Returns
// false only when neither messages nor timers are left. Each step ends with PostDeferred, because
// it may have freed room.
bool Network::PumpOne()
{
    if (m_Queue.empty())
    {
        // Only an empty queue ends the state that DoPost entered with a refused post; Notify loses
        // events only during that state.
        m_LayerRefused = false; // the queue has drained
        if (m_Timers.empty())
            return false;
        // The first timer by window and id is picked, and its key is copied because the window's
        // handler may kill the timer while it runs. The timer stays set after firing, so it fires
        // on each idle step until it is killed.
        const auto [key, unused] = *m_Timers.begin();
        (void)unused;
        if (observer.timer)
            observer.timer(true);
        SendMessageA(key.first, WM_TIMER, key.second, 0);
        if (observer.timer)
            observer.timer(false);
        PostDeferred();
        return true;
    }
    Queued& front = m_Queue.front();
    if (front.origin == Queued::Filler)
    {
        // A block of fillers drains one message per step, giving back room for one message each
        // time, as if they were separate entries.
        --m_Queued;
        if (--front.fillers == 0)
            m_Queue.pop_front();
        PostDeferred();
        return true;
    }
    // Copied and removed before the dispatch: the handler may post more messages, and the message
    // being handled must no longer count against the limit.
    const Queued message = front;
    m_Queue.pop_front();
    --m_Queued;
    // A lookup result for a destroyed window is reported, because the window should have cancelled
    // or awaited it. Like other messages to missing windows it is then dropped, yet it still
    // counts as a step.
    if (message.origin == Queued::Resolve && m_Windows.count(message.window) == 0 && observer.window)
        observer.window("a lookup result came after its window had gone");
    if (m_Windows.count(message.window) != 0)
    {
        if (observer.dispatch)
            observer.dispatch(message, true);
        SendMessageA(message.window, message.message, message.wParam, message.lParam);
        if (observer.dispatch)
            observer.dispatch(message, false);
    }
    PostDeferred();
    return true;
}

// True means everything settled. The step that finds nothing to do also counts, so three messages
// without timers need a limit of at least 4; a timer that is never killed uses up any limit and
// gives false.
bool Network::PumpAll(std::size_t limit)
{
    for (std::size_t i = 0; i < limit; ++i)
        if (!PumpOne())
            return true;
    return false;
}

// Fills the queue until just leaveRoom places are free. With 5 messages queued and leaveRoom 10,
// the filler stands for kQueueLimit - 15 messages. The early return keeps the unsigned subtraction
// from wrapping and avoids a filler of zero.
void Network::Flood(std::size_t leaveRoom)
{
    if (m_Queued + leaveRoom >= kQueueLimit)
        return;
    Queued filler;
    filler.origin = Queued::Filler;
    filler.fillers = kQueueLimit - leaveRoom - m_Queued;
    Enqueue(filler);
}

// Also counts results still waiting for room in the queue, since those will be delivered later
// too. Lookups that the test has not completed are not included.
bool Network::LookupMessagesQueued() const
{
    if (!m_DeferredResolves.empty())
        return true;
    return std::any_of(m_Queue.begin(), m_Queue.end(),
                       [](const Queued& message) { return message.origin == Queued::Resolve; });
}

BOOL Network::DoPost(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // A select reply holds the event in its low word and the error in its high word, so equality
    // with FD_WRITE means a write event without error.
    const bool ownWrite = MSocketSupport::IsWinsockMessage(message) && lParam == FD_WRITE;
    const long gen = MSocketSupport::IsWinsockMessage(message) ? GenOf(static_cast<SOCKET>(wParam)) : 0;
    // The injected failure is asked for first, so it is used up even if the queue is full or the
    // window is gone.
    if (Failing(Call::Post) || m_Queued >= kQueueLimit || m_Windows.count(window) == 0)
    {
        ++failuresUsed;
        // Only refused posts of the Winsock message tell Notify that the layer knows of the full
        // queue; other refused messages leave its losing modes off.
        if (MSocketSupport::IsWinsockMessage(message))
            m_LayerRefused = true;
        if (ownWrite && observer.writeRefused)
            observer.writeRefused(static_cast<SOCKET>(wParam), gen);
        if (MSocketSupport::IsWinsockMessage(message) && observer.postRefused)
            observer.postRefused();
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return FALSE;
    }
    Queued queued;
    queued.origin = Queued::Layer;
    queued.window = window;
    queued.message = message;
    queued.wParam = wParam;
    queued.lParam = lParam;
    queued.gen = gen;
    Enqueue(queued);
    return TRUE;
}

UINT_PTR Network::DoSetTimer(HWND window, UINT_PTR id)
{
    // Refused while the queue is full only when a message of the window waits
    // in it: that one is the layer's next chance; with none, nothing could
    // wake it.
    const bool messageWaits = std::any_of(m_Queue.begin(), m_Queue.end(),
                                          [&](const Queued& message)
                                          { return message.origin != Queued::Filler && message.window == window; });
    if (m_Windows.count(window) == 0 || (options.refuseTimersWhileFull && m_Queued >= kQueueLimit && messageWaits))
        return 0;
    // Keyed by window and id, so setting the same timer again leaves a single entry, as on
    // Windows.
    m_Timers[{window, id}] = 1;
    return id;
}

BOOL Network::DoKillTimer(HWND window, UINT_PTR id)
{
    return m_Timers.erase({window, id}) != 0;
}

HWND Network::DoCreateWindow(DWORD exStyle, LPCSTR className, LPCSTR title, DWORD style, HINSTANCE instance)
{
    // A real window is needed because PumpOne delivers with SendMessageA, which runs its window
    // procedure. Position, size, parent and menu are fixed, whatever the caller asked for.
    HWND window = ::CreateWindowExA(exStyle, className, title, style, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (window != nullptr)
        m_Windows.insert(window);
    return window;
}

BOOL Network::DoDestroyWindow(HWND window)
{
    // Removed from the set before the real destruction, so DoPost and DoSetTimer already refuse
    // this window while its procedure handles the destroy messages. Messages left in the queue
    // keep their places and are dropped when PumpOne reaches them.
    m_Windows.erase(window);
    // The layer's next window starts out with a queue it has not seen full:
    // what it could not know of is not lost (the thread's queue outlives the
    // window on Windows; a new window's sockets are left to Winsock's keeping
    // here).
    m_LayerRefused = false;
    // The window's timers go too, or PumpOne would keep sending WM_TIMER to a dead handle. The
    // loop continues from the iterator that erase returns, as the erased one is no longer valid.
    for (auto timer = m_Timers.begin(); timer != m_Timers.end();)
        timer = timer->first.first == window ? m_Timers.erase(timer) : std::next(timer);
    return ::DestroyWindow(window);
}

int Network::DoStartup(WORD version, WSADATA* data)
{
    // Starts the real Winsock. Only successes are counted, so that the count can be compared with
    // winsockCleanups.
    const int result = ::WSAStartup(version, data);
    if (result == 0)
        ++winsockStarts;
    return result;
}

int Network::DoCleanup()
{
    // Counted and reported before the real call, whatever that call returns.
    ++winsockCleanups;
    if (observer.winsockEnded)
        observer.winsockEnded();
    return ::WSACleanup();
}

// ---- sockets -----------------------------------------------------------------

SOCKET Network::NewSocket(bool udp)
{
    // Takes the lowest free handle, so a closed socket's number comes back at once and stale uses
    // of it hit the new socket. With firstHandle and firstHandle + 2 live, the next socket gets
    // firstHandle + 1.
    SOCKET handle = firstHandle;
    while (m_Live.count(handle) != 0)
        ++handle;
    Socket& socket = m_Live[handle];
    socket.handle = handle;
    socket.gen = m_NextGen++;
    socket.udp = udp;
    if (observer.created)
        observer.created(socket.gen);
    return handle;
}

SOCKET Network::DoSocket(int type)
{
    int error = 0;
    if (Failing(Call::Socket, &error))
    {
        WSASetLastError(error != 0 ? error : WSAEMFILE);
        return INVALID_SOCKET;
    }
    // Any type other than SOCK_DGRAM gives a stream socket.
    return NewSocket(type == SOCK_DGRAM);
}

int Network::DoClosesocket(SOCKET s)
{
    Socket* socket = Touch("closesocket", s);
    if (socket == nullptr)
        return SOCKET_ERROR;
    int error = 0;
    if (Failing(Call::Closesocket, &error))
    {
        // After an injected failure the socket stays live with its data and selection, and the
        // flag records that a close was tried. The handle is not reused until a later close
        // succeeds.
        socket->closeFailed = true;
        WSASetLastError(error != 0 ? error : WSAENETDOWN);
        return SOCKET_ERROR;
    }
    // Saved first, because erasing the entry destroys the socket that the pointer refers to.
    const long gen = socket->gen;
    m_Live.erase(s);
    if (observer.closed)
        observer.closed(gen);
    return 0;
}

// Removes a socket as DoClosesocket does, but without a touched report or an injected failure, so
// it does not look like a call of the layer. Messages already queued keep the old generation.
void Network::OwnerCloses(SOCKET s)
{
    const Socket* socket = Find(s);
    if (socket == nullptr)
        return;
    const long gen = socket->gen;
    m_Live.erase(s);
    if (observer.closed)
        observer.closed(gen);
}

void Network::ReselectPosts(Socket& socket)
{
    // A new selection reports at once what is already true.
    if (!socket.udp && socket.phase == Socket::Connected)
    {
        if (!socket.inbound.empty())
        {
            // Marked as reported, so PeerSends posts no second FD_READ until a recv re-arms it.
            socket.readArmed = false;
            Notify(socket, FD_READ);
        }
        if (!socket.reset && !socket.peerGone && socket.room > 0)
            Notify(socket, FD_WRITE);
        // A reset outranks an orderly end, so one selection reports a single FD_CLOSE, with the
        // error if there is one.
        if (socket.reset)
            Notify(socket, FD_CLOSE, WSAECONNRESET);
        else if (socket.fin)
            Notify(socket, FD_CLOSE);
    }
    if (socket.udp)
        Notify(socket, FD_WRITE);
    if (socket.udp && !socket.datagrams.empty())
        Notify(socket, FD_READ);
    if (socket.phase == Socket::Listening && socket.pendingAccepts > 0)
    {
        socket.acceptArmed = false;
        Notify(socket, FD_ACCEPT);
    }
}

// Replaces the whole selection, as Winsock does, then reports conditions that already hold. Only
// real selections can draw an injected failure; a cancel with events 0 passes.
int Network::DoAsyncSelect(SOCKET s, HWND window, UINT message, long events)
{
    Socket* socket = Touch("WSAAsyncSelect", s);
    if (socket == nullptr)
        return SOCKET_ERROR;
    int error = 0;
    if (events != 0 && Failing(Call::AsyncSelect, &error))
    {
        WSASetLastError(error != 0 ? error : WSAENOBUFS);
        return SOCKET_ERROR;
    }
    // Marks a cancel that names a window but comes before any selection with events was made on
    // this socket.
    if (events == 0 && window != nullptr && message == 0 && !socket->everSelectedEvents)
        socket->selectedLate = true;
    if (events != 0)
        socket->everSelectedEvents = true;
    socket->window = window;
    socket->message = message;
    socket->events = events;
    // Events held back for the old selection are dropped, as they may not match the new window,
    // message or events. Messages already in the queue are still delivered.
    socket->deferred.clear();
    if (events != 0)
    {
        everSelected.insert(s);
        // Taken before ReselectPosts: messages numbered up to this value were queued before the
        // selection, higher ones after it.
        socket->selectSeq = m_Seq;
        ReselectPosts(*socket);
    }
    return 0;
}

// Ignores the address and never finishes at once: a stream socket in its first phase goes to
// Connecting and reports WSAEWOULDBLOCK, and the test ends the attempt with CompleteConnect. Each
// other phase gives its own error.
int Network::DoConnect(SOCKET s, const sockaddr*)
{
    Socket* socket = Touch("connect", s);
    if (socket == nullptr)
        return SOCKET_ERROR;
    int error = 0;
    if (Failing(Call::Connect, &error))
    {
        WSASetLastError(error != 0 ? error : WSAENETUNREACH);
        return SOCKET_ERROR;
    }
    if (socket->udp)
        return 0; // a datagram socket only takes the default peer
    if (socket->phase == Socket::Connected)
    {
        WSASetLastError(WSAEISCONN);
        return SOCKET_ERROR;
    }
    if (socket->phase == Socket::Connecting)
    {
        WSASetLastError(WSAEALREADY);
        return SOCKET_ERROR;
    }
    if (socket->phase == Socket::Listening || socket->phase == Socket::Failed)
    {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    socket->phase = Socket::Connecting;
    WSASetLastError(WSAEWOULDBLOCK);
    return SOCKET_ERROR;
}

int Network::DoBind(SOCKET s, const sockaddr* address)
{
    Socket* socket = Touch("bind", s);
    if (socket == nullptr)
        return SOCKET_ERROR;
    int error = 0;
    if (Failing(Call::Bind, &error))
    {
        WSASetLastError(error != 0 ? error : WSAEADDRINUSE);
        return SOCKET_ERROR;
    }
    std::memcpy(&socket->boundEnd, address, sizeof socket->boundEnd);
    // Port 0 asks for a free port, so one is derived from the handle: handle 1234 gets 30234.
    // LocalEndOf uses the same formula for sockets not bound to one address.
    if (socket->boundEnd.sin_port == 0)
        socket->boundEnd.sin_port = htons(static_cast<u_short>(30000 + s % 1000));
    // Only a specific address makes LocalEndOf report the bound end; a socket bound to INADDR_ANY
    // gets the made-up local address there.
    socket->boundToOne = socket->boundEnd.sin_addr.s_addr != INADDR_ANY;
    return 0;
}

int Network::DoListen(SOCKET s)
{
    Socket* socket = Touch("listen", s);
    if (socket == nullptr)
        return SOCKET_ERROR;
    int error = 0;
    if (socket->udp)
    {
        WSASetLastError(WSAEOPNOTSUPP);
        return SOCKET_ERROR;
    }
    if (Failing(Call::Listen, &error) || socket->phase == Socket::Connected || socket->phase == Socket::Connecting)
    {
        // If no failure was injected, error is still 0 and the wrong phase reports WSAEINVAL.
        WSASetLastError(error != 0 ? error : WSAEINVAL);
        return SOCKET_ERROR;
    }
    socket->phase = Socket::Listening;
    return 0;
}

SOCKET Network::DoAccept(SOCKET s, sockaddr* address, int* length)
{
    Socket* listener = Touch("accept", s);
    if (listener == nullptr)
        return INVALID_SOCKET;
    if (listener->phase != Socket::Listening || listener->pendingAccepts == 0)
    {
        WSASetLastError(listener->phase != Socket::Listening ? WSAEINVAL : WSAEWOULDBLOCK);
        return INVALID_SOCKET;
    }
    --listener->pendingAccepts;
    // Accepting re-enables FD_ACCEPT, as in Winsock. If more connections wait, the flag is cleared
    // again below and the next message is posted at once.
    listener->acceptArmed = true;
    // These values are copied first because NewSocket inserts into m_Live, after which the
    // listener pointer is looked up anew.
    const HWND window = listener->window;
    const UINT message = listener->message;
    const long events = listener->events;
    const int receiveSize = listener->receiveSize;
    const bool boundToOne = listener->boundToOne;
    const sockaddr_in boundEnd = listener->boundEnd;
    const SOCKET handle = NewSocket(false);
    listener = Find(s); // the map has grown
    Socket& accepted = m_Live[handle];
    accepted.phase = Socket::Connected;
    accepted.acceptedRequest = true;
    accepted.receiveSize = receiveSize;
    accepted.boundToOne = boundToOne;
    accepted.boundEnd = boundEnd;
    // The accepted socket starts with the listening socket's selection.
    accepted.window = window;
    accepted.message = message;
    accepted.events = events;
    // An accepted connection is writable from the start, so FD_WRITE is reported if the inherited
    // selection includes it.
    Notify(accepted, FD_WRITE);
    if (listener->pendingAccepts > 0)
    {
        listener->acceptArmed = false;
        Notify(*listener, FD_ACCEPT);
    }
    if (address != nullptr && length != nullptr)
    {
        const sockaddr_in peer = PeerEndOf(handle);
        std::memcpy(address, &peer, sizeof peer);
        *length = sizeof peer;
    }
    return handle;
}

// Takes what fits in room and may therefore send only a part. The checks go from injected failure
// through reset, shutdown and missing connection to a full buffer, so the first that applies sets
// the error.
int Network::DoSend(SOCKET s, const char* data, int length)
{
    Socket* socket = Touch("send", s);
    if (socket == nullptr)
        return SOCKET_ERROR;
    int error = 0;
    if (Failing(Call::Send, &error))
    {
        if (observer.sendFailed)
            observer.sendFailed(socket->gen);
        WSASetLastError(error != 0 ? error : WSAECONNABORTED);
        return SOCKET_ERROR;
    }
    if (socket->reset || socket->peerGone)
    {
        // Sending to a peer that has closed turns the connection into a reset one, so later recv
        // calls fail too, even if unread bytes remain.
        socket->reset = true;
        WSASetLastError(WSAECONNRESET);
        return SOCKET_ERROR;
    }
    if (socket->shutDown)
    {
        WSASetLastError(WSAESHUTDOWN);
        return SOCKET_ERROR;
    }
    if (socket->phase != Socket::Connected)
    {
        WSASetLastError(WSAENOTCONN);
        return SOCKET_ERROR;
    }
    if (socket->room == 0)
    {
        // Only a send that found no room asks for a later FD_WRITE; PeerReads posts it once room
        // is back. A partial send does not set this.
        socket->writeWanted = true;
        WSASetLastError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(length), socket->room);
    // With length 1000, room 600 and partCap 256, the first send takes 256 and leaves room 344.
    // The rest goes in parts of 256 and 88, and the next call gets WSAEWOULDBLOCK.
    if (socket->partCap > 0)
        take = std::min(take, socket->partCap);
    socket->room -= take;
    socket->peerReadable += take;
    socket->peerReceived.append(data, take);
    if (observer.sent)
        observer.sent(socket->gen, data, static_cast<int>(take));
    return static_cast<int>(take);
}

// Records the whole datagram for the test to inspect; there are no partial sends and no full
// buffer. It shares the armed failures of Call::Send with DoSend.
int Network::DoSendto(SOCKET s, const char* data, int length, const sockaddr* to)
{
    Socket* socket = Touch("sendto", s);
    if (socket == nullptr)
        return SOCKET_ERROR;
    int error = 0;
    if (Failing(Call::Send, &error))
    {
        WSASetLastError(error != 0 ? error : WSAENETUNREACH);
        return SOCKET_ERROR;
    }
    const std::string destination = Dotted(to);
    m_Datagrams.push_back({socket->gen, destination, std::string(data, static_cast<std::size_t>(length))});
    if (observer.sentTo)
        observer.sentTo(socket->gen, destination, data, length);
    return length;
}

// Answers from the present state without waiting. A socket that is ready in two sets counts twice
// in the result.
int Network::DoSelect(fd_set* read, fd_set* write, fd_set* except)
{
    int ready = 0;
    const auto answer = [&](fd_set* set, auto test)
    {
        if (set == nullptr)
            return;
        // The caller's set is both input and output, so it is copied before being cleared, and
        // only the ready sockets are put back.
        fd_set asked = *set;
        FD_ZERO(set);
        for (u_int i = 0; i < asked.fd_count; ++i)
        {
            Socket* socket = Touch("select", asked.fd_array[i]);
            if (socket != nullptr && test(*socket))
            {
                FD_SET(asked.fd_array[i], set);
                ++ready;
            }
        }
    };
    answer(read,
           [](const Socket& socket)
           {
               if (socket.udp)
                   return !socket.datagrams.empty();
               if (socket.phase == Socket::Listening)
                   return socket.pendingAccepts > 0;
               return socket.phase == Socket::Connected && (!socket.inbound.empty() || socket.fin || socket.reset);
           });
    answer(write,
           [](const Socket& socket)
           {
               if (socket.udp)
                   return true;
               // A reset connection or one whose peer has gone counts as writable even without
               // room, because a send would fail at once instead of blocking.
               return socket.phase == Socket::Connected && (socket.room > 0 || socket.reset || socket.peerGone);
           });
    answer(except, [](const Socket& socket) { return socket.phase == Socket::Failed && socket.connectError != 0; });
    return ready;
}

// Serves recv and recvfrom. A stream peek is answered first and skips the size checks and the
// injected failures. A real receive then re-arms FD_READ and, if data remains, reports it again at
// once.
int Network::DoRecv(SOCKET s, char* data, int length, sockaddr* from, int* fromLength, bool udp, int flags)
{
    if (!udp && (flags & MSG_PEEK) != 0)
    {
        // A look at what waits: it takes nothing and re-enables nothing.
        Socket* socket = Touch("recv", s);
        if (socket == nullptr)
            return SOCKET_ERROR;
        if (socket->phase != Socket::Connected)
        {
            WSASetLastError(WSAENOTCONN); // a listening socket, or one never connected
            return SOCKET_ERROR;
        }
        if (socket->reset)
        {
            WSASetLastError(WSAECONNRESET);
            return SOCKET_ERROR;
        }
        if (socket->inbound.empty())
        {
            if (socket->fin)
                return 0;
            WSASetLastError(WSAEWOULDBLOCK);
            return SOCKET_ERROR;
        }
        // The bytes stay in inbound, so a following recv returns them again.
        const int take = std::min(length, static_cast<int>(socket->inbound.size()));
        std::memcpy(data, socket->inbound.data(), static_cast<std::size_t>(take));
        return take;
    }
    Socket* socket = Touch(udp ? "recvfrom" : "recv", s);
    if (socket == nullptr)
        return SOCKET_ERROR;
    if (!udp && observer.fault)
    {
        if (length > 16 * 1024 * 1024)
            observer.fault("one recv of " + std::to_string(length) + " bytes");
        else if (socket->receiveSizeUnusable && length < 1024)
            observer.fault("recv of " + std::to_string(length) + " bytes when SO_RCVBUF could not be read");
        // Taken without reading SO_RCVBUF (from the listener, or the size
        // given): it must be what the read would have given.
        const int wanted = socket->receiveSize > 0 ? std::min(socket->receiveSize, 1 << 20) : 65536;
        // With a receiveSize of 8192 the length must be 8192, with 4 MiB it must be 1048576, and
        // with 0 or less it must be 65536.
        if (!socket->receiveSizeAsked && length != wanted)
            observer.fault("recv of " + std::to_string(length) + " bytes on a socket whose SO_RCVBUF reads " +
                           std::to_string(socket->receiveSize) + ", not read");
    }
    // The exception leaves through the table's function into the caller. It is thrown before
    // anything is taken, so the data is still there for a later receive.
    if (Failing(Call::RecvThrows))
    {
        ++socket->recvFailures;
        throw std::bad_alloc();
    }
    int error = 0;
    if (Failing(Call::Recv, &error))
    {
        // Returns before readArmed is set, so a stream socket that was already told of its data
        // gets no new FD_READ from PeerSends until a later recv gets past this point.
        ++socket->recvFailures;
        if (udp && !socket->datagrams.empty() && observer.datagramLost)
            observer.datagramLost(socket->gen, error != 0 ? error : WSAENETDOWN,
                                  socket->datagrams.front().first.size());
        WSASetLastError(error != 0 ? error : WSAENETDOWN);
        return SOCKET_ERROR;
    }
    // Set whatever follows, so a recv that ends in WSAEWOULDBLOCK also makes the next arriving
    // bytes post FD_READ.
    socket->readArmed = true;
    if (udp)
    {
        if (socket->datagrams.empty())
        {
            WSASetLastError(WSAEWOULDBLOCK);
            return SOCKET_ERROR;
        }
        // Copied out, since pop_front destroys the entry while its bytes and sender are still
        // needed.
        auto [bytes, sender] = socket->datagrams.front();
        socket->datagrams.pop_front();
        const int take = std::min(length, static_cast<int>(bytes.size()));
        std::memcpy(data, bytes.data(), static_cast<std::size_t>(take));
        // Only datagrams delivered whole and not empty are reported as received; a cut one goes to
        // datagramLost below.
        if (observer.received && take > 0 && take == static_cast<int>(bytes.size()))
            observer.received(socket->gen, data, take);
        if (from != nullptr && fromLength != nullptr)
        {
            const auto colon = sender.find(':');
            const sockaddr_in address = Address(sender.substr(0, colon), std::stoi(sender.substr(colon + 1)));
            std::memcpy(from, &address, sizeof address);
            *fromLength = sizeof address;
        }
        // A datagram of 1500 bytes read into 1000 fills the buffer and the sender, then fails with
        // WSAEMSGSIZE; the other 500 bytes are gone.
        if (take < static_cast<int>(bytes.size()))
        {
            // The buffer holds what fits; the rest of the datagram is lost.
            if (!socket->datagrams.empty())
                Notify(*socket, FD_READ);
            if (observer.datagramLost)
                observer.datagramLost(socket->gen, WSAEMSGSIZE, bytes.size());
            WSASetLastError(WSAEMSGSIZE);
            return SOCKET_ERROR;
        }
        // One recvfrom takes one datagram, so each one still waiting needs a further FD_READ;
        // DatagramArrives posts only for the first.
        if (!socket->datagrams.empty())
            Notify(*socket, FD_READ);
        return take;
    }
    if (socket->reset)
    {
        WSASetLastError(WSAECONNRESET);
        return SOCKET_ERROR;
    }
    if (socket->inbound.empty())
    {
        // The end of the stream is reported only after all waiting bytes were read, and endRead
        // records that the caller has seen it.
        if (socket->fin)
        {
            socket->endRead = true;
            return 0;
        }
        WSASetLastError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    const int take = std::min(length, static_cast<int>(socket->inbound.size()));
    std::memcpy(data, socket->inbound.data(), static_cast<std::size_t>(take));
    socket->inbound.erase(0, static_cast<std::size_t>(take));
    if (observer.received)
        observer.received(socket->gen, data, take);
    // If 5000 bytes wait and 4096 are read, the other 904 lead to a new FD_READ at once. The flag
    // is cleared so that PeerSends does not add another.
    if (!socket->inbound.empty())
    {
        socket->readArmed = false;
        Notify(*socket, FD_READ);
    }
    return take;
}

int Network::DoShutdown(SOCKET s, int how)
{
    Socket* socket = Touch("shutdown", s);
    if (socket == nullptr)
        return SOCKET_ERROR;
    if (socket->phase != Socket::Connected)
    {
        WSASetLastError(WSAENOTCONN);
        return SOCKET_ERROR;
    }
    // SD_RECEIVE succeeds without effect. The observer hears only of the first shutdown for
    // sending, after which DoSend fails with WSAESHUTDOWN.
    if (how == SD_SEND || how == SD_BOTH)
    {
        if (!socket->shutDown && observer.shutDown)
            observer.shutDown(socket->gen);
        socket->shutDown = true;
    }
    return 0;
}

sockaddr_in Network::LocalEndOf(SOCKET handle) const
{
    const auto found = m_Live.find(handle);
    if (found != m_Live.end() && found->second.boundToOne)
        return found->second.boundEnd;
    // The port depends only on the handle, so it can be predicted: handle 1234 gives 30234. The
    // remainder keeps it between 30000 and 30999.
    return Address("127.0.40.1", 30000 + static_cast<int>(handle % 1000));
}

sockaddr_in Network::PeerEndOf(SOCKET handle)
{
    // Made up from the handle alone, so accept and getpeername agree for the same socket: handle
    // 1234 gives port 40234.
    return Address("127.0.40.2", 40000 + static_cast<int>(handle % 1000));
}

int Network::DoGetsockname(SOCKET s, sockaddr* name, int* length)
{
    if (Touch("getsockname", s) == nullptr)
        return SOCKET_ERROR;
    const sockaddr_in local = LocalEndOf(s);
    // The buffer must have room for a whole sockaddr_in; the length passed in is overwritten, not
    // read.
    std::memcpy(name, &local, sizeof local);
    *length = sizeof local;
    return 0;
}

int Network::DoGetpeername(SOCKET s, sockaddr* name, int* length)
{
    const Socket* socket = Touch("getpeername", s);
    if (socket == nullptr)
        return SOCKET_ERROR;
    if (socket->phase != Socket::Connected)
    {
        WSASetLastError(WSAENOTCONN);
        return SOCKET_ERROR;
    }
    const sockaddr_in peer = PeerEndOf(s);
    std::memcpy(name, &peer, sizeof peer);
    *length = sizeof peer;
    return 0;
}

// Answers SO_TYPE, SO_ERROR and SO_RCVBUF; other options succeed with the value 0. The result is
// written as an int, so the buffer must hold one.
int Network::DoGetsockopt(SOCKET s, int option, char* value, int* length)
{
    Socket* socket = Touch("getsockopt", s);
    if (socket == nullptr)
        return SOCKET_ERROR;
    int result = 0;
    if (option == SO_TYPE)
    {
        result = socket->udp ? SOCK_DGRAM : SOCK_STREAM;
    }
    else if (option == SO_ERROR)
    {
        // Reading the error does not clear it, so repeated calls give the same value and select
        // keeps reporting the failed socket.
        result = socket->connectError;
    }
    else if (option == SO_RCVBUF)
    {
        // Noted even if the read fails, because DoRecv demands a matching length only from callers
        // that never asked.
        socket->receiveSizeAsked = true;
        if (Failing(Call::ReceiveSizeUnreadable))
        {
            socket->receiveSizeUnusable = true;
            WSASetLastError(WSAENOPROTOOPT);
            return SOCKET_ERROR;
        }
        result = Failing(Call::ReceiveSizeZero) ? 0 : socket->receiveSize;
        // A failed read and a size of 0 or less both mark the size as unusable; DoRecv then
        // reports a fault for a recv of less than 1024 bytes.
        socket->receiveSizeUnusable = result <= 0;
    }
    std::memcpy(value, &result, sizeof result);
    *length = sizeof result;
    return 0;
}

int Network::DoSetsockopt(SOCKET s, int option, const char* value, int)
{
    Socket* socket = Touch("setsockopt", s);
    if (socket == nullptr)
        return SOCKET_ERROR;
    int error = 0;
    if (Failing(Call::Setsockopt, &error))
    {
        WSASetLastError(error != 0 ? error : WSAENOBUFS);
        return SOCKET_ERROR;
    }
    int number = 0;
    // Copies an int whatever the option is, so the value must be at least that long.
    std::memcpy(&number, value, sizeof number);
    if (option == SO_RCVBUF)
    {
        if (number < 0 && observer.fault)
            observer.fault("SO_RCVBUF " + std::to_string(number) + " handed to Winsock");
        // Stored unchanged and given back by DoGetsockopt, even when it is negative; that case is
        // only reported.
        socket->receiveSize = number;
    }
    return 0;
}

HANDLE Network::DoLookup(HWND window, UINT message, const char* name, char* buffer, int length)
{
    int error = 0;
    if (Failing(Call::Lookup, &error))
    {
        WSASetLastError(error != 0 ? error : WSAENOBUFS);
        return nullptr;
    }
    if (m_Windows.count(window) == 0 && observer.window)
        observer.window(std::string("a lookup of ") + name + " started for a window that does not exist");
    const HANDLE task = reinterpret_cast<HANDLE>(m_NextTask++);
    // Keeps the caller's buffer, not a copy, and CompleteLookup writes the result there, so the
    // buffer must live until the lookup has been completed. The requester is noted now, because it
    // may differ by the time the answer comes.
    m_Lookups.push_back({task, window, message, name, buffer, length, currentRequester});
    if (observer.lookupStarted)
        observer.lookupStarted(task);
    return task;
}

// Derives a repeatable address from a name, so tests can work out the expected result. For "ab"
// the hash is 97 * 31 + 98 = 3105, which gives 10.77.106.16. The last two parts stay between 1 and
// 200, and different names may share an address.
std::string Network::AddressOf(const std::string& name)
{
    unsigned hash = 0;
    for (const char c : name)
        hash = hash * 31 + static_cast<unsigned char>(c);
    return "10.77." + std::to_string(hash % 200 + 1) + "." + std::to_string(hash / 200 % 200 + 1);
}

// Finishes a lookup when the test says so. An unknown or already completed task is ignored, since
// the entry is erased on completion.
void Network::CompleteLookup(HANDLE task, bool found)
{
    const auto lookup =
        std::find_if(m_Lookups.begin(), m_Lookups.end(), [&](const Lookup& pending) { return pending.task == task; });
    if (lookup == m_Lookups.end())
        return;
    int error = found ? 0 : WSAHOST_NOT_FOUND;
    if (found)
    {
        // The layout Winsock uses: the record first, then what it points to.
        const std::string official = lookup->name + ".sim";
        auto* host = reinterpret_cast<hostent*>(lookup->buffer);
        char* next = lookup->buffer + sizeof(hostent);
        auto** addresses = reinterpret_cast<char**>(next);
        // Leaves room for two pointers: the single address and the null that ends the list. The
        // address bytes follow, then the name.
        next += 2 * sizeof(char*);
        const unsigned long address = inet_addr(AddressOf(lookup->name).c_str());
        std::memcpy(next, &address, 4);
        addresses[0] = next;
        addresses[1] = nullptr;
        next += 4;
        // The terminating null counts too: "ab" becomes "ab.sim" and needs 7 bytes. If the name
        // does not fit, the lookup ends with WSAENOBUFS and the hostent fields are not filled in.
        if (next + official.size() + 1 > lookup->buffer + lookup->length)
        {
            error = WSAENOBUFS;
        }
        else
        {
            std::memcpy(next, official.c_str(), official.size() + 1);
            host->h_name = next;
            host->h_aliases = nullptr;
            host->h_addrtype = AF_INET;
            host->h_length = 4;
            host->h_addr_list = addresses;
        }
    }
    Queued message;
    message.origin = Queued::Resolve;
    message.window = lookup->window;
    message.message = lookup->message;
    message.wParam = reinterpret_cast<WPARAM>(task);
    // The low word carries the length and the high word the error, so a failed lookup reports
    // length 0.
    message.lParam = WSAMAKEASYNCREPLY(error == 0 ? 1024 : 0, error);
    message.requester = lookup->requester;
    // Erased only after the message has been filled, because the iterator is read until then.
    m_Lookups.erase(lookup);
    // Results are never lost, unlike socket events: they wait for room, and behind earlier waiting
    // ones to keep their order.
    if (m_Queued >= kQueueLimit || !m_DeferredResolves.empty())
        m_DeferredResolves.push_back(message);
    else
        Enqueue(message);
}

// ---- the peers ---------------------------------------------------------------

void Network::CompleteConnect(SOCKET handle, int error)
{
    Socket* socket = Find(handle);
    // Only an attempt in progress can be completed, so a second call or one for a closed socket
    // does nothing.
    if (socket == nullptr || socket->phase != Socket::Connecting)
        return;
    if (error != 0)
    {
        socket->phase = Socket::Failed;
        socket->connectError = error;
        Notify(*socket, FD_CONNECT, error);
        return;
    }
    socket->phase = Socket::Connected;
    // The connect event is queued before the write event, so the window learns of the connection
    // before it is told to send.
    Notify(*socket, FD_CONNECT);
    Notify(*socket, FD_WRITE);
}

void Network::Incoming(SOCKET listener)
{
    Socket* socket = Find(listener);
    if (socket == nullptr || socket->phase != Socket::Listening)
        return;
    ++socket->pendingAccepts;
    // Three arrivals before any accept raise pendingAccepts to 3 but post a single FD_ACCEPT;
    // DoAccept posts the following ones.
    if (socket->acceptArmed)
    {
        socket->acceptArmed = false;
        Notify(*socket, FD_ACCEPT);
    }
}

void Network::PeerSends(SOCKET handle, const std::string& bytes)
{
    Socket* socket = OpenConnection(handle);
    if (socket == nullptr || socket->fin)
        return;
    // Checked before appending: FD_READ is due only when data appears where there was none and the
    // last notice has been answered by a recv. Two sends in a row therefore post one message.
    const bool wasEmpty = socket->inbound.empty();
    socket->inbound += bytes;
    if (wasEmpty && socket->readArmed)
    {
        socket->readArmed = false;
        Notify(*socket, FD_READ);
    }
}

void Network::PeerHalfCloses(SOCKET handle)
{
    Socket* socket = OpenConnection(handle);
    if (socket == nullptr || socket->fin)
        return;
    // Only the peer's sending side ends: unread bytes can still be received, and DoSend keeps
    // working because peerGone stays false. FD_CLOSE is queued at once, even while data waits.
    socket->fin = true;
    socket->closeSignalled = true;
    Notify(*socket, FD_CLOSE);
}

void Network::PeerCloses(SOCKET handle)
{
    Socket* socket = OpenConnection(handle);
    if (socket == nullptr)
        return;
    // Set even after a half close, since it changes what DoSend does: the next send resets the
    // connection. FD_CLOSE is not posted a second time.
    socket->peerGone = true;
    if (!socket->fin)
    {
        socket->fin = true;
        socket->closeSignalled = true;
        Notify(*socket, FD_CLOSE);
    }
}

void Network::PeerResets(SOCKET handle)
{
    Socket* socket = OpenConnection(handle);
    if (socket == nullptr)
        return;
    socket->reset = true;
    // A reset discards unread data, unlike an orderly close. FD_CLOSE with the error follows only
    // if no close was signalled before; otherwise the reset shows up in the next send or recv.
    socket->inbound.clear();
    if (!socket->closeSignalled)
    {
        socket->closeSignalled = true;
        Notify(*socket, FD_CLOSE, WSAECONNRESET);
    }
}

void Network::PeerStalls(SOCKET handle, bool stalled)
{
    Socket* socket = Find(handle);
    if (socket == nullptr)
        return;
    // Affects only PeerReads, which then does nothing, so room runs out as the layer goes on
    // sending.
    socket->stalled = stalled;
}

void Network::PeerReads(SOCKET handle, std::size_t bytes)
{
    Socket* socket = Find(handle);
    if (socket == nullptr || socket->stalled || socket->peerReadable == 0)
        return;
    // The peer cannot read more than was sent: with 300 bytes readable, a request for 1000 gives
    // back 300. What leaves peerReadable returns to room, so these two calls keep their sum
    // unchanged.
    const std::size_t take = std::min(bytes, socket->peerReadable);
    socket->peerReadable -= take;
    socket->room += take;
    if (socket->writeWanted && socket->room > 0)
    {
        // Cleared so that one blocked send gets one FD_WRITE; further reads by the peer post
        // nothing until a send is blocked again.
        socket->writeWanted = false;
        Notify(*socket, FD_WRITE);
    }
}

void Network::DatagramArrives(SOCKET handle, const std::string& bytes, const std::string& sender)
{
    Socket* socket = Find(handle);
    if (socket == nullptr || !socket->udp)
        return;
    const bool wasEmpty = socket->datagrams.empty();
    // The sender must have the form "ip:port", because DoRecv splits it at the colon and turns the
    // rest into a number.
    socket->datagrams.emplace_back(bytes, sender);
    if (wasEmpty)
        Notify(*socket, FD_READ);
}
} // namespace sim
