#include "basPellicor.h"

#include "MessagePump.h"
#include "PellicorDate.h"
#include "PellicorHandles.h"
#include "PellicorPlatform.h"

#include <cmath>
#include <cstring>
#include <string_view>
#include <type_traits>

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
    std::string m_Reply; // byte string, one char per byte
    UniqueSocket m_Socket;
    HWND m_NotifyWindow = nullptr;
    WNDPROC m_OldWindowProc = nullptr;
    WSADATA m_WinsockData{};
    HWND m_OwnerWindow = nullptr; // owns every box of the call: the window active when it began
};

ModuleState g_module;

// One fetch, from the connect to the end of the call, as one record. Its phases:
//
//   Connecting   the connection is under way
//   Waiting      the connection is made: no reply yet
//   ReadInHand   a read notification has been taken and waits for its read, behind the
//                processing nested in its handler
//   ReplyInHand  reply bytes are in m_Reply: the wait is over
//   GivenUp      the limit passed without a reply: the socket is closed
//   Done         the socket is closed and Winsock stopped
//
// and its moments, readings of the elapsed-time clock: the start of the wait (the limit
// is ten seconds later), the connection made, the reply's notification taken. The moves:
//
//   FD_CONNECT   Connecting -> Waiting; the connection's moment
//   FD_READ      taken while the socket is open -> ReadInHand; its moment
//   read         -> ReplyInHand with bytes (the reply's moment is its notification's),
//                -> Waiting without
//   limit        the socket is closed, a read in hand served first; without reply bytes
//                -> GivenUp. The wait loop, the limit timer and each notification test
//                it, so that no loop the user holds open keeps the socket past it.
//   end          -> Done, once the wait loop has ended and Winsock is stopped
//
// The result is the server's value plus half the time from the connection to the reply;
// the clock gets the time since the reply as well, the sum rounded once.
enum class FetchPhase
{
    Connecting,
    Waiting,
    ReadInHand,
    ReplyInHand,
    GivenUp,
    Done,
};

struct Fetch
{
    FetchPhase phase = FetchPhase::Done;
    // Counts per second of the elapsed-time clock. It cannot change while the system
    // runs, so one reading at the start of the fetch serves all of its moments.
    double clockFrequency = 1.0;
    double waitStart = 0.0;
    double connectedAt = 0.0;
    double readTakenAt = 0.0;
    double replyAt = 0.0;

    // The wait goes on: neither reply bytes nor the limit have ended it.
    bool Waiting() const noexcept
    {
        return phase == FetchPhase::Connecting || phase == FetchPhase::Waiting || phase == FetchPhase::ReadInHand;
    }
    // Half the time from the completed connection to the reply's notification.
    double HalfDelay() const noexcept { return (replyAt - connectedAt) / 2.0; }
};

Fetch g_fetch;

// The thread's last-error value as it stood right after the module's latest platform call.
DWORD g_lastError = 0;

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
    return static_cast<double>(counter.QuadPart) / g_fetch.clockFrequency;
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

void CloseModuleSocket()
{
    g_module.m_Socket.reset();
    g_lastError = ::GetLastError();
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

    g_module.m_Socket.reset(Call(Platform().socket, AF_INET, SOCK_STREAM, int{IPPROTO_TCP}));
    if (!g_module.m_Socket)
    {
        ShowFetchError(kTextSocketFailed);
        return false;
    }
    const SOCKET s = g_module.m_Socket.get();

    // Closing resets the connection at once and drops unsent data.
    linger option{};
    option.l_onoff = 1;
    option.l_linger = 0;
    if (Call(Platform().setsockopt, s, int{SOL_SOCKET}, int{SO_LINGER}, reinterpret_cast<const char*>(&option),
             int{sizeof option}) != 0)
    {
        CloseModuleSocket();
        ShowFetchError(kTextSetLingerFailed);
        return false;
    }
    int optionLength = sizeof option;
    if (Call(Platform().getsockopt, s, int{SOL_SOCKET}, int{SO_LINGER}, reinterpret_cast<char*>(&option),
             &optionLength) != 0)
    {
        CloseModuleSocket();
        ShowFetchError(kTextGetLingerFailed);
        return false;
    }

    // Also makes the socket non-blocking.
    if (Call(Platform().WSAAsyncSelect, s, g_module.m_NotifyWindow, kNotifyMessage, kNotifyEvents) != 0)
    {
        CloseModuleSocket();
        ShowFetchError(kTextSelectFailed);
        return false;
    }

    // On the non-blocking socket the normal answer is SOCKET_ERROR: the connection is under
    // way and FD_CONNECT follows. A refused attempt shows up as a missing reply.
    if (Call(Platform().connect, s, reinterpret_cast<const sockaddr*>(&address), int{sizeof address}) == SOCKET_ERROR)
    {
        return true;
    }
    CloseModuleSocket();
    ShowFetchError(kTextConnectFailed);
    return false;
}

double SecondsLeftInTheWait()
{
    return g_fetch.waitStart + kWaitLimitSeconds - ElapsedSeconds();
}

void ArmLimitTimer(double seconds)
{
    const auto milliseconds = static_cast<UINT>(std::ceil(seconds * 1000.0)) + 1;
    Call(Platform().SetTimer, g_module.m_NotifyWindow, kLimitTimer, milliseconds, TIMERPROC{nullptr});
}

// Replaces m_Reply by what the socket holds, at most one chunk past a valid reply, and
// moves the fetch on: reply bytes end the wait, nothing read lets it go on.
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
    g_module.m_Reply = std::move(received);
    if (g_module.m_Reply.empty())
    {
        g_fetch.phase = FetchPhase::Waiting;
    }
    else
    {
        g_fetch.phase = FetchPhase::ReplyInHand;
        g_fetch.replyAt = taken;
    }
}

// Limit passed: the socket is given up. A read notification in hand is served first (it
// came in time; only the processing nested in its handler kept it from its turn).
void PassLimit()
{
    if (!g_module.m_Socket)
    {
        return; // given up already
    }
    if (g_fetch.phase == FetchPhase::ReadInHand)
    {
        ReadReply(g_module.m_Socket.get(), g_fetch.readTakenAt);
    }
    Call(Platform().KillTimer, g_module.m_NotifyWindow, kLimitTimer);
    CloseModuleSocket();
    if (g_fetch.phase != FetchPhase::ReplyInHand)
    {
        g_fetch.phase = FetchPhase::GivenUp;
    }
}

// The wait loop, the limit timer and every notification test the limit: the nested loops
// that the user can hold open (a message box, a window being moved, a menu) keep the wait
// loop from it, but they dispatch the timer and the notifications.
void TestLimit()
{
    if (g_module.m_Socket && SecondsLeftInTheWait() < 0.0)
    {
        PassLimit();
    }
}

void OnLimitTimer()
{
    if (!g_module.m_Socket)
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
    if (event == FD_CONNECT && g_fetch.phase == FetchPhase::Connecting)
    {
        g_fetch.phase = FetchPhase::Waiting;
        g_fetch.connectedAt = taken;
    }
    else if (event == FD_READ && g_module.m_Socket) // else taken after the socket was given up
    {
        read = true;
        if (g_fetch.phase != FetchPhase::ReadInHand)
        {
            g_fetch.phase = FetchPhase::ReadInHand;
            g_fetch.readTakenAt = taken;
        }
    }
    const bool emptied = ProcessPendingMessages() != PassEnd::Stopped;

    if (read && g_module.m_Socket) // else served when the limit passed meanwhile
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
void WaitForReply()
{
    g_fetch.waitStart = ElapsedSeconds();
    ArmLimitTimer(kWaitLimitSeconds);
    bool queueEmpty = false;
    do
    {
        if (!queueEmpty)
        {
            ProcessPendingMessages();
        }
        Call(Platform().Sleep, kPauseMilliseconds);
        queueEmpty = ProcessPendingMessages() == PassEnd::QueueEmpty;
        TestLimit();
    } while (g_fetch.Waiting());
    // The limit timer is killed when the limit passes. After a reply it goes with the
    // window, which ends its timers: nothing runs between here and there that it could
    // hold to the limit, since the socket is closed first.
}

void CloseSocketAndCleanup()
{
    CloseModuleSocket();
    if (Call(Platform().WSAIsBlocking))
    {
        Call(Platform().WSACancelBlockingCall);
    }
    Call(Platform().WSACleanup);
}

DATE ConvertReplyToDate(double correctionSeconds)
{
    const std::string& reply = g_module.m_Reply;
    if (reply.size() != kValidReplyLength)
    {
        ShowFetchError(kTextInvalidReply);
        return kZeroDate;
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
    const auto correction = static_cast<std::int64_t>(RoundHalfToEven(correctionSeconds));
    return AddSeconds(kBaseDate, std::int64_t{sinceBase} + correction);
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

    g_module.m_Reply.clear();
    g_fetch = Fetch{FetchPhase::Connecting, ClockFrequency()};
    g_module.m_Socket.reset();
    g_module.m_ShowErrors = showErrors;
    g_module.m_OwnerWindow = Platform().GetActiveWindow();
    g_module.m_FetchRunning = kTrue;
    g_module.m_ServerName = std::move(serverName);
    const ScopeExit fetchEnds{[]
                              {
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
    g_fetch.phase = FetchPhase::Done;

    if (g_module.m_Reply.empty())
    {
        ShowMessage(kTextNoData); // whatever showErrors says
        return kZeroDate;
    }

    // Both moments were taken when their notifications came: how long the user kept a
    // nested loop open does not count.
    const double halfDelay = g_fetch.HalfDelay();
    const DATE result = ConvertReplyToDate(halfDelay);
    if (synchronize && result != kZeroDate)
    {
        // The result is the server's time when the reply came; a box the user held open
        // since then delays setting the clock, so the clock gets the time since as well:
        // the server's value plus both, rounded once.
        const double sinceReply = ElapsedSeconds() - g_fetch.replyAt;
        const auto lateBy = static_cast<std::int64_t>(RoundHalfToEven(halfDelay + sinceReply)) -
                            static_cast<std::int64_t>(RoundHalfToEven(halfDelay));
        const SYSTEMTIME clock = SystemTimeFromDate(AddSeconds(result, lateBy));
        Call(Platform().SetSystemTime, &clock); // a refusal goes unreported
    }
    return result;
}

bool IsFetchRunning() noexcept
{
    return g_module.m_FetchRunning != kFalse;
}

} // namespace pellicor
