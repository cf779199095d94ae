/*
 * Holds the one mutable call table that callers share.
 */
#include "OrvanePlatform.h"

OrvanePlatform& ActiveOrvanePlatform() noexcept
{
    // Built on the first call, whatever the initialization order.
    static OrvanePlatform table;
    return table;
}
