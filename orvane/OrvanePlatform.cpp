/*
 * Owns the shared call table and supplies its default build date.
 */
#include "OrvanePlatform.h"

namespace Orvane
{

OrvanePlatform& ActiveOrvanePlatform() noexcept
{
    // Built on first call, so static initializers elsewhere can use it.
    static OrvanePlatform table;
    return table;
}

CivilDay WINAPI OrvaneBuildDate()
{
    return {TT_BUILD_YEAR, TT_BUILD_MONTH, TT_BUILD_DAY};
}
} // namespace Orvane
