#pragma once
// The platform calls of Orvane's own code that tests replace: the system
// clock (set and read), the program's build date, the system's error texts, the message box, the local time, the beep,
// the reason that holds off the end of a session, the DPI calls, and what a
// fetch's wait is made of (the tick count, its limit's timer, the passes of
// message processing and the wait for the next message). Every entry is named
// after its Win32 call and starts out as the real one.
//
// The program is built with the view of the Windows 7 headers, so that a
// direct call of anything newer does not compile; what it uses of later
// systems is looked up when it starts, and is null where the system lacks it.

#include <windows.h>

namespace Orvane
{

// A function of user32 looked up by name when the program starts, so that the
// program still starts on systems that lack it: null there.
template <class Function>
Function OptionalUser32Function(const char* name) noexcept
{
    return reinterpret_cast<Function>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

// A day of the Gregorian calendar.
struct CivilDay
{
    int year;
    int month; // 1..12
    int day;   // 1..31
};

// The day the program was built (TT_BUILD_YEAR, TT_BUILD_MONTH, TT_BUILD_DAY),
// from 00:00 UTC on: no time before it is ever set.
CivilDay WINAPI OrvaneBuildDate();

struct OrvanePlatform
{
    decltype(&::SetSystemTime) SetSystemTime = ::SetSystemTime;
    decltype(&::GetSystemTime) GetSystemTime = ::GetSystemTime;
    // The build date, which tests move.
    using BuildDateFunction = CivilDay(WINAPI*)();
    BuildDateFunction BuildDate = &OrvaneBuildDate;
    decltype(&::FormatMessageA) FormatMessageA = ::FormatMessageA;
    decltype(&::MessageBoxW) MessageBoxW = ::MessageBoxW;
    decltype(&::GetLocalTime) GetLocalTime = ::GetLocalTime;
    decltype(&::MessageBeep) MessageBeep = ::MessageBeep;
    decltype(&::ShutdownBlockReasonCreate) ShutdownBlockReasonCreate = ::ShutdownBlockReasonCreate;
    decltype(&::ShutdownBlockReasonDestroy) ShutdownBlockReasonDestroy = ::ShutdownBlockReasonDestroy;

    // Windows 10 and later only; null on older systems.
    using GetDpiForSystemFunction = UINT(WINAPI*)();
    using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
    using AdjustWindowRectExForDpiFunction = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    GetDpiForSystemFunction GetDpiForSystem = OptionalUser32Function<GetDpiForSystemFunction>("GetDpiForSystem");
    GetDpiForWindowFunction GetDpiForWindow = OptionalUser32Function<GetDpiForWindowFunction>("GetDpiForWindow");
    AdjustWindowRectExForDpiFunction AdjustWindowRectExForDpi =
        OptionalUser32Function<AdjustWindowRectExForDpiFunction>("AdjustWindowRectExForDpi");

    // A fetch's wait.
    decltype(&::GetTickCount64) GetTickCount64 = ::GetTickCount64;
    decltype(&::SetTimer) SetTimer = ::SetTimer;
    decltype(&::KillTimer) KillTimer = ::KillTimer;
    decltype(&::PeekMessageW) PeekMessageW = ::PeekMessageW;
    decltype(&::DispatchMessageW) DispatchMessageW = ::DispatchMessageW;
    decltype(&::PostQuitMessage) PostQuitMessage = ::PostQuitMessage;
    // Windows 7 refuses a wake mask that names the input of later systems
    // (touch and pointer): the wait asks without it then.
    decltype(&::MsgWaitForMultipleObjectsEx) MsgWaitForMultipleObjectsEx = ::MsgWaitForMultipleObjectsEx;
};

// The table the program calls through.
OrvanePlatform& ActiveOrvanePlatform() noexcept;

// Keeps a copy of the table and puts it back when the scope ends.
class ScopedOrvanePlatform
{
public:
    ScopedOrvanePlatform() noexcept : m_Saved(ActiveOrvanePlatform()) {}
    ~ScopedOrvanePlatform() { ActiveOrvanePlatform() = m_Saved; }
    ScopedOrvanePlatform(const ScopedOrvanePlatform&) = delete;
    ScopedOrvanePlatform& operator=(const ScopedOrvanePlatform&) = delete;

    OrvanePlatform* operator->() noexcept { return &ActiveOrvanePlatform(); }

private:
    OrvanePlatform m_Saved;
};
} // namespace Orvane
