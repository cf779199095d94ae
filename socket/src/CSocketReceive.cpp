// CSocket: receiving into the buffer, and GetData/PeekData that take from it.
#include "CSocketDetail.h"

#include <cmath>
#include <cstring>

namespace socket_layer::detail
{
namespace
{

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

bool IsKnownType(double code)
{
    for (std::uint16_t known : {VarType::ByteArray, VarType::Bool, VarType::Byte, VarType::Currency, VarType::Date,
                                VarType::R8, VarType::I2, VarType::I4, VarType::R4, VarType::Text})
        if (code == known)
            return true;
    return false;
}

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

// One receive takes at most this much, whatever SO_RCVBUF says.
constexpr std::size_t kLargestReceive = std::size_t(1) << 20;

// Where a receive goes when the receive buffer has no room for a whole one:
// one scratch buffer for the thread, not one per object.
char* ReceiveScratch(std::size_t size)
{
    thread_local std::unique_ptr<char[]> scratch;
    thread_local std::size_t capacity = 0;
    if (capacity < size)
    {
        scratch = std::make_unique_for_overwrite<char[]>(size);
        capacity = size;
    }
    return scratch.get();
}
} // namespace

// The size of SO_RCVBUF is a limit per receive, not storage per object: the
// receive buffer grows by what comes in. A receive goes straight into its
// free room when that holds a whole one (as for a stream, once the first
// full receive has grown it), else through the thread's scratch buffer.
std::int32_t SocketObject::RecvToBuffer()
{
    // A receive of this stream has returned 0: the peer has finished sending,
    // nothing can follow, and another receive would return 0 again.
    const bool stream = m_Protocol == ProtocolTcp;
    if (stream && m_Registration != 0 && m_StreamEnded == m_Registration)
        return 0;
    const std::size_t size =
        std::clamp<std::size_t>(static_cast<std::size_t>(std::max(m_RecvBufferSize, 1)), 1, kLargestReceive);
    const bool direct = m_RecvBuffer.Room() >= size;
    char* const room = direct ? m_RecvBuffer.Reserve(size) : ReceiveScratch(size);
    int received = 0;
    if (stream)
    {
        received = Api().recv(m_SocketHandle, room, static_cast<int>(size), 0);
        if (received == 0)
            m_StreamEnded = m_Registration;
    }
    else
    {
        sockaddr_in sender{};
        int length = sizeof sender;
        received = Api().recvfrom(m_SocketHandle, room, static_cast<int>(size), 0, reinterpret_cast<sockaddr*>(&sender),
                                  &length);
        if (received != SOCKET_ERROR)
        {
            m_RemotePort = MSocketSupport::IntegerToUnsigned(static_cast<std::int16_t>(ntohs(sender.sin_port)));
            m_RemoteHostIP = DottedText(sender.sin_addr);
            m_RemoteHost.FromAddress(sender.sin_addr); // looked up when it is read
        }
    }
    if (received == SOCKET_ERROR)
        throw WinsockError(LastWinsockError(), "CSocket.RecvToBuffer");
    if (received > 0 && direct)
    {
        m_RecvBuffer.Commit(static_cast<std::size_t>(received));
    }
    else if (received > 0)
    {
        // A full receive tells of a stream: room for the next one comes now.
        if (static_cast<std::size_t>(received) == size)
            m_RecvBuffer.Reserve(size);
        m_RecvBuffer.Append(room, static_cast<std::size_t>(received));
    }
    return std::max(received, 0);
}

void SocketObject::GetData(TaggedValue& varData, const TaggedValue& varType, const TaggedValue& maxLen)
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

void SocketObject::PeekData(TaggedValue& varData, const TaggedValue& varType, const TaggedValue& maxLen)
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

std::size_t SocketObject::GetData(std::string& buffer, std::size_t limit)
{
    if (m_RecvBuffer.Empty())
        return 0;
    const std::size_t count = limit > 0 ? std::min(limit, m_RecvBuffer.Size()) : m_RecvBuffer.Size();
    buffer.append(m_RecvBuffer.Data(), count); // within its capacity: no allocation
    return TakeRecvData(count);
}

std::size_t SocketObject::GetData(std::span<char> buffer) noexcept
{
    if (m_RecvBuffer.Empty())
        return 0;
    const std::size_t count = std::min(buffer.size(), m_RecvBuffer.Size());
    if (count > 0)
        std::memcpy(buffer.data(), m_RecvBuffer.Data(), count);
    return TakeRecvData(count);
}

// Takes count copied bytes out of the front of the receive buffer.
std::size_t SocketObject::TakeRecvData(std::size_t count) noexcept
{
    m_RecvBuffer.DropFront(count);
    m_BytesReceived = ClampToInt32(m_RecvBuffer.Size());
    return count;
}

void SocketObject::ExtractRecvData(TaggedValue& varData, bool peek, const TaggedValue& varType,
                                   const TaggedValue& maxLen)
{
    if (m_RecvBuffer.Empty())
        return;
    const std::size_t buffered = m_RecvBuffer.Size();

    // Both arguments are read before anything is taken, so that a bad one
    // costs no data.
    const double limit = maxLen.IsOmitted() ? 0.0 : maxLen.ToDouble();
    // No type, and the type code of Empty, take the bytes as text.
    const double code = varType.IsOmitted() || varType.IsEmpty() ? 0.0 : varType.ToDouble();
    const bool asText = code == VarType::Empty;

    std::size_t count = buffered;
    if (limit > 0 && limit <= static_cast<double>(buffered))
        count = static_cast<std::size_t>(std::nearbyint(limit));

    if (asText)
    {
        varData = TaggedValue(std::string(m_RecvBuffer.Data(), count));
    }
    else if (IsKnownType(code))
    {
        const auto type = static_cast<std::uint16_t>(code);
        if (count < BytesNeeded(type))
            throw SocketError(SocketErrors::NotEnoughData, "CSocket.ExtractRecvData", SocketErrors::NotEnoughDataText);
        varData = ValueOf(type, m_RecvBuffer.Data(), count);
    }
    if (!peek)
        m_RecvBuffer.DropFront(count);
    m_BytesReceived = ClampToInt32(m_RecvBuffer.Size());
}
} // namespace socket_layer::detail
