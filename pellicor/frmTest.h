// frmTest: the window of the Pellicor tool. The user picks a time server, says whether the
// system clock is to be set, and starts one fetch through GetServerTime.
#pragma once

#include <windows.h>

namespace pellicor
{

// Control identifiers. The fetch and exit buttons carry the dialog manager's IDOK and
// IDCANCEL, so that Enter and Escape reach them.
inline constexpr int kIdLabel1 = 100;
inline constexpr int kIdCboServer = 101;
inline constexpr int kIdChkSynchronize = 102;
inline constexpr int kIdCmdGo = IDOK;
inline constexpr int kIdCmdExit = IDCANCEL;

// The system menu's item for the program's info (a multiple of 16 below 0xF000, as the
// system's own commands leave them), its caption and the text it shows.
inline constexpr UINT kIdmAbout = 0x0010;
inline constexpr wchar_t kAboutItem[] = L"&Info über Pellicor...";

inline constexpr wchar_t kFrmTestClass[] = L"frmTest";
inline constexpr wchar_t kFrmTestCaption[] = L"Beispiel zu basPellicor";

// The built-in time servers, in the order they are added (the list shows them sorted).
inline constexpr const wchar_t* kTimeServers[] = {
    L"time-a-wwv.nist.gov", L"time-b-wwv.nist.gov", L"time-c-wwv.nist.gov", L"time-d-wwv.nist.gov",
    L"time-a-g.nist.gov",   L"time-b-g.nist.gov",   L"time-c-g.nist.gov",   L"time-d-g.nist.gov",
};

// Creates the window with its controls, fills the server list and shows the window
// centred on the screen. Destroying the window posts WM_QUIT. Returns null on failure.
HWND CreateFrmTest(HINSTANCE instance, int showCommand);

// Whether a fetch started from the window is running.
bool IsFrmTestFetching(HWND window) noexcept;

} // namespace pellicor
