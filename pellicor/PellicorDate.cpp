/*
 * Writes a DATE as day-first text, so 0.5 becomes 30.12.1899 12:00:00.
 */
#include "PellicorDate.h"

#include <cwchar>
#include <iterator>

namespace pellicor
{

std::wstring FormatDateTime(DATE date)
{
    const SYSTEMTIME st = SystemTimeFromDate(date);
    // Holds the usual 19 characters, or 20 with a five-digit year, plus the terminator.
    wchar_t text[32]{};
    std::swprintf(text, std::size(text), L"%02u.%02u.%04u %02u:%02u:%02u", st.wDay, st.wMonth, st.wYear, st.wHour,
                  st.wMinute, st.wSecond);
    return text;
}

} // namespace pellicor
