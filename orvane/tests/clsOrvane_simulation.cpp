// Random fetches through Orvane's window, each on a seeded schedule of what a
// user, the system and a server do, in a world of virtual time: Orvane's
// platform table gets a message queue, timers and a tick count of the test's
// own, and the socket layer (the real one) a Winsock whose peer follows the
// schedule. After every fetch the test checks what the program promises; a
// failing seed prints itself and its trace.
//
// TT_SIM_SEEDS (how many) and TT_SIM_FIRST_SEED choose the seeds; without
// them a fixed set runs. tools/hunt orvane runs long hunts.
#include "MSocketSupport.h"
#include "MessagePump.h"
#include "OrvanePlatform.h"
#include "OrvaneTestSupport.h"
#include "SocketPlatform.h"
#include "clsOrvane.h"
#include "frmOrvane.h"

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

using namespace Orvane;

namespace
{
using Micros = std::uint64_t;
// Every virtual moment and duration is a whole number of microseconds in an unsigned type. A
// difference must therefore be taken with the later moment first, since going below zero would
// wrap round to a huge value.
constexpr Micros kMs = 1'000;
constexpr Micros kSecond = 1'000'000;

// Seconds from 1900-01-01 to 1970-01-01.
constexpr std::int64_t kSeconds1900To1970 = 2'208'988'800;

// Uniform draws of its own, so that a seed means the same schedule with
// every standard library.
class Rng
{
public:
    explicit Rng(std::uint64_t seed) : m_Engine(seed) {}
    // The result lies in 0 to n - 1. For n of 0 it is 0 without a draw, so such a call leaves the
    // sequence where it was.
    std::uint64_t Below(std::uint64_t n) { return n == 0 ? 0 : m_Engine() % n; }
    // Both ends are included and low must not exceed high. Between(25'000, 35'000) is 25'000 +
    // Below(10'001), so 35'000 can come up.
    Micros Between(Micros low, Micros high) { return low + Below(high - low + 1); }
    // True once in inEvery draws on average: Chance(4) is a quarter, and Chance(1) is true at each
    // call.
    bool Chance(unsigned inEvery) { return Below(inEvery) == 0; }

private:
    std::mt19937_64 m_Engine;
};

// Turns microseconds into milliseconds with three decimals, padded to nine characters so that
// trace entries line up: 1'234'567 becomes " 1234.567".
std::string Ms(Micros t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%9.3f", static_cast<double>(t) / kMs);
    return text;
}

// ---- the schedule of one fetch ---------------------------------------------

enum class Answer
{
    Whole,   // four bytes in one piece, then the close
    Split,   // four bytes in pieces, then the close
    Short,   // one to three bytes, then the close
    Long,    // five to eight bytes, then the close
    Empty,   // the close without data
    Silence, // connected, never a byte, never a close
    Flood,   // bytes for ever, never a close
    Reset,   // connected, perhaps bytes, then the connection reset
};

const char* Name(Answer answer)
{
    switch (answer)
    {
    case Answer::Whole:
        return "whole";
    case Answer::Split:
        return "split";
    case Answer::Short:
        return "short";
    case Answer::Long:
        return "long";
    case Answer::Empty:
        return "empty";
    case Answer::Silence:
        return "silence";
    case Answer::Flood:
        return "flood";
    case Answer::Reset:
        return "reset";
    }
    return "?";
}

// The server's half of a schedule. The delays form a chain: the lookup counts from the request,
// the connection from connect(), the reply from the accepted connection and the close from the
// last byte. The moments are worked out step by step in SimAsyncGetHostByName, SimConnect and
// ServerConnects, so a late step pushes back those after it.
struct ServerScript
{
    Micros lookupDelay = 0;
    bool lookupFails = false;
    Micros connectDelay = 0; // from connect() to FD_CONNECT
    bool refuses = false;
    Answer answer = Answer::Whole;
    Micros replyDelay = 0;   // from the accepted connection to the first byte
    bool atTheLimit = false; // the reply comes 10 s after the socket was made, plus limitOffset - 30 ms
    // The 30 ms shift lets an unsigned value stand for moments before the limit too: 25'000 means
    // 5 ms before it, 30'000 exactly at it and 35'000 5 ms after it.
    Micros limitOffset = 0;
    Micros pieceGap = 0; // between the pieces of a split reply
    Micros closeGap = 0; // from the last byte to the close
    Micros floodInterval = 0;
    // When false, PeerCloses holds FD_CLOSE back while bytes wait, and SimRecv posts it once the
    // last of them has been taken.
    bool closeBeforeRead = false; // FD_CLOSE comes while bytes still wait
    bool closesOnShutdown = false;
    Micros shutdownReaction = 0;
};

// Draw casts a number below nine to this type. A new act needs that bound raised as well, and a
// changed order gives old seeds other actions.
enum class UserAct
{
    SecondPress,
    Menu,
    Drag,
    Box,
    Switch,
    CloseRequest,
    QueryEndSession,
    Quit,
    BusyQueue,
};

const char* Name(UserAct act)
{
    switch (act)
    {
    case UserAct::SecondPress:
        return "second press";
    case UserAct::Menu:
        return "system menu held";
    case UserAct::Drag:
        return "window dragged";
    case UserAct::Box:
        return "a box held";
    case UserAct::Switch:
        return "switch to another window and back";
    case UserAct::CloseRequest:
        return "close request";
    case UserAct::QueryEndSession:
        return "WM_QUERYENDSESSION";
    case UserAct::Quit:
        return "WM_QUIT";
    case UserAct::BusyQueue:
        return "queue busy with posted messages";
    }
    return "?";
}

// One thing the user does during a fetch. RunFetch posts a pointer to it as a message parameter,
// so the object has to stay where it is until the fetch and its checks are over.
struct UserAction
{
    UserAct act;
    Micros at;        // from the press
    Micros hold = 0;  // modal loops, switching away
    int messages = 0; // a busy queue
};

// Plain data that settles what one fetch meets. World keeps only a reference to it, so a Schedule
// must outlive the World made from it. The defaults describe a quiet fetch through the window,
// which a test can alter field by field instead of drawing from a seed.
struct Schedule
{
    std::uint64_t seed = 0;
    bool earlyTimers = true;   // a timer may come up to 15 ms early
    bool windows7 = false;     // refuses the wake mask of later systems
    Micros timerLate = 0;      // the most a timer comes late
    bool clockRefused = false; // SetSystemTime fails
    bool throughWindow = true; // else a clsOrvane of its own, without a window
    bool setTime = true;       // for a client of its own
    bool dottedServer = false; // for a client of its own: no lookup
    double trueStart = 0;      // the true time at virtual 0, seconds since 1900
    Micros boxHold = 0;        // how long the user leaves the timeout message up
    // The computer's clock at virtual 0 (seconds since 1900): near the true
    // time, hours or years off, or a dead battery's 2000 or 1980.
    double localStart = 0;
    double serverOffset = 0;   // how far the server's time is off the true time
    std::int64_t buildDay = 0; // 00:00 UTC of the build date, seconds since 1900
    bool answerYes = false;    // the user's answer to the question before a large step
    Micros questionHold = 0;   // how long the user takes for it
    ServerScript server;
    std::vector<UserAction> user;

    std::string Describe() const;
};

// Puts the whole schedule into words for the report of a failing fetch. Times are shown in whole
// milliseconds, so the microseconds are cut off, and a gap of 400 us reads as 0 ms.
std::string Schedule::Describe() const
{
    char text[768];
    std::snprintf(
        text, sizeof text,
        "seed %llu: %s%s, timers up to %llu ms late, clock %s, true time %.3f s since 1900\n"
        "  server: lookup %s after %llu ms, connect %s after %llu ms, reply '%s' after %llu ms "
        "(pieces %llu ms apart, close %llu ms after the last, %s), flood every %llu ms, "
        "%s on shutdown (%llu ms)\n"
        "  timeout message held %llu ms\n"
        "  local clock %.3f s, server off by %.3f s, built at %lld s, the question answered %s after %llu ms\n",
        static_cast<unsigned long long>(seed),
        throughWindow ? "through the window" : (setTime ? "own client" : "own client, SetTime off"),
        windows7 ? ", Windows 7" : "", static_cast<unsigned long long>(timerLate / kMs),
        clockRefused ? "refused" : "accepted", trueStart, server.lookupFails ? "fails" : "found",
        static_cast<unsigned long long>(server.lookupDelay / kMs), server.refuses ? "refused" : "accepted",
        static_cast<unsigned long long>(server.connectDelay / kMs), Name(server.answer),
        static_cast<unsigned long long>(server.replyDelay / kMs),
        static_cast<unsigned long long>(server.pieceGap / kMs), static_cast<unsigned long long>(server.closeGap / kMs),
        server.closeBeforeRead ? "close before the read" : "close after the read",
        static_cast<unsigned long long>(server.floodInterval / kMs), server.closesOnShutdown ? "closes" : "stays",
        static_cast<unsigned long long>(server.shutdownReaction / kMs), static_cast<unsigned long long>(boxHold / kMs),
        localStart, serverOffset, static_cast<long long>(buildDay), answerYes ? "Yes" : "No",
        static_cast<unsigned long long>(questionHold / kMs));
    // Copied out at this point because the same buffer is used again for each user action below.
    std::string result = text;
    if (server.atTheLimit)
        result += "  the server replies at the limit, " +
                  std::to_string(static_cast<long long>(server.limitOffset / kMs) - 30) + " ms\n";
    for (const UserAction& action : user)
    {
        std::snprintf(text, sizeof text, "  user at %s ms: %s (hold %llu ms, %d messages)\n", Ms(action.at).c_str(),
                      Name(action.act), static_cast<unsigned long long>(action.hold / kMs), action.messages);
        result += text;
    }
    return result;
}

// Builds the schedule from one generator, draw by draw. The order of the draws is part of what a
// seed means: an added, removed or moved draw changes everything drawn after it, and a seed noted
// earlier then stands for another fetch.
Schedule Draw(std::uint64_t seed)
{
    // The factor is odd, so different seeds stay different modulo 2^64, and neighbouring ones end
    // up far apart in the generator's seed space.
    Rng rng(seed * 0x9E3779B97F4A7C15ull + 1);
    Schedule s;
    s.seed = seed;
    s.windows7 = rng.Chance(4);
    s.timerLate = rng.Chance(3) ? 0 : rng.Between(0, 250 * kMs);
    s.clockRefused = rng.Chance(8);
    s.throughWindow = !rng.Chance(8);
    // A fetch through the window has clock setting on, and half of the clients of their own have
    // it off. The short circuit skips the draw for the window, so the number of draws taken
    // depends on the earlier results.
    s.setTime = s.throughWindow || !rng.Chance(2);
    s.dottedServer = !s.throughWindow && rng.Chance(3);
    // From 2002 to 2058, the last second that the four bytes can tell:
    // both eras of the counter.
    s.trueStart = 3'250'000'000.0 + static_cast<double>(rng.Below(1'737'000'000ull)) +
                  static_cast<double>(rng.Below(1'000'000)) / 1e6;
    s.boxHold = rng.Chance(2) ? 0 : rng.Between(0, 5 * kSecond);

    ServerScript& server = s.server;
    server.lookupDelay = rng.Between(0, 300 * kMs);
    server.lookupFails = rng.Chance(20);
    server.connectDelay = rng.Chance(3) ? rng.Between(0, 2 * kMs) : rng.Between(0, 500 * kMs);
    server.refuses = rng.Chance(15);
    // Repeated entries are weights. Of the fourteen, five are Whole, two each are Split and
    // Silence, and the other five answers have one each, so a whole reply comes in 5 of 14
    // schedules.
    static constexpr Answer kAnswers[] = {Answer::Whole,   Answer::Whole,   Answer::Whole, Answer::Whole, Answer::Whole,
                                          Answer::Split,   Answer::Split,   Answer::Short, Answer::Long,  Answer::Empty,
                                          Answer::Silence, Answer::Silence, Answer::Flood, Answer::Reset};
    server.answer = kAnswers[rng.Below(std::size(kAnswers))];
    server.replyDelay = rng.Chance(2) ? rng.Between(0, 20 * kMs) : rng.Between(0, 3 * kSecond);
    // This replaces the delay just drawn. It counts from the accepted connection while the limit
    // counts from the making of the socket, so 9'800 ms after a connection that took 300 ms falls
    // about 10.1 s after the socket, beyond the limit.
    if (rng.Chance(4)) // close to the limit
        server.replyDelay = rng.Between(9'000 * kMs, 10'800 * kMs);
    // Right at the limit, give or take 30 ms, half of them within 5 ms:
    // what comes as the wait ends.
    server.atTheLimit = rng.Chance(6);
    server.limitOffset = rng.Chance(2) ? rng.Between(25 * kMs, 35 * kMs) : rng.Between(0, 60 * kMs);
    // Zero has a meaning of its own: a Split answer is then sent in one piece, and a Reset comes
    // without the two bytes before it.
    server.pieceGap = rng.Chance(2) ? 0 : rng.Between(0, 50 * kMs);
    // A server may hold the connection for seconds after its reply.
    server.closeGap = rng.Chance(2) ? 0 : rng.Chance(2) ? rng.Between(0, 20 * kMs) : rng.Between(0, 6 * kSecond);
    server.floodInterval = rng.Between(2 * kMs, 20 * kMs);
    server.closeBeforeRead = rng.Chance(2);
    server.closesOnShutdown = rng.Chance(2);
    server.shutdownReaction = rng.Between(0, 300 * kMs);

    // Zero to four actions, each with its own moment. They are not sorted here, because World's
    // queue of happenings puts them in order of time.
    const auto actions = static_cast<int>(rng.Below(5));
    for (int i = 0; i < actions; ++i)
    {
        UserAction action{};
        action.act = static_cast<UserAct>(rng.Below(9));
        // These acts send messages to the form. With a client of its own the form takes no part in
        // the fetch, so Check could expect nothing of it, and the act is turned into a held menu,
        // which still runs a modal loop.
        const bool toTheWindow = action.act == UserAct::SecondPress || action.act == UserAct::Switch ||
                                 action.act == UserAct::CloseRequest || action.act == UserAct::QueryEndSession;
        if (toTheWindow && !s.throughWindow)
            action.act = UserAct::Menu; // the window is idle meanwhile: nothing to ask of it
        // Early ones may already wait in the queue when the fetch begins.
        action.at = rng.Chance(8)   ? rng.Between(0, 12)
                    : rng.Chance(4) ? rng.Between(0, 5 * kMs)
                                    : rng.Between(0, 12 * kSecond);
        // A hold may last up to 15 s, longer than the ten seconds of the limit, so the limit can
        // come up while the fetch is stuck beneath a modal loop.
        action.hold = rng.Chance(3) ? rng.Between(0, 500 * kMs) : rng.Between(0, 15 * kSecond);
        action.messages = static_cast<int>(rng.Between(50, 3'000));
        s.user.push_back(action);
    }

    // The computer's clock, the server's error and the build date.
    constexpr double kHour = 3'600;
    constexpr double kYear = 365.2425 * 86'400;
    // Draws a size from 0 to most in steps of a billionth of it, then a sign. signedBetween(5)
    // thus gives -5 s to +5 s with both ends possible.
    const auto signedBetween = [&rng](double most)
    {
        const double size = static_cast<double>(rng.Below(1'000'000'001)) / 1e9 * most;
        return rng.Chance(2) ? size : -size;
    };
    // Three of the eight cases keep the clock within 5 s of the true time. The others put it
    // within 20 hours, right around 15 hours, within 30 years, or at one of two fixed dates.
    switch (rng.Below(8))
    {
    case 0:
    case 1:
    case 2:
        s.localStart = s.trueStart + signedBetween(5);
        break;
    case 3:
        s.localStart = s.trueStart + signedBetween(20 * kHour);
        break;
    case 4: // either side of the 15 hours
        // The difference lands between 53'990 s and 54'010 s in either direction, so some steps
        // just miss the limit for asking and others just pass it. Check allows 2 s of slack around
        // that limit.
        s.localStart = s.trueStart + (rng.Chance(2) ? 1 : -1) * (15 * kHour + signedBetween(10));
        break;
    case 5:
        s.localStart = s.trueStart + signedBetween(30 * kYear);
        break;
    case 6:
        s.localStart = 3'155'673'600; // 2000-01-01
        break;
    default:
        s.localStart = 2'524'521'600; // 1980-01-01
        break;
    }
    // Four servers in five tell the true time. The rest are wrong by up to 20 hours or by up to 40
    // years.
    if (rng.Chance(5))
        s.serverOffset = rng.Chance(2) ? signedBetween(20 * kHour) : signedBetween(40 * kYear);
    // What the four bytes can tell: from 1921-12-13 20:45:52 on, for 2^32 s.
    constexpr double kFirst = 692'657'152 + 60.0;
    // The margins of 60 s and 120 s keep the server's time inside the range while virtual time
    // moves on during the fetch.
    constexpr double kLast = 692'657'152 + 4'294'967'296.0 - 120.0;
    // The sum is clamped and the offset taken back from it. With a true start of 4'900'000'000 and
    // an offset of +1'200'000'000 the sum is cut to 4'987'624'328, which leaves an offset of
    // 87'624'328 s.
    s.serverOffset = std::clamp(s.trueStart + s.serverOffset, kFirst, kLast) - s.trueStart;
    // Mostly built before the true time; now and then after it.
    const double built = rng.Chance(10) ? s.trueStart + static_cast<double>(rng.Below(400)) * 86'400
                                        : s.trueStart - static_cast<double>(rng.Below(12 * 366)) * 86'400;
    // Integer division cuts the time down to midnight UTC: 3'800'000'000 / 86'400 is 43'981, which
    // gives 3'799'958'400.
    s.buildDay = static_cast<std::int64_t>(built) / 86'400 * 86'400;
    s.answerYes = rng.Chance(2);
    s.questionHold = rng.Chance(2) ? rng.Between(0, 500 * kMs) : rng.Between(0, 20 * kSecond);
    return s;
}

// ---- the world ---------------------------------------------------------------

struct Connection
{
    // The socket number alone cannot name a connection, because SimSocket gives a closed number
    // out again. Scheduled happenings carry the generation and look it up through OpenConnection.
    std::uint64_t generation = 0; // handles come back; this does not
    SOCKET handle = INVALID_SOCKET;
    Micros openedAt = 0;
    Micros closedAt = 0; // 0 while open
    HWND window = nullptr;
    UINT message = 0;
    long events = 0;
    bool connectCalled = false;
    bool connected = false;
    std::string incoming;
    std::size_t read = 0; // bytes taken by recv so far
    bool peerClosed = false;
    // Set while an FD_READ is outstanding. Further bytes only join the buffer until SimRecv clears
    // the flag, so a flood does not post one message for each arrival.
    bool readPosted = false;
    // Makes FD_CLOSE come once, whether PeerCloses, the reset or the read of the last byte brings
    // it about.
    bool closePosted = false;
};

struct ClockCall
{
    Micros at;
    SYSTEMTIME utc;
};

struct BoxShown
{
    // The moment the box opened, taken before the modal loop that holds it. Check compares it with
    // the limit.
    Micros at;
    HWND owner;
};

struct QuestionAsked
{
    Micros at;
    HWND owner;
    UINT type;
    std::wstring text;
    std::wstring caption;
};

// One fetch's world, run by a single thread in virtual time. Three sources feed it: happenings
// ordered by time, the queue of posted messages with its quit flag, and the timers. Peek and Wait
// first run the happenings that are due, which post messages or change connections, and then hand
// out what is there. Nothing happens between two such calls, so the same schedule takes the same
// course each time, apart from the messages of the real windows.
class World
{
public:
    explicit World(const Schedule& schedule) : s(schedule) {}

    const Schedule& s;
    Micros now = 0;
    // Added to each tick count given out, so virtual 1 s reads as 86'401'000 ms. Code that
    // compares ticks has to use differences, not the bare value.
    static constexpr ULONGLONG kTickBase = 86'400'000; // the tick count at virtual 0
    std::vector<std::string> trace;
    std::vector<std::string> violations;
    // True from the press until the fetch returns. Both RunDue and UserWindowProc look at it to
    // drop acts of the user that come too late.
    bool fetchRunning = false;

    void Note(const std::string& what) { trace.push_back(Ms(now) + "  " + what); }
    // Collects the breach instead of failing the test at once, so the rest of the fetch still runs
    // and the report can show all breaches together with the trace.
    void Violation(const std::string& what)
    {
        Note("VIOLATION: " + what);
        violations.push_back(Ms(now) + " ms: " + what);
    }

    // Happenings: what the schedule makes happen at a moment.
    void At(Micros at, std::string what, std::function<void()> run, bool user = false)
    {
        // The running number keeps happenings of the same moment in the order in which they were
        // added. A moment already past is allowed: it runs at the next look.
        m_Happenings.push(Happening{at, m_Order++, std::move(what), std::move(run), user});
    }
    // The largest value stands for "nothing scheduled", so callers can take the minimum with other
    // moments without a special case.
    Micros NextHappening() const { return m_Happenings.empty() ? ~Micros{0} : m_Happenings.top().at; }
    bool HappeningsLeft() const { return !m_Happenings.empty(); }
    void RunDue()
    {
        // A happening can add more that are already due, and the loop takes those in the same
        // call. It runs when the program next looks, so now may be later than the moment it was
        // scheduled for.
        while (!m_Happenings.empty() && m_Happenings.top().at <= now)
        {
            // Copied and removed before it runs, because run() may add happenings or lead back
            // into this function, and a reference to the top would not survive that.
            Happening next = m_Happenings.top();
            m_Happenings.pop();
            if (next.user && !fetchRunning)
                continue; // the fetch is over: what the user would have done in it is moot
            Note(next.what);
            next.run();
        }
    }

    // The thread's queue: posted messages in order, then WM_QUIT, then timers.
    std::deque<MSG> posted;
    bool quitPending = false;
    int quitCode = 0;

    bool Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        // The same number as the default limit of a real message queue in Windows. Beyond it the
        // message is lost and the caller is told so.
        if (posted.size() >= 10'000)
            return false;
        MSG m{};
        m.hwnd = window;
        m.message = message;
        m.wParam = wParam;
        m.lParam = lParam;
        posted.push_back(m);
        return true;
    }

    // A timer stays in the list and comes again until it is killed. With a null window it belongs
    // to the thread and is known by its id alone.
    struct Timer
    {
        HWND window;
        UINT_PTR id;
        TIMERPROC proc;
        UINT interval;
        Micros due;
    };
    std::vector<Timer> timers;
    UINT_PTR nextTimerId = 0x7000;

    Micros TimerDue(UINT interval)
    {
        // Early by up to the tick count's step, or late by the system's load.
        const Micros base = now + Micros{interval} * kMs;
        // One timer in four is early by up to 15 ms, but not earlier than virtual 0, which the
        // unsigned type could not hold. With an interval of 10'000 ms set at 5 s and a timerLate
        // of 250 ms, the timer falls due between 14.985 s and 15.250 s.
        if (s.earlyTimers && m_Rng.Chance(4))
            return base - std::min<Micros>(base, m_Rng.Between(0, 15 * kMs));
        return base + m_Rng.Between(0, s.timerLate);
    }

    UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT interval, TIMERPROC proc)
    {
        for (Timer& timer : timers)
        {
            // Setting a timer that already exists restarts it with the new interval and procedure,
            // as SetTimer does. A thread timer is matched only when the caller passes the id it
            // was given.
            if (timer.window == window && timer.id == id && (window != nullptr || id != 0))
            {
                timer.proc = proc;
                timer.interval = interval;
                timer.due = TimerDue(interval);
                return id;
            }
        }
        // A thread timer gets an id chosen here, whatever the caller passed, and must be killed by
        // the returned value. For a new timer of a window the caller's id holds, and the return
        // value only says that it worked.
        if (window == nullptr)
            id = nextTimerId++;
        timers.push_back(Timer{window, id, proc, interval, TimerDue(interval)});
        return window == nullptr ? id : 1;
    }

    // WM_TIMER is made in Peek and not put into the posted queue, so a timer killed in time leaves
    // no message of its own behind there.
    BOOL KillTimer(HWND window, UINT_PTR id)
    {
        const auto found = std::find_if(timers.begin(), timers.end(),
                                        [&](const Timer& t) { return t.window == window && t.id == id; });
        if (found == timers.end())
            return FALSE;
        timers.erase(found);
        return TRUE;
    }

    // Finds the timer that has been due longest. The pointer leads into the vector and is good
    // only until a timer is added or removed.
    Timer* DueTimer()
    {
        Timer* first = nullptr;
        for (Timer& timer : timers)
        {
            if (timer.window != nullptr && !IsWindow(timer.window))
                continue; // went with its window
            if (timer.due <= now && (first == nullptr || timer.due < first->due))
                first = &timer;
        }
        return first;
    }

    Micros NextTimer() const
    {
        Micros next = ~Micros{0};
        for (const Timer& timer : timers)
        {
            if (timer.window == nullptr || IsWindow(timer.window))
                next = std::min(next, timer.due);
        }
        return next;
    }

    // Looks without running what is due. Wait calls RunDue first, since a happening may be just
    // what posts the message.
    bool Available() { return !posted.empty() || quitPending || DueTimer() != nullptr; }

    // Takes the next message in the system's order: posted ones first, then WM_QUIT, then timers.
    // A busy queue therefore holds timers back, however long they have been due.
    BOOL Peek(MSG* message)
    {
        // Each look costs 2 us, so a loop that only polls still moves virtual time on and reaches
        // the next happening in the end.
        now += 2;
        RunDue();
        if (!posted.empty())
        {
            *message = posted.front();
            posted.pop_front();
            return TRUE;
        }
        if (quitPending)
        {
            // WM_QUIT is handed out once. Whoever takes it without ending has to post it again, or
            // the main loop does not hear of it.
            quitPending = false;
            *message = MSG{};
            message->message = WM_QUIT;
            message->wParam = static_cast<WPARAM>(quitCode);
            return TRUE;
        }
        if (Timer* timer = DueTimer())
        {
            *message = MSG{};
            message->hwnd = timer->window;
            message->message = WM_TIMER;
            message->wParam = timer->id;
            message->lParam = reinterpret_cast<LPARAM>(timer->proc);
            // Restarted from the present moment. A timer that was kept waiting through several of
            // its intervals comes once, not once for each of them.
            timer->due = TimerDue(timer->interval);
            return TRUE;
        }
        // What the real window system queued for the real windows (painting
        // and the like), looked at now and then: it has no part in a fetch.
        if (now - m_LastRealLook >= 100 * kMs)
        {
            // Rationed by virtual time, so that looks at the real queue stay rare beside the many
            // virtual ones. A real WM_QUIT found here is taken off and not reported, since quits
            // in this world come from quitPending.
            m_LastRealLook = now;
            if (::PeekMessageW(message, nullptr, 0, 0, PM_REMOVE) && message->message != WM_QUIT)
                return TRUE;
        }
        return FALSE;
    }

    LRESULT Dispatch(const MSG* message)
    {
        // A timer with a procedure is called directly, with the virtual tick count as its time.
        // One without a procedure goes on to its window like any other message.
        if (message->message == WM_TIMER && message->lParam != 0)
        {
            now += 5;
            Note("timer " + std::to_string(message->wParam));
            reinterpret_cast<TIMERPROC>(message->lParam)(message->hwnd, WM_TIMER, message->wParam,
                                                         static_cast<DWORD>(kTickBase + now / kMs));
            return 0;
        }
        // Handling a message costs time. For the user's window it is 10 to 80 us, so 3'000 posted
        // messages keep the thread busy for 30 to 240 ms, during which no timer gets through.
        now += message->hwnd == m_UserWindow ? m_Rng.Between(10, 80) : m_Rng.Between(5, 100);
        // A message without a window has no procedure to go to and is dropped after its cost.
        if (message->hwnd == nullptr)
            return 0;
        return ::DispatchMessageW(message);
    }

    // Waits until a message is there or the time is up, as the platform's
    // wait does; time passes only here and in the costs of what is handled.
    DWORD Wait(DWORD milliseconds, DWORD mask)
    {
        constexpr DWORD kNewerInput = 0x0800 | 0x1000;
        if (s.windows7 && (mask & kNewerInput) != 0)
        {
            // Refused at once. A wait that keeps asking so spins.
            if (++m_Refusals == 1'000)
                Violation("the wait spins: every wait is refused at once and returns");
            // After a thousand refusals the breach is on record, and waiting for tiny steps of
            // time to add up would only slow the run. The clock is therefore moved on here, to the
            // next event or the end of the time asked for.
            if (m_Refusals >= 1'000)
                now = std::min(NextEvent(), now + Micros{milliseconds} * kMs); // on with the fetch
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        RunDue();
        if (Available())
            return WAIT_OBJECT_0;
        // Jumps from event to event instead of letting time run. A wait of 500 ms from 2.0 s with
        // bytes arriving at 2.2 s returns WAIT_OBJECT_0 at 2.2 s, and with nothing to come it
        // returns WAIT_TIMEOUT at 2.5 s.
        const Micros until = now + Micros{milliseconds} * kMs;
        while (!Available())
        {
            const Micros next = std::min(NextEvent(), until);
            // Time must not go backwards: an event can lie in the past when handling something
            // took longer than the gap to it.
            if (next > now)
                now = next;
            RunDue();
            if (now >= until)
                break;
        }
        // Looked at once more after the loop, so a message that arrives at the very end of the
        // wait counts as a message and not as a timeout.
        return Available() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }

    Micros NextEvent() const { return std::min(NextHappening(), NextTimer()); }

    // A modal loop of the user's (a menu, a move of the window, a box): it
    // handles every message as it comes, until its time is up. A WM_QUIT
    // ends it and is posted again, as the system's modal loops do.
    void ModalLoop(Micros hold)
    {
        // Fixed at the start. A message handled in the loop may open another modal loop, and the
        // outer one then ends as soon as the inner one returns: a menu held 1 s with a box of 15 s
        // opened inside it lasts the whole 15 s.
        const Micros until = now + hold;
        MSG message{};
        while (now < until)
        {
            if (Peek(&message))
            {
                if (message.message == WM_QUIT)
                {
                    // Setting the flag again keeps the quit for whatever loop lies outside this
                    // one. Without it the WM_QUIT would be used up here.
                    quitPending = true;
                    quitCode = static_cast<int>(message.wParam);
                    Note("the modal loop ends at WM_QUIT and posts it again");
                    return;
                }
                Dispatch(&message);
                continue;
            }
            const Micros next = std::min(NextEvent(), until);
            // The next event may already be past, and then the time stays as it is and the next
            // look picks the event up.
            now = std::max(now, next);
        }
    }

    // A call that takes its time.
    void Spend(Micros low, Micros high) { now += m_Rng.Between(low, high); }

    // Runs the world with nobody waiting, as the program's main loop would,
    // until nothing is scheduled any more.
    int RunIdle(Micros limit)
    {
        // The quits are counted and the loop goes on, so Check can tell a quit that was lost from
        // one that was passed on twice.
        int quits = 0;
        MSG message{};
        const Micros until = now + limit;
        while (now < until)
        {
            if (Peek(&message))
            {
                if (message.message == WM_QUIT)
                    ++quits;
                else
                    Dispatch(&message);
                continue;
            }
            const Micros next = NextEvent();
            // Nothing scheduled and no timer running: no later moment could bring anything. A
            // timer left behind keeps the loop going up to the limit, and Check then finds it in
            // the list.
            if (next == ~Micros{0})
                break;
            now = std::max(now, next);
        }
        return quits;
    }

    HWND m_UserWindow = nullptr;
    Rng m_Rng{1};
    // Counted over the whole fetch, not in a row, so a fetch that mixes refused waits with other
    // work reaches the thousand as well.
    int m_Refusals = 0;

    // The clock and the boxes.
    std::vector<ClockCall> clockCalls;
    std::vector<BoxShown> boxes;
    std::vector<QuestionAsked> questions;
    int beeps = 0;
    int reasonsCreated = 0;
    int reasonsDestroyed = 0;
    int quitsPosted = 0;
    int quitsByUser = 0;

    // Winsock.
    std::map<SOCKET, Connection> live;
    // Closed connections are kept as copies, so Check can still measure how long each socket was
    // open.
    std::vector<Connection> ended;
    std::uint64_t generations = 0;
    int lastError = 0;
    int winsockStarts = 0;
    int winsockCleanups = 0;
    std::uintptr_t nextTask = 0x900;
    int lookupsPending = 0;

    // What the server did, for the checks.
    Micros socketMadeAt = 0;
    // Worked out from the schedule when the connection is made, not observed when the close
    // happens. Check judges by it whether the server was in time.
    Micros cleanCloseAt = 0; // the close after all bytes, 0 if none
    // Set for a refused connection, a failed lookup, silence, a flood and a reset. In these cases
    // the fetch gets no orderly close to end on, and Check expects the timeout message if a socket
    // was made.
    bool noCloseExpected = false;
    // The full count of seconds since 1900, before FourBytes cuts it to 32 bits. It is -1 while no
    // four-byte reply has been sent, so Check tests for that first.
    std::int64_t sentSeconds = -1; // the value of a four-byte reply
    Micros sentAt = 0;
    bool sentInOnePiece = false;
    // True once the client could get a four-byte reply in one read: one sent in a single piece, or
    // a split one whose pieces met in the buffer. Check takes any clock setting without it as a
    // breach.
    bool replyUsable = false;

    double TrueTime() const { return s.trueStart + static_cast<double>(now) / kSecond; }
    double ServerTime() const { return TrueTime() + s.serverOffset; }
    // Runs on from the schedule's start and is not moved by SimSetSystemTime. Check can therefore
    // work out what the clock showed before it was set from the moment alone.
    double LocalTime() const { return s.localStart + static_cast<double>(now) / kSecond; }

private:
    struct Happening
    {
        Micros at;
        std::uint64_t order;
        std::string what;
        std::function<void()> run;
        bool user;
        // The standard queue puts the greatest element on top, so the comparison is turned round.
        // The tie by order matters for a whole reply with a closeGap of 0: bytes and close share
        // one moment, and the bytes must come first or Arrive would drop them.
        bool operator<(const Happening& other) const
        {
            return at != other.at ? at > other.at : order > other.order; // a min-heap
        }
    };
    std::priority_queue<Happening> m_Happenings;
    std::uint64_t m_Order = 0;
    Micros m_LastRealLook = 0;
};

// Set by RunFetch for the length of one fetch and its checks, and null otherwise. The replacement
// functions below reach the world through it, so they can only be called in that time.
World* g_World = nullptr;
World& W()
{
    return *g_World;
}

// ---- Orvane's platform in the world ----------------------------------------

ULONGLONG WINAPI SimGetTickCount64()
{
    return World::kTickBase + W().now / kMs;
}
UINT_PTR WINAPI SimSetTimer(HWND window, UINT_PTR id, UINT interval, TIMERPROC proc)
{
    return W().SetTimer(window, id, interval, proc);
}
BOOL WINAPI SimKillTimer(HWND window, UINT_PTR id)
{
    W().Spend(1, 50);
    return W().KillTimer(window, id);
}
// The window, the filter and the flags are ignored: each look covers the whole queue and removes
// what it finds.
BOOL WINAPI SimPeekMessageW(LPMSG message, HWND, UINT, UINT, UINT)
{
    return W().Peek(message);
}
LRESULT WINAPI SimDispatchMessageW(const MSG* message)
{
    return W().Dispatch(message);
}
// The handles and the flags are ignored, and only the time and the wake mask count. The mask
// matters because of systems that refuse some of its bits.
DWORD WINAPI SimMsgWait(DWORD, const HANDLE*, DWORD milliseconds, DWORD mask, DWORD)
{
    return W().Wait(milliseconds, mask);
}
VOID WINAPI SimPostQuitMessage(int code)
{
    W().Note("WM_QUIT posted again, code " + std::to_string(code));
    ++W().quitsPosted;
    // A flag, not a count, so several quits before the next look merge into one, and the last code
    // wins.
    W().quitPending = true;
    W().quitCode = code;
}
BOOL WINAPI SimSetSystemTime(const SYSTEMTIME* utc)
{
    World& w = W();
    char text[64];
    std::snprintf(text, sizeof text, "SetSystemTime %04u-%02u-%02u %02u:%02u:%02u", utc->wYear, utc->wMonth, utc->wDay,
                  utc->wHour, utc->wMinute, utc->wSecond);
    w.Note(text);
    // Recorded before the outcome is decided, so a refused attempt counts as well. Check looks at
    // what the program asked for, not at whether the system agreed.
    w.clockCalls.push_back({w.now, *utc});
    if (!w.s.clockRefused)
        return TRUE;
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
}
int WINAPI SimMessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type)
{
    World& w = W();
    // The buttons tell the two boxes apart: one with Yes and No is the question before a large
    // step, and anything else is taken for the timeout message.
    if ((type & MB_TYPEMASK) == MB_YESNO)
    {
        w.Note(std::string("the question before a large step, answered ") + (w.s.answerYes ? "Yes" : "No") + " after " +
               std::to_string(w.s.questionHold / kMs) + " ms");
        w.questions.push_back({w.now, owner, type, text != nullptr ? text : L"", caption != nullptr ? caption : L""});
        // The box runs a modal loop, so notifications, timers and acts of the user are still
        // handled while it is up, just as beneath a real message box.
        w.ModalLoop(w.s.questionHold);
        return w.s.answerYes ? IDYES : IDNO;
    }
    w.Note("the timeout message, held " + std::to_string(w.s.boxHold / kMs) + " ms");
    w.boxes.push_back({w.now, owner});
    w.ModalLoop(w.s.boxHold);
    return IDOK;
}
// The civil date of a count of days since 1970-01-01.
SYSTEMTIME CivilFromDays(std::int64_t days)
{
    // Moves day 0 from 1970-01-01 to 0000-03-01. With March as the first month the leap day is the
    // last day of a year and does not disturb the lengths of the months before it.
    days += 719'468;
    // An era is 400 years or 146'097 days, after which the calendar repeats. Negative counts are
    // shifted first, because integer division rounds towards zero and not down.
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146'097);
    // Takes out the leap days passed so far, so that dividing by 365 gives the right year even on
    // the last day of a leap year.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1'460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months from March follow a pattern of 153 days in five months. For 1970-01-01 the shifted
    // count is 719'468, the day of the era 135'080, the year of the era 369 and the day of the
    // year 306, so the shifted month is 10 and the date comes out as 1 January.
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
    SYSTEMTIME t{};
    t.wDay = static_cast<WORD>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    t.wMonth = static_cast<WORD>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    // January and February belong to the year that began the March before, so one is added for
    // them: 369 + 4 * 400 + 1 is 1970.
    t.wYear = static_cast<WORD>(static_cast<std::int64_t>(yearOfEra) + era * 400 + (t.wMonth <= 2 ? 1 : 0));
    return t;
}

void WINAPI SimGetSystemTime(LPSYSTEMTIME utc)
{
    const double since1970 = W().LocalTime() - static_cast<double>(kSeconds1900To1970);
    const auto milliseconds = static_cast<std::int64_t>(std::floor(since1970 * 1'000));
    // Rounds down for times before 1970 too: -1 ms gives day -1 and 86'399'999 ms of that day,
    // which is 23:59:59.999 on 1969-12-31.
    const std::int64_t days = (milliseconds >= 0 ? milliseconds : milliseconds - 86'399'999) / 86'400'000;
    const std::int64_t ofDay = milliseconds - days * 86'400'000;
    *utc = CivilFromDays(days);
    utc->wHour = static_cast<WORD>(ofDay / 3'600'000);
    utc->wMinute = static_cast<WORD>(ofDay / 60'000 % 60);
    utc->wSecond = static_cast<WORD>(ofDay / 1'000 % 60);
    utc->wMilliseconds = static_cast<WORD>(ofDay % 1'000);
}

BOOL WINAPI SimMessageBeep(UINT)
{
    ++W().beeps;
    return TRUE;
}
BOOL WINAPI SimReasonCreate(HWND, LPCWSTR)
{
    // Counted against SimReasonDestroy, so Check sees a reason that was set and not taken back.
    ++W().reasonsCreated;
    return TRUE;
}
BOOL WINAPI SimReasonDestroy(HWND)
{
    ++W().reasonsDestroyed;
    return TRUE;
}

// ---- Winsock in the world ----------------------------------------------------

Connection* Live(SOCKET s)
{
    // A null result means that the handle is not open, which the callers report as WSAENOTSOCK.
    // The pointer leads into the map and ends with SimCloseSocket.
    const auto found = W().live.find(s);
    return found == W().live.end() ? nullptr : &found->second;
}

// The connection of a generation, while it is open.
Connection* OpenConnection(std::uint64_t generation)
{
    // Happenings stay scheduled after their socket has been closed. Looking for the generation
    // makes them come to nothing then, even if a new socket has been given the same handle.
    for (auto& [handle, connection] : W().live)
    {
        if (connection.generation == generation)
            return &connection;
    }
    return nullptr;
}

void Notify(Connection& c, long event, int error = 0)
{
    // Only events selected with WSAAsyncSelect are posted. The others are not kept for later here.
    if ((c.events & event) == 0 || c.window == nullptr)
        return;
    static const char* const kNames[] = {"FD_READ", "FD_WRITE", "", "FD_ACCEPT", "FD_CONNECT", "FD_CLOSE"};
    const int bit = event == FD_READ ? 0 : event == FD_WRITE ? 1 : event == FD_ACCEPT ? 3 : event == FD_CONNECT ? 4 : 5;
    W().Note(std::string("posted ") + kNames[bit] + (error != 0 ? " error " + std::to_string(error) : ""));
    // Packed as Winsock does it: the socket in wParam, the event in the low word of lParam and the
    // error in the high word.
    W().Post(c.window, c.message, c.handle, MAKELPARAM(event, error));
}

// Sets the error that SimWSAGetLastError returns and gives back the value for failure. Calls that
// succeed do not clear it, so it means something only right after a failure.
int Fail(int error)
{
    W().lastError = error;
    return SOCKET_ERROR;
}

int WSAAPI SimWSAStartup(WORD, LPWSADATA data)
{
    ++W().winsockStarts;
    *data = WSADATA{};
    data->wVersion = MAKEWORD(1, 1);
    data->wHighVersion = MAKEWORD(2, 2);
    data->iMaxSockets = 32767;
    data->iMaxUdpDg = 65467;
    return 0;
}
int WSAAPI SimWSACleanup()
{
    ++W().winsockCleanups;
    return 0;
}
int WSAAPI SimWSAGetLastError()
{
    return W().lastError;
}

SOCKET WSAAPI SimSocket(int, int, int)
{
    World& w = W();
    SOCKET handle = 0x100;
    while (w.live.count(handle) != 0)
        handle += 4; // the lowest free handle, as Winsock hands them out
    w.Spend(10, 500);
    Connection c;
    c.generation = ++w.generations;
    c.handle = handle;
    c.openedAt = w.now;
    // The ten-second limit is measured from the first socket of the fetch. A second one does not
    // move it and is a breach of its own in Check.
    if (w.live.empty() && w.ended.empty())
        w.socketMadeAt = w.now;
    w.live[handle] = c;
    w.Note("socket " + std::to_string(handle));
    return handle;
}

int WSAAPI SimCloseSocket(SOCKET s)
{
    World& w = W();
    Connection* c = Live(s);
    if (c == nullptr)
        return Fail(WSAENOTSOCK);
    w.Spend(10, 1'000);
    c->closedAt = w.now;
    w.Note("closesocket " + std::to_string(s));
    // Copied before it is erased, because c points into the map. Messages already posted for this
    // handle stay in the queue and can still reach the window after the close.
    w.ended.push_back(*c);
    w.live.erase(s);
    return 0;
}

int WSAAPI SimAsyncSelect(SOCKET s, HWND window, u_int message, long events)
{
    Connection* c = Live(s);
    if (c == nullptr)
        return Fail(WSAENOTSOCK);
    // A new selection replaces the old one completely, and one with no events silences the socket,
    // since Notify then posts nothing.
    c->window = window;
    c->message = message;
    c->events = events;
    // Bytes that came before anyone asked for FD_READ are announced now.
    if ((events & FD_READ) != 0 && !c->incoming.empty() && !c->readPosted)
    {
        c->readPosted = true;
        Notify(*c, FD_READ);
    }
    return 0;
}

void ServerConnects(std::uint64_t generation);

int WSAAPI SimConnect(SOCKET s, const sockaddr*, int)
{
    World& w = W();
    Connection* c = Live(s);
    if (c == nullptr)
        return Fail(WSAENOTSOCK);
    if (c->connectCalled)
        return Fail(WSAEALREADY);
    c->connectCalled = true;
    w.Spend(50, 1'000);
    w.Note("connect");
    // The happening carries this number and not the pointer c, because the connection may be
    // closed and erased before the server answers.
    const std::uint64_t generation = c->generation;
    const ServerScript& server = w.s.server;
    w.At(w.now + server.connectDelay, server.refuses ? "the server refuses" : "the server accepts",
         [generation] { ServerConnects(generation); });
    // The call does not block: the outcome comes later as FD_CONNECT, and the client has to treat
    // this error as "under way".
    return Fail(WSAEWOULDBLOCK);
}

// The server's side of one connection, on the schedule.
void Arrive(std::uint64_t generation, const std::string& bytes)
{
    Connection* c = OpenConnection(generation);
    if (c == nullptr || c->peerClosed)
        return;
    c->incoming += bytes;
    if (!c->readPosted)
    {
        c->readPosted = true;
        Notify(*c, FD_READ);
    }
}

void PeerCloses(std::uint64_t generation)
{
    Connection* c = OpenConnection(generation);
    if (c == nullptr || c->peerClosed)
        return;
    // From here on Arrive drops further bytes, and a second close, for instance one after the
    // client's shutdown, does nothing.
    c->peerClosed = true;
    // With bytes still waiting and a close that comes after the read, nothing is posted yet. The
    // client hears of the close from SimRecv.
    if (c->incoming.empty() || W().s.server.closeBeforeRead)
    {
        c->closePosted = true;
        Notify(*c, FD_CLOSE);
    }
}

void Flood(std::uint64_t generation)
{
    World& w = W();
    if (OpenConnection(generation) == nullptr)
        return; // it ends with the connection
    // Between 1 and 4'000 bytes each time. The flood schedules itself anew while the socket is
    // open, so it stops only when the client closes.
    Arrive(generation, std::string(static_cast<std::size_t>(1 + w.m_Rng.Below(4'000)), '\x5A'));
    w.At(w.now + w.s.server.floodInterval, "the server floods", [generation] { Flood(generation); });
}

std::string FourBytes(std::int64_t seconds)
{
    // The counter has 32 bits and starts again at 2^32. A count of 4'294'967'301 is sent as 5, in
    // the bytes 00 00 00 05 with the highest first, and the client has to work out which era is
    // meant.
    const auto value = static_cast<std::uint32_t>(seconds & 0xFFFFFFFF);
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(value >> (24 - 8 * i));
    return bytes;
}

void ServerConnects(std::uint64_t generation)
{
    World& w = W();
    Connection* c = OpenConnection(generation);
    if (c == nullptr)
        return;
    const ServerScript& server = w.s.server;
    if (server.refuses)
    {
        // Set here, when the refusal happens, so Check expects the message and not an answer.
        w.noCloseExpected = true;
        Notify(*c, FD_CONNECT, WSAECONNREFUSED);
        return;
    }
    c->connected = true;
    Notify(*c, FD_CONNECT);
    // Winsock announces that a new connection can be written to, even if the client has nothing to
    // send.
    Notify(*c, FD_WRITE);

    Micros reply = w.now + server.replyDelay;
    // Overrides the reply delay. With the socket made at 1.300 s and a limitOffset of 25 ms the
    // reply comes at 11.295 s. If the connection was accepted later than that, the reply comes at
    // once.
    if (server.atTheLimit)
        reply = std::max(w.now, w.socketMadeAt + 10 * kSecond + server.limitOffset - 30 * kMs);
    const auto at = [&](Micros t, std::string what, std::function<void()> run)
    {
        w.At(t, std::move(what), std::move(run));
    };
    switch (server.answer)
    {
    case Answer::Whole:
    case Answer::Split:
    {
        at(reply, "the server sends its reply",
           [generation]
           {
               World& world = W();
               // Read when the reply goes out, not when it was scheduled, and cut to a whole
               // second, so the value can be almost a second behind the server's time.
               const auto seconds = static_cast<std::int64_t>(world.ServerTime());
               world.sentSeconds = seconds;
               world.sentAt = world.now;
               const std::string bytes = FourBytes(seconds);
               const ServerScript& script = world.s.server;
               if (script.answer == Answer::Whole || script.pieceGap == 0)
               {
                   world.sentInOnePiece = true;
                   Arrive(generation, bytes);
                   world.replyUsable = true;
               }
               else
               {
                   // One to three bytes in the first piece, so neither piece is empty. Whether the
                   // client sees them as one reply depends on when it reads.
                   const std::size_t cut = 1 + static_cast<std::size_t>(world.m_Rng.Below(3));
                   Arrive(generation, bytes.substr(0, cut));
                   world.At(world.now + script.pieceGap, "the server sends the rest of its reply",
                            [generation, rest = bytes.substr(cut)] { Arrive(generation, rest); });
               }
           });
        // The close counts from the last piece, so the gap between the pieces comes on top for a
        // split reply.
        const Micros last = reply + (server.answer == Answer::Split ? server.pieceGap : 0);
        w.cleanCloseAt = last + server.closeGap;
        at(last + server.closeGap, "the server closes", [generation] { PeerCloses(generation); });
        break;
    }
    case Answer::Short:
    case Answer::Long:
    {
        // One to three bytes, or five to eight: four cannot come up, so neither answer may lead to
        // a set clock.
        const std::size_t length = server.answer == Answer::Short ? 1 + w.m_Rng.Below(3) : 5 + w.m_Rng.Below(4);
        at(reply, "the server sends " + std::to_string(length) + " bytes",
           [generation, length] { Arrive(generation, std::string(length, '\x42')); });
        w.cleanCloseAt = reply + server.closeGap;
        at(reply + server.closeGap, "the server closes", [generation] { PeerCloses(generation); });
        break;
    }
    case Answer::Empty:
        w.cleanCloseAt = reply;
        at(reply, "the server closes", [generation] { PeerCloses(generation); });
        break;
    case Answer::Silence:
        w.noCloseExpected = true;
        break;
    case Answer::Flood:
        w.noCloseExpected = true;
        at(reply, "the server floods", [generation] { Flood(generation); });
        break;
    case Answer::Reset:
        w.noCloseExpected = true;
        // For a reset the gap between pieces only decides whether two bytes come first.
        if (server.pieceGap != 0)
            at(reply, "the server sends 2 bytes", [generation] { Arrive(generation, "\x01\x02"); });
        at(reply + server.closeGap, "the server resets the connection",
           [generation]
           {
               if (Connection* connection = OpenConnection(generation))
               {
                   // Both flags are set by hand since PeerCloses is not used here. They keep
                   // SimRecv from posting a second FD_CLOSE, one without the error, after the two
                   // bytes have been read.
                   connection->peerClosed = true;
                   connection->closePosted = true;
                   Notify(*connection, FD_CLOSE, WSAECONNRESET);
               }
           });
        break;
    }
}

int WSAAPI SimRecv(SOCKET s, char* buffer, int length, int)
{
    Connection* c = Live(s);
    if (c == nullptr)
        return Fail(WSAENOTSOCK);
    // Any read allows the next FD_READ, even one that finds nothing, as Winsock does it.
    c->readPosted = false;
    if (c->incoming.empty())
    {
        // Zero means that the peer has closed and everything has been read. Without a close the
        // empty buffer is an error, which tells the client to wait for the next FD_READ.
        if (c->peerClosed)
            return 0;
        return Fail(WSAEWOULDBLOCK);
    }
    // A negative length counts as zero, as the cast to an unsigned size would otherwise turn it
    // into a huge one.
    const std::size_t taken = std::min(c->incoming.size(), static_cast<std::size_t>(std::max(length, 0)));
    std::copy_n(c->incoming.data(), taken, buffer);
    c->incoming.erase(0, taken);
    // The pieces of a split reply that met in the buffer before the first read
    // are read as one whole reply: the client cannot tell it from one sent so.
    if (W().s.server.answer == Answer::Split && c->read == 0 && taken == 4)
        W().replyUsable = true;
    // Raised only after the test above, which asks whether this is the first read. With pieces of
    // one and three bytes, a first read after both gives four and the reply counts as whole, while
    // a first read after the first piece gives one and it does not.
    c->read += taken;
    if (!c->incoming.empty())
    {
        // Some bytes did not fit into the caller's buffer. They are announced again at once, so
        // the client need not read in a loop.
        c->readPosted = true;
        Notify(*c, FD_READ);
    }
    else if (c->peerClosed && !c->closePosted)
    {
        // This is the FD_CLOSE that PeerCloses held back, posted now that the last byte is gone.
        c->closePosted = true;
        Notify(*c, FD_CLOSE);
    }
    return static_cast<int>(taken);
}

int WSAAPI SimRecvFrom(SOCKET s, char* buffer, int length, int flags, sockaddr*, int*)
{
    return SimRecv(s, buffer, length, flags);
}

int WSAAPI SimSend(SOCKET s, const char*, int length, int)
{
    return Live(s) != nullptr ? length : Fail(WSAENOTSOCK);
}

int WSAAPI SimSendTo(SOCKET s, const char*, int length, int, const sockaddr*, int)
{
    return Live(s) != nullptr ? length : Fail(WSAENOTSOCK);
}

int WSAAPI SimShutdown(SOCKET s, int)
{
    World& w = W();
    Connection* c = Live(s);
    if (c == nullptr)
        return Fail(WSAENOTSOCK);
    w.Spend(50, 3'000);
    w.Note("shutdown");
    // Without a connection there is no server to react. Otherwise it closes after its reaction
    // time, possibly before the close that the schedule has planned, and the later of the two then
    // does nothing.
    if (w.s.server.closesOnShutdown && c->connected)
    {
        const std::uint64_t generation = c->generation;
        w.At(w.now + w.s.server.shutdownReaction, "the server closes after the client's shutdown",
             [generation] { PeerCloses(generation); });
    }
    return 0;
}

int WSAAPI SimName(SOCKET s, sockaddr* address, int* length)
{
    if (Live(s) == nullptr)
        return Fail(WSAENOTSOCK);
    // Fails as Winsock does when the caller's buffer is too small for an address, before anything
    // is written.
    if (address == nullptr || length == nullptr || *length < static_cast<int>(sizeof(sockaddr_in)))
        return Fail(WSAEFAULT);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(37);
    in.sin_addr.s_addr = htonl(0x7F000001);
    std::memcpy(address, &in, sizeof in);
    *length = sizeof in;
    return 0;
}

int WSAAPI SimGetSockOpt(SOCKET s, int, int, char* value, int* length)
{
    if (Live(s) == nullptr)
        return Fail(WSAENOTSOCK);
    if (value != nullptr && length != nullptr && *length >= static_cast<int>(sizeof(int)))
    {
        const int size = 8192;
        std::memcpy(value, &size, sizeof size);
        *length = sizeof size;
    }
    return 0;
}

int WSAAPI SimSetSockOpt(SOCKET s, int, int, const char*, int)
{
    return Live(s) != nullptr ? 0 : Fail(WSAENOTSOCK);
}

int WSAAPI SimBind(SOCKET, const sockaddr*, int)
{
    // A fetch is a client's work. An attempt to listen or accept gets an error here instead of an
    // imitation.
    return Fail(WSAEOPNOTSUPP);
}
int WSAAPI SimListen(SOCKET, int)
{
    return Fail(WSAEOPNOTSUPP);
}
SOCKET WSAAPI SimAccept(SOCKET, sockaddr*, int*)
{
    Fail(WSAEOPNOTSUPP);
    return INVALID_SOCKET;
}

hostent* WSAAPI SimGetHostByAddr(const char*, int, int)
{
    // The record is static, so the returned pointer stays good after the call. A later call
    // returns the same one.
    static char name[] = "client.example";
    static in_addr address{};
    static char* addresses[] = {reinterpret_cast<char*>(&address), nullptr};
    static char* aliases[] = {nullptr};
    static hostent host{};
    host.h_name = name;
    host.h_aliases = aliases;
    host.h_addrtype = AF_INET;
    host.h_length = 4;
    host.h_addr_list = addresses;
    return &host;
}

// The host record as Winsock writes it into the caller's block.
struct HostBlock
{
    // Comes first because the client reads the start of its buffer as a hostent. The pointers in
    // it lead to the other fields of the same buffer, so the block must not be moved.
    hostent host;
    char* aliases[1];
    char* addresses[2];
    in_addr address;
    char name[64];
};

HANDLE WSAAPI SimAsyncGetHostByName(HWND window, u_int message, const char* name, char* buffer, int length)
{
    World& w = W();
    // Refused at once with a null handle. No happening is scheduled then, so no message follows
    // either.
    if (length < static_cast<int>(sizeof(HostBlock)))
    {
        w.lastError = WSAENOBUFS;
        return nullptr;
    }
    const HANDLE task = reinterpret_cast<HANDLE>(w.nextTask++);
    ++w.lookupsPending;
    w.Note(std::string("lookup of ") + name);
    // The caller's buffer is written when the lookup completes and not during this call, so it has
    // to stay allocated until the message has come.
    w.At(w.now + w.s.server.lookupDelay, w.s.server.lookupFails ? "the lookup fails" : "the lookup completes",
         [window, message, buffer, task]
         {
             World& world = W();
             --world.lookupsPending;
             if (world.s.server.lookupFails)
             {
                 // No connection follows a failed lookup. While no socket exists, Check's rules on
                 // the answer and the message do not apply, as they ask for at least one
                 // generation.
                 world.noCloseExpected = true;
                 world.Post(window, message, reinterpret_cast<WPARAM>(task), MAKELPARAM(0, WSAHOST_NOT_FOUND));
                 return;
             }
             auto* block = reinterpret_cast<HostBlock*>(buffer);
             *block = HostBlock{};
             std::snprintf(block->name, sizeof block->name, "time.example");
             block->address.s_addr = htonl(0xC0000201); // 192.0.2.1, never reached: the peer is the schedule
             block->addresses[0] = reinterpret_cast<char*>(&block->address);
             block->host.h_name = block->name;
             block->host.h_aliases = block->aliases;
             block->host.h_addrtype = AF_INET;
             block->host.h_length = 4;
             block->host.h_addr_list = block->addresses;
             // The low word of lParam carries the length used and the high word the error, the way
             // Winsock reports a finished lookup.
             world.Post(window, message, reinterpret_cast<WPARAM>(task), MAKELPARAM(sizeof(HostBlock), 0));
         });
    return task;
}

BOOL WINAPI SimPostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // What the socket layer posts goes into the same queue as the network's notifications, so the
    // order between the two is kept.
    return W().Post(window, message, wParam, lParam) ? TRUE : FALSE;
}

// ---- the user --------------------------------------------------------------

constexpr UINT kUserMessage = WM_APP + 7;

// The windows that all fetches of a test share. SetUp fills it and TearDown empties it, and the
// functions below have no other way to reach the form.
struct Desk
{
    frmOrvane* form = nullptr;
    HWND window = nullptr; // the form's
    HWND user = nullptr;   // where the user's actions arrive
};
Desk g_Desk;

// Carries out one act of the user. It runs within the dispatch of a message, in other words inside
// the fetch, so what it sends reaches the form while the form is busy.
void Act(const UserAction& action)
{
    World& w = W();
    const HWND form = g_Desk.window;
    switch (action.act)
    {
    case UserAct::SecondPress:
        SendMessageW(form, WM_COMMAND, MAKEWPARAM(frmOrvane::IDC_GETTIME, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(form, frmOrvane::IDC_GETTIME)));
        break;
    case UserAct::Menu:
    case UserAct::Drag:
    case UserAct::Box:
        w.ModalLoop(action.hold);
        w.Note(std::string(Name(action.act)) + ": let go");
        break;
    case UserAct::Switch:
        SendMessageW(form, WM_ACTIVATE, WA_INACTIVE, 0);
        // The return is scheduled rather than waited for, so the fetch goes on while the user is
        // away. It is marked as the user's and dropped if the fetch ends first.
        w.At(
            w.now + action.hold, "the user comes back", [form] { SendMessageW(form, WM_ACTIVATE, WA_ACTIVE, 0); },
            true);
        break;
    case UserAct::CloseRequest:
        // Sent and not posted, so the window's reaction is complete when the next check asks
        // whether it still exists.
        SendMessageW(form, WM_CLOSE, 0, 0);
        if (!IsWindow(form))
            w.Violation("the window closed under a running fetch");
        break;
    case UserAct::QueryEndSession:
        if (SendMessageW(form, WM_QUERYENDSESSION, 0, 0) != FALSE)
            w.Violation("the session may end under a running fetch");
        break;
    case UserAct::Quit:
        // Counted as well as flagged: two quits before the next look make one WM_QUIT, and Check
        // expects one after the fetch however many there were.
        ++w.quitsByUser;
        w.quitPending = true;
        w.quitCode = 7;
        break;
    case UserAct::BusyQueue:
        for (int i = 0; i < action.messages; ++i)
            w.Post(g_Desk.user, WM_APP + 8, 0, 0);
        break;
    }
}

LRESULT CALLBACK UserWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == kUserMessage)
    {
        // A message can be taken from the queue only after the fetch is over, when Check runs the
        // rest of the schedule. It is ignored then, so no new fetch starts from a stale press.
        if (!W().fetchRunning)
            return 0; // the fetch is over: what the user would have done in it is moot
        Act(*reinterpret_cast<const UserAction*>(lParam));
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// ---- one fetch and its checks ----------------------------------------------

std::int64_t SecondsSince1900(const SYSTEMTIME& t)
{
    // Days from 1970-01-01 of a Gregorian date.
    const std::int64_t y = t.wYear - (t.wMonth <= 2 ? 1 : 0);
    // Rounds down for negative years, the same way CivilFromDays does. The two functions undo each
    // other.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yearOfEra = y - era * 400;
    const std::int64_t month = t.wMonth;
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + t.wDay - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // For 2000-01-01 the year counts as 1999, so the era is 4, the year of the era 399 and the day
    // of the year 306. That makes day 146'037 of the era and 10'957 days since 1970, or
    // 3'155'673'600 s since 1900, the value that Draw uses.
    const std::int64_t days = era * 146'097 + dayOfEra - 719'468;
    return kSeconds1900To1970 + days * 86'400 + t.wHour * 3'600 + t.wMinute * 60 + t.wSecond;
}

// The state before the fetch. The counters and the number of windows also cover what existed
// earlier, the form among it, so Check compares differences and not absolute values.
struct Counts
{
    SocketPlatformCounters sockets;
    int threadWindows;
};

// Holds the finished fetch against the program's promises and notes each breach in the world. The
// rules on the clock, the boxes and the window come first. Then the rest of the schedule runs out,
// and only after that is everything expected to have been given back, because a late lookup or
// message may still be under way when the fetch returns.
void Check(World& w, const Counts& before)
{
    const Schedule& s = w.s;
    char text[256];

    // The clock: at most once, only when asked, and right.
    if (w.clockCalls.size() > 1)
        w.Violation("the clock was asked for " + std::to_string(w.clockCalls.size()) + " times");
    if (!s.setTime && !w.clockCalls.empty())
        w.Violation("the clock was asked for with clock setting off");
    // The server's time when the clock was set, as the reply's truncated
    // second plus the time since, rounded once: off by -0.5 s to +1.5 s.
    constexpr double kFifteenHours = 15 * 3'600;
    const bool saidNo = !w.questions.empty() && !s.answerYes;
    for (const ClockCall& call : w.clockCalls)
    {
        const std::int64_t value = SecondsSince1900(call.utc);
        const double serverThen = s.trueStart + s.serverOffset + static_cast<double>(call.at) / kSecond;
        const double localThen = s.localStart + static_cast<double>(call.at) / kSecond;
        if (!w.replyUsable)
        {
            std::snprintf(text, sizeof text, "the clock was set to %lld s, but the server sent no usable reply",
                          static_cast<long long>(value));
            w.Violation(text);
        }
        // The extremes come from cutting and rounding. A reply cut from x.999 and used 0.499 s
        // later, which rounds to 0, is 1.498 s behind, and one sent at x.000 and used 0.5 s later,
        // which rounds up to 1, is 0.5 s ahead. The other 2 ms are slack for the tick count.
        if (serverThen - static_cast<double>(value) <= -0.502 || serverThen - static_cast<double>(value) >= 1.502)
        {
            std::snprintf(text, sizeof text, "the clock was set to %lld s at the server's time %.3f s",
                          static_cast<long long>(value), serverThen);
            w.Violation(text);
        }
        if (value < s.buildDay)
            w.Violation("the clock was set to a time before the build date: " + std::to_string(value) + " s");
        if (saidNo)
            w.Violation("the user said No, and the clock was set");
        const double step = static_cast<double>(value) - localThen;
        // A clock from before the build date is plainly wrong and may be corrected without a
        // question. The 2 s on both limits cover the rounding between the program's view and this
        // one.
        if (localThen >= static_cast<double>(s.buildDay) + 2 && std::abs(step) > kFifteenHours + 2 &&
            w.questions.empty())
        {
            std::snprintf(text, sizeof text, "the clock stepped %.0f s without asking the user", step);
            w.Violation(text);
        }
    }

    // The question before a large step: once at most, only for a step of
    // more than 15 hours from a clock at or after the build date, in the
    // program's own words, No the default.
    if (w.questions.size() > 1)
        w.Violation("the user was asked " + std::to_string(w.questions.size()) + " times");
    for (const QuestionAsked& question : w.questions)
    {
        const double localThen = s.localStart + static_cast<double>(question.at) / kSecond;
        const double serverThen = s.trueStart + s.serverOffset + static_cast<double>(question.at) / kSecond;
        // The question makes sense only with a usable reply that is itself not older than the
        // build.
        if (!s.setTime || !w.replyUsable || w.sentSeconds < s.buildDay)
            w.Violation("the user was asked without a reply to set the clock by");
        if (localThen < static_cast<double>(s.buildDay) - 2)
            w.Violation("the user was asked to correct a clock before the build date");
        if (std::abs(serverThen - localThen) < kFifteenHours - 2)
        {
            std::snprintf(text, sizeof text, "the user was asked about a step of %.0f s", serverThen - localThen);
            w.Violation(text);
        }
        if (question.type != (MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) || question.caption != L"Orvane" ||
            !question.text.ends_with(L"Set the clock anyway?") || question.text.find(L"The server '") != 0)
            w.Violation("the question is not the program's");
        if (s.throughWindow && question.owner != g_Desk.window)
            w.Violation("the question does not belong to the window");
    }

    // The message: exactly when the server gave no answer in time.
    const bool told = !w.boxes.empty();
    if (w.boxes.size() > 1)
        w.Violation("the timeout message came " + std::to_string(w.boxes.size()) + " times");
    if (told && !w.clockCalls.empty())
        w.Violation("the clock was set and the user told that the server did not answer");
    const Micros limitFrom = w.socketMadeAt;
    // Between 9.5 s and 10.5 s both outcomes are accepted, because the order of close and timer is
    // open there. With the socket made at 1.3 s, a close by 10.8 s must count as an answer, and
    // one after 11.8 s must bring the message.
    const bool answeredEarly = !w.noCloseExpected && w.cleanCloseAt != 0 && w.cleanCloseAt <= limitFrom + 9'500 * kMs;
    const bool answeredLate = w.noCloseExpected || w.cleanCloseAt == 0 || w.cleanCloseAt > limitFrom + 10'500 * kMs;
    if (w.generations > 0 && answeredEarly && told)
        w.Violation("the server closed in time, and the user was told that it did not answer");
    if (w.generations > 0 && answeredLate && !told)
        w.Violation("the server did not close in time, and the user was not told");
    // Asks for a reply sent in one piece, which is stricter than a usable one: for split replies
    // it depends on the reads whether the clock can be set. Cases where the program is right not
    // to set it, such as a No or a reply before the build date, are left out.
    if (w.generations > 0 && answeredEarly && s.setTime && !s.clockRefused && w.replyUsable && w.sentInOnePiece &&
        w.sentSeconds >= s.buildDay && !saidNo && w.clockCalls.empty())
        w.Violation("a whole reply in time, and the clock was not set");
    if (w.sentSeconds >= 0 && w.sentSeconds < s.buildDay && !w.clockCalls.empty())
        w.Violation("a reply before the build date was taken");
    for (const BoxShown& box : w.boxes)
    {
        // One millisecond of slack, because the tick count shows whole milliseconds and the
        // elapsed time read from it can be that much too long.
        if (box.at + kMs < limitFrom + 10 * kSecond)
            w.Violation("the timeout message came before the limit");
        if (s.throughWindow && box.owner != g_Desk.window)
            w.Violation("the timeout message does not belong to the window");
    }

    // The socket: one per fetch, given up by 10.5 s.
    if (w.generations > 1)
        w.Violation(std::to_string(w.generations) + " sockets for one fetch");
    for (const Connection& c : w.ended)
    {
        if (c.closedAt - c.openedAt > 10'500 * kMs)
            w.Violation("the socket was given up only after " + std::to_string((c.closedAt - c.openedAt) / kMs) +
                        " ms");
    }
    if (!w.live.empty())
        w.Violation("a socket is still open when the fetch has ended");

    // The window: usable again.
    if (s.throughWindow)
    {
        const HWND form = g_Desk.window;
        // The order matters: a window that is gone or still busy would fail the later questions
        // too and hide the real cause.
        if (!IsWindow(form) || g_Desk.form->Busy())
            w.Violation("the window is still busy");
        else if (!IsWindowEnabled(GetDlgItem(form, frmOrvane::IDC_GETTIME)) ||
                 !IsWindowEnabled(GetDlgItem(form, frmOrvane::IDC_QUIT)))
            w.Violation("a button stays disabled");
        else if (SendMessageW(form, WM_QUERYENDSESSION, 0, 0) == FALSE)
            w.Violation("the idle window holds off the end of the session");
        if (w.reasonsCreated != w.reasonsDestroyed)
            w.Violation("the reason that holds off the end of the session stays");
    }
    if (MessagePump::QuitRequested())
        w.Violation("a WM_QUIT is kept back after the fetch");

    // What the rest of the schedule brings, with nobody waiting; then
    // everything must have been given back.
    const int quits = w.RunIdle(30 * kSecond);
    if (quits != (w.quitsByUser > 0 ? 1 : 0))
        w.Violation("the user asked " + std::to_string(w.quitsByUser) + " times to quit, and the main loop got " +
                    std::to_string(quits) + " WM_QUIT");

    // A reference to the running counters, so the comparisons below see what was released during
    // the idle run as well.
    const SocketPlatformCounters& after = SocketCounters();
    if (!w.live.empty())
        w.Violation("a socket is left open");
    if (w.winsockStarts != w.winsockCleanups)
        w.Violation("Winsock started " + std::to_string(w.winsockStarts) + " times and ended " +
                    std::to_string(w.winsockCleanups) + " times");
    if (after.windowsCreated - before.sockets.windowsCreated !=
        after.windowsDestroyed - before.sockets.windowsDestroyed)
        w.Violation("the notification window is left");
    if (after.blocksAllocated - before.sockets.blocksAllocated != after.blocksFreed - before.sockets.blocksFreed)
        w.Violation("a lookup block is left");
    if (MSocketSupport::State().registeredSockets != 0)
        w.Violation("a socket is left registered");
    for (const World::Timer& timer : w.timers)
    {
        // A timer whose window has been destroyed does not count as left, in the same way that
        // DueTimer passes over it.
        if (timer.window == nullptr || IsWindow(timer.window))
            w.Violation("a timer is left: " + std::to_string(timer.id));
    }
    if (ThreadWindowCount() != before.threadWindows)
        w.Violation("a window of the thread is left");
}

// What a fetch ended with, for tests that look at more than the promises.
struct Outcome
{
    // RunFetch fills the first four fields by position, so their order here must match the order
    // of the values there.
    int clockCalls = 0;
    int boxes = 0;
    int questions = 0;
    bool beforeBuild = false; // a reply before the build date came
    bool deadClock = false;   // the clock was set from before the build date
    bool nextEra = false;     // the clock was set past 2036-02-07 06:28:15
};

// Runs one schedule from the press to the checks and returns the breaches, none if all went well.
// The report is written only on a breach, the outcome on each run. The form and the user's window
// are used again by the next fetch, so the calls must follow one another and not overlap.
std::vector<std::string> RunFetch(const Schedule& schedule, std::string* report, Outcome* outcome = nullptr)
{
    World world(schedule);
    g_World = &world;
    // The costs and the lateness of timers come from a generator of their own, seeded from the
    // schedule. Draws made while the fetch runs thus cannot change the schedule itself.
    world.m_Rng = Rng(schedule.seed ^ 0xA5A5A5A5ull);
    world.m_UserWindow = g_Desk.user;
    // Starting past zero keeps 0 free as the mark for "none" in closedAt and cleanCloseAt.
    world.now = 1'000 * kMs;
    const Counts before{SocketCounters(), ThreadWindowCount()};
    const SYSTEMTIME built = CivilFromDays((schedule.buildDay - kSeconds1900To1970) / 86'400);
    FakeDesktop::buildDate = {built.wYear, built.wMonth, built.wDay};

    // Pointers to these copies travel through the message queue. The vector must not grow once
    // they are handed out, and it has to live until Check has emptied the queue.
    std::vector<UserAction> actions = schedule.user;
    const Micros pressedAt = world.now;
    for (const UserAction& action : actions)
    {
        const UserAction* const posted = &action;
        world.At(
            pressedAt + action.at, std::string("user: ") + Name(action.act),
            [posted] { W().Post(g_Desk.user, kUserMessage, 0, reinterpret_cast<LPARAM>(posted)); }, true);
    }

    world.fetchRunning = true;
    if (schedule.throughWindow)
    {
        world.Note("the user presses Get Time");
        // The whole fetch runs inside this call: it returns only when the button's handler is
        // done, which is why fetchRunning can be cleared right after the branch.
        SendMessageW(g_Desk.window, WM_COMMAND, MAKEWPARAM(frmOrvane::IDC_GETTIME, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(g_Desk.window, frmOrvane::IDC_GETTIME)));
    }
    else
    {
        world.Note("a client of its own runs");
        // The form takes no part here. The client gets the server and port, then the choice
        // whether to set the clock, and only then runs.
        clsOrvane client;
        client.Init(schedule.dottedServer ? L"192.0.2.1" : L"time.example", 37);
        client.SetTime(schedule.setTime);
        client.Run();
        client.Done();
    }
    // Cleared before the checks, so the idle run in Check drops the acts of the user that are
    // still to come.
    world.fetchRunning = false;
    world.Note("the fetch has ended");

    Check(world, before);
    if (outcome != nullptr)
    {
        *outcome = Outcome{static_cast<int>(world.clockCalls.size()), static_cast<int>(world.boxes.size()),
                           static_cast<int>(world.questions.size()),
                           world.sentSeconds >= 0 && world.sentSeconds < schedule.buildDay};
        for (const ClockCall& call : world.clockCalls)
        {
            // Compares the clock's reading at the moment of the call with the build date, the same
            // sum as in Check.
            outcome->deadClock |=
                schedule.localStart + static_cast<double>(call.at) / kSecond < static_cast<double>(schedule.buildDay);
            outcome->nextEra |= SecondsSince1900(call.utc) >= 4'294'967'296;
        }
    }
    // Nothing of this fetch may reach the next one.
    world.posted.clear();
    world.quitPending = false;
    world.timers.clear();
    g_World = nullptr;

    if (!world.violations.empty() && report != nullptr)
    {
        std::string& r = *report;
        r = schedule.Describe();
        for (const std::string& v : world.violations)
            r += "  violated at " + v + "\n";
        r += "  trace (virtual ms):\n";
        // Only the end of a long trace is printed, since a flood or a spinning wait can fill it
        // with thousands of entries.
        const std::size_t shown = 400;
        const std::size_t first = world.trace.size() > shown ? world.trace.size() - shown : 0;
        if (first > 0)
            r += "    ... " + std::to_string(first) + " earlier entries\n";
        for (std::size_t i = first; i < world.trace.size(); ++i)
            r += "    " + world.trace[i] + "\n";
    }
    return world.violations;
}

std::uint64_t FromEnvironment(const char* name, std::uint64_t fallback)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return fallback;
    // Text that does not start with a number gives 0. For the number of seeds that means an empty
    // run, not the fallback.
    return std::strtoull(value, nullptr, 10);
}

class OrvaneSimulation : public ::testing::Test
{
protected:
    // Replaces the entries of both tables before the form is shown, so the form and the socket
    // layer work in virtual time from then on. Windows themselves stay real, and their procedures
    // are called through the real dispatch.
    void SetUp() override
    {
        platform->GetTickCount64 = &SimGetTickCount64;
        platform->SetTimer = &SimSetTimer;
        platform->KillTimer = &SimKillTimer;
        platform->PeekMessageW = &SimPeekMessageW;
        platform->DispatchMessageW = &SimDispatchMessageW;
        platform->MsgWaitForMultipleObjectsEx = &SimMsgWait;
        platform->PostQuitMessage = &SimPostQuitMessage;
        platform->SetSystemTime = &SimSetSystemTime;
        platform->MessageBoxW = &SimMessageBoxW;
        platform->GetSystemTime = &SimGetSystemTime;
        platform->MessageBeep = &SimMessageBeep;
        platform->ShutdownBlockReasonCreate = &SimReasonCreate;
        platform->ShutdownBlockReasonDestroy = &SimReasonDestroy;

        sockets->WSAStartup = &SimWSAStartup;
        sockets->WSACleanup = &SimWSACleanup;
        sockets->WSAGetLastError = &SimWSAGetLastError;
        sockets->WSAAsyncSelect = &SimAsyncSelect;
        sockets->WSAAsyncGetHostByName = &SimAsyncGetHostByName;
        sockets->gethostbyaddr = &SimGetHostByAddr;
        sockets->socket = &SimSocket;
        sockets->closesocket = &SimCloseSocket;
        sockets->connect = &SimConnect;
        sockets->bind = &SimBind;
        sockets->listen = &SimListen;
        sockets->accept = &SimAccept;
        sockets->send = &SimSend;
        sockets->sendto = &SimSendTo;
        sockets->recv = &SimRecv;
        sockets->recvfrom = &SimRecvFrom;
        sockets->shutdown = &SimShutdown;
        sockets->getsockname = &SimName;
        sockets->getpeername = &SimName;
        sockets->getsockopt = &SimGetSockOpt;
        sockets->setsockopt = &SimSetSockOpt;
        sockets->PostMessageA = &SimPostMessageA;
        // The same functions as in the other table, so timers of both layers share one list and
        // one order.
        sockets->SetTimer = &SimSetTimer;
        sockets->KillTimer = &SimKillTimer;

        // The window and the user's stand-in, for the whole run: a closing
        // top-level window costs seconds here.
        WNDCLASSW userClass{};
        userClass.lpfnWndProc = &UserWindowProc;
        userClass.hInstance = GetModuleHandleW(nullptr);
        userClass.lpszClassName = L"OrvaneSimulatedUser";
        // The result is not looked at. When a later test of the same process registers the class
        // again the call fails, and the window is made from the class that is still there, with
        // the same procedure.
        RegisterClassW(&userClass);
        const HWND user = CreateWindowExW(0, userClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                          userClass.hInstance, nullptr);
        ASSERT_NE(user, nullptr);
        ASSERT_TRUE(form.Show(SW_SHOWNOACTIVATE));
        g_Desk = Desk{&form, form.Handle(), user};
    }
    void TearDown() override
    {
        const HWND user = g_Desk.user;
        // Emptied before the window goes, so nothing can find the handles of a window that no
        // longer exists.
        g_Desk = Desk{};
        if (user != nullptr)
            DestroyWindow(user);
    }

    // Members are destroyed in reverse order, so the form goes first, while both tables are still
    // alive.
    ScopedOrvanePlatform platform;
    ScopedSocketPlatform sockets;
    frmOrvane form;
};

TEST_F(OrvaneSimulation, EveryFetchKeepsItsPromisesWhateverTheUserTheSystemAndTheServerDo)
{
    const std::uint64_t seeds = FromEnvironment("TT_SIM_SEEDS", 1'500);
    const std::uint64_t firstSeed = FromEnvironment("TT_SIM_FIRST_SEED", 1);

    const auto started = std::chrono::steady_clock::now();
    std::uint64_t failed = 0;
    std::uint64_t firstFailure = 0;
    // How often the seeds reach the cases of a clock far off.
    std::uint64_t asked = 0, beforeBuild = 0, deadClock = 0, nextEra = 0;
    for (std::uint64_t seed = firstSeed; seed < firstSeed + seeds; ++seed)
    {
        std::string report;
        Outcome outcome;
        const std::vector<std::string> violations = RunFetch(Draw(seed), &report, &outcome);
        asked += outcome.questions > 0 ? 1 : 0;
        beforeBuild += outcome.beforeBuild ? 1 : 0;
        deadClock += outcome.deadClock ? 1 : 0;
        nextEra += outcome.nextEra ? 1 : 0;
        if (violations.empty())
            continue;
        if (failed++ == 0)
            firstFailure = seed;
        // The first three failures bring the full report with its trace. The rest give one line
        // each, enough to run the seed again on its own through TT_SIM_FIRST_SEED.
        if (failed <= 3)
            ADD_FAILURE() << report;
        else
            std::printf("seed %llu fails: %s\n", static_cast<unsigned long long>(seed), violations.front().c_str());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("orvane simulation: %llu seeds from %llu in %.1f s, %llu failed",
                static_cast<unsigned long long>(seeds), static_cast<unsigned long long>(firstSeed), seconds,
                static_cast<unsigned long long>(failed));
    if (failed != 0)
        std::printf(", the first at seed %llu", static_cast<unsigned long long>(firstFailure));
    std::printf("; asked %llu, before the build date %llu, a dead clock set %llu, set in the next era %llu\n",
                static_cast<unsigned long long>(asked), static_cast<unsigned long long>(beforeBuild),
                static_cast<unsigned long long>(deadClock), static_cast<unsigned long long>(nextEra));
    EXPECT_EQ(failed, 0u);
    // The rare cases must really come up, or the run would pass without having tried them. A run
    // of fewer than 1'000 seeds may miss one by chance and is not held to it.
    if (seeds >= 1'000)
    {
        EXPECT_GT(asked, 0u);
        EXPECT_GT(beforeBuild, 0u);
        EXPECT_GT(deadClock, 0u);
        EXPECT_GT(nextEra, 0u);
    }
}

// A whole reply that comes as the wait ends, at moments 50 us apart around
// the limit, while the limit's timer is late, so that the wait's own look
// at the tick count ends it: an answer, or the message, never both.
TEST_F(OrvaneSimulation, AReplyAtTheLimitIsEitherTheAnswerOrTheMessage)
{
    Schedule base;
    base.earlyTimers = false;
    // Each timer is late by a random time of up to 2 s, and earlyTimers is off, so no timer ends a
    // wait before its limit.
    base.timerLate = 2 * kSecond;
    base.trueStart = 3'900'000'000.5;
    // The computer's clock is right, so no question comes up, and the outcome depends on the
    // moment of the reply alone.
    base.localStart = base.trueStart;
    base.buildDay = 3'800'000'000 / 86'400 * 86'400;
    base.server.lookupDelay = 10 * kMs;
    base.server.atTheLimit = true;
    int answered = 0;
    int told = 0;
    // From 5 ms before the limit to 5 ms after it: 10'000 us in steps of 50 us, both ends
    // included, makes 201 fetches.
    for (Micros offset = 25 * kMs; offset <= 35 * kMs; offset += 50)
    {
        Schedule schedule = base;
        // Gives each fetch its own random costs as well, so the course of the messages varies
        // along with the moment of the reply.
        schedule.seed = offset;
        schedule.server.limitOffset = offset;
        std::string report;
        Outcome outcome;
        const std::vector<std::string> violations = RunFetch(schedule, &report, &outcome);
        answered += outcome.clockCalls;
        told += outcome.boxes;
        EXPECT_TRUE(violations.empty()) << report;
    }
    // Both outcomes must occur. If one were missing, the moments would all lie on one side of the
    // limit, and the test would show nothing about the limit itself.
    EXPECT_GT(answered, 0);
    EXPECT_GT(told, 0);
}
} // namespace
