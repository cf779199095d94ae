#include "clsOrvane.h"

#include "MessagePump.h"
#include "OrvanePlatform.h"
#include "OrvaneServers.h"
#include "SocketError.h"
#include "TaggedValue.h"

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <iterator>
#include <string_view>
#include <vector>

namespace Orvane
{

namespace
{
// Seconds from 1900-01-01 (the Time Protocol's origin) to 1990-01-01, the
// base date of the conversion, and from 1970-01-01 to that base date.
constexpr std::int64_t kSeconds1900To1990 = 2'840'140'800;
constexpr std::int64_t kSeconds1970To1990 = 631'152'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
// The counter's era: 2^32 seconds. Replies from 692657152 on (1921-12-13
// 20:45:52) belong to the first era, those below it to the next.
constexpr std::int64_t kSecondsPerEra = std::int64_t{1} << 32;
constexpr std::int64_t kFirstOfThisEra = 692'657'152;

constexpr char kSyncClockSource[] = "SyncClock";
constexpr char kUnusableReplyText[] = "Unverst\xC3\xA4ndliche Antwort vom Server!";

// The Gregorian date of a count of days since 1970-01-01.
struct CivilDate
{
    std::int64_t year;
    unsigned month; // 1..12
    unsigned day;   // 1..31
};

constexpr CivilDate CivilFromDays(std::int64_t days) noexcept
{
    days += 719'468; // from 0000-03-01
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146'097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1'460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153; // March is 0
    const unsigned day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const unsigned month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

constexpr std::int64_t FloorDivide(std::int64_t value, std::int64_t divisor) noexcept
{
    const std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// The count of days since 1970-01-01 of a Gregorian date.
constexpr std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) noexcept
{
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146'097 + static_cast<std::int64_t>(dayOfEra) - 719'468;
}

// Milliseconds since 1970-01-01 00:00:00 of a clock record.
std::int64_t MillisecondsSince1970(const SYSTEMTIME& t) noexcept
{
    const std::int64_t days = DaysFromCivil(t.wYear, t.wMonth, t.wDay);
    return ((days * 24 + t.wHour) * 60 + t.wMinute) * 60'000 + std::int64_t{t.wSecond} * 1'000 + t.wMilliseconds;
}

// Milliseconds to whole seconds, a half to the even second.
constexpr std::int64_t RoundToSeconds(std::int64_t milliseconds) noexcept
{
    const std::int64_t seconds = FloorDivide(milliseconds, 1'000);
    const std::int64_t rest = milliseconds - seconds * 1'000;
    return rest > 500 || (rest == 500 && seconds % 2 != 0) ? seconds + 1 : seconds;
}

// A clock record (UTC) of a count of seconds since 1970-01-01.
SYSTEMTIME ClockRecord(std::int64_t since1970) noexcept
{
    const std::int64_t days = FloorDivide(since1970, kSecondsPerDay);
    const std::int64_t secondOfDay = since1970 - days * kSecondsPerDay;
    const CivilDate date = CivilFromDays(days);
    SYSTEMTIME utc{};
    utc.wYear = static_cast<WORD>(date.year);
    utc.wMonth = static_cast<WORD>(date.month);
    utc.wDay = static_cast<WORD>(date.day);
    utc.wHour = static_cast<WORD>(secondOfDay / 3'600);
    utc.wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
    utc.wSecond = static_cast<WORD>(secondOfDay % 60);
    return utc;
}

// "2 days, 3 hours and 5 seconds": the nonzero parts of a span of seconds.
std::wstring SpanText(std::int64_t seconds)
{
    struct Unit
    {
        std::int64_t seconds;
        const wchar_t* one;
        const wchar_t* many;
    };
    static constexpr Unit kUnits[] = {
        {86'400, L"day", L"days"}, {3'600, L"hour", L"hours"}, {60, L"minute", L"minutes"}, {1, L"second", L"seconds"}};
    std::vector<std::wstring> parts;
    for (const Unit& unit : kUnits)
    {
        const std::int64_t count = seconds / unit.seconds;
        seconds -= count * unit.seconds;
        if (count != 0)
            parts.push_back(std::to_wstring(count) + L" " + (count == 1 ? unit.one : unit.many));
    }
    std::wstring text;
    for (std::size_t i = 0; i < parts.size(); ++i)
        text += (i == 0 ? L"" : i + 1 == parts.size() ? L" and " : L", ") + parts[i];
    return text.empty() ? L"0 seconds" : text;
}

// The question before a large step: the server's time, how far the step
// goes, and whether to take it.
std::wstring LargeStepQuestion(const std::wstring& server, std::int64_t serverSeconds, std::int64_t stepMilliseconds)
{
    const SYSTEMTIME utc = ClockRecord(serverSeconds);
    wchar_t when[64] = {};
    std::swprintf(when, std::size(when), L"%04u-%02u-%02u %02u:%02u:%02u UTC", static_cast<unsigned>(utc.wYear),
                  static_cast<unsigned>(utc.wMonth), static_cast<unsigned>(utc.wDay), static_cast<unsigned>(utc.wHour),
                  static_cast<unsigned>(utc.wMinute), static_cast<unsigned>(utc.wSecond));
    const std::int64_t stepSeconds = RoundToSeconds(stepMilliseconds < 0 ? -stepMilliseconds : stepMilliseconds);
    return L"The server '" + server + L"' gives the time " + when + L".\n\nThat is " + SpanText(stepSeconds) +
           (stepMilliseconds < 0 ? L" behind" : L" ahead of") + L" this computer's clock.\n\nSet the clock anyway?";
}

// The host name as the socket layer takes it: in the ANSI code page.
std::string HostNameBytes(const std::wstring& server)
{
    if (server.empty())
        return {};
    const int length =
        WideCharToMultiByte(CP_ACP, 0, server.data(), static_cast<int>(server.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0)
        WideCharToMultiByte(CP_ACP, 0, server.data(), static_cast<int>(server.size()), bytes.data(), length, nullptr,
                            nullptr);
    return bytes;
}

bool IsBlank(std::wstring_view text) noexcept
{
    return text.find_first_not_of(L' ') == std::wstring_view::npos;
}
} // namespace

// The thread timer of one wait's limit. One thread, no locks; the waits of
// several clients may be nested, each with its own timer.
class clsOrvane::LimitTimer
{
public:
    explicit LimitTimer(clsOrvane& client) : m_Client(client)
    {
        Timers().push_back(this);
        m_Timer = ActiveOrvanePlatform().SetTimer(nullptr, 0, static_cast<UINT>(kWaitLimit), &LimitTimer::Elapse);
    }
    ~LimitTimer()
    {
        Stop();
        auto& timers = Timers();
        timers.erase(std::remove(timers.begin(), timers.end(), this), timers.end());
    }
    LimitTimer(const LimitTimer&) = delete;
    LimitTimer& operator=(const LimitTimer&) = delete;

private:
    static std::vector<LimitTimer*>& Timers()
    {
        static std::vector<LimitTimer*> timers;
        return timers;
    }

    static void CALLBACK Elapse(HWND window, UINT message, UINT_PTR timer, DWORD time) noexcept
    {
        (void)window, (void)message, (void)time;
        for (LimitTimer* const limit : Timers())
        {
            if (limit->m_Timer == timer)
            {
                limit->Elapsed();
                return;
            }
        }
        ActiveOrvanePlatform().KillTimer(nullptr, timer); // its wait is over
    }

    void Elapsed() noexcept
    {
        const ULONGLONG left = m_Client.GiveUpIfDue();
        if (left == 0)
        {
            Stop();
            return;
        }
        // Thread timers repeat: set it anew for the rest of the wait.
        const OrvanePlatform& platform = ActiveOrvanePlatform();
        const UINT_PTR again = platform.SetTimer(nullptr, m_Timer, static_cast<UINT>(left), &LimitTimer::Elapse);
        if (again != 0 && again != m_Timer)
        {
            platform.KillTimer(nullptr, m_Timer);
            m_Timer = again;
        }
    }

    void Stop() noexcept
    {
        if (m_Timer != 0)
            ActiveOrvanePlatform().KillTimer(nullptr, m_Timer);
        m_Timer = 0;
    }

    clsOrvane& m_Client;
    UINT_PTR m_Timer = 0;
};

clsOrvane::~clsOrvane()
{
    if (wskTime)
    {
        wskTime->Events(nullptr);
        wskTime.reset();
    }
}

bool clsOrvane::Init(const std::wstring& strTimeServer, std::int32_t lngTimePort) noexcept
{
    try
    {
        const bool useDefault = IsBlank(strTimeServer);
        const std::int32_t port = lngTimePort == 0 ? Orvane::kTimePort : lngTimePort;
        if (m_Server.empty())
            m_Server = useDefault ? std::wstring(Orvane::kDefaultTimeServer) : strTimeServer;
        if (m_Port == 0)
            m_Port = port;
        m_SetTime = true;
    }
    catch (const std::exception& failure)
    {
        ReportError(0, failure.what());
    }
    return true;
}

void clsOrvane::Begin(HWND owner) noexcept
{
    // Cleared before Connect, so that an answer handled completely within
    // the pass after it is kept.
    m_Fetch = Fetch{};
    m_Fetch.phase = Phase::Connecting;
    m_Fetch.owner = owner;
}

void clsOrvane::StartWait() noexcept
{
    m_Fetch.waitStart = ActiveOrvanePlatform().GetTickCount64();
    if (m_Fetch.phase == Phase::Connecting)
        m_Fetch.phase = Phase::Waiting;
}

ULONGLONG clsOrvane::GiveUpIfDue() noexcept
{
    if (m_Fetch.phase != Phase::Waiting)
        return 0;
    const ULONGLONG elapsed = ActiveOrvanePlatform().GetTickCount64() - m_Fetch.waitStart;
    if (elapsed < kWaitLimit)
        return kWaitLimit - elapsed;
    GiveUp();
    return 0;
}

void clsOrvane::GiveUp() noexcept
{
    m_Fetch.phase = Phase::GivenUp;
    if (!wskTime)
        return;
    wskTime->Events(nullptr); // what the closing raises is not for this fetch
    // From StateConnected the first call only ends sending; the next closes.
    // An object without a socket handle has nothing left to close.
    for (int call = 0; call < 2 && wskTime->State() != StateClosed && wskTime->SocketHandle() != INVALID_SOCKET; ++call)
        wskTime->CloseSocket();
}

void clsOrvane::Answer() noexcept
{
    m_Fetch.phase = Phase::Answered;
}

void clsOrvane::Finish() noexcept
{
    m_Fetch.ended = m_Fetch.phase;
    m_Fetch.phase = Phase::Done;
}

void clsOrvane::Run() noexcept
{
    // Noted before anything can change the activation: the box at the end
    // belongs to this window, whichever is active by then.
    const HWND owner = m_Owner != nullptr ? m_Owner : GetActiveWindow();
    try
    {
        if (!wskTime)
        {
            wskTime = CSocket::Create();
            wskTime->Events(static_cast<CSocketEvents*>(this));
        }
        else if (wskTime->State() != StateClosed)
        {
            wskTime->CloseSocket();
        }
        MessagePump::ProcessPending();

        if (wskTime)
        {
            wskTime->RemoteHost(HostNameBytes(m_Server));
            wskTime->RemotePort(m_Port);
            Begin(owner);
            wskTime->Connect();

            // The wait and its limit start with the connection: a menu that
            // the user holds in the first pass must not postpone the limit.
            // Every modal loop dispatches timers: this one ends the wait's
            // connection in time even while the wait is stuck under a menu or
            // a move of the window, which process messages of their own.
            StartWait();
            const LimitTimer limit(*this);
            while (m_Fetch.phase == Phase::Waiting)
            {
                MessagePump::ProcessPending();
                if (m_Fetch.phase != Phase::Waiting)
                    break;
                // One reading of the tick count for both: the time left is
                // never taken from a later reading that lies past the limit.
                const ULONGLONG elapsed = ActiveOrvanePlatform().GetTickCount64() - m_Fetch.waitStart;
                if (elapsed >= kWaitLimit)
                {
                    GiveUp();
                    break;
                }
                MessagePump::WaitForMessage(static_cast<DWORD>(kWaitLimit - elapsed));
            }
        }
    }
    catch (const SocketError& failure)
    {
        ReportError(failure.Number(), failure.Description());
    }
    catch (const std::exception& failure)
    {
        ReportError(0, failure.what());
    }

    // Nothing that the clean-up's pass lets in is an answer any more.
    Finish();
    try
    {
        if (wskTime && wskTime->State() != StateClosed)
        {
            wskTime->CloseSocket();
            MessagePump::ProcessPending();
        }
    }
    catch (const std::exception& failure)
    {
        ReportError(0, failure.what());
    }
    if (wskTime)
    {
        wskTime->Events(nullptr);
        wskTime.reset();
    }

    // The user is told once the connection has been given up: a server that
    // keeps sending would otherwise be read on, at the cost of the whole
    // thread and of the box's own painting, for as long as the box is up.
    if (m_Fetch.ended == Phase::GivenUp)
    {
        try
        {
            const std::wstring text = L"Der Server '" + m_Server + L"' hat nicht oder falsch geantwortet.";
            ActiveOrvanePlatform().MessageBoxW(IsWindow(owner) ? owner : nullptr, text.c_str(), L"Orvane",
                                               MB_OK | MB_ICONINFORMATION);
        }
        catch (const std::exception& failure)
        {
            ReportError(0, failure.what());
        }
    }

    // A WM_QUIT that the wait met is the main loop's: it gets it now.
    MessagePump::RepostQuit();
}

void clsOrvane::ReportError(std::int32_t number, const std::string& description) noexcept
{
    // Dropped on purpose: the only message of a fetch is the timeout message.
    (void)number;
    (void)description;
}

void clsOrvane::SyncClock(const std::string& reply, ULONGLONG replyAt, HWND owner, const std::wstring& server)
{
    if (reply.size() != 4)
        throw SocketError(kUnusableReply, kSyncClockSource, kUnusableReplyText);

    std::int64_t value = 0; // seconds since 1900-01-01 00:00:00 UTC
    for (const char byte : reply)
        value = value * 256 + static_cast<unsigned char>(byte);

    // A signed 32-bit count of seconds from the base date, which wraps: the
    // replies below 692657152 follow 2036-02-07 06:28:15.
    if (value < kFirstOfThisEra)
        value += kSecondsPerEra;
    const std::int64_t sinceBase = value - kSeconds1900To1990;

    const std::int64_t since1970 = sinceBase + kSeconds1970To1990;

    // No correct server sends a time before the day this program was built.
    const OrvanePlatform& platform = ActiveOrvanePlatform();
    const CivilDay built = platform.BuildDate();
    const std::int64_t builtAt =
        DaysFromCivil(built.year, static_cast<unsigned>(built.month), static_cast<unsigned>(built.day)) *
        kSecondsPerDay;
    if (since1970 < builtAt)
        throw SocketError(kUnusableReply, kSyncClockSource, kUnusableReplyText);

    // A large step is the user's decision, unless the clock itself is not
    // yet at the build date: then it has lost its time, and that is what
    // this program puts right.
    SYSTEMTIME local{};
    platform.GetSystemTime(&local);
    const std::int64_t localAt = MillisecondsSince1970(local);
    const auto sinceReply = [&]
    {
        return static_cast<std::int64_t>(platform.GetTickCount64() - replyAt);
    };
    const std::int64_t step = since1970 * 1'000 + sinceReply() - localAt;
    if (localAt >= builtAt * 1'000 && (step > kLargestSilentStep || step < -kLargestSilentStep))
    {
        const std::wstring question = LargeStepQuestion(server, since1970, step);
        if (platform.MessageBoxW(IsWindow(owner) ? owner : nullptr, question.c_str(), L"Orvane",
                                 MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES)
            return;
    }

    // The server's time is that of the bytes' arrival: the clock gets the
    // time since then as well (the box included), the sum rounded once.
    const SYSTEMTIME utc = ClockRecord(RoundToSeconds(since1970 * 1'000 + sinceReply()));
    if (platform.SetSystemTime(&utc))
        return;

    const DWORD code = GetLastError();
    char text[255] = {};
    // The system's texts may hold inserts; none are passed, so they stay as
    // they are instead of being read from arguments that do not exist.
    const DWORD length = platform.FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                                 code, 0, text, static_cast<DWORD>(std::size(text)), nullptr);
    if (length > 0)
        throw SocketError(static_cast<std::int32_t>(code), kSyncClockSource, std::string(text, length));
}

void clsOrvane::wskTime_OnDataArrival(std::int32_t bytesTotal)
{
    (void)bytesTotal;
    if (!m_Fetch.TakesEvents())
        return;
    TaggedValue reply(m_Fetch.reply);
    wskTime->GetData(reply, TaggedValue(static_cast<std::int16_t>(VarType::Text)));
    if (reply.Type() == VarType::Text)
    {
        m_Fetch.reply = reply.Text();
        m_Fetch.replyAt = ActiveOrvanePlatform().GetTickCount64();
    }
}

void clsOrvane::wskTime_OnClose()
{
    if (!m_Fetch.TakesEvents())
        return;
    try
    {
        // The socket reads StateClosed when it raises this event, so this
        // normally does nothing. An object that has lost its handle cannot be
        // closed any further, whatever state it reads.
        while (wskTime && wskTime->State() != StateClosed && wskTime->SocketHandle() != INVALID_SOCKET)
        {
            wskTime->CloseSocket();
            MessagePump::ProcessPending();
        }
    }
    catch (const std::exception&)
    {
    }
    // The limit may have come while the loop above processed messages.
    if (!m_Fetch.TakesEvents())
        return;
    Answer();
    if (m_SetTime)
    {
        try
        {
            SyncClock(m_Fetch.reply, m_Fetch.replyAt, m_Fetch.owner, m_Server);
        }
        catch (const std::exception&)
        {
        }
    }
}

void clsOrvane::OnClose(CSocket& socket)
{
    (void)socket;
    wskTime_OnClose();
}

void clsOrvane::OnDataArrival(CSocket& socket, std::int32_t bytesTotal)
{
    (void)socket;
    wskTime_OnDataArrival(bytesTotal);
}
} // namespace Orvane
