#pragma once
// Measuring helpers shared by the benchmarks, and the baseline they compare a fetch
// with: a minimal blocking Time Protocol client. Include a Winsock header
// (winsock.h or winsock2.h) before this one.

#if !defined(_WINSOCKAPI_) && !defined(_WINSOCK2API_)
#error "include winsock.h or winsock2.h before BenchSupport.h"
#endif

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// User and kernel time of the whole process so far, in seconds.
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

// The baseline fetch: start-up, connect to port 37 of a dotted address, read until the
// server closes, end; blocking, without a window. True for a reply of exactly 4 bytes.
inline bool BlockingFetch(const char* address, std::uint32_t& value)
{
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(1, 1), &data) != 0)
        return false;
    bool ok = false;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s != INVALID_SOCKET)
    {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = ::htons(37);
        server.sin_addr.s_addr = ::inet_addr(address);
        if (::connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0)
        {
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
            value = static_cast<std::uint32_t>(reply[0]) << 24 | static_cast<std::uint32_t>(reply[1]) << 16 |
                    static_cast<std::uint32_t>(reply[2]) << 8 | reply[3];
        }
        ::closesocket(s);
    }
    ::WSACleanup();
    return ok;
}
} // namespace bench
