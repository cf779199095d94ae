#pragma once
// Measuring helpers shared by the benchmarks: clocks and medians, CPU time of this
// program and of the wineserver, goals marked met or MISSED, counts of the calls that
// go through a platform table, and the baseline that a fetch is compared with: a
// minimal blocking Time Protocol client. Include a Winsock header (winsock.h or
// winsock2.h) before this one.

#if !defined(_WINSOCKAPI_) && !defined(_WINSOCK2API_)
#error "include winsock.h or winsock2.h before BenchSupport.h"
#endif

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench
{
using Clock = std::chrono::steady_clock;

inline double MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double Median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

inline double Ratio(double value, double base)
{
    return base > 0.0 ? value / base : 0.0;
}

// ---- goals ------------------------------------------------------------------------

// The figures of the run, each with whether it met its goal (none for a figure without
// one); printed where they are measured and together at the end by PrintSummary.
inline std::vector<std::string>& Findings()
{
    static std::vector<std::string> lines;
    return lines;
}

inline std::string Mark(std::optional<bool> met)
{
    return !met ? "        " : *met ? "  met   " : "  MISSED";
}

// Prints the line at once (marked) and keeps it for the summary.
inline void Summarize(std::optional<bool> met, const char* format, ...)
{
    char text[640];
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    const std::string line = Mark(met) + "  " + text;
    std::printf("%s\n", line.c_str());
    Findings().push_back(line);
}

inline void PrintSummary()
{
    std::printf("\nSummary of this run\n");
    for (const std::string& line : Findings())
        std::printf("%s\n", line.c_str());
}

// ---- CPU time -----------------------------------------------------------------------

// User and kernel time of the whole process so far, in seconds, as Windows tells it
// (under Wine in steps of about 10 ms).
inline double ProcessCpuSeconds()
{
    FILETIME creation{}, exit{}, kernel{}, user{};
    ::GetProcessTimes(::GetCurrentProcess(), &creation, &exit, &kernel, &user);
    const auto ticks = [](FILETIME t)
    {
        return static_cast<double>(static_cast<ULONGLONG>(t.dwHighDateTime) << 32 | t.dwLowDateTime);
    };
    return (ticks(kernel) + ticks(user)) / 1e7;
}

inline std::optional<std::string> ReadSmallFile(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return std::nullopt;
    char text[1024]{};
    const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    return std::string(text, length);
}

// CPU time of a Linux process so far, in seconds, read through Wine's drive Z: from
// /proc. Each thread's schedstat holds its time on a processor in nanoseconds; their
// sum is the process's. Where that cannot be read, /proc/<pid>/stat in 10 ms ticks.
// Empty where neither exists (not under Wine).
inline std::optional<double> LinuxCpuSeconds(const char* pid)
{
    const std::string dir = std::string("Z:\\proc\\") + pid;
    WIN32_FIND_DATAA found{};
    const HANDLE search = ::FindFirstFileA((dir + "\\task\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE)
    {
        unsigned long long nanoseconds = 0;
        int threads = 0;
        do
        {
            if (found.cFileName[0] == '.')
                continue;
            const auto text = ReadSmallFile(dir + "\\task\\" + found.cFileName + "\\schedstat");
            unsigned long long onCpu = 0;
            if (text && std::sscanf(text->c_str(), "%llu", &onCpu) == 1)
            {
                nanoseconds += onCpu;
                ++threads;
            }
        } while (::FindNextFileA(search, &found));
        ::FindClose(search);
        if (threads > 0)
            return static_cast<double>(nanoseconds) / 1e9;
    }
    const auto text = ReadSmallFile(dir + "\\stat");
    // The command name, field 2, is in parentheses and may hold blanks: count from after it.
    const std::size_t rest = text ? text->rfind(')') : std::string::npos;
    if (rest == std::string::npos)
        return std::nullopt;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Fields 3 to 15: state, ppid, pgrp, session, tty, tpgid, flags, minflt, cminflt,
    // majflt, cmajflt, utime, stime.
    if (std::sscanf(text->c_str() + rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2)
        return std::nullopt;
    constexpr double kTicksPerSecond = 100.0; // USER_HZ, fixed on Linux
    return static_cast<double>(utime + stime) / kTicksPerSecond;
}

// Linux process ids given by the run script: this program's (seen through Wine,
// /proc/self is the wineserver's, which opens the file) and the wineserver's.
inline const char* PidFrom(const char* variable)
{
    const char* pid = std::getenv(variable);
    return pid != nullptr && *pid != '\0' ? pid : nullptr;
}

struct CpuReading
{
    double program;
    std::optional<double> server;
};

inline CpuReading ReadCpu()
{
    CpuReading reading{0.0, std::nullopt};
    std::optional<double> program;
    if (const char* pid = PidFrom("TT_PROGRAM_PID"))
        program = LinuxCpuSeconds(pid);
    reading.program = program ? *program : ProcessCpuSeconds();
    if (const char* pid = PidFrom("TT_WINESERVER_PID"))
        reading.server = LinuxCpuSeconds(pid);
    return reading;
}

// Where the CPU figures come from, for the heading of a benchmark.
inline const char* CpuSource()
{
    return PidFrom("TT_PROGRAM_PID") != nullptr && PidFrom("TT_WINESERVER_PID") != nullptr
               ? "from /proc, per thread in nanoseconds"
               : "from GetProcessTimes, no TT_PROGRAM_PID and TT_WINESERVER_PID given";
}

// CPU used while something ran, each as a percentage of one core.
struct CpuShare
{
    double wall = 0.0; // seconds
    double program = 0.0;
    std::optional<double> server;

    double Total() const { return program + server.value_or(0.0); }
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
        share.server = 100.0 * (*after.server - *before.server) / wall;
    return share;
}

inline void PrintShare(const char* name, const CpuShare& share)
{
    std::printf("  %-40s %6.2f s wall  program %6.3f %%", name, share.wall, share.program);
    if (share.server)
        std::printf("  wineserver %6.3f %%  together %6.3f %%", *share.server, share.Total());
    std::printf("  of one core\n");
}

// ---- calls through a platform table -----------------------------------------------------

// How often each counted entry of a platform table was called. Entries are counted by
// putting a thunk in their place that counts and calls what stood there before.
struct CallCounts
{
    std::map<std::string, long long> byName;

    // All calls, or those of the entries whose names start with the group's prefix.
    long long Total(const std::string& group = std::string()) const
    {
        long long total = 0;
        for (const auto& [name, calls] : byName)
            total += name.compare(0, group.size(), group) == 0 ? calls : 0;
        return total;
    }

    CallCounts operator-(const CallCounts& earlier) const
    {
        CallCounts difference;
        for (const auto& [name, calls] : byName)
        {
            const auto found = earlier.byName.find(name);
            const long long before = found == earlier.byName.end() ? 0 : found->second;
            if (calls != before)
                difference.byName[name] = calls - before;
        }
        return difference;
    }
};

inline CallCounts& LiveCallCounts()
{
    static CallCounts counts;
    return counts;
}

template <class Member>
struct MemberOf;
template <class Table, class Function>
struct MemberOf<Function Table::*>
{
    using Type = Function;
};

template <auto Member, class Function = typename MemberOf<decltype(Member)>::Type>
struct CountedEntry;

template <auto Member, class Result, class... Arguments>
struct CountedEntry<Member, Result(WINAPI*)(Arguments...)>
{
    static inline Result(WINAPI* original)(Arguments...) = nullptr;
    static inline long long* calls = nullptr;

    static Result WINAPI Thunk(Arguments... arguments)
    {
        ++*calls;
        return original(arguments...);
    }
};

// Counts the calls of one entry of a table from now on, under the given name after the
// prefix of its group (empty, or the table's name and a point). An entry that is null (a
// call the system lacks) stays null.
template <auto Member, class Table>
void CountEntry(Table& table, const char* name, const char* group)
{
    using Entry = CountedEntry<Member>;
    auto& slot = table.*Member;
    if (slot == nullptr || slot == &Entry::Thunk)
        return;
    Entry::original = slot;
    Entry::calls = &LiveCallCounts().byName[std::string(group) + name];
    slot = &Entry::Thunk;
}

// For a list of entry names (ENTRIES(X) calls X(name) for each), inside a function
// template over the table's type Table with its parameters table and group: counts each
// entry the table has; and adds 1 for each entry the table has (for a check that the list names
// every entry: a table that gains one fails to compile until it is listed).
#define BENCH_COUNT_ENTRY(entry)                                                                                       \
    if constexpr (requires { &Table::entry; })                                                                         \
        ::bench::CountEntry<&Table::entry>(table, #entry, group);
#define BENCH_PRESENT_ENTRY(entry) +(requires { &Table::entry; } ? 1 : 0)

// Prints the calls of one operation: the total per operation and each entry's share.
inline std::string CallsText(const CallCounts& calls, double operations)
{
    std::string text;
    char piece[96];
    for (const auto& [name, count] : calls.byName)
    {
        std::snprintf(piece, sizeof piece, "%s%s %.2f", text.empty() ? "" : ", ", name.c_str(),
                      static_cast<double>(count) / operations);
        text += piece;
    }
    return text;
}

inline void PrintCalls(const char* what, const CallCounts& calls, double operations)
{
    std::printf("  platform calls per %s: %.2f (%s)\n", what, static_cast<double>(calls.Total()) / operations,
                CallsText(calls, operations).c_str());
}

// ---- a wait against its baseline ----------------------------------------------------

// Shares measured one after another, as one over their whole time.
inline CpuShare Combine(const std::vector<CpuShare>& shares)
{
    CpuShare sum{};
    double program = 0.0, server = 0.0;
    bool servers = true;
    for (const CpuShare& share : shares)
    {
        sum.wall += share.wall;
        program += share.program * share.wall;
        servers = servers && share.server.has_value();
        server += share.server.value_or(0.0) * share.wall;
    }
    if (sum.wall > 0.0)
    {
        sum.program = program / sum.wall;
        if (servers)
            sum.server = server / sum.wall;
    }
    return sum;
}

// A wait against its baseline: the wait runs `rounds` times, in turn with rounds + 1
// stretches of the baseline's own wait of `stretch` seconds each (so that a load that
// changes during the run weighs on both alike). What the wait does besides waiting (its
// start and its end) is measured as `work`, the CPU of `workRuns` runs of it, and added
// to the baseline for the time of one wait.
struct WaitComparison
{
    CpuShare wait;
    CpuShare baseline;
    std::vector<CpuShare> stretches;
    double highest = 0.0; // the highest stretch of the baseline with the work added, program and wineserver
    CallCounts calls;     // through the counted tables, during the waits
};

template <class Wait, class BaselineWait, class Work>
WaitComparison CompareWaits(Wait wait, BaselineWait baselineWait, Work work, int workRuns, int rounds = 2,
                            double stretch = 5.0)
{
    WaitComparison result;
    std::vector<CpuShare> waits;
    for (int round = 0; round <= rounds; ++round)
    {
        result.stretches.push_back(MeasureCpu([&] { baselineWait(stretch); }));
        if (round == rounds)
            break;
        const CallCounts before = LiveCallCounts();
        waits.push_back(MeasureCpu(wait));
        const CallCounts calls = LiveCallCounts() - before;
        for (const auto& [name, count] : calls.byName)
            result.calls.byName[name] += count;
    }
    result.wait = Combine(waits);
    const CpuShare done = MeasureCpu(work);
    const double oneWait = result.wait.wall / rounds;
    const auto workShare = [&](double share)
    {
        return share * done.wall / workRuns / oneWait;
    };
    result.baseline = Combine(result.stretches);
    result.baseline.program += workShare(done.program);
    if (result.baseline.server && done.server)
        result.baseline.server = *result.baseline.server + workShare(*done.server);
    for (const CpuShare& share : result.stretches)
        result.highest = (std::max)(result.highest, share.Total());
    result.highest += workShare(done.program) + workShare(done.server.value_or(0.0));
    return result;
}

inline std::string StretchesText(const WaitComparison& comparison)
{
    std::string text;
    char piece[32];
    for (const CpuShare& share : comparison.stretches)
    {
        std::snprintf(piece, sizeof piece, "%s%.3f %%", text.empty() ? "" : ", ", share.Total());
        text += piece;
    }
    return text;
}

// ---- memory and windows ----------------------------------------------------------------

inline PROCESS_MEMORY_COUNTERS ProcessMemory()
{
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters);
    return counters;
}

// The windows of the calling thread: under Wine the process's handle and GUI object
// counts always read 0, so leaks of windows are counted here.
inline int ThreadWindowCount()
{
    int count = 0;
    ::EnumThreadWindows(
        ::GetCurrentThreadId(),
        [](HWND, LPARAM counter) -> BOOL
        {
            ++*reinterpret_cast<int*>(counter);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&count));
    return count;
}

// ---- the blocking baseline -------------------------------------------------------------

inline std::uint32_t ReplyValue(const unsigned char* reply)
{
    return static_cast<std::uint32_t>(reply[0]) << 24 | static_cast<std::uint32_t>(reply[1]) << 16 |
           static_cast<std::uint32_t>(reply[2]) << 8 | reply[3];
}

inline sockaddr_in TimeServerAddress(const char* address)
{
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = ::htons(37);
    server.sin_addr.s_addr = ::inet_addr(address);
    return server;
}

// The baseline fetch: start-up, connect to port 37 of a dotted address, read until the
// server closes, end; blocking, without a window. The pause, when given, is taken after
// the connection is made and before the read, so that it overlaps the wait for the
// reply. True for a reply of exactly 4 bytes.
inline bool BlockingFetch(const char* address, std::uint32_t& value, DWORD pauseMilliseconds = 0)
{
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(1, 1), &data) != 0)
        return false;
    bool ok = false;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s != INVALID_SOCKET)
    {
        const sockaddr_in server = TimeServerAddress(address);
        if (::connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0)
        {
            if (pauseMilliseconds > 0)
                ::Sleep(pauseMilliseconds);
            unsigned char reply[8]{};
            int have = 0;
            while (have < static_cast<int>(sizeof reply))
            {
                const int n =
                    ::recv(s, reinterpret_cast<char*>(reply) + have, static_cast<int>(sizeof reply) - have, 0);
                if (n <= 0)
                    break;
                have += n;
            }
            ok = have == 4;
            value = ReplyValue(reply);
        }
        ::closesocket(s);
    }
    ::WSACleanup();
    return ok;
}
} // namespace bench
