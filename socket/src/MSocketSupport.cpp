#include "MSocketSupport.h"

#include "CSocket.h"
#include "SocketError.h"
#include "SocketResources.h"

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

// The two entry points of CSocket that only this module calls.
class MSocketSupport::Delivery
{
public:
    static void SocketEvent(CSocket& socket, std::int32_t eventCode, std::int32_t errorCode)
    {
        socket.PostSocketEvent(eventCode, errorCode);
    }

    static void HostEvent(CSocket& socket, HANDLE taskHandle, std::uint32_t address, const std::string& hostName,
                          std::int32_t errorCode)
    {
        socket.PostGetHostEvent(taskHandle, address, hostName, errorCode);
    }
};

namespace
{
constexpr long kEventMask = FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE; // 0x3B
constexpr int kLookupBlockSize = 1024;

// Winsock hands out the handle of a closed socket again at once, so what is
// still queued for a socket that goes must not reach the next socket with
// its handle. Unregistering posts this fence behind it; until the fence comes
// through, every notification for the handle is dropped. (No network event
// uses this bit.)
constexpr LPARAM kFence = 0x8000;

// The queue holds a limited number of messages, so a post can fail. What
// could not be posted is carried out at this timer: its WM_TIMER comes only
// when no posted message is waiting, so everything queued before it has
// been handled by then.
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryInterval = 10; // ms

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

    std::optional<std::map<SOCKET, std::weak_ptr<CSocket>>> socketRegistry;
    std::optional<std::map<HANDLE, Lookup>> lookupRegistry;
    std::optional<std::map<const CSocket*, HGLOBAL>> lookupBuffers;

    // Socket objects that have started Winsock and not yet ended: Winsock
    // stays started while any of them lives.
    long winsockUsers = 0;

    // The last object ended while a lookup was pending; Winsock ends when
    // the last lookup has completed.
    bool cleanupDeferred = false;

    // Sockets unregistered while notifications for them may still be queued:
    // the handle and how many of its fences are still on their way.
    std::map<SOCKET, int> retiredSockets;

    // Sockets unregistered whose fence could not be posted: every
    // notification for the handle is dropped until the retry timer shows
    // that the queue has been worked through.
    std::set<SOCKET> unfencedSockets;

    // Self-addressed FD_WRITE notifications that could not be posted, with
    // the object they are for; delivered at the retry timer.
    std::vector<std::pair<SOCKET, std::weak_ptr<CSocket>>> owedWrites;
    bool retryTimerSet = false;
};

ModuleState& Module()
{
    // The table and the counters outlive the state, whose owners use them
    // when the process ends.
    static const bool platformFirst = (ActiveSocketPlatform(), MutableSocketCounters(), true);
    (void)platformFirst;
    static ModuleState state;
    return state;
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
    m.retiredSockets.clear(); // its queued messages went with it
    m.unfencedSockets.clear();
    m.owedWrites.clear();
    m.retryTimerSet = false; // and its timer
    return true;
}

// Ends Winsock once no object, socket or lookup needs it any more.
void EndWinsockWhenUnused()
{
    auto& m = Module();
    if (m.winsockUsers > 0 || m.socketRegistry || !m.winsockStarted)
        return;
    if (m.lookupRegistry)
    {
        m.cleanupDeferred = true;
        return;
    }
    Api().WSACleanup();
    ++MutableSocketCounters().winsockCleanups;
    m.winsockStarted = false;
}

// The window serves lookups too: it goes only when neither a socket nor a
// lookup needs it, and a cleanup asked for meanwhile is carried out then.
void ReleaseIdleWindow()
{
    auto& m = Module();
    if (m.socketRegistry || m.lookupRegistry)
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

void SetRetryTimer()
{
    auto& m = Module();
    if (!m.retryTimerSet && m.messageWindow)
        m.retryTimerSet = Api().SetTimer(m.messageWindow.get(), kRetryTimer, kRetryInterval, nullptr) != 0;
}

void DeliverSocketEvent(WPARAM wParam, LPARAM lParam)
{
    auto& m = Module();
    if (m.unfencedSockets.count(static_cast<SOCKET>(wParam)) != 0)
        return; // queued before its socket went, and no fence behind it
    if (const auto retired = m.retiredSockets.find(static_cast<SOCKET>(wParam)); retired != m.retiredSockets.end())
    {
        // Queued before its socket went: not for whoever has the handle now.
        if (lParam == kFence && --retired->second == 0)
            m.retiredSockets.erase(retired);
        return;
    }
    if (lParam == kFence)
        return;
    if (!m.socketRegistry)
        return;
    const auto entry = m.socketRegistry->find(static_cast<SOCKET>(wParam));
    if (entry == m.socketRegistry->end())
        return;
    // Owning while it delivers: the owner may let go of it inside a handler.
    const std::shared_ptr<CSocket> socket = entry->second.lock();
    if (!socket)
        return;
    const auto value = static_cast<std::uint32_t>(lParam);
    MSocketSupport::Delivery::SocketEvent(*socket, MSocketSupport::LoWord(value), MSocketSupport::HiWord(value));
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
            MSocketSupport::Delivery::HostEvent(*socket, task, 0, std::string(), errorCode);
        else
            MSocketSupport::Delivery::HostEvent(*socket, task, address, hostName, 0);
    }
}

// The retry timer: the queue has been worked through, so no notification of
// an unfenced socket is still waiting, and the owed FD_WRITE notifications
// are delivered now.
void RetryWhatCouldNotBePosted()
{
    auto& m = Module();
    m.unfencedSockets.clear();
    const auto owed = std::exchange(m.owedWrites, {});
    if (m.retryTimerSet)
    {
        Api().KillTimer(m.messageWindow.get(), kRetryTimer);
        m.retryTimerSet = false;
    }
    for (const auto& [socketHandle, owner] : owed)
    {
        // Still the same object's socket, and not ended meanwhile.
        if (!MSocketSupport::IsRegisteredTo(socketHandle, owner))
            continue;
        const std::shared_ptr<CSocket> socket = owner.lock();
        if (!socket)
            continue;
        try
        {
            MSocketSupport::Delivery::SocketEvent(*socket, FD_WRITE, 0);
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

std::int32_t MSocketSupport::InitWinsockService()
{
    auto& m = Module();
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

    const std::string name = ExecutableBaseName();
    m.resolveMessage = Api().RegisterWindowMessageA((name + ".ResolveMessage").c_str());
    m.winsockMessage = Api().RegisterWindowMessageA((name + ".WinsockMessage").c_str());
    return m.maxUdpDatagram;
}

void MSocketSupport::CleanupWinsock()
{
    auto& m = Module();
    if (m.winsockUsers > 0)
        --m.winsockUsers;
    EndWinsockWhenUnused();
}

bool MSocketSupport::RegisterSocket(SOCKET socketHandle, std::weak_ptr<CSocket> owner)
{
    auto& m = Module();
    if (!m.messageWindow && CreateWinsockMessageWindow() == nullptr)
    {
        SetLastErrorRecord(WSAEINTR, "RegisterSocket", "The operation was canceled.");
        return false;
    }
    if (m.unfencedSockets.count(socketHandle) != 0)
    {
        // Winsock has handed out the handle again while notifications for
        // its last socket may still wait: the fence goes in now, before any
        // of the new socket's, or the socket cannot be told from the old.
        if (!Api().PostMessageA(m.messageWindow.get(), m.winsockMessage, socketHandle, kFence))
        {
            SetWinsockErrorRecord(WSAENOBUFS, "RegisterSocket");
            return false;
        }
        m.unfencedSockets.erase(socketHandle);
        ++m.retiredSockets[socketHandle];
    }
    if (!m.socketRegistry)
        m.socketRegistry.emplace();
    if (!m.socketRegistry->emplace(socketHandle, std::move(owner)).second)
    {
        SetWinsockErrorRecord(WSAEINVAL, "RegisterSocket");
        return false;
    }
    if (Api().WSAAsyncSelect(socketHandle, m.messageWindow.get(), m.winsockMessage, kEventMask) == SOCKET_ERROR)
    {
        const int error = Api().WSAGetLastError();
        // No entry may stay behind for a socket whose object does not know
        // that it is registered.
        m.socketRegistry->erase(socketHandle);
        if (m.socketRegistry->empty())
        {
            m.socketRegistry.reset();
            ReleaseIdleWindow();
        }
        SetWinsockErrorRecord(error, "RegisterSocket");
        return false;
    }
    return true;
}

bool MSocketSupport::UnregisterSocket(SOCKET socketHandle)
{
    auto& m = Module();
    if (!m.socketRegistry || socketHandle == INVALID_SOCKET)
        return false;
    Api().WSAAsyncSelect(socketHandle, m.messageWindow.get(), 0, 0);
    if (m.messageWindow)
    {
        if (Api().PostMessageA(m.messageWindow.get(), m.winsockMessage, socketHandle, kFence))
        {
            ++m.retiredSockets[socketHandle];
        }
        else
        {
            m.unfencedSockets.insert(socketHandle);
            SetRetryTimer();
        }
    }
    if (m.socketRegistry->erase(socketHandle) == 0)
        throw SocketError(5, "MSocketSupport.UnregisterSocket", "Invalid procedure call or argument");
    if (m.socketRegistry->empty())
    {
        m.socketRegistry.reset();
        ReleaseIdleWindow();
    }
    return true;
}

void MSocketSupport::PostWriteNotification(SOCKET socketHandle)
{
    auto& m = Module();
    if (!m.messageWindow || !m.socketRegistry)
        return;
    if (Api().PostMessageA(m.messageWindow.get(), m.winsockMessage, socketHandle, FD_WRITE))
        return;
    const auto entry = m.socketRegistry->find(socketHandle);
    if (entry == m.socketRegistry->end())
        return;
    m.owedWrites.emplace_back(socketHandle, entry->second);
    SetRetryTimer();
}

bool MSocketSupport::IsRegistered(SOCKET socketHandle) noexcept
{
    const auto& m = Module();
    return m.socketRegistry && m.socketRegistry->count(socketHandle) != 0;
}

bool MSocketSupport::IsRegisteredTo(SOCKET socketHandle, const std::weak_ptr<const CSocket>& owner) noexcept
{
    const auto& m = Module();
    if (!m.socketRegistry)
        return false;
    const auto entry = m.socketRegistry->find(socketHandle);
    if (entry == m.socketRegistry->end())
        return false;
    // The same object, also while it is ending and can no longer be locked.
    const std::owner_less<> sameOwner;
    return !sameOwner(entry->second, owner) && !sameOwner(owner, entry->second);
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
    state.socketRegistryPresent = m.socketRegistry.has_value();
    state.registeredSockets = m.socketRegistry ? m.socketRegistry->size() : 0;
    state.lookupMapsPresent = m.lookupRegistry.has_value();
    state.pendingLookups = m.lookupRegistry ? m.lookupRegistry->size() : 0;
    state.lookupBufferEntries = m.lookupBuffers ? m.lookupBuffers->size() : 0;
    const auto& counters = SocketCounters();
    state.outstandingBlocks = static_cast<std::size_t>(counters.blocksAllocated - counters.blocksFreed);
    state.messageWindow = m.messageWindow.get();
    return state;
}
