#pragma once
// Counts every call that the socket layer makes through its platform table (see
// BenchSupport.h: LiveCallCounts, CallsText).
#include "SocketPlatform.h"

#include "BenchSupport.h"

namespace bench
{
// Every entry of the table is counted; one added to the table must be added here.
static_assert(sizeof(SocketPlatform) == 33 * sizeof(void*), "count the new entry of SocketPlatform here");

inline void CountSocketLayerCalls(SocketPlatform& table)
{
    BENCH_COUNT_ENTRY(table, SocketPlatform, WSAStartup);
    BENCH_COUNT_ENTRY(table, SocketPlatform, WSACleanup);
    BENCH_COUNT_ENTRY(table, SocketPlatform, WSAGetLastError);
    BENCH_COUNT_ENTRY(table, SocketPlatform, WSAAsyncSelect);
    BENCH_COUNT_ENTRY(table, SocketPlatform, WSAAsyncGetHostByName);
    BENCH_COUNT_ENTRY(table, SocketPlatform, gethostbyaddr);
    BENCH_COUNT_ENTRY(table, SocketPlatform, socket);
    BENCH_COUNT_ENTRY(table, SocketPlatform, closesocket);
    BENCH_COUNT_ENTRY(table, SocketPlatform, connect);
    BENCH_COUNT_ENTRY(table, SocketPlatform, bind);
    BENCH_COUNT_ENTRY(table, SocketPlatform, listen);
    BENCH_COUNT_ENTRY(table, SocketPlatform, accept);
    BENCH_COUNT_ENTRY(table, SocketPlatform, send);
    BENCH_COUNT_ENTRY(table, SocketPlatform, sendto);
    BENCH_COUNT_ENTRY(table, SocketPlatform, recv);
    BENCH_COUNT_ENTRY(table, SocketPlatform, recvfrom);
    BENCH_COUNT_ENTRY(table, SocketPlatform, shutdown);
    BENCH_COUNT_ENTRY(table, SocketPlatform, getsockname);
    BENCH_COUNT_ENTRY(table, SocketPlatform, getpeername);
    BENCH_COUNT_ENTRY(table, SocketPlatform, getsockopt);
    BENCH_COUNT_ENTRY(table, SocketPlatform, setsockopt);
    BENCH_COUNT_ENTRY(table, SocketPlatform, CreateWindowExA);
    BENCH_COUNT_ENTRY(table, SocketPlatform, DestroyWindow);
    BENCH_COUNT_ENTRY(table, SocketPlatform, SetWindowLongPtrA);
    BENCH_COUNT_ENTRY(table, SocketPlatform, CallWindowProcA);
    BENCH_COUNT_ENTRY(table, SocketPlatform, RegisterWindowMessageA);
    BENCH_COUNT_ENTRY(table, SocketPlatform, PostMessageA);
    BENCH_COUNT_ENTRY(table, SocketPlatform, SetTimer);
    BENCH_COUNT_ENTRY(table, SocketPlatform, KillTimer);
    BENCH_COUNT_ENTRY(table, SocketPlatform, GlobalAlloc);
    BENCH_COUNT_ENTRY(table, SocketPlatform, GlobalLock);
    BENCH_COUNT_ENTRY(table, SocketPlatform, GlobalUnlock);
    BENCH_COUNT_ENTRY(table, SocketPlatform, GlobalFree);
}
} // namespace bench
