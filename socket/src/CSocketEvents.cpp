// CSocket: the notifications of Winsock turned into events, and closing.
#include "CSocketDetail.h"

using namespace CSocketDetail;

void CSocket::RaiseOnError(std::int32_t errorCode, const std::string& source)
{
    Raise(
        [&](CSocketEvents& receiver)
        {
            std::string description = GetErrorDescription(errorCode);
            bool cancelDisplay = false;
            receiver.OnError(*this, static_cast<std::int16_t>(errorCode), description, 0, source, std::string(), 0,
                             cancelDisplay);
        });
}

void CSocket::RaiseDataArrival()
{
    Raise([&](CSocketEvents& receiver) { receiver.OnDataArrival(*this, ClampToInt32(m_RecvBuffer.Size())); });
}

void CSocket::PostSocketEvent(std::int32_t eventCode, std::int32_t errorCode)
{
    const EventScope scope(*this); // the support module holds the object meanwhile
    try
    {
        if (errorCode > 0)
        {
            m_State = StateError;
            DestroySocket();
            RaiseOnError(errorCode, std::string());
            return;
        }
        switch (eventCode)
        {
        case FD_READ:
        {
            const std::int32_t received = RecvToBuffer();
            m_BytesReceived = SaturatingAdd(m_BytesReceived, received);
            if (received > 0)
                RaiseDataArrival();
            break;
        }
        case FD_WRITE:
            if (!m_SendBuffer.Empty())
            {
                // A datagram that waits for the address of its host goes when
                // that lookup completes, to that host only: not to the sender
                // of a datagram that came in meanwhile. Another lookup now
                // would report it twice and leave the first one's answer unused.
                const bool waitsForLookup = m_ResolveHandle != nullptr && m_PendingAfterResolve == AfterResolveSend;
                if (m_Protocol == ProtocolTcp || (!m_RemoteHostIP.empty() && !waitsForLookup))
                    SendBufferedData();
            }
            else if (m_SendInProgress)
            {
                m_SendInProgress = false;
                Raise([&](CSocketEvents& receiver) { receiver.OnSendComplete(*this); });
            }
            break;
        case FD_ACCEPT:
        {
            sockaddr_in peer{};
            int length = sizeof peer;
            const SOCKET request = Api().accept(m_SocketHandle, reinterpret_cast<sockaddr*>(&peer), &length);
            if (request != INVALID_SOCKET)
            {
                ++MutableSocketCounters().socketsOpened;
                // Nobody could take it over: it is not left open for ever.
                if (!ReceiverForEvent(false))
                {
                    UniqueSocket unwanted(request);
                    break;
                }
            }
            Raise([&](CSocketEvents& receiver) { receiver.OnConnectionRequest(*this, request); });
            break;
        }
        case FD_CONNECT:
            ReadLocalEnd(true);
            m_State = StateConnected;
            Raise([&](CSocketEvents& receiver) { receiver.OnConnect(*this); });
            break;
        case FD_CLOSE:
            ClosedByPeer();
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

// The peer has closed the connection. Whatever fails on the way, the socket
// is closed and the owner told: a receive or a last send that fails now
// cannot be tried again, the connection is gone all the same.
void CSocket::ClosedByPeer()
{
    const SOCKET closing = m_SocketHandle;
    try
    {
        while (RecvToBuffer() > 0)
            RaiseDataArrival();
        if (m_State != StateClosing)
        {
            m_State = StateClosing;
            if (!m_SendBuffer.Empty())
                SendBufferedData();
        }
    }
    catch (const SocketError&)
    {
        // The bytes that did not go are lost with the connection.
    }
    if (m_SocketHandle != closing && m_SocketHandle != INVALID_SOCKET)
        return; // a handler has given the object another socket meanwhile
    DestroySocket();
    m_State = StateClosed;
    Raise([&](CSocketEvents& receiver) { receiver.OnClose(*this); }, true);
}

void CSocket::CloseSocket() noexcept
{
    if (m_SocketHandle == INVALID_SOCKET)
        return;
    m_ResolveHandle = nullptr; // a lookup still under way is no longer wanted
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
