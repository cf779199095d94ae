// Processing of the thread's window messages, shared by the fetch module (which keeps the
// user interface alive while it waits) and the program's main loop.
#pragma once

#include <windows.h>

namespace pellicor
{

// Most messages one pass handles. Every pass ends even when handling a message posts the
// next one (as a peer that keeps sending makes Winsock do), so a wait that processes
// messages between its checks of the time limit always gets back to them.
inline constexpr int kMaxMessagesPerPass = 64;

// How a pass of message processing ended.
enum class PassEnd
{
    Stopped,           // at kMaxMessagesPerPass messages: more wait
    QuitFound,         // at a WM_QUIT, posted again for the main loop: no posted message
                       // waits before it, other input may
    QueueEmpty,        // its own last look found the queue empty
    EmptyAtLastHandler // the handler of its last message found the queue empty before it
                       // returned (see HandlerLeftQueueEmpty): what came meanwhile waits
};

// Dispatches what waits in the thread's queue, at most kMaxMessagesPerPass messages, and
// returns without blocking. A WM_QUIT found on the way is posted again for the main loop.
PassEnd ProcessPendingMessages() noexcept;

// For a window procedure whose handling of a message ends with a pass of its own that
// found the queue empty, with nothing dispatched or waited for after it: said on its way
// out (emptied true), the pass that dispatched that very message ends there, without
// asking the queue once more. A handler whose pass stopped says false.
void HandlerLeftQueueEmpty(HWND window, UINT message, WPARAM wParam, LPARAM lParam, bool emptied) noexcept;

// Translates and dispatches one message. Keyboard input for a top-level window with
// WS_EX_CONTROLPARENT gets the dialog keys (Tab, Enter, Escape) through IsDialogMessageW.
void DispatchWithDialogKeys(MSG& msg) noexcept;

// Runs the message loop until WM_QUIT and returns its exit code.
int RunMessageLoop() noexcept;

} // namespace pellicor
