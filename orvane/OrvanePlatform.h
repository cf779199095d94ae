#pragma once
// The platform calls of Orvane's own code that tests replace: the system
// clock, the system's error texts, the message box and the local time.
// Every entry is named after its Win32 call and starts out as the real one.

#include <windows.h>

struct OrvanePlatform
{
    decltype(&::SetSystemTime) SetSystemTime = ::SetSystemTime;
    decltype(&::FormatMessageA) FormatMessageA = ::FormatMessageA;
    decltype(&::MessageBoxW) MessageBoxW = ::MessageBoxW;
    decltype(&::GetLocalTime) GetLocalTime = ::GetLocalTime;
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
