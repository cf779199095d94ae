// CSocket: SendData and the parts it goes out in.
#include "CSocketDetail.h"

#include <cstring>
#include <string_view>

namespace socket_layer::detail
{
namespace
{

template <class T>
void AppendLittleEndian(std::string& bytes, T value)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof value);
    for (std::size_t i = 0; i < sizeof value; ++i)
        bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

// The bytes of one SendData: texts and byte arrays as they are stored in the
// value, the other types in their layout written to scratch.
std::string_view BytesOf(const TaggedValue& value, std::string& scratch)
{
    switch (value.Type())
    {
    case VarType::Byte:
        scratch.push_back(static_cast<char>(value.Byte()));
        break;
    case VarType::I2:
        AppendLittleEndian(scratch, value.Int16());
        break;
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
    default:
        break;
    }
    return scratch;
}
} // namespace

void SocketObject::SendData(const TaggedValue& varData)
{
    std::string scratch;
    SendData(BytesOf(varData, scratch));
}

void SocketObject::SendData(std::string_view bytes)
{
    const auto self = shared_from_this(); // a handler may let go of this object
    const EventScope scope(*this);
    try
    {
        MSocketSupport::RequireOwnThread("CSocket.SendData");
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
        if (bytes.empty())
            return; // nothing to send
        // A stream's bytes queue behind those of an earlier SendData that
        // still wait: they go out with them, when Winsock takes more (or in
        // the send under way, when a progress handler sends), and one
        // OnSendComplete follows once all have gone.
        if (m_Protocol == ProtocolTcp && !m_SendBuffer.Empty())
        {
            m_SendBuffer.Append(bytes.data(), bytes.size());
            m_SendInProgress = true;
            return;
        }
        // The bytes go out from the caller's value; the send buffer keeps only
        // what Winsock does not take. A datagram still waiting is replaced:
        // each SendData is one datagram.
        m_SendBuffer.Clear();
        m_SendInProgress = true;
        const std::uint64_t registration = m_Registration;
        if (SendNextPart(std::nullopt, bytes) && m_Registration == registration && !m_SendBuffer.Empty())
            SendBufferedData();
    }
    catch (const SocketError& failure)
    {
        // What a failed SendData handed over does not go out later.
        ForgetUnsentData();
        if (failure.Number() == WSAENOTSOCK)
            throw SocketError(SocketErrors::WrongProtocolOrState, "CSocket.SendData",
                              SocketErrors::WrongProtocolOrStateText);
        throw failure.WithSource("CSocket.SendData");
    }
}

// A datagram goes to port, when given, instead of RemotePort.
void SocketObject::SendBufferedData(std::optional<std::int32_t> port)
{
    // Winsock announces FD_WRITE again only after a send has been refused, so
    // a part taken short is followed at once by the next one until Winsock
    // refuses or the buffer is empty. Each part that goes out is reported.
    const std::uint64_t registration = m_Registration;
    while (SendNextPart(port) && m_Registration == registration && !m_SendBuffer.Empty())
    {
    }
    // A CloseSocket while the rest waited shuts sending down once it has
    // gone, also when it went here and not at an FD_WRITE: the one posted
    // for it brings OnSendComplete.
    if (m_Registration == registration && m_SendBuffer.Empty() && m_CloseStep == CloseStep::ShutDownSending)
    {
        m_CloseStep = CloseStep::None;
        Api().shutdown(m_SocketHandle, SD_SEND); // the peer answers with its close
    }
}

// Hands the next part to Winsock: the caller's bytes of a SendData, or, when
// there are none, the bytes of the send buffer. Whatever Winsock does not take
// is in the send buffer before any event is raised, so that a handler can
// neither change the caller's bytes under the send nor lose them at a close.
bool SocketObject::SendNextPart(std::optional<std::int32_t> port, std::string_view callersBytes)
{
    m_SendInProgress = true;
    bool fromCaller = !callersBytes.empty();
    const char* const data = fromCaller ? callersBytes.data() : m_SendBuffer.Data();
    const std::size_t waiting = fromCaller ? callersBytes.size() : m_SendBuffer.Size();
    // Keeps the bytes from the first one that Winsock did not take.
    const auto keepFrom = [&](std::size_t sent)
    {
        if (fromCaller)
            m_SendBuffer.Assign(data + sent, waiting - sent);
        else
            m_SendBuffer.DropFront(sent);
        fromCaller = false;
    };
    const int length = static_cast<int>(std::min<std::size_t>(waiting, INT_MAX));
    int sent = 0;
    if (m_Protocol == ProtocolTcp)
    {
        sent = Api().send(m_SocketHandle, data, length, 0);
    }
    else if (!m_RemoteHostIP.empty())
    {
        const sockaddr_in record = IPv4Address(inet_addr(m_RemoteHostIP.c_str()), port.value_or(m_RemotePort));
        sent = Api().sendto(m_SocketHandle, data, length, 0, reinterpret_cast<const sockaddr*>(&record), sizeof record);
    }
    else
    {
        keepFrom(0); // the datagram waits for its host's address
        MSocketSupport::ClearLastError();
        m_Lookup.reset(); // an earlier one is stale: this lookup replaces it
        const HANDLE task = MSocketSupport::ResolveHost(RemoteHost(), weak_from_this());
        if (task != nullptr)
        {
            m_Lookup = PendingLookup{task, PendingLookup::Then::Send, m_RemotePort};
        }
        else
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
        // A failed send keeps nothing of the caller's: SendData forgets what
        // it was handed. The send buffer's own bytes stay as they were.
        if (error != WSAEWOULDBLOCK)
            throw WinsockError(error, "CSocket.SendData");
        keepFrom(0);
        return false; // they go at the next FD_WRITE
    }
    if (static_cast<std::size_t>(sent) < waiting)
    {
        keepFrom(static_cast<std::size_t>(sent));
    }
    else
    {
        m_SendBuffer.Clear();
        // OnSendComplete comes from the message loop, after this call.
        MSocketSupport::PostWriteNotification(m_SocketHandle, m_Registration);
    }
    Raise([&](CSocketEvents& receiver) { receiver.OnSendProgress(*this, sent, ClampToInt32(m_SendBuffer.Size())); });
    // A datagram waiting for its lookup is not sent again now.
    return m_Protocol == ProtocolTcp;
}
} // namespace socket_layer::detail
