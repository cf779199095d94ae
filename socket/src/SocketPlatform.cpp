#include "SocketPlatform.h"
#include "SocketInternal.h"

SocketPlatform& ActiveSocketPlatform()
{
    static SocketPlatform table;
    return table;
}

SocketPlatformCounters& MutableSocketCounters() noexcept
{
    static SocketPlatformCounters counters;
    return counters;
}

const SocketPlatformCounters& SocketCounters() noexcept
{
    return MutableSocketCounters();
}
