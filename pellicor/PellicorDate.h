// Calendar arithmetic on the platform's DATE (days since 1899-12-30 00:00:00, the
// fraction being the time of day), in whole seconds, without the OLE automation library.
#pragma once

#include <windows.h>
#include <wtypes.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace pellicor
{

// The zero date, 1899-12-30 00:00:00: "no time obtained".
inline constexpr DATE kZeroDate = 0.0;

inline constexpr std::int64_t kSecondsPerDay = 86400;

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
constexpr std::int64_t DaysFromCivil(int year, unsigned month, unsigned day) noexcept
{
    const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yearOfEra = y - era * 400;
    const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// 1899-12-30, day 0 of DATE, counted from 1970-01-01.
inline constexpr std::int64_t kDateEpochDays = DaysFromCivil(1899, 12, 30);

constexpr DATE DateFromSeconds(std::int64_t secondsSinceDateEpoch) noexcept
{
    return static_cast<double>(secondsSinceDateEpoch) / static_cast<double>(kSecondsPerDay);
}

constexpr DATE DateFromParts(int year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
                             unsigned second = 0) noexcept
{
    const std::int64_t days = DaysFromCivil(year, month, day) - kDateEpochDays;
    return DateFromSeconds(days * kSecondsPerDay + hour * 3600 + minute * 60 + second);
}

// The date to the nearest whole second, as seconds since 1899-12-30 00:00:00.
inline std::int64_t SecondsFromDate(DATE date) noexcept
{
    return std::llround(date * static_cast<double>(kSecondsPerDay));
}

inline DATE AddSeconds(DATE date, std::int64_t seconds) noexcept
{
    return DateFromSeconds(SecondsFromDate(date) + seconds);
}

// Year, month, day, hour, minute and second of a date; day of week and milliseconds 0.
inline SYSTEMTIME SystemTimeFromDate(DATE date) noexcept
{
    const std::int64_t total = SecondsFromDate(date);
    std::int64_t days = total / kSecondsPerDay;
    std::int64_t secondOfDay = total % kSecondsPerDay;
    if (secondOfDay < 0)
    {
        secondOfDay += kSecondsPerDay;
        --days;
    }

    // Inverse of DaysFromCivil.
    const std::int64_t z = days + kDateEpochDays + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t dayOfEra = z - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(secondOfDay / 3600);
    st.wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
    st.wSecond = static_cast<WORD>(secondOfDay % 60);
    return st;
}

// A moment to the millisecond, counted in milliseconds since 1899-12-30 00:00:00: the
// clock record with its milliseconds, and the system's FILETIME (100 ns since 1601-01-01).
inline SYSTEMTIME SystemTimeFromMilliseconds(std::int64_t milliseconds) noexcept
{
    std::int64_t seconds = milliseconds / 1000;
    std::int64_t rest = milliseconds % 1000;
    if (rest < 0)
    {
        rest += 1000;
        --seconds;
    }
    SYSTEMTIME st = SystemTimeFromDate(DateFromSeconds(seconds));
    st.wMilliseconds = static_cast<WORD>(rest);
    return st;
}

inline constexpr std::int64_t kFileTimeEpochDays = DaysFromCivil(1601, 1, 1);

inline std::int64_t MillisecondsFromFileTime(const FILETIME& time) noexcept
{
    const std::int64_t ticks =
        static_cast<std::int64_t>(ULARGE_INTEGER{{time.dwLowDateTime, time.dwHighDateTime}}.QuadPart);
    return ticks / 10000 + (kFileTimeEpochDays - kDateEpochDays) * kSecondsPerDay * 1000;
}

inline FILETIME FileTimeFromMilliseconds(std::int64_t milliseconds) noexcept
{
    ULARGE_INTEGER ticks{};
    ticks.QuadPart =
        static_cast<ULONGLONG>((milliseconds - (kFileTimeEpochDays - kDateEpochDays) * kSecondsPerDay * 1000) * 10000);
    return {ticks.LowPart, ticks.HighPart};
}

inline int YearOf(DATE date) noexcept
{
    return SystemTimeFromDate(date).wYear;
}

// "dd.mm.yyyy hh:mm:ss"
std::wstring FormatDateTime(DATE date);

// Rounds to the nearest whole number; an exact half goes to the even neighbour.
inline double RoundHalfToEven(double value) noexcept
{
    const double lower = std::floor(value);
    const double fraction = value - lower;
    if (fraction < 0.5)
    {
        return lower;
    }
    if (fraction > 0.5)
    {
        return lower + 1.0;
    }
    return std::fmod(lower, 2.0) == 0.0 ? lower : lower + 1.0;
}

} // namespace pellicor
