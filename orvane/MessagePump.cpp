#include "MessagePump.h"

#include "OrvanePlatform.h"

#include <algorithm>
#include <vector>

namespace Orvane::MessagePump
{
namespace
{
// The registered dialog-style windows. One thread, no locks.
std::vector<HWND>& NavigationWindows()
{
    static std::vector<HWND> windows;
    return windows;
}

bool g_QuitRequested = false;
int g_QuitCode = 0;

bool HandledAsDialogMessage(MSG& message)
{
    if (message.hwnd == nullptr || message.message < WM_KEYFIRST || message.message > WM_KEYLAST)
        return false;
    const HWND root = GetAncestor(message.hwnd, GA_ROOT);
    const auto& windows = NavigationWindows();
    if (std::find(windows.begin(), windows.end(), root) == windows.end())
        return false;
    return IsDialogMessageW(root, &message) != FALSE;
}
} // namespace

DialogNavigation::DialogNavigation(HWND window) : m_Window(window)
{
    NavigationWindows().push_back(window);
}

DialogNavigation::~DialogNavigation()
{
    auto& windows = NavigationWindows();
    const auto found = std::find(windows.begin(), windows.end(), m_Window);
    if (found != windows.end())
        windows.erase(found);
}

void Dispatch(MSG& message)
{
    if (HandledAsDialogMessage(message))
        return;
    TranslateMessage(&message);
    ActiveOrvanePlatform().DispatchMessageW(&message);
}

void ProcessPending()
{
    MSG message{};
    for (int handled = 0; handled < kPassLimit; ++handled)
    {
        if (!ActiveOrvanePlatform().PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            return;
        if (message.message == WM_QUIT)
        {
            g_QuitRequested = true;
            g_QuitCode = static_cast<int>(message.wParam);
            return;
        }
        Dispatch(message);
    }
}

void WaitForMessage(DWORD milliseconds) noexcept
{
    // The wait wakes also for the touch and pointer input of Windows 8 and
    // later (QS_TOUCH, QS_POINTER, which the Windows 7 headers do not name).
    // Windows 7 does not know them: it refuses the whole mask at once, and the
    // wait would not wait. Then it waits without them, from here on.
    constexpr DWORD kNewerInput = 0x0800 | 0x1000; // QS_TOUCH | QS_POINTER
    static DWORD mask = QS_ALLINPUT | kNewerInput;
    const auto wait = ActiveOrvanePlatform().MsgWaitForMultipleObjectsEx;
    if (wait(0, nullptr, milliseconds, mask, MWMO_INPUTAVAILABLE) == WAIT_FAILED && (mask & kNewerInput) != 0)
    {
        mask &= ~kNewerInput;
        wait(0, nullptr, milliseconds, mask, MWMO_INPUTAVAILABLE);
    }
}

int RunUntilQuit()
{
    MSG message{};
    while (!g_QuitRequested)
    {
        const BOOL result = GetMessageW(&message, nullptr, 0, 0);
        if (result == -1)
            return 1;
        if (result == 0)
        {
            g_QuitRequested = true;
            g_QuitCode = static_cast<int>(message.wParam);
            break;
        }
        Dispatch(message);
    }
    g_QuitRequested = false;
    return g_QuitCode;
}

bool QuitRequested() noexcept
{
    return g_QuitRequested;
}

void RepostQuit() noexcept
{
    if (!g_QuitRequested)
        return;
    g_QuitRequested = false;
    ActiveOrvanePlatform().PostQuitMessage(g_QuitCode);
}
} // namespace Orvane::MessagePump
