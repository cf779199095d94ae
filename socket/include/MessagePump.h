#pragma once
// Processing the thread's window messages while a program waits for its
// sockets' events: the loop every console program and test of the layer
// needs, with a time limit.

#include <chrono>
#include <functional>

namespace socket_layer
{
// Dispatches the calling thread's messages (PeekMessageW, TranslateMessage,
// DispatchMessageW, so Unicode windows get their text as it is) until done()
// holds or limit has passed, and returns whether done() held. done() is asked
// before the first message and after each one; between messages the thread
// sleeps until a message comes or the limit ends (no busy loop, no timer of
// its own). A limit of zero or less dispatches what is waiting now.
// std::chrono::milliseconds::max() waits without a limit.
//
// WM_QUIT ends the wait early: it is posted again with its exit code
// (PostQuitMessage), so the program's own loop still sees it, and the result
// is done() at that moment.
//
// It may be called inside an event handler (the events then arrive nested);
// done may be any callable, such as [&] { return client.done; }.
bool PumpMessagesUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
} // namespace socket_layer

#ifndef SOCKET_LAYER_NO_GLOBAL_NAMES
using socket_layer::PumpMessagesUntil;
#endif
