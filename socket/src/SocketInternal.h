#pragma once
// Shared by the sources of the socket layer only.

#include "SocketPlatform.h"

namespace socket_layer::detail
{
SocketPlatformCounters& MutableSocketCounters() noexcept;

// The active platform table, short.
inline SocketPlatform& Api()
{
    return ActiveSocketPlatform();
}
} // namespace socket_layer::detail
