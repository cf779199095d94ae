// Benchmarks of Orvane's time client, each beside a baseline in the same run:
//   latency  one clsOrvane::Run from a loopback server, against a minimal blocking
//            Winsock client, and against that client doing also what every fetch of
//            a socket object must: make and destroy a hidden top-level window, start
//            and end Winsock
//   waiting  CPU share of one core while Run waits out the limit on a silent server,
//            against the plain polling loop that never gives up the processor
//   flood    how long Run takes on a server that keeps sending and never closes,
//            against the limit
//   leaks    sockets, windows, Winsock starts and lookup blocks over 200 fetches
//
// Expects the RFC 868 test server on 127.0.50.21 (fixed), .22 (silent) and .23 (flood);
// see README.md. The clock and the message box are faked: nothing is set or shown.
#include "MSocketSupport.h"
#include "OrvanePlatform.h"
#include "SocketPlatform.h"
#include "clsOrvane.h"

#include <winsock2.h>
#include <windows.h>

#include "BenchSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

using namespace bench;

namespace
{
constexpr char kFixedServer[] = "127.0.50.21";
constexpr wchar_t kFixedServerW[] = L"127.0.50.21";
constexpr wchar_t kSilentServerW[] = L"127.0.50.22";
constexpr wchar_t kFloodServerW[] = L"127.0.50.23";
constexpr std::uint32_t kFixedValue = 0xC31AF196;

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

// The blocking client with what a socket object's start and end cost every fetch:
// a hidden top-level window made and destroyed around it (Winsock is started and
// ended by the client itself).
bool BlockingFetchWithWindow(const char* address, std::uint32_t& value)
{
    static constexpr char kClass[] = "OrvaneBenchHiddenWindow";
    [[maybe_unused]] static const ATOM registered = []
    {
        WNDCLASSA design{};
        design.lpfnWndProc = &DefWindowProcA;
        design.hInstance = GetModuleHandleA(nullptr);
        design.lpszClassName = kClass;
        return RegisterClassA(&design);
    }();
    const HWND window =
        CreateWindowExA(0, kClass, "", 0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    const bool ok = window != nullptr && BlockingFetch(address, value);
    if (window != nullptr)
        DestroyWindow(window);
    return ok;
}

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
    std::vector<double> withWindow;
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
        if (!BlockingFetchWithWindow(kFixedServer, value) || value != kFixedValue)
            ++failures;
        withWindow.push_back(MillisecondsSince(start));
    }
    const double c = Median(client);
    const double b = Median(baseline);
    const double w = Median(withWindow);
    std::printf("latency (%d fetches each, loopback):\n", rounds);
    std::printf("  clsOrvane.Run                        median %8.3f ms\n", c);
    std::printf("  blocking client                      median %8.3f ms\n", b);
    std::printf("  blocking client + hidden window      median %8.3f ms\n", w);
    std::printf("  ratio to the blocking client                %8.2f x\n", c / b);
    std::printf("  ratio to it with the hidden window          %8.2f x  (goal <= 1.2)\n", c / w);
    std::printf("  failed fetches                              %8d\n", failures);
}

void Waiting(double baselineSeconds)
{
    g_Boxes = 0;
    double cpu = ProcessCpuSeconds();
    auto start = Clock::now();
    Fetch(kSilentServerW);
    const double runWall = MillisecondsSince(start) / 1000.0;
    const double runCpu = ProcessCpuSeconds() - cpu;

    // The plain wait: process what is waiting, test, again, never blocking.
    cpu = ProcessCpuSeconds();
    start = Clock::now();
    MSG message{};
    while (MillisecondsSince(start) / 1000.0 < baselineSeconds)
    {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
        {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    const double pollWall = MillisecondsSince(start) / 1000.0;
    const double pollCpu = ProcessCpuSeconds() - cpu;

    const double runShare = 100.0 * runCpu / runWall;
    const double pollShare = 100.0 * pollCpu / pollWall;
    std::printf("waiting (silent server, until the limit):\n");
    std::printf("  clsOrvane.Run     %6.2f s wall  %7.3f s CPU  %6.2f %% of one core (goal < 1 %%)\n", runWall, runCpu,
                runShare);
    std::printf("  polling loop      %6.2f s wall  %7.3f s CPU  %6.2f %% of one core\n", pollWall, pollCpu, pollShare);
    std::printf("  ratio                                        %6.3f x\n",
                pollShare > 0.0 ? runShare / pollShare : 0.0);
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
    std::printf("flood (server that keeps sending, never closes):\n");
    std::printf("  clsOrvane.Run     %9.1f ms  against the limit of %llu ms (ratio %.3f)\n", floodMs,
                static_cast<unsigned long long>(clsOrvane::kWaitLimit),
                floodMs / static_cast<double>(clsOrvane::kWaitLimit));
    std::printf("  messages shown    %d; private memory %+lld KiB\n", g_Boxes,
                (static_cast<long long>(after) - static_cast<long long>(before)) / 1024);
}

void Leaks(int rounds)
{
    const SocketPlatformCounters before = SocketCounters();
    const int windowsBefore = ThreadWindowCount();
    const SIZE_T memoryBefore = ProcessMemory().PagefileUsage;
    const int settingsBefore = g_ClockSettings;
    for (int i = 0; i < rounds; ++i)
        Fetch(kFixedServerW);
    const SocketPlatformCounters& after = SocketCounters();
    const MSocketSupport::SupportState state = MSocketSupport::State();
    std::printf("leaks (%d fetches in a row):\n", rounds);
    std::printf("  clock settings                 %lld\n", static_cast<long long>(g_ClockSettings - settingsBefore));
    std::printf("  sockets opened / closed        %lld / %lld\n",
                static_cast<long long>(after.socketsOpened - before.socketsOpened),
                static_cast<long long>(after.socketsClosed - before.socketsClosed));
    std::printf("  hidden windows made / ended    %lld / %lld\n",
                static_cast<long long>(after.windowsCreated - before.windowsCreated),
                static_cast<long long>(after.windowsDestroyed - before.windowsDestroyed));
    std::printf("  Winsock starts / ends          %lld / %lld\n",
                static_cast<long long>(after.winsockStarts - before.winsockStarts),
                static_cast<long long>(after.winsockCleanups - before.winsockCleanups));
    std::printf("  lookup blocks made / freed     %lld / %lld\n",
                static_cast<long long>(after.blocksAllocated - before.blocksAllocated),
                static_cast<long long>(after.blocksFreed - before.blocksFreed));
    std::printf("  registered sockets after       %zu\n", state.registeredSockets);
    std::printf("  thread's windows before/after  %d / %d\n", windowsBefore, ThreadWindowCount());
    std::printf("  private memory                 %+lld KiB\n",
                (static_cast<long long>(ProcessMemory().PagefileUsage) - static_cast<long long>(memoryBefore)) / 1024);
}
} // namespace

int main()
{
    OrvanePlatform& platform = ActiveOrvanePlatform();
    platform.SetSystemTime = &KeepClock;
    platform.MessageBoxW = &NoBox;

    Fetch(kFixedServerW); // warm-up: first start of Winsock and of the window class
    Latency(100);
    Leaks(200);
    Flood();
    Waiting(2.0);
    return 0;
}
