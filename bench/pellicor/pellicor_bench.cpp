// Benchmarks of Pellicor's fetch module, each beside a baseline in the same run:
//   latency  one GetServerTime from a loopback server, against a minimal blocking client
//            and against the floor of the module's design: that client with its hidden
//            top-level window created and destroyed, Winsock started and ended, and the
//            1 ms pause taken inside the wait for the reply, where the module's wait
//            takes it
//   waiting  CPU of the program and of the wineserver (from /proc) while a fetch waits out
//            the limit on a silent server, against 1 ms pauses with one queue check
//            each, taken before and after it
//   flood    time and memory of a fetch from a server that keeps sending, against a
//            normal fetch
//   leaks    sockets opened and closed, and the thread's windows, over 200 fetches, and
//            the calls through the platform table per fetch
//
// Every goal is printed with its figure and marked met or MISSED.
//
// Expects the RFC 868 test server on 127.0.50.1 (fixed), .2 (silent) and .3 (flood); see
// README.md.
#include "PellicorPlatform.h"
#include "basPellicor.h"

#include <winsock.h>
#include <windows.h>

#include "BenchSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace pellicor;
using namespace bench;

namespace
{

constexpr char kFixedServer[] = "127.0.50.1";
constexpr wchar_t kFixedServerW[] = L"127.0.50.1";
constexpr wchar_t kSilentServerW[] = L"127.0.50.2";
constexpr wchar_t kFloodServerW[] = L"127.0.50.3";
constexpr std::uint32_t kFixedValue = 0xC39452A0;

constexpr double kFetchGoal = 1.05; // the most a fetch may take of the floor of its design

int g_socketsOpened = 0;
int g_socketsClosed = 0;
int g_boxes = 0;

SOCKET WINAPI CountingSocket(int af, int type, int protocol)
{
    const SOCKET s = ::socket(af, type, protocol);
    if (s != INVALID_SOCKET)
    {
        ++g_socketsOpened;
    }
    return s;
}

int WINAPI CountingClosesocket(SOCKET s)
{
    const int result = ::closesocket(s);
    if (result == 0)
    {
        ++g_socketsClosed;
    }
    return result;
}

int WINAPI SilentMessageBox(HWND, LPCWSTR, LPCWSTR, UINT)
{
    ++g_boxes;
    return IDOK;
}

BOOL WINAPI KeepClock(const SYSTEMTIME*)
{
    return TRUE;
}

// The entries of the table that are counted: all but FormatMessageA (only for a
// failure's text), whose type carries an attribute that a template argument cannot hold,
// and the build date, which is no call.
// clang-format off
#define PELLICOR_COUNTED_ENTRIES(X) \
    X(CreateWindowExA) \
    X(DestroyWindow) \
    X(SetWindowLongPtrA) \
    X(CallWindowProcA) \
    X(SetTimer) \
    X(KillTimer) \
    X(WSAStartup) \
    X(WSACleanup) \
    X(WSAIsBlocking) \
    X(WSACancelBlockingCall) \
    X(inet_addr) \
    X(gethostbyname) \
    X(socket) \
    X(setsockopt) \
    X(getsockopt) \
    X(WSAAsyncSelect) \
    X(connect) \
    X(recv) \
    X(closesocket) \
    X(Sleep) \
    X(QueryPerformanceCounter) \
    X(QueryPerformanceFrequency) \
    X(SetSystemTime) \
    X(GetSystemTimeAsFileTime) \
    X(MessageBoxW) \
    X(GetActiveWindow) \
    X(GetQueueStatus) \
    X(GetSysColor) \
    X(GetSysColorBrush) \
    X(GetDpiForWindow) \
    X(GetDpiForSystem) \
    X(AdjustWindowRectExForDpi) \
    X(SystemParametersInfoForDpi) \
    X(GetDpiForMonitor) \
    X(GetPointerType)
// clang-format on

template <class Table>
constexpr int CountedEntries()
{
    return 0 PELLICOR_COUNTED_ENTRIES(BENCH_PRESENT_ENTRY);
}
static_assert(sizeof(PlatformCalls) == (CountedEntries<PlatformCalls>() + 1) * sizeof(void*) + sizeof(DATE),
              "count the new entry of PlatformCalls here");

template <class Table>
void CountEveryCall(Table& table, const char* group = "")
{
    PELLICOR_COUNTED_ENTRIES(BENCH_COUNT_ENTRY);
}

PlatformCalls BenchCalls()
{
    PlatformCalls calls;
    calls.socket = &CountingSocket;
    calls.closesocket = &CountingClosesocket;
    calls.MessageBoxW = &SilentMessageBox;
    calls.SetSystemTime = &KeepClock;
    // The fixed server sends a time of 2003, before any build of the program.
    calls.BuildDate = kZeroDate;
    CountEveryCall(calls);
    return calls;
}

// The floor of the fetch's design: the blocking client with what that design fixes for
// every fetch: its hidden top-level window created and destroyed, Winsock started and
// ended (the client does that), and one pause of 1 ms taken inside the wait for the
// reply, as the module's wait takes it (the reply travels while it sleeps).
bool FloorFetch(const char* address, std::uint32_t& value)
{
    const HWND window = ::CreateWindowExA(0, "static", "dummy", WS_OVERLAPPEDWINDOW, -10, -10, 10, 10, nullptr, nullptr,
                                          ::GetModuleHandleW(nullptr), nullptr);
    const bool ok = BlockingFetch(address, value, 1);
    ::DestroyWindow(window);
    return ok && window != nullptr;
}

// A fetch that does what the design of the module fixes and nothing else, on raw
// calls: the hidden "static" window with its procedure replaced, Winsock 1.1, the socket
// with its linger option set and read back, FD_READ and FD_CONNECT selected onto the
// window as message 1025, a connect that does not block, and the wait that processes
// the pending messages, pauses 1 ms and processes them again until the reply is in;
// each notification processes the pending messages first and reads in 1024-byte
// chunks. Then the close, WSAIsBlocking, WSACleanup, the procedure put back and the
// window destroyed.
class DesignFetch
{
public:
    bool Run(const char* address, std::uint32_t& value)
    {
        const HWND window = ::CreateWindowExA(0, "static", "dummy", WS_OVERLAPPEDWINDOW, -10, -10, 10, 10, nullptr,
                                              nullptr, ::GetModuleHandleW(nullptr), nullptr);
        s_Self = this;
        m_Old = reinterpret_cast<WNDPROC>(
            ::SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DesignFetch::Procedure)));
        WSADATA data{};
        bool ok = false;
        if (::WSAStartup(0x0101, &data) == 0)
        {
            m_Socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            linger option{1, 0};
            int length = sizeof option;
            const sockaddr_in server = TimeServerAddress(address);
            if (m_Socket != INVALID_SOCKET &&
                ::setsockopt(m_Socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option), length) == 0 &&
                ::getsockopt(m_Socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&option), &length) == 0 &&
                ::WSAAsyncSelect(m_Socket, window, kMessage, FD_READ | FD_CONNECT) == 0 &&
                ::connect(m_Socket, reinterpret_cast<const sockaddr*>(&server), sizeof server) == SOCKET_ERROR)
            {
                const auto start = Clock::now();
                do
                {
                    ProcessPending();
                    ::Sleep(1);
                    ProcessPending();
                } while (m_Reply.empty() && MillisecondsSince(start) <= 10000.0);
            }
            if (m_Socket != INVALID_SOCKET)
                ::closesocket(m_Socket);
            if (::WSAIsBlocking())
                ::WSACancelBlockingCall();
            ::WSACleanup();
            ok = m_Reply.size() == 4;
            if (ok)
                value = ReplyValue(reinterpret_cast<const unsigned char*>(m_Reply.data()));
        }
        ::SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_Old));
        ::DestroyWindow(window);
        s_Self = nullptr;
        return ok;
    }

private:
    static constexpr UINT kMessage = WM_USER + 1;

    // Dispatches what waits in the queue; asking the queue first is the cheapest way to
    // find it empty.
    static void ProcessPending()
    {
        if (HIWORD(::GetQueueStatus(QS_ALLINPUT)) == 0)
            return;
        MSG message{};
        while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
        {
            ::TranslateMessage(&message);
            ::DispatchMessageA(&message);
        }
    }

    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        DesignFetch* self = s_Self;
        if (message != kMessage || self == nullptr)
            return ::CallWindowProcA(self != nullptr ? self->m_Old : &::DefWindowProcA, window, message, wParam,
                                     lParam);
        ProcessPending();
        if (lParam == FD_READ)
        {
            std::string received;
            char chunk[1024];
            int n = 0;
            do
            {
                n = ::recv(static_cast<SOCKET>(wParam), chunk, sizeof chunk, 0);
                if (n > 0)
                    received.append(chunk, static_cast<std::size_t>(n));
            } while (n == static_cast<int>(sizeof chunk));
            self->m_Reply = std::move(received);
        }
        return 0;
    }

    static inline DesignFetch* s_Self = nullptr;
    WNDPROC m_Old = nullptr;
    SOCKET m_Socket = INVALID_SOCKET;
    std::string m_Reply;
};

void Latency(int rounds)
{
    std::vector<double> module;
    std::vector<double> blocking;
    std::vector<double> floor;
    std::vector<double> design;
    int failures = 0;
    const auto timed = [&failures](std::vector<double>& into, auto fetch)
    {
        const auto start = Clock::now();
        if (!fetch())
        {
            ++failures;
        }
        into.push_back(MillisecondsSince(start));
    };
    for (int i = 0; i < rounds; ++i)
    {
        // In turn, so that all see the same conditions.
        std::uint32_t value = 0;
        timed(module, [] { return GetServerTime(kFixedServerW, kFalse, kTrue) != 0.0; });
        timed(blocking, [&] { return BlockingFetch(kFixedServer, value) && value == kFixedValue; });
        timed(floor, [&] { return FloorFetch(kFixedServer, value) && value == kFixedValue; });
        timed(design, [&] { return DesignFetch().Run(kFixedServer, value) && value == kFixedValue; });
    }
    const double m = Median(module);
    const double b = Median(blocking);
    const double f = Median(floor);
    const double d = Median(design);
    std::printf("latency (%d fetches each, taken in turns, loopback):\n", rounds);
    std::printf("  GetServerTime                    median %8.3f ms\n", m);
    std::printf("  blocking client                  median %8.3f ms\n", b);
    std::printf("  floor: the fixed costs           median %8.3f ms  (hidden window, Winsock, 1 ms pause in the "
                "wait for the reply)\n",
                f);
    std::printf("  the whole design on raw calls    median %8.3f ms  (besides: the procedure replaced, linger set and "
                "read back, WSAAsyncSelect, the notifications, messages processed twice a pass)\n",
                d);
    std::printf("  ratio to the blocking client            %8.2f x\n", Ratio(m, b));
    Summarize(std::nullopt, "fetch: GetServerTime %.3f of its whole design on raw calls (%.3f ms)", Ratio(m, d), d);
    Summarize(
        failures == 0 && Ratio(m, f) <= kFetchGoal,
        "fetch: GetServerTime %.3f ms, %.3f of the floor of its fixed costs (goal: at most %.2f; %d failed fetches)", m,
        Ratio(m, f), kFetchGoal, failures);
}

void Waiting()
{
    g_boxes = 0;
    constexpr int kRounds = 2;
    constexpr int kAnswered = 20;
    const WaitComparison c = CompareWaits([] { GetServerTime(kSilentServerW, kFalse, kTrue); },
                                          [](double seconds)
                                          {
                                              const auto start = Clock::now();
                                              while (MillisecondsSince(start) / 1000.0 < seconds)
                                              {
                                                  ::Sleep(1);
                                                  ::GetQueueStatus(QS_ALLINPUT);
                                              }
                                          },
                                          []
                                          {
                                              for (int i = 0; i < kAnswered; ++i)
                                                  GetServerTime(kFixedServerW, kFalse, kTrue);
                                          },
                                          kAnswered, kRounds);

    std::printf("waiting (silent server, until the limit, %d fetches in turn with %d stretches of the baseline; CPU "
                "%s):\n",
                kRounds, kRounds + 1, CpuSource());
    PrintShare("GetServerTime", c.wait);
    PrintShare("1 ms pauses, one queue check each", c.baseline);
    std::printf("  (the stretches of pauses: %s; the work of an answered fetch added)\n", StretchesText(c).c_str());
    std::printf("  ratio, program                 %6.2f x\n", Ratio(c.wait.program, c.baseline.program));
    if (c.wait.server && c.baseline.server)
        std::printf("  ratio, wineserver              %6.2f x\n", Ratio(*c.wait.server, *c.baseline.server));
    PrintCalls("second of the wait", c.calls, c.wait.wall);
    Summarize(c.wait.Total() <= c.baseline.Total(),
              "waiting: GetServerTime %.3f %% of one core (program and wineserver), %.2f of 1 ms pauses with one "
              "queue check (goal: at most 1)",
              c.wait.Total(), Ratio(c.wait.Total(), c.baseline.Total()));
    std::printf("  messages shown    %d (\"Keine Daten vom Server empfangen!\")\n", g_boxes);
}

void Flood()
{
    auto start = Clock::now();
    GetServerTime(kFixedServerW, kFalse, kTrue);
    const double normalMs = MillisecondsSince(start);
    const SIZE_T peakBefore = ProcessMemory().PeakPagefileUsage;

    g_boxes = 0;
    start = Clock::now();
    GetServerTime(kFloodServerW, kFalse, kTrue);
    const double floodMs = MillisecondsSince(start);
    const SIZE_T peakAfter = ProcessMemory().PeakPagefileUsage;

    std::printf("flood (server that keeps sending):\n");
    std::printf("  normal fetch      %8.3f ms\n", normalMs);
    std::printf("  flooded fetch     %8.3f ms  (ratio %.2f x, limit 10000 ms)\n", floodMs, Ratio(floodMs, normalMs));
    Summarize(std::nullopt,
              "flood: the flooded fetch took %.1f ms (%.2f x a normal one), peak private memory +%llu KiB", floodMs,
              Ratio(floodMs, normalMs), static_cast<unsigned long long>((peakAfter - peakBefore) / 1024));
    std::printf("  messages shown %d\n", g_boxes);
}

void Leaks(int rounds)
{
    g_socketsOpened = 0;
    g_socketsClosed = 0;
    g_boxes = 0;
    const int windowsBefore = ThreadWindowCount();
    const CallCounts callsBefore = LiveCallCounts();
    int failures = 0;
    for (int i = 0; i < rounds; ++i)
    {
        if (GetServerTime(kFixedServerW, kFalse, kTrue) == 0.0)
        {
            ++failures;
        }
    }
    const CallCounts calls = LiveCallCounts() - callsBefore;
    const int windowsAfter = ThreadWindowCount();
    std::printf("leaks (%d fetches in a row):\n", rounds);
    std::printf("  sockets opened %d, closed %d, left open %d\n", g_socketsOpened, g_socketsClosed,
                g_socketsOpened - g_socketsClosed);
    std::printf("  thread windows before %d, after %d\n", windowsBefore, windowsAfter);
    std::printf("  failed fetches %d, messages shown %d\n", failures, g_boxes);
    Summarize(g_socketsOpened == g_socketsClosed && windowsBefore == windowsAfter && failures == 0,
              "leaks: over %d fetches %d sockets left open, thread windows %d before and %d after, %d failed (goal: "
              "none left, windows unchanged)",
              rounds, g_socketsOpened - g_socketsClosed, windowsBefore, windowsAfter, failures);
    PrintCalls("fetch", calls, rounds);
    Summarize(std::nullopt, "calls: %.2f platform calls per fetch (%s)", static_cast<double>(calls.Total()) / rounds,
              CallsText(calls, rounds).c_str());
}

} // namespace

int main()
{
    const ScopedPlatform calls{BenchCalls()};
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    Latency(100);
    Flood();
    Leaks(200);
    Waiting();
    PrintSummary();
    return 0;
}
