// Pellicor.exe: shows frmTest and runs until it has been closed.
#include "MessagePump.h"
#include "frmTest.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand)
{
    if (pellicor::CreateFrmTest(instance, showCommand) == nullptr)
    {
        return 1;
    }
    return pellicor::RunMessageLoop();
}
