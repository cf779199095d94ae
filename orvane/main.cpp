// Orvane: shows its window and ends when the window is gone.
#include "MessagePump.h"
#include "frmOrvane.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int nCmdShow)
{
    Orvane::frmOrvane form;
    form.OnUnloaded([] { PostQuitMessage(0); });
    if (!form.Show(nCmdShow))
        return 1;
    return Orvane::MessagePump::RunUntilQuit();
}
