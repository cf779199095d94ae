// A socket object that is never released keeps the notification window until
// the process ends. Even then the window gets its own procedure back before it
// is destroyed. Exit code 0 when it does.
//
// With the argument "global": an object held in a global std::shared_ptr that
// ends after every static of the layer. The module's state outlives it: its
// socket is closed and unregistered while the window is still there.

#include "CSocket.h"
#include "MSocketSupport.h"
#include "SocketPlatform.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace
{
int g_ProcedureChanges = 0;

LONG_PTR WINAPI CountingSetWindowLongPtrA(HWND window, int index, LONG_PTR value)
{
    if (index == GWLP_WNDPROC)
        ++g_ProcedureChanges;
    return SetWindowLongPtrA(window, index, value);
}

BOOL WINAPI CheckingDestroyWindow(HWND window)
{
    if (g_ProcedureChanges % 2 != 0)
    {
        std::fputs("the window is destroyed while its procedure is still replaced\n", stderr);
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 1);
    }
    return DestroyWindow(window);
}
// Constant-initialized, so it ends after every static that is made at run time.
std::shared_ptr<CSocket> g_Global;
bool g_GlobalSocketClosed = false;

int WSAAPI NotingClosesocket(SOCKET socket)
{
    g_GlobalSocketClosed = true;
    return closesocket(socket);
}

BOOL WINAPI CheckingLateDestroyWindow(HWND window)
{
    if (!g_GlobalSocketClosed)
    {
        std::fputs("the window is destroyed while an object still has its socket registered\n", stderr);
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 1);
    }
    return DestroyWindow(window);
}

int GlobalObject()
{
    auto& api = ActiveSocketPlatform();
    api.closesocket = NotingClosesocket;
    api.DestroyWindow = CheckingLateDestroyWindow;
    g_Global = CSocket::Create();
    g_Global->Protocol(ProtocolUdp);
    g_Global->RemoteHost("127.0.0.1");
    return MSocketSupport::MessageWindow() == nullptr ? 2 : 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "global") == 0)
        return GlobalObject();
    auto& api = ActiveSocketPlatform();
    api.SetWindowLongPtrA = CountingSetWindowLongPtrA;
    api.DestroyWindow = CheckingDestroyWindow;

    auto* neverReleased = new std::shared_ptr<CSocket>(CSocket::Create());
    (*neverReleased)->Protocol(ProtocolUdp);
    (*neverReleased)->RemoteHost("127.0.0.1"); // makes and registers its socket
    if (MSocketSupport::MessageWindow() == nullptr)
    {
        std::fputs("no notification window\n", stderr);
        return 2;
    }
    return 0;
}
