// CSocket, the object core: construction and end, the receiver, the
// object's socket, its properties and its byte buffers.
#include "CSocketDetail.h"

#include <cstring>

namespace socket_layer::detail
{
namespace
{
constexpr std::int32_t kFallbackReceiveSize = 65536;
// The largest UDP datagram over IPv4: 65535 less the IP and UDP headers. A
// receive into less fails with WSAEMSGSIZE and loses the datagram, and the
// iMaxUdpDg that Winsock reports at its start is less (65467 under Wine).
constexpr std::int32_t kLargestDatagram = 65507;
} // namespace

char* SocketObject::ByteQueue::Reserve(std::size_t count)
{
    if (m_Capacity - m_End >= count)
        return m_Storage.get() + m_End;
    const std::size_t waiting = Size();
    if (m_Capacity - waiting >= count)
    {
        // The taken bytes make the room: what still waits moves to the front.
        std::memmove(m_Storage.get(), m_Storage.get() + m_Start, waiting);
    }
    else
    {
        const std::size_t capacity = std::max(waiting + count, m_Capacity + m_Capacity / 2);
        auto storage = std::make_unique_for_overwrite<char[]>(capacity);
        if (waiting > 0)
            std::memcpy(storage.get(), m_Storage.get() + m_Start, waiting);
        m_Storage = std::move(storage);
        m_Capacity = capacity;
    }
    m_Start = 0;
    m_End = waiting;
    return m_Storage.get() + m_End;
}

void SocketObject::ByteQueue::Append(const char* data, std::size_t count)
{
    if (count == 0)
        return;
    std::memcpy(Reserve(count), data, count);
    m_End += count;
}

void SocketObject::ByteQueue::Assign(const char* data, std::size_t count)
{
    Clear();
    Append(data, count);
}

void SocketObject::ByteQueue::DropFront(std::size_t count) noexcept
{
    m_Start += std::min(count, Size());
    if (m_Start == m_End)
        Clear();
}

const std::string& SocketObject::HostName::Read() const
{
    if (m_Phase == Phase::Given)
        return m_Given;
    if (m_Lookup == Lookup::Due)
    {
        std::optional<std::string> name = NameOfAddress(m_Address);
        m_Lookup = name ? Lookup::Found : Lookup::NotFound;
        m_FoundName = name ? std::move(*name) : DottedText(m_Address);
    }
    return m_FoundName;
}

void SocketObject::HostName::Give(std::string name)
{
    m_Given = std::move(name);
    m_Phase = Phase::Given;
}

void SocketObject::HostName::FromAddress(in_addr address) noexcept
{
    // A name that was not found may be found now (a resolver that was out
    // of reach): a new connection or datagram looks it up again.
    if (address.s_addr != m_Address.s_addr || m_Lookup == Lookup::NotFound)
    {
        m_Address = address;
        m_Lookup = Lookup::Due;
    }
    m_Phase = Phase::FromAddress;
}

namespace
{
// A socket whose close failed at the end of its object: its registration ends
// (notifications off), and the close is tried once more.
void EndSocketAnyway(SOCKET socket, std::uint64_t registration) noexcept
{
    try
    {
        if (MSocketSupport::IsCurrent(socket, registration))
            MSocketSupport::UnregisterSocket(socket);
    }
    catch (...)
    {
    }
    UniqueSocket leftover(socket);
}
} // namespace

SocketObject::SocketObject(CSocket& self) : m_Module(MSocketSupport::Hold()), m_Self(self)
{
    m_SocketHandle = INVALID_SOCKET;
    m_MaxDatagramSize = MSocketSupport::InitWinsockService();
}

SocketObject::~SocketObject()
{
    MSocketSupport::WithdrawLookups(&m_Self);
    if (m_SocketHandle != INVALID_SOCKET)
    {
        try
        {
            DestroySocket();
        }
        catch (...)
        {
            // The object ends all the same; neither its socket nor its
            // registration may outlive it.
            EndSocketAnyway(m_SocketHandle, m_Registration);
            m_SocketHandle = INVALID_SOCKET;
        }
    }
    // Sockets that vbSocket handed to the owner are the owner's: their
    // entries go with the object, the sockets stay. Only the handle tells
    // them, and the owner may have closed one and got its handle back for a
    // socket of its own.
    for (const auto& [handed, registration] : m_HandedOutSockets)
        MSocketSupport::ForgetHandedOutSocket(handed, registration);
    MSocketSupport::CleanupWinsock();
}

void SocketObject::Events(CSocketEvents* receiver) noexcept
{
    m_Receiver = receiver;
    m_WeakReceiver.reset();
    m_UseWeakReceiver = false;
}

void SocketObject::Events(std::weak_ptr<CSocketEvents> receiver) noexcept
{
    m_Receiver = nullptr;
    m_WeakReceiver = std::move(receiver);
    m_UseWeakReceiver = true;
}

SocketObject::EventScope::EventScope(SocketObject& socket) noexcept : m_Socket(socket), m_Outer(socket.m_EventScope)
{
    m_Socket.m_EventScope = this;
    ++m_Socket.m_EventScopes;
}

SocketObject::EventScope::~EventScope()
{
    --m_Socket.m_EventScopes;
    m_Socket.m_EventScope = m_Outer;
}

std::shared_ptr<CSocketEvents> SocketObject::ReceiverForEvent(bool closing) const noexcept
{
    if (m_EventScope != nullptr)
    {
        if (m_EventScope->handlerFailed && !closing)
            return nullptr;
        // Only the deliveries under way hold the object: the owner has let
        // go, and with it, perhaps, the receiver.
        if (weak_from_this().use_count() <= m_EventScopes)
            return nullptr;
    }
    return LockReceiver();
}

std::shared_ptr<CSocketEvents> SocketObject::LockReceiver() const noexcept
{
    if (m_UseWeakReceiver)
        return m_WeakReceiver.lock();
    // Not owned: an empty control block that only carries the pointer.
    return std::shared_ptr<CSocketEvents>(std::shared_ptr<void>(), m_Receiver);
}

// ---- socket lifetime ------------------------------------------------------

SOCKET SocketObject::vbSocket() noexcept
{
    std::uint64_t registration = 0;
    const SOCKET made = MakeSocket(true, registration);
    if (made != INVALID_SOCKET)
    {
        std::erase_if(m_HandedOutSockets,
                      [](const HandedOut& h) { return !MSocketSupport::IsCurrent(h.socket, h.registration); });
        try
        {
            m_HandedOutSockets.push_back({made, registration});
        }
        catch (...)
        {
        }
    }
    return made;
}

SOCKET SocketObject::MakeSocket(bool handedOut, std::uint64_t& registration) noexcept
{
    registration = 0;
    const bool udp = m_Protocol == ProtocolUdp;
    UniqueSocket created(Api().socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, udp ? IPPROTO_UDP : IPPROTO_TCP));
    if (!created)
        return INVALID_SOCKET;
    ++MutableSocketCounters().socketsOpened;
    ForgetAcceptedRequest(created.get()); // its handle was closed, if a request had it
    GiveReceiveBuffer(created.get());     // refused: the system's size stays
    registration = MSocketSupport::RegisterSocket(created.get(), weak_from_this(), handedOut);
    if (registration != 0)
        return created.release();
    MSocketSupport::ClearLastError();
    return INVALID_SOCKET;
}

bool SocketObject::EnsureSocket() noexcept
{
    if (m_SocketHandle != INVALID_SOCKET)
        return true;
    m_SocketHandle = MakeSocket(false, m_Registration);
    if (m_SocketHandle == INVALID_SOCKET)
        return false;
    ForgetUnsentData();
    ReadBufferSizes();
    return true;
}

// Bytes still waiting from an earlier socket belong to a connection that is
// gone: they must not go to the next peer, nor end in its OnSendComplete.
void SocketObject::ForgetUnsentData() noexcept
{
    m_SendBuffer.Clear();
    m_SendInProgress = false;
}

// The lookup under way is no longer wanted. A datagram that waited for it had
// that host alone to go to: it is dropped, not sent to whatever target
// comes next.
void SocketObject::AbandonLookup() noexcept
{
    if (m_Lookup && m_Lookup->then == PendingLookup::Then::Send)
        ForgetUnsentData();
    m_Lookup.reset();
}

bool SocketObject::GiveReceiveBuffer(SOCKET socket) const noexcept
{
    if (m_SocketReceiveBuffer <= 0)
        return true;
    return Api().setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&m_SocketReceiveBuffer),
                            sizeof m_SocketReceiveBuffer) != SOCKET_ERROR;
}

// known: what SO_RCVBUF of the socket reads, when that is known without
// asking (0: ask).
void SocketObject::ReadBufferSizes(std::int32_t known) noexcept
{
    m_ReceiveSizeRead = false;
    if (m_Protocol != ProtocolTcp)
    {
        m_RecvBufferSize = std::max(m_MaxDatagramSize, kLargestDatagram);
        return;
    }
    int size = known;
    int length = sizeof size;
    if (size <= 0 && Api().getsockopt(m_SocketHandle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), &length) ==
                         SOCKET_ERROR)
        size = 0;
    m_ReceiveSizeRead = size > 0;
    m_RecvBufferSize = size > 0 ? size : kFallbackReceiveSize;
}

void SocketObject::DestroySocket()
{
    m_RecvBuffer.Clear();
    if (m_SocketHandle == INVALID_SOCKET)
        return;
    AbandonLookup(); // nothing waits for a lookup of a lost socket
    if (MSocketSupport::IsCurrent(m_SocketHandle, m_Registration))
    {
        // When the close fails, the socket stays ours and registered to us.
        const int error = MSocketSupport::CloseRegisteredSocket(m_SocketHandle, m_Registration);
        if (error != 0)
            throw WinsockError(error, "CSocket.DestroySocket");
        m_Registration = 0;
    }
    else
    {
        // A socket whose registration has gone already (its window ended with
        // its thread, or Accept could not register it).
        m_Registration = 0;
        UniqueSocket socket(m_SocketHandle);
        if (!socket.reset())
        {
            socket.release(); // still ours: the handle stays in m_SocketHandle
            throw WinsockError(LastWinsockError(), "CSocket.DestroySocket");
        }
    }
    m_CloseStep = CloseStep::None;
    m_SocketHandle = INVALID_SOCKET;
    m_Bound = false;
    m_BroadcastEnabled = false;
}

// ---- properties -----------------------------------------------------------

void SocketObject::Protocol(SocketProtocol NewValue) noexcept
{
    if (m_SocketHandle != INVALID_SOCKET)
        return;
    if (NewValue != ProtocolTcp && NewValue != ProtocolUdp)
        return;
    m_Protocol = NewValue;
}

void SocketObject::ReceiveBufferSize(std::int32_t NewValue)
{
    const std::int32_t old = m_SocketReceiveBuffer;
    m_SocketReceiveBuffer = NewValue;
    if (m_SocketHandle == INVALID_SOCKET)
        return;
    if (!GiveReceiveBuffer(m_SocketHandle))
    {
        const std::int32_t error = LastWinsockError();
        m_SocketReceiveBuffer = old;
        throw WinsockError(error, "CSocket.ReceiveBufferSize");
    }
    ReadBufferSizes(); // receives follow the new size
}

void SocketObject::RemoteHost(const std::string& NewValue)
{
    MSocketSupport::RequireOwnThread("CSocket.RemoteHost");
    // A new target makes a lookup still under way stale. The name it is
    // compared with may be one still to be looked up (the sender of a
    // datagram): only a pending lookup makes that worth a reverse lookup.
    if (m_Lookup && NewValue != RemoteHost())
        AbandonLookup();
    m_RemoteHost.Give(NewValue);
    if (NewValue.empty())
        return;
    if (inet_addr(NewValue.c_str()) == INADDR_NONE)
        return; // a host name
    m_RemoteHostIP = NewValue;
    if (m_Protocol != ProtocolUdp)
        return;
    if (!EnsureSocket())
        return;
    const bool broadcast = NewValue.ends_with(".255");
    if (broadcast == m_BroadcastEnabled)
        return;
    const int value = broadcast ? 1 : 0;
    if (Api().setsockopt(m_SocketHandle, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&value),
                         sizeof value) == SOCKET_ERROR)
        throw WinsockError(LastWinsockError(), "CSocket.RemoteHost");
    m_BroadcastEnabled = broadcast;
}
} // namespace socket_layer::detail

namespace socket_layer::detail
{
StateRow StateOf(const CSocket& socket) noexcept
{
    const SocketObject& object = Delivery::Of(socket);
    return {object.m_State, object.m_CloseStep, object.m_SendInProgress};
}
} // namespace socket_layer::detail

// ---- CSocket: each call goes to the object's record ----------------------

namespace socket_layer
{
std::shared_ptr<CSocket> CSocket::Create()
{
    return std::make_shared<CSocket>(Passkey{});
}

CSocket::CSocket(Passkey) : m_Object(std::make_unique<detail::SocketObject>(*this)) {}

CSocket::~CSocket() = default;

void CSocket::Events(CSocketEvents* receiver) noexcept
{
    m_Object->Events(receiver);
}

void CSocket::Events(std::weak_ptr<CSocketEvents> receiver) noexcept
{
    m_Object->Events(std::move(receiver));
}

void CSocket::SendData(std::string_view bytes)
{
    m_Object->SendData(bytes);
}

void CSocket::SendData(std::span<const std::byte> bytes)
{
    m_Object->SendData(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void CSocket::SendData(const TaggedValue& varData)
{
    m_Object->SendData(varData);
}

void CSocket::PeekData(TaggedValue& varData, const TaggedValue& varType, const TaggedValue& maxLen)
{
    m_Object->PeekData(varData, varType, maxLen);
}

void CSocket::Listen()
{
    m_Object->Listen();
}

void CSocket::GetData(TaggedValue& varData, const TaggedValue& varType, const TaggedValue& maxLen)
{
    m_Object->GetData(varData, varType, maxLen);
}

std::size_t CSocket::GetData(std::string& buffer, ByteLimit maxLen)
{
    return m_Object->GetData(buffer, maxLen.Bytes());
}

std::size_t CSocket::GetData(std::span<char> buffer) noexcept
{
    return m_Object->GetData(buffer);
}

void CSocket::Connect(const TaggedValue& strRemoteHost, const TaggedValue& lngRemotePort)
{
    m_Object->Connect(strRemoteHost, lngRemotePort);
}

void CSocket::CloseSocket() noexcept
{
    m_Object->CloseSocket();
}

void CSocket::Bind(std::int32_t lngLocalPort, const std::string& strLocalIP)
{
    m_Object->Bind(lngLocalPort, strLocalIP);
}

void CSocket::Accept(SOCKET requestID)
{
    m_Object->Accept(requestID);
}

SocketState CSocket::State() const noexcept
{
    return m_Object->State();
}

SOCKET CSocket::SocketHandle() const noexcept
{
    return m_Object->SocketHandle();
}

std::int32_t CSocket::RemotePort() const noexcept
{
    return m_Object->RemotePort();
}

void CSocket::RemotePort(std::int32_t NewValue) noexcept
{
    m_Object->RemotePort(NewValue);
}

const std::string& CSocket::RemoteHostIP() const noexcept
{
    return m_Object->RemoteHostIP();
}

const std::string& CSocket::RemoteHost() const
{
    return m_Object->RemoteHost();
}

void CSocket::RemoteHost(const std::string& NewValue)
{
    m_Object->RemoteHost(NewValue);
}

SocketProtocol CSocket::Protocol() const noexcept
{
    return m_Object->Protocol();
}

void CSocket::Protocol(SocketProtocol NewValue) noexcept
{
    m_Object->Protocol(NewValue);
}

std::int32_t CSocket::LocalPort() const noexcept
{
    return m_Object->LocalPort();
}

void CSocket::LocalPort(std::int32_t NewValue) noexcept
{
    m_Object->LocalPort(NewValue);
}

const std::string& CSocket::LocalIP() const noexcept
{
    return m_Object->LocalIP();
}

const std::string& CSocket::LocalHostName() const
{
    return m_Object->LocalHostName();
}

std::int32_t CSocket::BytesReceived() const noexcept
{
    return m_Object->BytesReceived();
}

std::int32_t CSocket::ReceiveBufferSize() const noexcept
{
    return m_Object->ReceiveBufferSize();
}

void CSocket::ReceiveBufferSize(std::int32_t NewValue)
{
    m_Object->ReceiveBufferSize(NewValue);
}

std::int32_t CSocket::ListenBacklog() const noexcept
{
    return m_Object->ListenBacklog();
}

void CSocket::ListenBacklog(std::int32_t NewValue) noexcept
{
    m_Object->ListenBacklog(NewValue);
}

SOCKET CSocket::vbSocket() noexcept
{
    return m_Object->vbSocket();
}
} // namespace socket_layer
