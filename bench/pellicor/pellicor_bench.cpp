// Benchmarks of Pellicor's fetch module, each beside a baseline in the same run:
//   latency  one GetServerTime from a loopback server, against a minimal blocking client
//   waiting  CPU share of one core while a fetch waits out the limit on a silent server,
//            against a loop that does nothing but the same 1 ms pauses
//   flood    time and memory of a fetch from a server that keeps sending, against a
//            normal fetch
//   leaks    sockets opened and closed, and the thread's windows, over 200 fetches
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
#include <vector>

using namespace pellicor;
using namespace bench;

namespace
{

constexpr char kFixedServer[] = "127.0.50.1";
constexpr wchar_t kFixedServerW[] = L"127.0.50.1";
constexpr wchar_t kSilentServerW[] = L"127.0.50.2";
constexpr wchar_t kFloodServerW[] = L"127.0.50.3";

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

PlatformCalls BenchCalls()
{
    PlatformCalls calls;
    calls.socket = &CountingSocket;
    calls.closesocket = &CountingClosesocket;
    calls.MessageBoxW = &SilentMessageBox;
    calls.SetSystemTime = &KeepClock;
    return calls;
}

void Latency(int rounds)
{
    std::vector<double> module;
    std::vector<double> baseline;
    int failures = 0;
    for (int i = 0; i < rounds; ++i)
    {
        // Alternate, so that both see the same conditions.
        auto start = Clock::now();
        if (GetServerTime(kFixedServerW, kFalse, kTrue) == 0.0)
        {
            ++failures;
        }
        module.push_back(MillisecondsSince(start));

        std::uint32_t value = 0;
        start = Clock::now();
        if (!BlockingFetch(kFixedServer, value) || value != 0xC39452A0)
        {
            ++failures;
        }
        baseline.push_back(MillisecondsSince(start));
    }
    const double m = Median(module);
    const double b = Median(baseline);
    std::printf("latency (%d fetches each, loopback):\n", rounds);
    std::printf("  GetServerTime          median %8.3f ms\n", m);
    std::printf("  blocking client        median %8.3f ms\n", b);
    std::printf("  ratio                         %8.2f x\n", m / b);
    std::printf("  failed fetches                %8d\n", failures);
}

void Waiting()
{
    g_boxes = 0;
    double cpu = ProcessCpuSeconds();
    auto start = Clock::now();
    GetServerTime(kSilentServerW, kFalse, kTrue);
    const double fetchWall = MillisecondsSince(start) / 1000.0;
    const double fetchCpu = ProcessCpuSeconds() - cpu;

    // The same number of seconds spent in nothing but 1 ms pauses.
    cpu = ProcessCpuSeconds();
    start = Clock::now();
    while (MillisecondsSince(start) / 1000.0 < fetchWall)
    {
        ::Sleep(1);
    }
    const double sleepWall = MillisecondsSince(start) / 1000.0;
    const double sleepCpu = ProcessCpuSeconds() - cpu;

    const double fetchShare = 100.0 * fetchCpu / fetchWall;
    const double sleepShare = 100.0 * sleepCpu / sleepWall;
    std::printf("waiting (silent server, until the limit):\n");
    std::printf("  GetServerTime     %6.2f s wall  %7.3f s CPU  %6.2f %% of one core (goal < 5 %%)\n", fetchWall,
                fetchCpu, fetchShare);
    std::printf("  Sleep(1) loop     %6.2f s wall  %7.3f s CPU  %6.2f %% of one core\n", sleepWall, sleepCpu,
                sleepShare);
    std::printf("  ratio                                        %6.2f x\n",
                sleepShare > 0.0 ? fetchShare / sleepShare : 0.0);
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
    std::printf("  flooded fetch     %8.3f ms  (ratio %.2f x, limit 10000 ms)\n", floodMs, floodMs / normalMs);
    std::printf("  peak private memory grew by %llu KiB; messages shown %d\n",
                static_cast<unsigned long long>((peakAfter - peakBefore) / 1024), g_boxes);
}

void Leaks(int rounds)
{
    g_socketsOpened = 0;
    g_socketsClosed = 0;
    g_boxes = 0;
    const int windowsBefore = ThreadWindowCount();
    int failures = 0;
    for (int i = 0; i < rounds; ++i)
    {
        if (GetServerTime(kFixedServerW, kFalse, kTrue) == 0.0)
        {
            ++failures;
        }
    }
    const int windowsAfter = ThreadWindowCount();
    std::printf("leaks (%d fetches in a row):\n", rounds);
    std::printf("  sockets opened %d, closed %d, left open %d\n", g_socketsOpened, g_socketsClosed,
                g_socketsOpened - g_socketsClosed);
    std::printf("  thread windows before %d, after %d\n", windowsBefore, windowsAfter);
    std::printf("  failed fetches %d, messages shown %d\n", failures, g_boxes);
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
    return 0;
}
