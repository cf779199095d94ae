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
    double m_ConnectTime = 0.0;
    double m_ReplyTime = 0.0; // elapsed-time reading when the latest read notification came
    UniqueSocket m_Socket;
    HWND m_NotifyWindow = nullptr;
    WNDPROC m_OldWindowProc = nullptr;
    WSADATA m_WinsockData{};
    HWND m_OwnerWindow = nullptr; // owns every box of the call: the window active when it began
    bool m_Waiting = false;       // the wait for the reply runs, since m_WaitStart
    double m_WaitStart = 0.0;
    int m_ReadsInHand = 0; // read notifications taken from the queue and not yet read
};

ModuleState g_module;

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

// Reading of the steady elapsed-time clock, in seconds.
double ElapsedSeconds()
{
    LARGE_INTEGER counter{};
    LARGE_INTEGER frequency{};
    Platform().QueryPerformanceCounter(&counter);
    Platform().QueryPerformanceFrequency(&frequency);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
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
    return g_module.m_WaitStart + kWaitLimitSeconds - ElapsedSeconds();
}

void ArmLimitTimer(double seconds)
{
    const auto milliseconds = static_cast<UINT>(std::ceil(seconds * 1000.0)) + 1;
    Call(Platform().SetTimer, g_module.m_NotifyWindow, kLimitTimer, milliseconds, TIMERPROC{nullptr});
}

// The wait loop tests the limit itself. The nested loops that the user can hold open (a
// message box, a window being moved, a menu) keep it from doing so, but they dispatch the
// hidden window's timer and notifications: both give the socket up once the wait has lasted
// more than the limit. The wait loop ends as soon as it runs again.
void GiveUpAtTheLimit()
{
    if (g_module.m_Waiting && g_module.m_Socket && g_module.m_ReadsInHand == 0 && SecondsLeftInTheWait() < 0.0)
    {
        Call(Platform().KillTimer, g_module.m_NotifyWindow, kLimitTimer);
        CloseModuleSocket();
    }
}

void OnLimitTimer()
{
    if (g_module.m_Waiting && g_module.m_Socket && SecondsLeftInTheWait() >= 0.0)
    {
        ArmLimitTimer(SecondsLeftInTheWait()); // came early: once more, just past the limit
        return;
    }
    GiveUpAtTheLimit();
}

// Replaces m_Reply by what the socket holds, at most one chunk past a valid reply.
void ReadReply(SOCKET socket, double arrival)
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
    g_module.m_ReplyTime = arrival;
}

void HandleSocketMessage(SOCKET socket, std::int32_t event)
{
    // Both readings are taken when the notification leaves the queue: what the processing
    // below runs nested (a box the user leaves open, a window being dragged) does not
    // count. A read notification taken within the limit is still read when that holds it
    // past the limit; the socket is given up after it.
    const double now = ElapsedSeconds();
    const bool read = event == FD_READ; // the whole word: with an error code it is no read
    g_module.m_ReadsInHand += read ? 1 : 0;
    ProcessPendingMessages();

    if (event == FD_CONNECT)
    {
        g_module.m_ConnectTime = now;
    }
    else if (read)
    {
        --g_module.m_ReadsInHand;
        if (g_module.m_Socket) // else taken after the socket was given up: too late
        {
            ReadReply(socket, now);
        }
    }
    // A peer that keeps sending keeps the queue full, and a timer comes only when it is
    // empty: so the notifications hold the limit too.
    GiveUpAtTheLimit();
}

LRESULT CALLBACK SocketWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == kNotifyMessage)
    {
        HandleSocketMessage(static_cast<SOCKET>(wParam), static_cast<std::int32_t>(lParam));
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
// are in or the limit has passed. A pass that follows one whose second processing found
// the queue empty skips its first: only the test of the limit came in between, and what
// arrived meanwhile is handled right after the pause. Each processing costs a round trip
// to the window system, so this keeps the wait cheap.
void WaitForReply()
{
    g_module.m_WaitStart = ElapsedSeconds();
    g_module.m_Waiting = true;
    ArmLimitTimer(kWaitLimitSeconds);
    bool queueEmptied = false;
    do
    {
        if (!queueEmptied)
        {
            ProcessPendingMessages();
        }
        Call(Platform().Sleep, kPauseMilliseconds);
        queueEmptied = ProcessPendingMessages();
    } while (g_module.m_Reply.empty() && SecondsLeftInTheWait() >= 0.0);
    g_module.m_Waiting = false;
    Call(Platform().KillTimer, g_module.m_NotifyWindow, kLimitTimer);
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

DATE ConvertReplyToDate()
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
    const auto correction = static_cast<std::int64_t>(RoundHalfToEven(g_module.m_ConnectTime));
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
    g_module.m_ConnectTime = 0.0;
    g_module.m_ReplyTime = 0.0;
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

    if (g_module.m_Reply.empty())
    {
        ShowMessage(kTextNoData); // whatever showErrors says
        return kZeroDate;
    }

    // Half the time from the completed connection to the reply's arrival, both taken when
    // their notifications came: how long the user kept a nested loop open does not count.
    g_module.m_ConnectTime = (g_module.m_ReplyTime - g_module.m_ConnectTime) / 2.0;
    const DATE result = ConvertReplyToDate();
    if (synchronize && result != kZeroDate)
    {
        // The result is the server's time when the reply came; a box the user held open
        // since then delays setting the clock, so the clock gets the whole seconds since.
        const auto sinceReply = static_cast<std::int64_t>(RoundHalfToEven(ElapsedSeconds() - g_module.m_ReplyTime));
        const SYSTEMTIME clock = SystemTimeFromDate(AddSeconds(result, sinceReply));
        Call(Platform().SetSystemTime, &clock); // a refusal goes unreported
    }
    return result;
}

} // namespace pellicor
