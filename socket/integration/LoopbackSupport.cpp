/*
 * Supplies what the loopback tests need at both ends of a connection and around it. Waiting goes
 * through PumpUntil, which dispatches this thread's messages, so handlers of Recorder and Listener
 * run while a test is pumping. Listener accepts each request into a Peer whose Recorder logs the
 * events, and the tests compare that log with what they expect. LayerLeakCheck copies the layer's
 * counters when it is constructed and compares them on demand, so it has to exist before the
 * sockets it is meant to account for.
 */
#include "LoopbackSupport.h"

#include <ws2tcpip.h>

#include <stdexcept>

namespace loopback
{
WinsockSession::WinsockSession()
{
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0)
        throw std::runtime_error("WSAStartup failed");
}

WinsockSession::~WinsockSession()
{
    ::WSACleanup();
}

bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        // Tested before a message is taken, so a condition that already holds returns true without
        // dispatching anything.
        if (condition())
            return true;
        MSG message;
        if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
        {
            TranslateMessage(&message);
            DispatchMessageW(&message);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        // The clock is read only once the queue is empty, so messages still waiting at the
        // deadline are dispatched first, and the condition gets one last test.
        if (now >= end)
            return condition();
        // The cast drops fractions: 0.4 ms left becomes 0, and the added 1 makes that a 1 ms wait
        // instead of a busy loop. The cap of 50 ms lets a condition that changes without a message
        // still be noticed. MWMO_INPUTAVAILABLE ends the wait for input that is already in the
        // queue.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left < 50 ? left + 1 : 50), QS_ALLINPUT,
                                    MWMO_INPUTAVAILABLE);
    }
}

void PumpFor(std::chrono::milliseconds time)
{
    PumpUntil([] { return false; }, time);
}

int BoundPort(SOCKET socket)
{
    sockaddr_in local{};
    int length = sizeof local;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

int UnusedTcpPort(const char* address)
{
    // The zeroed address asks for port 0, so Winsock picks a free one. The probe never listens,
    // and its port has to be read before closesocket ends the handle.
    const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(address);
    ::bind(probe, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    const int port = BoundPort(probe);
    ::closesocket(probe);
    return port;
}

std::string Hex(std::string_view bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const char c : bytes)
    {
        // Without the cast a char above 0x7F could be negative and index before the table. 0xE4
        // gives digits[14] and digits[4], so "E4".
        const auto byte = static_cast<unsigned char>(c);
        if (!text.empty())
            text += ' ';
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string Pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    std::uint32_t x = 0x12345678u;
    for (auto& byte : bytes)
    {
        // The top byte is used because the low byte of such a sequence modulo 2^32 repeats after
        // at most 256 steps. The fixed seed yields the same bytes on each call.
        x = x * 1664525u + 1013904223u;
        byte = static_cast<char>(x >> 24);
    }
    return bytes;
}

// ---- Recorder -------------------------------------------------------------

bool Recorder::Saw(std::string_view event) const
{
    // Matches by prefix: "Error" finds an error of any number, but "Connect" would also find
    // "ConnectionRequest".
    for (const auto& seen : events)
        if (seen.starts_with(event))
            return true;
    return false;
}

void Recorder::Add(CSocket& s, const std::string& event)
{
    events.push_back(event + " [state " + std::to_string(s.State()) +
                     (s.SocketHandle() == INVALID_SOCKET ? ", no socket]" : "]"));
    if (then)
        then(s, event);
}

void Recorder::OnClose(CSocket& s)
{
    Add(s, "Close");
}

void Recorder::OnConnect(CSocket& s)
{
    Add(s, "Connect");
}

void Recorder::OnConnectionRequest(CSocket& s, SOCKET requestID)
{
    requests.push_back(requestID);
    Add(s, "ConnectionRequest");
}

void Recorder::OnDataArrival(CSocket& s, std::int32_t bytesTotal)
{
    ++dataArrivals;
    lastBytesTotal = bytesTotal;
    // The data is taken before the callback runs, so a callback that wants to read the buffer
    // itself needs takeData set to false.
    if (takeData)
    {
        TaggedValue data;
        s.GetData(data);
        received += data.Text();
    }
    if (then)
        then(s, "DataArrival");
}

void Recorder::OnError(CSocket& s, std::int16_t number, std::string& description, std::int32_t scode,
                       const std::string& source, const std::string& helpFile, std::int32_t helpContext,
                       bool& cancelDisplay)
{
    std::string event = "Error " + std::to_string(number) + " " + description;
    if (!source.empty())
        event += " (" + source + ")";
    if (scode != 0 || !helpFile.empty() || helpContext != 0 || cancelDisplay)
        event += " with unexpected extras";
    Add(s, event);
}

void Recorder::OnSendComplete(CSocket& s)
{
    Add(s, "SendComplete");
}

void Recorder::OnSendProgress(CSocket& s, std::int32_t sent, std::int32_t remaining)
{
    ++sendProgress;
    bytesSent += sent;
    lastBytesRemaining = remaining;
    if (then)
        then(s, "SendProgress");
}

// ---- Listener -------------------------------------------------------------

Listener::Listener(const char* address) : m_Socket(CSocket::Create())
{
    m_Socket->Events(this);
    // Port 0 leaves the choice to Winsock, so the number can only be read back from the bound
    // socket.
    m_Socket->Bind(0, address);
    m_Socket->Listen();
    m_Port = BoundPort(m_Socket->SocketHandle());
}

void Listener::OnConnectionRequest(CSocket&, SOCKET requestID)
{
    Peer& peer = peers.emplace_back();
    peer.socket = CSocket::Create();
    // The recorder is attached before Accept, so no event of the new connection can precede it.
    peer.socket->Events(peer.events.get());
    peer.socket->Accept(requestID);
    if (onAccepted)
        onAccepted(peer);
}

// ---- leaks ----------------------------------------------------------------

namespace
{
BOOL CALLBACK CountNotificationWindow(HWND window, LPARAM count)
{
    char title[32] = {};
    GetWindowTextA(window, title, sizeof title);
    if (std::string_view(title) == "SOCKET_WINDOW")
        ++*reinterpret_cast<int*>(count);
    return TRUE;
}

void Expect(std::string& report, std::int64_t taken, std::int64_t given, const char* what)
{
    // With 5 taken and 3 given the report reads "2 sockets not given back; ". A negative number
    // means that more was given back than taken since the check began.
    if (taken != given)
        report += std::to_string(taken - given) + " " + what + " not given back; ";
}
} // namespace

int NotificationWindowsOfThisThread()
{
    int count = 0;
    EnumThreadWindows(GetCurrentThreadId(), &CountNotificationWindow, reinterpret_cast<LPARAM>(&count));
    return count;
}

LayerLeakCheck::LayerLeakCheck() : m_Start(SocketCounters()) {}

std::string LayerLeakCheck::NothingLeft() const
{
    // Counters are compared as differences from the start, while windows, registry, lookup maps
    // and the Winsock flag are read as they stand now.
    const auto& now = SocketCounters();
    std::string report;
    Expect(report, now.socketsOpened - m_Start.socketsOpened, now.socketsClosed - m_Start.socketsClosed, "sockets");
    Expect(report, now.blocksAllocated - m_Start.blocksAllocated, now.blocksFreed - m_Start.blocksFreed,
           "lookup blocks");
    Expect(report, now.windowsCreated - m_Start.windowsCreated, now.windowsDestroyed - m_Start.windowsDestroyed,
           "notification windows");
    Expect(report, now.winsockStarts - m_Start.winsockStarts, now.winsockCleanups - m_Start.winsockCleanups,
           "starts of Winsock");
    if (const int windows = NotificationWindowsOfThisThread(); windows != 0)
        report += std::to_string(windows) + " notification windows still exist; ";
    const auto state = MSocketSupport::State();
    if (state.socketRegistryPresent)
        report += std::to_string(state.registeredSockets) + " sockets still registered; ";
    if (state.lookupMapsPresent)
        report += std::to_string(state.pendingLookups) + " lookups still registered; ";
    if (state.winsockStarted)
        report += "Winsock still started; ";
    return report;
}
} // namespace loopback
