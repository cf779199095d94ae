// The platform calls of the Pellicor tool that a test may need to replace.
//
// Every entry is named after the Win32 call it stands for and starts out as the real one.
// Tests swap in their own table with ScopedPlatform; the program never touches it.
// Calls that Windows 7 lacks are looked up at run time and are null where the system has
// none; the program must not import them, or it would not start there. The build sees the
// Windows 7 headers, which do not declare them: their types are given here, as the newer
// systems define them, so that a direct call of one does not compile.
#pragma once

#include "PellicorDate.h"

#include <winsock.h>
#include <windows.h>

namespace pellicor
{

// The calls newer than Windows 7 and their constants.
using GetDpiForWindowCall = UINT(WINAPI*)(HWND window);
using GetDpiForSystemCall = UINT(WINAPI*)();
using AdjustWindowRectExForDpiCall = BOOL(WINAPI*)(LPRECT rect, DWORD style, BOOL menu, DWORD exStyle, UINT dpi);
using SystemParametersInfoForDpiCall = BOOL(WINAPI*)(UINT action, UINT param, PVOID value, UINT winIni, UINT dpi);
using MonitorDpiType = int;                               // MONITOR_DPI_TYPE
inline constexpr MonitorDpiType kMonitorEffectiveDpi = 0; // MDT_EFFECTIVE_DPI
using GetDpiForMonitorCall = HRESULT(WINAPI*)(HMONITOR monitor, MonitorDpiType type, UINT* dpiX, UINT* dpiY);
using PointerInputType = DWORD; // POINTER_INPUT_TYPE
using GetPointerTypeCall = BOOL(WINAPI*)(UINT32 pointerId, PointerInputType* type);

struct PlatformCalls
{
    // Hidden notification window and its replaced procedure
    decltype(&::CreateWindowExA) CreateWindowExA = &::CreateWindowExA;
    decltype(&::DestroyWindow) DestroyWindow = &::DestroyWindow;
    decltype(&::SetWindowLongPtrA) SetWindowLongPtrA = &::SetWindowLongPtrA;
    decltype(&::CallWindowProcA) CallWindowProcA = &::CallWindowProcA;
    decltype(&::SetTimer) SetTimer = &::SetTimer;
    decltype(&::KillTimer) KillTimer = &::KillTimer;

    // Winsock 1.1
    decltype(&::WSAStartup) WSAStartup = &::WSAStartup;
    decltype(&::WSACleanup) WSACleanup = &::WSACleanup;
    decltype(&::WSAIsBlocking) WSAIsBlocking = &::WSAIsBlocking;
    decltype(&::WSACancelBlockingCall) WSACancelBlockingCall = &::WSACancelBlockingCall;
    decltype(&::inet_addr) inet_addr = &::inet_addr;
    decltype(&::gethostbyname) gethostbyname = &::gethostbyname;
    decltype(&::socket) socket = &::socket;
    decltype(&::setsockopt) setsockopt = &::setsockopt;
    decltype(&::getsockopt) getsockopt = &::getsockopt;
    decltype(&::WSAAsyncSelect) WSAAsyncSelect = &::WSAAsyncSelect;
    decltype(&::connect) connect = &::connect;
    decltype(&::recv) recv = &::recv;
    decltype(&::closesocket) closesocket = &::closesocket;

    // Kernel: waiting, the elapsed-time clock, the system clock, system texts
    decltype(&::Sleep) Sleep = &::Sleep;
    decltype(&::QueryPerformanceCounter) QueryPerformanceCounter = &::QueryPerformanceCounter;
    decltype(&::QueryPerformanceFrequency) QueryPerformanceFrequency = &::QueryPerformanceFrequency;
    decltype(&::SetSystemTime) SetSystemTime = &::SetSystemTime;
    decltype(&::GetSystemTimeAsFileTime) GetSystemTimeAsFileTime = &::GetSystemTimeAsFileTime;
    decltype(&::FormatMessageA) FormatMessageA = &::FormatMessageA;

    // Every message box of the tool, and the window that owns those of a fetch
    decltype(&::MessageBoxW) MessageBoxW = &::MessageBoxW;
    decltype(&::GetActiveWindow) GetActiveWindow = &::GetActiveWindow;

    // The window: what waits in the queue, and the colours of its texts
    decltype(&::GetQueueStatus) GetQueueStatus = &::GetQueueStatus;
    decltype(&::GetSysColor) GetSysColor = &::GetSysColor;
    decltype(&::GetSysColorBrush) GetSysColorBrush = &::GetSysColorBrush;

    // Per-monitor DPI: Windows 10 1607 (user32) and Windows 8.1 (shcore), null before
    GetDpiForWindowCall GetDpiForWindow = nullptr;
    GetDpiForSystemCall GetDpiForSystem = nullptr;
    AdjustWindowRectExForDpiCall AdjustWindowRectExForDpi = nullptr;
    SystemParametersInfoForDpiCall SystemParametersInfoForDpi = nullptr;
    GetDpiForMonitorCall GetDpiForMonitor = nullptr;
    // Pointer input: Windows 8 (user32), null before; its queue knows QS_TOUCH and QS_POINTER
    GetPointerTypeCall GetPointerType = nullptr;

    // The day the program was built (00:00 UTC): no time before it is ever set.
    DATE BuildDate = kZeroDate;

    PlatformCalls() noexcept;
};

// The table in use.
PlatformCalls& Platform() noexcept;

// Puts a replacement table in place for the lifetime of the object.
class ScopedPlatform
{
public:
    explicit ScopedPlatform(const PlatformCalls& replacement) noexcept : saved_{Platform()}
    {
        Platform() = replacement;
    }
    ~ScopedPlatform() { Platform() = saved_; }

    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;

private:
    PlatformCalls saved_;
};

} // namespace pellicor
