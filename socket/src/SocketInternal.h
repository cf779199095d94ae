#pragma once
// Shared by the sources of the socket layer only.

#include "SocketPlatform.h"

SocketPlatformCounters& MutableSocketCounters() noexcept;

// The active platform table, short.
inline SocketPlatform& Api()
{
    return ActiveSocketPlatform();
}
