#include "basPellicor.h"

#include "MessagePump.h"
#include "PellicorDate.h"
#include "PellicorHandles.h"
#include "PellicorPlatform.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pellicor
{

namespace
{

constexpr u_short kServerPort = 37;
constexpr WORD kWinsockVersion = 0x0101;
constexpr UINT kNotifyMessage = WM_USER + 1;
constexpr long kNotifyEvents = FD_READ | FD_CONNECT; // FD_CLOSE is not wanted
constexpr double kWaitLimitSeconds = 10.0;
constexpr UINT_PTR kLimitTimer = 1; // on the hidden window, while the wait runs
constexpr DWORD kPauseMilliseconds = 1;
constexpr int kReceiveChunk = 1024;
constexpr std::size_t kValidReplyLength = 4;
constexpr u_long kResolveFailed = INADDR_NONE;
constexpr DWORD kSystemTextLength = 255;
// The largest step of the clock (milliseconds) that needs no question, when the clock is
// at or after the build date.
constexpr std::int64_t kLargestQuietStep = 15 * 3600 * 1000;

// Seconds from 1900-01-01 (the Time Protocol's origin) to the base date 1990-01-01.
constexpr std::int64_t kSecondsFrom1900To1990 = 2840140800;
// "1.1.1990 00:00:00"
constexpr DATE kBaseDate = DateFromParts(1990, 1, 1);

constexpr wchar_t kTextBusy[] = L"Die Funktion wird bereits ausgeführt!";
constexpr wchar_t kTextNoData[] = L"Keine Daten vom Server empfangen!";
constexpr wchar_t kTextInvalidReply[] = L"Keinen gültigen Wert vom Server empfangen!";
constexpr wchar_t kTextLookupFailed[] = L"GetHostByName lieferte ungültiges Ergebnis!";
constexpr wchar_t kTextSocketFailed[] = L"Erstellen eines neuen Sockets fehlgeschlagen!";
constexpr wchar_t kTextSetLingerFailed[] = L"Fehler beim Setzen der Linger-Optionen!";
constexpr wchar_t kTextGetLingerFailed[] = L"Fehler beim Ermitteln/Überprüfen der Linger-Optionen!";
constexpr wchar_t kTextSelectFailed[] = L"Umleiten der Ereignisse des Sockets fehlgeschlagen!";
constexpr wchar_t kTextConnectFailed[] = L"Aufbauen der Verbindung fehlgeschlagen!";

// Module state: one instance for the life of the program, reset at the start of each call.
struct ModuleState
{
    Bool16 m_FetchRunning = kFalse;
    Bool16 m_ShowErrors = kFalse;
    std::wstring m_ServerName;
    HWND m_NotifyWindow = nullptr;
    WNDPROC m_OldWindowProc = nullptr;
    WSADATA m_WinsockData{};
    HWND m_OwnerWindow = nullptr; // owns every box of the call: the window active when it began
};

ModuleState g_module;

// The thread's last-error value as it stood right after the module's latest platform call.
DWORD g_lastError = 0;

// One fetch, from the connect to the end of the call, as one record: its phase, its socket,
// its reply and its moments. Its phases:
//
//   Connecting   the socket is made and the connection under way
//   Waiting      the connection is made: no reply yet
//   ReadInHand   a read notification has been taken and waits for its read, behind the
//                processing nested in its handler
//   ReplyInHand  reply bytes are in hand: the wait is over, the socket still open
//   GivenUp      the limit passed: the socket is closed; what had been read by then stands
//   Done         the socket is closed and the fetch over
//
// and its moments, readings of the elapsed-time clock: the start of the wait (the limit
// is ten seconds later), the connection made, the reply's notification taken. The moves,
// each the only writer of what it changes:
//
//   Begin        Done -> Connecting: no socket, no reply, no moments
//   Open         Connecting: the socket just made is the fetch's
//   StartWait    the start of the wait
//   Connect      Connecting -> Waiting; the connection's moment
//   TakeRead     socket open -> ReadInHand; its moment (a read in hand keeps the first)
//   Read         socket open: the bytes replace the reply; -> ReplyInHand with bytes (the
//                reply's moment is its notification's), -> Waiting without
//   GiveUp       socket open -> GivenUp: a read in hand served first, the socket closed.
//                The wait loop, the limit timer and each notification test the limit, so
//                that no loop the user holds open keeps the socket past it.
//   End          any -> Done, the socket closed
//
// One guard, SocketOpen, stands before every use of the socket: a notification taken after
// the limit gave the socket up finds it closed, however it came.
//
// The result is the server's value plus half the time from the connection to the reply,
// rounded to the second; the clock gets the server's value, the half second its whole
// second truncates, half that delay and the time since the reply, to the millisecond.
enum class FetchPhase
{
    Connecting,
    Waiting,
    ReadInHand,
    ReplyInHand,
    GivenUp,
    Done,
};

class Fetch
{
public:
    FetchPhase Phase() const noexcept { return phase_; }
    const std::string& Reply() const noexcept { return reply_; }
    SOCKET Socket() const noexcept { return socket_.get(); }
    double WaitStart() const noexcept { return waitStart_; }
    double ReplyAt() const noexcept { return replyAt_; }
    double ReadTakenAt() const noexcept { return readTakenAt_; }
    // Counts per second of the elapsed-time clock. It cannot change while the system
    // runs, so one reading at the start of the fetch serves all of its moments.
    double ClockFrequency() const noexcept { return clockFrequency_; }

    // The guard: the socket is open (and notifications count) until the limit or the end.
    bool SocketOpen() const noexcept { return phase_ != FetchPhase::GivenUp && phase_ != FetchPhase::Done; }
    // The wait goes on: neither reply bytes nor the limit have ended it.
    bool Waiting() const noexcept
    {
        return phase_ == FetchPhase::Connecting || phase_ == FetchPhase::Waiting || phase_ == FetchPhase::ReadInHand;
    }
    // Half the time from the completed connection to the reply's notification.
    double HalfDelay() const noexcept { return (replyAt_ - connectedAt_) / 2.0; }

    void Begin(double clockFrequency) noexcept
    {
        *this = Fetch{};
        clockFrequency_ = clockFrequency;
        phase_ = FetchPhase::Connecting;
    }
    void Open(SOCKET socket) noexcept
    {
        if (phase_ == FetchPhase::Connecting)
        {
            socket_.reset(socket);
        }
    }
    void StartWait(double now) noexcept { waitStart_ = now; }
    void Connect(double taken) noexcept
    {
        if (phase_ == FetchPhase::Connecting)
        {
            phase_ = FetchPhase::Waiting;
            connectedAt_ = taken;
        }
    }
    void TakeRead(double taken) noexcept
    {
        if (SocketOpen() && phase_ != FetchPhase::ReadInHand)
        {
            phase_ = FetchPhase::ReadInHand;
            readTakenAt_ = taken;
        }
    }
    void Read(std::string bytes, double taken) noexcept
    {
        if (!SocketOpen())
        {
            return;
        }
        reply_ = std::move(bytes);
        if (reply_.empty())
        {
            phase_ = FetchPhase::Waiting;
        }
        else
        {
            phase_ = FetchPhase::ReplyInHand;
            replyAt_ = taken;
        }
    }
    // The read in hand, if any, must be served before: GiveUp closes the socket.
    void GiveUp() noexcept
    {
        if (SocketOpen())
        {
            CloseSocket();
            phase_ = FetchPhase::GivenUp;
        }
    }
    void End() noexcept
    {
        CloseSocket();
        phase_ = FetchPhase::Done;
    }

private:
    void CloseSocket() noexcept
    {
        if (socket_)
        {
            socket_.reset();
            g_lastError = ::GetLastError();
        }
    }

    FetchPhase phase_ = FetchPhase::Done;
    UniqueSocket socket_;
    std::string reply_; // byte string, one char per byte
    double clockFrequency_ = 1.0;
    double waitStart_ = 0.0;
    double connectedAt_ = 0.0;
    double readTakenAt_ = 0.0;
    double replyAt_ = 0.0;
};

Fetch g_fetch;

// Makes a platform call and records the last-error value it leaves.
template <class Fn, class... Args>
auto Call(Fn fn, Args... args)
{
    if constexpr (std::is_void_v<std::invoke_result_t<Fn, Args...>>)
    {
        fn(args...);
        g_lastError = ::GetLastError();
    }
    else
    {
        auto result = fn(args...);
        g_lastError = ::GetLastError();
        return result;
    }
}

std::wstring Widen(std::string_view text)
{
    if (text.empty())
    {
        return {};
    }
    const int length = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::string Narrow(std::wstring_view text)
{
    if (text.empty())
    {
        return {};
    }
    const int length =
        ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length, nullptr,
                          nullptr);
    return narrow;
}

double ClockFrequency()
{
    LARGE_INTEGER frequency{};
    Platform().QueryPerformanceFrequency(&frequency);
    return static_cast<double>(frequency.QuadPart);
}

// Reading of the steady elapsed-time clock, in seconds.
double ElapsedSeconds()
{
    LARGE_INTEGER counter{};
    Platform().QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / g_fetch.ClockFrequency();
}

// The box belongs to the window that was active when the fetch began, whichever window is
// active by the time it appears (none, once the user has switched to another program).
void ShowMessage(const std::wstring& text)
{
    Platform().MessageBoxW(g_module.m_OwnerWindow, text.c_str(), kProgramTitle, MB_OK | MB_ICONERROR);
}

std::wstring GetSystemErrorText(DWORD code)
{
    // A buffer of blanks: without a text for the code no NUL is written, and the result
    // is empty. Inserts are left as they stand, since no arguments are passed.
    std::string buffer(kSystemTextLength, ' ');
    Call(Platform().FormatMessageA, FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
         static_cast<LPCVOID>(nullptr), code, DWORD{0}, buffer.data(), kSystemTextLength,
         static_cast<va_list*>(nullptr));
    const auto end = buffer.find('\0');
    if (end == std::string::npos)
    {
        return {};
    }
    buffer.resize(end);
    return Widen(buffer);
}

void ShowFetchError(const std::wstring& text)
{
    if (!g_module.m_ShowErrors)
    {
        return;
    }
    std::wstring system = GetSystemErrorText(g_lastError);
    if (system == GetSystemErrorText(0))
    {
        system.clear();
    }
    ShowMessage(text.empty() ? system : L"FEHLER: " + text + L"\r\n" + system);
}

std::wstring WinsockDescription()
{
    const char* description = g_module.m_WinsockData.szDescription;
    const std::size_t capacity = sizeof g_module.m_WinsockData.szDescription;
    const void* end = std::memchr(description, '\0', capacity);
    const std::size_t length =
        end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - description) : capacity;
    return Widen({description, length});
}

u_long ResolveServerAddress(const std::wstring& name)
{
    const std::string ansiName = Narrow(name);
    const u_long dotted = Call(Platform().inet_addr, ansiName.c_str());
    if (dotted != INADDR_NONE)
    {
        return dotted;
    }
    const hostent* host = Call(Platform().gethostbyname, ansiName.c_str());
    if (host == nullptr || host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr)
    {
        ShowFetchError(kTextLookupFailed);
        return kResolveFailed;
    }
    u_long address = 0;
    std::memcpy(&address, host->h_addr_list[0], sizeof address);
    return address;
}

bool ConnectToServer()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(kServerPort);

    const u_long resolved = ResolveServerAddress(g_module.m_ServerName);
    if (resolved == kResolveFailed)
    {
        return false; // already reported by the resolver
    }
    address.sin_addr.s_addr = resolved;

    const SOCKET s = Call(Platform().socket, AF_INET, SOCK_STREAM, int{IPPROTO_TCP});
    if (s == INVALID_SOCKET)
    {
        ShowFetchError(kTextSocketFailed);
        return false;
    }
    g_fetch.Open(s);

    // Closing resets the connection at once and drops unsent data.
    linger option{};
    option.l_onoff = 1;
    option.l_linger = 0;
    if (Call(Platform().setsockopt, s, int{SOL_SOCKET}, int{SO_LINGER}, reinterpret_cast<const char*>(&option),
             int{sizeof option}) != 0)
    {
        g_fetch.End();
        ShowFetchError(kTextSetLingerFailed);
        return false;
    }
    int optionLength = sizeof option;
    if (Call(Platform().getsockopt, s, int{SOL_SOCKET}, int{SO_LINGER}, reinterpret_cast<char*>(&option),
             &optionLength) != 0)
    {
        g_fetch.End();
        ShowFetchError(kTextGetLingerFailed);
        return false;
    }

    // Also makes the socket non-blocking.
    if (Call(Platform().WSAAsyncSelect, s, g_module.m_NotifyWindow, kNotifyMessage, kNotifyEvents) != 0)
    {
        g_fetch.End();
        ShowFetchError(kTextSelectFailed);
        return false;
    }

    // On the non-blocking socket the normal answer is SOCKET_ERROR: the connection is under
    // way and FD_CONNECT follows. A refused attempt shows up as a missing reply.
    if (Call(Platform().connect, s, reinterpret_cast<const sockaddr*>(&address), int{sizeof address}) == SOCKET_ERROR)
    {
        return true;
    }
    g_fetch.End();
    ShowFetchError(kTextConnectFailed);
    return false;
}

double SecondsLeftInTheWait()
{
    return g_fetch.WaitStart() + kWaitLimitSeconds - ElapsedSeconds();
}

void ArmLimitTimer(double seconds)
{
    const auto milliseconds = static_cast<UINT>(std::ceil(seconds * 1000.0)) + 1;
    Call(Platform().SetTimer, g_module.m_NotifyWindow, kLimitTimer, milliseconds, TIMERPROC{nullptr});
}

// Reads what the socket holds, at most one chunk past a valid reply, in place of the
// reply: reply bytes end the wait, nothing read lets it go on.
void ReadReply(SOCKET socket, double taken)
{
    std::string received;
    char chunk[kReceiveChunk];
    int count = 0;
    do
    {
        count = Call(Platform().recv, socket, chunk, kReceiveChunk, 0);
        if (count > 0)
        {
            received.append(chunk, static_cast<std::size_t>(count));
        }
        // Once the reply is longer than a valid one, reading on can only make it longer:
        // a peer that keeps sending must not hold the thread here.
    } while (count == kReceiveChunk && received.size() <= kValidReplyLength);
    g_fetch.Read(std::move(received), taken);
}

// Limit passed: the socket is given up. A read notification in hand is served first (it
// came in time; only the processing nested in its handler kept it from its turn).
void PassLimit()
{
    if (!g_fetch.SocketOpen())
    {
        return; // given up already
    }
    if (g_fetch.Phase() == FetchPhase::ReadInHand)
    {
        ReadReply(g_fetch.Socket(), g_fetch.ReadTakenAt());
    }
    Call(Platform().KillTimer, g_module.m_NotifyWindow, kLimitTimer);
    g_fetch.GiveUp();
}

// The wait loop, the limit timer and every notification test the limit: the nested loops
// that the user can hold open (a message box, a window being moved, a menu) keep the wait
// loop from it, but they dispatch the timer and the notifications.
void TestLimit()
{
    if (g_fetch.SocketOpen() && SecondsLeftInTheWait() < 0.0)
    {
        PassLimit();
    }
}

void OnLimitTimer()
{
    if (!g_fetch.SocketOpen())
    {
        // The wait is over. A wait that a reply ended leaves the timer to the window; here
        // it ends at its first tick, so that a box shown before the window goes gets no
        // more of them.
        Call(Platform().KillTimer, g_module.m_NotifyWindow, kLimitTimer);
        return;
    }
    const double left = SecondsLeftInTheWait();
    if (left >= 0.0)
    {
        ArmLimitTimer(left); // came early: once more, just past the limit
        return;
    }
    PassLimit();
}

// True when its processing of the pending messages found the queue empty: what follows
// it here dispatches nothing.
bool HandleSocketMessage(SOCKET socket, std::int32_t event)
{
    // The moments are taken when the notification leaves the queue: what the processing
    // below runs nested (a box the user leaves open, a window being dragged) does not
    // count. Whole words are compared: with an error code an event is none.
    const double taken = ElapsedSeconds();
    bool read = false;
    if (event == FD_CONNECT)
    {
        g_fetch.Connect(taken);
    }
    else if (event == FD_READ && g_fetch.SocketOpen()) // else taken after the socket was given up
    {
        read = true;
        g_fetch.TakeRead(taken);
    }
    const PassEnd end = ProcessPendingMessages();
    const bool emptied = end == PassEnd::QueueEmpty || end == PassEnd::EmptyAtLastHandler;

    if (read && g_fetch.SocketOpen()) // else served when the limit passed meanwhile
    {
        ReadReply(socket, taken);
    }
    // A peer that keeps sending keeps the queue full, and a timer comes only when it is
    // empty: so the notifications hold the limit too.
    TestLimit();
    return emptied;
}

LRESULT CALLBACK SocketWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == kNotifyMessage)
    {
        // What comes while the notification is read waits for the next processing, as
        // anything does that comes just after one: the one that dispatched this
        // notification need not ask the queue again.
        const bool emptied = HandleSocketMessage(static_cast<SOCKET>(wParam), static_cast<std::int32_t>(lParam));
        HandlerLeftQueueEmpty(window, message, wParam, lParam, emptied);
        return 0;
    }
    if (message == WM_TIMER && wParam == kLimitTimer)
    {
        OnLimitTimer();
        return 0;
    }
    return Platform().CallWindowProcA(g_module.m_OldWindowProc, window, message, wParam, lParam);
}

HWND CreateNotifyWindow()
{
    return Call(Platform().CreateWindowExA, DWORD{0}, "static", "dummy", DWORD{WS_OVERLAPPEDWINDOW}, -10, -10, 10, 10,
                HWND{nullptr}, HMENU{nullptr}, ::GetModuleHandleW(nullptr), static_cast<LPVOID>(nullptr));
}

// Processes messages, pauses 1 ms and processes them again, until the first reply bytes
// are in or the limit has passed. A pass whose second processing found the queue empty
// at its own last look needs no first processing in the next pass: nothing can have come
// in between, so the idle wait asks the queue once per pause, not twice. (When it was a
// notification's handler that found it empty, its read came after: the next pass looks.)
// A processing that stopped at its most messages left more waiting: no pause then, only
// the test of the limit, so a busy queue is worked through before the reply's
// notification behind it waits for the limit.
void WaitForReply()
{
    g_fetch.StartWait(ElapsedSeconds());
    ArmLimitTimer(kWaitLimitSeconds);
    PassEnd last = PassEnd::Stopped;
    do
    {
        if (last != PassEnd::QueueEmpty)
        {
            last = ProcessPendingMessages();
        }
        if (last != PassEnd::Stopped)
        {
            Call(Platform().Sleep, kPauseMilliseconds);
            last = ProcessPendingMessages();
        }
        TestLimit();
    } while (g_fetch.Waiting());
    // The limit timer is killed when the limit passes. After a reply it goes with the
    // window, which ends its timers: nothing runs between here and there that it could
    // hold to the limit, since the socket is closed first.
}

void CloseSocketAndCleanup()
{
    g_fetch.End();
    if (Call(Platform().WSAIsBlocking))
    {
        Call(Platform().WSACancelBlockingCall);
    }
    Call(Platform().WSACleanup);
}

// The server's value as seconds since 1899-12-30 00:00:00, or nothing (and the message)
// for a reply that is not four bytes long.
std::optional<std::int64_t> ConvertReply()
{
    const std::string& reply = g_fetch.Reply();
    if (reply.size() != kValidReplyLength)
    {
        ShowFetchError(kTextInvalidReply);
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char byte : reply)
    {
        value = value << 8 | static_cast<unsigned char>(byte);
    }

    // Seconds since the base date as a signed 32-bit count. The count wraps: replies below
    // 692657152, which would lie before 1921-12-13 20:45:52, belong to the counter's next
    // era and follow 2036-02-07 06:28:15.
    const auto sinceBase = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(value - static_cast<std::uint32_t>(kSecondsFrom1900To1990)));
    return SecondsFromDate(kBaseDate) + std::int64_t{sinceBase};
}

// The computer's clock (UTC), in milliseconds since 1899-12-30 00:00:00.
std::int64_t LocalClock()
{
    FILETIME now{};
    Platform().GetSystemTimeAsFileTime(&now);
    return MillisecondsFromFileTime(now);
}

// The server's time now, in milliseconds since 1899-12-30 00:00:00: its whole second, the
// half second that whole second truncates on average, half the delay from the connection
// to the reply, and the time since the reply (a box the user held open meanwhile).
std::int64_t ServerTimeNow(std::int64_t serverSeconds, double halfDelay)
{
    const double sinceReply = ElapsedSeconds() - g_fetch.ReplyAt();
    return serverSeconds * 1000 + std::llround((0.5 + halfDelay + sinceReply) * 1000.0);
}

std::wstring Count(std::int64_t count, const wchar_t* one, const wchar_t* many)
{
    return std::to_wstring(count) + L" " + (count == 1 ? one : many);
}

// "3 Tage, 4 Stunden und 12 Minuten": the parts that are not 0 (the minutes at least).
std::wstring Difference(std::int64_t milliseconds)
{
    const std::int64_t minutes = (milliseconds < 0 ? -milliseconds : milliseconds) / 60000;
    std::vector<std::wstring> parts;
    if (minutes / 1440 != 0)
    {
        parts.push_back(Count(minutes / 1440, L"Tag", L"Tage"));
    }
    if (minutes / 60 % 24 != 0)
    {
        parts.push_back(Count(minutes / 60 % 24, L"Stunde", L"Stunden"));
    }
    if (minutes % 60 != 0 || parts.empty())
    {
        parts.push_back(Count(minutes % 60, L"Minute", L"Minuten"));
    }
    std::wstring text = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i)
    {
        text += (i + 1 == parts.size() ? L" und " : L", ") + parts[i];
    }
    return text;
}

// Asks whether the clock is to be stepped that far; No unless the user says Yes.
bool UserAllowsStep(std::int64_t serverNow, std::int64_t localNow)
{
    const std::int64_t step = serverNow - localNow;
    const std::wstring text = L"Die Zeit des Servers weicht stark von der Uhr dieses Computers ab.\r\n\r\n"
                              L"UTC-Zeit des Servers: " +
                              FormatDateTime(DateFromSeconds((serverNow + 500) / 1000)) +
                              L"\r\nDie Uhr dieses Computers geht " + Difference(step) +
                              (step > 0 ? L" nach." : L" vor.") + L"\r\n\r\nSystem-Uhr trotzdem stellen?";
    return Platform().MessageBoxW(g_module.m_OwnerWindow, text.c_str(), kProgramTitle,
                                  MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

// Sets the clock to the server's time, to the millisecond. A step of more than 15 hours
// from a clock that is itself at or after the build date is the user's to allow: a clock
// before it (a dead clock battery) is plainly wrong and set without a question.
void SetClock(std::int64_t serverSeconds, double halfDelay)
{
    const std::int64_t local = LocalClock();
    const std::int64_t serverNow = ServerTimeNow(serverSeconds, halfDelay);
    const std::int64_t step = serverNow > local ? serverNow - local : local - serverNow;
    if (local >= SecondsFromDate(Platform().BuildDate) * 1000 && step > kLargestQuietStep &&
        !UserAllowsStep(serverNow, local))
    {
        return;
    }
    const SYSTEMTIME clock = SystemTimeFromMilliseconds(ServerTimeNow(serverSeconds, halfDelay));
    Call(Platform().SetSystemTime, &clock); // a refusal goes unreported
}

} // namespace

DATE GetServerTime(std::wstring serverName, Bool16 synchronize, Bool16 showErrors)
{
    if (g_module.m_FetchRunning)
    {
        if (showErrors)
        {
            ShowMessage(kTextBusy);
        }
        return kZeroDate;
    }

    g_fetch.Begin(ClockFrequency());
    g_module.m_ShowErrors = showErrors;
    g_module.m_OwnerWindow = Platform().GetActiveWindow();
    g_module.m_FetchRunning = kTrue;
    g_module.m_ServerName = std::move(serverName);
    const ScopeExit fetchEnds{[]
                              {
                                  g_fetch.End();
                                  g_module.m_FetchRunning = kFalse;
                              }};

    // Declared in this order, they go in reverse: the saved procedure is put back before
    // the window is destroyed, on every way out of this call.
    const UniqueWindow window{CreateNotifyWindow()};
    g_module.m_NotifyWindow = window.get();
    const WindowProcReplacement procedure{window.get(), &SocketWindowProc, g_module.m_OldWindowProc};

    if (Call(Platform().WSAStartup, kWinsockVersion, &g_module.m_WinsockData) != 0)
    {
        // Winsock did not start, so it is not stopped either.
        ShowFetchError(L"Winsock (\"" + WinsockDescription() + L"\") konnte nicht geladen werden!");
        return kZeroDate;
    }

    if (!ConnectToServer())
    {
        Call(Platform().WSACleanup); // no socket is open here
        return kZeroDate;
    }

    WaitForReply();
    CloseSocketAndCleanup();

    if (g_fetch.Reply().empty())
    {
        ShowMessage(kTextNoData); // whatever showErrors says
        return kZeroDate;
    }

    const std::optional<std::int64_t> serverSeconds = ConvertReply();
    if (!serverSeconds)
    {
        return kZeroDate;
    }
    // Both moments were taken when their notifications came: how long the user kept a
    // nested loop open does not count.
    const double halfDelay = g_fetch.HalfDelay();
    const DATE result = DateFromSeconds(*serverSeconds + static_cast<std::int64_t>(RoundHalfToEven(halfDelay)));
    if (result < Platform().BuildDate)
    {
        // No correct server sends a time before the program was built.
        ShowFetchError(kTextInvalidReply);
        return kZeroDate;
    }
    if (synchronize)
    {
        SetClock(*serverSeconds, halfDelay);
    }
    return result;
}

bool IsFetchRunning() noexcept
{
    return g_module.m_FetchRunning != kFalse;
}

} // namespace pellicor
