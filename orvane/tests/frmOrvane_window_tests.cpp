// frmOrvane as the real window, with the real time client and socket layer
// against the RFC 868 test server (see CMakeLists.txt). The clock, the
// message box and the local time are faked.
#include "MessagePump.h"
#include "OrvanePlatform.h"
#include "OrvaneTestSupport.h"
#include "frmOrvane.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Orvane;

namespace
{
constexpr wchar_t kFixed[] = L"127.0.20.11"; // C31AF196
constexpr wchar_t kSilent[] = L"127.0.20.12";

std::wstring TextOf(HWND window)
{
    wchar_t text[256] = {};
    GetWindowTextW(window, text, static_cast<int>(std::size(text)));
    return text;
}

std::wstring ClassOf(HWND window)
{
    wchar_t name[64] = {};
    GetClassNameW(window, name, static_cast<int>(std::size(name)));
    return name;
}

bool Enabled(HWND window)
{
    return IsWindowEnabled(window) != FALSE;
}

// The beeps and the reasons for holding off the end of a session that the
// window gave the system.
struct FakeSession
{
    static inline std::vector<UINT> beeps;
    static inline std::vector<std::pair<HWND, std::wstring>> reasons;
    static inline std::vector<HWND> reasonsRemoved;

    static BOOL WINAPI MessageBeep(UINT type)
    {
        beeps.push_back(type);
        return TRUE;
    }
    static BOOL WINAPI ShutdownBlockReasonCreate(HWND window, LPCWSTR reason)
    {
        reasons.emplace_back(window, reason != nullptr ? reason : L"");
        return TRUE;
    }
    static BOOL WINAPI ShutdownBlockReasonDestroy(HWND window)
    {
        reasonsRemoved.push_back(window);
        return TRUE;
    }

    explicit FakeSession(ScopedOrvanePlatform& platform)
    {
        beeps.clear();
        reasons.clear();
        reasonsRemoved.clear();
        platform->MessageBeep = &MessageBeep;
        platform->ShutdownBlockReasonCreate = &ShutdownBlockReasonCreate;
        platform->ShutdownBlockReasonDestroy = &ShutdownBlockReasonDestroy;
    }
};

class FrmOrvaneWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FakeDesktop::Reset();
        m_WindowsBefore = ThreadWindowCount();
        m_Form = std::make_unique<frmOrvane>();
        m_Form->OnUnloaded([this] { ++m_Unloaded; });
        ASSERT_TRUE(m_Form->Show(SW_SHOWNORMAL));
        Activate();
    }

    // Under X11 the activation of a new window arrives with the display's
    // events, and a window that was just destroyed can still take the focus
    // along with it, late: wait until the window is the active one and stays
    // so while the display's events settle.
    void Activate()
    {
        const auto active = [this]
        {
            return GetActiveWindow() == Window() && GetFocus() != nullptr;
        };
        const ULONGLONG deadline = GetTickCount64() + 3000;
        do
        {
            SetForegroundWindow(Window());
            MessagePump::ProcessPending();
            const ULONGLONG settled = GetTickCount64() + 200;
            while (active() && GetTickCount64() < settled)
            {
                MessagePump::WaitForMessage(20);
                MessagePump::ProcessPending();
            }
            if (active())
                return;
        } while (GetTickCount64() < deadline);
    }

    void TearDown() override
    {
        m_Form.reset();
        MessagePump::ProcessPending();
        EXPECT_EQ(ThreadWindowCount(), m_WindowsBefore);
        FakeDesktop::Reset();
    }

    HWND Window() const { return m_Form->Handle(); }
    HWND Control(int id) const { return GetDlgItem(Window(), id); }
    HWND ServerList() const { return Control(frmOrvane::IDC_TIMESERVER); }
    HWND DateTime() const { return Control(frmOrvane::IDC_DATETIME); }
    HWND GetTime() const { return Control(frmOrvane::IDC_GETTIME); }
    HWND Quit() const { return Control(frmOrvane::IDC_QUIT); }

    // Puts a test server into the list and chooses it, as the user would
    // choose one of the built-in names.
    void ChooseServer(const wchar_t* address)
    {
        const LRESULT index = SendMessageW(ServerList(), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(address));
        SendMessageW(ServerList(), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    }

    // A key pressed on the control that has the focus.
    void Press(UINT key)
    {
        const HWND focus = GetFocus();
        PostMessageW(focus, WM_KEYDOWN, key, 1);
        PostMessageW(focus, WM_KEYUP, key, 0xC0000001);
        MessagePump::ProcessPending();
    }

    ScopedOrvanePlatform m_Platform;
    FakeSession m_Session{m_Platform};
    std::unique_ptr<frmOrvane> m_Form;
    int m_Unloaded = 0;

private:
    int m_WindowsBefore = 0;
};

TEST_F(FrmOrvaneWindow, AtStartTheListOffersTheElevenServersWithTheFirstChosen)
{
    EXPECT_EQ(TextOf(Window()), L"Form2");
    EXPECT_EQ(ClassOf(ServerList()), L"ComboBox");
    const LONG listStyle = GetWindowLongW(ServerList(), GWL_STYLE);
    EXPECT_EQ(listStyle & 3, CBS_DROPDOWNLIST) << "a name could be typed in";
    EXPECT_EQ(listStyle & CBS_SORT, 0);

    const std::vector<std::wstring> expected = {L"time.nist.gov",       L"time-a-g.nist.gov",   L"time-b-g.nist.gov",
                                                L"time-c-g.nist.gov",   L"time-d-g.nist.gov",   L"time-e-g.nist.gov",
                                                L"time-a-wwv.nist.gov", L"time-b-wwv.nist.gov", L"time-c-wwv.nist.gov",
                                                L"time-d-wwv.nist.gov", L"utcnist.colorado.edu"};
    std::vector<std::wstring> items;
    const auto count = SendMessageW(ServerList(), CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i)
    {
        wchar_t item[256] = {};
        SendMessageW(ServerList(), CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item));
        items.push_back(item);
    }
    EXPECT_EQ(items, expected);
    EXPECT_EQ(SendMessageW(ServerList(), CB_GETCURSEL, 0, 0), 0);
    EXPECT_EQ(TextOf(ServerList()), L"time.nist.gov");
    // The fourth entry is the host the time client takes when it is given none.
    clsOrvane client;
    client.Init(L"", 0);
    EXPECT_EQ(client.Server(), items.at(3));

    // Another entry can be chosen at any time.
    SendMessageW(ServerList(), CB_SETCURSEL, 3, 0);
    EXPECT_EQ(TextOf(ServerList()), L"time-c-g.nist.gov");

    EXPECT_EQ(ClassOf(GetTime()), L"Button");
    EXPECT_EQ(TextOf(GetTime()), L"Get Time");
    EXPECT_EQ(ClassOf(Quit()), L"Button");
    EXPECT_EQ(TextOf(Quit()), L"Quit");
    EXPECT_TRUE(Enabled(GetTime()));
    EXPECT_TRUE(Enabled(Quit()));
}

#define ORVANE_WIDEN(text) L##text
#define ORVANE_WIDE(text) ORVANE_WIDEN(text)

TEST_F(FrmOrvaneWindow, TheSystemMenuTellsTheVersionTheLicenceAndWhereToReportProblems)
{
    const HMENU menu = GetSystemMenu(Window(), FALSE);
    ASSERT_NE(menu, nullptr);
    wchar_t item[64] = {};
    ASSERT_GT(GetMenuStringW(menu, frmOrvane::IDM_ABOUT, item, static_cast<int>(std::size(item)), MF_BYCOMMAND), 0);
    EXPECT_STREQ(item, L"&About Orvane...");

    // The system keeps the command's low four bits for itself.
    SendMessageW(Window(), WM_SYSCOMMAND, frmOrvane::IDM_ABOUT | 0x0002, 0);

    ASSERT_EQ(FakeDesktop::boxes.size(), 1u);
    const FakeDesktop::Box& box = FakeDesktop::boxes[0];
    EXPECT_EQ(box.owner, Window());
    EXPECT_EQ(box.caption, L"About Orvane");
    EXPECT_EQ(box.type, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
    EXPECT_TRUE(box.text.starts_with(L"Orvane " ORVANE_WIDE(ORVANE_TEST_VERSION) L"\n")) << TextOf(Window());
    EXPECT_NE(box.text.find(L"Licence: MIT"), std::wstring::npos);
    EXPECT_NE(box.text.find(L"Reporting problems: "), std::wstring::npos);
    EXPECT_EQ(m_Unloaded, 0);

    // The system's own commands still reach the system: the close box closes.
    SendMessageW(Window(), WM_SYSCOMMAND, SC_CLOSE, 0);
    MessagePump::ProcessPending();
    EXPECT_EQ(m_Unloaded, 1);
}

TEST_F(FrmOrvaneWindow, AtStartTheTextShowsTheLocalTimeAndCannotBeEdited)
{
    EXPECT_EQ(ClassOf(DateTime()), L"Edit");
    EXPECT_NE(GetWindowLongW(DateTime(), GWL_STYLE) & ES_READONLY, 0);
    const std::wstring shown = TextOf(DateTime());
    EXPECT_EQ(shown, frmOrvane::FormatDateTime(FakeDesktop::localTime, LOCALE_NAME_USER_DEFAULT));

    SetFocus(DateTime());
    SendMessageW(DateTime(), EM_SETSEL, 0, -1);
    SendMessageW(DateTime(), WM_CHAR, L'x', 1);
    SendMessageW(DateTime(), WM_CLEAR, 0, 0);
    EXPECT_EQ(TextOf(DateTime()), shown);
}

TEST(FrmOrvaneDateTime, TheLocalTimeReadsInThePatternWithTheLocalesAbbreviations)
{
    struct Case
    {
        SYSTEMTIME local; // year, month, day of week, day, hour, minute, second, ms
        const wchar_t* text;
    };
    const Case cases[] = {
        {{2003, 9, 2, 23, 16, 21, 42, 0}, L"Tue, 23. Sep. 2003 16:21:42"},
        {{2003, 9, 0, 21, 23, 59, 59, 0}, L"Sun, 21. Sep. 2003 23:59:59"},
        {{2036, 2, 4, 7, 6, 28, 15, 0}, L"Thu, 07. Feb. 2036 06:28:15"},
        {{2004, 1, 1, 5, 7, 8, 9, 0}, L"Mon, 05. Jan. 2004 07:08:09"},
        {{2004, 12, 6, 25, 0, 0, 0, 0}, L"Sat, 25. Dec. 2004 00:00:00"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.text);
        EXPECT_EQ(frmOrvane::FormatDateTime(c.local, L"en-US"), c.text);
    }

    // Abbreviations with a full stop of their own keep just that one; the
    // names are those of the Gregorian calendar also where the locale's own
    // calendar is another (ar-SA: Umm al-Qura, fa-IR: Persian), so that they
    // match the day and the year.
    struct Named
    {
        const wchar_t* locale;
        const wchar_t* text;
    };
    const Named named[] = {
        {L"fr-FR", L"mar., 23. sept. 2003 16:21:42"},
        {L"ca-ES", L"dt., 23. set. 2003 16:21:42"},
        {L"ru-RU", L"\u0432\u0442, 23. \u0441\u0435\u043D\u0442. 2003 16:21:42"},
        {L"ar-SA", L"\u0627\u0644\u062B\u0644\u0627\u062B\u0627\u0621, 23. "
                   L"\u0633\u0628\u062A\u0645\u0628\u0631. 2003 16:21:42"},
        {L"fa-IR", L"\u0633\u0647\u200C\u0634\u0646\u0628\u0647, 23. "
                   L"\u0633\u067E\u062A\u0627\u0645\u0628\u0631. 2003 16:21:42"},
    };
    for (const Named& n : named)
    {
        SCOPED_TRACE(testing::Message() << n.locale);
        EXPECT_EQ(frmOrvane::FormatDateTime({2003, 9, 2, 23, 16, 21, 42, 0}, n.locale), n.text);
    }

    // The names are the locale's own; what they read like is its business.
    const std::wstring german = frmOrvane::FormatDateTime({2003, 9, 2, 23, 16, 21, 42, 0}, L"de-DE");
    EXPECT_EQ(german.substr(0, 2), L"Di") << german;
    EXPECT_NE(german.find(L", 23. Sep"), std::wstring::npos) << german;
    EXPECT_TRUE(german.ends_with(L". 2003 16:21:42")) << german;
}

// Both buttons are disabled while the fetch runs (seen from inside it, where
// the clock is set or the message is shown) and enabled again after it; the
// text then shows the local time after the fetch.
TEST_F(FrmOrvaneWindow, DuringAFetchBothButtonsAreDisabledAndAfterItEnabled)
{
    struct Case
    {
        const wchar_t* server;
        const char* name;
        std::function<void()>* insideTheFetch;
    };
    const Case cases[] = {
        {kFixed, "a reply", &FakeDesktop::onSetSystemTime},
        {kSilent, "the timeout message", &FakeDesktop::onMessageBox},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeDesktop::Reset();
        ChooseServer(c.server);
        int seen = 0;
        *c.insideTheFetch = [&]
        {
            ++seen;
            EXPECT_TRUE(m_Form->Busy());
            EXPECT_FALSE(Enabled(GetTime()));
            EXPECT_FALSE(Enabled(Quit()));
            EXPECT_TRUE(Enabled(ServerList()));
            FakeDesktop::localTime = {2004, 1, 1, 5, 7, 8, 9, 0};
        };

        SendMessageW(GetTime(), BM_CLICK, 0, 0);

        EXPECT_EQ(seen, 1);
        EXPECT_FALSE(m_Form->Busy());
        EXPECT_TRUE(Enabled(GetTime()));
        EXPECT_TRUE(Enabled(Quit()));
        EXPECT_EQ(TextOf(DateTime()), frmOrvane::FormatDateTime(FakeDesktop::localTime, LOCALE_NAME_USER_DEFAULT));
    }
}

// A fetch started from Get Time lends the focus to the server list while the
// buttons are disabled, and gives it back afterwards, but not where the user
// has opened the list meanwhile: that list stays open, with the focus.
TEST_F(FrmOrvaneWindow, AListOpenedDuringAFetchStaysOpenWhenTheFetchEnds)
{
    struct Case
    {
        const char* name;
        bool openTheList;
    };
    const Case cases[] = {
        {"the list left closed: the focus comes back to Get Time", false},
        {"the list opened: it stays open, with the focus", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeDesktop::Reset();
        ChooseServer(kFixed);
        SetFocus(GetTime());
        ASSERT_EQ(GetFocus(), GetTime());
        bool openInside = false;
        FakeDesktop::onSetSystemTime = [&]
        {
            if (!c.openTheList)
                return;
            SendMessageW(ServerList(), CB_SHOWDROPDOWN, TRUE, 0);
            openInside = SendMessageW(ServerList(), CB_GETDROPPEDSTATE, 0, 0) != FALSE;
        };

        SendMessageW(GetTime(), BM_CLICK, 0, 0);

        ASSERT_EQ(FakeDesktop::clockSettings.size(), 1u);
        const bool open = SendMessageW(ServerList(), CB_GETDROPPEDSTATE, 0, 0) != FALSE;
        if (c.openTheList)
        {
            ASSERT_TRUE(openInside) << "the list did not open";
            EXPECT_TRUE(open) << "the end of the fetch shut the list";
            EXPECT_EQ(GetFocus(), ServerList());
            SendMessageW(ServerList(), CB_SHOWDROPDOWN, FALSE, 0);
        }
        else
        {
            EXPECT_FALSE(open);
            EXPECT_EQ(GetFocus(), GetTime());
        }
    }
}

// During a fetch the pointer over the window and its controls shows that it
// is busy, also one that rests there without moving; afterwards it is the
// arrow again.
TEST_F(FrmOrvaneWindow, DuringAFetchThePointerOverTheWindowShowsThatItIsBusy)
{
    const HCURSOR busy = LoadCursorW(nullptr, IDC_APPSTARTING);
    const HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
    const auto moveOver = [](HWND over)
    {
        SetCursor(nullptr);
        SendMessageW(over, WM_SETCURSOR, reinterpret_cast<WPARAM>(over), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
        return GetCursor();
    };
    RECT button{};
    GetWindowRect(GetTime(), &button);
    ASSERT_TRUE(SetCursorPos((button.left + button.right) / 2, (button.top + button.bottom) / 2));
    MessagePump::ProcessPending();

    ChooseServer(kFixed);
    int seen = 0;
    FakeDesktop::onSetSystemTime = [&]
    {
        ++seen;
        EXPECT_EQ(GetCursor(), busy) << "the pointer resting over Get Time";
        for (const HWND over : {Window(), ServerList(), DateTime(), GetTime()})
            EXPECT_EQ(moveOver(over), busy) << "over control " << GetDlgCtrlID(over);
        SetCursor(busy);
    };
    SendMessageW(GetTime(), BM_CLICK, 0, 0);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(GetCursor(), arrow) << "the pointer resting over Get Time";
    EXPECT_EQ(moveOver(Window()), arrow);
}

// Every way of asking the window to close, and a second click, is turned
// away while a fetch runs, the user's requests with the default beep, the end
// of the session with a reason that lasts until the fetch is over; afterwards
// the close box closes it.
TEST_F(FrmOrvaneWindow, RequestsToCloseAreRefusedDuringAFetchAndObeyedAfterIt)
{
    struct Request
    {
        const char* name;
        std::function<LRESULT(HWND)> send;
    };
    const Request requests[] = {
        {"close box",
         [](HWND w)
         {
             return SendMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0);
         }},
        {"WM_CLOSE",
         [](HWND w)
         {
             return SendMessageW(w, WM_CLOSE, 0, 0);
         }},
        {"Quit",
         [](HWND w)
         {
             return SendMessageW(w, WM_COMMAND, MAKEWPARAM(frmOrvane::IDC_QUIT, BN_CLICKED), 0);
         }},
        {"Escape",
         [this](HWND)
         {
             Press(VK_ESCAPE);
             return LRESULT{0};
         }},
        {"Alt+F4",
         [](HWND w)
         {
             const LRESULT result = DefWindowProcW(w, WM_SYSKEYDOWN, VK_F4, 0x20000001);
             MessagePump::ProcessPending(); // the close box's command is posted
             return result;
         }},
    };
    ChooseServer(kFixed);
    int fetches = 0;
    FakeDesktop::onSetSystemTime = [&]
    {
        ++fetches;
        const HWND window = Window();
        for (const Request& request : requests)
        {
            SCOPED_TRACE(request.name);
            FakeSession::beeps.clear();
            request.send(window);
            EXPECT_TRUE(IsWindow(window));
            EXPECT_TRUE(m_Form->Busy());
            EXPECT_EQ(FakeSession::beeps, std::vector<UINT>{MB_OK});
        }
        FakeSession::beeps.clear();
        EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, 0), FALSE);
        SendMessageW(window, WM_ENDSESSION, TRUE, 0);
        EXPECT_TRUE(IsWindow(window));
        const std::vector<std::pair<HWND, std::wstring>> reason = {{window, L"Uhrzeit wird abgerufen"}};
        EXPECT_EQ(FakeSession::reasons, reason);
        EXPECT_TRUE(FakeSession::reasonsRemoved.empty());
        EXPECT_TRUE(FakeSession::beeps.empty()) << "the end of a session is not the user's request";
        // A second fetch does not start inside the first.
        SendMessageW(window, WM_COMMAND, MAKEWPARAM(frmOrvane::IDC_GETTIME, BN_CLICKED), 0);
        Press(VK_RETURN);
        EXPECT_EQ(m_Unloaded, 0);
    };

    SendMessageW(GetTime(), BM_CLICK, 0, 0);
    EXPECT_EQ(fetches, 1);
    FakeDesktop::onSetSystemTime = nullptr;
    const HWND window = Window();
    EXPECT_EQ(FakeSession::reasonsRemoved, std::vector<HWND>{window});
    EXPECT_EQ(FakeSession::reasons.size(), 1u);

    FakeSession::beeps.clear();
    SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_TRUE(FakeSession::beeps.empty());
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(m_Unloaded, 1);
}

TEST(FrmOrvaneClosing, WhenIdleEachWayOutUnloadsTheWindow)
{
    struct Way
    {
        const char* name;
        UINT message;
        WPARAM wParam;
    };
    const Way ways[] = {
        {"close box", WM_SYSCOMMAND, SC_CLOSE},
        {"Quit", WM_COMMAND, MAKEWPARAM(frmOrvane::IDC_QUIT, BN_CLICKED)},
        {"end of the session", WM_ENDSESSION, TRUE},
    };
    for (const Way& way : ways)
    {
        SCOPED_TRACE(way.name);
        int unloaded = 0;
        frmOrvane form;
        form.OnUnloaded([&] { ++unloaded; });
        ASSERT_TRUE(form.Show(SW_SHOWNORMAL));
        const HWND window = form.Handle();
        EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, 0), TRUE);
        SendMessageW(window, way.message, way.wParam, 0);
        EXPECT_FALSE(IsWindow(window));
        EXPECT_EQ(unloaded, 1);
    }
}

// There is no default button: Enter presses a button only while it has the
// focus, however the focus came there; in the list or the text box it sets
// nothing. Escape quits an idle window.
TEST_F(FrmOrvaneWindow, TabWalksTheControlsEnterPressesOnlyTheFocusedButtonAndEscapeQuits)
{
    Activate();
    SetFocus(ServerList());
    const HWND order[] = {DateTime(), GetTime(), Quit(), ServerList()};
    for (const HWND next : order)
    {
        Press(VK_TAB);
        EXPECT_EQ(GetFocus(), next) << "focus on " << static_cast<int>(GetDlgCtrlID(GetFocus()));
    }

    ChooseServer(kFixed);
    struct Case
    {
        const char* name;
        std::function<void()> focus;
        size_t fetches;
    };
    const Case cases[] = {
        {"the server list", [this] { SetFocus(ServerList()); }, 0},
        {"the text box", [this] { SetFocus(DateTime()); }, 0},
        {"Get Time, by Tab",
         [this]
         {
             SetFocus(DateTime());
             Press(VK_TAB);
         },
         1},
        {"Get Time, given the focus", [this] { SetFocus(GetTime()); }, 1},
        {"Quit, by Tab, then back to the list",
         [this]
         {
             SetFocus(GetTime());
             Press(VK_TAB);
             Press(VK_TAB);
         },
         0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeDesktop::clockSettings.clear();
        c.focus();
        const HWND focus = GetFocus();
        const bool onGetTime = focus == GetTime();
        EXPECT_EQ((GetWindowLongW(GetTime(), GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON, onGetTime)
            << "Get Time looks like the button Enter presses";
        Press(VK_RETURN);
        EXPECT_EQ(FakeDesktop::clockSettings.size(), c.fetches);
        EXPECT_TRUE(IsWindow(Window()));
    }

    const HWND window = Window();
    SetFocus(GetTime());
    Press(VK_TAB);
    ASSERT_EQ(GetFocus(), Quit());
    Press(VK_RETURN);
    EXPECT_FALSE(IsWindow(window)) << "Enter on Quit";
    EXPECT_EQ(m_Unloaded, 1);
}

TEST_F(FrmOrvaneWindow, EscapeQuitsAnIdleWindow)
{
    const HWND window = Window();
    SetFocus(ServerList());
    Press(VK_ESCAPE);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(m_Unloaded, 1);
}

// Before Windows 10 the program finds no per-monitor DPI calls: the window
// is laid out at the system's DPI.
TEST(FrmOrvaneDpi, WithoutTheDpiCallsOfWindows10TheWindowIsLaidOutAtTheSystemsDpi)
{
    ScopedOrvanePlatform platform;
    platform->GetDpiForSystem = nullptr;
    platform->GetDpiForWindow = nullptr;
    platform->AdjustWindowRectExForDpi = nullptr;
    const HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);

    frmOrvane form;
    ASSERT_TRUE(form.Show(SW_SHOWNORMAL));
    RECT client{};
    GetClientRect(form.Handle(), &client);
    EXPECT_EQ(client.right, MulDiv(3375, dpi, 1440));
    EXPECT_EQ(client.bottom, MulDiv(1695, dpi, 1440));
    RECT quit{};
    GetWindowRect(GetDlgItem(form.Handle(), frmOrvane::IDC_QUIT), &quit);
    EXPECT_EQ(quit.right - quit.left, MulDiv(1215, dpi, 1440));
}

LONG FontHeight(HWND control)
{
    LOGFONTW font{};
    GetObjectW(reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)), sizeof font, &font);
    return font.lfHeight;
}

RECT RectInParent(HWND control)
{
    RECT rect{};
    GetWindowRect(control, &rect);
    MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// The design is in twips; at every DPI the controls, the client area and the
// font are scaled from it.
TEST_F(FrmOrvaneWindow, TheLayoutFollowsTheDpiOfTheMonitor)
{
    struct Design
    {
        int id;
        RECT twips; // left, top, width, height
    };
    const Design design[] = {
        {frmOrvane::IDC_TIMESERVER, {120, 120, 3135, 360}},
        {frmOrvane::IDC_DATETIME, {120, 600, 3135, 360}},
        {frmOrvane::IDC_GETTIME, {120, 1080, 1215, 495}},
        {frmOrvane::IDC_QUIT, {2040, 1080, 1215, 495}},
    };
    for (const UINT dpi : {96u, 120u, 144u, 192u})
    {
        SCOPED_TRACE(testing::Message() << dpi << " dpi");
        RECT suggested{};
        GetWindowRect(Window(), &suggested);
        SendMessageW(Window(), WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));

        const auto px = [dpi](int twips)
        {
            return MulDiv(twips, static_cast<int>(dpi), 1440);
        };
        RECT client{};
        GetClientRect(Window(), &client);
        EXPECT_EQ(client.right, px(3375));
        EXPECT_EQ(client.bottom, px(1695));
        for (const Design& d : design)
        {
            SCOPED_TRACE(testing::Message() << "control " << d.id);
            const RECT rect = RectInParent(Control(d.id));
            EXPECT_EQ(rect.left, px(d.twips.left));
            EXPECT_EQ(rect.top, px(d.twips.top));
            EXPECT_EQ(rect.right - rect.left, px(d.twips.right));
            EXPECT_EQ(rect.bottom - rect.top, px(d.twips.bottom));
            EXPECT_EQ(FontHeight(Control(d.id)), -MulDiv(975, static_cast<int>(dpi), 7200));
        }
    }
}
} // namespace
