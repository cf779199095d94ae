/*
 * Stands in for Winsock, window timers, the clocks and message boxes, so that tests run against a
 * scripted peer without a network or real waiting. Time is a counter in microseconds that
 * FakeSleep, AdvanceClockTo and HoldModalLoop move forward; each then has PostWhatIsDue turn what
 * the clock has reached into real messages on the thread's queue. The script, the log of calls and
 * the recorded results share one global FakeNetwork, which constructing a FakePlatform resets. The
 * order of calls matters: FakeWSAAsyncSelect supplies the window that notifications go to, and
 * FakeConnect starts the time from which arrivals and deliveries are counted.
 */
#include "FakePlatform.h"

#include "PellicorDate.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>

namespace pellicor::testing
{

namespace
{

FakeNetwork g_fake;
constexpr SOCKET kFirstFakeSocket = 0x500;
// Not reset between tests, so a handle from an earlier test never equals a live one of the current
// test.
SOCKET g_nextSocket = kFirstFakeSocket;
// Sockets that FakeSocket gave out and FakeClosesocket has not taken back. PostEvent and FakeRecv
// refuse handles that are not in it.
std::set<SOCKET> g_liveSockets;

FakeNetwork& F()
{
    return g_fake;
}

void Record(const char* name)
{
    F().calls.emplace_back(name);
}

int Fail(DWORD error)
{
    ::SetLastError(error);
    return SOCKET_ERROR;
}

// Rounds instead of truncating, so a fraction stored slightly too low does not lose a microsecond:
// 0.25 gives 250000.
std::int64_t Micros(double seconds)
{
    return std::llround(seconds * 1e6);
}

// `word` is the whole notification word: the event in the low half, an error in the high.
// A closed socket gets no more notifications.
void PostEvent(SOCKET s, long word)
{
    // The check is made when posting. A notification already in the queue when its socket closes
    // still reaches the window.
    if (g_liveSockets.count(s) != 0)
    {
        ::PostMessageA(F().selectWindow, F().selectMessage, static_cast<WPARAM>(s), static_cast<LPARAM>(word));
    }
}

// Index of the next entry of FakeNetwork::arrivals to post. FakeConnect sets it back to 0.
std::size_t g_arrivalsPosted = 0;

// The stream the peer sends (FakeNetwork::deliveries), since the latest connect.
struct Stream
{
    std::size_t arrived = 0; // deliveries that have come
    std::string bytes;       // arrived and not read
    // Once set, FakeRecv fills whole buffers without end; only a reset or a new connect stops it.
    bool flood = false;
    bool reset = false;
    bool closed = false;
    bool readSignalled = false; // an FD_READ is outstanding
};
Stream g_stream;

// Keeps at most one FD_READ outstanding for the stream. FakeRecv clears the mark, as a real recv
// re-enables the notification.
void SignalRead()
{
    if (!g_stream.readSignalled)
    {
        g_stream.readSignalled = true;
        PostEvent(F().lastSocket, FD_READ);
    }
}

void DeliverWhatIsDue()
{
    const auto& deliveries = F().deliveries;
    // Stops at the first delivery that is not due, so the script must list them by rising time.
    // With times 0.5 and 0.2, the second waits for the first. A connectAt of 0 counts as not
    // connected, so the clock must not be 0 at the connect.
    while (F().connectAt != 0 && g_stream.arrived < deliveries.size() &&
           F().clock >= F().connectAt + Micros(deliveries[g_stream.arrived].after))
    {
        const Delivery& d = deliveries[g_stream.arrived++];
        if (g_stream.reset)
        {
            // After a reset, later deliveries count as arrived but their content is dropped.
            continue;
        }
        g_stream.bytes += d.bytes;
        g_stream.flood = g_stream.flood || d.flood;
        g_stream.closed = g_stream.closed || d.close;
        if (d.reset)
        {
            // A reset discards the bytes not yet read and posts nothing; the reader learns of it
            // from its next recv. A delivery that only closes posts nothing either, so a script
            // that wants an FD_CLOSE lists it among the arrivals.
            g_stream.reset = true;
            g_stream.bytes.clear();
            g_stream.flood = false;
        }
        else if (!g_stream.bytes.empty() || g_stream.flood)
        {
            SignalRead();
        }
    }
}

// The script's function takes and returns seconds: an interval of 15000 is passed as 0.015, and an
// answer of 0.002 becomes 2000.
std::int64_t Lateness(std::int64_t interval)
{
    return F().timerLateness ? Micros(F().timerLateness(static_cast<double>(interval) / 1e6)) : 0;
}

// Posts what the clock has reached: arrivals, then the timers that are due (each once per
// interval, as the platform makes a WM_TIMER when the queue is looked at after it).
void PostWhatIsDue()
{
    auto& arrivals = F().arrivals;
    while (F().connectAt != 0 && g_arrivalsPosted < arrivals.size() &&
           F().clock >= F().connectAt + Micros(arrivals[g_arrivalsPosted].after))
    {
        PostEvent(F().lastSocket, arrivals[g_arrivalsPosted++].event);
    }
    // Arrivals go first, so a notification scripted for the same moment as data is queued ahead of
    // that data's FD_READ.
    DeliverWhatIsDue();
    // Like the platform's, a timer message comes only while no posted message waits.
    if ((HIWORD(::GetQueueStatus(QS_POSTMESSAGE)) & QS_POSTMESSAGE) == 0)
    {
        // The queue was checked once, before the loop, so timers due at the same moment are all
        // posted, although the first message already waits by then.
        for (FakeTimer& timer : F().timers)
        {
            if (F().clock >= timer.due)
            {
                ::PostMessageW(timer.window, WM_TIMER, timer.id, 0);
                // The next due time counts from now, so missed intervals merge into one message:
                // with an interval of 100000, due at 100000 and looked at when the clock is
                // 350000, one message is posted and the next is due at 450000. The lower bound of
                // clock + 1 keeps a negative lateness from making the timer due again at once.
                timer.due = std::max(F().clock + 1, F().clock + timer.interval + Lateness(timer.interval));
            }
        }
    }
    // Runs on each call, even when nothing was due, and after the posting, so the hook sees the
    // queue as the code under test will.
    if (F().onAdvance)
    {
        F().onAdvance();
    }
}

HWND WINAPI FakeCreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR title, DWORD style, int x, int y, int width,
                                int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param)
{
    Record("CreateWindowExA");
    if (F().messageOnlyWindows)
    {
        // A message-only window still receives posted messages but is never visible and is left
        // out of window enumeration.
        parent = HWND_MESSAGE;
    }
    return ::CreateWindowExA(exStyle, className, title, style, x, y, width, height, parent, menu, instance, param);
}

BOOL WINAPI FakeDestroyWindow(HWND window)
{
    Record("DestroyWindow");
    // Must be read before the real DestroyWindow, after which the handle is no longer valid.
    // Without a recorded install the answer is false.
    F().procRestoredBeforeDestroy =
        F().installedProc != 0 && ::GetWindowLongPtrA(window, GWLP_WNDPROC) == F().originalProc;
    // As the platform's, a window's timers end with it.
    auto& timers = F().timers;
    timers.erase(std::remove_if(timers.begin(), timers.end(), [&](const FakeTimer& t) { return t.window == window; }),
                 timers.end());
    return ::DestroyWindow(window);
}

WNDPROC g_moduleProc = nullptr;

// Logs each socket notification with the clock at which it is handled, not posted, then passes it
// on. The zero check keeps WM_NULL out of the log before WSAAsyncSelect has named a message.
LRESULT CALLBACK RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == F().selectMessage && F().selectMessage != 0)
    {
        F().handled.push_back({F().clock, static_cast<long>(lParam)});
    }
    return g_moduleProc(window, message, wParam, lParam);
}

LONG_PTR WINAPI FakeSetWindowLongPtrA(HWND window, int index, LONG_PTR value)
{
    Record("SetWindowLongPtrA");
    LONG_PTR installed = value;
    // The module's procedure goes in (not the window's own going back): in through ours.
    if (index == GWLP_WNDPROC && F().recordNotifications && (F().originalProc == 0 || value != F().originalProc))
    {
        g_moduleProc = reinterpret_cast<WNDPROC>(value);
        installed = reinterpret_cast<LONG_PTR>(&RecordingProc);
    }
    const LONG_PTR previous = ::SetWindowLongPtrA(window, index, installed);
    // Only the first install is kept. The value is noted as the caller gave it, even when
    // RecordingProc went in instead, and the previous one is then the window's own procedure,
    // which FakeDestroyWindow compares with.
    if (index == GWLP_WNDPROC && F().installedProc == 0)
    {
        F().installedProc = value;
        F().originalProc = previous;
    }
    return previous;
}

int WINAPI FakeWSAStartup(WORD version, LPWSADATA data)
{
    Record("WSAStartup");
    *data = WSADATA{};
    data->wVersion = version;
    data->wHighVersion = version;
    // At most the array's size is copied, so a text that fills the whole array is left without a
    // terminating zero.
    std::memcpy(data->szDescription, F().startupDescription.data(),
                std::min(F().startupDescription.size(), sizeof data->szDescription));
    std::memcpy(data->szSystemStatus, F().startupStatus.data(),
                std::min(F().startupStatus.size(), sizeof data->szSystemStatus));
    if (F().startupResult != 0)
    {
        ::SetLastError(static_cast<DWORD>(F().startupResult));
    }
    return F().startupResult;
}

int WINAPI FakeWSACleanup()
{
    Record("WSACleanup");
    return 0;
}

BOOL WINAPI FakeWSAIsBlocking()
{
    Record("WSAIsBlocking");
    return FALSE;
}

int WINAPI FakeWSACancelBlockingCall()
{
    Record("WSACancelBlockingCall");
    return 0;
}

hostent* WINAPI FakeGethostbyname(const char* name)
{
    Record("gethostbyname");
    F().lookups.emplace_back(name);
    // Static, since the caller gets pointers into these after the return. As with the real
    // function, the next lookup overwrites the result.
    static u_long address;
    static char* list[2];
    static hostent host;
    host = hostent{};
    host.h_addr_list = list;
    if (F().lookupWithoutAddress)
    {
        // The lookup succeeds with a list that ends at once, so a caller must check the first
        // entry as well as the returned pointer.
        list[0] = nullptr;
        ::SetLastError(WSANO_DATA);
        return &host;
    }
    const auto found = F().hosts.find(name);
    if (found == F().hosts.end())
    {
        ::SetLastError(WSAHOST_NOT_FOUND);
        return nullptr;
    }
    // Copied without swapping, so hosts must hold addresses in network byte order.
    address = found->second;
    list[0] = reinterpret_cast<char*>(&address);
    list[1] = nullptr;
    host.h_addrtype = AF_INET;
    host.h_length = 4;
    return &host;
}

SOCKET WINAPI FakeSocket(int af, int type, int protocol)
{
    Record("socket");
    if (F().socketFails || af != AF_INET || type != SOCK_STREAM || protocol != IPPROTO_TCP)
    {
        ::SetLastError(F().failureError);
        return INVALID_SOCKET;
    }
    ++F().openSockets;
    F().lastSocket = g_nextSocket++;
    g_liveSockets.insert(F().lastSocket);
    return F().lastSocket;
}

int WINAPI FakeSetsockopt(SOCKET, int level, int name, const char* value, int length)
{
    Record("setsockopt");
    if (level == SOL_SOCKET && name == SO_LINGER && length == sizeof(linger))
    {
        // Stored before the failure is decided, so lingerSet shows what was asked for even when
        // the call reports an error.
        std::memcpy(&F().lingerSet, value, sizeof(linger));
    }
    return F().setsockoptFails ? Fail(F().failureError) : 0;
}

int WINAPI FakeGetsockopt(SOCKET, int, int, char* value, int* length)
{
    Record("getsockopt");
    if (F().getsockoptFails)
    {
        return Fail(F().failureError);
    }
    // Gives back the stored linger whatever option is asked for, cut to the caller's buffer; the
    // length is left as it was.
    std::memcpy(value, &F().lingerSet, std::min<std::size_t>(static_cast<std::size_t>(*length), sizeof(linger)));
    return 0;
}

int WINAPI FakeWSAAsyncSelect(SOCKET, HWND window, u_int message, long events)
{
    Record("WSAAsyncSelect");
    // Everything about the window is noted now, because it may be destroyed by the time a test
    // looks. The notes are taken even if the call is scripted to fail.
    F().selectWindow = window;
    F().selectMessage = message;
    F().selectEvents = events;
    char text[64]{};
    ::GetClassNameA(window, text, sizeof text);
    F().selectWindowClass = text;
    ::GetWindowTextA(window, text, sizeof text);
    F().selectWindowTitle = text;
    F().selectWindowVisible = ::IsWindowVisible(window) != FALSE;
    return F().asyncSelectFails ? Fail(F().failureError) : 0;
}

int WINAPI FakeConnect(SOCKET s, const sockaddr* address, int length)
{
    Record("connect");
    F().connectLength = length;
    sockaddr_in in{};
    std::memcpy(&in, address, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof in));
    F().connectAddress = in;
    // Any other scripted result is returned at once, and connectAt stays as it was, so this
    // connect starts no arrivals.
    if (F().connectResult != SOCKET_ERROR)
    {
        return F().connectResult;
    }
    F().connectAt = F().clock;
    g_arrivalsPosted = 0; // the arrivals and the stream come anew after each connect
    g_stream = Stream{};
    // These go ahead of the arrivals, so a scripted FD_CONNECT is queued before data that is due
    // at time 0.
    for (const long event : F().eventsAfterConnect)
    {
        PostEvent(s, event);
    }
    PostWhatIsDue();
    return Fail(WSAEWOULDBLOCK);
}

int WINAPI FakeRecv(SOCKET s, char* buffer, int length, int)
{
    Record("recv");
    ++F().recvCalls;
    if (g_liveSockets.count(s) == 0)
    {
        return Fail(WSAENOTSOCK);
    }
    F().largestRecvBuffer = std::max(F().largestRecvBuffer, static_cast<std::size_t>(length));
    // A script with deliveries uses the stream alone; flood, repostEmptyReads and answers below
    // are looked at only without any, in that order.
    if (!F().deliveries.empty())
    {
        // Cleared before the answer is chosen, so that SignalRead can post again for data that
        // remains.
        g_stream.readSignalled = false;
        if (g_stream.reset)
        {
            return Fail(WSAECONNRESET);
        }
        if (g_stream.flood)
        {
            std::memset(buffer, 0x5A, static_cast<std::size_t>(length));
            SignalRead();
            return length;
        }
        if (g_stream.bytes.empty())
        {
            // The close shows only once all bytes are read: 0 is the orderly end, WSAEWOULDBLOCK
            // means nothing has come yet.
            return g_stream.closed ? 0 : Fail(WSAEWOULDBLOCK);
        }
        const auto count = std::min(g_stream.bytes.size(), static_cast<std::size_t>(length));
        std::memcpy(buffer, g_stream.bytes.data(), count);
        g_stream.bytes.erase(0, count);
        if (!g_stream.bytes.empty())
        {
            // Ten bytes read with a buffer of four come as 4, 4 and 2, with a new FD_READ after
            // each of the first two.
            SignalRead();
        }
        return static_cast<int>(count);
    }
    if (F().flood)
    {
        std::memset(buffer, 0x5A, static_cast<std::size_t>(length));
        PostEvent(s, FD_READ);
        return length;
    }
    if (F().repostEmptyReads)
    {
        // Each empty read brings another FD_READ, so a reader that waits for data is notified
        // without end.
        PostEvent(s, FD_READ);
        return Fail(WSAEWOULDBLOCK);
    }
    if (F().answers.empty())
    {
        return Fail(WSAEWOULDBLOCK);
    }
    RecvAnswer answer = std::move(F().answers.front());
    F().answers.pop_front();
    // An answer with neither error nor bytes falls through to a return of 0, which the caller sees
    // as the peer's close.
    if (answer.error != 0)
    {
        return Fail(static_cast<DWORD>(answer.error));
    }
    const auto count = std::min(answer.bytes.size(), static_cast<std::size_t>(length));
    std::memcpy(buffer, answer.bytes.data(), count);
    if (count < answer.bytes.size())
    {
        // What did not fit goes back to the front, so the order of bytes holds. No FD_READ is
        // posted for it.
        F().answers.push_front({answer.bytes.substr(count)});
    }
    return static_cast<int>(count);
}

int WINAPI FakeClosesocket(SOCKET s)
{
    Record("closesocket");
    g_liveSockets.erase(s);
    F().closedAt.push_back(F().clock);
    // The count falls on every call, so closing a handle twice takes it below what is really open.
    // The last error is then overwritten although the call succeeds, so a caller has to fetch an
    // earlier error before it closes.
    --F().openSockets;
    ::SetLastError(F().closeError);
    return 0;
}

void WINAPI FakeSleep(DWORD milliseconds)
{
    Record("Sleep");
    ++F().sleepCalls;
    // The time asked for passes; a Sleep(0) only gives up the rest of the time slice,
    // which takes a moment too.
    const std::int64_t passes =
        std::int64_t{milliseconds} * 1000 + Micros(F().sleepStep ? F().sleepStep() : F().sleepAdvance);
    // Time always moves, so a loop waiting for a deadline comes to an end. Sleep(15) with 0.001
    // extra adds 16000; Sleep(0) with nothing extra adds 100.
    F().clock += passes > 0 ? passes : 100;
    if (F().sleepCalls == 1)
    {
        for (const long event : F().eventsOnFirstSleep)
        {
            PostEvent(F().lastSocket, event);
        }
    }
    PostWhatIsDue();
    if (F().duringSleep)
    {
        F().duringSleep();
    }
}

BOOL WINAPI FakeQueryPerformanceCounter(LARGE_INTEGER* counter)
{
    counter->QuadPart = F().clock;
    return TRUE;
}

BOOL WINAPI FakeQueryPerformanceFrequency(LARGE_INTEGER* frequency)
{
    // One million ticks a second makes the counter's value the fake clock itself, in microseconds.
    frequency->QuadPart = 1'000'000;
    return TRUE;
}

BOOL WINAPI FakeSetSystemTime(const SYSTEMTIME* time)
{
    Record("SetSystemTime");
    // Logged even when the call is scripted to fail; only a success changes the system clock.
    F().clockSets.push_back(*time);
    F().clockSetAt.push_back(F().clock);
    if (F().setSystemTimeResult)
    {
        const std::int64_t set = SecondsFromDate(DateFromParts(time->wYear, time->wMonth, time->wDay, time->wHour,
                                                               time->wMinute, time->wSecond)) *
                                     1000 +
                                 time->wMilliseconds;
        // Kept as the milliseconds the system clock had at fake time 0, so it runs on with the
        // fake clock. Setting 5000000 when the clock is 2000000 stores 4998000.
        F().systemClockAtZero = set - F().clock / 1000;
    }
    return F().setSystemTimeResult;
}

void WINAPI FakeGetSystemTimeAsFileTime(FILETIME* time)
{
    *time = FileTimeFromMilliseconds(F().SystemClock());
}

int WINAPI FakeMessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type)
{
    Record("MessageBoxW");
    F().boxes.push_back({text, caption, type, owner});
    if (F().onMessageBox)
    {
        // A copy, because the hook may lead to another box, and adding that to the list could
        // invalidate a reference into it.
        const ShownBox box = F().boxes.back();
        F().onMessageBox(box);
    }
    return (type & MB_TYPEMASK) == MB_YESNO ? F().yesNoAnswer : IDOK;
}

UINT_PTR WINAPI FakeSetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC)
{
    Record("SetTimer");
    // Raises short intervals to the platform's minimum of 10 ms: an elapse of 1 gives 10000.
    const std::int64_t interval = std::int64_t{std::max<UINT>(elapse, USER_TIMER_MINIMUM)} * 1000;
    auto& timers = F().timers;
    const auto same = [&](const FakeTimer& t)
    {
        return t.window == window && t.id == id;
    };
    // Setting a timer again with the same window and id replaces it and restarts its interval, as
    // on the platform.
    timers.erase(std::remove_if(timers.begin(), timers.end(), same), timers.end());
    timers.push_back({window, id, interval, std::max(F().clock + 1, F().clock + interval + Lateness(interval))});
    return id;
}

// Removes only the timer; a WM_TIMER already posted stays in the queue, so a handler must cope
// with one coming after the kill.
BOOL WINAPI FakeKillTimer(HWND window, UINT_PTR id)
{
    Record("KillTimer");
    auto& timers = F().timers;
    const auto before = timers.size();
    timers.erase(std::remove_if(timers.begin(), timers.end(),
                                [&](const FakeTimer& t) { return t.window == window && t.id == id; }),
                 timers.end());
    return timers.size() != before;
}

HWND WINAPI FakeGetActiveWindow()
{
    return F().activeWindow ? *F().activeWindow : ::GetActiveWindow();
}

DWORD WINAPI FakeFormatMessageA(DWORD flags, LPCVOID source, DWORD code, DWORD language, LPSTR buffer, DWORD size,
                                va_list* arguments)
{
    const auto scripted = F().systemTexts.find(code);
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
    // so copying text into it would be wrong; such calls go to the real function.
    if (scripted == F().systemTexts.end() || (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0)
    {
        return ::FormatMessageA(flags, source, code, language, buffer, size, arguments);
    }
    const std::string& text = scripted->second;
    if (text.size() + 1 > size)
    {
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

SOCKET WINAPI CountingSocket(int af, int type, int protocol)
{
    Record("socket");
    const SOCKET s = ::socket(af, type, protocol);
    if (s != INVALID_SOCKET)
    {
        ++F().openSockets;
    }
    return s;
}

int WINAPI CountingClosesocket(SOCKET s)
{
    Record("closesocket");
    const int result = ::closesocket(s);
    if (result == 0)
    {
        --F().openSockets;
    }
    return result;
}

} // namespace

void FakeNetwork::SetSystemClock(DATE date)
{
    // Takes off the time already run, so that the system clock shows the given date now and not at
    // fake time 0.
    systemClockAtZero = SecondsFromDate(date) * 1000 - clock / 1000;
}

int FakeNetwork::Count(const std::string& name) const
{
    return static_cast<int>(std::count(calls.begin(), calls.end(), name));
}

int FakeNetwork::IndexOf(const std::string& name, int from) const
{
    // Pass the previous result plus one to find the next call of that name. A start beyond the end
    // gives -1.
    for (std::size_t i = static_cast<std::size_t>(from); i < calls.size(); ++i)
    {
        if (calls[i] == name)
        {
            return static_cast<int>(i);
        }
    }
    return -1;
}

FakeNetwork& Fake()
{
    return g_fake;
}

PlatformCalls FakeCalls()
{
    PlatformCalls calls;
    calls.CreateWindowExA = &FakeCreateWindowExA;
    calls.DestroyWindow = &FakeDestroyWindow;
    calls.SetWindowLongPtrA = &FakeSetWindowLongPtrA;
    calls.WSAStartup = &FakeWSAStartup;
    calls.WSACleanup = &FakeWSACleanup;
    calls.WSAIsBlocking = &FakeWSAIsBlocking;
    calls.WSACancelBlockingCall = &FakeWSACancelBlockingCall;
    calls.gethostbyname = &FakeGethostbyname;
    calls.socket = &FakeSocket;
    calls.setsockopt = &FakeSetsockopt;
    calls.getsockopt = &FakeGetsockopt;
    calls.WSAAsyncSelect = &FakeWSAAsyncSelect;
    calls.connect = &FakeConnect;
    calls.recv = &FakeRecv;
    calls.closesocket = &FakeClosesocket;
    calls.Sleep = &FakeSleep;
    calls.QueryPerformanceCounter = &FakeQueryPerformanceCounter;
    calls.QueryPerformanceFrequency = &FakeQueryPerformanceFrequency;
    calls.SetSystemTime = &FakeSetSystemTime;
    calls.GetSystemTimeAsFileTime = &FakeGetSystemTimeAsFileTime;
    calls.BuildDate = kFakeBuildDate;
    calls.MessageBoxW = &FakeMessageBoxW;
    calls.SetTimer = &FakeSetTimer;
    calls.KillTimer = &FakeKillTimer;
    calls.GetActiveWindow = &FakeGetActiveWindow;
    calls.FormatMessageA = &FakeFormatMessageA; // real, but for the codes scripted
    return calls;                               // inet_addr and CallWindowProcA stay real
}

// Real sockets, timers and waiting, with opens and closes counted. Setting the system clock and
// showing boxes stay fake, so a test changes nothing on the machine. The real Sleep does not move
// the fake clock, so the system time read here stands still unless the test moves it.
PlatformCalls RecordingCalls()
{
    PlatformCalls calls;
    calls.socket = &CountingSocket;
    calls.closesocket = &CountingClosesocket;
    calls.SetSystemTime = &FakeSetSystemTime;
    calls.GetSystemTimeAsFileTime = &FakeGetSystemTimeAsFileTime;
    calls.BuildDate = kFakeBuildDate;
    calls.MessageBoxW = &FakeMessageBoxW;
    return calls;
}

FakePlatform::FakePlatform() : FakePlatform{FakeCalls()} {}

FakePlatform::FakePlatform(const PlatformCalls& calls) : scoped_{calls}
{
    g_fake = FakeNetwork{};
    g_arrivalsPosted = 0;
    g_stream = Stream{};
    g_liveSockets.clear();
    // Drop notifications a previous test may have left in the queue.
    MSG msg;
    // Dispatched, not just dropped, so windows that still exist handle their messages. A left-over
    // WM_QUIT is taken out here too and cannot end the next test's loop.
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
    {
        ::DispatchMessageW(&msg);
    }
}

FakePlatform::~FakePlatform() = default;

void AdvanceClockTo(std::int64_t clock)
{
    // The clock never goes back; an earlier time still posts what is due.
    F().clock = std::max(F().clock, clock);
    PostWhatIsDue();
}

std::int64_t NextDue()
{
    // INT64_MAX means that nothing is scheduled, so check for it before passing the result to
    // AdvanceClockTo. The result can lie in the past when a due timer is held back by a waiting
    // message.
    std::int64_t next = INT64_MAX;
    if (F().connectAt != 0 && g_arrivalsPosted < F().arrivals.size())
    {
        next = std::min(next, F().connectAt + Micros(F().arrivals[g_arrivalsPosted].after));
    }
    if (F().connectAt != 0 && g_stream.arrived < F().deliveries.size())
    {
        next = std::min(next, F().connectAt + Micros(F().deliveries[g_stream.arrived].after));
    }
    for (const FakeTimer& timer : F().timers)
    {
        next = std::min(next, timer.due);
    }
    return next;
}

void HoldModalLoop(double seconds, double step)
{
    const std::int64_t end = F().clock + Micros(seconds);
    while (F().clock < end)
    {
        // The last step is cut to the end: 1 second in steps of 0.3 stops at 0.3, 0.6, 0.9 and
        // 1.0. A step that rounds to 0 microseconds would never end the loop.
        F().clock = std::min(end, F().clock + Micros(step));
        PostWhatIsDue();
        // As much as a moment allows: a peer that keeps sending keeps the queue full.
        MSG msg;
        for (int i = 0; i < 64 && ::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i)
        {
            // The quit is posted again for the outer loop, as a modal loop does. Only this round
            // of messages stops; the clock still runs to the end.
            if (msg.message == WM_QUIT)
            {
                ::PostQuitMessage(static_cast<int>(msg.wParam));
                break;
            }
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
}

std::string ReplyBytes(std::uint32_t value)
{
    // Most significant byte first: 0x01020304 gives 1, 2, 3, 4. The list form keeps zero bytes,
    // which a C string would end at.
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

std::wstring SystemText(DWORD code)
{
    char buffer[512]{};
    // Asks the real function, so texts scripted in systemTexts do not show here.
    const DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                          buffer, sizeof buffer, nullptr);
    wchar_t wide[512]{};
    const int wideLength =
        ::MultiByteToWideChar(CP_ACP, 0, buffer, static_cast<int>(length), wide, static_cast<int>(std::size(wide)));
    // Built from the converted length, so a code without a text gives an empty string.
    return {wide, static_cast<std::size_t>(wideLength)};
}

int ThreadWindowCount()
{
    int count = 0;
    ::EnumThreadWindows(
        ::GetCurrentThreadId(),
        [](HWND, LPARAM counter) -> BOOL
        {
            // Counts hidden top-level windows too, so a helper window left behind shows up;
            // message-only windows do not.
            ++*reinterpret_cast<int*>(counter);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&count));
    return count;
}

std::string Iso(DATE date)
{
    const SYSTEMTIME st = SystemTimeFromDate(date);
    char text[32]{};
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond);
    return text;
}

} // namespace pellicor::testing
