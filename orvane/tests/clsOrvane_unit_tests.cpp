// clsOrvane on its own: Init's settling of server and port, the decoding of
// replies into clock records, the clock's refusal, a Run that cannot even
// start, and the pass of message processing that its wait is made of.
#include "MessagePump.h"
#include "OrvaneHandles.h"
#include "OrvanePlatform.h"
#include "OrvaneServers.h"
#include "OrvaneTestSupport.h"
#include "SocketError.h"
#include "SocketPlatform.h"
#include "clsOrvane.h"

#include <gtest/gtest.h>

#include <optional>

using namespace Orvane;

namespace
{
class ClsOrvaneUnit : public ::testing::Test
{
protected:
    void SetUp() override { FakeDesktop::Reset(); }
    void TearDown() override { FakeDesktop::Reset(); }
};

struct InitCase
{
    const char* name;
    std::optional<std::wstring> serverBefore;
    std::optional<std::int32_t> portBefore;
    std::wstring serverArgument;
    std::int32_t portArgument;
    std::wstring server;
    std::int32_t port;
};

TEST_F(ClsOrvaneUnit, InitSettlesServerAndPortAndSwitchesClockSettingOn)
{
    const std::wstring defaultHost = L"time-c-g.nist.gov"; // the fourth entry of the window's list
    const InitCase cases[] = {
        {"defaults", {}, {}, L"", 0, defaultHost, 37},
        {"blanks mean the default host", {}, {}, L"   ", 0, defaultHost, 37},
        {"a tab is not a blank", {}, {}, L"\t", 0, L"\t", 37},
        {"spaces around a name stay", {}, {}, L"  time.example  ", 123, L"  time.example  ", 123},
        {"a negative port stays", {}, {}, L"a.example", -5, L"a.example", -5},
        {"written before Init wins", L"written.example", 99, L"argument.example", 38, L"written.example", 99},
        {"only the server written before", L"written.example", {}, L"", 0, L"written.example", 37},
        {"only the port written before", {}, 4000, L"argument.example", 0, L"argument.example", 4000},
        {"written empty and 0 count as unset", L"", 0, L"argument.example", 38, L"argument.example", 38},
    };
    for (const InitCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        clsOrvane client;
        if (c.serverBefore)
            client.Server(*c.serverBefore);
        if (c.portBefore)
            client.Port(*c.portBefore);
        client.SetTime(false);

        EXPECT_TRUE(client.Init(c.serverArgument, c.portArgument));
        EXPECT_EQ(client.Server(), c.server);
        EXPECT_EQ(client.Port(), c.port);
        EXPECT_TRUE(client.SetTime());
    }
}

TEST(OrvaneServers, TheDefaultHostIsTheFourthOfTheList)
{
    EXPECT_STREQ(Orvane::kDefaultTimeServer, L"time-c-g.nist.gov");
    EXPECT_STREQ(Orvane::kTimeServers[3], L"time-c-g.nist.gov");
}

struct ReplyCase
{
    const char* reply; // hexadecimal, in the order received
    std::optional<SYSTEMTIME> utc;
    std::int32_t error; // when no record is set
};

SYSTEMTIME Utc(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second)
{
    SYSTEMTIME utc{};
    utc.wYear = year;
    utc.wMonth = month;
    utc.wDay = day;
    utc.wHour = hour;
    utc.wMinute = minute;
    utc.wSecond = second;
    return utc;
}

std::string Text(const SYSTEMTIME& t)
{
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u dow %u ms %u", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond, t.wDayOfWeek, t.wMilliseconds);
    return text;
}

TEST_F(ClsOrvaneUnit, SyncClockSetsTheClockFromFourBytesAndRaisesForTheRest)
{
    const ReplyCase cases[] = {
        {"83AA7E80", Utc(1970, 1, 1, 0, 0, 0), 0},
        {"A9491C00", Utc(1990, 1, 1, 0, 0, 0), 0},
        {"C31AF196", Utc(2003, 9, 23, 16, 21, 42), 0},
        {"FFFFFFFF", Utc(2036, 2, 7, 6, 28, 15), 0},
        {"29491C00", Utc(1921, 12, 13, 20, 45, 52), 0},
        // Below 29491C00 the counter's next era: its first second, its last.
        {"00000000", Utc(2036, 2, 7, 6, 28, 16), 0},
        {"29491BFF", Utc(2058, 1, 19, 3, 14, 7), 0},
        {"C31AF120", Utc(2003, 9, 23, 16, 19, 44), 0}, // a blank last byte is not stripped
        {"20000000", Utc(2053, 2, 11, 1, 16, 48), 0},  // nor a blank first byte: not too short
        {"BC658A80", Utc(2000, 2, 29, 0, 0, 0), 0},    // a leap day
        {"C31AF1", {}, clsOrvane::kUnusableReply},
        {"C31AF19600", {}, clsOrvane::kUnusableReply},
        {"", {}, clsOrvane::kUnusableReply},
    };
    for (const ReplyCase& c : cases)
    {
        SCOPED_TRACE(c.reply);
        FakeDesktop::Reset();
        // Every reply of this table counts: a build date before them all, and
        // a clock at the reply's time, so that no step needs the user.
        FakeDesktop::buildDate = {1900, 1, 1};
        if (c.utc)
            FakeDesktop::systemTime = *c.utc;
        std::optional<SocketError> raised;
        try
        {
            clsOrvaneTestPeer::SyncClock(Bytes(c.reply));
        }
        catch (const SocketError& failure)
        {
            raised = failure;
        }

        if (c.utc)
        {
            EXPECT_FALSE(raised) << raised->Description();
            ASSERT_EQ(FakeDesktop::clockSettings.size(), 1u);
            EXPECT_EQ(Text(FakeDesktop::clockSettings[0]), Text(*c.utc));
            continue;
        }
        EXPECT_TRUE(FakeDesktop::clockSettings.empty());
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->Number(), c.error);
        EXPECT_EQ(raised->Source(), "SyncClock");
        if (c.error == clsOrvane::kUnusableReply)
        {
            EXPECT_EQ(raised->Description(), "Unverst\xC3\xA4ndliche Antwort vom Server!");
        }
    }
}

// ---- what no reply may do without the user -----------------------------------

constexpr UINT kQuestionType = MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2;

struct StepCase
{
    const char* name;
    CivilDay built;
    SYSTEMTIME clock; // the computer's clock (UTC) when the bytes come
    const char* reply;
    ULONGLONG sinceReply; // milliseconds from the bytes to the setting
    int answer;           // what the user answers when asked
    bool asked;
    std::optional<SYSTEMTIME> set;
    const wchar_t* question = nullptr; // the text asked, where it is checked
};

std::ostream& operator<<(std::ostream& out, const StepCase& c)
{
    return out << c.name;
}

ULONGLONG g_Ticks = 0;
ULONGLONG WINAPI FakeTicks()
{
    return g_Ticks;
}

class ClsOrvaneSteps : public ::testing::TestWithParam<StepCase>
{
protected:
    void SetUp() override
    {
        FakeDesktop::Reset();
        platform->GetTickCount64 = &FakeTicks;
        g_Ticks = 5'000'000;
    }
    void TearDown() override { FakeDesktop::Reset(); }
    ScopedOrvanePlatform platform;
};

constexpr CivilDay kBuilt = {2027, 1, 4};
const SYSTEMTIME kNoon = Utc(2027, 1, 4, 12, 0, 0);
const SYSTEMTIME kDayAfter = Utc(2027, 1, 5, 12, 0, 0);

TEST_P(ClsOrvaneSteps, NoReplySetsATimeBeforeTheBuildDateOrStepsFarWithoutTheUser)
{
    const StepCase& c = GetParam();
    FakeDesktop::buildDate = c.built;
    FakeDesktop::systemTime = c.clock;
    FakeDesktop::answer = c.answer;
    const ULONGLONG replyAt = g_Ticks;
    g_Ticks += c.sinceReply;

    std::optional<SocketError> raised;
    try
    {
        clsOrvaneTestPeer::SyncClock(Bytes(c.reply), replyAt, nullptr, L"time.example");
    }
    catch (const SocketError& failure)
    {
        raised = failure;
    }

    ASSERT_EQ(FakeDesktop::boxes.size(), c.asked ? 1u : 0u);
    if (c.asked)
    {
        const FakeDesktop::Box& box = FakeDesktop::boxes[0];
        EXPECT_EQ(box.type, kQuestionType);
        EXPECT_EQ(box.caption, L"Orvane");
        EXPECT_TRUE(box.text.ends_with(L"\n\nSet the clock anyway?")) << std::string(box.text.begin(), box.text.end());
        if (c.question != nullptr)
        {
            EXPECT_EQ(box.text, c.question);
        }
    }
    if (c.set)
    {
        EXPECT_FALSE(raised) << raised->Description();
        ASSERT_EQ(FakeDesktop::clockSettings.size(), 1u);
        EXPECT_EQ(Text(FakeDesktop::clockSettings[0]), Text(*c.set));
        return;
    }
    EXPECT_TRUE(FakeDesktop::clockSettings.empty());
    // A time before the build date is an unusable reply; a No is no failure.
    if (c.asked)
    {
        EXPECT_FALSE(raised);
        return;
    }
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->Number(), clsOrvane::kUnusableReply);
    EXPECT_EQ(raised->Source(), "SyncClock");
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ClsOrvaneSteps,
    ::testing::Values(
        StepCase{"1990 from a clock at the build date: unusable", kBuilt, kNoon, "A9491C00", 0, IDYES, false, {}},
        StepCase{"the build date's first second counts",
                 {2003, 9, 23},
                 Utc(2003, 9, 23, 0, 0, 0),
                 "C31A0B80",
                 0,
                 IDNO,
                 false,
                 Utc(2003, 9, 23, 0, 0, 0)},
        StepCase{
            "the second before it does not", {2003, 9, 23}, Utc(2003, 9, 23, 0, 0, 0), "C31A0B7F", 0, IDYES, false, {}},
        StepCase{"a zero reply, nine years ahead, asked and refused",
                 kBuilt,
                 kNoon,
                 "00000000",
                 0,
                 IDNO,
                 true,
                 {},
                 L"The server 'time.example' gives the time 2036-02-07 06:28:16 UTC.\n\nThat is 3320 days, 18 hours, "
                 L"28 minutes and 16 seconds ahead of this computer's clock.\n\nSet the clock anyway?"},
        StepCase{"a zero reply, asked and taken", kBuilt, kNoon, "00000000", 0, IDYES, true,
                 Utc(2036, 2, 7, 6, 28, 16)},
        StepCase{"a box closed otherwise is no Yes", kBuilt, kNoon, "00000000", 0, IDCANCEL, true, {}},
        StepCase{"15 hours ahead exactly: not asked", kBuilt, kNoon, "EEE6DB30", 0, IDNO, false,
                 Utc(2027, 1, 5, 3, 0, 0)},
        StepCase{"15 hours and a second ahead: asked", kBuilt, kNoon, "EEE6DB31", 0, IDNO, true, {}},
        StepCase{"15 hours ahead when the bytes came, asked half a second later",
                 kBuilt,
                 Utc(2027, 1, 4, 12, 0, 1),
                 "EEE6DB31",
                 500,
                 IDNO,
                 true,
                 {}},
        StepCase{"15 hours and a second behind: asked",
                 {2027, 1, 1},
                 kNoon,
                 "EEE5354F",
                 0,
                 IDYES,
                 true,
                 Utc(2027, 1, 3, 20, 59, 59),
                 L"The server 'time.example' gives the time 2027-01-03 20:59:59 UTC.\n\nThat is 15 hours and 1 second "
                 L"behind this computer's clock.\n\nSet the clock anyway?"},
        StepCase{"a clock in 2000 is put right without asking", kBuilt, Utc(2000, 1, 1, 0, 0, 0), "EEE759C0", 0, IDNO,
                 false, Utc(2027, 1, 5, 12, 0, 0)},
        StepCase{"a clock in 1980 too", kBuilt, Utc(1980, 1, 1, 0, 0, 0), "00000000", 0, IDNO, false,
                 Utc(2036, 2, 7, 6, 28, 16)},
        StepCase{"but not to a time before the build date",
                 kBuilt,
                 Utc(1980, 1, 1, 0, 0, 0),
                 "C31AF196",
                 0,
                 IDYES,
                 false,
                 {}},
        StepCase{"the time since the bytes is added", kBuilt, kDayAfter, "EEE759C0", 6'400, IDNO, false,
                 Utc(2027, 1, 5, 12, 0, 6)},
        StepCase{"rounded once, a half to the even second (6)", kBuilt, kDayAfter, "EEE759C0", 6'500, IDNO, false,
                 Utc(2027, 1, 5, 12, 0, 6)},
        StepCase{"rounded once, a half to the even second (8)", kBuilt, kDayAfter, "EEE759C0", 7'500, IDNO, false,
                 Utc(2027, 1, 5, 12, 0, 8)},
        StepCase{"rounded once, up past the half", kBuilt, kDayAfter, "EEE759C0", 501, IDNO, false,
                 Utc(2027, 1, 5, 12, 0, 1)}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return "row" + std::to_string(info.index); });

// The user's time with the box counts as time since the bytes came.
TEST_F(ClsOrvaneUnit, TheTimeTheQuestionIsOpenIsAddedToo)
{
    ScopedOrvanePlatform platform;
    platform->GetTickCount64 = &FakeTicks;
    FakeDesktop::buildDate = kBuilt;
    g_Ticks = 1'000'000;
    FakeDesktop::systemTime = kNoon;
    FakeDesktop::answer = IDYES;
    FakeDesktop::onMessageBox = []
    {
        g_Ticks += 20'300;
    };

    clsOrvaneTestPeer::SyncClock(Bytes("00000000"), g_Ticks, nullptr, L"time.example");

    ASSERT_EQ(FakeDesktop::boxes.size(), 1u);
    ASSERT_EQ(FakeDesktop::clockSettings.size(), 1u);
    EXPECT_EQ(Text(FakeDesktop::clockSettings[0]), Text(Utc(2036, 2, 7, 6, 28, 36)));
}

std::string SystemText(DWORD code)
{
    char text[255] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                        text, sizeof text, nullptr);
    return std::string(text, length);
}

DWORD WINAPI NoSystemText(DWORD, LPCVOID, DWORD, DWORD, LPSTR, DWORD, va_list*)
{
    return 0;
}

TEST_F(ClsOrvaneUnit, ARefusedClockRaisesTheSystemsCodeAndText)
{
    FakeDesktop::refusal = ERROR_PRIVILEGE_NOT_HELD;
    try
    {
        clsOrvaneTestPeer::SyncClock(Bytes("C31AF196"));
        ADD_FAILURE() << "nothing raised";
    }
    catch (const SocketError& failure)
    {
        EXPECT_EQ(failure.Number(), static_cast<std::int32_t>(ERROR_PRIVILEGE_NOT_HELD));
        EXPECT_EQ(failure.Source(), "SyncClock");
        EXPECT_FALSE(failure.Description().empty());
        EXPECT_EQ(failure.Description(), SystemText(ERROR_PRIVILEGE_NOT_HELD));
    }
}

TEST_F(ClsOrvaneUnit, ASystemTextWithInsertsIsTakenAsItStands)
{
    // The text of this code names its inserts (%1 ...) but none are passed.
    const DWORD code = ERROR_BAD_EXE_FORMAT;
    ASSERT_NE(SystemText(code).find('%'), std::string::npos) << "no inserts in: " << SystemText(code);
    FakeDesktop::refusal = code;
    try
    {
        clsOrvaneTestPeer::SyncClock(Bytes("C31AF196"));
        ADD_FAILURE() << "nothing raised";
    }
    catch (const SocketError& failure)
    {
        EXPECT_EQ(failure.Description(), SystemText(code));
    }
}

TEST_F(ClsOrvaneUnit, ARefusalWithoutASystemTextRaisesNothing)
{
    ScopedOrvanePlatform platform;
    platform->FormatMessageA = &NoSystemText;
    FakeDesktop::refusal = ERROR_PRIVILEGE_NOT_HELD;
    EXPECT_NO_THROW(clsOrvaneTestPeer::SyncClock(Bytes("C31AF196")));
    EXPECT_EQ(FakeDesktop::clockSettings.size(), 1u);
}

HANDLE WSAAPI NoLookup(HWND, u_int, const char*, char*, int)
{
    WSASetLastError(WSAENOBUFS);
    return nullptr;
}

UINT_PTR g_HungTimer = 0;
clsOrvane* g_HungClient = nullptr;

// Ends a close handler that would otherwise go round for ever: takes its
// socket away, which its loop looks at.
void CALLBACK EndHungHandler(HWND, UINT, UINT_PTR timer, DWORD)
{
    KillTimer(nullptr, timer);
    g_HungTimer = 0;
    if (g_HungClient != nullptr)
        clsOrvaneTestPeer::HoldSocket(*g_HungClient, nullptr);
    g_HungClient = nullptr;
}

// A socket can read a state other than closed without a handle (a lookup
// that could not start leaves it resolving, a failed connection in its error
// state); closing such a socket changes nothing, so the close handler must
// not keep trying.
TEST_F(ClsOrvaneUnit, TheCloseHandlerEndsOnASocketThatReadsOpenWithoutAHandle)
{
    ScopedSocketPlatform sockets;
    sockets->WSAAsyncGetHostByName = &NoLookup;
    const std::shared_ptr<CSocket> socket = CSocket::Create();
    EXPECT_THROW(socket->Connect(TaggedValue(std::string("time.example")), TaggedValue(std::int32_t{37})), SocketError);
    ASSERT_NE(socket->State(), StateClosed);
    ASSERT_EQ(socket->SocketHandle(), INVALID_SOCKET);

    clsOrvane client;
    client.Init(L"time.example", 37);
    clsOrvaneTestPeer::HoldSocket(client, socket);
    clsOrvaneTestPeer::StartWaiting(client);
    g_HungClient = &client;
    g_HungTimer = SetTimer(nullptr, 0, 2000, &EndHungHandler);
    ASSERT_NE(g_HungTimer, 0u);

    clsOrvaneTestPeer::OnClose(client);

    const bool hung = g_HungClient == nullptr;
    if (g_HungTimer != 0)
        KillTimer(nullptr, g_HungTimer);
    g_HungTimer = 0;
    g_HungClient = nullptr;
    EXPECT_FALSE(hung) << "the close handler kept closing a socket without a handle";
    EXPECT_TRUE(clsOrvaneTestPeer::Answered(client));
    EXPECT_TRUE(FakeDesktop::clockSettings.empty()); // nothing was received
    clsOrvaneTestPeer::HoldSocket(client, nullptr);
}

int WINAPI WinsockNotReady(WORD, LPWSADATA)
{
    return WSASYSNOTREADY;
}

// A Run whose socket cannot be made or whose Connect raises at once goes
// straight to its clean-up: no wait, no message, nothing left open.
TEST_F(ClsOrvaneUnit, ARunThatCannotStartNeitherWaitsNorTellsTheUser)
{
    struct Case
    {
        const char* name;
        bool winsockFails;
        bool init; // without Init the server is empty and Connect raises
    };
    const Case cases[] = {
        {"Winsock cannot be started", true, true},
        {"Connect raises at once", false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeDesktop::Reset();
        ScopedSocketPlatform sockets;
        if (c.winsockFails)
            sockets->WSAStartup = &WinsockNotReady;
        const SocketPlatformCounters before = SocketCounters();
        const int windowsBefore = ThreadWindowCount();

        clsOrvane client;
        if (c.init)
            client.Init(L"127.0.0.1", 0);
        const ULONGLONG start = GetTickCount64();
        client.Run();
        client.Done();

        EXPECT_LT(GetTickCount64() - start, clsOrvane::kWaitLimit);
        EXPECT_TRUE(FakeDesktop::boxes.empty());
        EXPECT_TRUE(FakeDesktop::clockSettings.empty());
        EXPECT_FALSE(clsOrvaneTestPeer::HoldsSocket(client));
        const SocketPlatformCounters& after = SocketCounters();
        EXPECT_EQ(after.socketsOpened - before.socketsOpened, after.socketsClosed - before.socketsClosed);
        EXPECT_EQ(after.windowsCreated - before.windowsCreated, after.windowsDestroyed - before.windowsDestroyed);
        EXPECT_EQ(ThreadWindowCount(), windowsBefore);
    }
}

// A window that posts itself a new message for every one it handles, as a
// socket does whose peer keeps sending: one pass of message processing must
// still come to an end, or the wait's limit would never be looked at. The
// window gives up after kEndless messages, far beyond any sensible pass, so
// that a pass that does not end by itself ends the test as a failure.
constexpr int kEndless = 100'000;

LRESULT CALLBACK RepostingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != WM_APP)
        return DefWindowProcW(window, message, wParam, lParam);
    auto& handled = *reinterpret_cast<int*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (++handled < kEndless)
        PostMessageW(window, WM_APP, 0, 0);
    return 0;
}

TEST(MessagePump, APassEndsWhileAWindowKeepsFillingTheQueue)
{
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &RepostingProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"OrvaneRepostingTestWindow";
    RegisterClassW(&windowClass);
    UniqueWindow window(CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        windowClass.hInstance, nullptr));
    ASSERT_TRUE(window);
    int handled = 0;
    SetWindowLongPtrW(window.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&handled));
    PostMessageW(window.get(), WM_APP, 0, 0);

    MessagePump::ProcessPending();

    EXPECT_GT(handled, 0);
    EXPECT_LT(handled, kEndless);
}
} // namespace
