// PumpMessagesUntil: dispatches the thread's messages until a condition holds,
// a time limit passes or WM_QUIT comes.

#include "MessagePump.h"

#include <windows.h>

#include <algorithm>
#include <optional>

namespace socket_layer
{
namespace
{
using Clock = std::chrono::steady_clock;

// The end of the wait, none for a limit that no clock reaches.
std::optional<Clock::time_point> Deadline(std::chrono::milliseconds limit)
{
    const Clock::time_point now = Clock::now();
    if (limit >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return std::nullopt;
    return now + limit;
}

// Milliseconds left until the deadline, rounded up so that the wait does not
// end just before it; INFINITE without one.
DWORD WaitTime(const std::optional<Clock::time_point>& deadline)
{
    if (!deadline)
        return INFINITE;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
}
} // namespace

bool PumpMessagesUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const std::optional<Clock::time_point> deadline = Deadline(limit);
    if (done())
        return true;
    for (;;)
    {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
        {
            if (message.message == WM_QUIT)
            {
                PostQuitMessage(static_cast<int>(message.wParam));
                return done();
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
            if (done())
                return true;
        }
        const DWORD wait = WaitTime(deadline);
        if (wait == 0)
            return false;
        // Wakes for any new message, also one that came while the queue was
        // being emptied; sent messages are dispatched by the next PeekMessageW.
        MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}
} // namespace socket_layer
