// GetServerTime against a scripted network (FakePlatform): conversion and correction,
// every failure and its message, the nested call, the pairing of what a fetch acquires,
// and the bounds that keep a misbehaving peer from holding the wait.
#include "FakePlatform.h"
#include "MessagePump.h"
#include "PellicorDate.h"
#include "basPellicor.h"

#include <gtest/gtest.h>

#include <functional>

using namespace pellicor;
using namespace pellicor::testing;

namespace
{

constexpr UINT kErrorBox = MB_OK | MB_ICONERROR;
constexpr wchar_t kDotted[] = L"192.0.2.1";

std::wstring Expected(const std::wstring& text, DWORD lastError)
{
    std::wstring system = SystemText(lastError);
    if (system == SystemText(0))
    {
        system.clear();
    }
    return L"FEHLER: " + text + L"\r\n" + system;
}

// The connection completes `connecting` seconds after connect is called, and the reply
// comes `delay` seconds later; the wait takes its 1 ms pauses meanwhile.
void ReplyWith(FakeNetwork& fake, std::uint32_t value, double delay = 0.0, double connecting = 0.0)
{
    fake.answers = {{ReplyBytes(value)}};
    fake.eventsAfterConnect.clear();
    fake.eventsOnFirstSleep.clear();
    fake.arrivals = {{connecting, FD_CONNECT}, {connecting + delay, FD_READ}};
    fake.sleepAdvance = 0.0;
}

// The most a fake Sleep of the wait moves the clock on.
double LongestPause(const FakeNetwork& fake)
{
    return fake.sleepAdvance + 0.001;
}

// --- Conversion and correction ----------------------------------------------------------

struct ConversionCase
{
    std::uint32_t reply;
    double delay; // seconds between the connection and the reply
    DATE expected;
    double connecting = 0.0; // seconds between connect and the completed connection
};

void PrintTo(const ConversionCase& c, std::ostream* os)
{
    *os << "reply " << std::hex << c.reply << std::dec << ", connected after " << c.connecting << " s, answered "
        << c.delay << " s later";
}

class Conversion : public ::testing::TestWithParam<ConversionCase>
{
};

TEST_P(Conversion, GivesTheUtcDateCorrectedByHalfTheDelay)
{
    FakePlatform fake;
    ReplyWith(*fake, GetParam().reply, GetParam().delay, GetParam().connecting);

    const DATE result = GetServerTime(kDotted, kFalse, kTrue);

    EXPECT_EQ(Iso(result), Iso(GetParam().expected));
    EXPECT_EQ(result, GetParam().expected) << "whole seconds";
    EXPECT_TRUE(fake->boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Conversion,
    ::testing::Values(ConversionCase{0xC39452A0, 0.0, 37979.75}, // 2003-12-24 18:00:00 as the platform counts it
                      ConversionCase{0xC3A0B020, 0.0, DateFromParts(2004, 1, 3, 3, 6, 8)},     // 0x20 at the end
                      ConversionCase{0x20A0B0C3, 0.0, DateFromParts(2053, 6, 12, 22, 33, 39)}, // next era
                      ConversionCase{0xC39452A0, 1.0, DateFromParts(2003, 12, 24, 18, 0, 0)},  // 0.5 -> 0
                      ConversionCase{0xC39452A0, 3.0, DateFromParts(2003, 12, 24, 18, 0, 2)},  // 1.5 -> 2
                      ConversionCase{0xC39452A0, 5.0, DateFromParts(2003, 12, 24, 18, 0, 2)},  // 2.5 -> 2
                      ConversionCase{0xC39452A0, 2.2, DateFromParts(2003, 12, 24, 18, 0, 1)},  // 1.1 -> 1
                      // The time taken to connect does not count.
                      ConversionCase{0xC39452A0, 0.0, DateFromParts(2003, 12, 24, 18, 0, 0), 4.0},
                      ConversionCase{0xC39452A0, 2.0, DateFromParts(2003, 12, 24, 18, 0, 1), 4.0},
                      ConversionCase{2840140800u, 0.0, 32874.0}, // 1990-01-01
                      ConversionCase{0xFFFFFFFF, 0.0, DateFromParts(2036, 2, 7, 6, 28, 15)},
                      // The counter's next era starts below 692657152.
                      ConversionCase{692657152u, 0.0, DateFromParts(1921, 12, 13, 20, 45, 52)},
                      ConversionCase{692657151u, 0.0, DateFromParts(2058, 1, 19, 3, 14, 7)},
                      ConversionCase{0x00000000, 0.0, DateFromParts(2036, 2, 7, 6, 28, 16)},
                      ConversionCase{0x00000000, 3.0, DateFromParts(2036, 2, 7, 6, 28, 18)}));

// --- Failures ---------------------------------------------------------------------------

constexpr DWORD kFailure = ERROR_ACCESS_DENIED;     // left by the failing call
constexpr DWORD kAfterClose = ERROR_INVALID_HANDLE; // left by closesocket

// A description that fills all 257 characters of its field, so that no NUL ends it.
const std::string kFullDescription = "Fake Winsock 1.1 " + std::string(240, '.');

struct FailureCase
{
    const char* name;
    std::function<void(FakeNetwork&)> arrange;
    const wchar_t* server;
    std::wstring text;
    DWORD lastError;  // whose system text follows the message
    bool closesFirst; // the socket is closed before the message
    int cleanups;     // WSACleanup calls (WSAStartup succeeded once unless 0)
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

const FailureCase kFailures[] = {
    {"WSAStartupFails", [](FakeNetwork& f) { f.startupResult = WSAVERNOTSUPPORTED; }, kDotted,
     L"Winsock (\"Fake Winsock 1.1\") konnte nicht geladen werden!", WSAVERNOTSUPPORTED, false, 0},
    {"WSAStartupFailsWithADescriptionWithoutNul",
     [](FakeNetwork& f)
     {
         f.startupResult = WSASYSNOTREADY;
         f.startupDescription = kFullDescription;
     },
     kDotted,
     L"Winsock (\"" + std::wstring(kFullDescription.begin(), kFullDescription.end()) +
         L"\") konnte nicht geladen werden!",
     WSASYSNOTREADY, false, 0},
    {"LookupFails", [](FakeNetwork&) {}, L"nowhere.invalid", L"GetHostByName lieferte ungültiges Ergebnis!",
     WSAHOST_NOT_FOUND, false, 1},
    {"LookupGivesNoAddress", [](FakeNetwork& f) { f.lookupWithoutAddress = true; }, L"empty.example",
     L"GetHostByName lieferte ungültiges Ergebnis!", WSANO_DATA, false, 1},
    {"SocketFails", [](FakeNetwork& f) { f.socketFails = true; }, kDotted,
     L"Erstellen eines neuen Sockets fehlgeschlagen!", kFailure, false, 1},
    {"SetLingerFails", [](FakeNetwork& f) { f.setsockoptFails = true; }, kDotted,
     L"Fehler beim Setzen der Linger-Optionen!", kAfterClose, true, 1},
    {"GetLingerFails", [](FakeNetwork& f) { f.getsockoptFails = true; }, kDotted,
     L"Fehler beim Ermitteln/Überprüfen der Linger-Optionen!", kAfterClose, true, 1},
    {"AsyncSelectFails", [](FakeNetwork& f) { f.asyncSelectFails = true; }, kDotted,
     L"Umleiten der Ereignisse des Sockets fehlgeschlagen!", kAfterClose, true, 1},
    {"ConnectDoesNotReportPending", [](FakeNetwork& f) { f.connectResult = 0; }, kDotted,
     L"Aufbauen der Verbindung fehlgeschlagen!", kAfterClose, true, 1},
    {"ReplyOfThreeBytes", [](FakeNetwork& f) { f.answers = {{"\xC3\x94\x52"}}; }, kDotted,
     L"Keinen gültigen Wert vom Server empfangen!", kAfterClose, true, 1},
    {"ReplyOfFiveBytes", [](FakeNetwork& f) { f.answers = {{std::string("\xC3\x94\x52\xA0\x00", 5)}}; }, kDotted,
     L"Keinen gültigen Wert vom Server empfangen!", kAfterClose, true, 1},
};

class Failure : public ::testing::TestWithParam<FailureCase>
{
};

TEST_P(Failure, ShowsItsMessageOnlyWhenAskedAndReleasesEverything)
{
    const FailureCase& c = GetParam();
    for (const Bool16 showErrors : {kTrue, kFalse})
    {
        SCOPED_TRACE(showErrors ? "showErrors" : "quiet");
        FakePlatform fake;
        fake->failureError = kFailure;
        fake->closeError = kAfterClose;
        c.arrange(*fake);
        const int windowsBefore = ThreadWindowCount();

        EXPECT_EQ(GetServerTime(c.server, kTrue, showErrors), kZeroDate);

        if (showErrors)
        {
            ASSERT_EQ(fake->boxes.size(), 1u);
            EXPECT_EQ(fake->boxes[0].text, Expected(c.text, c.lastError));
            EXPECT_EQ(fake->boxes[0].caption, L"Pellicor");
            EXPECT_EQ(fake->boxes[0].type, kErrorBox);
            if (c.closesFirst)
            {
                EXPECT_LT(fake->IndexOf("closesocket"), fake->IndexOf("MessageBoxW"));
            }
        }
        else
        {
            EXPECT_TRUE(fake->boxes.empty());
        }
        EXPECT_TRUE(fake->clockSets.empty());
        EXPECT_EQ(fake->openSockets, 0);
        EXPECT_EQ(fake->Count("WSACleanup"), c.cleanups);
        EXPECT_EQ(fake->Count("DestroyWindow"), 1);
        EXPECT_TRUE(fake->procRestoredBeforeDestroy);
        EXPECT_EQ(ThreadWindowCount(), windowsBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Failure, ::testing::ValuesIn(kFailures),
                         [](const auto& testInfo) { return std::string{testInfo.param.name}; });

std::string Encode(UINT codePage, const std::wstring& text)
{
    std::string bytes(text.size() * 4, '\0');
    bytes.resize(static_cast<std::size_t>(::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()),
                                                                bytes.data(), static_cast<int>(bytes.size()), nullptr,
                                                                nullptr)));
    return bytes;
}

std::wstring Decode(UINT codePage, const std::string& bytes)
{
    std::wstring text(bytes.size(), L'\0');
    text.resize(static_cast<std::size_t>(::MultiByteToWideChar(
        codePage, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), static_cast<int>(text.size()))));
    return text;
}

TEST(Failure, SystemTextIsLeftOutForCodeZeroAndShownAsItStandsInTheAnsiCodePage)
{
    // The text for ERROR_BAD_EXE_FORMAT has an insert ("%1"), and no arguments are passed.
    ASSERT_NE(SystemText(ERROR_BAD_EXE_FORMAT).find(L"%1"), std::wstring::npos);
    // System texts come in the ANSI code page; the OEM one puts these letters elsewhere.
    const std::wstring umlauts = L"Zugriff für Änderungen verweigert.\r\n";
    const std::string ansi = Encode(CP_ACP, umlauts);
    ASSERT_EQ(Decode(CP_ACP, ansi), umlauts);
    ASSERT_NE(Decode(CP_OEMCP, ansi), umlauts);
    constexpr DWORD kScriptedCode = 0x20000001;
    struct Case
    {
        DWORD lastError;
        std::wstring system;
        std::string scripted; // FormatMessageA's bytes for the code, when not empty
    };
    for (const Case& c : {Case{0, L"", ""}, Case{ERROR_BAD_EXE_FORMAT, SystemText(ERROR_BAD_EXE_FORMAT), ""},
                          Case{kScriptedCode, umlauts, ansi}})
    {
        SCOPED_TRACE(::testing::Message() << "last error " << c.lastError);
        FakePlatform fake;
        fake->closeError = c.lastError;
        if (!c.scripted.empty())
        {
            fake->systemTexts[c.lastError] = c.scripted;
        }
        fake->answers = {{"\x01\x02"}};

        GetServerTime(kDotted, kFalse, kTrue);

        ASSERT_EQ(fake->boxes.size(), 1u);
        EXPECT_EQ(fake->boxes[0].text, L"FEHLER: Keinen gültigen Wert vom Server empfangen!\r\n" + c.system);
    }
}

TEST(Failure, NoReplyWithinTheLimitIsReportedWhateverShowErrorsSays)
{
    for (const Bool16 showErrors : {kTrue, kFalse})
    {
        FakePlatform fake;
        fake->eventsOnFirstSleep.clear(); // connected, but the server stays silent
        const double start = fake->Now();

        EXPECT_EQ(GetServerTime(kDotted, kTrue, showErrors), kZeroDate);

        ASSERT_EQ(fake->boxes.size(), 1u);
        EXPECT_EQ(fake->boxes[0].text, L"Keine Daten vom Server empfangen!");
        EXPECT_EQ(fake->boxes[0].type, kErrorBox);
        EXPECT_GT(fake->Now() - start, 10.0);
        EXPECT_LE(fake->Now() - start, 10.0 + 2 * LongestPause(*fake));
        EXPECT_LT(fake->IndexOf("WSACleanup"), fake->IndexOf("MessageBoxW"));
        EXPECT_EQ(fake->openSockets, 0);
        EXPECT_TRUE(fake->clockSets.empty());
    }
}

TEST(Failure, ErrorNotificationsAreIgnored)
{
    FakePlatform fake;
    fake->eventsAfterConnect = {WSAMAKESELECTREPLY(FD_CONNECT, WSAECONNREFUSED)};
    fake->eventsOnFirstSleep = {WSAMAKESELECTREPLY(FD_READ, WSAECONNRESET)};
    fake->answers = {{ReplyBytes(0xC39452A0)}};

    EXPECT_EQ(GetServerTime(kDotted, kFalse, kTrue), kZeroDate);

    EXPECT_EQ(fake->recvCalls, 0);
    ASSERT_EQ(fake->boxes.size(), 1u);
    EXPECT_EQ(fake->boxes[0].text, L"Keine Daten vom Server empfangen!");
}

// --- What the fetch hands to the platform -------------------------------------------------

struct ResolveCase
{
    const wchar_t* server;
    std::vector<std::string> lookups;
    const char* address; // connected to, or null when no connection is tried
};

class Resolve : public ::testing::TestWithParam<ResolveCase>
{
};

TEST_P(Resolve, UsesDottedAddressesDirectlyAndLooksUpNames)
{
    FakePlatform fake;
    fake->hosts = {{"time-a-g.nist.gov", ::inet_addr("127.0.37.2")}, {"255.255.255.255", INADDR_NONE}};
    ReplyWith(*fake, 0xC39452A0);

    const DATE result = GetServerTime(GetParam().server, kFalse, kTrue);

    EXPECT_EQ(fake->lookups, GetParam().lookups);
    if (GetParam().address == nullptr)
    {
        // The address 255.255.255.255 cannot be told from the failure value: no message.
        EXPECT_EQ(result, kZeroDate);
        EXPECT_TRUE(fake->boxes.empty());
        EXPECT_EQ(fake->Count("socket"), 0);
        EXPECT_EQ(fake->Count("WSACleanup"), 1);
        return;
    }
    ASSERT_TRUE(fake->connectAddress.has_value());
    const sockaddr_in& to = *fake->connectAddress;
    EXPECT_EQ(fake->connectLength, 16);
    EXPECT_EQ(to.sin_family, AF_INET);
    EXPECT_EQ(to.sin_port, ::htons(37));
    EXPECT_EQ(to.sin_addr.s_addr, ::inet_addr(GetParam().address));
    EXPECT_EQ(std::string(to.sin_zero, sizeof to.sin_zero), std::string(8, '\0'));
    EXPECT_EQ(result, DateFromParts(2003, 12, 24, 18));
}

INSTANTIATE_TEST_SUITE_P(Servers, Resolve,
                         ::testing::Values(ResolveCase{L"192.0.2.1", {}, "192.0.2.1"},
                                           ResolveCase{L"time-a-g.nist.gov", {"time-a-g.nist.gov"}, "127.0.37.2"},
                                           ResolveCase{L"255.255.255.255", {"255.255.255.255"}, nullptr}));

TEST(Socket, IsPreparedToResetOnCloseAndNotifiesTheHiddenWindow)
{
    FakePlatform fake;
    ReplyWith(*fake, 0xC39452A0);

    GetServerTime(kDotted, kFalse, kTrue);

    EXPECT_EQ(fake->lingerSet.l_onoff, 1);
    EXPECT_EQ(fake->lingerSet.l_linger, 0);
    EXPECT_EQ(fake->selectMessage, 1025u);
    EXPECT_EQ(fake->selectEvents, FD_READ | FD_CONNECT);
    EXPECT_EQ(fake->selectWindowClass, "Static");
    EXPECT_EQ(fake->selectWindowTitle, "dummy");
    EXPECT_FALSE(fake->selectWindowVisible);
    // Closed before the reply is looked at, Winsock stopped after it.
    const std::vector<std::string> tail(fake->calls.end() - 5, fake->calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"closesocket", "WSAIsBlocking", "WSACleanup", "SetWindowLongPtrA",
                                              "DestroyWindow"}));
}

// --- Setting the clock --------------------------------------------------------------------

TEST(Synchronize, SetsTheClockInUtcOnlyWhenAsked)
{
    struct Case
    {
        Bool16 synchronize;
        BOOL refused;
        std::size_t sets;
    };
    for (const Case c : {Case{kTrue, FALSE, 1}, Case{Bool16{1}, TRUE, 1}, Case{kFalse, FALSE, 0}})
    {
        FakePlatform fake;
        ReplyWith(*fake, 0xC39452A0);
        fake->setSystemTimeResult = c.refused ? FALSE : TRUE;

        EXPECT_EQ(GetServerTime(kDotted, c.synchronize, kTrue), DateFromParts(2003, 12, 24, 18));

        ASSERT_EQ(fake->clockSets.size(), c.sets);
        EXPECT_TRUE(fake->boxes.empty()) << "a refused clock goes unreported";
        if (c.sets == 1)
        {
            const SYSTEMTIME& st = fake->clockSets[0];
            EXPECT_EQ(st.wYear, 2003);
            EXPECT_EQ(st.wMonth, 12);
            EXPECT_EQ(st.wDay, 24);
            EXPECT_EQ(st.wHour, 18);
            EXPECT_EQ(st.wMinute, 0);
            EXPECT_EQ(st.wSecond, 0);
            EXPECT_EQ(st.wDayOfWeek, 0);
            EXPECT_EQ(st.wMilliseconds, 501) << "the half second, and the pause since the reply";
            EXPECT_LT(fake->IndexOf("WSACleanup"), fake->IndexOf("SetSystemTime"));
        }
    }
}

// To the millisecond: the server's whole second, the half second it truncates, half the
// delay and the time since the reply (here a question held open); the date returned keeps
// its whole second, the half delay rounded.
struct ClockCase
{
    const char* name;
    std::uint32_t reply;
    double delay; // seconds from the connection to the reply
    double held;  // seconds the question about a large step is held open before Yes
    const char* returned;
    const char* set; // "yyyy-mm-dd hh:mm:ss.mmm"
};

void PrintTo(const ClockCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string IsoMilliseconds(const SYSTEMTIME& st)
{
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond, st.wMilliseconds);
    return text;
}

class ClockToTheMillisecond : public ::testing::TestWithParam<ClockCase>
{
};

TEST_P(ClockToTheMillisecond, AddsHalfASecondHalfTheDelayAndTheTimeSinceTheReply)
{
    const ClockCase& c = GetParam();
    FakePlatform fake;
    ReplyWith(*fake, c.reply, c.delay);
    if (c.held > 0.0)
    {
        fake->SetSystemClock(DateFromParts(2010, 1, 1)); // far off, and after the build date
        fake->yesNoAnswer = IDYES;
        fake->onMessageBox = [&c](const ShownBox&)
        {
            HoldModalLoop(c.held);
        };
    }

    EXPECT_EQ(Iso(GetServerTime(kDotted, kTrue, kTrue)), c.returned);

    ASSERT_EQ(fake->clockSets.size(), 1u);
    // Without a delay the reply comes before the wait's first pause (1 ms), which then lies
    // between the reply and the clock.
    EXPECT_EQ(IsoMilliseconds(fake->clockSets[0]), c.set);
    EXPECT_EQ(fake->clockSets[0].wDayOfWeek, 0);
    EXPECT_EQ(fake->boxes.size(), c.held > 0.0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ClockToTheMillisecond,
    ::testing::Values(
        ClockCase{"NoDelay", 0xC39452A0, 0.0, 0.0, "2003-12-24 18:00:00", "2003-12-24 18:00:00.501"},
        ClockCase{"Delay800msAddsItsHalfUnrounded", 0xC39452A0, 0.8, 0.0, "2003-12-24 18:00:00",
                  "2003-12-24 18:00:00.900"},
        ClockCase{"Delay1sReturnsTheEvenSecond", 0xC39452A0, 1.0, 0.0, "2003-12-24 18:00:00",
                  "2003-12-24 18:00:01.000"},
        ClockCase{"Delay3s", 0xC39452A0, 3.0, 0.0, "2003-12-24 18:00:02", "2003-12-24 18:00:02.000"},
        ClockCase{"QuestionHeld18800ms", 0xC39452A0, 1.2, 18.8, "2003-12-24 18:00:01", "2003-12-24 18:00:19.900"},
        // 2003-12-31 23:59:59 as the server's value: the milliseconds carry into the year.
        ClockCase{"IntoTheNextYear", 0xC39DE17F, 1.0, 0.0, "2003-12-31 23:59:59", "2004-01-01 00:00:00.000"},
        ClockCase{"LastSecondOfTheEra", 0xFFFFFFFF, 0.0, 0.0, "2036-02-07 06:28:15", "2036-02-07 06:28:15.501"},
        ClockCase{"FirstOfTheNextEra", 0x00000000, 1.0, 0.0, "2036-02-07 06:28:16", "2036-02-07 06:28:17.000"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Bounds on what a reply may do to the clock --------------------------------------------

constexpr wchar_t kInvalidReply[] = L"Keinen gültigen Wert vom Server empfangen!";

struct BuildDateCase
{
    const char* name;
    std::uint32_t reply;
    double delay;
    bool accepted;
};

void PrintTo(const BuildDateCase& c, std::ostream* os)
{
    *os << c.name;
}

class BuildDate : public ::testing::TestWithParam<BuildDateCase>
{
};

// Built on 2004-01-01: a time before it is an unusable reply, whether or not the clock is to
// be set; the date returned decides.
TEST_P(BuildDate, ATimeBeforeItIsAnUnusableReply)
{
    const BuildDateCase& c = GetParam();
    for (const Bool16 synchronize : {kTrue, kFalse})
    {
        SCOPED_TRACE(synchronize ? "synchronize" : "display only");
        PlatformCalls calls = FakeCalls();
        calls.BuildDate = DateFromParts(2004, 1, 1);
        FakePlatform fake{calls};
        fake->closeError = ERROR_INVALID_HANDLE;
        ReplyWith(*fake, c.reply, c.delay);

        const DATE result = GetServerTime(kDotted, synchronize, kTrue);

        if (c.accepted)
        {
            EXPECT_GE(result, DateFromParts(2004, 1, 1));
            EXPECT_TRUE(fake->boxes.empty());
            EXPECT_EQ(fake->clockSets.size(), synchronize ? 1u : 0u);
        }
        else
        {
            EXPECT_EQ(result, kZeroDate);
            ASSERT_EQ(fake->boxes.size(), 1u);
            EXPECT_EQ(fake->boxes[0].text, Expected(kInvalidReply, ERROR_INVALID_HANDLE));
            EXPECT_EQ(fake->boxes[0].type, kErrorBox);
            EXPECT_TRUE(fake->clockSets.empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, BuildDate,
                         ::testing::Values(BuildDateCase{"TheSecondBefore", 0xC39DE17F, 0.0, false},
                                           BuildDateCase{"TheBuildDateItself", 0xC39DE180, 0.0, true},
                                           // 23:59:59 and a half delay of 1.5 s, rounded to 2
                                           BuildDateCase{"CorrectedPastIt", 0xC39DE17F, 3.0, true},
                                           BuildDateCase{"Year1990", 2840140800u, 0.0, false},
                                           BuildDateCase{"FirstOfTheEra", 692657152u, 0.0, false},
                                           BuildDateCase{"NextEra", 0x00000000, 0.0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A step of more than 15 hours from a clock at or after the build date is asked about,
// default No; a clock before the build date is set without a question.
struct StepCase
{
    const char* name;
    DATE buildDate;
    DATE local; // the computer's clock when the reply comes
    std::uint32_t reply;
    Bool16 synchronize;
    int answer;
    bool asked;
    bool set;
};

void PrintTo(const StepCase& c, std::ostream* os)
{
    *os << c.name;
}

class LargeStep : public ::testing::TestWithParam<StepCase>
{
};

TEST_P(LargeStep, IsTheUsersDecisionUnlessTheClockIsBeforeTheBuildDate)
{
    const StepCase& c = GetParam();
    PlatformCalls calls = FakeCalls();
    calls.BuildDate = c.buildDate;
    FakePlatform fake{calls};
    ReplyWith(*fake, c.reply);
    fake->SetSystemClock(c.local);
    fake->yesNoAnswer = c.answer;
    const DATE expected = AddSeconds(DateFromParts(1990, 1, 1), static_cast<std::int32_t>(c.reply - 2840140800u));

    EXPECT_EQ(Iso(GetServerTime(kDotted, c.synchronize, kTrue)), Iso(expected)) << "the date, whatever the answer";

    ASSERT_EQ(fake->boxes.size(), c.asked ? 1u : 0u);
    if (c.asked)
    {
        EXPECT_EQ(fake->boxes[0].type, static_cast<UINT>(MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2));
        EXPECT_EQ(fake->boxes[0].caption, L"Pellicor");
    }
    EXPECT_EQ(fake->clockSets.size(), c.set ? 1u : 0u);
}

constexpr DATE k1900 = DateFromParts(1900, 1, 1);
constexpr std::uint32_t k2003 = 0xC39452A0; // 2003-12-24 18:00:00

INSTANTIATE_TEST_SUITE_P(
    Rows, LargeStep,
    ::testing::Values(
        StepCase{"AheadByYearsAnsweredNo", k1900, DateFromParts(2010, 1, 1), k2003, kTrue, IDNO, true, false},
        StepCase{"AheadByYearsAnsweredYes", k1900, DateFromParts(2010, 1, 1), k2003, kTrue, IDYES, true, true},
        StepCase{"BehindBy15HoursAndAMinute", k1900, DateFromParts(2003, 12, 24, 2, 59), k2003, kTrue, IDNO, true,
                 false},
        StepCase{"BehindBy14Hours59", k1900, DateFromParts(2003, 12, 24, 3, 1), k2003, kTrue, IDNO, false, true},
        StepCase{"AheadBy14Hours59", k1900, DateFromParts(2003, 12, 25, 8, 59), k2003, kTrue, IDNO, false, true},
        StepCase{"ClockAtTheBuildDate", DateFromParts(2003, 1, 1), DateFromParts(2003, 1, 1), k2003, kTrue, IDNO, true,
                 false},
        StepCase{"ClockBeforeTheBuildDate", DateFromParts(2003, 1, 1), DateFromParts(2002, 12, 31, 23, 59), k2003,
                 kTrue, IDNO, false, true},
        StepCase{"DeadBattery1980", DateFromParts(2003, 1, 1), DateFromParts(1980, 1, 1), k2003, kTrue, IDNO, false,
                 true},
        StepCase{"NotToBeSet", k1900, DateFromParts(2010, 1, 1), k2003, kFalse, IDYES, false, false},
        // A zero reply: the next era, nine years ahead of a clock at its build date.
        StepCase{"ZeroReplyAfterTheBuild", DateFromParts(2027, 1, 4), DateFromParts(2027, 1, 4, 12), 0x00000000, kTrue,
                 IDNO, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LargeStep, TheQuestionGivesTheServersTimeAndTheDifference)
{
    const struct
    {
        DATE local;
        std::wstring difference;
    } cases[] = {
        {DateFromParts(2003, 12, 24, 2, 59), L"Die Uhr dieses Computers geht 15 Stunden und 1 Minute nach."},
        {DateFromParts(2003, 12, 26, 18, 59, 59), L"Die Uhr dieses Computers geht 2 Tage und 59 Minuten vor."},
        {DateFromParts(2003, 12, 23, 15, 57, 30),
         L"Die Uhr dieses Computers geht 1 Tag, 2 Stunden und 2 Minuten nach."},
        {DateFromParts(2003, 12, 25, 18, 0, 30), L"Die Uhr dieses Computers geht 1 Tag vor."},
    };
    for (const auto& c : cases)
    {
        FakePlatform fake;
        ReplyWith(*fake, 0xC39452A0, 1.0); // the clock would be set to 18:00:01.000, 1 s later
        fake->SetSystemClock(c.local);

        GetServerTime(kDotted, kTrue, kTrue);

        ASSERT_EQ(fake->boxes.size(), 1u);
        EXPECT_EQ(fake->boxes[0].text, L"Die Zeit des Servers weicht stark von der Uhr dieses Computers ab.\r\n\r\n"
                                       L"UTC-Zeit des Servers: 24.12.2003 18:00:01\r\n" +
                                           c.difference + L"\r\n\r\nSystem-Uhr trotzdem stellen?");
    }
}

// --- Nesting and pairing ------------------------------------------------------------------

struct NestingCase
{
    Bool16 outerShows, nestedShows;
    std::string reply;
    DATE outer;
    std::vector<std::wstring> boxes;
};

TEST(Nesting, ANestedCallIsTurnedAwayAndTheRunningFetchGoesOnWithItsOwnShowErrors)
{
    const std::wstring busy = L"Die Funktion wird bereits ausgeführt!";
    const std::wstring invalid = Expected(L"Keinen gültigen Wert vom Server empfangen!", 0);
    const std::string valid = ReplyBytes(0xC39452A0);
    const std::string threeBytes = "\xC3\x94\x52";
    for (const NestingCase& c : {NestingCase{kTrue, kTrue, valid, DateFromParts(2003, 12, 24, 18), {busy}},
                                 NestingCase{kTrue, kFalse, threeBytes, kZeroDate, {invalid}},
                                 NestingCase{kFalse, kTrue, threeBytes, kZeroDate, {busy}}})
    {
        SCOPED_TRACE(::testing::Message() << "outer " << c.outerShows << ", nested " << c.nestedShows);
        FakePlatform fake;
        fake->answers = {{c.reply}};
        fake->sleepAdvance = 0.0;
        DATE nested = 1.0;
        fake->duringSleep = [&]
        {
            if (nested == 1.0)
            {
                nested = GetServerTime(L"192.0.2.99", kTrue, c.nestedShows);
            }
        };

        const DATE outer = GetServerTime(kDotted, kFalse, c.outerShows);

        EXPECT_EQ(nested, kZeroDate);
        EXPECT_EQ(outer, c.outer);
        EXPECT_EQ(fake->Count("WSAStartup"), 1);
        EXPECT_EQ(fake->Count("CreateWindowExA"), 1);
        EXPECT_EQ(fake->connectAddress->sin_addr.s_addr, ::inet_addr("192.0.2.1"));
        EXPECT_TRUE(fake->clockSets.empty());
        std::vector<std::wstring> texts;
        for (const ShownBox& box : fake->boxes)
        {
            texts.push_back(box.text);
            EXPECT_EQ(box.type, kErrorBox);
        }
        EXPECT_EQ(texts, c.boxes);
    }
}

// --- Waiting ------------------------------------------------------------------------------

TEST(Waiting, PausesOneMillisecondInEachPassUntilTheLimit)
{
    // The fake Sleep moves the clock on by the time asked for and no more: a wait that
    // spins through shorter pauses takes many more passes to reach the limit.
    FakePlatform fake;
    fake->eventsOnFirstSleep.clear();
    fake->sleepAdvance = 0.0;

    EXPECT_EQ(GetServerTime(kDotted, kFalse, kTrue), kZeroDate);

    EXPECT_GE(fake->sleepCalls, 10000);
    EXPECT_LE(fake->sleepCalls, 10002);
    ASSERT_EQ(fake->boxes.size(), 1u);
    EXPECT_EQ(fake->boxes[0].text, L"Keine Daten vom Server empfangen!");
}

// A message-only window of a class of its own, with this procedure.
HWND MessageOnlyWindow(const wchar_t* className, WNDPROC procedure)
{
    WNDCLASSW wc{};
    wc.lpfnWndProc = procedure;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = className;
    ::RegisterClassW(&wc);
    return ::CreateWindowExW(0, className, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
}

// A second press of the fetch button, posted: it brings the busy box.
class PressAgain
{
public:
    PressAgain()
    {
        window_ = MessageOnlyWindow(L"PressAgain",
                                    [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT
                                    {
                                        if (m == WM_APP)
                                        {
                                            GetServerTime(L"192.0.2.99", kTrue, kTrue);
                                            return 0;
                                        }
                                        return ::DefWindowProcW(w, m, wp, lp);
                                    });
    }
    ~PressAgain() { ::DestroyWindow(window_); }
    void Post() const { ::PostMessageW(window_, WM_APP, 0, 0); }

private:
    HWND window_ = nullptr;
};

// The user holds the busy box open for `seconds` (a nested modal loop), opened in the
// wait's pause number `pause`: at once, or through a posted press.
void HoldBusyBoxOpen(FakeNetwork& fake, double seconds, int pause = 1, const PressAgain* press = nullptr)
{
    fake.duringSleep = [&fake, pause, press]
    {
        if (fake.sleepCalls == pause)
        {
            press != nullptr ? press->Post() : static_cast<void>(GetServerTime(L"192.0.2.99", kTrue, kTrue));
        }
    };
    fake.onMessageBox = [seconds](const ShownBox& box)
    {
        if (box.text == L"Die Funktion wird bereits ausgeführt!")
        {
            HoldModalLoop(seconds);
        }
    };
}

TEST(Waiting, AReplyThatArrivesWhileTheUserHoldsABoxOpenIsCorrectedByItsOwnDelay)
{
    const PressAgain press;
    // The box opens before the reply comes, or while a notification is being handled (the
    // press is queued behind it, in the pause in which it comes): the reply's, or the
    // completed connection's, whose moment is then taken before the box is held open.
    const struct
    {
        const char* name;
        double connecting; // seconds from connect to the completed connection
        double delay;      // seconds from the completed connection to the reply
        double held;       // seconds the box stays open
        int pause;         // the pause of the wait in which the box opens
        bool queued;       // through a press queued behind that pause's notification
        int clockSecond;   // the clock is set after the box: 18:00:00 plus half a second, the
                           // half delay and the seconds since the reply, to the millisecond
    } cases[] = {
        {"opened before the reply", 0.0, 2.0, 20.0, 1, false, 19},
        {"opened behind the reply", 0.0, 2.0, 20.0, 2000, true, 21},
        {"opened behind the completed connection", 1.0, 2.0, 20.0, 1000, true, 19},
        // 0.5 + 0.6005 + 18.8 is 19.9005: with the half delay rounded on its own, 0.5 + 1 +
        // 18.8 would set 18:00:20.
        {"held 18.8 s past a reply after 1.201 s", 0.0, 1.201, 18.8, 1201, true, 19},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakePlatform fake;
        ReplyWith(*fake, 0xC39452A0, c.delay, c.connecting); // half of it rounds to one second
        HoldBusyBoxOpen(*fake, c.held, c.pause, c.queued ? &press : nullptr);
        const double start = fake->Now();

        EXPECT_EQ(Iso(GetServerTime(kDotted, kTrue, kTrue)), "2003-12-24 18:00:01");

        ASSERT_EQ(fake->clockSets.size(), 1u);
        EXPECT_EQ(fake->clockSets[0].wMinute, 0);
        EXPECT_EQ(fake->clockSets[0].wSecond, c.clockSecond);
        ASSERT_EQ(fake->boxes.size(), 1u);
        EXPECT_EQ(fake->boxes[0].text, L"Die Funktion wird bereits ausgeführt!");
        EXPECT_GE(fake->Now() - start, c.held) << "the box was held open";
    }
}

TEST(Waiting, ABusyQueueIsWorkedThroughBeforeTheNextPause)
{
    // Two thousand messages wait ahead of the fetch's notifications, and the system gives
    // the program its time back a second after each Sleep. Pausing after each pass of 64
    // would leave the reply behind the queue until the limit.
    FakePlatform fake;
    ReplyWith(*fake, 0xC39452A0, 2.0); // half of it rounds to one second
    fake->sleepAdvance = 1.0;
    const HWND busy = MessageOnlyWindow(L"BusyQueue", ::DefWindowProcW);
    for (int i = 0; i < 2000; ++i)
    {
        ASSERT_TRUE(::PostMessageW(busy, WM_APP, 0, 0));
    }

    EXPECT_EQ(Iso(GetServerTime(kDotted, kFalse, kTrue)), "2003-12-24 18:00:01");

    EXPECT_LE(fake->sleepCalls, 3) << "a pause only once the queue was worked through";
    EXPECT_TRUE(fake->boxes.empty());
    ::DestroyWindow(busy);
}

TEST(Waiting, TheLimitHoldsWhileTheUserHoldsABoxOpen)
{
    struct Case
    {
        const char* name;
        std::function<void(FakeNetwork&)> server;
        std::wstring after; // the message once the box is closed (its start)
    };
    const Case cases[] = {
        {"silent", [](FakeNetwork& f) { f.eventsOnFirstSleep.clear(); }, L"Keine Daten vom Server empfangen!"},
        // Its notifications keep the queue full, so that no timer message comes.
        {"flooding", [](FakeNetwork& f) { f.flood = true; }, L"FEHLER: Keinen gültigen Wert vom Server empfangen!"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakePlatform fake;
        c.server(*fake);
        HoldBusyBoxOpen(*fake, 20.0);
        const double start = fake->Now();

        EXPECT_EQ(GetServerTime(kDotted, kTrue, kTrue), kZeroDate);

        // Given up at the limit while the box was open; the message came once it was closed.
        ASSERT_EQ(fake->closedAt.size(), 1u);
        const double closed = static_cast<double>(fake->closedAt[0]) / 1e6 - start;
        EXPECT_GT(closed, 10.0);
        EXPECT_LE(closed, 10.5);
        EXPECT_GE(fake->Now() - start, 20.0);
        ASSERT_EQ(fake->boxes.size(), 2u);
        EXPECT_EQ(fake->boxes[0].text, L"Die Funktion wird bereits ausgeführt!");
        EXPECT_EQ(fake->boxes[1].text.rfind(c.after, 0), 0u) << fake->boxes[1].text.size();
        EXPECT_EQ(fake->openSockets, 0);
        EXPECT_EQ(fake->Count("WSACleanup"), 1);
        EXPECT_TRUE(fake->clockSets.empty());
    }
}

TEST(Waiting, AReadHeldBehindABoxWhenTheLimitPassesIsReadThenAndTheSocketGivenUp)
{
    // The reply comes 9.9 s after the connection and a press queued behind its notification
    // opens the busy box before the read: the box stays open long past the limit.
    const PressAgain press;
    FakePlatform fake;
    ReplyWith(*fake, 0xC39452A0, 9.9);
    HoldBusyBoxOpen(*fake, 20.0, 9900, &press);
    const double start = fake->Now();

    EXPECT_EQ(Iso(GetServerTime(kDotted, kFalse, kTrue)), "2003-12-24 18:00:05"); // 4.95 s added

    ASSERT_EQ(fake->closedAt.size(), 1u);
    const double closed = static_cast<double>(fake->closedAt[0]) / 1e6 - start;
    EXPECT_GT(closed, 10.0);
    EXPECT_LE(closed, 10.5) << "the socket stayed open while the box was";
    EXPECT_GE(fake->Now() - start, 29.0) << "the box was held open";
    ASSERT_EQ(fake->boxes.size(), 1u);
    EXPECT_EQ(fake->boxes[0].text, L"Die Funktion wird bereits ausgeführt!");
    // The read in hand was served once, before the close: the handler that took it, back
    // from the box, finds the socket given up and reads no handle that may be another's.
    EXPECT_EQ(fake->Count("recv"), 1);
    EXPECT_EQ(fake->IndexOf("recv", fake->IndexOf("closesocket")), -1);
}

TEST(Waiting, TheLimitTimerTicksNoMoreOnceTheWaitIsOver)
{
    // An invalid reply ends the wait at once; its box is held open past the limit, while the
    // hidden window and its limit timer still exist.
    FakePlatform fake;
    ReplyWith(*fake, 0);
    fake->answers = {{"\xC3\x94\x52"}};
    std::size_t timersLeft = 99;
    fake->onMessageBox = [&timersLeft](const ShownBox&)
    {
        HoldModalLoop(25.0);
        timersLeft = Fake().timers.size();
    };

    EXPECT_EQ(GetServerTime(kDotted, kFalse, kTrue), kZeroDate);

    ASSERT_EQ(fake->boxes.size(), 1u);
    EXPECT_EQ(timersLeft, 0u) << "the timer went on ticking while the box was open";
}

TEST(Waiting, EveryBoxOfAFetchBelongsToTheWindowThatWasActiveWhenItBegan)
{
    const auto window = []
    {
        return ::CreateWindowExW(0, L"static", L"", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr,
                                 ::GetModuleHandleW(nullptr), nullptr);
    };
    const HWND main = window();
    const HWND other = window();
    for (HWND switchedTo : {HWND{nullptr}, other}) // another program, or another window
    {
        FakePlatform fake;
        fake->activeWindow = main;
        fake->answers = {{"\xC3\x94\x52"}};
        fake->duringSleep = [&]
        {
            if (fake->sleepCalls == 1)
            {
                fake->activeWindow = switchedTo;
                GetServerTime(L"192.0.2.99", kTrue, kTrue);
            }
        };

        GetServerTime(kDotted, kFalse, kTrue);

        ASSERT_EQ(fake->boxes.size(), 2u); // busy, invalid reply
        EXPECT_EQ(fake->boxes[0].owner, main);
        EXPECT_EQ(fake->boxes[1].owner, main);
    }
    ::DestroyWindow(main);
    ::DestroyWindow(other);
}

TEST(Pairing, EachFetchStartsAndStopsWinsockAndOwnsItsOwnWindow)
{
    FakePlatform fake;
    const int windowsBefore = ThreadWindowCount();
    HWND first = nullptr;
    for (int i = 0; i < 2; ++i)
    {
        ReplyWith(*fake, 0xC39452A0);
        fake->sleepCalls = 0;
        EXPECT_EQ(GetServerTime(kDotted, kFalse, kTrue), DateFromParts(2003, 12, 24, 18));
        EXPECT_EQ(ThreadWindowCount(), windowsBefore);
        if (i == 0)
        {
            first = fake->selectWindow;
        }
    }
    EXPECT_EQ(fake->Count("WSAStartup"), 2);
    EXPECT_EQ(fake->Count("WSACleanup"), 2);
    EXPECT_EQ(fake->Count("CreateWindowExA"), 2);
    EXPECT_EQ(fake->Count("DestroyWindow"), 2);
    EXPECT_FALSE(::IsWindow(first));
    EXPECT_EQ(fake->openSockets, 0);
}

// --- Reading ------------------------------------------------------------------------------

TEST(Reading, EachReadNotificationReplacesTheReply)
{
    // The first notification's handler processes the queue before it reads, so the second
    // one reads the four bytes first; the first then finds nothing and empties the reply.
    FakePlatform fake;
    fake->eventsOnFirstSleep = {FD_READ, FD_READ};
    fake->answers = {{ReplyBytes(0xC39452A0)}, {""}};

    EXPECT_EQ(GetServerTime(kDotted, kFalse, kTrue), kZeroDate);

    EXPECT_EQ(fake->recvCalls, 2);
    ASSERT_EQ(fake->boxes.size(), 1u);
    EXPECT_EQ(fake->boxes[0].text, L"Keine Daten vom Server empfangen!");
}

TEST(Reading, APartOfTheReplyIsJudgedInvalid)
{
    FakePlatform fake;
    fake->answers = {{"\xC3\x94"}, {"\x52\xA0"}};

    EXPECT_EQ(GetServerTime(kDotted, kTrue, kTrue), kZeroDate);

    ASSERT_EQ(fake->boxes.size(), 1u);
    EXPECT_EQ(fake->boxes[0].text.rfind(L"FEHLER: Keinen gültigen Wert vom Server empfangen!\r\n", 0), 0u);
    EXPECT_TRUE(fake->clockSets.empty());
}

TEST(Reading, AFloodingPeerEndsInAnInvalidReplyWithinOnePass)
{
    FakePlatform fake;
    fake->flood = true;

    EXPECT_EQ(GetServerTime(kDotted, kTrue, kTrue), kZeroDate);

    // One chunk per notification, and one pass of notifications before the wait ends.
    EXPECT_GE(fake->recvCalls, 1);
    EXPECT_LE(fake->recvCalls, kMaxMessagesPerPass);
    EXPECT_EQ(fake->largestRecvBuffer, 1024u);
    ASSERT_EQ(fake->boxes.size(), 1u);
    EXPECT_EQ(fake->boxes[0].text.rfind(L"FEHLER: Keinen gültigen Wert vom Server empfangen!\r\n", 0), 0u);
    EXPECT_TRUE(fake->clockSets.empty());
}

TEST(Reading, NotificationsThatKeepComingDoNotHoldTheWaitPastItsLimit)
{
    FakePlatform fake;
    fake->repostEmptyReads = true;
    const double start = fake->Now();

    EXPECT_EQ(GetServerTime(kDotted, kFalse, kTrue), kZeroDate);

    EXPECT_LE(fake->Now() - start, 10.0 + 2 * LongestPause(*fake));
    EXPECT_GT(fake->recvCalls, fake->sleepCalls) << "the notifications were handled meanwhile";
    ASSERT_EQ(fake->boxes.size(), 1u);
    EXPECT_EQ(fake->boxes[0].text, L"Keine Daten vom Server empfangen!");
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
    {
        ::DispatchMessageW(&msg);
    }
}

// --- Message processing ----------------------------------------------------------------

TEST(MessagePump, APassEndsEvenWhenEachMessagePostsTheNext)
{
    static int handled = 0;
    handled = 0;
    WNDCLASSW wc{};
    wc.lpfnWndProc = [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT
    {
        if (m == WM_APP)
        {
            ++handled;
            ::PostMessageW(w, WM_APP, 0, 0);
            return 0;
        }
        return ::DefWindowProcW(w, m, wp, lp);
    };
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"PumpProbe";
    ::RegisterClassW(&wc);
    const HWND w = ::CreateWindowExW(0, L"PumpProbe", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    ::PostMessageW(w, WM_APP, 0, 0);

    ProcessPendingMessages();

    EXPECT_EQ(handled, kMaxMessagesPerPass);
    ::DestroyWindow(w);
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
    {
    }
}

// A window whose handler of WM_APP runs one of the scripts below; WM_APP + 1 is counted.
class PumpWindow
{
public:
    using Script = std::function<void(HWND window, WPARAM wParam)>;

    explicit PumpWindow(Script script)
    {
        s_script = std::move(script);
        s_counted = 0;
        window_ = MessageOnlyWindow(L"PumpWindow",
                                    [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT
                                    {
                                        if (m == WM_APP)
                                        {
                                            s_script(w, wp);
                                            return 0;
                                        }
                                        if (m == WM_APP + 1)
                                        {
                                            ++s_counted;
                                            return 0;
                                        }
                                        return ::DefWindowProcW(w, m, wp, lp);
                                    });
    }
    ~PumpWindow()
    {
        ::DestroyWindow(window_);
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        {
        }
    }
    HWND get() const { return window_; }
    static int Counted() { return s_counted; }

    // A handler that processes the queue, as a notification's does, and says how it left it.
    static void ProcessAndSay(HWND window, WPARAM wParam)
    {
        const PassEnd end = ProcessPendingMessages();
        const bool emptied = end == PassEnd::QueueEmpty || end == PassEnd::EmptyAtLastHandler;
        HandlerLeftQueueEmpty(window, WM_APP, wParam, 0, emptied);
    }

private:
    static inline Script s_script;
    static inline int s_counted = 0;
    HWND window_ = nullptr;
};

TEST(MessagePump, APassLooksAgainUnlessTheHandlerOfItsOwnLastMessageLeftTheQueueEmpty)
{
    // Message 1 runs a loop of its own (a box, say), in which message 2's handler processes
    // the queue and says it left it empty; after that, message 1 posts a counted message and
    // returns, saying nothing or withdrawing. Either way the pass must look again and
    // handle the counted message.
    const struct
    {
        const char* name;
        bool says; // message 1 says its own pass stopped
        WPARAM second;
    } cases[] = {
        {"the word of a handler in another message's loop", false, 2},
        {"the word of the same message's handler, nested, then withdrawn", true, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const bool says = c.says;
        const WPARAM second = c.second;
        static bool nested = false;
        nested = false;
        const PumpWindow window{[says, second](HWND w, WPARAM)
                                {
                                    if (nested)
                                    {
                                        PumpWindow::ProcessAndSay(w, second);
                                        return;
                                    }
                                    nested = true;
                                    ::PostMessageW(w, WM_APP, second, 0);
                                    MSG msg;
                                    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
                                    {
                                        ::DispatchMessageW(&msg);
                                    }
                                    ::PostMessageW(w, WM_APP + 1, 0, 0);
                                    if (says)
                                    {
                                        HandlerLeftQueueEmpty(w, WM_APP, 1, 0, false);
                                    }
                                }};
        ::PostMessageW(window.get(), WM_APP, 1, 0);

        ProcessPendingMessages();

        EXPECT_EQ(PumpWindow::Counted(), 1);
    }
}

TEST(MessagePump, AQuitFoundDuringAFetchIsKeptForTheMainLoop)
{
    FakePlatform fake;
    ReplyWith(*fake, 0xC39452A0);
    fake->duringSleep = []
    {
        ::PostQuitMessage(7);
    };

    EXPECT_EQ(GetServerTime(kDotted, kFalse, kTrue), DateFromParts(2003, 12, 24, 18));

    MSG msg{};
    ASSERT_TRUE(::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 7u);
}

} // namespace
