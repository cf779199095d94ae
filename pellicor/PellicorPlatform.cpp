#include "PellicorPlatform.h"

namespace pellicor
{

PlatformCalls& Platform() noexcept
{
    static PlatformCalls calls;
    return calls;
}

} // namespace pellicor
