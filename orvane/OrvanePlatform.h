#pragma once
// The platform calls of Orvane's own code that tests replace: the system
// clock, the system's error texts, the message box, the local time, the beep,
// the reason that holds off the end of a session, and the DPI calls. Every
// entry is named after its Win32 call and starts out as the real one.

#include <windows.h>

// A function of user32 looked up by name when the program starts, so that the
// program still starts on systems that lack it: null there.
template <class Function>
Function OptionalUser32Function(const char* name) noexcept
{
    return reinterpret_cast<Function>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

struct OrvanePlatform
{
    decltype(&::SetSystemTime) SetSystemTime = ::SetSystemTime;
    decltype(&::FormatMessageA) FormatMessageA = ::FormatMessageA;
    decltype(&::MessageBoxW) MessageBoxW = ::MessageBoxW;
    decltype(&::GetLocalTime) GetLocalTime = ::GetLocalTime;
    decltype(&::MessageBeep) MessageBeep = ::MessageBeep;
    decltype(&::ShutdownBlockReasonCreate) ShutdownBlockReasonCreate = ::ShutdownBlockReasonCreate;
    decltype(&::ShutdownBlockReasonDestroy) ShutdownBlockReasonDestroy = ::ShutdownBlockReasonDestroy;
    // Windows 10 and later only; null on older systems.
    decltype(&::GetDpiForSystem) GetDpiForSystem =
        OptionalUser32Function<decltype(&::GetDpiForSystem)>("GetDpiForSystem");
    decltype(&::GetDpiForWindow) GetDpiForWindow =
        OptionalUser32Function<decltype(&::GetDpiForWindow)>("GetDpiForWindow");
    decltype(&::AdjustWindowRectExForDpi) AdjustWindowRectExForDpi =
        OptionalUser32Function<decltype(&::AdjustWindowRectExForDpi)>("AdjustWindowRectExForDpi");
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
