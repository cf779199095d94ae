// The support module keeps one record per registration of a socket. Winsock
// notifications carry only the socket's handle, and Winsock hands out the
// handle of a closed socket again at once, so a record says which
// registration a notification belongs to by its place in the queue:
//
//   registered  From RegisterSocket. The socket is selected onto the window
//               (WSAAsyncSelect), and the notifications for its handle are
//               its own, as are the FD_WRITEs posted for it. While an earlier
//               registration of the same handle still owes its fence, the
//               socket is made non-blocking but silent (WSAAsyncSelect with no
//               events), and it is selected only once nothing of that one can
//               be waiting any more: a full queue costs a delay, not an event.
//   closing     From the end of the registration: closesocket (or
//               WSAAsyncSelect without events when the socket stays open)
//               ends its notifications, and a fence posted behind them marks
//               where they end; no WSAAsyncSelect is needed before a close.
//               What comes for the handle before the fence is dropped; the
//               fence retires the record. A fence that the full queue refuses
//               is owed: the retry timer retires the record, since a WM_TIMER
//               comes only when no posted message waits.
//   retired     The record is gone. A registration that was never selected
//               left nothing in the queue and retires at once.
//
// The records of one handle form a line, oldest first: closing ones whose
// fences are on their way, at most one closing one whose fence is owed, and
// at most one registered one, the current registration. A notification
// belongs to the first record of its line. Each record has a generation
// number (RegistrationId), so what is owed for it (an FD_WRITE) and what its
// object keeps (its own socket, those handed out by vbSocket) name this
// registration and no other one with the same handle. Destroying the window
// discards its queue, and with it every closing record.
#include "MSocketSupport.h"

#include "CSocket.h"
#include "SocketError.h"
#include "SocketObject.h"
#include "SocketResources.h"

#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace socket_layer::detail
{
// The two entry points of CSocket that only this module calls.
class Delivery
{
public:
    static void SocketEvent(CSocket& socket, MSocketSupport::RegistrationId registration, std::int32_t eventCode,
                            std::int32_t errorCode)
    {
        socket.m_Object->Notification(registration, eventCode, errorCode);
    }

    static void HostEvent(CSocket& socket, HANDLE taskHandle, std::uint32_t address, const std::string& hostName,
                          std::int32_t errorCode)
    {
        socket.m_Object->PostGetHostEvent(taskHandle, address, hostName, errorCode);
    }
};

namespace
{
using MSocketSupport::RegistrationId;

constexpr long kEventMask = FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE; // 0x3B
constexpr int kLookupBlockSize = 1024;

// Posted behind the notifications of a registration that ends. No network
// event uses this bit.
constexpr LPARAM kFence = 0x8000;

// What a full queue refused is carried out at this timer.
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryInterval = 10; // ms

struct Registration
{
    enum class Phase
    {
        Registered,
        Closing,
    };

    RegistrationId id = 0;
    std::weak_ptr<CSocket> owner;
    bool handedOut = false;
    Phase phase = Phase::Registered;
    bool selected = false;    // registered: its notifications come
    bool fencePosted = false; // closing: its fence is in the queue, else owed
    bool writeOwed = false;   // registered: an FD_WRITE for it could not be posted
};

using Line = std::deque<Registration>;

// One pending lookup: who asked, and the block its result is written to.
struct Lookup
{
    std::weak_ptr<CSocket> owner;
    const CSocket* ownerKey = nullptr; // nullptr once the owner has withdrawn
    UniqueGlobal block;
};

struct ModuleState
{
    bool winsockStarted = false;
    std::int32_t maxUdpDatagram = 0;
    UINT resolveMessage = 0;
    UINT winsockMessage = 0;
    // Members end in reverse order: the procedure is put back before the
    // window goes, also when the process ends with the window still there.
    UniqueWindow messageWindow;
    WindowProcedureReplacement windowProcedure;
    DWORD windowThread = 0; // the thread that made the window

    std::map<SOCKET, Line> lines; // the records of each handle
    std::size_t registered = 0;   // records in the registered phase
    RegistrationId lastId = 0;

    std::optional<std::map<HANDLE, Lookup>> lookupRegistry;
    std::optional<std::map<const CSocket*, HGLOBAL>> lookupBuffers;
    // Blocks of lookups whose window went with its thread: Winsock may still
    // write to them until it ends.
    std::vector<UniqueGlobal> abandonedBlocks;

    // Socket objects that have started Winsock and not yet ended: Winsock
    // stays started while any of them lives.
    long winsockUsers = 0;

    // The last object ended while a lookup was pending; Winsock ends when
    // the last lookup has completed.
    bool cleanupDeferred = false;

    bool retryTimerSet = false;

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

bool DestroyWinsockMessageWindow()
{
    auto& m = Module();
    m.windowProcedure.Restore();
    m.messageWindow.reset();
    // Its queue went with it, and with the queue every closing record and
    // the timer.
    for (auto line = m.lines.begin(); line != m.lines.end();)
    {
        std::erase_if(line->second, [](const Registration& r) { return r.phase == Registration::Phase::Closing; });
        line = line->second.empty() ? m.lines.erase(line) : std::next(line);
    }
    m.retryTimerSet = false;
    return true;
}

// Ends Winsock once no object, socket or lookup needs it any more.
void EndWinsockWhenUnused()
{
    auto& m = Module();
    if (m.winsockUsers > 0 || m.registered > 0 || !m.winsockStarted)
        return;
    if (m.lookupRegistry)
    {
        m.cleanupDeferred = true;
        return;
    }
    Api().WSACleanup();
    ++MutableSocketCounters().winsockCleanups;
    m.winsockStarted = false;
    m.abandonedBlocks.clear(); // no lookup of the ended Winsock writes any more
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
    if (m.cleanupDeferred)
    {
        m.cleanupDeferred = false;
        EndWinsockWhenUnused();
    }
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
    m.lines.clear();
    m.registered = 0;
    m.retryTimerSet = false;
    if (m.lookupRegistry)
    {
        for (auto& [task, lookup] : *m.lookupRegistry)
            m.abandonedBlocks.push_back(std::move(lookup.block));
        m.lookupRegistry.reset();
        m.lookupBuffers.reset();
    }
    if (m.cleanupDeferred)
    {
        m.cleanupDeferred = false;
        EndWinsockWhenUnused();
    }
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

void SetRetryTimer()
{
    auto& m = Module();
    if (!m.retryTimerSet && m.messageWindow)
        m.retryTimerSet = Api().SetTimer(m.messageWindow.get(), kRetryTimer, kRetryInterval, nullptr) != 0;
}

Registration* CurrentRegistration(SOCKET socketHandle) noexcept
{
    auto& m = Module();
    const auto line = m.lines.find(socketHandle);
    if (line == m.lines.end() || line->second.empty() || line->second.back().phase != Registration::Phase::Registered)
        return nullptr;
    return &line->second.back();
}

bool PostFence(SOCKET socketHandle)
{
    auto& m = Module();
    return Api().PostMessageA(m.messageWindow.get(), m.winsockMessage, socketHandle, kFence) != FALSE;
}

// The current registration of a handle ends; its notifications have been
// stopped (or its socket closed) already.
void EndRegistration(SOCKET socketHandle)
{
    auto& m = Module();
    Line& line = m.lines[socketHandle];
    Registration& ending = line.back();
    --m.registered;
    if (!ending.selected)
    {
        line.pop_back(); // nothing of it can be in the queue
    }
    else
    {
        ending.phase = Registration::Phase::Closing;
        ending.writeOwed = false;
        ending.fencePosted = PostFence(socketHandle);
        if (!ending.fencePosted)
            SetRetryTimer();
    }
    if (line.empty())
        m.lines.erase(socketHandle);
}

// Posts a fence that the queue refused before, for the last closing record
// of a line; true when none is owed any more.
bool PostOwedFence(SOCKET socketHandle, Line& line)
{
    for (auto& record : line)
    {
        if (record.phase == Registration::Phase::Closing && !record.fencePosted)
        {
            record.fencePosted = PostFence(socketHandle);
            return record.fencePosted;
        }
    }
    return true;
}

void DeliverSocketEvent(WPARAM wParam, LPARAM lParam)
{
    auto& m = Module();
    const auto socketHandle = static_cast<SOCKET>(wParam);
    const auto found = m.lines.find(socketHandle);
    if (found == m.lines.end())
        return;
    Line& line = found->second;
    if (line.empty())
        return;
    Registration& first = line.front();
    if (lParam == kFence)
    {
        if (first.phase == Registration::Phase::Closing && first.fencePosted)
            line.pop_front();
        if (line.empty())
            m.lines.erase(found);
        return;
    }
    if (first.phase != Registration::Phase::Registered || !first.selected)
        return; // queued before its socket went
    // Owning while it delivers: the owner may let go of it inside a handler.
    const std::shared_ptr<CSocket> socket = first.owner.lock();
    if (!socket)
        return;
    const RegistrationId id = first.id;
    const auto value = static_cast<std::uint32_t>(lParam);
    Delivery::SocketEvent(*socket, id, MSocketSupport::LoWord(value), MSocketSupport::HiWord(value));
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
    if (m.lookupBuffers && lookup.ownerKey != nullptr)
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
    const std::shared_ptr<CSocket> socket = lookup.ownerKey != nullptr ? lookup.owner.lock() : nullptr;
    if (socket)
    {
        // A failure names its lookup too, so that the object can tell
        // whether it still waits for it.
        if (errorCode != 0)
            Delivery::HostEvent(*socket, task, 0, std::string(), errorCode);
        else
            Delivery::HostEvent(*socket, task, address, hostName, 0);
    }
}

// The retry timer: no posted message waits, so nothing of a closing record is
// left in the queue. Those whose fence was refused retire (one whose fence is
// on its way still waits for it), the registrations that waited for them are
// selected, and the owed FD_WRITEs are delivered.
void RetryWhatCouldNotBePosted()
{
    auto& m = Module();
    if (m.retryTimerSet)
    {
        Api().KillTimer(m.messageWindow.get(), kRetryTimer);
        m.retryTimerSet = false;
    }
    struct Owed
    {
        SOCKET socketHandle;
        RegistrationId id;
        std::weak_ptr<CSocket> owner;
    };
    std::vector<Owed> owed;
    for (auto line = m.lines.begin(); line != m.lines.end();)
    {
        std::erase_if(line->second,
                      [](const Registration& r) { return r.phase == Registration::Phase::Closing && !r.fencePosted; });
        if (line->second.empty())
        {
            line = m.lines.erase(line);
            continue;
        }
        Registration& current = line->second.back();
        if (!current.selected)
        {
            current.selected =
                Api().WSAAsyncSelect(line->first, m.messageWindow.get(), m.winsockMessage, kEventMask) != SOCKET_ERROR;
        }
        if (current.writeOwed)
        {
            current.writeOwed = false;
            owed.push_back({line->first, current.id, current.owner});
        }
        ++line;
    }
    for (const auto& [socketHandle, id, owner] : owed)
    {
        const std::shared_ptr<CSocket> socket = owner.lock();
        if (!socket)
            continue;
        try
        {
            Delivery::SocketEvent(*socket, id, FD_WRITE, 0);
        }
        catch (...)
        {
            // Ends there, as a posted one would; the others are still owed.
        }
    }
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
    const bool isWinsock = message != 0 && message == m.winsockMessage;
    const bool isResolve = message != 0 && message == m.resolveMessage;
    if (!isWinsock && !isResolve)
        return Api().CallWindowProcA(m.windowProcedure.Previous(), window, message, wParam, lParam);
    // What fails while a notification is handled ends here, unreported: no
    // exception may cross the window procedure.
    try
    {
        if (isWinsock)
            DeliverSocketEvent(wParam, lParam);
        else
            DeliverLookupResult(wParam, lParam);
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
    if (m.winsockStarted)
    {
        m.cleanupDeferred = false; // a new object ends it itself
        ++m.winsockUsers;
        return m.maxUdpDatagram;
    }
    WSADATA data{};
    const int result = Api().WSAStartup(MAKEWORD(1, 1), &data);
    if (result != 0)
        throw SocketError(result, "MSocketSupport.InitWinsockService", GetStartupErrorDescription(result));
    ++MutableSocketCounters().winsockStarts;
    m.winsockStarted = true;
    ++m.winsockUsers;
    m.maxUdpDatagram = IntegerToUnsigned(static_cast<std::int16_t>(data.iMaxUdpDg));

    // The names stay registered for the life of the process: once is enough.
    if (m.resolveMessage == 0 || m.winsockMessage == 0)
    {
        const std::string name = ExecutableBaseName();
        m.resolveMessage = Api().RegisterWindowMessageA((name + ".ResolveMessage").c_str());
        m.winsockMessage = Api().RegisterWindowMessageA((name + ".WinsockMessage").c_str());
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

MSocketSupport::RegistrationId MSocketSupport::RegisterSocket(SOCKET socketHandle, std::weak_ptr<CSocket> owner,
                                                              bool handedOut)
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
    if (const Registration* current = CurrentRegistration(socketHandle))
    {
        if (!current->handedOut)
        {
            SetWinsockErrorRecord(WSAEINVAL, "RegisterSocket");
            return 0;
        }
        // Winsock hands out the handle again: the owner has closed the socket
        // that was handed out under it.
        EndRegistration(socketHandle);
    }
    Line& line = m.lines[socketHandle];
    // Selected only once nothing of an earlier registration can come for it.
    const bool select = PostOwedFence(socketHandle, line);
    Registration record;
    record.id = ++m.lastId;
    record.owner = std::move(owner);
    record.handedOut = handedOut;
    record.selected = select;
    const RegistrationId id = record.id;
    line.push_back(std::move(record));
    ++m.registered;
    if (Api().WSAAsyncSelect(socketHandle, m.messageWindow.get(), select ? m.winsockMessage : 0,
                             select ? kEventMask : 0) == SOCKET_ERROR)
    {
        const int error = Api().WSAGetLastError();
        // No entry may stay behind for a socket whose object does not know
        // that it is registered.
        line.pop_back();
        --m.registered;
        if (line.empty())
            m.lines.erase(socketHandle);
        ReleaseIdleWindow();
        SetWinsockErrorRecord(error, "RegisterSocket");
        return 0;
    }
    if (!select)
        SetRetryTimer();
    return id;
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
    if (current == nullptr || !current->handedOut || current->id != registration)
        return;
    try
    {
        // No call on the socket: its handle may name another socket of the
        // owner's by now.
        EndRegistration(socketHandle);
        ReleaseIdleWindow();
    }
    catch (...)
    {
    }
}

void MSocketSupport::HandleGivenOut(SOCKET socketHandle)
{
    const Registration* current = CurrentRegistration(socketHandle);
    if (current == nullptr || !current->handedOut)
        return;
    EndRegistration(socketHandle);
    ReleaseIdleWindow();
}

void MSocketSupport::PostWriteNotification(SOCKET socketHandle, RegistrationId registration)
{
    auto& m = Module();
    Registration* current = CurrentRegistration(socketHandle);
    if (current == nullptr || current->id != registration)
        return;
    if (current->selected && Api().PostMessageA(m.messageWindow.get(), m.winsockMessage, socketHandle, FD_WRITE))
        return;
    current->writeOwed = true;
    SetRetryTimer();
}

bool MSocketSupport::IsRegistered(SOCKET socketHandle) noexcept
{
    return CurrentRegistration(socketHandle) != nullptr;
}

bool MSocketSupport::IsRegisteredTo(SOCKET socketHandle, const std::weak_ptr<const CSocket>& owner) noexcept
{
    const Registration* current = CurrentRegistration(socketHandle);
    if (current == nullptr)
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
            if (lookup.ownerKey == owner)
            {
                // The block stays until the lookup completes: Winsock may
                // still be writing to it.
                lookup.ownerKey = nullptr;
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
    return Module().winsockMessage;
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
    state.winsockStarted = m.winsockStarted;
    state.maxUdpDatagram = m.maxUdpDatagram;
    state.socketRegistryPresent = m.registered > 0;
    state.registeredSockets = m.registered;
    for (const auto& [socketHandle, line] : m.lines)
        for (const auto& record : line)
            state.closingRegistrations += record.phase == Registration::Phase::Closing ? 1 : 0;
    state.lookupMapsPresent = m.lookupRegistry.has_value();
    state.pendingLookups = m.lookupRegistry ? m.lookupRegistry->size() : 0;
    state.lookupBufferEntries = m.lookupBuffers ? m.lookupBuffers->size() : 0;
    const auto& counters = SocketCounters();
    state.outstandingBlocks = static_cast<std::size_t>(counters.blocksAllocated - counters.blocksFreed);
    state.messageWindow = m.messageWindow.get();
    return state;
}
} // namespace socket_layer::detail
