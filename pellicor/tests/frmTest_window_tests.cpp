// The real frmTest window with a scripted network behind GetServerTime: its controls,
// what one press of "Zeit abrufen" does to the window, the success message, and the keys.
#include "FakePlatform.h"
#include "MessagePump.h"
#include "PellicorDate.h"
#include "frmTest.h"
#include "version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

using namespace pellicor;
using namespace pellicor::testing;

namespace
{

// The buffer starts zeroed, so a window without text or a failing call gives an empty string; a
// text longer than 255 characters comes back cut.
std::wstring TextOf(HWND window)
{
    wchar_t text[256]{};
    ::GetWindowTextW(window, text, 256);
    return text;
}

std::wstring ClassOf(HWND window)
{
    wchar_t name[64]{};
    ::GetClassNameW(window, name, 64);
    return name;
}

// The calls as this system has them, the newer ones too, whatever a test put in the table.
const PlatformCalls& System()
{
    // A table of its own, built with its defaults on first use: what a test writes through
    // Platform() never reaches it.
    static const PlatformCalls calls;
    return calls;
}

bool WaitPointer()
{
    // The predefined cursors are shared, so loading one again yields the same handle and comparing
    // handles is enough.
    return ::GetCursor() == ::LoadCursorW(nullptr, IDC_WAIT);
}

// The control's client area as it paints itself (WM_PRINTCLIENT), pixel by pixel.
std::vector<RGBQUAD> Rendered(HWND control)
{
    RECT client{};
    ::GetClientRect(control, &client);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = client.right;
    // The negative height makes the bitmap top-down: the first pixel in memory is the top left
    // one.
    info.bmiHeader.biHeight = -client.bottom;
    info.bmiHeader.biPlanes = 1;
    // At 32 bits a pixel is exactly one RGBQUAD and rows carry no padding, so the whole picture
    // can be copied as one block of width times height.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const HDC dc = ::CreateCompatibleDC(nullptr);
    const HBITMAP bitmap = ::CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    std::vector<RGBQUAD> pixels;
    // Without a bitmap, as for a control with an empty client area, the result is an empty vector;
    // a caller must not take that for a blank picture.
    if (bitmap != nullptr)
    {
        // The order matters from here on: GDI may batch its drawing, so it is flushed before the
        // bits are read directly; the pixels are copied while the bitmap still owns them; and the
        // old object goes back into the DC before the bitmap is deleted.
        const HGDIOBJ previous = ::SelectObject(dc, bitmap);
        ::SendMessageW(control, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT | PRF_ERASEBKGND);
        ::GdiFlush();
        const auto* first = static_cast<const RGBQUAD*>(bits);
        pixels.assign(first, first + static_cast<std::size_t>(client.right) * client.bottom);
        ::SelectObject(dc, previous);
        ::DeleteObject(bitmap);
    }
    ::DeleteDC(dc);
    return pixels;
}

// Takes the darkest channel, so only a pixel near white is bright: pure blue (0, 0, 255) gives 0,
// and (255, 255, 200) gives 200.
int Brightness(RGBQUAD pixel)
{
    return std::min({pixel.rgbRed, pixel.rgbGreen, pixel.rgbBlue});
}

// Counts from 0 up to 89. Callers compare such counts to tell how much dark text or dark
// background a control shows.
int CountDark(const std::vector<RGBQUAD>& pixels)
{
    return static_cast<int>(std::count_if(pixels.begin(), pixels.end(), [](RGBQUAD p) { return Brightness(p) < 90; }));
}

void Drain()
{
    MSG msg;
    // The null window takes the messages of all windows of this thread. WM_QUIT is removed but not
    // acted on, so that the quit left by a closed window cannot end a message loop that runs
    // later.
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
    {
        if (msg.message != WM_QUIT)
        {
            ::DispatchMessageW(&msg);
        }
    }
}

// Each test gets a fresh window on a fresh fake. The fake is a member, so it exists before SetUp
// creates the window and outlives the destruction in TearDown.
class Window : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fake_->hosts = {{"time-a-g.nist.gov", ::inet_addr("127.0.37.2")}};
        // The reply of the default server, which a successful fetch shows as 24.12.2003 18:00:00;
        // tests that fetch more than once have to supply it again.
        fake_->answers = {{ReplyBytes(0xC39452A0)}};
        fake_->sleepAdvance = 0.01;
        window_ = CreateFrmTest(::GetModuleHandleW(nullptr), SW_SHOWNORMAL);
        // A failure here ends SetUp and skips the test body, but TearDown still runs; its IsWindow
        // check copes with the null handle.
        ASSERT_NE(window_, nullptr);
        Drain();
        Activate();
    }
    void TearDown() override
    {
        // Several tests close the window themselves, so it may be gone already. The queue is
        // emptied in either case, as closing can leave WM_QUIT behind.
        if (::IsWindow(window_))
        {
            ::DestroyWindow(window_);
        }
        Drain();
    }

    // Under X11 the activation arrives with the display's events, and a window destroyed
    // just before can still take the focus with it: wait until the window has been the
    // active one for a moment.
    void Activate()
    {
        // Both calls look at this thread's own input state: the window must be active and some
        // window of the thread must have the keyboard focus.
        const auto active = [this]
        {
            return ::GetActiveWindow() == window_ && ::GetFocus() != nullptr;
        };
        // The limit is checked only after a round, so at least one attempt is made. When time runs
        // out the function returns without a failure; tests that depend on the focus assert it
        // themselves.
        const ULONGLONG deadline = ::GetTickCount64() + 3000;
        do
        {
            ::SetForegroundWindow(window_);
            ProcessPendingMessages();
            // The window has to stay active for 200 ms on end. Losing the activation leaves the
            // inner loop early, and the outer one asks for the foreground again. The wait wakes on
            // input or after 20 ms, so events are handled as they come without spinning.
            const ULONGLONG settled = ::GetTickCount64() + 200;
            while (active() && ::GetTickCount64() < settled)
            {
                ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
                ProcessPendingMessages();
            }
            if (active())
            {
                return;
            }
        } while (::GetTickCount64() < deadline);
    }

    HWND Control(int id) const { return ::GetDlgItem(window_, id); }
    // Picks the first entry of the sorted list, time-a-g.nist.gov, the one host SetUp makes known.
    // CB_SETCURSEL sends the parent no selection notification, unlike a choice by the user.
    void ChooseServer() { ::SendMessageW(Control(kIdCboServer), CB_SETCURSEL, 0, 0); }
    // Sets the state directly; unlike a click, BM_SETCHECK does not notify the parent.
    void Tick() { ::SendMessageW(Control(kIdChkSynchronize), BM_SETCHECK, BST_CHECKED, 0); }
    // The click is sent, not posted, so it returns only when the window has handled the command.
    // Tests can therefore check the boxes and calls of a whole fetch on the next line.
    void PressGo() { ::SendMessageW(Control(kIdCmdGo), BM_CLICK, 0, 0); }
    // Keys are posted so that they pass through the message loop, where Tab, Enter and Escape get
    // their dialog meaning; sent straight to the control they would bypass it. The key-up value
    // 0xC0000001 is a repeat count of 1 with the "was down" and "released" bits set.
    void PostKey(HWND to, WPARAM key)
    {
        ::PostMessageW(to, WM_KEYDOWN, key, 1);
        ::PostMessageW(to, WM_KEYUP, key, 0xC0000001);
        // Handling one message can post others, so the queue is worked through several times.
        for (int i = 0; i < 5; ++i)
        {
            ProcessPendingMessages();
        }
    }

    FakePlatform fake_;
    HWND window_ = nullptr;
};

// Which of the calls newer than Windows 7 the system has: Windows 10 1607 has them all,
// Windows 8.1 only GetDpiForMonitor (here for a monitor at 120 dpi), Windows 7 none.
struct SystemCase
{
    const char* name;
    bool windows10Calls;
    // Counts only when windows10Calls is false; with the Windows 10 calls the table is left as it
    // is.
    bool monitorDpiCall;
};

void PrintTo(const SystemCase& c, std::ostream* os)
{
    *os << c.name;
}

constexpr UINT kMonitorDpi81 = 120;

// Gives the same answer for any monitor, so the expected layout does not depend on the display the
// tests run on.
HRESULT WINAPI MonitorAt120Dpi(HMONITOR, MonitorDpiType, UINT* dpiX, UINT* dpiY)
{
    *dpiX = kMonitorDpi81;
    *dpiY = kMonitorDpi81;
    return S_OK;
}

class OnSystem : public Window, public ::testing::WithParamInterface<SystemCase>
{
protected:
    void SetUp() override
    {
        // The table has to be changed before Window::SetUp, because that creates the window and
        // with it the first layout.
        PlatformCalls& platform = Platform();
        if (!GetParam().windows10Calls)
        {
            platform.GetDpiForWindow = nullptr;
            platform.GetDpiForSystem = nullptr;
            platform.AdjustWindowRectExForDpi = nullptr;
            platform.SystemParametersInfoForDpi = nullptr;
            platform.GetDpiForMonitor = GetParam().monitorDpiCall ? &MonitorAt120Dpi : nullptr;
        }
        Window::SetUp();
    }
    // The DPI the window is to be laid out for.
    UINT WindowDpi() const
    {
        // The condition groups as (windows10Calls or not monitorDpiCall). Windows10 and Windows7
        // thus take the DPI the real system reports for the window, and only Windows81 takes the
        // 120 of the replaced monitor call.
        return GetParam().windows10Calls || !GetParam().monitorDpiCall ? System().GetDpiForWindow(window_)
                                                                       : kMonitorDpi81;
    }
};

INSTANTIATE_TEST_SUITE_P(Systems, OnSystem,
                         ::testing::Values(SystemCase{"Windows10", true, false}, SystemCase{"Windows81", false, true},
                                           SystemCase{"Windows7", false, false}),
                         [](const auto& testInfo) { return std::string{testInfo.param.name}; });

TEST_P(OnSystem, HasItsControlsWhereTheLayoutPutsThemAtTheWindowsDpi)
{
    EXPECT_EQ(TextOf(window_), L"Beispiel zu basPellicor");
    const auto style = static_cast<DWORD>(::GetWindowLongPtrW(window_, GWL_STYLE));
    EXPECT_TRUE(style & WS_MINIMIZEBOX);
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);
    EXPECT_FALSE(style & WS_THICKFRAME);

    const UINT dpi = WindowDpi();
    // A twip is 1/1440 inch, and MulDiv rounds to the nearest pixel. The client width of 4125
    // twips is 275 pixels at 96 dpi; at 120 dpi it is 343.75, hence 344.
    const auto px = [dpi](int twips)
    {
        return ::MulDiv(twips, static_cast<int>(dpi), 1440);
    };
    RECT client{};
    ::GetClientRect(window_, &client);
    EXPECT_EQ(client.right, px(4125));
    EXPECT_EQ(client.bottom, px(1590));

    struct Expected
    {
        int id;
        const wchar_t* className;
        const wchar_t* text;
        int left, top, width, height; // twips; height 0: not fixed by the layout
    };
    const Expected controls[] = {
        {kIdCboServer, L"ComboBox", L"", 1380, 360, 1995, 0},
        {kIdChkSynchronize, L"Button", L"System-Uhr synchronisieren", 420, 720, 2415, 255},
        {kIdCmdGo, L"Button", L"Zeit abrufen", 360, 1020, 1815, 375},
        {kIdCmdExit, L"Button", L"Beenden", 2280, 1020, 1335, 375},
    };
    for (const Expected& e : controls)
    {
        SCOPED_TRACE(::testing::Message() << "control " << e.id);
        const HWND control = Control(e.id);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(ClassOf(control), e.className);
        EXPECT_EQ(TextOf(control), e.text);
        // The rectangle arrives in screen coordinates; mapping it as two points turns it into
        // client coordinates of the window, in which the layout is given.
        RECT r{};
        ::GetWindowRect(control, &r);
        ::MapWindowPoints(HWND_DESKTOP, window_, reinterpret_cast<POINT*>(&r), 2);
        EXPECT_EQ(r.left, px(e.left));
        EXPECT_EQ(r.top, px(e.top));
        if (e.id == kIdChkSynchronize)
        {
            EXPECT_GE(r.right - r.left, px(e.width)) << "at least, wider where its caption needs it";
        }
        else
        {
            EXPECT_EQ(r.right - r.left, px(e.width));
        }
        if (e.height != 0)
        {
            EXPECT_EQ(r.bottom - r.top, px(e.height));
        }
    }

    // The label stands apart from the table because only its corner is fixed. Its width follows
    // the text and merely has to end before the list begins at 1380 twips.
    const HWND label = Control(kIdLabel1);
    EXPECT_EQ(ClassOf(label), L"Static");
    EXPECT_EQ(TextOf(label), L"Zeit-Server:");
    RECT r{};
    ::GetWindowRect(label, &r);
    ::MapWindowPoints(HWND_DESKTOP, window_, reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ(r.left, px(420));
    EXPECT_EQ(r.top, px(420));
    EXPECT_GT(r.right - r.left, 0) << "sized to its text";
    EXPECT_LT(r.right, px(1380)) << "clear of the list";

    EXPECT_TRUE(::GetWindowLongPtrW(Control(kIdCmdGo), GWL_STYLE) & BS_DEFPUSHBUTTON);
    EXPECT_EQ(::SendMessageW(Control(kIdChkSynchronize), BM_GETCHECK, 0, 0), BST_UNCHECKED);

    RECT frame{};
    ::GetWindowRect(window_, &frame);
    MONITORINFO monitor{};
    // GetMonitorInfoW fails unless the size is filled in first.
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoW(::MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &monitor);
    // Centred in the work area, which leaves out the taskbar. The halves are integer divisions, so
    // an odd width or height can put the centres one pixel apart.
    EXPECT_NEAR((frame.left + frame.right) / 2, (monitor.rcWork.left + monitor.rcWork.right) / 2, 1);
    EXPECT_NEAR((frame.top + frame.bottom) / 2, (monitor.rcWork.top + monitor.rcWork.bottom) / 2, 1);
}

TEST_P(OnSystem, LaysItselfOutAgainWhenMovedToAMonitorWithAnotherDpi)
{
    // Twice the first DPI, so a control left at its old place or size cannot pass by chance.
    const UINT dpi = 2 * WindowDpi();
    const auto px = [dpi](int twips)
    {
        return ::MulDiv(twips, static_cast<int>(dpi), 1440);
    };
    // The font's description is copied out now, since the comparison below must not depend on the
    // old font handle after the window has changed its font.
    LOGFONTW before{};
    ::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(Control(kIdCmdGo), WM_GETFONT, 0, 0)), sizeof before, &before);
    // Built as the system would suggest it: the client area at the new DPI, widened by the frame.
    // The real call is used because the window's own table has none in the Windows 8.1 and Windows
    // 7 cases.
    RECT suggested{100, 100, 100 + px(4125), 100 + px(1590)};
    System().AdjustWindowRectExForDpi(&suggested, static_cast<DWORD>(::GetWindowLongPtrW(window_, GWL_STYLE)), FALSE,
                                      static_cast<DWORD>(::GetWindowLongPtrW(window_, GWL_EXSTYLE)), dpi);

    ::SendMessageW(window_, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));

    RECT frame{};
    ::GetWindowRect(window_, &frame);
    // The window has to take over the suggested place and width, and its controls must follow at
    // the new DPI.
    EXPECT_EQ(frame.left, suggested.left);
    EXPECT_EQ(frame.right - frame.left, suggested.right - suggested.left);
    RECT r{};
    ::GetWindowRect(Control(kIdCmdExit), &r);
    ::MapWindowPoints(HWND_DESKTOP, window_, reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ(r.left, px(2280));
    EXPECT_EQ(r.top, px(1020));
    EXPECT_EQ(r.right - r.left, px(1335));
    LOGFONTW after{};
    ::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(Control(kIdCmdGo), WM_GETFONT, 0, 0)), sizeof after, &after);
    // The height may be stored as a negative number (character height), so magnitudes are
    // compared; one unit is left for rounding at either DPI.
    EXPECT_NEAR(std::abs(after.lfHeight), 2 * std::abs(before.lfHeight), 1);
}

TEST_F(Window, OffersTheEightServersSortedWithNoneChosen)
{
    const HWND list = Control(kIdCboServer);
    EXPECT_TRUE(::GetWindowLongPtrW(list, GWL_STYLE) & CBS_DROPDOWNLIST);
    EXPECT_EQ(::SendMessageW(list, CB_GETCURSEL, 0, 0), CB_ERR);
    EXPECT_EQ(TextOf(list), L"");

    std::vector<std::wstring> shown;
    const auto count = ::SendMessageW(list, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i)
    {
        // CB_GETLBTEXT is told no buffer size, so the buffer must hold the longest server name
        // with its terminator.
        wchar_t entry[64]{};
        ::SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(entry));
        shown.emplace_back(entry);
    }
    std::vector<std::wstring> expected(std::begin(kTimeServers), std::end(kTimeServers));
    // Sorts by character code, so the test passes only if the list box's own order agrees with
    // that for these names.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(shown, expected);
}

TEST_F(Window, TheSystemMenuOffersInfoWithTheVersionTheLicenceAndWhereToReportProblems)
{
    // FALSE asks for the menu the window uses now; TRUE would reset it to the default and lose the
    // added entry.
    const HMENU menu = ::GetSystemMenu(window_, FALSE);
    const int count = ::GetMenuItemCount(menu);
    // Needed before the last two positions are read: the separator at count - 2 and the Info entry
    // at count - 1.
    ASSERT_GE(count, 2);
    EXPECT_EQ(::GetMenuItemID(menu, count - 1), kIdmAbout);
    wchar_t caption[64]{};
    ::GetMenuStringW(menu, count - 1, caption, static_cast<int>(std::size(caption)), MF_BYPOSITION);
    EXPECT_STREQ(caption, L"&Info über Pellicor...");
    EXPECT_EQ(::GetMenuState(menu, count - 2, MF_BYPOSITION) & MF_SEPARATOR, static_cast<UINT>(MF_SEPARATOR));

    ::SendMessageW(window_, WM_SYSCOMMAND, kIdmAbout, 0);

    ASSERT_EQ(fake_->boxes.size(), 1u);
    const ShownBox& box = fake_->boxes[0];
    const std::string version = TT_VERSION_TEXT;
    // The version is widened character by character, which holds for ASCII text only. The line
    // break in the pattern makes sure that nothing follows the number.
    EXPECT_NE(box.text.find(L"Version " + std::wstring(version.begin(), version.end()) + L"\r\n"), std::wstring::npos)
        << "the version";
    EXPECT_NE(box.text.find(L"Lizenz: MIT"), std::wstring::npos);
    EXPECT_NE(box.text.find(L"Probleme melden: "), std::wstring::npos);
    EXPECT_EQ(box.caption, L"Pellicor");
    EXPECT_EQ(box.type, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
    EXPECT_EQ(box.owner, window_);
    EXPECT_EQ(fake_->Count("WSAStartup"), 0) << "no fetch";

    // The system's own commands still reach the default.
    ::SendMessageW(window_, WM_SYSCOMMAND, SC_CLOSE, 0);
    // The default handling turns SC_CLOSE into WM_CLOSE. If the window kept every WM_SYSCOMMAND
    // for itself, it would still be there.
    EXPECT_FALSE(::IsWindow(window_));
}

TEST_F(Window, PressingGoWithNoServerChosenDoesNothing)
{
    PressGo();

    EXPECT_TRUE(fake_->calls.empty());
    EXPECT_TRUE(fake_->boxes.empty());
    EXPECT_FALSE(WaitPointer());
    EXPECT_TRUE(::IsWindowEnabled(Control(kIdCmdExit)));
}

TEST_F(Window, DuringAFetchTheExitIsLockedThePointerBusyAndCloseRefused)
{
    ChooseServer();
    bool checked = false;
    // The fake runs this from within the fetch, while PressGo has not yet returned: the only
    // moment at which the locked state can be seen.
    fake_->duringSleep = [&]
    {
        if (checked)
        {
            return;
        }
        // Set before anything is sent, so that a further sleep does not repeat the checks. It also
        // proves after the press that they ran at all.
        checked = true;
        EXPECT_FALSE(::IsWindowEnabled(Control(kIdCmdExit)));
        EXPECT_TRUE(WaitPointer());
        ::SetCursor(::LoadCursorW(nullptr, IDC_ARROW)); // the pointer moves over the window
        // A nonzero result says the message was dealt with, so the default does not put the arrow
        // back.
        EXPECT_TRUE(::SendMessageW(window_, WM_SETCURSOR, reinterpret_cast<WPARAM>(Control(kIdCmdGo)),
                                   MAKELPARAM(HTCLIENT, WM_MOUSEMOVE)));
        EXPECT_TRUE(WaitPointer());
        EXPECT_TRUE(IsFrmTestFetching(window_));

        // A click on the window while a box has disabled it: the default beeps, and the
        // pointer is the normal one, since the box waits for the user.
        ::SetCursor(::LoadCursorW(nullptr, IDC_ARROW));
        // The low word carries the hit test, the high word the mouse message. HTERROR is -2, so it
        // is cut to 16 bits (0xFFFE) to stay within the low word.
        const LPARAM clickOnDisabled = MAKELPARAM(static_cast<WORD>(HTERROR), WM_LBUTTONDOWN);
        EXPECT_EQ(::SendMessageW(window_, WM_SETCURSOR, reinterpret_cast<WPARAM>(window_), clickOnDisabled),
                  ::DefWindowProcW(window_, WM_SETCURSOR, reinterpret_cast<WPARAM>(window_), clickOnDisabled));
        EXPECT_FALSE(WaitPointer()) << "the hourglass while a box waits";
        ::SetCursor(::LoadCursorW(nullptr, IDC_WAIT));

        ::SendMessageW(window_, WM_CLOSE, 0, 0);
        ::SendMessageW(window_, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0); // Escape
        // Both messages were sent and are fully handled by now, so a window that gave in to either
        // would already be gone.
        EXPECT_TRUE(::IsWindow(window_));
    };

    PressGo();

    EXPECT_TRUE(checked);
    EXPECT_TRUE(::IsWindow(window_));
    EXPECT_TRUE(::IsWindowEnabled(Control(kIdCmdExit)));
    EXPECT_FALSE(WaitPointer());
    EXPECT_FALSE(IsFrmTestFetching(window_));
}

struct PressCase
{
    const char* name;
    // Seconds since 1900-01-01 00:00:00 UTC, as the server sends them.
    std::uint32_t reply; // 0: the server stays silent
    bool ticked;
    // The expected texts in the order they appear; empty means that no box may be shown.
    std::vector<std::wstring> boxes;
    bool clockSet;
};

void PrintTo(const PressCase& c, std::ostream* os)
{
    *os << c.name;
}

class Press : public Window, public ::testing::WithParamInterface<PressCase>
{
};

TEST_P(Press, ShowsTheUtcDateOfASuccessfulFetchFrom2003On)
{
    const PressCase& c = GetParam();
    // The silent case takes away the answer and the event that SetUp and the fake provide, so the
    // fetch has to give up by itself.
    if (c.reply == 0)
    {
        fake_->answers.clear();
        fake_->eventsOnFirstSleep.clear();
        fake_->sleepAdvance = 0.25;
    }
    else
    {
        fake_->answers = {{ReplyBytes(c.reply)}};
    }
    ChooseServer();
    if (c.ticked)
    {
        Tick();
    }

    PressGo();

    std::vector<std::wstring> texts;
    for (const ShownBox& box : fake_->boxes)
    {
        texts.push_back(box.text);
        EXPECT_EQ(box.caption, L"Pellicor");
    }
    // Comparing the whole list checks number, order and wording of the boxes at once.
    EXPECT_EQ(texts, c.boxes);
    EXPECT_EQ(fake_->lookups, std::vector<std::string>{"time-a-g.nist.gov"});
    EXPECT_EQ(fake_->clockSets.size(), c.clockSet ? 1u : 0u);
    // The clock has to be set first: a box waits for the user, and the fetched time would grow old
    // meanwhile. The order is checked only where both took place.
    if (c.clockSet && !c.boxes.empty())
    {
        EXPECT_LT(fake_->IndexOf("SetSystemTime"), fake_->IndexOf("MessageBoxW"));
    }
    if (c.reply != 0 && !c.boxes.empty())
    {
        EXPECT_EQ(fake_->boxes.back().type, UINT{MB_OK | MB_ICONINFORMATION});
    }
    EXPECT_TRUE(::IsWindowEnabled(Control(kIdCmdExit)));
    EXPECT_FALSE(WaitPointer());
}

// 0xC39452A0 is 3281277600 seconds. Less the 3250368000 at which 2003 begins, that leaves
// 30909600, which is 357 days and 18 hours: 24 December, 18:00.
const std::wstring kSuccess2003 = L"Zeit wurde abgerufen!\r\nUTC-Datum: 24.12.2003 18:00:00";

INSTANTIATE_TEST_SUITE_P(
    Cases, Press,
    ::testing::Values(PressCase{"Ticked", 0xC39452A0, true, {kSuccess2003}, true},
                      PressCase{"Cleared", 0xC39452A0, false, {kSuccess2003}, false},
                      // 2003-01-01 00:00:00 is shown, the second before it is not; the clock is set anyway.
                      PressCase{"FirstSecondOf2003",
                                3250368000u,
                                false,
                                {L"Zeit wurde abgerufen!\r\nUTC-Datum: 01.01.2003 00:00:00"},
                                false},
                      PressCase{"LastSecondOf2002Ticked", 3250367999u, true, {}, true},
                      PressCase{"SilentServer", 0, true, {L"Keine Daten vom Server empfangen!"}, false}),
    [](const auto& testInfo) { return std::string{testInfo.param.name}; });

// GetQueueStatus as a system that knows only the flags in Known: Windows 7 refuses any
// other (ERROR_INVALID_FLAGS and nothing reported); Windows 8 added touch and pointer input,
// together with the pointer calls such as GetPointerType.
std::vector<UINT> askedQueueFlags;

template <UINT Known>
DWORD WINAPI QueueStatusKnowing(UINT flags)
{
    // Noted before the check, so a refused question is on record as well.
    askedQueueFlags.push_back(flags);
    // Any bit outside Known refuses the whole call: with the Windows 7 flags, asking for 0x0800
    // too returns 0 even if other input is waiting. QS_ALLPOSTMESSAGE is let through for either
    // system.
    if ((flags & ~(Known | QS_ALLPOSTMESSAGE)) != 0)
    {
        ::SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    return ::GetQueueStatus(flags);
}

// Its presence in the table marks the system as Windows 8 or later; as an answer it only ever
// reports an unknown pointer.
BOOL WINAPI NoPointer(UINT32, PointerInputType*)
{
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

constexpr UINT kQueueFlags7 =
    QS_MOUSE | QS_KEY | QS_RAWINPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY | QS_SENDMESSAGE;
constexpr UINT kTouchFlags = 0x0800 | 0x1000; // QS_TOUCH | QS_POINTER

TEST_F(Window, AFetchSeesItsReplyWithTheQueueFlagsOfWindows7AndAsksForTouchFrom8On)
{
    const struct
    {
        const char* system;
        decltype(&::GetQueueStatus) getQueueStatus;
        GetPointerTypeCall getPointerType;
        UINT known;
    } systems[] = {
        {"Windows 7", &QueueStatusKnowing<kQueueFlags7>, nullptr, kQueueFlags7},
        {"Windows 8", &QueueStatusKnowing<kQueueFlags7 | kTouchFlags>, &NoPointer, kQueueFlags7 | kTouchFlags}};
    ChooseServer();
    for (const auto& system : systems)
    {
        SCOPED_TRACE(system.system);
        // The fake and the record go back to their starting state, so the second system is judged
        // by its own fetch alone. The chosen server stays, as the window is the same.
        fake_->boxes.clear();
        fake_->answers = {{ReplyBytes(0xC39452A0)}};
        fake_->sleepCalls = 0;
        askedQueueFlags.clear();
        Platform().GetQueueStatus = system.getQueueStatus;
        Platform().GetPointerType = system.getPointerType;

        PressGo();

        ASSERT_EQ(fake_->boxes.size(), 1u);
        EXPECT_EQ(fake_->boxes[0].text, kSuccess2003);
        // The set folds repeated questions into one. Equality means each question used exactly the
        // flags the system knows: none refused on Windows 7, touch not left out on Windows 8.
        EXPECT_EQ(std::set<UINT>(askedQueueFlags.begin(), askedQueueFlags.end()), std::set<UINT>{system.known});
    }
}

TEST_F(Window, ASecondPressDuringAFetchIsTurnedAwayAndTheFetchGoesOn)
{
    ChooseServer();
    bool pressed = false;
    fake_->duringSleep = [&]
    {
        if (!pressed)
        {
            // Set before the inner press, so that a sleep during it cannot press again without
            // end.
            pressed = true;
            PressGo();
            // The press turned away must not undo the lock or the pointer, which still belong to
            // the running fetch.
            EXPECT_FALSE(::IsWindowEnabled(Control(kIdCmdExit))) << "still locked";
            EXPECT_TRUE(WaitPointer());
        }
    };

    PressGo();

    // The refusal comes first, since it is shown in the middle of the fetch whose success follows.
    // The single WSAStartup shows that the second press started no fetch of its own.
    ASSERT_EQ(fake_->boxes.size(), 2u);
    EXPECT_EQ(fake_->boxes[0].text, L"Die Funktion wird bereits ausgeführt!");
    EXPECT_EQ(fake_->boxes[1].text, kSuccess2003);
    EXPECT_EQ(fake_->Count("WSAStartup"), 1);
    EXPECT_TRUE(::IsWindowEnabled(Control(kIdCmdExit)));
}

// The default frame and Enter follow the focus: the focused push button while one has
// it, "Zeit abrufen" otherwise. Tab or a press on a control (SetFocus) moves the focus.
TEST_F(Window, TheDefaultButtonIsTheFocusedPushButtonElseZeitAbrufen)
{
    const struct
    {
        const char* name;
        std::vector<int> focus; // SetFocus on each in turn
        bool tab;               // then Tab once
        int defaultId;          // carries the frame, and Enter presses it
    } cases[] = {
        {"the list", {kIdCboServer}, false, kIdCmdGo},
        {"the check box", {kIdChkSynchronize}, false, kIdCmdGo},
        {"Zeit abrufen", {kIdCmdGo}, false, kIdCmdGo},
        {"Beenden", {kIdCmdExit}, false, kIdCmdExit},
        {"Beenden, then the list", {kIdCmdExit, kIdCboServer}, false, kIdCmdGo},
        {"Tab from Zeit abrufen", {kIdCmdGo}, true, kIdCmdExit},
        {"Tab from Beenden", {kIdCmdExit}, true, kIdCmdGo},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A case that ends with Beenden has destroyed the window, so the next one starts on a new
        // window, which has to be made active again before it can take the focus.
        if (!::IsWindow(window_))
        {
            window_ = CreateFrmTest(::GetModuleHandleW(nullptr), SW_SHOWNORMAL);
            Drain();
            Activate();
        }
        // A new window has no server chosen, and without one "Zeit abrufen" would show no box.
        ChooseServer();
        fake_->boxes.clear();
        fake_->answers = {{ReplyBytes(0xC39452A0)}};
        fake_->sleepCalls = 0;
        for (const int id : c.focus)
        {
            ::SetFocus(Control(id));
        }
        ASSERT_EQ(::GetFocus(), Control(c.focus.back())) << "the window has the keyboard focus";
        if (c.tab)
        {
            PostKey(::GetFocus(), VK_TAB);
        }
        // The button kind sits in the low bits of the style. Checking both buttons makes sure that
        // one has the default frame and the other has lost it.
        for (const int id : {kIdCmdGo, kIdCmdExit})
        {
            EXPECT_EQ(::GetWindowLongPtrW(Control(id), GWL_STYLE) & BS_TYPEMASK,
                      id == c.defaultId ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON)
                << "button " << id;
        }

        // The focus is asked for afresh, since Tab may have moved it.
        PostKey(::GetFocus(), VK_RETURN);

        if (c.defaultId == kIdCmdGo)
        {
            ASSERT_EQ(fake_->boxes.size(), 1u);
            EXPECT_EQ(fake_->boxes[0].text, kSuccess2003);
        }
        else
        {
            EXPECT_TRUE(fake_->boxes.empty());
            EXPECT_FALSE(::IsWindow(window_)) << "Enter pressed Beenden";
            // Takes out the WM_QUIT of the closed window before the next case makes a new one.
            Drain();
        }
    }
}

TEST_F(Window, EscapeClosesTheWindowAndEndsTheLoop)
{
    ::SetFocus(Control(kIdCboServer));

    PostKey(Control(kIdCboServer), VK_ESCAPE);

    EXPECT_FALSE(::IsWindow(window_));
    MSG msg{};
    // The filter looks for WM_QUIT alone. It must still be in the queue after the keys were
    // processed, or the program would run on without a window.
    EXPECT_TRUE(::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

TEST_F(Window, TheExitButtonAndTheCloseBoxCloseTheWindowWhenNoFetchRuns)
{
    for (const bool viaButton : {true, false})
    {
        if (!::IsWindow(window_))
        {
            window_ = CreateFrmTest(::GetModuleHandleW(nullptr), SW_SHOWNORMAL);
        }
        if (viaButton)
        {
            ::SendMessageW(Control(kIdCmdExit), BM_CLICK, 0, 0);
        }
        else
        {
            ::SendMessageW(window_, WM_CLOSE, 0, 0);
        }
        EXPECT_FALSE(::IsWindow(window_));
        // Removes the WM_QUIT of this round, so that the next window starts with an empty queue.
        Drain();
    }
}

// A dark high-contrast scheme (as "High Contrast Black"): light texts on a black face.
COLORREF WINAPI HighContrastColour(int index)
{
    switch (index)
    {
    case COLOR_BTNFACE:
    case COLOR_WINDOW:
        return RGB(0, 0, 0);
    case COLOR_BTNTEXT:
    case COLOR_WINDOWTEXT:
        return RGB(255, 255, 255);
    default:
        return ::GetSysColor(index);
    }
}

HBRUSH WINAPI HighContrastBrush(int index)
{
    // Created once and kept: like a brush from GetSysColorBrush it belongs to no caller, and the
    // window gets the same handle each time.
    static const HBRUSH black = ::CreateSolidBrush(RGB(0, 0, 0));
    return index == COLOR_BTNFACE || index == COLOR_WINDOW ? black : ::GetSysColorBrush(index);
}

// SetSysColors would change the colours of every program of the test run at once (one
// wineserver), so the scheme comes through the window's colour calls.
TEST_F(Window, TheLabelAndTheCheckBoxCaptionStayLegibleInADarkHighContrastScheme)
{
    // The window exists already, but its colours are asked for again when a control paints:
    // Rendered makes each control paint, and the control then asks its parent for text colour and
    // background.
    Platform().GetSysColor = &HighContrastColour;
    Platform().GetSysColorBrush = &HighContrastBrush;
    for (const int id : {kIdLabel1, kIdChkSynchronize})
    {
        SCOPED_TRACE(::testing::Message() << "control " << id);
        const std::vector<RGBQUAD> pixels = Rendered(Control(id));
        ASSERT_FALSE(pixels.empty());
        const auto light = std::count_if(pixels.begin(), pixels.end(), [](RGBQUAD p) { return Brightness(p) > 200; });
        // Most of the picture must be background, and at least 20 pixels must be clearly light.
        // Greys from 90 to 200, such as smoothed letter edges, count for neither side.
        EXPECT_GT(CountDark(pixels), static_cast<int>(pixels.size()) / 2) << "on the dark face";
        EXPECT_GE(light, 20) << "light text";
    }
}

// Segoe UI 9 pt (Windows 10 and 11) is wider than the font of older systems: the caption
// must not be cut off in the font the window uses, here one and a half times the system's.
BOOL WINAPI LargerMessageFont(UINT action, UINT size, PVOID metrics, UINT winIni, UINT dpi)
{
    // The real call fills in all metrics first; only the height of the message font is then
    // changed.
    const BOOL done = System().SystemParametersInfoForDpi(action, size, metrics, winIni, dpi);
    if (done && action == SPI_GETNONCLIENTMETRICS)
    {
        LOGFONTW& font = static_cast<NONCLIENTMETRICSW*>(metrics)->lfMessageFont;
        // Keeps the sign, which tells character height from cell height: -12 becomes -18.
        font.lfHeight = font.lfHeight * 3 / 2;
    }
    return done;
}

// The caption is cut off at its laid-out width when the whole of it shows only in a wider
// control.
void ExpectWholeCaption(HWND control)
{
    RECT laidOut{};
    ::GetWindowRect(control, &laidOut);
    // Counts the dark text pixels at the laid-out width, then again with 400 pixels more room. A
    // caption cut off gains pixels when widened; one that fits keeps its count. The size is put
    // back afterwards, so later checks see the real layout.
    const int shown = CountDark(Rendered(control));
    ::SetWindowPos(control, nullptr, 0, 0, laidOut.right - laidOut.left + 400, laidOut.bottom - laidOut.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    const int whole = CountDark(Rendered(control));
    ::SetWindowPos(control, nullptr, 0, 0, laidOut.right - laidOut.left, laidOut.bottom - laidOut.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Two empty pictures would be equal as well, so some text has to be visible.
    EXPECT_GT(shown, 0);
    EXPECT_EQ(shown, whole) << "the caption is cut off at its laid-out width";
}

RECT RectInWindow(HWND control, HWND window)
{
    RECT r{};
    ::GetWindowRect(control, &r);
    ::MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

TEST_F(Window, InALargerFontTheLabelAndTheCheckBoxShowTheirCaptionsAndTheListMovesClearOfTheLabel)
{
    // The window picks its font when it is created, so the one from SetUp is replaced after the
    // call has been changed; draining removes its WM_QUIT.
    Platform().SystemParametersInfoForDpi = &LargerMessageFont;
    ::DestroyWindow(window_);
    Drain();
    window_ = CreateFrmTest(::GetModuleHandleW(nullptr), SW_SHOWNORMAL);
    ASSERT_NE(window_, nullptr);
    const int dpi = static_cast<int>(System().GetDpiForWindow(window_));

    const RECT box = RectInWindow(Control(kIdChkSynchronize), window_);
    EXPECT_GE(box.right - box.left, ::MulDiv(2415, dpi, 1440));
    for (const int id : {kIdLabel1, kIdChkSynchronize})
    {
        SCOPED_TRACE(::testing::Message() << "control " << id);
        ExpectWholeCaption(Control(id));
    }

    const RECT label = RectInWindow(Control(kIdLabel1), window_);
    const RECT list = RectInWindow(Control(kIdCboServer), window_);
    RECT client{};
    ::GetClientRect(window_, &client);
    // A wider label pushes the list to the right. The list must then give up width instead of
    // leaving the client area, but keep more than half of its 1995 twips: at 96 dpi that is 133
    // pixels, so at least 67.
    EXPECT_LT(label.right, list.left) << "the label runs under the list";
    EXPECT_LE(list.right, client.right);
    EXPECT_GT(list.right - list.left, ::MulDiv(1995, dpi, 1440) / 2) << "room for the names";
}

TEST_F(Window, TabMovesBetweenTheControls)
{
    // SetFocus gives the keyboard to a control only while its window can be active, so the
    // activation is made sure of once more; the assertion then tells a missing focus from a wrong
    // tab order.
    Activate();
    ::SetFocus(Control(kIdCboServer));
    ASSERT_EQ(::GetFocus(), Control(kIdCboServer)) << "the window did not get the keyboard focus";

    PostKey(Control(kIdCboServer), VK_TAB);

    EXPECT_EQ(::GetFocus(), Control(kIdChkSynchronize));
}

} // namespace
