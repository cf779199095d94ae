#pragma once
// The thread's message processing, shared by the program's main loop and by
// the waits of the time client, which process messages while a fetch runs.

#include <windows.h>

namespace Orvane::MessagePump
{
// The most messages that one pass handles. A pass normally ends because the
// queue is empty; the limit ends it when a peer keeps the queue filled (a
// server that floods a socket re-posts its read notification as fast as it
// is handled).
inline constexpr int kPassLimit = 256;

// One pass: handles the messages waiting in the thread's queue, at most
// kPassLimit of them, and returns without blocking. A WM_QUIT taken here is
// kept for the main loop (see QuitRequested and RepostQuit).
void ProcessPending();

// Gives up the processor until a message is waiting or the time is up.
// Returns at once when messages are already waiting, seen or not.
void WaitForMessage(DWORD milliseconds) noexcept;

// Translates and dispatches one message; keyboard navigation goes to the
// dialog-style window it belongs to.
void Dispatch(MSG& message);

// The main loop: handles messages until WM_QUIT and returns its exit code.
int RunUntilQuit();

// Whether a pass has taken a WM_QUIT that the main loop has not seen yet.
bool QuitRequested() noexcept;

// Posts a WM_QUIT that a pass has kept again, with its exit code, so that
// the loop that waits for it (the main loop, or whatever modal loop the
// thread returns to) gets it. Does nothing when none was kept.
void RepostQuit() noexcept;

// A top-level window whose keyboard navigation (Tab, Enter, Escape) is done
// by IsDialogMessage while it is registered.
class DialogNavigation
{
public:
    explicit DialogNavigation(HWND window);
    ~DialogNavigation();
    DialogNavigation(const DialogNavigation&) = delete;
    DialogNavigation& operator=(const DialogNavigation&) = delete;

private:
    HWND m_Window;
};
} // namespace Orvane::MessagePump
