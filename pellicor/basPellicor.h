// basPellicor: one complete Time Protocol (RFC 868) fetch on raw Winsock 1.1 calls.
//
// GetServerTime resolves the server, connects to TCP port 37 without blocking, keeps the
// user interface alive while it waits at most ten seconds for the four-byte reply, corrects
// the time by half the delay between connection and reply, optionally sets the system
// clock (to the millisecond) and returns the date in UTC. A time before the program's build
// date is an unusable reply; a step of the clock by more than 15 hours from a clock at or
// after the build date is set only when the user says so. Failures are shown to the user
// in message boxes; the caller only sees the zero date.
#pragma once

#include <windows.h>
#include <wtypes.h>

#include <cstdint>
#include <string>

namespace pellicor
{

// 16-bit boolean: 0 is false, -1 is true; any non-zero value counts as true.
using Bool16 = std::int16_t;
inline constexpr Bool16 kTrue = -1;
inline constexpr Bool16 kFalse = 0;

// The caption of every message box of the tool.
inline constexpr wchar_t kProgramTitle[] = L"Pellicor";

// Fetches the time from serverName (host name or dotted IPv4 address). Returns the zero
// date when the call was turned away as nested, when no connection or no reply came
// about, or when the reply was not valid.
DATE GetServerTime(std::wstring serverName, Bool16 synchronize, Bool16 showErrors);

// Whether a call of GetServerTime is running (and turns away any other).
bool IsFetchRunning() noexcept;

} // namespace pellicor
