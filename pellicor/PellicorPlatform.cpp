#include "PellicorPlatform.h"

namespace pellicor
{

namespace
{

template <typename Call>
void LookUp(Call& call, HMODULE module, const char* name) noexcept
{
    call =
        module != nullptr ? reinterpret_cast<Call>(reinterpret_cast<void*>(::GetProcAddress(module, name))) : nullptr;
}

// The newer calls as this system has them, looked up once.
struct NewerCalls
{
    decltype(PlatformCalls::GetDpiForWindow) GetDpiForWindow;
    decltype(PlatformCalls::GetDpiForSystem) GetDpiForSystem;
    decltype(PlatformCalls::AdjustWindowRectExForDpi) AdjustWindowRectExForDpi;
    decltype(PlatformCalls::SystemParametersInfoForDpi) SystemParametersInfoForDpi;
    decltype(PlatformCalls::GetDpiForMonitor) GetDpiForMonitor;
    decltype(PlatformCalls::GetPointerType) GetPointerType;

    NewerCalls() noexcept
    {
        const HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
        LookUp(GetDpiForWindow, user32, "GetDpiForWindow");
        LookUp(GetDpiForSystem, user32, "GetDpiForSystem");
        LookUp(AdjustWindowRectExForDpi, user32, "AdjustWindowRectExForDpi");
        LookUp(SystemParametersInfoForDpi, user32, "SystemParametersInfoForDpi");
        LookUp(GetPointerType, user32, "GetPointerType");
        // Only from the system folder; Windows 7 has no shcore.dll (and may not know the
        // flag), and the call is then left null. The library stays loaded.
        LookUp(GetDpiForMonitor, ::LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32),
               "GetDpiForMonitor");
    }
};

} // namespace

PlatformCalls::PlatformCalls() noexcept
{
    BuildDate = DateFromParts(TT_BUILD_YEAR, TT_BUILD_MONTH, TT_BUILD_DAY);
    static const NewerCalls newer;
    GetDpiForWindow = newer.GetDpiForWindow;
    GetDpiForSystem = newer.GetDpiForSystem;
    AdjustWindowRectExForDpi = newer.AdjustWindowRectExForDpi;
    SystemParametersInfoForDpi = newer.SystemParametersInfoForDpi;
    GetDpiForMonitor = newer.GetDpiForMonitor;
    GetPointerType = newer.GetPointerType;
}

PlatformCalls& Platform() noexcept
{
    static PlatformCalls calls;
    return calls;
}

} // namespace pellicor
