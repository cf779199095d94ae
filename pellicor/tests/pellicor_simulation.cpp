// A seeded, deterministic simulation of fetches from the real window on the fake platform.
// Each seed opens a window and runs a series of fetches through "Zeit abrufen", each with a
// random schedule of what the user, the system and the server do:
//
//   user    a second press (the busy box, held open for a random time), a nested loop held
//           open (the system menu, a drag), switching to another window or program, close
//           requests, WM_QUERYENDSESSION, WM_QUIT
//   system  the limit timer early or late, pauses of any length, a queue busy with posted
//           messages, the clock refused
//   server  the connection and the reply at random moments, the reply whole, split, short,
//           long or empty, silence, a flood, a reset, a refused connection
//
// Each seed has its era: the build date and the true time of its fetches (the coming years,
// across the counter's wrap in 2036, the counter's next era, or a build date of 1996 with
// the true time crossing into 2003, the first year the window shows). Each fetch has its
// computer clock (near the true time, about 15 hours off, years off, or before the build
// date as after a dead clock battery) and its server (mostly honest; else years off or a
// fixed value: 0, 1968, 1990, any).
//
// After each fetch it checks what the program promises: the clock is asked for at most
// once and only when asked; never to a time before the build date, which is an unusable
// reply; a step of more than 15 hours from a clock at or after the build date is asked
// about once, and set only on Yes; a clock before the build date is set without a
// question; the clock's value is the server's time at the moment it is set, within half a
// second (the half second its whole second leaves out is added); the date shown is the
// server's value and half the delay; a failure message exactly when no time was obtained,
// the success message only for a year after 2002; the socket given up by 10.5 s however
// the user holds the loop; every socket, window, timer and Winsock start released; the
// window usable afterwards. A failure prints its seed and the trace of the seed's fetches.
//
// TT_SIM_SEEDS (how many) and TT_SIM_FIRST_SEED override the fixed seeds; tools/hunt runs
// any number of them.
#include "FakePlatform.h"
#include "PellicorDate.h"
#include "basPellicor.h"
#include "frmTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace pellicor;
using namespace pellicor::testing;

namespace
{

constexpr std::uint64_t kDefaultSeeds = 25;
constexpr int kFetchesPerSeed = 40;

constexpr double kLimit = 10.0;
constexpr double kGivenUpBy = 10.5;
// A reply whose first bytes come this long before the limit must be obtained.
constexpr double kSureBeforeLimit = 0.5;
constexpr std::uint32_t kSecondsFrom1900To1970 = 2208988800u;

constexpr wchar_t kBusy[] = L"Die Funktion wird bereits ausgeführt!";
constexpr wchar_t kNoData[] = L"Keine Daten vom Server empfangen!";
constexpr wchar_t kInvalid[] = L"FEHLER: Keinen gültigen Wert vom Server empfangen!\r\n";
constexpr wchar_t kSuccess[] = L"Zeit wurde abgerufen!\r\nUTC-Datum: ";
constexpr wchar_t kQuestion[] = L"Die Zeit des Servers weicht stark von der Uhr dieses Computers ab.";

constexpr double kDay = 86400.0;
constexpr double kYear = 365.2425 * kDay;
constexpr double kLargestQuietStep = 15 * 3600.0;
// From 1899-12-30 (the platform's dates) to 1900-01-01 (the Time Protocol's count).
constexpr double kDateToProtocol = 2 * kDay;
constexpr double kEra = 4294967296.0;
// The counter's era as the program reads it: values below this one follow 2036.
constexpr double kEraStart = 692657152.0;

std::int64_t Micros(double seconds)
{
    return std::llround(seconds * 1e6);
}

double Seconds(std::int64_t micros)
{
    return static_cast<double>(micros) / 1e6;
}

// Seconds since 1900-01-01 (the Time Protocol's count) of a date and time.
double ProtocolSeconds(int year, int month, int day, int hour, int minute, int second)
{
    const std::int64_t days =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - DaysFromCivil(1900, 1, 1);
    return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second);
}

enum class Server
{
    Whole,          // four bytes at once
    Split,          // four bytes in two pieces
    Short,          // one to three bytes
    Long,           // five to eight bytes
    Empty,          // closes without data
    EmptyRead,      // closes without data, but a read notification comes
    Silent,         // connects and never answers
    Flood,          // sends without end
    Reset,          // resets without data
    ResetAfterData, // four bytes, then a reset
    Refused,        // the connection fails
    NoConnect,      // the connection never completes
};

const char* Name(Server s)
{
    static const char* const names[] = {"whole",      "split",     "short", "long",  "empty",
                                        "empty read", "silent",    "flood", "reset", "reset after data",
                                        "refused",    "no connect"};
    return names[static_cast<int>(s)];
}

// The computer's clock at the start of the fetch.
enum class Local
{
    Near,           // within 15 hours of the true time
    AboutFifteen,   // 15 hours off, give or take two minutes
    Far,            // years off, after the build date
    BeforeTheBuild, // before the build date (1980, 2000, or any)
};

const char* Name(Local l)
{
    static const char* const names[] = {"near", "about 15 h off", "far", "before the build date"};
    return names[static_cast<int>(l)];
}

// What the server's clock says.
enum class Lie
{
    None,  // the true time
    Years, // years off the true time
    Fixed, // a fixed value
};

enum class Act
{
    Press,    // a second press of "Zeit abrufen"
    Hold,     // the system menu or a drag: a nested loop for `seconds`
    Switch,   // the user switches to another window (count odd) or program (even)
    Close,    // the close box, or Escape on the disabled "Beenden"
    EndQuery, // WM_QUERYENDSESSION, then WM_ENDSESSION: the end was called off
    Quit,     // WM_QUIT
    Busy,     // `count` posted messages at once
};

const char* Name(Act a)
{
    static const char* const names[] = {"press", "hold", "switch", "close", "end query", "quit", "busy"};
    return names[static_cast<int>(a)];
}

struct UserAct
{
    double at; // seconds after connect
    Act act;
    double seconds = 0.0;
    int count = 0;
};

struct Schedule
{
    Local local = Local::Near;
    double localOffset = 0.0; // seconds from the true time; or, before the build date, the date itself
    Lie lie = Lie::None;
    double lieOffset = 0.0;       // seconds from the true time
    std::uint32_t fixedValue = 0; // what a fixed server sends
    bool answerYes = false;       // the answer to a question about a large step
    double questionHeld = 0.0;    // seconds the question stays open
    bool ticked = false;
    bool clockRefused = false;
    int ownerAtStart = 0; // the active window when the press comes: 0 the window, 1 another, 2 none
    Server server = Server::Whole;
    double connectAfter = 0.0; // seconds from connect to the completed connection
    double replyAfter = 0.0;   // seconds from the completed connection to the first reply bytes
    double splitPause = 0.0;
    std::string bytes; // what the server sends
    std::size_t splitAt = 0;
    double maxPause = 0.0;   // the most a pause of the wait may take beyond its millisecond
    bool overrun = false;    // pauses and nested loops run past what comes meanwhile, which
                             // then waits in the queue together
    double timerLate = 0.0;  // timers come up to this late...
    double timerEarly = 0.0; // ...or this share of their interval early
    std::vector<UserAct> acts;

    std::string Describe() const
    {
        std::ostringstream out;
        out.setf(std::ios::fixed);
        out.precision(3);
        out << "clock " << Name(local) << " (" << localOffset << ")";
        if (lie == Lie::Years)
        {
            out << ", server off by " << lieOffset << " s";
        }
        else if (lie == Lie::Fixed)
        {
            out << ", server sends " << fixedValue;
        }
        out << ", answer " << (answerYes ? "yes" : "no") << " after " << questionHeld << " s; ";
        out << (ticked ? "ticked" : "cleared") << (clockRefused ? ", clock refused" : "") << ", owner "
            << (ownerAtStart == 0   ? "the window"
                : ownerAtStart == 1 ? "another window"
                                    : "none")
            << "; server " << Name(server) << ", connected after " << connectAfter << " s, reply " << replyAfter
            << " s later";
        if (server == Server::Split)
        {
            out << " (" << splitAt << " bytes, then the rest " << splitPause << " s later)";
        }
        out << ", " << bytes.size() << " bytes; pauses up to " << maxPause << (overrun ? " s over what comes" : " s")
            << ", timers up to " << timerLate << " s late or " << timerEarly * 100 << "% early";
        for (const UserAct& a : acts)
        {
            out << "\n      at " << a.at << " s: " << Name(a.act);
            if (a.act == Act::Hold)
            {
                out << " " << a.seconds << " s";
            }
            if (a.act == Act::Busy || a.act == Act::Switch)
            {
                out << " " << a.count;
            }
        }
        return out.str();
    }
};

class Random
{
public:
    explicit Random(std::uint64_t seed) : engine_{seed} {}
    double Uniform(double low, double high) { return std::uniform_real_distribution<double>{low, high}(engine_); }
    int Int(int low, int high) { return std::uniform_int_distribution<int>{low, high}(engine_); }
    bool Chance(double p) { return Uniform(0.0, 1.0) < p; }
    // A moment that is mostly short, sometimes long.
    double Moment(double shortest, double usual, double longest)
    {
        return Chance(0.8) ? Uniform(shortest, usual) : Uniform(shortest, longest);
    }

private:
    std::mt19937_64 engine_;
};

Schedule MakeSchedule(Random& r, double buildProtocol)
{
    Schedule s;
    const int local = r.Int(0, 99);
    s.local = local < 50   ? Local::Near
              : local < 65 ? Local::AboutFifteen
              : local < 80 ? Local::Far
                           : Local::BeforeTheBuild;
    switch (s.local)
    {
    case Local::Near:
        s.localOffset = r.Chance(0.7) ? r.Uniform(-60.0, 60.0) : r.Uniform(-14.9, 14.9) * 3600.0;
        break;
    case Local::AboutFifteen:
        s.localOffset = (r.Chance(0.5) ? -1.0 : 1.0) * (kLargestQuietStep + r.Uniform(-120.0, 120.0));
        break;
    case Local::Far:
        s.localOffset = (r.Chance(0.5) ? -1.0 : 1.0) * r.Uniform(2 * kDay, 20 * kYear);
        break;
    case Local::BeforeTheBuild:
    {
        // A protocol count of the clock's own time, at least a day before the build date.
        const int pick = r.Int(0, 2);
        s.localOffset = pick == 0   ? ProtocolSeconds(1980, 1, 1, 0, 0, 0)
                        : pick == 1 ? ProtocolSeconds(2000, 1, 1, 0, 0, 0)
                                    : buildProtocol - r.Uniform(kDay, 20 * kYear);
        s.localOffset = std::min(s.localOffset, buildProtocol - kDay);
        break;
    }
    }
    const int lie = r.Int(0, 99);
    s.lie = lie < 85 ? Lie::None : lie < 93 ? Lie::Years : Lie::Fixed;
    s.lieOffset = s.lie == Lie::Years ? (r.Chance(0.5) ? -1.0 : 1.0) * r.Uniform(1.0, 40.0) * kYear : 0.0;
    const std::uint32_t fixed[] = {0u, 2150000000u /* 1968 */, 2840140800u /* 1990 */,
                                   static_cast<std::uint32_t>(r.Uniform(0.0, 4294967295.0))};
    s.fixedValue = fixed[r.Int(0, 3)];
    s.answerYes = r.Chance(0.5);
    s.questionHeld = r.Moment(0.0, 3.0, 20.0);
    s.ticked = r.Chance(0.6);
    s.clockRefused = r.Chance(0.2);
    s.ownerAtStart = r.Chance(0.8) ? 0 : r.Int(1, 2);
    const int pick = r.Int(0, 99);
    s.server = pick < 40   ? Server::Whole
               : pick < 50 ? Server::Split
               : pick < 55 ? Server::Short
               : pick < 60 ? Server::Long
               : pick < 64 ? Server::Empty
               : pick < 68 ? Server::EmptyRead
               : pick < 76 ? Server::Silent
               : pick < 82 ? Server::Flood
               : pick < 86 ? Server::Reset
               : pick < 92 ? Server::ResetAfterData
               : pick < 96 ? Server::Refused
                           : Server::NoConnect;
    s.connectAfter = r.Moment(0.0, 1.0, 11.0);
    s.replyAfter = r.Moment(0.0, 3.0, 12.0);
    switch (s.server)
    {
    case Server::Short:
        s.bytes = std::string(static_cast<std::size_t>(r.Int(1, 3)), '\x11');
        break;
    case Server::Long:
        s.bytes = std::string(static_cast<std::size_t>(r.Int(5, 8)), '\x22');
        break;
    case Server::Split:
        s.splitAt = static_cast<std::size_t>(r.Int(1, 3));
        s.splitPause = r.Chance(0.5) ? r.Uniform(0.0, 0.05) : r.Uniform(0.0, 4.0);
        break;
    case Server::ResetAfterData:
        s.splitPause = r.Uniform(0.0, 1.0); // until the reset
        break;
    default:
        break;
    }
    const int kind = r.Int(0, 2);
    s.maxPause = kind == 0 ? 1.0 : kind == 1 ? 3.0 : 20.0;
    s.overrun = r.Chance(0.4);
    if (s.overrun)
    {
        s.maxPause = r.Uniform(0.01, 0.2);
    }
    s.timerLate = r.Chance(0.5) ? r.Uniform(0.0, 0.1) : 0.0;
    s.timerEarly = r.Chance(0.3) ? r.Uniform(0.0, 0.2) : 0.0;
    const int acts = r.Chance(0.25) ? 0 : r.Int(1, 5);
    for (int i = 0; i < acts; ++i)
    {
        UserAct a{r.Moment(0.0, 6.0, 13.0), static_cast<Act>(r.Int(0, 6))};
        if (a.act == Act::Press && r.Chance(0.3))
        {
            a.act = Act::Hold;
        }
        a.seconds = r.Moment(0.0, 3.0, 20.0);
        a.count = a.act == Act::Busy ? r.Int(20, 200) : r.Int(0, 3);
        // The user's act comes with the connection or the reply: queued behind its
        // notification, it runs nested in that notification's handler.
        if (r.Chance(0.3))
        {
            a.at = s.connectAfter + (r.Chance(0.7) ? s.replyAfter : 0.0);
        }
        s.acts.push_back(a);
    }
    std::sort(s.acts.begin(), s.acts.end(), [](const UserAct& x, const UserAct& y) { return x.at < y.at; });
    return s;
}

// --- The simulation's world -------------------------------------------------------------

constexpr UINT kActMessage = WM_APP + 1;  // wParam: the index of the act
constexpr UINT kNoOpMessage = WM_APP + 2; // a busy queue's messages

struct World
{
    Random* random = nullptr;
    HWND form = nullptr;
    HWND user = nullptr;  // receives the user's acts as posted messages
    HWND other = nullptr; // another window of the program
    const Schedule* schedule = nullptr;
    std::size_t actsPosted = 0;
    std::vector<std::string> trace;
    bool quitPosted = false;
    int pressesTurnedAway = 0;
    std::vector<std::string> complaints; // promises found broken within the fetch
};

World g_world;

double SinceConnect()
{
    return Seconds(Fake().clock - Fake().connectAt);
}

void Note(const std::string& line)
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%9.3f ", Fake().connectAt != 0 ? SinceConnect() : 0.0);
    g_world.trace.push_back(stamp + line);
}

std::int64_t NextMoment()
{
    std::int64_t next = NextDue();
    const Schedule& s = *g_world.schedule;
    if (Fake().connectAt != 0 && g_world.actsPosted < s.acts.size())
    {
        next = std::min(next, Fake().connectAt + Micros(s.acts[g_world.actsPosted].at));
    }
    return next;
}

// The user's acts come as posted messages once the clock has reached them.
void PostDueActs()
{
    const Schedule& s = *g_world.schedule;
    while (Fake().connectAt != 0 && g_world.actsPosted < s.acts.size() &&
           Fake().clock >= Fake().connectAt + Micros(s.acts[g_world.actsPosted].at))
    {
        ::PostMessageW(g_world.user, kActMessage, g_world.actsPosted++, 0);
    }
}

bool WaitPointer()
{
    return ::GetCursor() == ::LoadCursorW(nullptr, IDC_WAIT);
}

// A modal loop held open for `seconds`: a message box (which disables its owner) or the
// system's loop for a menu or a drag. It waits for what comes next and handles it, and
// ends early on WM_QUIT, which it leaves in the queue.
void ModalLoop(double seconds, HWND disabled)
{
    const bool disables = disabled != nullptr && ::IsWindowEnabled(disabled);
    if (disables)
    {
        ::EnableWindow(disabled, FALSE);
    }
    if (disabled == g_world.form && ::IsWindow(g_world.form))
    {
        // A click on the window the box has disabled: the normal pointer, not the hourglass.
        ::SetCursor(::LoadCursorW(nullptr, IDC_ARROW));
        ::SendMessageW(g_world.form, WM_SETCURSOR, reinterpret_cast<WPARAM>(g_world.form),
                       MAKELPARAM(static_cast<WORD>(HTERROR), WM_LBUTTONDOWN));
        if (WaitPointer())
        {
            g_world.complaints.push_back("the hourglass over the window a box has disabled");
        }
    }
    const std::int64_t end = Fake().clock + Micros(seconds);
    bool quit = false;
    bool idle = true; // the queue was empty: the loop waits for what comes next
    while (!quit && Fake().clock < end)
    {
        // Busy: handling what waits takes a moment.
        std::int64_t next = Fake().clock + Micros(g_world.random->Uniform(0.001, 0.03));
        if (idle)
        {
            next = std::min(end, NextMoment());
            if (g_world.schedule->overrun && g_world.random->Chance(0.3))
            {
                next = std::min(end, Fake().clock + Micros(g_world.random->Uniform(0.001, g_world.schedule->maxPause)));
            }
            if (next <= Fake().clock)
            {
                // What is due and yet does not come (a timer behind posted messages).
                next = Fake().clock + Micros(g_world.random->Uniform(0.001, 0.03));
            }
        }
        AdvanceClockTo(next);
        MSG msg;
        int handled = 0;
        for (; handled < 64 && ::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++handled)
        {
            if (msg.message == WM_QUIT)
            {
                ::PostQuitMessage(static_cast<int>(msg.wParam));
                quit = true;
                break;
            }
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        idle = handled < 64;
    }
    if (disables)
    {
        ::EnableWindow(disabled, TRUE);
    }
}

void DoAct(const UserAct& a)
{
    if (!IsFetchRunning())
    {
        return; // the user acts while the fetch runs
    }
    Note(std::string("user: ") + Name(a.act));
    if (::IsWindowEnabled(::GetDlgItem(g_world.form, kIdCmdExit)))
    {
        g_world.complaints.push_back("Beenden enabled while the fetch runs");
    }
    switch (a.act)
    {
    case Act::Press:
        // A disabled window takes no click.
        if (::IsWindowEnabled(g_world.form))
        {
            ::SendMessageW(g_world.form, WM_COMMAND, MAKEWPARAM(kIdCmdGo, BN_CLICKED),
                           reinterpret_cast<LPARAM>(::GetDlgItem(g_world.form, kIdCmdGo)));
        }
        break;
    case Act::Hold:
        ModalLoop(a.seconds, nullptr);
        break;
    case Act::Switch:
        Fake().activeWindow = a.count % 2 == 1 ? g_world.other : nullptr;
        break;
    case Act::Close:
        if (a.count % 2 == 0)
        {
            ::SendMessageW(g_world.form, WM_CLOSE, 0, 0);
        }
        else
        {
            ::SendMessageW(g_world.form, WM_COMMAND, MAKEWPARAM(kIdCmdExit, BN_CLICKED), 0);
        }
        break;
    case Act::EndQuery:
        ::SendMessageW(g_world.form, WM_QUERYENDSESSION, 0, 0);
        ::SendMessageW(g_world.form, WM_ENDSESSION, FALSE, 0);
        break;
    case Act::Quit:
        ::PostQuitMessage(3);
        g_world.quitPosted = true;
        break;
    case Act::Busy:
        for (int i = 0; i < a.count; ++i)
        {
            ::PostMessageW(g_world.user, kNoOpMessage, 0, 0);
        }
        break;
    }
}

LRESULT CALLBACK UserProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == kActMessage)
    {
        DoAct(g_world.schedule->acts.at(wParam));
        return 0;
    }
    if (message == kNoOpMessage)
    {
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

void OnBox(const ShownBox& box)
{
    const std::wstring& text = box.text;
    if (text == kBusy)
    {
        ++g_world.pressesTurnedAway;
        const double held =
            g_world.random->Chance(0.4) ? g_world.random->Uniform(0.0, 1.0) : g_world.random->Uniform(0.0, 20.0);
        Note("busy box, held " + std::to_string(held) + " s");
        ModalLoop(held, box.owner);
    }
    else if (text.rfind(kQuestion, 0) == 0)
    {
        const Schedule& s = *g_world.schedule;
        Note("question, answered " + std::string(s.answerYes ? "yes" : "no") + " after " +
             std::to_string(s.questionHeld) + " s");
        Fake().yesNoAnswer = s.answerYes ? IDYES : IDNO;
        ModalLoop(s.questionHeld, box.owner);
    }
    else if (text.rfind(kSuccess, 0) != 0)
    {
        const double held = g_world.random->Uniform(0.0, 2.0);
        Note("failure box, held " + std::to_string(held) + " s");
        ModalLoop(held, box.owner);
    }
}

// The schedule's server on the fake network, and the server's time behind its value.
struct ServerPlan
{
    bool connects = false;
    double tc = 0.0; // the completed connection, seconds after connect
    double ta = 0.0; // the first reply bytes
    double valueFraction = 0.0;
    std::uint32_t value = 0;
    double eraValue = 0.0; // the value as a count since 1900 in the era the program reads it
};

// The value's count since 1900: below 692657152 it lies in the counter's next era.
double EraValue(std::uint32_t value)
{
    return static_cast<double>(value) < kEraStart ? static_cast<double>(value) + kEra : static_cast<double>(value);
}

ServerPlan ArrangeServer(const Schedule& s, double trueAtConnect)
{
    FakeNetwork& f = Fake();
    ServerPlan plan;
    f.eventsAfterConnect.clear();
    f.eventsOnFirstSleep.clear();
    f.arrivals.clear();
    f.deliveries.clear();
    f.answers.clear();
    if (s.server == Server::NoConnect)
    {
        return plan;
    }
    if (s.server == Server::Refused)
    {
        f.arrivals = {{s.connectAfter, static_cast<long>(WSAMAKESELECTREPLY(FD_CONNECT, WSAECONNREFUSED))}};
        return plan;
    }
    plan.connects = true;
    plan.tc = s.connectAfter;
    plan.ta = s.connectAfter + s.replyAfter;
    // The server reads its clock halfway between the connection and the reply's arrival;
    // a clock that stands still stands half a second into its second.
    if (s.lie == Lie::Fixed)
    {
        plan.value = s.fixedValue;
        plan.valueFraction = 0.5;
    }
    else
    {
        const double serverValue = trueAtConnect + s.lieOffset + (plan.tc + plan.ta) / 2.0;
        const double whole = std::floor(serverValue);
        plan.value = static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::fmod(whole, kEra) + kEra) %
                                                static_cast<std::uint64_t>(kEra));
        plan.valueFraction = serverValue - whole;
    }
    plan.eraValue = EraValue(plan.value);
    const std::string reply = ReplyBytes(plan.value);
    f.arrivals = {{plan.tc, FD_CONNECT}};
    switch (s.server)
    {
    case Server::Whole:
        f.deliveries = {{plan.ta, reply}};
        break;
    case Server::Split:
        f.deliveries = {{plan.ta, reply.substr(0, s.splitAt)}, {plan.ta + s.splitPause, reply.substr(s.splitAt)}};
        break;
    case Server::Short:
    case Server::Long:
        f.deliveries = {{plan.ta, s.bytes}};
        break;
    case Server::Empty:
        f.deliveries = {{plan.ta, "", false, false, true}};
        break;
    case Server::EmptyRead:
        f.deliveries = {{plan.ta, "", false, false, true}};
        f.arrivals.push_back({plan.ta, FD_READ});
        break;
    case Server::Silent:
        f.deliveries = {{1e6, ""}}; // the stream, never anything in it
        break;
    case Server::Flood:
        f.deliveries = {{plan.ta, "", true}};
        break;
    case Server::Reset:
        f.deliveries = {{plan.ta, "", false, true}};
        break;
    case Server::ResetAfterData:
        f.deliveries = {{plan.ta, reply}, {plan.ta + s.splitPause, "", false, true}};
        break;
    default:
        break;
    }
    return plan;
}

// The first notification with this event handled at or after `from` (fake clock), or -1.
std::int64_t FirstTake(long event, std::int64_t from)
{
    for (const Handled& t : Fake().handled)
    {
        if (t.event == event && t.at >= from)
        {
            return t.at;
        }
    }
    return -1;
}

double SecondsOf(const SYSTEMTIME& st)
{
    return ProtocolSeconds(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond) + st.wMilliseconds / 1000.0;
}

// "dd.mm.yyyy hh:mm:ss" after the success text.
double ShownSeconds(const std::wstring& text)
{
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    const std::wstring shown = text.substr(std::wstring(kSuccess).size());
    if (std::swscanf(shown.c_str(), L"%d.%d.%d %d:%d:%d", &day, &month, &year, &hour, &minute, &second) != 6)
    {
        return -1.0;
    }
    return ProtocolSeconds(year, month, day, hour, minute, second);
}

// One seed's era: the build date and the true time at the fake clock's zero (protocol
// counts since 1900).
struct Era
{
    const char* name;
    double build;
    double trueAtZero;
};

// What one fetch is arranged to be: its schedule, its server, the computer's clock, and
// what follows from them for the promises.
struct FetchPlan
{
    const Schedule* s = nullptr;
    ServerPlan server;
    HWND owner = nullptr;
    double localAtZero = 0.0; // the computer's clock at the fake clock's zero, protocol count
    double build = 0.0;
};

// Fresh observations, the schedule on the fakes, the computer's clock set; the fake clock
// runs on from fetch to fetch.
FetchPlan ArrangeFetch(const Schedule& s, const Era& era)
{
    FakeNetwork& f = Fake();
    f.calls.clear();
    f.boxes.clear();
    f.clockSets.clear();
    f.clockSetAt.clear();
    f.closedAt.clear();
    f.connectAt = 0;
    f.sleepCalls = 0;
    f.selectWindow = nullptr;
    g_world.schedule = &s;
    g_world.actsPosted = 0;
    f.handled.clear();
    g_world.quitPosted = false;
    g_world.pressesTurnedAway = 0;
    g_world.complaints.clear();
    f.setSystemTimeResult = s.clockRefused ? FALSE : TRUE;
    f.yesNoAnswer = IDNO; // until the user answers

    FetchPlan plan;
    plan.s = &s;
    plan.build = era.build;
    plan.owner = s.ownerAtStart == 0 ? g_world.form : s.ownerAtStart == 1 ? g_world.other : nullptr;
    f.activeWindow = plan.owner;
    const double trueNow = era.trueAtZero + Seconds(f.clock);
    const double localNow = s.local == Local::BeforeTheBuild ? s.localOffset : trueNow + s.localOffset;
    f.SetSystemClock(DateFromSeconds(static_cast<std::int64_t>(std::floor(localNow + kDateToProtocol))));
    plan.localAtZero = static_cast<double>(f.SystemClock()) / 1000.0 - kDateToProtocol - Seconds(f.clock);
    // The connection is made once connect has been called, at the same moment of the clock.
    plan.server = ArrangeServer(s, trueNow);

    f.sleepStep = [&s]
    {
        // A pause ends with what comes next, or (overrunning) runs past it at times.
        const bool over = s.overrun && g_world.random->Chance(0.5);
        double step = g_world.random->Uniform(0.0, s.overrun ? (over ? s.maxPause : 20.0) : s.maxPause);
        const std::int64_t next = NextMoment();
        if (next != INT64_MAX && !over)
        {
            step = std::clamp(Seconds(next - Fake().clock - 1000), 0.0, step);
        }
        return step;
    };
    f.timerLateness = [&s](double interval)
    {
        return g_world.random->Chance(0.5) ? g_world.random->Uniform(0.0, s.timerLate)
                                           : -g_world.random->Uniform(0.0, s.timerEarly) * interval;
    };
    ::SendMessageW(::GetDlgItem(g_world.form, kIdChkSynchronize), BM_SETCHECK, s.ticked ? BST_CHECKED : BST_UNCHECKED,
                   0);
    return plan;
}

// The press of "Zeit abrufen" and what the window leaves in the queue. True when a WM_QUIT
// was kept for the main loop.
bool RunTheFetch()
{
    FakeNetwork& f = Fake();
    f.onAdvance = PostDueActs;
    ::SendMessageW(g_world.form, WM_COMMAND, MAKEWPARAM(kIdCmdGo, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(g_world.form, kIdCmdGo)));
    f.onAdvance = nullptr;
    bool quitKept = false;
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
    {
        if (msg.message == WM_QUIT)
        {
            quitKept = true;
            continue;
        }
        ::DispatchMessageW(&msg);
    }
    return quitKept;
}

// Every promise of one fetch, against what it was arranged to be; returns what is broken.
std::vector<std::string> Check(const FetchPlan& p, bool quitKept, int windowsBefore)
{
    const Schedule& s = *p.s;
    const ServerPlan& plan = p.server;
    const FakeNetwork& f = Fake();
    std::vector<std::string> broken = g_world.complaints;
    const auto expect = [&broken](bool promise, const std::string& what)
    {
        if (!promise)
        {
            broken.push_back(what);
        }
    };
    char line[200];

    // What the server made possible.
    const double connectAt = Seconds(f.connectAt);
    const bool replyInTime = plan.connects && plan.ta <= kLimit - kSureBeforeLimit && plan.tc <= plan.ta;
    const bool mayObtain =
        plan.connects && plan.ta <= kGivenUpBy &&
        (s.server == Server::Whole || s.server == Server::Split || s.server == Server::ResetAfterData);
    // The date the program gets from the value and half the delay: within half a second
    // of its rounding, and the delays as the notifications were taken.
    const double resultNear = plan.eraValue + (plan.ta - plan.tc) / 2.0;
    const double margin = 0.5 + kLimit; // the notifications taken late, at the very most
    const bool beforeBuild = resultNear < p.build - margin;
    const bool afterBuild = resultNear > p.build + margin;
    const double year2003 = ProtocolSeconds(2003, 1, 1, 0, 0, 0);
    const bool shownYear = resultNear > year2003 + margin;
    const bool hiddenYear = resultNear < year2003 - margin;

    // What the user saw.
    int failures = 0;
    int successes = 0;
    int questions = 0;
    double shown = -1.0;
    bool invalid = false;
    for (const ShownBox& box : f.boxes)
    {
        if (box.text.rfind(kSuccess, 0) != 0)
        {
            expect(box.owner == p.owner,
                   "a box of the fetch belongs to another window than the active one at its start");
        }
        if (box.text == kBusy)
        {
            continue;
        }
        if (box.text.rfind(kQuestion, 0) == 0)
        {
            ++questions;
            expect(box.type == (MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2), "the question's default is not No");
        }
        else if (box.text.rfind(kSuccess, 0) == 0)
        {
            ++successes;
            shown = ShownSeconds(box.text);
        }
        else
        {
            ++failures;
            invalid = invalid || box.text.rfind(kInvalid, 0) == 0;
            expect(box.text == kNoData || box.text.rfind(kInvalid, 0) == 0, "an unexpected message");
        }
    }
    // A time of 2002 or before is obtained without a word.
    const bool quiet = successes + failures == 0;
    const bool obtained = successes == 1 || (quiet && !shownYear && !beforeBuild);
    expect(successes + failures == 1 || (quiet && !shownYear && !beforeBuild && mayObtain),
           "not exactly one message for the fetch: " + std::to_string(successes) + " successes, " +
               std::to_string(failures) + " failures");
    expect(successes == 0 || !hiddenYear, "the success message for a year before 2003");
    if (s.server == Server::Whole && replyInTime && !beforeBuild)
    {
        expect(obtained, "a whole reply within the limit was not obtained");
    }
    if (!mayObtain)
    {
        expect(!obtained, "a time was obtained from a server that sent none in time");
    }
    if (beforeBuild && s.server == Server::Whole && replyInTime)
    {
        expect(invalid, "a time before the build date was not an unusable reply");
    }
    if (beforeBuild)
    {
        expect(!obtained || failures == 1, "a time before the build date was obtained");
    }

    // The question: only with the box ticked, for a step of more than 15 hours from a clock
    // at or after the build date; the step is the same whenever it is measured, since both
    // clocks run on alike.
    const double step = plan.eraValue + plan.valueFraction - (p.localAtZero + connectAt + (plan.tc + plan.ta) / 2.0);
    const double localAtFetch = p.localAtZero + connectAt;
    const bool clockOnTime = localAtFetch >= p.build; // within the fetch, it does not cross the build date
    const bool largeStep = std::abs(step) > kLargestQuietStep + margin;
    const bool smallStep = std::abs(step) < kLargestQuietStep - margin;
    expect(questions <= 1, "asked " + std::to_string(questions) + " times");
    expect(s.ticked || questions == 0, "asked with the box cleared");
    expect(obtained || questions == 0, "asked although no time was obtained");
    if (obtained && s.ticked && afterBuild)
    {
        if (clockOnTime && largeStep)
        {
            std::snprintf(line, sizeof line, "a step of %.0f s from a clock after the build date was not asked about",
                          step);
            expect(questions == 1, line);
        }
        if (!clockOnTime || smallStep)
        {
            std::snprintf(line, sizeof line, "asked about a step of %.0f s from a clock %s the build date", step,
                          clockOnTime ? "after" : "before");
            expect(questions == 0, line);
        }
    }

    // The clock: at most once, only when asked, and right.
    expect(f.clockSets.size() <= 1, "the clock was asked for " + std::to_string(f.clockSets.size()) + " times");
    expect(s.ticked || f.clockSets.empty(), "the clock was set with the box cleared");
    const bool declined = questions == 1 && !s.answerYes;
    expect(!obtained || !s.ticked || declined || f.clockSets.size() == 1,
           "a time was obtained, the box ticked, the clock not set");
    expect(!declined || f.clockSets.empty(), "the clock was set although the user said No");
    expect(obtained || f.clockSets.empty(), "the clock was set although no time was obtained");
    if (obtained)
    {
        const std::int64_t tc = f.connectAt + Micros(plan.tc);
        const std::int64_t ta = f.connectAt + Micros(plan.ta);
        const std::int64_t takenC = FirstTake(FD_CONNECT, tc);
        const std::int64_t takenA = FirstTake(FD_READ, ta);
        const double slack =
            (takenC >= 0 && takenA >= 0) ? (Seconds(takenC - tc) + Seconds(takenA - ta)) / 2.0 + 1e-6 : 1e9;
        if (shown >= 0.0)
        {
            std::snprintf(line, sizeof line, "the date shown is %.3f s off the server's value and half the delay",
                          shown - resultNear);
            expect(std::abs(shown - resultNear) <= 0.5 + slack, line);
        }
        if (!f.clockSets.empty())
        {
            const double set = SecondsOf(f.clockSets[0]);
            expect(set >= p.build, "the clock was set before the build date");
            // The server's time when the clock is set: its value, the part of its second,
            // and the time since it read its clock, halfway between connection and reply.
            const double serverThen =
                plan.eraValue + plan.valueFraction + Seconds(f.clockSetAt[0]) - connectAt - (plan.tc + plan.ta) / 2.0;
            std::snprintf(line, sizeof line, "the clock was set %.4f s off the server's time (slack %.3f)",
                          set - serverThen, slack);
            expect(std::abs(set - serverThen) <= 0.5 + 0.0005 + slack, line);
        }
    }

    // The socket given up in time, and everything released.
    expect(f.closedAt.size() == (f.Count("socket") == 1 ? 1u : 0u), "the socket was not closed exactly once");
    if (!f.closedAt.empty())
    {
        const double closed = Seconds(f.closedAt[0]) - connectAt;
        expect(closed <= kGivenUpBy, "the socket was given up " + std::to_string(closed) + " s after connect");
    }
    expect(f.openSockets == 0, "sockets left open: " + std::to_string(f.openSockets));
    expect(f.Count("WSAStartup") == 1 && f.Count("WSACleanup") == 1, "Winsock not started and stopped once");
    expect(f.timers.empty(), "a timer left running");
    expect(ThreadWindowCount() == windowsBefore && (f.selectWindow == nullptr || !::IsWindow(f.selectWindow)),
           "the hidden window was not destroyed");
    expect(!g_world.quitPosted || quitKept, "a WM_QUIT posted during the fetch was lost");
    expect(g_world.quitPosted || !quitKept, "a WM_QUIT came from nowhere");

    // The window usable afterwards.
    expect(::IsWindow(g_world.form) != FALSE, "the window is gone");
    if (::IsWindow(g_world.form))
    {
        expect(!IsFetchRunning() && !IsFrmTestFetching(g_world.form), "the fetch still counts as running");
        expect(::IsWindowEnabled(g_world.form) != FALSE, "the window is disabled");
        expect(::IsWindowEnabled(::GetDlgItem(g_world.form, kIdCmdExit)) != FALSE, "Beenden stays disabled");
        ::SendMessageW(g_world.form, WM_SETCURSOR, reinterpret_cast<WPARAM>(g_world.form),
                       MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
        expect(!WaitPointer(), "the hourglass stays");
    }
    return broken;
}

// The text for the trace: line ends as \n, other characters beyond ASCII as '?'.
std::string Ascii(const std::wstring& text)
{
    std::string ascii;
    for (const wchar_t c : text)
    {
        ascii += c == L'\r'   ? std::string{}
                 : c == L'\n' ? std::string{"\\n"}
                              : std::string(1, c < 128 ? static_cast<char>(c) : '?');
    }
    return ascii;
}

std::uint64_t FromEnvironment(const char* name, std::uint64_t fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

bool RunSeed(std::uint64_t seed, std::string& report)
{
    Random random{seed};
    g_world.random = &random;
    // The seed's era. The true time is set against the fake clock's zero below.
    const double build2027 = ProtocolSeconds(2027, 1, 4, 0, 0, 0);
    const int pick = random.Int(0, 99);
    Era era = pick < 60 ? Era{"the coming years", build2027, 1.8e9 + kSecondsFrom1900To1970 + random.Uniform(0.0, 2e8)}
              : pick < 75 ? Era{"across the counter's wrap", build2027, kEra - random.Uniform(0.0, 1800.0)}
              : pick < 85 ? Era{"the counter's next era", build2027, kEra + random.Uniform(0.0, 21 * kYear)}
                          : Era{"built 1996, into 2003", ProtocolSeconds(1996, 1, 1, 0, 0, 0),
                                ProtocolSeconds(2003, 1, 1, 0, 0, 0) - random.Uniform(0.0, 1800.0)};
    PlatformCalls calls = FakeCalls();
    calls.BuildDate = DateFromSeconds(static_cast<std::int64_t>(era.build + kDateToProtocol));
    FakePlatform fake{calls};
    fake->hosts = {{"time-a-g.nist.gov", ::inet_addr("127.0.37.2")}};
    fake->onMessageBox = OnBox;
    fake->messageOnlyWindows = true;
    fake->recordNotifications = true;

    g_world.trace.clear();
    g_world.form = CreateFrmTest(::GetModuleHandleW(nullptr), SW_HIDE);
    g_world.other = ::CreateWindowExW(0, L"static", L"another window", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                      nullptr, ::GetModuleHandleW(nullptr), nullptr);
    g_world.user = ::CreateWindowExW(0, L"PellicorSimulationUser", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     ::GetModuleHandleW(nullptr), nullptr);
    if (g_world.form == nullptr || g_world.other == nullptr || g_world.user == nullptr)
    {
        report = "the windows could not be made";
        return false;
    }
    ::SendMessageW(::GetDlgItem(g_world.form, kIdCboServer), CB_SETCURSEL, 0, 0);
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
    {
        ::DispatchMessageW(&msg);
    }
    const int windowsBefore = ThreadWindowCount();
    // The true time at the fake clock's zero, as the Time Protocol counts it.
    era.trueAtZero -= Seconds(fake->clock);

    bool passed = true;
    std::ostringstream out;
    for (int i = 0; i < kFetchesPerSeed && passed; ++i)
    {
        const Schedule s = MakeSchedule(random, era.build);
        g_world.trace.clear();
        const FetchPlan plan = ArrangeFetch(s, era);
        const bool quitKept = RunTheFetch();
        const std::vector<std::string> broken = Check(plan, quitKept, windowsBefore);
        if (i == 0)
        {
            out << "  era: " << era.name << "\n";
        }
        out << "  fetch " << i + 1 << ": " << s.Describe() << "\n";
        if (!broken.empty())
        {
            for (const std::string& line : g_world.trace)
            {
                out << "    " << line << "\n";
            }
            out << "    notifications taken at:";
            for (const Handled& t : fake->handled)
            {
                out << " " << Seconds(t.at - fake->connectAt) << (t.event == FD_CONNECT ? " connect" : " ")
                    << (t.event == FD_READ      ? " read"
                        : t.event == FD_CONNECT ? ""
                                                : " other");
            }
            out << "\n    socket closed at:";
            for (const std::int64_t at : fake->closedAt)
            {
                out << " " << Seconds(at - fake->connectAt);
            }
            out << "\n    boxes:";
            for (const ShownBox& box : fake->boxes)
            {
                out << " [" << Ascii(box.text.substr(0, 40)) << "]";
            }
            out << "\n";
            for (const std::string& b : broken)
            {
                out << "    BROKEN: " << b << "\n";
            }
            passed = false;
        }
    }
    fake->sleepStep = nullptr;
    fake->timerLateness = nullptr;
    fake->onMessageBox = nullptr;
    if (::IsWindow(g_world.form))
    {
        ::DestroyWindow(g_world.form);
    }
    ::DestroyWindow(g_world.other);
    ::DestroyWindow(g_world.user);
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
    {
        if (msg.message != WM_QUIT)
        {
            ::DispatchMessageW(&msg);
        }
    }
    report = out.str();
    return passed;
}

TEST(Simulation, EveryFetchKeepsItsPromisesWhateverTheUserTheSystemAndTheServerDo)
{
    WNDCLASSW wc{};
    wc.lpfnWndProc = &UserProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"PellicorSimulationUser";
    ::RegisterClassW(&wc);

    const std::uint64_t seeds = FromEnvironment("TT_SIM_SEEDS", kDefaultSeeds);
    const std::uint64_t first = FromEnvironment("TT_SIM_FIRST_SEED", 1);
    std::uint64_t failed = 0;
    for (std::uint64_t seed = first; seed < first + seeds; ++seed)
    {
        std::string report;
        if (!RunSeed(seed, report))
        {
            ++failed;
            ADD_FAILURE() << "seed " << seed << " (TT_SIM_SEEDS=1 TT_SIM_FIRST_SEED=" << seed << "):\n" << report;
            if (failed >= 3)
            {
                break;
            }
        }
    }
    std::printf("simulation: %llu seeds from %llu, %d fetches each, %llu failed\n",
                static_cast<unsigned long long>(seeds), static_cast<unsigned long long>(first), kFetchesPerSeed,
                static_cast<unsigned long long>(failed));
}

} // namespace
