#include "frmOrvane.h"

#include "OrvanePlatform.h"
#include "OrvaneServers.h"
#include "clsOrvane.h"
#include "resource.h"
#include "version.h"

#include <array>
#include <cwchar>
#include <iterator>

namespace Orvane
{

namespace
{
// A narrow string literal of a macro as a wide one.
#define ORVANE_WIDEN(text) L##text
#define ORVANE_WIDE(text) ORVANE_WIDEN(text)

// The window's design, in twips (1/1440 inch).
constexpr int kTwipsPerInch = 1440;
constexpr SIZE kClientTwips = {3375, 1695};
constexpr POINT kClientPositionTwips = {6825, 5475};

struct ControlDesign
{
    int id;
    const wchar_t* windowClass;
    const wchar_t* caption;
    DWORD style;
    DWORD exStyle;
    RECT twips; // left, top, width, height
};

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
// There is no default button: Enter presses a button only while it has the
// focus (BS_NOTIFY tells the window when it does).
constexpr DWORD kButton = kChild | BS_PUSHBUTTON | BS_NOTIFY;
// The list and the text box have no label on the window. A screen reader
// names a control after the label that comes before it, visible or not: each
// gets a hidden one, so that it is announced with its name. The buttons are
// named by their captions.
constexpr DWORD kHiddenLabel = WS_CHILD | SS_LEFT | SS_NOPREFIX;
constexpr std::array<ControlDesign, 6> kControls = {{
    {frmOrvane::IDC_TIMESERVERLABEL, L"Static", frmOrvane::kTimeServerName, kHiddenLabel, 0, {0, 0, 0, 0}},
    {frmOrvane::IDC_TIMESERVER,
     L"ComboBox",
     L"",
     kChild | WS_GROUP | WS_VSCROLL | CBS_DROPDOWNLIST,
     0,
     {120, 120, 3135, 360}},
    {frmOrvane::IDC_DATETIMELABEL, L"Static", frmOrvane::kDateTimeName, kHiddenLabel, 0, {0, 0, 0, 0}},
    {frmOrvane::IDC_DATETIME, L"Edit", L"Text1", kChild | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, {120, 600, 3135, 360}},
    {frmOrvane::IDC_GETTIME, L"Button", L"Get Time", kButton, 0, {120, 1080, 1215, 495}},
    {frmOrvane::IDC_QUIT, L"Button", L"Quit", kButton, 0, {2040, 1080, 1215, 495}},
}};

static_assert(kControls[1].id == frmOrvane::IDC_TIMESERVER);

// Arial 9.75 point, in hundredths of a point.
constexpr int kFontCentipoints = 975;

constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD kWindowExStyle = WS_EX_CONTROLPARENT;

// What the window tells the system while a fetch holds off the end of the
// session.
constexpr wchar_t kEndOfSessionBlocked[] = L"Uhrzeit wird abgerufen";

int ToPixels(int twips, UINT dpi) noexcept
{
    return MulDiv(twips, static_cast<int>(dpi), kTwipsPerInch);
}

HFONT CreateFormFont(UINT dpi) noexcept
{
    return CreateFontW(-MulDiv(kFontCentipoints, static_cast<int>(dpi), 72 * 100), 0, 0, 0, FW_NORMAL, FALSE, FALSE,
                       FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       DEFAULT_PITCH | FF_SWISS, L"Arial");
}

// The DPI of the system, and of the monitor a window is on. Before Windows 10
// there is only the system's, as the screen reports it.
UINT SystemDpi() noexcept
{
    if (const auto getDpiForSystem = ActiveOrvanePlatform().GetDpiForSystem)
        return getDpiForSystem();
    UINT dpi = USER_DEFAULT_SCREEN_DPI;
    if (const HDC screen = GetDC(nullptr))
    {
        dpi = static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSX));
        ReleaseDC(nullptr, screen);
    }
    return dpi != 0 ? dpi : USER_DEFAULT_SCREEN_DPI;
}

UINT WindowDpi(HWND window) noexcept
{
    if (const auto getDpiForWindow = ActiveOrvanePlatform().GetDpiForWindow)
        return getDpiForWindow(window);
    return SystemDpi();
}

// The window rectangle whose client area has the designed size at a DPI.
// Without the DPI-aware call the frame is the system's; ApplyDpi makes up
// any difference from the client area it measures.
RECT WindowRectFor(POINT clientOrigin, UINT dpi) noexcept
{
    RECT rect = {clientOrigin.x, clientOrigin.y, clientOrigin.x + ToPixels(kClientTwips.cx, dpi),
                 clientOrigin.y + ToPixels(kClientTwips.cy, dpi)};
    if (const auto adjustForDpi = ActiveOrvanePlatform().AdjustWindowRectExForDpi)
        adjustForDpi(&rect, kWindowStyle, FALSE, kWindowExStyle, dpi);
    else
        AdjustWindowRectEx(&rect, kWindowStyle, FALSE, kWindowExStyle);
    return rect;
}

// Moves a rectangle into the work area of its monitor, as far as it fits.
RECT KeptOnScreen(RECT rect) noexcept
{
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (!GetMonitorInfoW(MonitorFromRect(&rect, MONITOR_DEFAULTTONEAREST), &monitor))
        return rect;
    const RECT& work = monitor.rcWork;
    const LONG dx = rect.right > work.right ? work.right - rect.right : 0;
    const LONG dy = rect.bottom > work.bottom ? work.bottom - rect.bottom : 0;
    OffsetRect(&rect, dx, dy);
    OffsetRect(&rect, rect.left < work.left ? work.left - rect.left : 0, rect.top < work.top ? work.top - rect.top : 0);
    return rect;
}

// A name of the Gregorian calendar in a locale, whatever calendar the locale
// uses by default: the day and the year beside it are Gregorian.
std::wstring GregorianName(const wchar_t* localeName, CALTYPE type)
{
    wchar_t text[80] = {};
    const int length = static_cast<int>(std::size(text));
    if (GetCalendarInfoEx(localeName, CAL_GREGORIAN, nullptr, type, text, length, nullptr) <= 0)
        return {};
    return text;
}
} // namespace

frmOrvane::~frmOrvane()
{
    m_OnUnloaded = nullptr;
    m_Window.reset();
}

bool frmOrvane::Show(int nCmdShow)
{
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    if (!GetClassInfoExW(instance, kWindowClass, &windowClass))
    {
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &frmOrvane::WindowProc;
        windowClass.hInstance = instance;
        windowClass.hIcon = static_cast<HICON>(
            LoadImageW(instance, MAKEINTRESOURCEW(IDI_ORVANE), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
        windowClass.hIconSm =
            static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_ORVANE), IMAGE_ICON,
                                          GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_SHARED));
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        windowClass.lpszClassName = kWindowClass;
        if (!RegisterClassExW(&windowClass))
            return false;
    }

    // Placed where it was designed, at the DPI of the system; WM_CREATE
    // settles the DPI of the monitor it lands on.
    const UINT dpi = SystemDpi();
    const RECT rect =
        WindowRectFor({ToPixels(kClientPositionTwips.x, dpi), ToPixels(kClientPositionTwips.y, dpi)}, dpi);
    const HWND window =
        CreateWindowExW(kWindowExStyle, kWindowClass, L"Form2", kWindowStyle, rect.left, rect.top,
                        rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr, instance, this);
    if (window == nullptr)
        return false;
    ShowWindow(window, nCmdShow);
    UpdateWindow(window);
    return true;
}

LRESULT CALLBACK frmOrvane::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE)
    {
        auto* form = static_cast<frmOrvane*>(reinterpret_cast<const CREATESTRUCTW*>(lParam)->lpCreateParams);
        form->m_Window.reset(window);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    }
    auto* form = reinterpret_cast<frmOrvane*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (form == nullptr)
        return DefWindowProcW(window, message, wParam, lParam);
    try
    {
        return form->HandleMessage(message, wParam, lParam);
    }
    catch (...)
    {
        // Nothing may unwind through the window system; the message counts as
        // handled as far as it got.
        return 0;
    }
}

LRESULT frmOrvane::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message)
    {
    case WM_CREATE:
        return Form_Create();
    case WM_DPICHANGED:
        return Form_DpiChanged(wParam, lParam);
    case WM_COMMAND:
        return Form_Command(message, wParam, lParam);
    case DM_GETDEFID:
        return Form_GetDefaultButton();
    case WM_SETCURSOR:
        return Form_SetCursor(message, wParam, lParam);
    case WM_ACTIVATE:
        return Form_Activate(wParam);
    case WM_SETFOCUS:
        return Form_SetFocus();
    case WM_SYSCOMMAND:
        return Form_SysCommand(message, wParam, lParam);
    case WM_CLOSE:
        return Form_Close();
    case WM_QUERYENDSESSION:
        return Form_QueryEndSession();
    case WM_ENDSESSION:
        return Form_EndSession(wParam);
    case WM_NCDESTROY:
        return Form_NcDestroy(message, wParam, lParam);
    default:
        return DefWindowProcW(m_Window.get(), message, wParam, lParam);
    }
}

LRESULT frmOrvane::Form_Create()
{
    if (!CreateControls())
        return -1;
    ApplyDpi(WindowDpi(m_Window.get()), nullptr);
    Form_Load();
    return 0;
}

LRESULT frmOrvane::Form_DpiChanged(WPARAM wParam, LPARAM lParam)
{
    ApplyDpi(LOWORD(wParam), reinterpret_cast<const RECT*>(lParam));
    return 0;
}

LRESULT frmOrvane::Form_Command(UINT message, WPARAM wParam, LPARAM lParam)
{
    if ((LOWORD(wParam) == IDC_GETTIME || LOWORD(wParam) == IDC_QUIT) &&
        (HIWORD(wParam) == BN_SETFOCUS || HIWORD(wParam) == BN_KILLFOCUS))
    {
        // The button with the focus is the one Enter presses, and looks so.
        SendMessageW(reinterpret_cast<HWND>(lParam), BM_SETSTYLE,
                     HIWORD(wParam) == BN_SETFOCUS ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON, TRUE);
        return 0;
    }
    if (HIWORD(wParam) == BN_CLICKED)
    {
        switch (LOWORD(wParam))
        {
        case IDC_GETTIME:
            cmdGetTime_Click();
            return 0;
        case IDC_QUIT: // also Escape
            cmdQuit_Click();
            return 0;
        default:
            break;
        }
    }
    return DefWindowProcW(m_Window.get(), message, wParam, lParam);
}

LRESULT frmOrvane::Form_GetDefaultButton() const
{
    // The dialog manager asks which button Enter presses: the one with the
    // focus, and none while the focus is elsewhere.
    const HWND focus = GetFocus();
    if (focus != nullptr && (focus == cmdGetTime || focus == cmdQuit))
        return MAKELRESULT(GetDlgCtrlID(focus), DC_HASDEFID);
    return 0;
}

LRESULT frmOrvane::Form_SetCursor(UINT message, WPARAM wParam, LPARAM lParam)
{
    // During a fetch the pointer shows that the window is busy. Over a window
    // that a message box has disabled it stays the system's.
    if (m_Busy && LOWORD(lParam) == HTCLIENT)
    {
        SetCursor(LoadCursorW(nullptr, IDC_APPSTARTING));
        return TRUE;
    }
    return DefWindowProcW(m_Window.get(), message, wParam, lParam);
}

LRESULT frmOrvane::Form_Activate(WPARAM wParam)
{
    if (LOWORD(wParam) == WA_INACTIVE)
    {
        const HWND focus = GetFocus();
        if (focus != nullptr && IsChild(m_Window.get(), focus))
            m_LastFocus = focus;
    }
    else
    {
        SetFocus(m_LastFocus != nullptr && IsWindowEnabled(m_LastFocus) ? m_LastFocus : cboTimeServer);
    }
    return 0;
}

LRESULT frmOrvane::Form_SetFocus()
{
    SetFocus(m_LastFocus != nullptr && IsWindowEnabled(m_LastFocus) ? m_LastFocus : cboTimeServer);
    return 0;
}

LRESULT frmOrvane::Form_SysCommand(UINT message, WPARAM wParam, LPARAM lParam)
{
    // The system keeps the low four bits of the command for itself.
    if ((wParam & 0xFFF0) == IDM_ABOUT)
    {
        ShowAbout();
        return 0;
    }
    return DefWindowProcW(m_Window.get(), message, wParam, lParam);
}

LRESULT frmOrvane::Form_Close()
{
    Unload();
    return 0;
}

LRESULT frmOrvane::Form_QueryEndSession()
{
    if (Form_QueryUnload())
        return TRUE;
    // The system shows why to the user; the reason goes with the fetch.
    if (!m_EndOfSessionBlocked)
        m_EndOfSessionBlocked =
            ActiveOrvanePlatform().ShutdownBlockReasonCreate(m_Window.get(), kEndOfSessionBlocked) != FALSE;
    return FALSE;
}

LRESULT frmOrvane::Form_EndSession(WPARAM wParam)
{
    if (wParam != FALSE && Form_QueryUnload())
        DestroyWindow(m_Window.get());
    return 0;
}

LRESULT frmOrvane::Form_NcDestroy(UINT message, WPARAM wParam, LPARAM lParam)
{
    const HWND window = m_Window.get();
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    m_Navigation.reset();
    m_Window.release();
    cboTimeServer = txtDateTime = cmdGetTime = cmdQuit = m_LastFocus = nullptr;
    const auto unloaded = std::move(m_OnUnloaded);
    m_OnUnloaded = nullptr;
    if (unloaded)
        unloaded();
    return DefWindowProcW(window, message, wParam, lParam);
}

bool frmOrvane::CreateControls()
{
    const HWND window = m_Window.get();
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    for (const ControlDesign& design : kControls)
    {
        const HWND control =
            CreateWindowExW(design.exStyle, design.windowClass, design.caption, design.style, 0, 0, 0, 0, window,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(design.id)), instance, nullptr);
        if (control == nullptr)
            return false;
    }
    cboTimeServer = GetDlgItem(window, IDC_TIMESERVER);
    txtDateTime = GetDlgItem(window, IDC_DATETIME);
    cmdGetTime = GetDlgItem(window, IDC_GETTIME);
    cmdQuit = GetDlgItem(window, IDC_QUIT);
    m_Navigation = std::make_unique<MessagePump::DialogNavigation>(window);
    return true;
}

void frmOrvane::ApplyDpi(UINT dpi, const RECT* suggested)
{
    const HWND window = m_Window.get();
    m_Dpi = dpi != 0 ? dpi : USER_DEFAULT_SCREEN_DPI;

    UniqueFont font(CreateFormFont(m_Dpi));
    for (const ControlDesign& design : kControls)
    {
        const HWND control = GetDlgItem(window, design.id);
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font.get()), FALSE);
        SetWindowPos(control, nullptr, ToPixels(design.twips.left, m_Dpi), ToPixels(design.twips.top, m_Dpi),
                     ToPixels(design.twips.right, m_Dpi), ToPixels(design.twips.bottom, m_Dpi),
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
    m_Font = std::move(font); // the controls have let go of the old one

    // A drop-down list takes its closed height from its selection field, and
    // that from the font: bring it to the designed height, and leave room
    // below it for the whole list when it drops down.
    const RECT listTwips = kControls[1].twips;
    const int fieldHeight = ToPixels(listTwips.bottom, m_Dpi);
    const auto closedHeight = [this]
    {
        RECT closed{};
        GetWindowRect(cboTimeServer, &closed);
        return static_cast<int>(closed.bottom - closed.top);
    };
    // The height set is measured, not assumed: combo boxes differ in what
    // they add to it for the field's frame.
    int setHeight = static_cast<int>(SendMessageW(cboTimeServer, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0));
    for (int attempt = 0; attempt < 2 && closedHeight() != fieldHeight; ++attempt)
    {
        setHeight += fieldHeight - closedHeight();
        if (setHeight <= 0)
            break;
        SendMessageW(cboTimeServer, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), setHeight);
    }
    const auto listItemHeight = static_cast<int>(SendMessageW(cboTimeServer, CB_GETITEMHEIGHT, 0, 0));
    SetWindowPos(cboTimeServer, nullptr, 0, 0, ToPixels(listTwips.right, m_Dpi),
                 fieldHeight + listItemHeight * static_cast<int>(Orvane::kTimeServers.size()) + 2,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

    POINT clientOrigin{0, 0};
    ClientToScreen(window, &clientOrigin);
    RECT target{};
    if (suggested != nullptr)
    {
        // Keep the frame where the system suggests, with our own size.
        const RECT frame = WindowRectFor({0, 0}, m_Dpi);
        target = {suggested->left, suggested->top, suggested->left + (frame.right - frame.left),
                  suggested->top + (frame.bottom - frame.top)};
    }
    else
    {
        target = KeptOnScreen(WindowRectFor(clientOrigin, m_Dpi));
    }
    SetWindowPos(window, nullptr, target.left, target.top, target.right - target.left, target.bottom - target.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);

    // The frame the system draws may differ from the one computed for the
    // DPI (for instance before the system has moved the window to the new
    // DPI itself): make up the difference, so that the client area keeps its
    // designed size.
    RECT client{};
    GetClientRect(window, &client);
    const int missingWidth = ToPixels(kClientTwips.cx, m_Dpi) - client.right;
    const int missingHeight = ToPixels(kClientTwips.cy, m_Dpi) - client.bottom;
    if (missingWidth != 0 || missingHeight != 0)
        SetWindowPos(window, nullptr, 0, 0, target.right - target.left + missingWidth,
                     target.bottom - target.top + missingHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    InvalidateRect(window, nullptr, TRUE);
}

void frmOrvane::AddAboutItem() const
{
    const HMENU menu = GetSystemMenu(m_Window.get(), FALSE);
    if (menu == nullptr)
        return;
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, IDM_ABOUT, L"&About Orvane...");
}

std::wstring frmOrvane::AboutText()
{
    return L"Orvane " ORVANE_WIDE(
        TT_VERSION_TEXT) L"\n\n"
                         L"Gets the time from a time server (Time Protocol, RFC 868) and sets this computer's "
                         L"clock.\n\n"
                         L"Licence: MIT (LICENSE.txt beside the program).\n\n"
                         L"Reporting problems: this copy names no address for reports. Please tell whoever gave you "
                         L"Orvane, with its version and what the window showed.";
}

void frmOrvane::ShowAbout() const
{
    ActiveOrvanePlatform().MessageBoxW(m_Window.get(), AboutText().c_str(), L"About Orvane",
                                       MB_OK | MB_ICONINFORMATION);
}

void frmOrvane::Form_Load()
{
    AddAboutItem();
    for (const wchar_t* server : Orvane::kTimeServers)
        SendMessageW(cboTimeServer, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(server));
    SendMessageW(cboTimeServer, CB_SETCURSEL, 0, 0);
    SendMessageW(txtDateTime, EM_SETREADONLY, TRUE, 0);
    SetWindowTextW(txtDateTime, FormatNow().c_str());
}

void frmOrvane::cmdGetTime_Click()
{
    if (m_Busy)
        return; // a click that reaches us nested inside a running fetch

    m_Busy = true;
    // The buttons are about to be disabled: a focus on one of them moves to
    // the server list, which stays usable, and comes back afterwards.
    const HWND focus = GetFocus();
    const bool focusOnButton = focus == cmdGetTime || focus == cmdQuit;
    if (focusOnButton)
        SetFocus(cboTimeServer);
    EnableWindow(cmdGetTime, FALSE);
    EnableWindow(cmdQuit, FALSE);
    RefreshPointer();

    const ScopeExit endOfFetch(
        [this, focus, focusOnButton]
        {
            m_Busy = false;
            if (m_EndOfSessionBlocked)
            {
                ActiveOrvanePlatform().ShutdownBlockReasonDestroy(m_Window.get());
                m_EndOfSessionBlocked = false;
            }
            EnableWindow(cmdGetTime, TRUE);
            EnableWindow(cmdQuit, TRUE);
            // The focus goes back to the button, but not from a list that
            // the user has opened meanwhile: moving it would shut the list.
            const bool listOpen = SendMessageW(cboTimeServer, CB_GETDROPPEDSTATE, 0, 0) != FALSE;
            if (focusOnButton && GetFocus() == cboTimeServer && !listOpen)
                SetFocus(focus);
            RefreshPointer();
        });

    {
        wchar_t server[256] = {};
        GetWindowTextW(cboTimeServer, server, static_cast<int>(std::size(server)));
        clsOrvane client;
        client.Owner(m_Window.get());
        client.Init(server, Orvane::kTimePort);
        client.Run();
        client.Done();
    }
    SetWindowTextW(txtDateTime, FormatNow().c_str());
}

void frmOrvane::cmdQuit_Click()
{
    Unload();
}

bool frmOrvane::Form_QueryUnload() const noexcept
{
    return !m_Busy;
}

void frmOrvane::Unload()
{
    if (!Form_QueryUnload())
    {
        ActiveOrvanePlatform().MessageBeep(MB_OK); // refused, and the user hears so
        return;
    }
    DestroyWindow(m_Window.get());
}

void frmOrvane::RefreshPointer() const noexcept
{
    // The pointer changes when it next moves; one that rests over the window
    // is set again now, as a move would.
    POINT at{};
    if (!GetCursorPos(&at))
        return;
    const HWND under = WindowFromPoint(at);
    if (under == nullptr || GetAncestor(under, GA_ROOT) != m_Window.get())
        return;
    const LPARAM position = MAKELPARAM(static_cast<WORD>(at.x), static_cast<WORD>(at.y));
    const auto hit = static_cast<WORD>(SendMessageW(under, WM_NCHITTEST, 0, position));
    SendMessageW(under, WM_SETCURSOR, reinterpret_cast<WPARAM>(under), MAKELPARAM(hit, WM_MOUSEMOVE));
}

std::wstring frmOrvane::FormatNow() const
{
    SYSTEMTIME now{};
    ActiveOrvanePlatform().GetLocalTime(&now);
    return FormatDateTime(now, LOCALE_NAME_USER_DEFAULT);
}

std::wstring frmOrvane::FormatDateTime(const SYSTEMTIME& local, const wchar_t* localeName)
{
    // ddd\,\ dd\.\ mmm\.\ yyyy\ hh\:nn\:ss
    // SYSTEMTIME counts the days of the week from Sunday (0), the calendar's
    // names run from Monday.
    const CALTYPE day = CAL_SABBREVDAYNAME1 + (static_cast<CALTYPE>(local.wDayOfWeek) + 6) % 7;
    const CALTYPE month =
        CAL_SABBREVMONTHNAME1 + (local.wMonth >= 1 && local.wMonth <= 12 ? static_cast<CALTYPE>(local.wMonth) - 1 : 0);
    wchar_t numbers[64] = {};
    std::swprintf(numbers, std::size(numbers), L"%02u", static_cast<unsigned>(local.wDay));
    std::wstring monthName = GregorianName(localeName, month);
    // Where the abbreviation ends in a full stop of its own ("sept."), it is
    // the one that follows the month.
    if (!monthName.ends_with(L'.'))
        monthName += L'.';
    std::wstring text = GregorianName(localeName, day) + L", " + numbers + L". " + monthName + L" ";
    std::swprintf(numbers, std::size(numbers), L"%04u %02u:%02u:%02u", static_cast<unsigned>(local.wYear),
                  static_cast<unsigned>(local.wHour), static_cast<unsigned>(local.wMinute),
                  static_cast<unsigned>(local.wSecond));
    return text + numbers;
}
} // namespace Orvane
