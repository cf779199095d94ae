#include "frmTest.h"

#include "AccessibleName.h"
#include "PellicorDate.h"
#include "PellicorHandles.h"
#include "PellicorPlatform.h"
#include "basPellicor.h"
#include "resource.h"
#include "version.h"

#include <commctrl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace pellicor
{

namespace
{

constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD kWindowExStyle = WS_EX_CONTROLPARENT;
constexpr UINT kDesignDpi = 96;

// Client area in twips (1/1440 inch).
constexpr int kClientWidthTwips = 4125;
constexpr int kClientHeightTwips = 1590;

// Height of the combo box's drop-down part, in twips: room for the eight servers.
constexpr int kDropDownTwips = 8 * 240;
// The least gap between the label and the list (4 pixels at 96 dpi).
constexpr int kLabelToListTwips = 60;

struct ControlLayout
{
    int id;
    const wchar_t* className;
    const wchar_t* text;
    DWORD style;
    int left, top, width, height; // twips
};

constexpr ControlLayout kControls[] = {
    {kIdLabel1, L"Static", L"Zeit-Server:", SS_LEFT | SS_NOPREFIX, 420, 420, 825, 195},
    {kIdCboServer, L"ComboBox", L"", CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL | WS_TABSTOP | WS_GROUP, 1380, 360, 1995,
     315},
    {kIdChkSynchronize, L"Button", L"System-Uhr synchronisieren", BS_AUTOCHECKBOX | WS_TABSTOP | WS_GROUP, 420, 720,
     2415, 255},
    {kIdCmdGo, L"Button", L"Zeit abrufen", BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP, 360, 1020, 1815, 375},
    {kIdCmdExit, L"Button", L"Beenden", BS_PUSHBUTTON | WS_TABSTOP, 2280, 1020, 1335, 375},
};

#define PELLICOR_WIDE_(text) L##text
#define PELLICOR_WIDE(text) PELLICOR_WIDE_(text)

// The project's version, as the version resource has it.
constexpr wchar_t kVersion[] = PELLICOR_WIDE(TT_VERSION_TEXT);

// What the info item shows after the version. No address for reports is known to the
// program itself.
constexpr wchar_t kAboutText[] =
    L"Ruft die Zeit von einem Zeit-Server ab (Time Protocol, RFC 868) und stellt auf Wunsch die Uhr dieses "
    L"Computers.\r\n\r\n"
    L"Lizenz: MIT (LICENSE.txt neben dem Programm).\r\n\r\n"
    L"Probleme melden: Diese Ausgabe nennt keine Adresse dafür. Bitte wenden Sie sich an die Stelle, von der Sie "
    L"Pellicor erhalten haben, und nennen Sie die Version und die angezeigte Meldung.";

int FromTwips(int twips, UINT dpi) noexcept
{
    return ::MulDiv(twips, static_cast<int>(dpi), 1440);
}

struct FormState
{
    HWND window = nullptr;
    UINT dpi = kDesignDpi;
    UniqueGdiObject font;
    HWND lastFocus = nullptr;
    // The push button that Enter presses and that carries the default frame.
    int defaultId = kIdCmdGo;

    HWND Control(int id) const noexcept { return ::GetDlgItem(window, id); }
};

FormState* StateOf(HWND window) noexcept
{
    return reinterpret_cast<FormState*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
}

// The DPI of the screen as the system scales for it (Windows 7: the only one).
UINT SystemDpi() noexcept
{
    if (const auto getDpiForSystem = Platform().GetDpiForSystem)
    {
        return getDpiForSystem();
    }
    UINT dpi = kDesignDpi;
    if (const HDC screen = ::GetDC(nullptr))
    {
        dpi = static_cast<UINT>(::GetDeviceCaps(screen, LOGPIXELSX));
        ::ReleaseDC(nullptr, screen);
    }
    return dpi != 0 ? dpi : kDesignDpi;
}

// The DPI of the monitor the window is on (Windows 8.1 and later), else the system's.
UINT WindowDpi(HWND window) noexcept
{
    const PlatformCalls& platform = Platform();
    if (platform.GetDpiForWindow != nullptr)
    {
        if (const UINT dpi = platform.GetDpiForWindow(window); dpi != 0)
        {
            return dpi;
        }
    }
    if (platform.GetDpiForMonitor != nullptr)
    {
        UINT dpiX = 0;
        UINT dpiY = 0;
        if (SUCCEEDED(platform.GetDpiForMonitor(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST),
                                                kMonitorEffectiveDpi, &dpiX, &dpiY)) &&
            dpiX != 0)
        {
            return dpiX;
        }
    }
    return SystemDpi();
}

// The message-box font, scaled to the window's monitor.
UniqueGdiObject CreateDialogFont(UINT dpi)
{
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    const auto forDpi = Platform().SystemParametersInfoForDpi;
    if (forDpi == nullptr || !forDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi))
    {
        ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
        metrics.lfMessageFont.lfHeight =
            ::MulDiv(metrics.lfMessageFont.lfHeight, static_cast<int>(dpi), static_cast<int>(SystemDpi()));
    }
    return UniqueGdiObject{::CreateFontIndirectW(&metrics.lfMessageFont)};
}

SIZE TextExtent(HWND control, HFONT font)
{
    wchar_t text[128]{};
    const int length = ::GetWindowTextW(control, text, static_cast<int>(std::size(text)));
    SIZE extent{};
    if (const HDC dc = ::GetDC(control))
    {
        const HGDIOBJ previous = ::SelectObject(dc, font);
        ::GetTextExtentPoint32W(dc, text, length, &extent);
        ::SelectObject(dc, previous);
        ::ReleaseDC(control, dc);
    }
    return extent;
}

// As wide as the glyph and the caption need in the control's font: by the classic glyph
// (13 pixels at 96 dpi and a gap), or more when the themed control measures more itself.
int CheckBoxWidth(HWND control, HFONT font, UINT dpi)
{
    int width = TextExtent(control, font).cx + ::MulDiv(13 + 6, static_cast<int>(dpi), static_cast<int>(kDesignDpi));
    SIZE ideal{};
    if (::SendMessageW(control, BCM_GETIDEALSIZE, 0, reinterpret_cast<LPARAM>(&ideal)) && ideal.cx > width)
    {
        width = ideal.cx;
    }
    return width;
}

SIZE WindowSizeForClient(UINT dpi) noexcept
{
    RECT rect{0, 0, FromTwips(kClientWidthTwips, dpi), FromTwips(kClientHeightTwips, dpi)};
    // Before Windows 10 the frame keeps the system's metrics at any DPI.
    const auto forDpi = Platform().AdjustWindowRectExForDpi;
    if (forDpi == nullptr || !forDpi(&rect, kWindowStyle, FALSE, kWindowExStyle, dpi))
    {
        ::AdjustWindowRectEx(&rect, kWindowStyle, FALSE, kWindowExStyle);
    }
    return {rect.right - rect.left, rect.bottom - rect.top};
}

// Places every control for the window's current DPI and gives it the dialog font.
void LayOut(FormState& form)
{
    // The old font is deleted only once no control uses it any more.
    UniqueGdiObject newFont = CreateDialogFont(form.dpi);
    const auto font = static_cast<HFONT>(newFont.get());
    int labelRight = 0;
    for (const ControlLayout& item : kControls)
    {
        const HWND control = form.Control(item.id);
        ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        int left = FromTwips(item.left, form.dpi);
        int width = FromTwips(item.width, form.dpi);
        int height = FromTwips(item.height, form.dpi);
        if (item.id == kIdLabel1)
        {
            const SIZE extent = TextExtent(control, font); // the label fits its text
            width = extent.cx;
            height = extent.cy;
            labelRight = left + width;
        }
        else if (item.id == kIdChkSynchronize)
        {
            width = std::max(width, CheckBoxWidth(control, font, form.dpi)); // never clips its caption
        }
        else if (item.id == kIdCboServer)
        {
            // A label that its font makes wider than designed pushes the list to the
            // right, a small gap between them, as far as the client area reaches.
            left = std::max(left, labelRight + FromTwips(kLabelToListTwips, form.dpi));
            width = std::min(width, FromTwips(kClientWidthTwips, form.dpi) - left);
            height += FromTwips(kDropDownTwips, form.dpi);
        }
        ::SetWindowPos(control, nullptr, left, FromTwips(item.top, form.dpi), width, height,
                       SWP_NOZORDER | SWP_NOACTIVATE);
    }
    form.font = std::move(newFont);
    ::InvalidateRect(form.window, nullptr, TRUE);
}

void CentreOnScreen(HWND window, SIZE size)
{
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT& area = monitor.rcWork;
    ::SetWindowPos(window, nullptr, area.left + (area.right - area.left - size.cx) / 2,
                   area.top + (area.bottom - area.top - size.cy) / 2, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

bool IsPushButton(const FormState& form, HWND control) noexcept
{
    return control != nullptr && (control == form.Control(kIdCmdGo) || control == form.Control(kIdCmdExit));
}

// The dialog manager's rule: the focused push button is the default one while a push
// button has the focus, otherwise "Zeit abrufen" is.
void SetDefaultButton(FormState& form, int id)
{
    form.defaultId = id;
    for (const int button : {kIdCmdGo, kIdCmdExit})
    {
        const HWND control = form.Control(button);
        const LONG_PTR type = ::GetWindowLongPtrW(control, GWL_STYLE) & BS_TYPEMASK;
        const LONG_PTR wanted = button == id ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
        if (type != wanted)
        {
            ::SendMessageW(control, BM_SETSTYLE, static_cast<WPARAM>(wanted), TRUE);
        }
    }
}

// The push buttons tell the window where the focus goes, however it gets there (Tab, a
// click, the window's activation, a fetch).
LRESULT CALLBACK PushButtonProc(HWND button, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR)
{
    if (FormState* form = StateOf(::GetParent(button)))
    {
        if (message == WM_SETFOCUS)
        {
            SetDefaultButton(*form, ::GetDlgCtrlID(button));
        }
        else if (message == WM_KILLFOCUS)
        {
            // Focus leaving the window keeps the default for its return.
            const auto next = reinterpret_cast<HWND>(wParam);
            if (next != nullptr && ::IsChild(form->window, next) && !IsPushButton(*form, next))
            {
                SetDefaultButton(*form, kIdCmdGo);
            }
        }
        else if (message == BM_SETSTYLE)
        {
            // The dialog manager sets the frame too (after Tab): by the same rule.
            const WPARAM type = form->defaultId == ::GetDlgCtrlID(button) ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
            wParam = (wParam & ~static_cast<WPARAM>(BS_TYPEMASK)) | type;
        }
    }
    if (message == WM_NCDESTROY)
    {
        ::RemoveWindowSubclass(button, &PushButtonProc, 0);
    }
    return ::DefSubclassProc(button, message, wParam, lParam);
}

bool CreateControls(FormState& form, HINSTANCE instance)
{
    for (const ControlLayout& item : kControls)
    {
        const HWND control =
            ::CreateWindowExW(0, item.className, item.text, WS_CHILD | WS_VISIBLE | item.style, 0, 0, 0, 0, form.window,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(item.id)), instance, nullptr);
        if (control == nullptr || (IsPushButton(form, control) && !::SetWindowSubclass(control, &PushButtonProc, 0, 0)))
        {
            return false;
        }
    }
    // The list shows its choice; screen readers get the label's text as its name.
    return NameControlByLabel(form.Control(kIdCboServer), form.Control(kIdLabel1));
}

// frmTest Load: the eight servers, none chosen.
void Load(FormState& form)
{
    const HWND list = form.Control(kIdCboServer);
    for (const wchar_t* server : kTimeServers)
    {
        ::SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(server));
    }
    ::SendMessageW(list, CB_SETMINVISIBLE, std::size(kTimeServers), 0);
    form.lastFocus = list;
}

std::wstring ControlText(HWND control)
{
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(control)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(::GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
    return text;
}

void ShowPointer(LPCWSTR cursor)
{
    ::SetCursor(::LoadCursorW(nullptr, cursor));
}

void cmdGo_Click(FormState& form)
{
    const std::wstring server = ControlText(form.Control(kIdCboServer));
    if (server.empty())
    {
        return; // no server chosen yet
    }

    const HWND exitButton = form.Control(kIdCmdExit);
    ShowPointer(IDC_WAIT);
    if (::GetFocus() == exitButton)
    {
        ::SetFocus(form.Control(kIdCmdGo));
    }
    ::EnableWindow(exitButton, FALSE);

    const bool ticked = ::SendMessageW(form.Control(kIdChkSynchronize), BM_GETCHECK, 0, 0) != BST_UNCHECKED;
    const DATE received = GetServerTime(server, ticked ? kTrue : kFalse, kTrue);

    // A press during a fetch reaches GetServerTime, which turns it away: the running
    // fetch gives the exit button and the pointer back when it returns.
    if (!IsFetchRunning())
    {
        ::EnableWindow(exitButton, TRUE);
        ShowPointer(IDC_ARROW);
    }

    if (YearOf(received) > 2002)
    {
        const std::wstring text = L"Zeit wurde abgerufen!\r\nUTC-Datum: " + FormatDateTime(received);
        Platform().MessageBoxW(form.window, text.c_str(), kProgramTitle, MB_OK | MB_ICONINFORMATION);
    }
}

// Info: the version, the licence and where to report problems.
void ShowAbout(const FormState& form)
{
    const std::wstring text = std::wstring{L"Pellicor, Version "} + kVersion + L"\r\n\r\n" + kAboutText;
    Platform().MessageBoxW(form.window, text.c_str(), kProgramTitle, MB_OK | MB_ICONINFORMATION);
}

void AddAboutItem(HWND window)
{
    if (const HMENU menu = ::GetSystemMenu(window, FALSE))
    {
        ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        ::AppendMenuW(menu, MF_STRING, kIdmAbout, kAboutItem);
    }
}

void cmdExit_Click(FormState& form)
{
    // Escape arrives here too; it does nothing while the button is disabled.
    if (IsFetchRunning() || !::IsWindowEnabled(form.Control(kIdCmdExit)))
    {
        return;
    }
    ::DestroyWindow(form.window);
}

// --- The window's messages -----------------------------------------------------------------
// Each handler gets the message as it came; what it leaves to the system goes on to the
// default procedure.

LRESULT Default(FormState& form, UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::DefWindowProcW(form.window, message, wParam, lParam);
}

LRESULT OnCommand(FormState& form, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == kIdCmdGo)
    {
        cmdGo_Click(form);
        return 0;
    }
    if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == kIdCmdExit)
    {
        cmdExit_Click(form);
        return 0;
    }
    return Default(form, message, wParam, lParam);
}

LRESULT OnGetDefId(FormState& form, UINT, WPARAM, LPARAM)
{
    return MAKELRESULT(form.defaultId, DC_HASDEFID);
}

LRESULT OnSetCursor(FormState& form, UINT message, WPARAM wParam, LPARAM lParam)
{
    // HTERROR (a click on the window while a box has disabled it) is left to the default,
    // which beeps and shows the normal pointer.
    if (IsFetchRunning() && static_cast<short>(LOWORD(lParam)) != HTERROR)
    {
        ShowPointer(IDC_WAIT);
        return TRUE;
    }
    return Default(form, message, wParam, lParam);
}

LRESULT OnCtlColorStatic(FormState&, UINT, WPARAM wParam, LPARAM)
{
    // The label and the check box in the colours of the window's face and its text, so that
    // they stay legible in every colour scheme (high contrast ones too).
    const PlatformCalls& platform = Platform();
    const auto dc = reinterpret_cast<HDC>(wParam);
    ::SetTextColor(dc, platform.GetSysColor(COLOR_BTNTEXT));
    ::SetBkColor(dc, platform.GetSysColor(COLOR_BTNFACE));
    return reinterpret_cast<LRESULT>(platform.GetSysColorBrush(COLOR_BTNFACE));
}

LRESULT OnActivate(FormState& form, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (LOWORD(wParam) == WA_INACTIVE)
    {
        if (const HWND focus = ::GetFocus(); focus != nullptr && ::IsChild(form.window, focus))
        {
            form.lastFocus = focus;
        }
    }
    return Default(form, message, wParam, lParam);
}

LRESULT OnSetFocus(FormState& form, UINT, WPARAM, LPARAM)
{
    if (form.lastFocus != nullptr && ::IsWindowEnabled(form.lastFocus))
    {
        ::SetFocus(form.lastFocus);
    }
    return 0;
}

LRESULT OnDpiChanged(FormState& form, UINT, WPARAM wParam, LPARAM lParam)
{
    form.dpi = HIWORD(wParam);
    const auto* suggested = reinterpret_cast<const RECT*>(lParam);
    ::SetWindowPos(form.window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
    LayOut(form);
    return 0;
}

LRESULT OnSysCommand(FormState& form, UINT message, WPARAM wParam, LPARAM lParam)
{
    if ((wParam & 0xFFF0) == kIdmAbout)
    {
        ShowAbout(form);
        return 0;
    }
    return Default(form, message, wParam, lParam);
}

LRESULT OnClose(FormState& form, UINT, WPARAM, LPARAM)
{
    // GetServerTime still uses this thread's windows and its own: the close waits.
    if (!IsFetchRunning())
    {
        ::DestroyWindow(form.window);
    }
    return 0;
}

LRESULT OnDestroy(FormState&, UINT, WPARAM, LPARAM)
{
    ::PostQuitMessage(0);
    return 0;
}

LRESULT OnNcDestroy(FormState& form, UINT message, WPARAM wParam, LPARAM lParam)
{
    const HWND window = form.window;
    ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    delete &form;
    return ::DefWindowProcW(window, message, wParam, lParam);
}

// The window owns its state from here to WM_NCDESTROY.
void OnNcCreate(HWND window)
{
    auto form = std::make_unique<FormState>();
    form->window = window;
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form.release()));
}

// The table of contents: one line per message, to its handler.
LRESULT CALLBACK FrmTestProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE)
    {
        OnNcCreate(window);
    }
    FormState* form = StateOf(window);
    if (form == nullptr)
    {
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    switch (message)
    {
    case WM_COMMAND:
        return OnCommand(*form, message, wParam, lParam);
    case DM_GETDEFID:
        return OnGetDefId(*form, message, wParam, lParam);
    case WM_SETCURSOR:
        return OnSetCursor(*form, message, wParam, lParam);
    case WM_CTLCOLORSTATIC:
        return OnCtlColorStatic(*form, message, wParam, lParam);
    case WM_ACTIVATE:
        return OnActivate(*form, message, wParam, lParam);
    case WM_SETFOCUS:
        return OnSetFocus(*form, message, wParam, lParam);
    case WM_DPICHANGED:
        return OnDpiChanged(*form, message, wParam, lParam);
    case WM_SYSCOMMAND:
        return OnSysCommand(*form, message, wParam, lParam);
    case WM_CLOSE:
        return OnClose(*form, message, wParam, lParam);
    case WM_DESTROY:
        return OnDestroy(*form, message, wParam, lParam);
    case WM_NCDESTROY:
        return OnNcDestroy(*form, message, wParam, lParam);
    default:
        return Default(*form, message, wParam, lParam);
    }
}

bool RegisterFrmTestClass(HINSTANCE instance)
{
    WNDCLASSEXW wc{};
    if (::GetClassInfoExW(instance, kFrmTestClass, &wc))
    {
        return true;
    }
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &FrmTestProc;
    wc.hInstance = instance;
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = ::GetSysColorBrush(COLOR_BTNFACE);
    wc.lpszClassName = kFrmTestClass;
    wc.hIcon = static_cast<HICON>(
        ::LoadImageW(instance, MAKEINTRESOURCEW(IDI_PELLICOR), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
    wc.hIconSm =
        static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(IDI_PELLICOR), IMAGE_ICON,
                                        ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    return ::RegisterClassExW(&wc) != 0;
}

} // namespace

HWND CreateFrmTest(HINSTANCE instance, int showCommand)
{
    if (!RegisterFrmTestClass(instance))
    {
        return nullptr;
    }
    const SIZE initial = WindowSizeForClient(SystemDpi());
    const HWND window = ::CreateWindowExW(kWindowExStyle, kFrmTestClass, kFrmTestCaption, kWindowStyle, CW_USEDEFAULT,
                                          CW_USEDEFAULT, initial.cx, initial.cy, nullptr, nullptr, instance, nullptr);
    if (window == nullptr)
    {
        return nullptr;
    }
    FormState& state = *StateOf(window);

    if (!CreateControls(state, instance))
    {
        ::DestroyWindow(window);
        return nullptr;
    }
    Load(state);
    AddAboutItem(window);

    // Centre on the primary screen, then size for the DPI of the monitor it landed on.
    CentreOnScreen(window, initial);
    state.dpi = WindowDpi(window);
    LayOut(state);
    CentreOnScreen(window, WindowSizeForClient(state.dpi));

    ::ShowWindow(window, showCommand);
    ::UpdateWindow(window);
    ::SetFocus(state.lastFocus);
    return window;
}

bool IsFrmTestFetching(HWND window) noexcept
{
    return StateOf(window) != nullptr && IsFetchRunning();
}

} // namespace pellicor
