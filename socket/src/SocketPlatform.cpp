#include "SocketPlatform.h"
#include "SocketInternal.h"

namespace socket_layer::detail
{
SocketPlatform& ActiveSocketPlatform()
{
    // Never destroyed: objects that end while the process ends still call it.
    static SocketPlatform& table = *new SocketPlatform;
    return table;
}

SocketPlatformCounters& MutableSocketCounters() noexcept
{
    static SocketPlatformCounters& counters = *new SocketPlatformCounters;
    return counters;
}

const SocketPlatformCounters& SocketCounters() noexcept
{
    return MutableSocketCounters();
}
} // namespace socket_layer::detail
