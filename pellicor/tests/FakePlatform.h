// A scripted stand-in for the network, the clocks and the message boxes of Pellicor's
// platform table. Windows, window procedures and the message queue stay real, so the
// module's own notification window receives the scripted socket notifications as posted
// messages, just as Winsock would send them.
#pragma once

#include "PellicorDate.h"
#include "PellicorPlatform.h"

#include <wtypes.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pellicor::testing
{

struct ShownBox
{
    std::wstring text;
    std::wstring caption;
    UINT type;
    HWND owner;
};

// One answer of recv: bytes, or SOCKET_ERROR with an error code.
struct RecvAnswer
{
    std::string bytes;
    int error = 0;
};

// A notification that comes `after` seconds (of the fake clock) after connect was called.
struct Arrival
{
    double after;
    long event;
};

// Bytes the peer sends, in the stream that recv reads, arriving `after` seconds (of the
// fake clock) after connect was called. A flood keeps sending from then on; a reset drops
// what has not been read, and recv fails from then on; a close lets recv return 0 once the
// stream is read. FD_READ is posted when data arrives and none is outstanding, and again
// after a recv that leaves data, as Winsock does.
struct Delivery
{
    double after;
    std::string bytes;
    bool flood = false;
    bool reset = false;
    bool close = false;
};

// A socket notification as the module's window procedure got it.
struct Handled
{
    std::int64_t at; // the fake clock
    long event;      // the whole word
};

struct FakeTimer
{
    HWND window;
    UINT_PTR id;
    std::int64_t interval; // microseconds
    std::int64_t due;      // fake clock
};

struct FakeNetwork
{
    // --- Script -----------------------------------------------------------------------
    int startupResult = 0; // WSAStartup's result
    // Copied into szDescription and szSystemStatus as they are: a text that fills its field
    // leaves it without a NUL, as a Winsock may.
    std::string startupDescription = "Fake Winsock 1.1";
    std::string startupStatus = "Running";
    std::map<std::string, u_long> hosts; // names gethostbyname knows
    bool lookupWithoutAddress = false;   // gethostbyname answers with an empty address list
    bool socketFails = false;
    bool setsockoptFails = false;
    bool getsockoptFails = false;
    bool asyncSelectFails = false;
    int connectResult = SOCKET_ERROR;
    DWORD failureError = WSAENETDOWN; // last error left by a failing call
    DWORD closeError = 0;             // last error left by closesocket

    // Notifications posted (in this order) once connect has been called, and when the
    // reply "arrives": during the wait loop's first Sleep.
    std::vector<long> eventsAfterConnect{FD_CONNECT};
    std::vector<long> eventsOnFirstSleep{FD_READ};
    // Notifications posted once the fake clock has reached their time, after each connect
    // and in the order given: at connect, in each Sleep and in each step of HoldModalLoop.
    std::vector<Arrival> arrivals;
    std::deque<RecvAnswer> answers;   // what the next recv calls return
    std::vector<Delivery> deliveries; // when not empty, recv reads this stream instead
    bool flood = false;               // recv always fills the buffer and re-posts FD_READ
    bool repostEmptyReads = false;    // recv finds nothing, but FD_READ comes again
    // Seconds the clock moves on per Sleep call beyond the time the call asks for (the
    // rest of a pass of the wait), so that the limit comes after a few passes.
    double sleepAdvance = 0.25;
    std::function<double()> sleepStep;           // when set, replaces sleepAdvance for each Sleep
    std::function<double(double)> timerLateness; // seconds a timer of that interval comes late (or early)
    std::function<void()> onAdvance;             // runs whenever the clock has moved on
    // The module's window made message-only, which costs the display nothing: for runs of
    // thousands of fetches.
    bool messageOnlyWindows = false;
    // The module's window procedure is called through one that records each socket
    // notification in `handled`.
    bool recordNotifications = false;
    BOOL setSystemTimeResult = TRUE;
    // The computer's clock (UTC, milliseconds since 1899-12-30) when the fake clock reads
    // 0: it runs with the fake clock, and a SetSystemTime that is not refused sets it. It
    // starts before the fake's build date (1900-01-01), so that a test that does not care
    // is never asked before the clock is set.
    std::int64_t systemClockAtZero = 0;
    int yesNoAnswer = IDNO;                   // what a Yes/No box answers
    std::optional<HWND> activeWindow;         // what GetActiveWindow answers; unset: the real one
    std::map<DWORD, std::string> systemTexts; // FormatMessageA's text (ANSI) for these codes

    std::function<void()> duringSleep;                 // runs inside the wait loop's Sleep
    std::function<void(const ShownBox&)> onMessageBox; // runs while a box is "shown"

    // --- Observations -----------------------------------------------------------------
    std::vector<std::string> calls; // platform calls in order, by name
    std::vector<ShownBox> boxes;
    std::vector<SYSTEMTIME> clockSets;
    std::vector<std::int64_t> clockSetAt; // the clock at each SetSystemTime
    std::vector<Handled> handled;         // with recordNotifications
    std::vector<std::string> lookups;
    std::optional<sockaddr_in> connectAddress;
    int connectLength = 0;
    linger lingerSet{};
    HWND selectWindow = nullptr;
    std::string selectWindowClass;
    std::string selectWindowTitle;
    bool selectWindowVisible = false;
    SOCKET lastSocket = INVALID_SOCKET;
    UINT selectMessage = 0;
    long selectEvents = 0;
    int recvCalls = 0;
    std::size_t largestRecvBuffer = 0;
    int sleepCalls = 0;
    std::int64_t clock = 1'000'000'000; // the fake elapsed-time clock, in microseconds
    std::int64_t connectAt = 0;         // the clock when connect was called
    std::vector<std::int64_t> closedAt; // the clock at each closesocket
    std::vector<FakeTimer> timers;      // set, and neither killed nor gone with their window
    int openSockets = 0;
    bool procRestoredBeforeDestroy = false;
    LONG_PTR installedProc = 0;
    LONG_PTR originalProc = 0;

    double Now() const { return static_cast<double>(clock) / 1e6; }
    // The computer's clock now, in milliseconds since 1899-12-30; and setting it.
    std::int64_t SystemClock() const { return systemClockAtZero + clock / 1000; }
    void SetSystemClock(DATE date);
    int Count(const std::string& name) const;
    // Index of the first call of that name at or after `from`, or -1.
    int IndexOf(const std::string& name, int from = 0) const;
};

// The fake in use, for the plain function pointers of the table.
FakeNetwork& Fake();

// A table that sends the network, the clocks, SetSystemTime and MessageBoxW to the fake
// (socket calls counted and scripted); windows stay real.
PlatformCalls FakeCalls();

// The real platform, except that message boxes and the system clock (read and set) go to
// the fake, with its build date, and that socket and closesocket are counted (openSockets,
// calls) on their way to the real ones.
PlatformCalls RecordingCalls();

// Installs a fresh fake and a table for the lifetime of the object: by default the fully
// scripted one, FakeCalls().
class FakePlatform
{
public:
    FakePlatform();
    explicit FakePlatform(const PlatformCalls& calls);
    ~FakePlatform();
    FakeNetwork& operator*() noexcept { return Fake(); }
    FakeNetwork* operator->() noexcept { return &Fake(); }

private:
    ScopedPlatform scoped_;
};

// Moves the fake clock on to `clock` and posts what has come due by then.
void AdvanceClockTo(std::int64_t clock);

// The earliest moment of the fake clock at which something is still to come (a notification,
// a delivery, a timer), or INT64_MAX.
std::int64_t NextDue();

// A modal loop held open for `seconds` of the fake clock (a message box the user leaves
// open, a window being dragged): in steps of `step` seconds the clock moves on, what has
// come due (arrivals, timers) is posted, and everything queued is dispatched.
void HoldModalLoop(double seconds, double step = 0.25);

// The build date of the fake table.
inline constexpr DATE kFakeBuildDate = DateFromParts(1900, 1, 1);

// The four reply bytes of a value, most significant first.
std::string ReplyBytes(std::uint32_t value);

// The platform's message text for an error code, as FormatMessageA gives it.
std::wstring SystemText(DWORD code);

// The number of windows of this thread.
int ThreadWindowCount();

// Date and time as "yyyy-mm-dd hh:mm:ss", for readable failures.
std::string Iso(DATE date);

} // namespace pellicor::testing
