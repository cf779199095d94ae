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
// After each fetch it checks what the program promises: the clock is asked for at most
// once and only when asked; its value is the true time at the moment it is set, within half
// a second beyond the reply's own whole second; the date shown likewise; a failure message
// exactly when no time was obtained; the socket given up by 10.5 s however the user holds
// the loop; every socket, window, timer and Winsock start released; the window usable
// afterwards. A failure prints its seed and the trace of the seed's fetches.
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

Schedule MakeSchedule(Random& r)
{
    Schedule s;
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
    else if (text.rfind(kSuccess, 0) != 0)
    {
        const double held = g_world.random->Uniform(0.0, 2.0);
        Note("failure box, held " + std::to_string(held) + " s");
        ModalLoop(held, box.owner);
    }
}

// The schedule's server on the fake network, and the true time behind its value.
struct ServerPlan
{
    bool connects = false;
    double tc = 0.0; // the completed connection, seconds after connect
    double ta = 0.0; // the first reply bytes
    double valueFraction = 0.0;
    std::uint32_t value = 0;
};

ServerPlan Arrange(const Schedule& s, double trueAtConnect)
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
    // The server reads its clock halfway between the connection and the reply's arrival.
    const double trueValue = trueAtConnect + (plan.tc + plan.ta) / 2.0;
    plan.value = static_cast<std::uint32_t>(std::floor(trueValue));
    plan.valueFraction = trueValue - std::floor(trueValue);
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
    return ProtocolSeconds(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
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

// Runs one fetch and returns what it found broken.
std::vector<std::string> RunFetch(const Schedule& s, double trueAtZero, int windowsBefore)
{
    FakeNetwork& f = Fake();
    std::vector<std::string> broken;
    const auto expect = [&broken](bool promise, const std::string& what)
    {
        if (!promise)
        {
            broken.push_back(what);
        }
    };

    // Fresh observations; the fake clock runs on from fetch to fetch.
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
    const HWND owner = s.ownerAtStart == 0 ? g_world.form : s.ownerAtStart == 1 ? g_world.other : nullptr;
    f.activeWindow = owner;
    // The connection is made once connect has been called, at the same moment of the clock.
    const double trueAtConnect = trueAtZero + Seconds(f.clock);
    const ServerPlan plan = Arrange(s, trueAtConnect);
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
    f.onAdvance = PostDueActs;
    ::SendMessageW(::GetDlgItem(g_world.form, kIdChkSynchronize), BM_SETCHECK, s.ticked ? BST_CHECKED : BST_UNCHECKED,
                   0);

    ::SendMessageW(g_world.form, WM_COMMAND, MAKEWPARAM(kIdCmdGo, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(g_world.form, kIdCmdGo)));

    f.onAdvance = nullptr;
    broken.insert(broken.end(), g_world.complaints.begin(), g_world.complaints.end());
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

    // What the user saw.
    int failures = 0;
    int successes = 0;
    double shown = -1.0;
    for (const ShownBox& box : f.boxes)
    {
        if (box.text.rfind(kSuccess, 0) != 0)
        {
            expect(box.owner == owner, "a box of the fetch belongs to another window than the active one at its start");
        }
        if (box.text == kBusy)
        {
            continue;
        }
        if (box.text.rfind(kSuccess, 0) == 0)
        {
            ++successes;
            shown = ShownSeconds(box.text);
        }
        else
        {
            ++failures;
            expect(box.text == kNoData || box.text.rfind(kInvalid, 0) == 0, "an unexpected message");
        }
    }
    const bool obtained = successes == 1;
    expect(successes + failures == 1, "not exactly one message for the fetch: " + std::to_string(successes) +
                                          " successes, " + std::to_string(failures) + " failures");

    // What the server made possible.
    const double connectAt = Seconds(f.connectAt);
    const bool replyInTime = plan.connects && plan.ta <= kLimit - kSureBeforeLimit && plan.tc <= plan.ta;
    const bool mayObtain =
        plan.connects && plan.ta <= kGivenUpBy &&
        (s.server == Server::Whole || s.server == Server::Split || s.server == Server::ResetAfterData);
    if (s.server == Server::Whole && replyInTime)
    {
        expect(obtained, "a whole reply within the limit was not obtained");
    }
    if (!mayObtain)
    {
        expect(!obtained, "a time was obtained from a server that sent none in time");
    }

    // The clock: at most once, only when asked, and right.
    expect(f.clockSets.size() <= 1, "the clock was asked for " + std::to_string(f.clockSets.size()) + " times");
    expect(s.ticked || f.clockSets.empty(), "the clock was set with the box cleared");
    expect(!obtained || !s.ticked || f.clockSets.size() == 1, "a time was obtained, the box ticked, the clock not set");
    expect(obtained || f.clockSets.empty(), "the clock was set although no time was obtained");
    if (obtained)
    {
        const std::int64_t tc = f.connectAt + Micros(plan.tc);
        const std::int64_t ta = f.connectAt + Micros(plan.ta);
        const std::int64_t takenC = FirstTake(FD_CONNECT, tc);
        const std::int64_t takenA = FirstTake(FD_READ, ta);
        const double slack =
            (takenC >= 0 && takenA >= 0) ? (Seconds(takenC - tc) + Seconds(takenA - ta)) / 2.0 + 1e-6 : 1e9;
        const double result = static_cast<double>(plan.value) + (plan.ta - plan.tc) / 2.0;
        char line[200];
        std::snprintf(line, sizeof line, "the date shown is %.3f s off the server's value and half the delay",
                      shown - result);
        expect(std::abs(shown - result) <= 0.5 + slack, line);
        if (!f.clockSets.empty())
        {
            // The true time when the clock is set, less the part of a second the server's
            // whole second left out.
            const double trueThen = trueAtZero + Seconds(f.clockSetAt[0]) - plan.valueFraction;
            const double set = SecondsOf(f.clockSets[0]);
            std::snprintf(line, sizeof line,
                          "the clock was set %.3f s off the true time, beyond the reply's whole second (slack %.3f)",
                          set - trueThen, slack);
            expect(std::abs(set - trueThen) <= 0.5 + slack, line);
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
    FakePlatform fake;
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
    // The true time at the fake clock's zero, as the Time Protocol counts it: some moment
    // of the coming years, with a part of a second.
    const double trueAtZero =
        static_cast<double>(kSecondsFrom1900To1970) + 1.8e9 + random.Uniform(0.0, 2e8) - Seconds(fake->clock);

    bool passed = true;
    std::ostringstream out;
    for (int i = 0; i < kFetchesPerSeed && passed; ++i)
    {
        const Schedule s = MakeSchedule(random);
        g_world.trace.clear();
        const std::vector<std::string> broken = RunFetch(s, trueAtZero, windowsBefore);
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
