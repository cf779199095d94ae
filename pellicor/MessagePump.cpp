#include "MessagePump.h"

#include "PellicorPlatform.h"

namespace pellicor
{

namespace
{

// QS_ALLINPUT as Windows 7 defines it. Windows 8 added touch and pointer input, and
// Windows 7 refuses the flags it does not know (ERROR_INVALID_FLAGS, nothing reported).
constexpr UINT kAllInputWindows7 =
    QS_MOUSE | QS_KEY | QS_RAWINPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY | QS_SENDMESSAGE;
// QS_TOUCH and QS_POINTER, which the Windows 7 headers do not know.
constexpr UINT kTouchInput = 0x0800;
constexpr UINT kPointerInput = 0x1000;
constexpr UINT kAllInputWindows8 = kAllInputWindows7 | kTouchInput | kPointerInput;

// Windows 8 brought touch and pointer input to the queue together with the pointer calls.
UINT AllInputFlags() noexcept
{
    return Platform().GetPointerType != nullptr ? kAllInputWindows8 : kAllInputWindows7;
}

// The message whose handler said last that it left the queue empty. A handler that runs
// inside another message's (in a box's loop, say) may say it too: only the pass that
// dispatched the very message it names takes the word.
struct LeftEmpty
{
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool said;
};
LeftEmpty g_leftEmpty{};

} // namespace

void HandlerLeftQueueEmpty(HWND window, UINT message, WPARAM wParam, LPARAM lParam, bool emptied) noexcept
{
    g_leftEmpty = {window, message, wParam, lParam, emptied};
}

void DispatchWithDialogKeys(MSG& msg) noexcept
{
    if (msg.hwnd != nullptr)
    {
        const HWND root = ::GetAncestor(msg.hwnd, GA_ROOT);
        if (root != nullptr && (::GetWindowLongPtrW(root, GWL_EXSTYLE) & WS_EX_CONTROLPARENT) != 0 &&
            ::IsDialogMessageW(root, &msg))
        {
            return;
        }
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
}

PassEnd ProcessPendingMessages() noexcept
{
    // Asking what the queue holds is cheaper than an empty PeekMessage, and an idle wait
    // asks a thousand times a second.
    if (HIWORD(Platform().GetQueueStatus(AllInputFlags())) == 0)
    {
        return PassEnd::QueueEmpty;
    }
    MSG msg{};
    for (int handled = 0; handled < kMaxMessagesPerPass; ++handled)
    {
        if (!::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        {
            return PassEnd::QueueEmpty;
        }
        if (msg.message == WM_QUIT)
        {
            ::PostQuitMessage(static_cast<int>(msg.wParam));
            return PassEnd::QuitFound;
        }
        g_leftEmpty.said = false;
        DispatchWithDialogKeys(msg);
        const LeftEmpty& left = g_leftEmpty;
        if (left.said && left.window == msg.hwnd && left.message == msg.message && left.wParam == msg.wParam &&
            left.lParam == msg.lParam)
        {
            g_leftEmpty.said = false;
            return PassEnd::EmptyAtLastHandler;
        }
    }
    return PassEnd::Stopped;
}

int RunMessageLoop() noexcept
{
    MSG msg{};
    for (;;)
    {
        const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1)
        {
            break;
        }
        DispatchWithDialogKeys(msg);
    }
    return static_cast<int>(msg.wParam);
}

} // namespace pellicor
