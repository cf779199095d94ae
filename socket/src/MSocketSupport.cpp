// The support module's lifetimes. Each is one record (or the module's own
// state) with one enum of named phases and one move function that checks the
// phase it comes from and is the only writer of the phase.
//
// A registration of a socket (Registration::Phase, moved by Move). Winsock
// notifications carry only the socket's handle, and Winsock hands out the
// handle of a closed socket again at once, so each registration is selected
// onto the window with a message number of a small pool, and a notification
// belongs to its (handle, message) pair: to the oldest record of the handle's
// line that has this message.
//
//   Selected   From RegisterSocket, which selects the socket at once
//              (WSAAsyncSelect) with a message that no record of its line
//              whose fence is owed has: the notifications for the handle
//              with that message are its own, as are the FD_WRITEs posted for
//              it.
//   WriteOwed  From Selected, when the full queue refused an FD_WRITE posted
//              for it. Back to Selected when the FD_WRITE is posted after all
//              (at a later notification) or delivered by the retry timer.
//   Fenced     From Selected or WriteOwed at the end of the registration:
//              closesocket (or WSAAsyncSelect without events when the socket
//              stays open) ends its notifications, and a fence posted behind
//              them with its message marks where they end. What comes for
//              the pair before the fence is dropped. From FenceOwed when its
//              fence is posted after all.
//   FenceOwed  From Selected or WriteOwed when the full queue refused the
//              fence. Its message stays its own: no new record of the line
//              takes it, so a new socket with the handle is selected at once
//              on another one and waits for nothing.
//   Retired    The record leaves its line: from Fenced when its fence comes
//              through; from FenceOwed at the retry timer, since a WM_TIMER
//              comes only when no posted message waits; from either when the
//              window goes, and its queue with it. When the window goes with
//              its thread, the registered ones are ended first (FenceOwed:
//              no queue takes a fence any more).
//
// A record is an object's own registration, one of a socket that vbSocket
// made for the owner, a request's, or an ownerless one's. A connection that a
// listener accepted inherits its selection (the window, the message, the
// events), so its notifications come under the listener's message before any
// object takes it over: its record is a request's while none of them has been
// taken from the queue and none may have been lost unasked. Accept of a
// request takes its record over as it is: what came for the connection is
// still queued and now the object's, which is what a selection of its own
// would post again (while the queue is seen full, the object's registration
// asks its socket with the others once it drains). A request's notification
// that is taken from the queue before that is dropped, and the record is
// ownerless from then on (so is every request's when a queue seen full has
// drained, as one may have been lost meanwhile); Accept
// of an ownerless one ends its record and selects the socket anew, which
// posts again what is already true. When that select fails, the socket is
// still selected under the old message: a new ownerless record with that
// message follows the ended one, until the socket is closed through it (a
// fence follows the close) or its handle comes back. A request whose handle's
// line has a record with the listener's message and an owed fence is selected
// anew at once on a message of its own, ownerless (what came before is that
// record's), or closed when that fails: its notifications are never left
// under a message no record of it holds. A socket handed out by
// an object that has ended stays selected: its record stays too, ownerless,
// until its handle comes back. Ownerless records keep neither the window nor
// Winsock.
//
// The records of one handle form a line, oldest first; at most the last one
// is registered (Selected or WriteOwed), the current registration. Each
// record has a generation number (RegistrationId), so what its object keeps
// (its own socket, those handed out by vbSocket) names this registration and
// no other one with the same handle. When every message of the pool is held
// by a record of the line whose fence is owed, RegisterSocket fails (10055)
// rather than leave a socket without notifications.
//
// What a full queue refused is owed (a fence, an FD_WRITE): it is posted at
// the next notification of the window, and the retry timer ends what is still
// owed when the queue has been worked through. A timer that could not be set
// is set again at the next notification while anything is owed.
//
// The retry timer (RetryTimer, moved by MoveTimer): Off, then Set while
// anything is owed (ArmRetry); Off again when it fires or the window goes.
//
// The queue as the layer has seen it (QueueSeen, moved by MoveQueueSeen):
// Roomy until a post of the layer's is refused; then Full, since Winsock's
// own notifications are refused by a full queue too, and lost. A Full queue
// keeps the retry timer set, and when it fires (the queue has drained) the
// queue is Roomy again and every object's registration asks its socket what
// a lost notification would have said (CSocket's Recover: select, SO_ERROR,
// a peek), once. Roomy again too when the window goes: no socket is left to
// ask. While no post was ever refused, nothing of this runs.
//
// Winsock's users (WinsockPhase, moved by MoveWinsock): Stopped; Started by
// the first InitWinsockService that succeeds; while Started, every object
// that it served counts as one user until its CleanupWinsock. With no user
// and no registration left it goes back to Stopped (WSACleanup), or, while a
// lookup is pending, to EndAfterLookups; from there to Started again when a
// new object starts, or to Stopped when the last lookup is over and the
// window has gone idle.
//
// The window (the module's messageWindow, with its procedure replaced): none;
// made by the first RegisterSocket that needs it; destroyed
// when neither a registered socket nor a lookup needs it; let go of without
// a call when its thread has ended (ForgetDeadWindow), which ends every
// record and lookup on it. The module belongs to that window's thread.
//
// A lookup (Lookup::Phase, moved by MoveLookup): Pending from ResolveHost;
// Withdrawn when its object ends first (the block stays: Winsock may still
// write it); it leaves the registry when its result comes (delivered to a
// Pending one's object, dropped for a Withdrawn one) or, when the window went
// with its thread, its block is kept until Winsock ends.
#include "MSocketSupport.h"

#include "CSocket.h"
#include "SocketError.h"
#include "SocketObject.h"
#include "SocketResources.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace socket_layer::detail
{
namespace
{
// The two entry points of CSocket that only this module calls.
void DeliverNotification(CSocket& socket, MSocketSupport::RegistrationId registration, std::int32_t eventCode,
                         std::int32_t errorCode)
{
    Delivery::Of(socket).Notification(registration, eventCode, errorCode);
}

void DeliverHostEvent(CSocket& socket, HANDLE taskHandle, std::uint32_t address, const std::string& hostName,
                      std::int32_t errorCode)
{
    Delivery::Of(socket).PostGetHostEvent(taskHandle, address, hostName, errorCode);
}

using MSocketSupport::RegistrationId;

constexpr long kEventMask = FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE; // 0x3B
constexpr int kLookupBlockSize = 1024;

// Posted behind the notifications of a registration that ends. No network
// event uses this bit.
constexpr LPARAM kFence = 0x8000;

// What a full queue refused is carried out at this timer.
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryInterval = 10; // ms

// The message numbers of the registrations: the first is
// "<program>.WinsockMessage", the others "<program>.WinsockMessage.<n>",
// registered when a line first needs them.
constexpr std::size_t kMessagePool = 8;

// A move that the model does not have: the module's bookkeeping is broken,
// and notifications could reach the wrong object. It ends the process.
[[noreturn]] void BrokenModel(const char* what) noexcept
{
    OutputDebugStringA("socket layer: a move that the model does not allow: ");
    OutputDebugStringA(what);
    std::terminate();
}

struct Registration
{
    enum class Phase
    {
        Selected,
        WriteOwed,
        Fenced,
        FenceOwed,
        Retired,
    };

    // Whose socket it is: an object's own; one that vbSocket made for the
    // owner; none's yet (Request): a connection that a listener accepted and
    // that no object has taken over yet, whose notifications (under the
    // listener's message, which it inherited) are all still queued; none's
    // (Ownerless): such a connection once one of its notifications has been
    // dropped or may have been lost, or a socket that vbSocket made for the
    // owner of an object that has ended, still selected. The notifications of
    // the last two kinds are dropped. The last three end when Winsock hands
    // their handle out again, since the owner has closed them then; a request
    // becomes an object's own when the object takes it over, an ownerless one
    // ends then.
    enum class Kind
    {
        Own,
        HandedOut,
        Request,
        Ownerless,
    };

    RegistrationId id = 0;
    std::weak_ptr<CSocket> owner; // none for an ownerless one
    Kind kind = Kind::Own;
    std::size_t message = 0; // its place in the message pool
    Phase phase = Phase::Selected;

    bool IsRegistered() const noexcept { return phase == Phase::Selected || phase == Phase::WriteOwed; }
    // Nobody's: it keeps neither the window nor Winsock.
    bool Unowned() const noexcept { return kind == Kind::Request || kind == Kind::Ownerless; }
    bool Counts() const noexcept { return !Unowned(); }
};

using Line = std::deque<Registration>;

struct Lookup
{
    enum class Phase
    {
        Pending,
        Withdrawn,
    };

    std::weak_ptr<CSocket> owner;
    const CSocket* ownerKey = nullptr;
    UniqueGlobal block;
    Phase phase = Phase::Pending;
};

enum class WinsockPhase
{
    Stopped,
    Started,
    EndAfterLookups,
};

enum class RetryTimer
{
    Off,
    Set,
};

enum class QueueSeen
{
    Roomy,
    Full,
};

struct ModuleState
{
    WinsockPhase winsock = WinsockPhase::Stopped;
    std::int32_t maxUdpDatagram = 0;
    UINT resolveMessage = 0;
    std::array<UINT, kMessagePool> messages{}; // 0: not registered (yet)
    // Members end in reverse order: the procedure is put back before the
    // window goes, also when the process ends with the window still there.
    UniqueWindow messageWindow;
    WindowProcedureReplacement windowProcedure;
    DWORD windowThread = 0; // the thread that made the window
    RetryTimer retryTimer = RetryTimer::Off;
    QueueSeen queueSeen = QueueSeen::Roomy;

    std::map<SOCKET, Line> lines; // the records of each handle
    std::size_t registered = 0;   // records that are Selected or WriteOwed
    std::size_t closing = 0;      // records that are Fenced or FenceOwed
    std::size_t owed = 0;         // records that are WriteOwed or FenceOwed
    RegistrationId lastId = 0;

    std::optional<std::map<HANDLE, Lookup>> lookupRegistry;
    std::optional<std::map<const CSocket*, HGLOBAL>> lookupBuffers;
    // Blocks of lookups whose window went with its thread: Winsock may still
    // write to them until it ends.
    std::vector<UniqueGlobal> abandonedBlocks;

    // Socket objects that have started Winsock and not yet ended.
    long winsockUsers = 0;

    ~ModuleState();
};

ModuleState* g_Module = nullptr;

std::shared_ptr<ModuleState> SharedModule()
{
    static const std::shared_ptr<ModuleState> held = []
    {
        // The table and the counters are never destroyed, so the state may
        // end after them.
        (void)ActiveSocketPlatform();
        (void)MutableSocketCounters();
        auto state = std::make_shared<ModuleState>();
        g_Module = state.get();
        return state;
    }();
    return held;
}

ModuleState::~ModuleState()
{
    g_Module = nullptr;
}

ModuleState& Module()
{
    if (g_Module == nullptr)
        (void)SharedModule();
    return *g_Module;
}

// The only writer of a registration's phase, and of the counts that follow
// from the phases.
void Move(Registration& record, Registration::Phase to) noexcept
{
    using Phase = Registration::Phase;
    const Phase from = record.phase;
    bool allowed = false;
    switch (to)
    {
    case Phase::Selected:
        allowed = from == Phase::WriteOwed;
        break;
    case Phase::WriteOwed:
        allowed = from == Phase::Selected;
        break;
    case Phase::Fenced:
        allowed = from == Phase::Selected || from == Phase::WriteOwed || from == Phase::FenceOwed;
        break;
    case Phase::FenceOwed:
        allowed = from == Phase::Selected || from == Phase::WriteOwed;
        break;
    case Phase::Retired:
        allowed = from == Phase::Fenced || from == Phase::FenceOwed;
        break;
    }
    if (!allowed)
        BrokenModel("registration");
    auto& m = Module();
    const auto owes = [](Phase phase)
    {
        return phase == Phase::WriteOwed || phase == Phase::FenceOwed;
    };
    const auto closing = [](Phase phase)
    {
        return phase == Phase::Fenced || phase == Phase::FenceOwed;
    };
    const auto registered = [&](Phase phase)
    {
        return record.Counts() && (phase == Phase::Selected || phase == Phase::WriteOwed);
    };
    m.owed += (owes(to) ? 1 : 0) - (owes(from) ? 1 : 0);
    m.closing += (closing(to) ? 1 : 0) - (closing(from) ? 1 : 0);
    m.registered += (registered(to) ? 1 : 0) - (registered(from) ? 1 : 0);
    record.phase = to;
}

// A registered socket that vbSocket handed out becomes ownerless when its
// object ends: it no longer keeps the window or Winsock.
void Disown(Registration& record) noexcept
{
    auto& m = Module();
    if (record.kind != Registration::Kind::HandedOut || !record.IsRegistered())
        BrokenModel("disowning a registration");
    --m.registered;
    record.kind = Registration::Kind::Ownerless;
    record.owner.reset();
}

// A request's record whose notification has been dropped, or may have been
// lost: taken over, its socket is selected anew.
void LoseRequest(Registration& record) noexcept
{
    if (record.kind != Registration::Kind::Request)
        BrokenModel("losing a request");
    record.kind = Registration::Kind::Ownerless;
}

// An object takes over a request's record as it is: its socket stays selected
// under its message, and everything queued for it is the object's.
RegistrationId TakeOverRequest(Registration& record, std::weak_ptr<CSocket> owner) noexcept
{
    auto& m = Module();
    if (record.kind != Registration::Kind::Request || record.phase != Registration::Phase::Selected)
        BrokenModel("taking over a request");
    record.kind = Registration::Kind::Own;
    record.owner = std::move(owner);
    record.id = ++m.lastId;
    ++m.registered;
    return record.id;
}

// A new record: Selected from the start (the caller selects its socket or
// withdraws the record again at once).
Registration& AddRegistration(Line& line, std::weak_ptr<CSocket> owner, Registration::Kind kind, std::size_t message)
{
    auto& m = Module();
    Registration record;
    record.id = ++m.lastId;
    record.owner = std::move(owner);
    record.kind = kind;
    record.message = message;
    line.push_back(std::move(record));
    if (line.back().Counts())
        ++m.registered;
    return line.back();
}

// Takes back a record that AddRegistration has just made, whose socket could
// not be selected: nothing of it can be in the queue.
void WithdrawNewRegistration(SOCKET socketHandle, Line& line)
{
    auto& m = Module();
    if (line.empty() || line.back().phase != Registration::Phase::Selected)
        BrokenModel("withdrawal of a registration");
    if (line.back().Counts())
        --m.registered;
    line.pop_back();
    if (line.empty())
        m.lines.erase(socketHandle);
}

void MoveWinsock(WinsockPhase to) noexcept
{
    auto& m = Module();
    const WinsockPhase from = m.winsock;
    bool allowed = false;
    switch (to)
    {
    case WinsockPhase::Stopped:
        allowed = from == WinsockPhase::Started || from == WinsockPhase::EndAfterLookups;
        break;
    case WinsockPhase::Started:
        allowed = from == WinsockPhase::Stopped || from == WinsockPhase::EndAfterLookups;
        break;
    case WinsockPhase::EndAfterLookups:
        allowed = from == WinsockPhase::Started;
        break;
    }
    if (!allowed)
        BrokenModel("Winsock");
    m.winsock = to;
}

void MoveLookup(Lookup& lookup, Lookup::Phase to) noexcept
{
    if (!(lookup.phase == Lookup::Phase::Pending && to == Lookup::Phase::Withdrawn))
        BrokenModel("lookup");
    lookup.phase = to;
}

void MoveTimer(RetryTimer to) noexcept
{
    auto& m = Module();
    if (m.retryTimer == to)
        BrokenModel("retry timer");
    m.retryTimer = to;
}

void MoveQueueSeen(QueueSeen to) noexcept
{
    auto& m = Module();
    if (m.queueSeen == to)
        BrokenModel("queue seen");
    m.queueSeen = to;
}

thread_local MSocketSupport::ErrorRecord t_LastError;

void SetLastErrorRecord(std::int32_t number, const char* routine, std::string description)
{
    t_LastError.number = number;
    t_LastError.source = std::string("MSocketSupport.") + routine;
    t_LastError.description = std::move(description);
}

void SetWinsockErrorRecord(std::int32_t number, const char* routine)
{
    SetLastErrorRecord(number, routine, MSocketSupport::GetErrorDescription(number));
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

HWND CreateWinsockMessageWindow()
{
    auto& m = Module();
    HWND window = Api().CreateWindowExA(0, "STATIC", "SOCKET_WINDOW", 0, 0, 0, 0, 0, nullptr, nullptr,
                                        GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr)
        return nullptr;
    ++MutableSocketCounters().windowsCreated;
    m.messageWindow.reset(window);
    m.windowThread = GetCurrentThreadId();
    if (!m.windowProcedure.Replace(window, &WindowProc))
    {
        m.messageWindow.reset();
        return nullptr;
    }
    return window;
}

// The window's queue has gone: every record that is left retires (only
// closing ones are left when the window goes idle; all of them when it went
// with its thread), and the timer went with the window.
void EndRecordsWithTheQueue()
{
    auto& m = Module();
    for (auto& [handle, line] : m.lines)
    {
        for (auto& record : line)
        {
            if (record.IsRegistered())
                Move(record, Registration::Phase::FenceOwed);
            Move(record, Registration::Phase::Retired);
        }
    }
    m.lines.clear();
    if (m.retryTimer == RetryTimer::Set)
        MoveTimer(RetryTimer::Off);
    if (m.queueSeen == QueueSeen::Full)
        MoveQueueSeen(QueueSeen::Roomy); // a new window has a new queue
}

bool DestroyWinsockMessageWindow()
{
    auto& m = Module();
    m.windowProcedure.Restore();
    m.messageWindow.reset();
    EndRecordsWithTheQueue();
    return true;
}

// Ends Winsock once no object, socket or lookup needs it any more.
void EndWinsockWhenUnused()
{
    auto& m = Module();
    if (m.winsockUsers > 0 || m.registered > 0 || m.winsock != WinsockPhase::Started)
        return;
    if (m.lookupRegistry)
    {
        MoveWinsock(WinsockPhase::EndAfterLookups);
        return;
    }
    Api().WSACleanup();
    ++MutableSocketCounters().winsockCleanups;
    MoveWinsock(WinsockPhase::Stopped);
    m.abandonedBlocks.clear(); // no lookup of the ended Winsock writes any more
}

// Winsock waited for the last lookup: it ends now, unless an object started
// meanwhile (the phase is then Started).
void EndWinsockAfterLookups()
{
    auto& m = Module();
    if (m.winsock != WinsockPhase::EndAfterLookups)
        return;
    MoveWinsock(WinsockPhase::Started);
    EndWinsockWhenUnused();
}

// The window serves lookups too: it goes only when neither a socket nor a
// lookup needs it, and a cleanup asked for meanwhile is carried out then.
void ReleaseIdleWindow()
{
    auto& m = Module();
    if (m.registered > 0 || m.lookupRegistry)
        return;
    if (m.messageWindow)
        DestroyWinsockMessageWindow();
    EndWinsockAfterLookups();
}

void DiscardLookupMapsWhenIdle()
{
    auto& m = Module();
    if (m.lookupRegistry && m.lookupRegistry->empty())
    {
        m.lookupRegistry.reset();
        m.lookupBuffers.reset();
    }
}

// The window has gone with the thread that made it, and its queue with it:
// every record and lookup on it is over. Winsock may still write the blocks of
// those lookups, so they are kept until it ends.
void ForgetDeadWindow()
{
    auto& m = Module();
    if (m.messageWindow.release() != nullptr)
        ++MutableSocketCounters().windowsDestroyed; // by the end of its thread
    m.windowProcedure.Forget();
    EndRecordsWithTheQueue();
    if (m.lookupRegistry)
    {
        for (auto& [task, lookup] : *m.lookupRegistry)
            m.abandonedBlocks.push_back(std::move(lookup.block));
        m.lookupRegistry.reset();
        m.lookupBuffers.reset();
    }
    EndWinsockAfterLookups();
}

// Whether the window is another thread's; a window whose thread has ended is
// let go of first.
bool WindowOfAnotherThread()
{
    auto& m = Module();
    if (!m.messageWindow || m.windowThread == GetCurrentThreadId())
        return false;
    if (IsWindow(m.messageWindow.get()))
        return true;
    ForgetDeadWindow();
    return false;
}

// Sets the retry timer while anything is owed; a timer that could not be set
// is asked for again at the next chance.
void ArmRetry()
{
    auto& m = Module();
    if ((m.owed == 0 && m.queueSeen == QueueSeen::Roomy) || m.retryTimer == RetryTimer::Set || !m.messageWindow)
        return;
    if (Api().SetTimer(m.messageWindow.get(), kRetryTimer, kRetryInterval, nullptr) != 0)
        MoveTimer(RetryTimer::Set);
}

// The message number of a place in the pool, registered when first needed;
// 0 when it cannot be had.
UINT PoolMessage(std::size_t place)
{
    auto& m = Module();
    if (m.messages[place] == 0 && place > 0)
    {
        const std::string name = MSocketSupport::ExecutableBaseName() + ".WinsockMessage." + std::to_string(place);
        m.messages[place] = Api().RegisterWindowMessageA(name.c_str());
    }
    return m.messages[place];
}

// The place in the pool of a message number, or kMessagePool when it is none.
std::size_t PlaceOfMessage(UINT message) noexcept
{
    const auto& m = Module();
    if (message == 0)
        return kMessagePool;
    for (std::size_t place = 0; place < kMessagePool; ++place)
        if (m.messages[place] == message)
            return place;
    return kMessagePool;
}

Registration* CurrentRegistration(SOCKET socketHandle) noexcept
{
    auto& m = Module();
    const auto line = m.lines.find(socketHandle);
    if (line == m.lines.end() || line->second.empty() || !line->second.back().IsRegistered())
        return nullptr;
    return &line->second.back();
}

// A refused post tells that the queue is full: Winsock's notifications may
// be lost meanwhile (the caller sets the retry timer).
bool PostFor(SOCKET socketHandle, const Registration& record, LPARAM value)
{
    auto& m = Module();
    if (Api().PostMessageA(m.messageWindow.get(), m.messages[record.message], socketHandle, value) != FALSE)
        return true;
    if (m.queueSeen == QueueSeen::Roomy)
        MoveQueueSeen(QueueSeen::Full);
    return false;
}

// The current registration of a handle ends; its notifications have been
// stopped (or its socket closed) already.
void EndRegistration(SOCKET socketHandle)
{
    auto& m = Module();
    Registration& ending = m.lines[socketHandle].back();
    if (PostFor(socketHandle, ending, kFence))
    {
        Move(ending, Registration::Phase::Fenced);
        return;
    }
    Move(ending, Registration::Phase::FenceOwed);
    ArmRetry();
}

// Posts what the queue refused before: the owed fences (behind everything of
// their sockets, which are closed) and the owed FD_WRITEs. Whatever is still
// owed, and the asking of the sockets after a queue seen full, waits for the
// timer, which is set again when it could not be before.
void PostWhatIsOwed()
{
    auto& m = Module();
    if (!m.messageWindow)
        return;
    if (m.owed == 0)
    {
        ArmRetry();
        return;
    }
    for (auto& [handle, line] : m.lines)
    {
        for (auto& record : line)
        {
            if (record.phase == Registration::Phase::FenceOwed && PostFor(handle, record, kFence))
                Move(record, Registration::Phase::Fenced);
            else if (record.phase == Registration::Phase::WriteOwed && PostFor(handle, record, FD_WRITE))
                Move(record, Registration::Phase::Selected);
        }
    }
    ArmRetry();
}

// The place in the pool for a new registration of a handle: the first one
// that no record of its line whose fence is owed holds (the fences of the
// others are queued: what comes before them is theirs, what comes after is
// the new one's). kMessagePool when there is none.
std::size_t FreePlace(const Line& line)
{
    for (std::size_t place = 0; place < kMessagePool; ++place)
    {
        const bool held =
            std::any_of(line.begin(), line.end(),
                        [&](const Registration& record)
                        { return record.message == place && record.phase == Registration::Phase::FenceOwed; });
        if (!held && PoolMessage(place) != 0)
            return place;
    }
    return kMessagePool;
}

void DeliverSocketEvent(UINT message, WPARAM wParam, LPARAM lParam)
{
    auto& m = Module();
    const auto socketHandle = static_cast<SOCKET>(wParam);
    const std::size_t place = PlaceOfMessage(message);
    const auto found = m.lines.find(socketHandle);
    if (found == m.lines.end())
        return;
    Line& line = found->second;
    const auto record =
        std::find_if(line.begin(), line.end(), [&](const Registration& r) { return r.message == place; });
    if (record == line.end())
        return;
    if (lParam == kFence)
    {
        if (record->phase == Registration::Phase::Fenced)
        {
            Move(*record, Registration::Phase::Retired);
            line.erase(record);
            if (line.empty())
                m.lines.erase(found);
        }
        return;
    }
    if (!record->IsRegistered())
        return; // queued before its socket went
    if (record->kind == Registration::Kind::Request)
    {
        // Dropped: an object that takes the connection over now must have it
        // posted again.
        LoseRequest(*record);
        return;
    }
    // Owning while it delivers: the owner may let go of it inside a handler.
    const std::shared_ptr<CSocket> socket = record->owner.lock();
    if (!socket)
        return;
    const RegistrationId id = record->id;
    const auto value = static_cast<std::uint32_t>(lParam);
    DeliverNotification(*socket, id, MSocketSupport::LoWord(value), MSocketSupport::HiWord(value));
}

void DeliverLookupResult(WPARAM wParam, LPARAM lParam)
{
    auto& m = Module();
    const HANDLE task = reinterpret_cast<HANDLE>(wParam);
    std::int32_t errorCode = MSocketSupport::HiWord(static_cast<std::uint32_t>(lParam));
    if (!m.lookupRegistry)
        return;
    const auto entry = m.lookupRegistry->find(task);
    if (entry == m.lookupRegistry->end())
        return;

    // Take the lookup out of the maps and read its own block before anything
    // is delivered, so that a lookup started by a handler cannot be confused
    // with this one.
    Lookup lookup = std::move(entry->second);
    m.lookupRegistry->erase(entry);
    if (m.lookupBuffers && lookup.phase == Lookup::Phase::Pending)
    {
        const auto buffer = m.lookupBuffers->find(lookup.ownerKey);
        if (buffer != m.lookupBuffers->end() && buffer->second == lookup.block.get())
            m.lookupBuffers->erase(buffer);
    }

    std::uint32_t address = 0;
    std::string hostName;
    if (errorCode == 0)
    {
        const auto* host = static_cast<const hostent*>(Api().GlobalLock(lookup.block.get()));
        if (host != nullptr && host->h_addr_list != nullptr && host->h_addr_list[0] != nullptr)
        {
            std::memcpy(&address, host->h_addr_list[0], sizeof address);
            hostName = MSocketSupport::StringFromPointer(host->h_name);
        }
        else
        {
            errorCode = WSANO_DATA;
        }
        if (host != nullptr)
            Api().GlobalUnlock(lookup.block.get());
    }
    lookup.block.reset();
    DiscardLookupMapsWhenIdle();

    // The window may have become idle with this lookup; it goes also when
    // the delivery below fails.
    struct ReleaseWhenIdle
    {
        ~ReleaseWhenIdle() { ReleaseIdleWindow(); }
    } releaseWhenIdle;
    const std::shared_ptr<CSocket> socket = lookup.phase == Lookup::Phase::Pending ? lookup.owner.lock() : nullptr;
    if (socket)
    {
        // A failure names its lookup too, so that the object can tell
        // whether it still waits for it.
        if (errorCode != 0)
            DeliverHostEvent(*socket, task, 0, std::string(), errorCode);
        else
            DeliverHostEvent(*socket, task, address, hostName, 0);
    }
}

// The queue was seen full and has drained: every object's registration asks
// its socket what it missed. The records are taken first, since a handler may
// close or open sockets meanwhile.
struct Waiting
{
    RegistrationId id;
    std::weak_ptr<CSocket> owner;
};

// The objects' registrations when the queue was seen full; none while it was
// not.
std::vector<Waiting> RegistrationsThatMayHaveMissed()
{
    auto& m = Module();
    std::vector<Waiting> waiting;
    if (m.queueSeen == QueueSeen::Roomy)
        return waiting;
    MoveQueueSeen(QueueSeen::Roomy);
    for (auto& [handle, line] : m.lines)
    {
        if (!line.empty() && line.back().IsRegistered() && line.back().kind == Registration::Kind::Own)
            waiting.push_back({line.back().id, line.back().owner});
        // Its notifications may have been lost with the others.
        if (!line.empty() && line.back().kind == Registration::Kind::Request)
            LoseRequest(line.back());
    }
    return waiting;
}

// One that stopped with bytes still waiting (the end of its stream may be
// behind them, and its FD_CLOSE lost) is asked again at the next timer, as
// are the others then.
void RecoverLostNotifications(const std::vector<Waiting>& waiting)
{
    bool askAgain = false;
    for (const auto& [id, owner] : waiting)
    {
        const std::shared_ptr<CSocket> socket = owner.lock();
        if (!socket)
            continue;
        try
        {
            askAgain = !Delivery::Of(*socket).Recover(id) || askAgain;
        }
        catch (...)
        {
            // Ends there, as a posted notification's handling would.
        }
    }
    auto& m = Module();
    if (!askAgain || !m.messageWindow)
        return;
    if (m.queueSeen == QueueSeen::Roomy)
        MoveQueueSeen(QueueSeen::Full);
    ArmRetry();
}

// The retry timer: no posted message waits, so nothing of a closing record is
// left in the queue. Those whose fence was refused retire (one whose fence is
// on its way still waits for it), and the owed FD_WRITEs are delivered.
void RetryWhatCouldNotBePosted()
{
    auto& m = Module();
    if (m.retryTimer == RetryTimer::Set)
    {
        Api().KillTimer(m.messageWindow.get(), kRetryTimer);
        MoveTimer(RetryTimer::Off);
    }
    // Those of this moment: a handler of what follows may open new ones,
    // which missed nothing.
    const std::vector<Waiting> recovering = RegistrationsThatMayHaveMissed();
    struct Owed
    {
        RegistrationId id;
        std::weak_ptr<CSocket> owner;
    };
    std::vector<Owed> owed;
    for (auto line = m.lines.begin(); line != m.lines.end();)
    {
        for (auto record = line->second.begin(); record != line->second.end();)
        {
            if (record->phase == Registration::Phase::FenceOwed)
            {
                Move(*record, Registration::Phase::Retired);
                record = line->second.erase(record);
                continue;
            }
            if (record->phase == Registration::Phase::WriteOwed)
            {
                Move(*record, Registration::Phase::Selected);
                owed.push_back({record->id, record->owner});
            }
            ++record;
        }
        line = line->second.empty() ? m.lines.erase(line) : std::next(line);
    }
    for (const auto& [id, owner] : owed)
    {
        const std::shared_ptr<CSocket> socket = owner.lock();
        if (!socket)
            continue;
        try
        {
            DeliverNotification(*socket, id, FD_WRITE, 0);
        }
        catch (...)
        {
            // Ends there, as a posted one would; the others are still owed.
        }
    }
    RecoverLostNotifications(recovering);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto& m = Module();
    if (message == WM_TIMER && wParam == kRetryTimer)
    {
        try
        {
            RetryWhatCouldNotBePosted();
        }
        catch (...)
        {
        }
        return 0;
    }
    const bool isWinsock = PlaceOfMessage(message) < kMessagePool;
    const bool isResolve = message != 0 && message == m.resolveMessage;
    if (!isWinsock && !isResolve)
        return Api().CallWindowProcA(m.windowProcedure.Previous(), window, message, wParam, lParam);
    // What fails while a notification is handled ends here, unreported: no
    // exception may cross the window procedure.
    try
    {
        if (isWinsock)
            DeliverSocketEvent(message, wParam, lParam);
        else
            DeliverLookupResult(wParam, lParam);
    }
    catch (...)
    {
    }
    try
    {
        PostWhatIsOwed();
    }
    catch (...)
    {
    }
    return 0;
}
} // namespace

const MSocketSupport::ErrorRecord& MSocketSupport::LastError() noexcept
{
    return t_LastError;
}

void MSocketSupport::ClearLastError() noexcept
{
    t_LastError.number = 0;
    t_LastError.source.clear();
    t_LastError.description.clear();
}

std::shared_ptr<void> MSocketSupport::Hold()
{
    return SharedModule();
}

void MSocketSupport::RequireOwnThread(const char* source)
{
    if (WindowOfAnotherThread())
        throw SocketError(SocketErrors::WrongThread, source, SocketErrors::WrongThreadText);
}

std::int32_t MSocketSupport::InitWinsockService()
{
    auto& m = Module();
    RequireOwnThread("MSocketSupport.InitWinsockService");
    if (m.winsock != WinsockPhase::Stopped)
    {
        if (m.winsock == WinsockPhase::EndAfterLookups)
            MoveWinsock(WinsockPhase::Started); // a new object ends it itself
        ++m.winsockUsers;
        return m.maxUdpDatagram;
    }
    WSADATA data{};
    const int result = Api().WSAStartup(MAKEWORD(1, 1), &data);
    if (result != 0)
        throw SocketError(result, "MSocketSupport.InitWinsockService", GetStartupErrorDescription(result));
    ++MutableSocketCounters().winsockStarts;
    MoveWinsock(WinsockPhase::Started);
    ++m.winsockUsers;
    m.maxUdpDatagram = IntegerToUnsigned(static_cast<std::int16_t>(data.iMaxUdpDg));

    // The names stay registered for the life of the process: once is enough.
    if (m.resolveMessage == 0 || m.messages[0] == 0)
    {
        const std::string name = ExecutableBaseName();
        m.resolveMessage = Api().RegisterWindowMessageA((name + ".ResolveMessage").c_str());
        m.messages[0] = Api().RegisterWindowMessageA((name + ".WinsockMessage").c_str());
    }
    return m.maxUdpDatagram;
}

void MSocketSupport::CleanupWinsock()
{
    auto& m = Module();
    if (m.winsockUsers > 0)
        --m.winsockUsers;
    EndWinsockWhenUnused();
}

namespace
{
// RegisterSocket, and TakeOverSocket when takesOver: the socket is the one of
// the handle's request or ownerless record, still selected under its message.
RegistrationId Register(SOCKET socketHandle, std::weak_ptr<CSocket> owner, bool handedOut, bool takesOver)
{
    auto& m = Module();
    if (WindowOfAnotherThread())
    {
        SetLastErrorRecord(SocketErrors::WrongThread, "RegisterSocket", SocketErrors::WrongThreadText);
        return 0;
    }
    if (!m.messageWindow && CreateWinsockMessageWindow() == nullptr)
    {
        SetLastErrorRecord(WSAEINTR, "RegisterSocket", "The operation was canceled.");
        return 0;
    }
    std::optional<std::size_t> stillSelectedUnder;
    if (const Registration* current = CurrentRegistration(socketHandle))
    {
        if (current->kind == Registration::Kind::Own)
        {
            SetWinsockErrorRecord(WSAEINVAL, "RegisterSocket");
            return 0;
        }
        // An object takes over a request: everything that came for it is
        // still queued, under the message it keeps (while the queue is seen
        // full, the object's registration asks its socket once it drains).
        if (takesOver && current->kind == Registration::Kind::Request)
            return TakeOverRequest(*CurrentRegistration(socketHandle), std::move(owner));
        // Winsock hands out the handle again: the owner has closed the socket
        // that was handed out under it. Or an object takes over an ownerless
        // connection: what came for it before is dropped, and the selection
        // anew posts again what is still true.
        if (takesOver && current->Unowned())
            stillSelectedUnder = current->message;
        EndRegistration(socketHandle);
    }
    // What the queue refused before may go now, which may free a message.
    PostWhatIsOwed();
    Line& line = m.lines[socketHandle];
    const std::size_t place = FreePlace(line);
    if (place == kMessagePool)
    {
        // Every message is held by a record of the handle whose fence the
        // full queue refused: no notification of a new socket could be told
        // from theirs.
        if (line.empty())
            m.lines.erase(socketHandle);
        ReleaseIdleWindow();
        SetWinsockErrorRecord(WSAENOBUFS, "RegisterSocket");
        return 0;
    }
    const RegistrationId id =
        AddRegistration(line, std::move(owner), handedOut ? Registration::Kind::HandedOut : Registration::Kind::Own,
                        place)
            .id;
    if (Api().WSAAsyncSelect(socketHandle, m.messageWindow.get(), m.messages[place], kEventMask) == SOCKET_ERROR)
    {
        const int error = Api().WSAGetLastError();
        // No entry may stay behind for a socket whose object does not know
        // that it is registered.
        WithdrawNewRegistration(socketHandle, line);
        // The socket taken over keeps its selection: what comes for it after
        // the fence of the ended record is this ownerless one's.
        if (stillSelectedUnder)
            AddRegistration(m.lines[socketHandle], std::weak_ptr<CSocket>(), Registration::Kind::Ownerless,
                            *stillSelectedUnder);
        ReleaseIdleWindow();
        SetWinsockErrorRecord(error, "RegisterSocket");
        return 0;
    }
    return id;
}
} // namespace

MSocketSupport::RegistrationId MSocketSupport::RegisterSocket(SOCKET socketHandle, std::weak_ptr<CSocket> owner,
                                                              bool handedOut)
{
    return Register(socketHandle, std::move(owner), handedOut, false);
}

MSocketSupport::RegistrationId MSocketSupport::TakeOverSocket(SOCKET socketHandle, std::weak_ptr<CSocket> owner)
{
    return Register(socketHandle, std::move(owner), false, true);
}

void MSocketSupport::CloseUntakenSocket(SOCKET socketHandle)
{
    const Registration* current = CurrentRegistration(socketHandle);
    if (current != nullptr && current->Unowned())
    {
        // Still open when the close fails: its record stays, ownerless.
        (void)CloseRegisteredSocket(socketHandle, current->id);
        return;
    }
    UniqueSocket unregistered(socketHandle);
}

bool MSocketSupport::UnregisterSocket(SOCKET socketHandle)
{
    auto& m = Module();
    if (m.registered == 0 || socketHandle == INVALID_SOCKET)
        return false;
    if (CurrentRegistration(socketHandle) == nullptr)
        throw SocketError(5, "MSocketSupport.UnregisterSocket", "Invalid procedure call or argument");
    Api().WSAAsyncSelect(socketHandle, m.messageWindow.get(), 0, 0);
    EndRegistration(socketHandle);
    ReleaseIdleWindow();
    return true;
}

int MSocketSupport::CloseRegisteredSocket(SOCKET socketHandle, RegistrationId registration)
{
    UniqueSocket socket(socketHandle);
    if (!IsCurrent(socketHandle, registration))
    {
        socket.release();
        return WSAENOTSOCK;
    }
    // The close ends the notifications: everything Winsock posted for the
    // socket is queued before the fence that follows it.
    if (!socket.reset())
    {
        // Still open: it stays with its object, and registered to it, so that
        // no other object can take its handle and its notifications still
        // come to it.
        const int error = Api().WSAGetLastError();
        socket.release();
        return error;
    }
    EndRegistration(socketHandle);
    ReleaseIdleWindow();
    return 0;
}

void MSocketSupport::ForgetHandedOutSocket(SOCKET socketHandle, RegistrationId registration) noexcept
{
    const Registration* current = CurrentRegistration(socketHandle);
    if (current == nullptr || current->kind != Registration::Kind::HandedOut || current->id != registration)
        return;
    try
    {
        // No call on the socket: its handle may name another socket of the
        // owner's by now. It may still be selected, and its notifications
        // still come: its record keeps its message, ownerless, until the
        // handle comes back to the layer, which posts its fence then.
        Disown(*CurrentRegistration(socketHandle));
        ReleaseIdleWindow();
    }
    catch (...)
    {
    }
}

void MSocketSupport::HandleGivenOut(SOCKET socketHandle)
{
    const Registration* current = CurrentRegistration(socketHandle);
    if (current == nullptr || current->kind == Registration::Kind::Own)
        return;
    EndRegistration(socketHandle);
    ReleaseIdleWindow();
}

MSocketSupport::RegistrationId MSocketSupport::RegisterRequest(SOCKET request, SOCKET listener)
{
    auto& m = Module();
    HandleGivenOut(request);
    const Registration* const listening = CurrentRegistration(listener);
    if (listening == nullptr || CurrentRegistration(request) != nullptr || !m.messageWindow)
        return 0;
    const std::size_t place = listening->message;
    Line& line = m.lines[request];
    // Its notifications may be queued already, under the listener's
    // message. When a record of the handle whose fence is owed holds that
    // message, what is queued so far is that record's (dropped), and the
    // request is selected anew on a message of its own: else, closed later
    // without a fence of its own, it would leave its notifications to the
    // next socket with its handle and that message.
    const bool held = std::any_of(line.begin(), line.end(),
                                  [&](const Registration& record) {
                                      return record.message == place && record.phase == Registration::Phase::FenceOwed;
                                  });
    if (!held)
        return AddRegistration(line, std::weak_ptr<CSocket>(), Registration::Kind::Request, place).id;
    const std::size_t own = FreePlace(line);
    if (own == kMessagePool)
        return 0;
    const RegistrationId id = AddRegistration(line, std::weak_ptr<CSocket>(), Registration::Kind::Ownerless, own).id;
    if (Api().WSAAsyncSelect(request, m.messageWindow.get(), m.messages[own], kEventMask) == SOCKET_ERROR)
    {
        WithdrawNewRegistration(request, line);
        return 0;
    }
    return id;
}

void MSocketSupport::PostWriteNotification(SOCKET socketHandle, RegistrationId registration)
{
    Registration* current = CurrentRegistration(socketHandle);
    if (current == nullptr || current->id != registration)
        return;
    if (current->phase == Registration::Phase::WriteOwed || PostFor(socketHandle, *current, FD_WRITE))
        return; // one owed FD_WRITE serves every send before it
    Move(*current, Registration::Phase::WriteOwed);
    ArmRetry();
}

bool MSocketSupport::IsRegistered(SOCKET socketHandle) noexcept
{
    const Registration* current = CurrentRegistration(socketHandle);
    return current != nullptr && !current->Unowned();
}

bool MSocketSupport::IsRegisteredTo(SOCKET socketHandle, const std::weak_ptr<const CSocket>& owner) noexcept
{
    const Registration* current = CurrentRegistration(socketHandle);
    if (current == nullptr || current->Unowned())
        return false;
    // The same object, also while it is ending and can no longer be locked.
    const std::owner_less<> sameOwner;
    return !sameOwner(current->owner, owner) && !sameOwner(owner, current->owner);
}

bool MSocketSupport::IsCurrent(SOCKET socketHandle, RegistrationId registration) noexcept
{
    const Registration* current = CurrentRegistration(socketHandle);
    return current != nullptr && registration != 0 && current->id == registration;
}

HANDLE MSocketSupport::ResolveHost(std::string_view hostName, std::weak_ptr<CSocket> owner)
{
    auto& m = Module();
    UniqueGlobal block = UniqueGlobal::Allocate(kLookupBlockSize);
    if (!block)
        return nullptr;
    void* const buffer = Api().GlobalLock(block.get());
    if (buffer == nullptr)
        return nullptr;
    Api().GlobalUnlock(block.get()); // fixed: the address stays valid

    if (!m.lookupRegistry)
    {
        m.lookupRegistry.emplace();
        m.lookupBuffers.emplace();
    }
    const CSocket* const ownerKey = owner.lock().get();
    // An earlier block of the same object stays with its own lookup, which
    // frees it when it completes.
    (*m.lookupBuffers)[ownerKey] = block.get();

    const std::string name(hostName);
    const HANDLE task = Api().WSAAsyncGetHostByName(m.messageWindow.get(), m.resolveMessage, name.c_str(),
                                                    static_cast<char*>(buffer), kLookupBlockSize);
    if (task == nullptr)
    {
        const int error = Api().WSAGetLastError();
        m.lookupBuffers->erase(ownerKey);
        block.reset();
        DiscardLookupMapsWhenIdle();
        ReleaseIdleWindow();
        SetWinsockErrorRecord(error, "ResolveHost");
        return nullptr;
    }
    m.lookupRegistry->insert_or_assign(task, Lookup{std::move(owner), ownerKey, std::move(block)});
    return task;
}

void MSocketSupport::WithdrawLookups(const CSocket* owner) noexcept
{
    auto& m = Module();
    if (m.lookupBuffers)
        m.lookupBuffers->erase(owner);
    if (m.lookupRegistry)
    {
        for (auto& [task, lookup] : *m.lookupRegistry)
        {
            if (lookup.ownerKey == owner && lookup.phase == Lookup::Phase::Pending)
            {
                // The block stays until the lookup completes: Winsock may
                // still be writing to it.
                MoveLookup(lookup, Lookup::Phase::Withdrawn);
                lookup.owner.reset();
            }
        }
    }
}

std::string MSocketSupport::StringFromPointer(const char* address)
{
    if (address == nullptr)
        return {};
    return std::string(address, static_cast<std::size_t>(lstrlenA(address)));
}

std::int16_t MSocketSupport::UnsignedToInteger(std::int32_t value)
{
    if (value < 0 || value > 65535)
        throw SocketError(SocketErrors::Overflow, "MSocketSupport.UnsignedToInteger", SocketErrors::OverflowText);
    return static_cast<std::int16_t>(value > 32767 ? value - 65536 : value);
}

std::int32_t MSocketSupport::IntegerToUnsigned(std::int16_t value) noexcept
{
    return value < 0 ? value + 65536 : value;
}

std::int32_t MSocketSupport::LoWord(std::uint32_t value) noexcept
{
    return static_cast<std::int32_t>(value & 0xFFFFu);
}

std::int32_t MSocketSupport::HiWord(std::uint32_t value) noexcept
{
    return static_cast<std::int32_t>(value >> 16);
}

HWND MSocketSupport::MessageWindow() noexcept
{
    return Module().messageWindow.get();
}

UINT MSocketSupport::WinsockMessage() noexcept
{
    return Module().messages[0];
}

bool MSocketSupport::IsWinsockMessage(UINT message) noexcept
{
    return PlaceOfMessage(message) < kMessagePool;
}

UINT MSocketSupport::ResolveMessage() noexcept
{
    return Module().resolveMessage;
}

std::string MSocketSupport::ExecutableBaseName()
{
    char path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string name(path, length);
    const auto folder = name.find_last_of("\\/:");
    if (folder != std::string::npos)
        name.erase(0, folder + 1);
    const auto extension = name.rfind('.');
    if (extension != std::string::npos)
        name.erase(extension);
    return name;
}

MSocketSupport::SupportState MSocketSupport::State() noexcept
{
    const auto& m = Module();
    SupportState state;
    state.winsockStarted = m.winsock != WinsockPhase::Stopped;
    state.maxUdpDatagram = m.maxUdpDatagram;
    state.socketRegistryPresent = m.registered > 0;
    state.registeredSockets = m.registered;
    state.closingRegistrations = m.closing;
    state.lookupMapsPresent = m.lookupRegistry.has_value();
    state.pendingLookups = m.lookupRegistry ? m.lookupRegistry->size() : 0;
    state.lookupBufferEntries = m.lookupBuffers ? m.lookupBuffers->size() : 0;
    const auto& counters = SocketCounters();
    state.outstandingBlocks = static_cast<std::size_t>(counters.blocksAllocated - counters.blocksFreed);
    state.messageWindow = m.messageWindow.get();
    return state;
}
} // namespace socket_layer::detail
