#pragma once
// frmOrvane: Orvane's only window. It offers the built-in time servers, a
// button that fetches the time from the chosen one and sets the clock
// (through a fresh clsOrvane per click), the local date and time, and a
// button that ends the program. While a fetch runs both buttons are disabled
// and every request to close the window is refused.

#include "MessagePump.h"
#include "OrvaneHandles.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

namespace Orvane
{

class frmOrvane
{
public:
    // Control identifiers.
    enum : int
    {
        IDC_TIMESERVER = 101, // cboTimeServer
        IDC_DATETIME = 102,   // txtDateTime
        IDC_GETTIME = 103,    // cmdGetTime
        IDC_QUIT = IDCANCEL,  // cmdQuit: Escape presses it too
        // The hidden labels that name the list and the text box.
        IDC_TIMESERVERLABEL = 104,
        IDC_DATETIMELABEL = 105,
    };
    // The names that a screen reader announces for the list and the text box.
    static constexpr wchar_t kTimeServerName[] = L"Time server";
    static constexpr wchar_t kDateTimeName[] = L"Local date and time";
    // The system menu's "About Orvane..." (a command of the system menu keeps
    // its low four bits clear).
    static constexpr UINT IDM_ABOUT = 0x0010;

    // The text of the About box: the program, its version, its licence and
    // where to report problems.
    static std::wstring AboutText();

    static constexpr wchar_t kWindowClass[] = L"frmOrvane";

    frmOrvane() = default;
    ~frmOrvane();
    frmOrvane(const frmOrvane&) = delete;
    frmOrvane& operator=(const frmOrvane&) = delete;

    // Creates (and so loads) the window and shows it; false when it could not
    // be created.
    bool Show(int nCmdShow);

    // Called once the window has been unloaded; the program ends there.
    void OnUnloaded(std::function<void()> handler) { m_OnUnloaded = std::move(handler); }

    HWND Handle() const noexcept { return m_Window.get(); }
    bool Busy() const noexcept { return m_Busy; }

    // A local date and time in the window's pattern, with the abbreviated
    // day and month names of the Gregorian calendar in a locale (nullptr: the
    // user's locale), e.g. "Tue, 23. Sep. 2003 16:21:42"; a month name that
    // ends in a full stop keeps just that one ("mar., 23. sept. 2003 ...").
    static std::wstring FormatDateTime(const SYSTEMTIME& local, const wchar_t* localeName);

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    // The window's messages, each to its handler below.
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Form_Create();
    LRESULT Form_DpiChanged(WPARAM wParam, LPARAM lParam);
    LRESULT Form_Command(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Form_GetDefaultButton() const;
    LRESULT Form_SetCursor(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Form_Activate(WPARAM wParam);
    LRESULT Form_SetFocus();
    LRESULT Form_SysCommand(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Form_Close();
    LRESULT Form_QueryEndSession();
    LRESULT Form_EndSession(WPARAM wParam);
    LRESULT Form_NcDestroy(UINT message, WPARAM wParam, LPARAM lParam);

    // The "About Orvane..." item of the system menu and its box.
    void AddAboutItem() const;
    void ShowAbout() const;

    bool CreateControls();
    void ApplyDpi(UINT dpi, const RECT* suggested);
    void Form_Load();
    void cmdGetTime_Click();
    void cmdQuit_Click();
    bool Form_QueryUnload() const noexcept; // true: the window may close
    void Unload();
    void RefreshPointer() const noexcept;
    std::wstring FormatNow() const;

    bool m_Busy = false;
    bool m_EndOfSessionBlocked = false; // ShutdownBlockReasonCreate is in force

    UniqueWindow m_Window;
    HWND cboTimeServer = nullptr;
    HWND txtDateTime = nullptr;
    HWND cmdGetTime = nullptr;
    HWND cmdQuit = nullptr;
    UniqueFont m_Font;
    UINT m_Dpi = USER_DEFAULT_SCREEN_DPI;
    HWND m_LastFocus = nullptr;
    std::unique_ptr<MessagePump::DialogNavigation> m_Navigation;
    std::function<void()> m_OnUnloaded;
};
} // namespace Orvane
