/*
 * Replaces the clock, message box and build date calls in Orvane's platform table with fakes that
 * read and write the static members of FakeDesktop. A namespace-scope initializer installs them,
 * so tests only adjust that shared state, run the code and look at the records. Helpers count the
 * thread's windows and convert between bytes and hexadecimal text.
 */
#include "OrvaneTestSupport.h"

#include "OrvanePlatform.h"

#include <cstdio>

std::vector<SYSTEMTIME> FakeDesktop::clockSettings;
std::vector<FakeDesktop::Box> FakeDesktop::boxes;
DWORD FakeDesktop::refusal = 0;
std::function<void()> FakeDesktop::onSetSystemTime;
std::function<void()> FakeDesktop::onMessageBox;
// The third field is the day of the week: 2 is Tuesday, the 23rd.
SYSTEMTIME FakeDesktop::localTime = {2003, 9, 2, 23, 16, 21, 42, 0};
SYSTEMTIME FakeDesktop::systemTime = {2003, 9, 2, 23, 16, 21, 42, 0};
int FakeDesktop::answer = IDOK;
Orvane::CivilDay FakeDesktop::buildDate = {2000, 1, 1};

using namespace Orvane;

namespace
{
BOOL WINAPI FakeSetSystemTime(const SYSTEMTIME* utc)
{
    FakeDesktop::clockSettings.push_back(*utc);
    if (FakeDesktop::onSetSystemTime)
        FakeDesktop::onSetSystemTime();
    if (FakeDesktop::refusal == 0)
        return TRUE;
    // Set after the hook has run, so that no call made there can overwrite the error.
    SetLastError(FakeDesktop::refusal);
    return FALSE;
}

int WINAPI FakeMessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type)
{
    FakeDesktop::boxes.push_back({owner, text ? text : L"", caption ? caption : L"", type, GetTickCount64()});
    if (FakeDesktop::onMessageBox)
        FakeDesktop::onMessageBox();
    return FakeDesktop::answer;
}

void WINAPI FakeGetLocalTime(LPSYSTEMTIME local)
{
    *local = FakeDesktop::localTime;
}

void WINAPI FakeGetSystemTime(LPSYSTEMTIME utc)
{
    *utc = FakeDesktop::systemTime;
}

CivilDay WINAPI FakeBuildDate()
{
    return FakeDesktop::buildDate;
}

// In place before main, for every test of the program.
[[maybe_unused]] const bool g_DesktopFaked = []
{
    OrvanePlatform& platform = ActiveOrvanePlatform();
    platform.SetSystemTime = &FakeSetSystemTime;
    platform.MessageBoxW = &FakeMessageBoxW;
    platform.GetLocalTime = &FakeGetLocalTime;
    platform.GetSystemTime = &FakeGetSystemTime;
    platform.BuildDate = &FakeBuildDate;
    return true;
}();
} // namespace

// Leaves the fakes installed; the values must match the initial ones above.
void FakeDesktop::Reset()
{
    clockSettings.clear();
    boxes.clear();
    refusal = 0;
    onSetSystemTime = nullptr;
    onMessageBox = nullptr;
    localTime = {2003, 9, 2, 23, 16, 21, 42, 0};
    systemTime = {2003, 9, 2, 23, 16, 21, 42, 0};
    answer = IDOK;
    buildDate = {2000, 1, 1};
}

int ThreadWindowCount()
{
    int count = 0;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND, LPARAM counter) -> BOOL
        {
            ++*reinterpret_cast<int*>(counter);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&count));
    return count;
}

std::string Bytes(const char* hex)
{
    std::string bytes;
    // Takes two digits at a time, so "C31AF196" gives four bytes; an odd last digit is dropped.
    for (const char* p = hex; p[0] != '\0' && p[1] != '\0'; p += 2)
    {
        unsigned value = 0;
        std::sscanf(p, "%2x", &value);
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

std::string Hex(const std::string& bytes)
{
    std::string text;
    char pair[3];
    for (const char byte : bytes)
    {
        // Without the cast a signed char such as C3 would widen to FFFFFFC3 and be cut to "FF".
        std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned char>(byte));
        text += pair;
    }
    return text;
}
