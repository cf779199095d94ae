#pragma once
// Counts every call that the socket layer makes through its platform table (see
// BenchSupport.h: LiveCallCounts, CallsText).
#include "SocketPlatform.h"

#include "BenchSupport.h"

namespace bench
{
// The entries of the table that are counted: every one.
// clang-format off
#define SOCKET_COUNTED_ENTRIES(X) \
    X(WSAStartup) \
    X(WSACleanup) \
    X(WSAGetLastError) \
    X(WSAAsyncSelect) \
    X(WSAAsyncGetHostByName) \
    X(gethostbyaddr) \
    X(socket) \
    X(closesocket) \
    X(connect) \
    X(bind) \
    X(listen) \
    X(accept) \
    X(send) \
    X(sendto) \
    X(recv) \
    X(recvfrom) \
    X(shutdown) \
    X(getsockname) \
    X(getpeername) \
    X(getsockopt) \
    X(setsockopt) \
    X(select) \
    X(CreateWindowExA) \
    X(DestroyWindow) \
    X(SetWindowLongPtrA) \
    X(CallWindowProcA) \
    X(RegisterWindowMessageA) \
    X(PostMessageA) \
    X(SetTimer) \
    X(KillTimer) \
    X(GlobalAlloc) \
    X(GlobalLock) \
    X(GlobalUnlock) \
    X(GlobalFree)
// clang-format on

template <class Table>
constexpr int CountedSocketEntries()
{
    return 0 SOCKET_COUNTED_ENTRIES(BENCH_PRESENT_ENTRY);
}
static_assert(sizeof(SocketPlatform) == CountedSocketEntries<SocketPlatform>() * sizeof(void*),
              "count the new entry of SocketPlatform here");

template <class Table>
void CountSocketLayerCalls(Table& table, const char* group = "")
{
    SOCKET_COUNTED_ENTRIES(BENCH_COUNT_ENTRY);
}
} // namespace bench
