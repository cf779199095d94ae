#include "SocketPlatform.h"
#include "SocketInternal.h"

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
