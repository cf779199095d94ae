// A socket object that is never released keeps the notification window until
// the process ends. Even then the window gets its own procedure back before it
// is destroyed. Exit code 0 when it does.

#include "CSocket.h"
#include "MSocketSupport.h"
#include "SocketPlatform.h"

#include <cstdio>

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
} // namespace

int main()
{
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
