#pragma once
// The platform calls of the socket layer, reached through one table so that
// tests can make them fail or watch them. Every entry is named after its
// Win32 or Winsock call and starts out as the real one.

#include <winsock2.h>
#include <windows.h>

#include <cstdint>

namespace socket_layer::detail
{
struct SocketPlatform
{
    // Winsock start and end
    decltype(&::WSAStartup) WSAStartup = ::WSAStartup;
    decltype(&::WSACleanup) WSACleanup = ::WSACleanup;
    decltype(&::WSAGetLastError) WSAGetLastError = ::WSAGetLastError;

    // Asynchronous notification and lookup
    decltype(&::WSAAsyncSelect) WSAAsyncSelect = ::WSAAsyncSelect;
    decltype(&::WSAAsyncGetHostByName) WSAAsyncGetHostByName = ::WSAAsyncGetHostByName;
    decltype(&::gethostbyaddr) gethostbyaddr = ::gethostbyaddr;

    // Sockets
    decltype(&::socket) socket = ::socket;
    decltype(&::closesocket) closesocket = ::closesocket;
    decltype(&::connect) connect = ::connect;
    decltype(&::bind) bind = ::bind;
    decltype(&::listen) listen = ::listen;
    decltype(&::accept) accept = ::accept;
    decltype(&::send) send = ::send;
    decltype(&::sendto) sendto = ::sendto;
    decltype(&::recv) recv = ::recv;
    decltype(&::recvfrom) recvfrom = ::recvfrom;
    decltype(&::shutdown) shutdown = ::shutdown;
    decltype(&::getsockname) getsockname = ::getsockname;
    decltype(&::getpeername) getpeername = ::getpeername;
    decltype(&::getsockopt) getsockopt = ::getsockopt;
    decltype(&::setsockopt) setsockopt = ::setsockopt;
    // Asked only after the queue refused a post of the layer's: what a
    // notification lost meanwhile would have said.
    decltype(&::select) select = ::select;

    // The hidden notification window
    decltype(&::CreateWindowExA) CreateWindowExA = ::CreateWindowExA;
    decltype(&::DestroyWindow) DestroyWindow = ::DestroyWindow;
    decltype(&::SetWindowLongPtrA) SetWindowLongPtrA = ::SetWindowLongPtrA;
    decltype(&::CallWindowProcA) CallWindowProcA = ::CallWindowProcA;
    decltype(&::RegisterWindowMessageA) RegisterWindowMessageA = ::RegisterWindowMessageA;
    decltype(&::PostMessageA) PostMessageA = ::PostMessageA;
    decltype(&::SetTimer) SetTimer = ::SetTimer;
    decltype(&::KillTimer) KillTimer = ::KillTimer;

    // Lookup result blocks
    decltype(&::GlobalAlloc) GlobalAlloc = ::GlobalAlloc;
    decltype(&::GlobalLock) GlobalLock = ::GlobalLock;
    decltype(&::GlobalUnlock) GlobalUnlock = ::GlobalUnlock;
    decltype(&::GlobalFree) GlobalFree = ::GlobalFree;
};

// The table the layer calls through. Tests change entries and put the table
// back with ScopedSocketPlatform.
SocketPlatform& ActiveSocketPlatform();

// What went through the table successfully, for leak checks: every socket
// made (socket or accept) should be closed, every window destroyed, every
// start of Winsock ended and every lookup block freed.
struct SocketPlatformCounters
{
    std::int64_t socketsOpened = 0;
    std::int64_t socketsClosed = 0;
    std::int64_t windowsCreated = 0;
    std::int64_t windowsDestroyed = 0;
    std::int64_t winsockStarts = 0;
    std::int64_t winsockCleanups = 0;
    std::int64_t blocksAllocated = 0;
    std::int64_t blocksFreed = 0;
};

const SocketPlatformCounters& SocketCounters() noexcept;

// Keeps a copy of the table and restores it when the scope ends.
class ScopedSocketPlatform
{
public:
    ScopedSocketPlatform() : m_Saved(ActiveSocketPlatform()) {}
    ~ScopedSocketPlatform() { ActiveSocketPlatform() = m_Saved; }
    ScopedSocketPlatform(const ScopedSocketPlatform&) = delete;
    ScopedSocketPlatform& operator=(const ScopedSocketPlatform&) = delete;

    SocketPlatform* operator->() { return &ActiveSocketPlatform(); }

private:
    SocketPlatform m_Saved;
};
} // namespace socket_layer::detail

#ifndef SOCKET_LAYER_NO_GLOBAL_NAMES
// For the tests and benchmarks that reach the table.
using socket_layer::detail::ActiveSocketPlatform;
using socket_layer::detail::ScopedSocketPlatform;
using socket_layer::detail::SocketCounters;
using socket_layer::detail::SocketPlatform;
using socket_layer::detail::SocketPlatformCounters;
#endif
