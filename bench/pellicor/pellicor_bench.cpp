// Benchmarks of Pellicor's fetch module, each beside a baseline in the same run:
//   latency  one GetServerTime from a loopback server, against a minimal blocking client
//            and against that client doing what every fetch must do besides (a hidden
//            top-level window created and destroyed, Winsock started and ended, one 1 ms
//            pause)
//   waiting  CPU of the program and of the wineserver (from /proc) while a fetch waits out
//            the limit on a silent server, against a loop of bare 1 ms pauses with two
//            queue checks in each pass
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

// The blocking client with what the fetch's design fixes for every fetch: its hidden
// top-level window created and destroyed, Winsock started and ended (the client does
// that), and one pause of 1 ms.
bool FixedCostFetch(const char* address, std::uint32_t& value)
{
    const HWND window = ::CreateWindowExA(0, "static", "dummy", WS_OVERLAPPEDWINDOW, -10, -10, 10, 10, nullptr, nullptr,
                                          ::GetModuleHandleW(nullptr), nullptr);
    const bool ok = BlockingFetch(address, value);
    ::Sleep(1);
    ::DestroyWindow(window);
    return ok && window != nullptr;
}

void Latency(int rounds)
{
    std::vector<double> module;
    std::vector<double> blocking;
    std::vector<double> fixedCost;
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
        // In turn, so that all three see the same conditions.
        std::uint32_t value = 0;
        timed(module, [] { return GetServerTime(kFixedServerW, kFalse, kTrue) != 0.0; });
        timed(blocking, [&] { return BlockingFetch(kFixedServer, value) && value == 0xC39452A0; });
        timed(fixedCost, [&] { return FixedCostFetch(kFixedServer, value) && value == 0xC39452A0; });
    }
    const double m = Median(module);
    const double b = Median(blocking);
    const double f = Median(fixedCost);
    std::printf("latency (%d fetches each, loopback):\n", rounds);
    std::printf("  GetServerTime                    median %8.3f ms\n", m);
    std::printf("  blocking client                  median %8.3f ms\n", b);
    std::printf("  blocking client + fixed costs    median %8.3f ms  (hidden window, Winsock, 1 ms pause)\n", f);
    std::printf("  ratio to the blocking client            %8.2f x\n", m / b);
    std::printf("  ratio to it with the fixed costs        %8.2f x  (goal <= 1.2)\n", m / f);
    std::printf("  failed fetches                          %8d\n", failures);
}

// CPU time (user and system) of a Linux process so far, in seconds, from /proc/<pid>/stat
// as Wine shows it on drive Z:. Empty where there is no such file (not under Wine).
std::optional<double> ProcCpuSeconds(const char* pid)
{
    const std::string path = std::string("Z:\\proc\\") + pid + "\\stat";
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
    {
        return std::nullopt;
    }
    char text[1024]{};
    const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    // The command name, field 2, is in parentheses and may hold blanks: count from after it.
    const char* rest = std::strrchr(text, ')');
    if (length == 0 || rest == nullptr)
    {
        return std::nullopt;
    }
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Fields 3 to 15: state, ppid, pgrp, session, tty, tpgid, flags, minflt, cminflt,
    // majflt, cmajflt, utime, stime.
    if (std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
    {
        return std::nullopt;
    }
    constexpr double kTicksPerSecond = 100.0; // USER_HZ, fixed on Linux
    return static_cast<double>(utime + stime) / kTicksPerSecond;
}

struct CpuReading
{
    double program;
    std::optional<double> server;
};

// Linux process ids given by the run script: this program's (seen through Wine,
// /proc/self is the wineserver's, which opens the file) and the wineserver's.
const char* PidFrom(const char* variable)
{
    const char* pid = std::getenv(variable);
    return pid != nullptr && *pid != '\0' ? pid : nullptr;
}

const char* WineserverPid()
{
    return PidFrom("TT_WINESERVER_PID");
}

CpuReading ReadCpu()
{
    CpuReading reading{ProcessCpuSeconds(), std::nullopt};
    if (const char* program = PidFrom("TT_PROGRAM_PID"))
    {
        reading.program = ProcCpuSeconds(program).value_or(reading.program);
    }
    if (const char* server = WineserverPid())
    {
        reading.server = ProcCpuSeconds(server);
    }
    return reading;
}

struct CpuShare
{
    double wall;
    double program; // percent of one core
    std::optional<double> server;
};

template <class F>
CpuShare MeasureCpu(F run)
{
    const CpuReading before = ReadCpu();
    const auto start = Clock::now();
    run();
    const double wall = MillisecondsSince(start) / 1000.0;
    const CpuReading after = ReadCpu();
    CpuShare share{wall, 100.0 * (after.program - before.program) / wall, std::nullopt};
    if (before.server && after.server)
    {
        share.server = 100.0 * (*after.server - *before.server) / wall;
    }
    return share;
}

void PrintShare(const char* name, const CpuShare& share)
{
    std::printf("  %-30s %6.2f s wall  program %6.2f %%", name, share.wall, share.program);
    if (share.server)
    {
        std::printf("  wineserver %6.2f %%", *share.server);
    }
    std::printf("  of one core\n");
}

void Waiting()
{
    g_boxes = 0;
    const CpuShare fetch = MeasureCpu([] { GetServerTime(kSilentServerW, kFalse, kTrue); });

    // As long again in bare 1 ms pauses, asking the queue twice in each pass as the wait
    // processes messages twice.
    const CpuShare bare = MeasureCpu(
        [&fetch]
        {
            const auto start = Clock::now();
            while (MillisecondsSince(start) / 1000.0 < fetch.wall)
            {
                ::GetQueueStatus(QS_ALLINPUT);
                ::Sleep(1);
                ::GetQueueStatus(QS_ALLINPUT);
            }
        });

    std::printf("waiting (silent server, until the limit; CPU %s):\n",
                PidFrom("TT_PROGRAM_PID") != nullptr && WineserverPid() != nullptr
                    ? "from /proc"
                    : "from GetProcessTimes, no TT_PROGRAM_PID and TT_WINESERVER_PID given");
    PrintShare("GetServerTime", fetch);
    PrintShare("1 ms pauses, two queue checks", bare);
    const auto ratio = [](double a, double b)
    {
        return b > 0.0 ? a / b : 0.0;
    };
    std::printf("  ratio, program                 %6.2f x  (goal: program under 5 %% of one core)\n",
                ratio(fetch.program, bare.program));
    if (fetch.server && bare.server)
    {
        std::printf("  ratio, wineserver              %6.2f x\n", ratio(*fetch.server, *bare.server));
    }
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
