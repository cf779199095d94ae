// Benchmarks of Orvane's time client, each beside a baseline in the same run:
//   latency  one clsOrvane::Run from a loopback server, against a minimal blocking
//            Winsock client, and against the floor of every event-driven fetch: a
//            hidden window made and destroyed, Winsock started and ended, the socket's
//            read and close notifications selected onto the window with
//            WSAAsyncSelect, a connect that does not block, and a wait for messages
//            until the close has been read
//   waiting  CPU of the program and of the wineserver while Run waits out the limit on
//            a silent server, against the program's own wait with nothing to wait for,
//            and against the floor of every event-driven wait on a silent server (the
//            floor of a fetch above, given the silent server)
//   flood    how long Run takes on a server that keeps sending and never closes,
//            against the limit
//   leaks    sockets, windows, Winsock starts and lookup blocks over 200 fetches, and
//            the calls through the platform tables per fetch
//
// Every goal is printed with its figure and marked met or MISSED.
//
// Expects the RFC 868 test server on 127.0.50.21 (fixed), .22 (silent) and .23 (flood);
// see README.md. The clock and the message box are faked: nothing is set or shown.
#include "MSocketSupport.h"
#include "MessagePump.h"
#include "OrvanePlatform.h"
#include "SocketPlatform.h"
#include "clsOrvane.h"

#include <winsock2.h>
#include <windows.h>

#include "BenchSupport.h"
#include "SocketCalls.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

using namespace Orvane;

using namespace bench;

namespace
{
constexpr char kFixedServer[] = "127.0.50.21";
constexpr char kSilentServer[] = "127.0.50.22";
constexpr wchar_t kFixedServerW[] = L"127.0.50.21";
constexpr wchar_t kSilentServerW[] = L"127.0.50.22";
constexpr wchar_t kFloodServerW[] = L"127.0.50.23";
constexpr std::uint32_t kFixedValue = 0xC31AF196;

constexpr double kFetchGoal = 1.05; // the most a fetch may take of the floor of its design

// The calls through the program's own table are counted under this prefix, apart from
// the socket layer's.
constexpr char kProgramGroup[] = "Orvane.";

int g_ClockSettings = 0;
int g_Boxes = 0;

BOOL WINAPI KeepClock(const SYSTEMTIME*)
{
    ++g_ClockSettings;
    return TRUE;
}

int WINAPI NoBox(HWND, LPCWSTR, LPCWSTR, UINT)
{
    ++g_Boxes;
    return IDOK;
}

// The fixed reply (2003-09-23 16:21:42) is to be set as it stands: built before it, and
// a clock that reads it already, so that no step needs the user.
CivilDay WINAPI BuiltBeforeTheReply()
{
    return {2000, 1, 1};
}

void WINAPI ClockAtTheReply(LPSYSTEMTIME utc)
{
    *utc = SYSTEMTIME{2003, 9, 2, 23, 16, 21, 42, 0};
}

// The entries of the program's table that are counted: all but FormatMessageA (only
// for a failure's text), whose type carries an attribute that a template argument
// cannot hold. The list also names entries that a table may not have yet.
// clang-format off
#define ORVANE_COUNTED_ENTRIES(X) \
    X(SetSystemTime) \
    X(GetSystemTime) \
    X(BuildDate) \
    X(MessageBoxW) \
    X(GetLocalTime) \
    X(MessageBeep) \
    X(ShutdownBlockReasonCreate) \
    X(ShutdownBlockReasonDestroy) \
    X(GetDpiForSystem) \
    X(GetDpiForWindow) \
    X(AdjustWindowRectExForDpi) \
    X(GetTickCount64) \
    X(SetTimer) \
    X(KillTimer) \
    X(PeekMessageW) \
    X(DispatchMessageW) \
    X(PostQuitMessage) \
    X(MsgWaitForMultipleObjectsEx)
// clang-format on

template <class Table>
constexpr int CountedEntries()
{
    return 0 ORVANE_COUNTED_ENTRIES(BENCH_PRESENT_ENTRY);
}
static_assert(sizeof(OrvanePlatform) == (CountedEntries<OrvanePlatform>() + 1) * sizeof(void*),
              "count the new entry of OrvanePlatform here");

template <class Table>
void CountProgramCalls(Table& table, const char* group)
{
    ORVANE_COUNTED_ENTRIES(BENCH_COUNT_ENTRY);
}

// The floor of an event-driven fetch: what every fetch that learns of its socket's
// events from window messages must do, on raw Winsock. A hidden window made and
// destroyed, Winsock started and ended, the read and close notifications selected onto
// the window, a connect that does not block, and a wait for messages (the program's
// way: process what waits, test, give up the processor until a message comes) until
// the close has been read, or until the limit of 10 s on a server that does not close.
class EventDrivenFetch
{
public:
    bool Run(const char* address, std::uint32_t& value)
    {
        WSADATA data{};
        if (WSAStartup(MAKEWORD(1, 1), &data) != 0)
            return false;
        const HWND window =
            CreateWindowExA(0, WindowClass(), "", 0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
        m_Socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        bool ok = false;
        if (window != nullptr && m_Socket != INVALID_SOCKET)
        {
            SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
            const sockaddr_in server = TimeServerAddress(address);
            if (WSAAsyncSelect(m_Socket, window, kMessage, FD_READ | FD_CLOSE) == 0 &&
                (connect(m_Socket, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0 ||
                 WSAGetLastError() == WSAEWOULDBLOCK))
            {
                const auto start = Clock::now();
                for (;;)
                {
                    MessagePump::ProcessPending();
                    const double left = kLimitMs - MillisecondsSince(start);
                    if (m_Closed || left <= 0.0)
                        break;
                    MessagePump::WaitForMessage(static_cast<DWORD>(left) + 1);
                }
                ok = m_Closed && m_Reply.size() == 4;
                if (ok)
                    value = ReplyValue(reinterpret_cast<const unsigned char*>(m_Reply.data()));
            }
        }
        if (m_Socket != INVALID_SOCKET)
            closesocket(m_Socket);
        if (window != nullptr)
            DestroyWindow(window);
        WSACleanup();
        return ok;
    }

private:
    static constexpr UINT kMessage = WM_APP + 7;
    static constexpr double kLimitMs = static_cast<double>(clsOrvane::kWaitLimit);

    static const char* WindowClass()
    {
        static constexpr char kClass[] = "OrvaneBenchFloorWindow";
        [[maybe_unused]] static const ATOM registered = []
        {
            WNDCLASSA design{};
            design.lpfnWndProc = &Procedure;
            design.hInstance = GetModuleHandleA(nullptr);
            design.lpszClassName = kClass;
            return RegisterClassA(&design);
        }();
        return kClass;
    }

    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        auto* self = reinterpret_cast<EventDrivenFetch*>(GetWindowLongPtrA(window, GWLP_USERDATA));
        if (message != kMessage || self == nullptr || static_cast<SOCKET>(wParam) != self->m_Socket)
            return DefWindowProcA(window, message, wParam, lParam);
        self->Read();
        if (WSAGETSELECTEVENT(lParam) == FD_CLOSE)
        {
            closesocket(self->m_Socket);
            self->m_Socket = INVALID_SOCKET;
            self->m_Closed = true;
        }
        return 0;
    }

    void Read()
    {
        char chunk[1024];
        const int n = recv(m_Socket, chunk, sizeof chunk, 0);
        if (n > 0)
            m_Reply.append(chunk, static_cast<std::size_t>(n));
    }

    SOCKET m_Socket = INVALID_SOCKET;
    std::string m_Reply;
    bool m_Closed = false;
};

// One fetch as the window does it.
void Fetch(const wchar_t* server)
{
    clsOrvane client;
    client.Init(server, 37);
    client.Run();
    client.Done();
}

void Latency(int rounds)
{
    std::vector<double> client;
    std::vector<double> baseline;
    std::vector<double> floor;
    int failures = 0;
    for (int i = 0; i < rounds; ++i)
    {
        // Taking turns, so that all see the same conditions.
        const int settingsBefore = g_ClockSettings;
        auto start = Clock::now();
        Fetch(kFixedServerW);
        client.push_back(MillisecondsSince(start));
        if (g_ClockSettings != settingsBefore + 1)
            ++failures;

        std::uint32_t value = 0;
        start = Clock::now();
        if (!BlockingFetch(kFixedServer, value) || value != kFixedValue)
            ++failures;
        baseline.push_back(MillisecondsSince(start));

        value = 0;
        start = Clock::now();
        if (!EventDrivenFetch().Run(kFixedServer, value) || value != kFixedValue)
            ++failures;
        floor.push_back(MillisecondsSince(start));
    }
    const double c = Median(client);
    const double b = Median(baseline);
    const double f = Median(floor);
    std::printf("latency (%d fetches each, taken in turns, loopback):\n", rounds);
    std::printf("  clsOrvane.Run                        median %8.3f ms\n", c);
    std::printf("  blocking client                      median %8.3f ms\n", b);
    std::printf("  floor of an event-driven fetch       median %8.3f ms  (hidden window, Winsock, WSAAsyncSelect, "
                "the wait for the read and close notifications)\n",
                f);
    std::printf("  ratio to the blocking client                %8.2f x\n", Ratio(c, b));
    Summarize(failures == 0 && Ratio(c, f) <= kFetchGoal,
              "fetch: clsOrvane.Run %.3f ms, %.3f of the floor of an event-driven fetch (goal: at most %.2f; %d failed "
              "fetches)",
              c, Ratio(c, f), kFetchGoal, failures);
}

// The program's own wait with nothing to wait for: process what waits, test the time,
// give up the processor until a message comes or the time is up.
void IdleWait(double seconds)
{
    const auto start = Clock::now();
    for (;;)
    {
        MessagePump::ProcessPending();
        const double left = seconds * 1000.0 - MillisecondsSince(start);
        if (left <= 0.0)
            break;
        MessagePump::WaitForMessage(static_cast<DWORD>(left) + 1);
    }
}

void Waiting()
{
    g_Boxes = 0;
    constexpr int kRounds = 2;
    constexpr int kAnswered = 20;
    const WaitComparison c = CompareWaits([] { Fetch(kSilentServerW); }, &IdleWait,
                                          []
                                          {
                                              for (int i = 0; i < kAnswered; ++i)
                                                  Fetch(kFixedServerW);
                                          },
                                          kAnswered, kRounds);

    std::printf("waiting (silent server, until the limit, %d fetches in turn with %d stretches of the idle wait; "
                "CPU %s):\n",
                kRounds, kRounds + 1, CpuSource());
    PrintShare("clsOrvane.Run", c.wait);
    PrintShare("the program's wait, nothing to wait for", c.baseline);
    std::printf("  (the stretches of the idle wait: %s; the work of an answered fetch added)\n",
                StretchesText(c).c_str());
    PrintCalls("second of the wait", c.calls, c.wait.wall);
    Summarize(c.wait.Total() <= c.highest,
              "waiting: clsOrvane.Run %.3f %% of one core (program and wineserver), the idle wait %.3f %% (goal: idle, "
              "at most its highest stretch, %.3f %%)",
              c.wait.Total(), c.baseline.Total(), c.highest);
    std::printf("  messages shown    %d\n", g_Boxes);

    // What every event-driven wait on a silent server holds besides the wait itself: a
    // hidden window, Winsock, a connection with its notifications selected onto the
    // window. Each run of the floor is a whole one, its start and its end included.
    g_Boxes = 0;
    const WaitComparison f = CompareWaits([] { Fetch(kSilentServerW); },
                                          [](double)
                                          {
                                              std::uint32_t value = 0;
                                              EventDrivenFetch().Run(kSilentServer, value);
                                          },
                                          [] {}, 1, kRounds);
    std::printf("waiting beside the floor of an event-driven wait on the silent server (%d fetches in turn with %d "
                "runs of the floor: hidden window, Winsock, WSAAsyncSelect, the program's wait until the limit):\n",
                kRounds, kRounds + 1);
    PrintShare("clsOrvane.Run", f.wait);
    PrintShare("floor of an event-driven silent wait", f.baseline);
    std::printf("  (the runs of the floor: %s)\n", StretchesText(f).c_str());
    Summarize(f.wait.Total() <= f.highest,
              "waiting: clsOrvane.Run %.3f %% of one core (program and wineserver), the floor of an event-driven wait "
              "on a silent server %.3f %% (goal: at most its highest run, %.3f %%)",
              f.wait.Total(), f.baseline.Total(), f.highest);
    std::printf("  messages shown    %d\n", g_Boxes);
}

void Flood()
{
    g_Boxes = 0;
    const SIZE_T before = ProcessMemory().PagefileUsage;
    const auto start = Clock::now();
    Fetch(kFloodServerW);
    const double floodMs = MillisecondsSince(start);
    const SIZE_T after = ProcessMemory().PagefileUsage;
    const double limit = static_cast<double>(clsOrvane::kWaitLimit);
    std::printf("flood (server that keeps sending, never closes):\n");
    std::printf("  messages shown    %d\n", g_Boxes);
    Summarize(std::nullopt, "flood: clsOrvane.Run took %.1f ms, %.3f of the limit of %.0f ms; private memory %+lld KiB",
              floodMs, floodMs / limit, limit, (static_cast<long long>(after) - static_cast<long long>(before)) / 1024);
}

void Leaks(int rounds)
{
    const SocketPlatformCounters before = SocketCounters();
    const int windowsBefore = ThreadWindowCount();
    const SIZE_T memoryBefore = ProcessMemory().PagefileUsage;
    const int settingsBefore = g_ClockSettings;
    const CallCounts callsBefore = LiveCallCounts();
    for (int i = 0; i < rounds; ++i)
        Fetch(kFixedServerW);
    const CallCounts calls = LiveCallCounts() - callsBefore;
    const SocketPlatformCounters& after = SocketCounters();
    const MSocketSupport::SupportState state = MSocketSupport::State();
    const auto count = [](std::int64_t n)
    {
        return static_cast<long long>(n);
    };
    const long long opened = count(after.socketsOpened - before.socketsOpened);
    const long long closed = count(after.socketsClosed - before.socketsClosed);
    const long long made = count(after.windowsCreated - before.windowsCreated);
    const long long ended = count(after.windowsDestroyed - before.windowsDestroyed);
    const long long starts = count(after.winsockStarts - before.winsockStarts);
    const long long cleanups = count(after.winsockCleanups - before.winsockCleanups);
    const long long blocks = count(after.blocksAllocated - before.blocksAllocated);
    const long long freed = count(after.blocksFreed - before.blocksFreed);
    const int windowsAfter = ThreadWindowCount();
    std::printf("leaks (%d fetches in a row):\n", rounds);
    std::printf("  clock settings                 %lld\n", static_cast<long long>(g_ClockSettings - settingsBefore));
    std::printf("  sockets opened / closed        %lld / %lld\n", opened, closed);
    std::printf("  hidden windows made / ended    %lld / %lld\n", made, ended);
    std::printf("  Winsock starts / ends          %lld / %lld\n", starts, cleanups);
    std::printf("  lookup blocks made / freed     %lld / %lld\n", blocks, freed);
    std::printf("  registered sockets after       %zu\n", state.registeredSockets);
    std::printf("  thread's windows before/after  %d / %d\n", windowsBefore, windowsAfter);
    std::printf("  private memory                 %+lld KiB\n",
                (static_cast<long long>(ProcessMemory().PagefileUsage) - static_cast<long long>(memoryBefore)) / 1024);
    Summarize(opened == closed && made == ended && starts == cleanups && blocks == freed &&
                  state.registeredSockets == 0 && windowsBefore == windowsAfter &&
                  g_ClockSettings - settingsBefore == rounds,
              "leaks: over %d fetches sockets %lld/%lld, windows %lld/%lld, Winsock %lld/%lld, blocks %lld/%lld, %zu "
              "registered after, %d clock settings (goal: each pair equal, none registered, one setting per fetch)",
              rounds, opened, closed, made, ended, starts, cleanups, blocks, freed, state.registeredSockets,
              g_ClockSettings - settingsBefore);
    PrintCalls("fetch", calls, rounds);
    const double program = static_cast<double>(calls.Total(kProgramGroup)) / rounds;
    Summarize(std::nullopt,
              "calls: %.2f platform calls per fetch, %.2f of the socket layer and %.2f of the program (%s)",
              static_cast<double>(calls.Total()) / rounds, static_cast<double>(calls.Total()) / rounds - program,
              program, CallsText(calls, rounds).c_str());
}
} // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    OrvanePlatform& platform = ActiveOrvanePlatform();
    platform.SetSystemTime = &KeepClock;
    platform.MessageBoxW = &NoBox;
    platform.BuildDate = &BuiltBeforeTheReply;
    platform.GetSystemTime = &ClockAtTheReply;
    CountProgramCalls(platform, kProgramGroup);
    CountSocketLayerCalls(ActiveSocketPlatform());

    Fetch(kFixedServerW); // warm-up: first start of Winsock and of the window class
    Latency(100);
    Leaks(200);
    Flood();
    Waiting();
    PrintSummary();
    return 0;
}
