// CSocket, the server side: bind, listen, accept.
#include "CSocketDetail.h"

using namespace CSocketDetail;

void CSocket::Bind(std::int32_t lngLocalPort, const std::string& strLocalIP)
{
    try
    {
        MSocketSupport::RequireOwnThread("CSocket.Bind");
        if (!EnsureSocket())
            return;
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
        MSocketSupport::RequireOwnThread("CSocket.Listen");
        if (!EnsureSocket())
            return;
        if (!m_Bound)
            Bind(0, std::string());
        if (Api().listen(m_SocketHandle, m_ListenBacklog) == SOCKET_ERROR)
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
        // No request (accept failed): nothing changes.
        if (requestID == INVALID_SOCKET)
            return;
        MSocketSupport::RequireOwnThread("CSocket.Accept");
        // A handle that a socket object already has (another one, or this
        // one) is not a request to take over: that object keeps it.
        if (MSocketSupport::IsRegistered(requestID))
            throw WinsockError(WSAEINVAL, "CSocket.Accept");
        // The old socket goes first, so that its registration cannot outlive
        // this object.
        if (m_SocketHandle != INVALID_SOCKET)
            DestroySocket();
        m_SocketHandle = requestID;
        ForgetUnsentData();
        ReadLocalEnd(false);

        sockaddr_in peer{};
        int length = sizeof peer;
        if (Api().getpeername(m_SocketHandle, reinterpret_cast<sockaddr*>(&peer), &length) != SOCKET_ERROR)
        {
            m_RemotePort = MSocketSupport::IntegerToUnsigned(static_cast<std::int16_t>(ntohs(peer.sin_port)));
            m_RemoteHostIP = DottedText(peer.sin_addr);
            m_RemoteHost.Give(m_RemoteHostIP);
        }

        int type = 0;
        length = sizeof type;
        if (Api().getsockopt(m_SocketHandle, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) !=
            SOCKET_ERROR)
            m_Protocol = type == SOCK_STREAM ? ProtocolTcp : ProtocolUdp;

        GiveReceiveBuffer(m_SocketHandle); // refused: the system's size stays
        ReadBufferSizes();
        m_Registration = MSocketSupport::RegisterSocket(m_SocketHandle, weak_from_this());
        if (m_Registration == 0)
        {
            const auto failure = MSocketSupport::LastError();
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
