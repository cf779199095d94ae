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

// Dispatches what waits in the thread's queue, at most kMaxMessagesPerPass messages, and
// returns without blocking. A WM_QUIT found on the way is posted again for the main loop.
// True when the pass ended because the queue was empty.
bool ProcessPendingMessages() noexcept;

// Translates and dispatches one message. Keyboard input for a top-level window with
// WS_EX_CONTROLPARENT gets the dialog keys (Tab, Enter, Escape) through IsDialogMessageW.
void DispatchWithDialogKeys(MSG& msg) noexcept;

// Runs the message loop until WM_QUIT and returns its exit code.
int RunMessageLoop() noexcept;

} // namespace pellicor
