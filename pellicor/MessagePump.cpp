#include "MessagePump.h"

namespace pellicor
{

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

bool ProcessPendingMessages() noexcept
{
    // Asking what the queue holds is cheaper than an empty PeekMessage, and an idle wait
    // asks a thousand times a second.
    if (HIWORD(::GetQueueStatus(QS_ALLINPUT)) == 0)
    {
        return true;
    }
    MSG msg{};
    for (int handled = 0; handled < kMaxMessagesPerPass; ++handled)
    {
        if (!::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        {
            return true;
        }
        if (msg.message == WM_QUIT)
        {
            ::PostQuitMessage(static_cast<int>(msg.wParam));
            return false;
        }
        DispatchWithDialogKeys(msg);
    }
    return false;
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
