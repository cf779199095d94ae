/*
 * Drives one TCP or UDP Winsock socket from window messages and reports the outcome to an event
 * receiver. Connect, Bind and Listen create the socket on demand through EnsureSocket, which
 * registers it with MSocketSupport; notifications then reach PostSocketEvent, and lookup answers
 * reach PostGetHostEvent. Incoming bytes go through RecvToBuffer into m_RecvBuffer until GetData
 * takes them; outgoing ones wait in m_SendBuffer while SendBufferedData works them off. The
 * methods share m_State and m_SocketHandle, and DestroySocket must run before another handle is
 * taken over. Errors travel as SocketError, relabelled with the method the caller used.
 */
#include "CSocket.h"

#include "MSocketSupport.h"
#include "SocketResources.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string_view>

namespace
{
using MSocketSupport::GetErrorDescription;

// Stands in for a TCP socket whose SO_RCVBUF cannot be read or is not positive.
constexpr std::int32_t kFallbackReceiveSize = 65536;
// Used when m_MaxDatagramSize is not positive; 65535 is the largest length the 16-bit UDP length
// field can state.
constexpr std::int32_t kFallbackDatagramSize = 65535;
constexpr int kListenBacklog = 5;

SocketError WinsockError(std::int32_t code, const char* source)
{
    return SocketError(code, source, GetErrorDescription(code));
}

// Must be read straight after the failing call, because a later Winsock call can replace the code.
std::int32_t LastWinsockError()
{
    return Api().WSAGetLastError();
}

// Event arguments are 32-bit signed: 3,000,000,000 waiting bytes are reported as 2147483647 rather
// than as a negative number.
std::int32_t ClampToInt32(std::size_t value)
{
    return static_cast<std::int32_t>(std::min<std::size_t>(value, INT32_MAX));
}

// Adds in 64 bits, so 2147483000 + 1000 stops at 2147483647 instead of wrapping. Only the upper
// end is capped, which is enough because RecvToBuffer does not return negative counts.
std::int32_t SaturatingAdd(std::int32_t total, std::int32_t more)
{
    const std::int64_t sum = static_cast<std::int64_t>(total) + more;
    return static_cast<std::int32_t>(std::min<std::int64_t>(sum, INT32_MAX));
}

// The address must already be in network byte order, as inet_addr and s_addr deliver it; only the
// port is swapped here.
sockaddr_in IPv4Address(std::uint32_t address, std::int32_t port)
{
    sockaddr_in record{};
    record.sin_family = AF_INET;
    record.sin_port = htons(static_cast<u_short>(MSocketSupport::UnsignedToInteger(port)));
    record.sin_addr.s_addr = address;
    return record;
}

// inet_ntoa returns a buffer that its next call on the same thread overwrites, so the text is
// copied at once.
std::string DottedText(in_addr address)
{
    return MSocketSupport::StringFromPointer(inet_ntoa(address));
}

// The official name of an address, or its dotted text when none is found.
std::string NameOfAddress(in_addr address)
{
    // The call returns only when the reverse lookup has ended, and the name it points to belongs
    // to Winsock, hence the copy.
    const hostent* host = Api().gethostbyaddr(reinterpret_cast<const char*>(&address), sizeof address, AF_INET);
    if (host != nullptr && host->h_name != nullptr)
        return MSocketSupport::StringFromPointer(host->h_name);
    return DottedText(address);
}

// Takes types of up to 8 bytes. The memcpy puts the value into the low bytes of bits, which relies
// on a little-endian machine; the shifts then emit the lowest byte first, so the 16-bit value 258
// (0x0102) becomes 02 01.
template <class T>
void AppendLittleEndian(std::string& bytes, T value)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof value);
    for (std::size_t i = 0; i < sizeof value; ++i)
        bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

// Reads sizeof(T) bytes without a length check, so the caller must have made sure they exist. The
// cast to unsigned char matters: a sign-extended 0xFF would set all the higher bits as well.
template <class T>
T LoadLittleEndian(const char* bytes)
{
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    T value{};
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The bytes of one SendData: texts and byte arrays as they are stored in the
// value, the other types in their layout written to scratch.
std::string_view BytesOf(const TaggedValue& value, std::string& scratch)
{
    // The view points into either value or scratch, so both must live until the bytes are copied;
    // SendData does that with Assign while they are in scope.
    switch (value.Type())
    {
    case VarType::Byte:
        scratch.push_back(static_cast<char>(value.Byte()));
        break;
    case VarType::I2:
        AppendLittleEndian(scratch, value.Int16());
        break;
    // True goes out as the two bytes FF FF and false as 00 00.
    case VarType::Bool:
        AppendLittleEndian(scratch, static_cast<std::int16_t>(value.Bool() ? -1 : 0));
        break;
    case VarType::I4:
        AppendLittleEndian(scratch, value.Int32());
        break;
    case VarType::R4:
        AppendLittleEndian(scratch, value.Single());
        break;
    case VarType::R8:
        AppendLittleEndian(scratch, value.Double());
        break;
    case VarType::Currency:
        AppendLittleEndian(scratch, value.Currency());
        break;
    case VarType::Date:
        AppendLittleEndian(scratch, value.Date());
        break;
    case VarType::Text:
        return value.Text();
    case VarType::ByteArray:
    {
        const auto& bytes = value.Bytes();
        return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // Other types leave scratch empty, which SendData takes as nothing to send.
    default:
        break;
    }
    return scratch;
}

// How many bytes a type code converts, 0 for those that take all.
std::size_t BytesNeeded(std::uint16_t type)
{
    switch (type)
    {
    case VarType::Byte:
        return 1;
    case VarType::Bool:
    case VarType::I2:
        return 2;
    case VarType::I4:
    case VarType::R4:
        return 4;
    case VarType::Currency:
    case VarType::Date:
    case VarType::R8:
        return 8;
    default:
        return 0;
    }
}

// Compares as double so that a fractional code matches nothing instead of being cut down to a
// known one. A match also makes the later cast to 16 bits exact.
bool IsKnownType(double code)
{
    for (std::uint16_t known : {VarType::ByteArray, VarType::Bool, VarType::Byte, VarType::Currency, VarType::Date,
                                VarType::R8, VarType::I2, VarType::I4, VarType::R4, VarType::Text})
        if (code == known)
            return true;
    return false;
}

// The count matters for byte arrays and text alone; the fixed-size types read their leading bytes
// unchecked. ExtractRecvData therefore compares the count with BytesNeeded first.
TaggedValue ValueOf(std::uint16_t type, const char* bytes, std::size_t count)
{
    switch (type)
    {
    case VarType::ByteArray:
        return TaggedValue(std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes),
                                                     reinterpret_cast<const std::uint8_t*>(bytes) + count));
    case VarType::Bool:
        return TaggedValue::FromBoolBits(LoadLittleEndian<std::int16_t>(bytes));
    case VarType::Byte:
        return TaggedValue(static_cast<std::uint8_t>(bytes[0]));
    case VarType::Currency:
        return TaggedValue::FromCurrency(LoadLittleEndian<std::int64_t>(bytes));
    case VarType::Date:
        return TaggedValue::FromDate(LoadLittleEndian<double>(bytes));
    case VarType::R8:
        return TaggedValue(LoadLittleEndian<double>(bytes));
    case VarType::I2:
        return TaggedValue(LoadLittleEndian<std::int16_t>(bytes));
    case VarType::I4:
        return TaggedValue(LoadLittleEndian<std::int32_t>(bytes));
    case VarType::R4:
        return TaggedValue(LoadLittleEndian<float>(bytes));
    default:
        return TaggedValue(std::string(bytes, count));
    }
}
} // namespace

// Returns room for count bytes behind the waiting ones, which lie between m_Start and m_End. The
// bytes written there join the queue only when m_End is advanced, and the pointer holds until the
// next Reserve. With capacity 100, start 60, end 90 and a request for 40, the tail has 10 free, so
// the 30 waiting bytes move to the front and the result is offset 30.
char* CSocket::ByteQueue::Reserve(std::size_t count)
{
    if (m_Capacity - m_End >= count)
        return m_Storage.get() + m_End;
    const std::size_t waiting = Size();
    // The old and new places can overlap, so this has to be memmove and not memcpy.
    if (m_Capacity - waiting >= count)
    {
        // The taken bytes make the room: what still waits moves to the front.
        std::memmove(m_Storage.get(), m_Storage.get() + m_Start, waiting);
    }
    else
    {
        // Growing by at least half keeps a run of small appends from copying the queue each time.
        // With capacity 100, 30 bytes waiting and 80 requested, the larger of 110 and 150 is
        // taken.
        const std::size_t capacity = std::max(waiting + count, m_Capacity + m_Capacity / 2);
        auto storage = std::make_unique_for_overwrite<char[]>(capacity);
        // On first use there is no old storage, and memcpy must not be given a null pointer even
        // for zero bytes.
        if (waiting > 0)
            std::memcpy(storage.get(), m_Storage.get() + m_Start, waiting);
        m_Storage = std::move(storage);
        m_Capacity = capacity;
    }
    // Both branches have put the waiting bytes at offset 0, so the two marks are set together
    // here.
    m_Start = 0;
    m_End = waiting;
    return m_Storage.get() + m_End;
}

// The data must not lie inside this queue, since Reserve can move or free the storage before the
// copy. A zero count returns early, so a null pointer is acceptable with it.
void CSocket::ByteQueue::Append(const char* data, std::size_t count)
{
    if (count == 0)
        return;
    std::memcpy(Reserve(count), data, count);
    m_End += count;
}

void CSocket::ByteQueue::Assign(const char* data, std::size_t count)
{
    Clear();
    Append(data, count);
}

// The count is capped at what waits, so m_Start cannot pass m_End: dropping 50 from a queue of 30
// simply empties it.
void CSocket::ByteQueue::DropFront(std::size_t count) noexcept
{
    m_Start += std::min(count, Size());
    if (m_Start == m_End)
        Clear();
}

// Objects have to live in a shared_ptr: registrations and lookups hold weak_from_this, and
// shared_from_this in SendData throws without an owner.
std::shared_ptr<CSocket> CSocket::Create()
{
    return std::make_shared<CSocket>(Passkey{});
}

// InitWinsockService is paired with CleanupWinsock in the destructor, and its result later sizes
// the receive buffer for datagrams.
CSocket::CSocket(Passkey)
{
    m_SocketHandle = INVALID_SOCKET;
    m_MaxDatagramSize = MSocketSupport::InitWinsockService();
}

// The order counts: lookups are withdrawn first so that no answer is addressed to a dying object,
// then the sockets are closed, and Winsock is released last because closing still needs it.
CSocket::~CSocket()
{
    MSocketSupport::WithdrawLookups(this);
    if (m_SocketHandle != INVALID_SOCKET)
    {
        // DestroySocket can throw, and an exception leaving a destructor would end the program.
        try
        {
            DestroySocket();
        }
        catch (...)
        {
            // The object ends all the same; its socket must not outlive it.
            UniqueSocket leftover(m_SocketHandle);
            m_SocketHandle = INVALID_SOCKET;
        }
    }
    // Sockets that vbSocket handed to the owner and that are still routed to
    // this object go with it; their entries must not outlive it.
    for (const SOCKET handed : m_HandedOutSockets)
    {
        // Winsock reuses handle numbers, so a number noted earlier may by now name someone else's
        // socket. Only handles still registered to this object are closed.
        if (handed == m_SocketHandle || !MSocketSupport::IsRegisteredTo(handed, weak_from_this()))
            continue;
        // A failed unregistration must neither leave the destructor nor keep the handle from being
        // closed below.
        try
        {
            MSocketSupport::UnregisterSocket(handed);
        }
        catch (...)
        {
        }
        UniqueSocket closing(handed);
    }
    MSocketSupport::CleanupWinsock();
}

// The receiver is not owned: it must outlive its use here or be replaced, for instance by a null
// pointer, which silences the events.
void CSocket::Events(CSocketEvents* receiver) noexcept
{
    m_Receiver = receiver;
    m_WeakReceiver.reset();
    m_UseWeakReceiver = false;
}

// With this form the receiver may end at any time; events raised after that are dropped.
void CSocket::Events(std::weak_ptr<CSocketEvents> receiver) noexcept
{
    m_Receiver = nullptr;
    m_WeakReceiver = std::move(receiver);
    m_UseWeakReceiver = true;
}

std::shared_ptr<CSocketEvents> CSocket::LockReceiver() const noexcept
{
    // The locked pointer keeps the receiver alive for the length of one event call. An expired or
    // null receiver gives a pointer that tests false, so callers skip the event.
    if (m_UseWeakReceiver)
        return m_WeakReceiver.lock();
    // Not owned: an empty control block that only carries the pointer.
    return std::shared_ptr<CSocketEvents>(std::shared_ptr<void>(), m_Receiver);
}

// The code is narrowed to 16 bits for the event. Winsock codes fit: 10061 passes unchanged.
void CSocket::RaiseOnError(std::int32_t errorCode, const std::string& source)
{
    if (const auto receiver = LockReceiver())
    {
        std::string description = GetErrorDescription(errorCode);
        bool cancelDisplay = false;
        receiver->OnError(*this, static_cast<std::int16_t>(errorCode), description, 0, source, std::string(), 0,
                          cancelDisplay);
    }
}

// ---- socket lifetime ------------------------------------------------------

SOCKET CSocket::vbSocket() noexcept
{
    // The new socket belongs to the caller and does not become m_SocketHandle. It is listed so
    // that the destructor can close it if it is still routed to this object.
    const SOCKET made = MakeSocket();
    if (made != INVALID_SOCKET)
    {
        try
        {
            m_HandedOutSockets.push_back(made);
        }
        catch (...)
        {
        }
    }
    return made;
}

SOCKET CSocket::MakeSocket() noexcept
{
    // The protocol picks the socket type here and nowhere else, which is why it cannot change
    // while a socket exists.
    const bool udp = m_Protocol == ProtocolUdp;
    UniqueSocket created(Api().socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, udp ? IPPROTO_UDP : IPPROTO_TCP));
    if (!created)
        return INVALID_SOCKET;
    ++MutableSocketCounters().socketsOpened;
    // Until registration succeeds the handle stays in its guard, which closes it on the failure
    // path; release hands it to the caller.
    if (MSocketSupport::RegisterSocket(created.get(), weak_from_this()))
        return created.release();
    // Failure is told by INVALID_SOCKET alone, so the stored error is cleared and cannot be
    // mistaken for that of a later call.
    MSocketSupport::ClearLastError();
    return INVALID_SOCKET;
}

// Does nothing when a socket exists. Callers answer false by returning without an error. The
// handle is stored before ReadBufferSizes runs, because that queries it.
bool CSocket::EnsureSocket() noexcept
{
    if (m_SocketHandle != INVALID_SOCKET)
        return true;
    m_SocketHandle = MakeSocket();
    if (m_SocketHandle == INVALID_SOCKET)
        return false;
    ForgetUnsentData();
    ReadBufferSizes();
    return true;
}

// Bytes still waiting from an earlier socket belong to a connection that is
// gone: they must not go to the next peer, nor end in its OnSendComplete.
void CSocket::ForgetUnsentData() noexcept
{
    m_SendBuffer.Clear();
    m_SendInProgress = false;
}

void CSocket::ReadBufferSizes() noexcept
{
    // A datagram must be read in one call, as whatever does not fit is lost, so UDP reserves the
    // largest size. For TCP the size only sets the portion per read; the rest stays in Winsock.
    if (m_Protocol != ProtocolTcp)
    {
        m_RecvBufferSize = m_MaxDatagramSize > 0 ? m_MaxDatagramSize : kFallbackDatagramSize;
        return;
    }
    int size = 0;
    int length = sizeof size;
    if (Api().getsockopt(m_SocketHandle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), &length) ==
            SOCKET_ERROR ||
        size <= 0)
        size = kFallbackReceiveSize;
    m_RecvBufferSize = size;
}

// Received bytes are discarded even when no socket exists, so they must be taken beforehand.
// m_State is left alone for the caller to set.
void CSocket::DestroySocket()
{
    m_RecvBuffer.Clear();
    if (m_SocketHandle == INVALID_SOCKET)
        return;
    // The entry goes before the handle is closed, since a closed number can be given to a new
    // socket straight away.
    MSocketSupport::UnregisterSocket(m_SocketHandle);
    UniqueSocket socket(m_SocketHandle);
    if (!socket.reset())
    {
        socket.release(); // still ours: the handle stays in m_SocketHandle
        throw WinsockError(LastWinsockError(), "CSocket.DestroySocket");
    }
    m_SocketHandle = INVALID_SOCKET;
    m_Bound = false;
    m_BroadcastEnabled = false;
}

// ---- properties -----------------------------------------------------------

void CSocket::Protocol(SocketProtocol NewValue) noexcept
{
    // An open socket already has its type, so a change now would make the send and receive paths
    // disagree with it.
    if (m_SocketHandle != INVALID_SOCKET)
        return;
    if (NewValue != ProtocolTcp && NewValue != ProtocolUdp)
        return;
    m_Protocol = NewValue;
}

void CSocket::RemoteHost(const std::string& NewValue)
{
    m_RemoteHost = NewValue;
    if (NewValue.empty())
        return;
    if (inet_addr(NewValue.c_str()) == INADDR_NONE)
        return; // a host name
    m_RemoteHostIP = NewValue;
    // For UDP, setting a numeric host creates the socket at once, because the broadcast option
    // below needs a handle.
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
    // Recorded only after success, so the flag matches the socket and the next call can skip a
    // needless change.
    m_BroadcastEnabled = broadcast;
}

// ---- connecting -----------------------------------------------------------

std::int32_t CSocket::ConnectTo(std::uint32_t address)
{
    // Returns 0 or the Winsock code. WSAEWOULDBLOCK is the normal answer of a non-blocking socket:
    // the attempt goes on and ends with FD_CONNECT, so both callers leave it out of their error
    // checks.
    const sockaddr_in record = IPv4Address(address, m_RemotePort);
    if (Api().connect(m_SocketHandle, reinterpret_cast<const sockaddr*>(&record), sizeof record) != SOCKET_ERROR)
        return 0;
    const std::int32_t error = LastWinsockError();
    if (error == WSAEWOULDBLOCK)
        m_State = StateConnecting;
    return error;
}

void CSocket::Connect(const TaggedValue& strRemoteHost, const TaggedValue& lngRemotePort)
{
    try
    {
        if (!EnsureSocket())
            return;
        // Omitted arguments, an empty host and a non-numeric port keep the stored values, so
        // properties set earlier still count.
        if (!strRemoteHost.IsOmitted())
        {
            std::string host = strRemoteHost.ToText();
            if (!host.empty())
                m_RemoteHost = std::move(host);
        }
        if (!lngRemotePort.IsOmitted() && lngRemotePort.IsNumeric())
            m_RemotePort = lngRemotePort.ToInt32();
        if (m_RemoteHost.empty())
            throw WinsockError(WSAEADDRNOTAVAIL, "CSocket.Connect");

        // PostGetHostEvent reads this to choose between connecting and sending, so it is set
        // before a lookup can be started.
        m_PendingAfterResolve = AfterResolveConnect;
        const unsigned long address = inet_addr(m_RemoteHost.c_str());
        if (address == INADDR_NONE)
        {
            m_State = StateResolvingHost;
            // Forgetting the old handle first means that the answer to an earlier lookup no longer
            // matches.
            m_ResolveHandle = nullptr;
            // Cleared so that a number found after a failed ResolveHost stems from that call; zero
            // then means that no reason was recorded.
            MSocketSupport::ClearLastError();
            m_ResolveHandle = MSocketSupport::ResolveHost(m_RemoteHost, weak_from_this());
            if (m_ResolveHandle != nullptr)
                return;
            // Taken as a copy, because DestroySocket calls into MSocketSupport again before the
            // record is used.
            MSocketSupport::ErrorRecord failure = MSocketSupport::LastError();
            if (failure.number == 0)
            {
                // No block for the result could be had.
                failure.number = WSAENOBUFS;
                failure.description = GetErrorDescription(WSAENOBUFS);
            }
            DestroySocket();
            throw SocketError(failure.number, "CSocket.Connect", failure.description);
        }
        m_ResolveHandle = nullptr; // a lookup still under way is no longer wanted
        const std::int32_t error = ConnectTo(address);
        if (error != 0 && error != WSAEWOULDBLOCK)
            throw WinsockError(error, "CSocket.Connect");
    }
    catch (const SocketError& failure)
    {
        throw failure.WithSource("CSocket.Connect");
    }
}

void CSocket::PostGetHostEvent(HANDLE taskHandle, std::uint32_t address, const std::string& hostName,
                               std::int32_t errorCode)
{
    try
    {
        if (errorCode > 0)
        {
            if (m_ResolveHandle == nullptr)
                return; // closed meanwhile: nothing is waiting for it
            m_State = StateError;
            RaiseOnError(errorCode, std::string());
            return;
        }
        // Drops answers that are no longer wanted: if Connect is called for a second name while
        // the first is being looked up, the first answer carries a handle that differs from
        // m_ResolveHandle.
        if (taskHandle == nullptr || taskHandle != m_ResolveHandle)
            return;
        m_State = StateHostResolved;
        m_RemoteHost = hostName;
        in_addr resolved{};
        resolved.s_addr = address;
        m_RemoteHostIP = DottedText(resolved);
        if (m_PendingAfterResolve == AfterResolveConnect)
        {
            const std::int32_t error = ConnectTo(address);
            // No caller is waiting at this point, so a refused connection is raised as an event
            // instead of thrown.
            if (error != 0 && error != WSAEWOULDBLOCK)
                RaiseOnError(error, "CSocket.PostGetHostEvent");
        }
        else
        {
            SendBufferedData();
        }
    }
    catch (const SocketError& failure)
    {
        throw failure.WithSource("CSocket.PostGetHostEvent");
    }
}

// ---- notifications and receiving ------------------------------------------

void CSocket::ReadLocalEnd(bool lookUpName)
{
    sockaddr_in local{};
    int length = sizeof local;
    // When the query fails, the local fields keep their former values.
    if (Api().getsockname(m_SocketHandle, reinterpret_cast<sockaddr*>(&local), &length) == SOCKET_ERROR)
        return;
    // IntegerToUnsigned is given a signed 16-bit value: port 50000 goes in as 50000 - 65536 =
    // -15536.
    m_LocalPort = MSocketSupport::IntegerToUnsigned(static_cast<std::int16_t>(ntohs(local.sin_port)));
    m_LocalIP = DottedText(local.sin_addr);
    m_LocalHostName = lookUpName ? NameOfAddress(local.sin_addr) : m_LocalIP;
}

void CSocket::PostSocketEvent(std::int32_t eventCode, std::int32_t errorCode)
{
    try
    {
        if (errorCode > 0)
        {
            m_State = StateError;
            // The socket is gone before the handler runs, so the handler can start a new
            // connection from within OnError.
            DestroySocket();
            RaiseOnError(errorCode, std::string());
            return;
        }
        switch (eventCode)
        {
        case FD_READ:
        {
            const std::int32_t received = RecvToBuffer();
            // The handler is told everything that waits, not just this read: 50 new bytes on top
            // of 100 untaken ones are announced as 150.
            m_BytesReceived = SaturatingAdd(m_BytesReceived, received);
            if (received > 0)
                if (const auto receiver = LockReceiver())
                    receiver->OnDataArrival(*this, ClampToInt32(m_RecvBuffer.Size()));
            break;
        }
        // Arrives from Winsock when there is room again, and from SendNextPart once the buffer has
        // emptied. The latter ends in OnSendComplete; without a send in progress an empty buffer
        // raises nothing.
        case FD_WRITE:
            if (!m_SendBuffer.Empty())
            {
                // A datagram that waits for the address of its host goes when
                // that lookup completes; another lookup now would report it
                // twice and leave the first one's answer unused.
                if (m_Protocol == ProtocolTcp || !m_RemoteHostIP.empty())
                    SendBufferedData();
            }
            else if (m_SendInProgress)
            {
                // Reset before the event, because the handler may call SendData, which sets it
                // again.
                m_SendInProgress = false;
                if (const auto receiver = LockReceiver())
                    receiver->OnSendComplete(*this);
            }
            break;
        case FD_ACCEPT:
        {
            sockaddr_in peer{};
            int length = sizeof peer;
            const SOCKET request = Api().accept(m_SocketHandle, reinterpret_cast<sockaddr*>(&peer), &length);
            if (request != INVALID_SOCKET)
                ++MutableSocketCounters().socketsOpened;
            // The accepted handle is passed on unregistered; a CSocket takes it over through
            // Accept. A failed accept reaches the handler as INVALID_SOCKET.
            if (const auto receiver = LockReceiver())
                receiver->OnConnectionRequest(*this, request);
            break;
        }
        case FD_CONNECT:
            // Winsock settles the local address and port of an unbound socket while connecting, so
            // they are read only now.
            ReadLocalEnd(true);
            m_State = StateConnected;
            if (const auto receiver = LockReceiver())
                receiver->OnConnect(*this);
            break;
        case FD_CLOSE:
            // Bytes can still be waiting when the peer closes. The handler must take them during
            // these events, because DestroySocket below empties the receive buffer.
            while (RecvToBuffer() > 0)
                if (const auto receiver = LockReceiver())
                    receiver->OnDataArrival(*this, ClampToInt32(m_RecvBuffer.Size()));
            // StateClosing means that CloseSocket has already shut down sending. Otherwise the
            // peer closed first and may still read, so unsent bytes get one more attempt.
            if (m_State != StateClosing)
            {
                m_State = StateClosing;
                if (!m_SendBuffer.Empty())
                    SendBufferedData();
            }
            // Handle and state are settled before OnClose, so the handler can connect again with
            // the same object.
            DestroySocket();
            m_State = StateClosed;
            if (const auto receiver = LockReceiver())
                receiver->OnClose(*this);
            break;
        default:
            break;
        }
    }
    catch (const SocketError& failure)
    {
        throw failure.WithSource("CSocket.PostSocketEvent");
    }
}

std::int32_t CSocket::RecvToBuffer()
{
    const std::size_t size = static_cast<std::size_t>(std::max(m_RecvBufferSize, 1));
    // The bytes are read straight into the queue's free room. If the read fails, Commit is not
    // reached and the queue's contents stay as they were.
    char* const room = m_RecvBuffer.Reserve(size);
    int received = 0;
    if (m_Protocol == ProtocolTcp)
    {
        received = Api().recv(m_SocketHandle, room, static_cast<int>(size), 0);
    }
    else
    {
        sockaddr_in sender{};
        int length = sizeof sender;
        received = Api().recvfrom(m_SocketHandle, room, static_cast<int>(size), 0, reinterpret_cast<sockaddr*>(&sender),
                                  &length);
        if (received != SOCKET_ERROR)
        {
            // The sender becomes the remote end, so a SendData after this answers the latest
            // datagram.
            m_RemotePort = MSocketSupport::IntegerToUnsigned(static_cast<std::int16_t>(ntohs(sender.sin_port)));
            m_RemoteHostIP = DottedText(sender.sin_addr);
            m_RemoteHost = NameOfAddress(sender.sin_addr);
        }
    }
    if (received == SOCKET_ERROR)
        throw WinsockError(LastWinsockError(), "CSocket.RecvToBuffer");
    if (received > 0)
        m_RecvBuffer.Commit(static_cast<std::size_t>(received));
    return std::max(received, 0);
}

void CSocket::GetData(TaggedValue& varData, const TaggedValue& varType, const TaggedValue& maxLen)
{
    try
    {
        ExtractRecvData(varData, false, varType, maxLen);
    }
    catch (const SocketError& failure)
    {
        throw failure.WithSource("CSocket.GetData");
    }
}

void CSocket::PeekData(TaggedValue& varData, const TaggedValue& varType, const TaggedValue& maxLen)
{
    try
    {
        ExtractRecvData(varData, true, varType, maxLen);
    }
    catch (const SocketError& failure)
    {
        throw failure.WithSource("CSocket.PeekData");
    }
}

void CSocket::ExtractRecvData(TaggedValue& varData, bool peek, const TaggedValue& varType, const TaggedValue& maxLen)
{
    // With nothing waiting, varData keeps its old value and no error is raised.
    if (m_RecvBuffer.Empty())
        return;
    const std::size_t buffered = m_RecvBuffer.Size();

    // Both arguments are read before anything is taken, so that a bad one
    // costs no data.
    const double limit = maxLen.IsOmitted() ? 0.0 : maxLen.ToDouble();
    const bool asText = varType.IsOmitted() || varType.IsEmpty();
    const double code = asText ? 0.0 : varType.ToDouble();

    std::size_t count = buffered;
    // A limit of zero, below zero or above the waiting amount means everything: of 12 bytes, a
    // limit of 5 gives 5 and a limit of 20 gives 12.
    if (limit > 0 && limit <= static_cast<double>(buffered))
        count = static_cast<std::size_t>(std::nearbyint(limit));

    if (asText)
    {
        varData = TaggedValue(std::string(m_RecvBuffer.Data(), count));
    }
    else if (IsKnownType(code))
    {
        const auto type = static_cast<std::uint16_t>(code);
        // Thrown before anything is dropped, so 3 waiting bytes asked for as I4 stay for a later
        // call.
        if (count < BytesNeeded(type))
            throw SocketError(SocketErrors::NotEnoughData, "CSocket.ExtractRecvData", SocketErrors::NotEnoughDataText);
        varData = ValueOf(type, m_RecvBuffer.Data(), count);
    }
    // The whole count goes, not just the bytes converted: with 10 waiting, no limit and I4, the
    // first 4 form the value and all 10 leave the queue. A maxLen of 4 keeps the other 6.
    if (!peek)
        m_RecvBuffer.DropFront(count);
    m_BytesReceived = ClampToInt32(m_RecvBuffer.Size());
}

void CSocket::CloseSocket() noexcept
{
    if (m_SocketHandle == INVALID_SOCKET)
        return;
    m_ResolveHandle = nullptr; // a lookup still under way is no longer wanted
    // A connected socket closes in two steps: sending is shut down here, and the FD_CLOSE that
    // follows destroys the socket and raises OnClose. In other states it is destroyed at once,
    // without that event.
    if (m_State == StateConnected)
    {
        m_State = StateClosing;
        Api().shutdown(m_SocketHandle, SD_SEND);
        return;
    }
    try
    {
        DestroySocket();
        m_State = StateClosed;
    }
    catch (...)
    {
    }
}

// ---- sending --------------------------------------------------------------

void CSocket::SendData(const TaggedValue& varData)
{
    const auto self = shared_from_this(); // a handler may let go of this object
    try
    {
        if (m_Protocol == ProtocolUdp)
        {
            if (!EnsureSocket())
                return;
        }
        else if (m_SocketHandle == INVALID_SOCKET)
        {
            throw SocketError(SocketErrors::WrongProtocolOrState, "CSocket.SendData",
                              SocketErrors::WrongProtocolOrStateText);
        }
        std::string scratch;
        const std::string_view bytes = BytesOf(varData, scratch);
        if (bytes.empty())
            return; // nothing to send
        // The bytes are copied, so varData is free after the call. Whatever an earlier call left
        // unsent is replaced, not added to.
        m_SendBuffer.Assign(bytes.data(), bytes.size());
        m_SendInProgress = true;
        SendBufferedData();
    }
    catch (const SocketError& failure)
    {
        // A handle Winsock no longer knows is reported in the same way as having no socket at all.
        if (failure.Number() == WSAENOTSOCK)
            throw SocketError(SocketErrors::WrongProtocolOrState, "CSocket.SendData",
                              SocketErrors::WrongProtocolOrStateText);
        throw failure.WithSource("CSocket.SendData");
    }
}

void CSocket::SendBufferedData()
{
    // Winsock announces FD_WRITE again only after a send has been refused, so
    // a part taken short is followed at once by the next one until Winsock
    // refuses or the buffer is empty. Each part that goes out is reported.
    const SOCKET socket = m_SocketHandle;
    // An OnSendProgress handler can close or replace the socket; the handle comparison then stops
    // the loop, so the rest does not go out on another connection.
    while (SendNextPart() && m_SocketHandle == socket && !m_SendBuffer.Empty())
    {
    }
}

bool CSocket::SendNextPart()
{
    m_SendInProgress = true;
    const std::size_t waiting = m_SendBuffer.Size();
    // Winsock takes the length as an int, so a larger buffer goes out in several parts.
    const int length = static_cast<int>(std::min<std::size_t>(waiting, INT_MAX));
    int sent = 0;
    if (m_Protocol == ProtocolTcp)
    {
        sent = Api().send(m_SocketHandle, m_SendBuffer.Data(), length, 0);
    }
    else if (!m_RemoteHostIP.empty())
    {
        const sockaddr_in record = IPv4Address(inet_addr(m_RemoteHostIP.c_str()), m_RemotePort);
        sent = Api().sendto(m_SocketHandle, m_SendBuffer.Data(), length, 0, reinterpret_cast<const sockaddr*>(&record),
                            sizeof record);
    }
    else
    {
        // With only a host name known, a lookup starts and sent stays 0, so the datagram remains
        // in the buffer. PostGetHostEvent stores the address and calls SendBufferedData again.
        m_PendingAfterResolve = AfterResolveSend;
        MSocketSupport::ClearLastError();
        m_ResolveHandle = MSocketSupport::ResolveHost(m_RemoteHost, weak_from_this());
        if (m_ResolveHandle == nullptr)
        {
            const auto& failure = MSocketSupport::LastError();
            if (failure.number == 0)
                throw WinsockError(WSAENOBUFS, "CSocket.SendData");
            throw SocketError(failure.number, "CSocket.SendData", failure.description);
        }
    }
    if (sent == SOCKET_ERROR)
    {
        const std::int32_t error = LastWinsockError();
        if (error == WSAEWOULDBLOCK)
            return false; // the rest goes at the next FD_WRITE
        throw WinsockError(error, "CSocket.SendData");
    }
    if (static_cast<std::size_t>(sent) < waiting)
    {
        // If 4096 of 10000 bytes were taken, 5904 stay, and the next part starts behind those
        // sent.
        m_SendBuffer.DropFront(static_cast<std::size_t>(sent));
    }
    else
    {
        // The posted message imitates Winsock's own: the socket, then the event in the low word
        // with a zero error above it. PostSocketEvent finds the buffer empty and m_SendInProgress
        // set, and so raises OnSendComplete.
        m_SendBuffer.Clear();
        // OnSendComplete comes from the message loop, after this call.
        Api().PostMessageA(MSocketSupport::MessageWindow(), MSocketSupport::WinsockMessage(), m_SocketHandle, FD_WRITE);
    }
    if (const auto receiver = LockReceiver())
        receiver->OnSendProgress(*this, sent, ClampToInt32(m_SendBuffer.Size()));
    // A datagram waiting for its lookup is not sent again now.
    return m_Protocol == ProtocolTcp;
}

// ---- server side ----------------------------------------------------------

void CSocket::Bind(std::int32_t lngLocalPort, const std::string& strLocalIP)
{
    try
    {
        if (!EnsureSocket())
            return;
        // An empty address or a port of zero or less keeps the stored value. With neither set, the
        // socket binds to all local addresses and Winsock picks the port.
        if (!strLocalIP.empty())
            m_LocalIP = strLocalIP;
        if (lngLocalPort > 0)
            m_LocalPort = lngLocalPort;
        unsigned long address = INADDR_ANY;
        if (!m_LocalIP.empty())
        {
            address = inet_addr(m_LocalIP.c_str());
            if (address == INADDR_NONE)
                throw WinsockError(WSAEADDRNOTAVAIL, "CSocket.Bind");
        }
        const sockaddr_in record = IPv4Address(address, m_LocalPort);
        if (Api().bind(m_SocketHandle, reinterpret_cast<const sockaddr*>(&record), sizeof record) == SOCKET_ERROR)
            throw WinsockError(LastWinsockError(), "CSocket.Bind");
        m_Bound = true;
    }
    catch (const SocketError& failure)
    {
        throw failure.WithSource("CSocket.Bind");
    }
}

void CSocket::Listen()
{
    try
    {
        if (!EnsureSocket())
            return;
        // An unbound socket is bound first with the stored address and port, since the arguments
        // given here override nothing.
        if (!m_Bound)
            Bind(0, std::string());
        if (Api().listen(m_SocketHandle, kListenBacklog) == SOCKET_ERROR)
        {
            const std::int32_t error = LastWinsockError();
            m_State = StateError;
            throw WinsockError(error, "CSocket.Listen");
        }
        m_State = StateListening;
    }
    catch (const SocketError& failure)
    {
        throw failure.WithSource("CSocket.Listen");
    }
}

void CSocket::Accept(SOCKET requestID)
{
    try
    {
        // The old socket goes first, so that its registration cannot outlive
        // this object.
        if (m_SocketHandle != INVALID_SOCKET)
            DestroySocket();
        // An invalid request still costs the object its former socket, which has been destroyed
        // above.
        if (requestID == INVALID_SOCKET)
            return;
        m_SocketHandle = requestID;
        ForgetUnsentData();
        // The name lookup is skipped, so taking a connection does not wait for it; the dotted
        // address serves as the name.
        ReadLocalEnd(false);

        sockaddr_in peer{};
        int length = sizeof peer;
        if (Api().getpeername(m_SocketHandle, reinterpret_cast<sockaddr*>(&peer), &length) != SOCKET_ERROR)
        {
            m_RemotePort = MSocketSupport::IntegerToUnsigned(static_cast<std::int16_t>(ntohs(peer.sin_port)));
            m_RemoteHostIP = DottedText(peer.sin_addr);
            m_RemoteHost = m_RemoteHostIP;
        }

        int type = 0;
        length = sizeof type;
        // The protocol follows the handed socket, whatever was set before. It has to be known
        // before ReadBufferSizes, which chooses by it.
        if (Api().getsockopt(m_SocketHandle, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) !=
            SOCKET_ERROR)
            m_Protocol = type == SOCK_STREAM ? ProtocolTcp : ProtocolUdp;

        ReadBufferSizes();
        // Registration comes after the addresses, protocol and buffer size are filled in, so that
        // the first notification finds them ready.
        if (!MSocketSupport::RegisterSocket(m_SocketHandle, weak_from_this()))
        {
            const auto failure = MSocketSupport::LastError();
            // The guard closes the refused handle when the throw leaves this block, and the
            // cleared member keeps the destructor from closing it again.
            UniqueSocket unregistered(m_SocketHandle);
            m_SocketHandle = INVALID_SOCKET;
            throw SocketError(failure.number, "CSocket.Accept", failure.description);
        }
        m_State = StateConnected;
    }
    catch (const SocketError& failure)
    {
        throw failure.WithSource("CSocket.Accept");
    }
}
