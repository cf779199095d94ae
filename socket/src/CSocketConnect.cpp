// CSocket: connecting, and the host lookup that may come first.
#include "CSocketDetail.h"

namespace socket_layer::detail
{
std::int32_t SocketObject::ConnectTo(std::uint32_t address)
{
    const sockaddr_in record = IPv4Address(address, m_RemotePort);
    if (Api().connect(m_SocketHandle, reinterpret_cast<const sockaddr*>(&record), sizeof record) != SOCKET_ERROR)
        return 0;
    const std::int32_t error = LastWinsockError();
    if (error == WSAEWOULDBLOCK)
        m_State = StateConnecting;
    return error;
}

void SocketObject::Connect(const TaggedValue& strRemoteHost, const TaggedValue& lngRemotePort)
{
    try
    {
        MSocketSupport::RequireOwnThread("CSocket.Connect");
        if (!EnsureSocket())
            return;
        if (!strRemoteHost.IsOmitted())
        {
            std::string host = strRemoteHost.ToText();
            if (!host.empty())
                m_RemoteHost.Give(std::move(host));
        }
        if (!lngRemotePort.IsOmitted() && lngRemotePort.IsNumeric())
            m_RemotePort = lngRemotePort.ToInt32();
        const std::string& remoteHost = RemoteHost();
        if (remoteHost.empty())
            throw WinsockError(WSAEADDRNOTAVAIL, "CSocket.Connect");

        // A lookup still under way is no longer wanted, nor a datagram that
        // waits for it.
        AbandonLookup();
        const unsigned long address = inet_addr(remoteHost.c_str());
        if (address == INADDR_NONE)
        {
            m_State = StateResolvingHost;
            MSocketSupport::ClearLastError();
            const HANDLE task = MSocketSupport::ResolveHost(remoteHost, weak_from_this());
            if (task != nullptr)
            {
                m_Lookup = PendingLookup{task, PendingLookup::Then::Connect, 0};
                return;
            }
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
        const std::int32_t error = ConnectTo(address);
        if (error != 0 && error != WSAEWOULDBLOCK)
            throw WinsockError(error, "CSocket.Connect");
    }
    catch (const SocketError& failure)
    {
        throw failure.WithSource("CSocket.Connect");
    }
}

void SocketObject::PostGetHostEvent(HANDLE taskHandle, std::uint32_t address, const std::string& hostName,
                                    std::int32_t errorCode)
{
    const EventScope scope(*this); // the support module holds the object meanwhile
    try
    {
        // Only the lookup the object waits for may act, whether it found the
        // host or not: a new target, Accept, CloseSocket or the loss of the
        // socket have made any other one stale.
        if (taskHandle == nullptr || !m_Lookup || taskHandle != m_Lookup->task)
            return;
        const PendingLookup lookup = *m_Lookup;
        m_Lookup.reset();
        if (errorCode > 0)
        {
            m_State = StateError;
            // The waiting datagram had that host alone to go to: no later
            // FD_WRITE may send it to whoever the remote end is by then.
            if (lookup.then == PendingLookup::Then::Send)
                ForgetUnsentData();
            RaiseOnError(errorCode, std::string());
            return;
        }
        m_State = StateHostResolved;
        m_RemoteHost.Give(hostName);
        in_addr resolved{};
        resolved.s_addr = address;
        m_RemoteHostIP = DottedText(resolved);
        if (lookup.then == PendingLookup::Then::Connect)
        {
            const std::int32_t error = ConnectTo(address);
            if (error != 0 && error != WSAEWOULDBLOCK)
                RaiseOnError(error, "CSocket.PostGetHostEvent");
        }
        else if (!m_SendBuffer.Empty())
        {
            // To the port it was sent to; RemotePort keeps what the owner set
            // meanwhile.
            SendBufferedData(lookup.port);
        }
    }
    catch (const SocketError& failure)
    {
        throw failure.WithSource("CSocket.PostGetHostEvent");
    }
}

void SocketObject::ReadLocalEnd(bool lookUpName)
{
    sockaddr_in local{};
    int length = sizeof local;
    if (Api().getsockname(m_SocketHandle, reinterpret_cast<sockaddr*>(&local), &length) == SOCKET_ERROR)
        return;
    TakeLocalEnd(local, lookUpName);
}

void SocketObject::TakeLocalEnd(const sockaddr_in& local, bool lookUpName)
{
    m_LocalPort = MSocketSupport::IntegerToUnsigned(static_cast<std::int16_t>(ntohs(local.sin_port)));
    m_LocalIP = DottedText(local.sin_addr);
    if (lookUpName)
        m_LocalHostName.FromAddress(local.sin_addr); // looked up when it is read
    else
        m_LocalHostName.Give(m_LocalIP);
}
} // namespace socket_layer::detail
