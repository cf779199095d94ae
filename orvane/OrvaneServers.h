#pragma once
// The public Time Protocol servers that Orvane offers, in the order of its
// list. The fourth is also the time client's default host.

#include <array>

namespace Orvane
{
inline constexpr std::array<const wchar_t*, 11> kTimeServers = {
    L"time.nist.gov",       L"time-a-g.nist.gov",   L"time-b-g.nist.gov",    L"time-c-g.nist.gov",
    L"time-d-g.nist.gov",   L"time-e-g.nist.gov",   L"time-a-wwv.nist.gov",  L"time-b-wwv.nist.gov",
    L"time-c-wwv.nist.gov", L"time-d-wwv.nist.gov", L"utcnist.colorado.edu",
};

inline constexpr const wchar_t* kDefaultTimeServer = kTimeServers[3];
inline constexpr int kTimePort = 37;
} // namespace Orvane
