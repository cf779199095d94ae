#include "OrvanePlatform.h"

OrvanePlatform& ActiveOrvanePlatform() noexcept
{
    static OrvanePlatform table;
    return table;
}

CivilDay OrvaneBuildDate() noexcept
{
    return {TT_BUILD_YEAR, TT_BUILD_MONTH, TT_BUILD_DAY};
}
