// CSocket: the notifications of Winsock turned into events, and closing.
#include "CSocketDetail.h"

namespace socket_layer::detail
{
void SocketObject::RaiseOnError(std::int32_t errorCode, const std::string& source, bool closing)
{
    Raise(
        [&](CSocketEvents& receiver)
        {
            std::string description = GetErrorDescription(errorCode);
            bool cancelDisplay = false;
            receiver.OnError(*this, static_cast<std::int16_t>(errorCode), description, 0, source, std::string(), 0,
                             cancelDisplay);
        },
        closing);
}

void SocketObject::RaiseDataArrival()
{
    Raise([&](CSocketEvents& receiver) { receiver.OnDataArrival(*this, ClampToInt32(m_RecvBuffer.Size())); });
}

void SocketObject::Notification(std::uint64_t registration, std::int32_t eventCode, std::int32_t errorCode)
{
    // A socket handed out by vbSocket, or one the object no longer holds:
    // nothing of it may act on the object's own socket.
    if (registration == 0 || registration != m_Registration)
        return;
    PostSocketEvent(eventCode, errorCode);
}

void SocketObject::PostSocketEvent(std::int32_t eventCode, std::int32_t errorCode)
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
            std::int32_t received = 0;
            try
            {
                received = RecvToBuffer();
            }
            catch (const SocketError& failure)
            {
                // A datagram that could not be received is lost: the owner
                // hears of it, in StateError as after any failure told by
                // OnError. The socket stays and takes the next one. A
                // stream's failed receive says nothing new (its notification
                // was read already, or FD_CLOSE tells the error).
                if (m_Protocol == ProtocolTcp || failure.Number() == WSAEWOULDBLOCK)
                    throw;
                m_State = StateError;
                RaiseOnError(failure.Number(), std::string());
                break;
            }
            m_BytesReceived = SaturatingAdd(m_BytesReceived, received);
            if (received > 0)
                RaiseDataArrival();
            break;
        }
        case FD_WRITE:
            if (m_CloseStep != CloseStep::None)
            {
                SendRestThenClose();
            }
            else if (!m_SendBuffer.Empty())
            {
                // A datagram that waits for the address of its host goes when
                // that lookup completes, to that host only: not to the sender
                // of a datagram that came in meanwhile. Another lookup now
                // would report it twice and leave the first one's answer unused.
                const bool waitsForLookup = m_Lookup && m_Lookup->then == PendingLookup::Then::Send;
                if (m_Protocol == ProtocolTcp)
                {
                    // A send refused otherwise than with WSAEWOULDBLOCK brings
                    // no further FD_WRITE: what waits would never go out, and
                    // nobody would know. The connection ends with OnError.
                    const std::uint64_t registration = m_Registration;
                    try
                    {
                        SendBufferedData();
                    }
                    catch (const SocketError& failure)
                    {
                        if (m_Registration != registration)
                            throw;
                        FailClose(failure.Number());
                    }
                }
                else if (!m_RemoteHostIP.empty() && !waitsForLookup)
                    SendBufferedData();
            }
            else if (m_SendInProgress)
            {
                m_SendInProgress = false;
                Raise([&](CSocketEvents& receiver) { receiver.OnSendComplete(*this); });
            }
            break;
        case FD_ACCEPT:
            OfferConnection();
            break;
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

namespace
{
struct Readiness
{
    bool readable = false;
    bool writable = false;
    bool failed = false; // a connect that failed
};

// A zero-timeout select of one socket; nothing ready when it fails.
Readiness AskReadiness(SOCKET handle)
{
    fd_set read{};
    fd_set write{};
    fd_set except{};
    FD_SET(handle, &read);
    FD_SET(handle, &write);
    FD_SET(handle, &except);
    timeval now{};
    Readiness ready;
    if (Api().select(0, &read, &write, &except, &now) == SOCKET_ERROR)
        return ready;
    ready.readable = FD_ISSET(handle, &read) != 0;
    ready.writable = FD_ISSET(handle, &write) != 0;
    ready.failed = FD_ISSET(handle, &except) != 0;
    return ready;
}
} // namespace

// The queue refused a post of the layer's, so Winsock's notifications may
// have been refused too, and are lost then. Now that the queue has drained,
// the socket is asked what they would have said, which is raised in the
// order Winsock posts it: FD_CONNECT, FD_WRITE, FD_ACCEPT, FD_READ, FD_CLOSE.
// Each is raised only when the object waits for it, so one that was not lost
// and came already is not raised again. What fails in one ends it alone, as
// it would end a posted notification's handling.
bool SocketObject::Recover(std::uint64_t registration)
{
    const auto holds = [&]
    {
        return registration != 0 && registration == m_Registration && m_SocketHandle != INVALID_SOCKET;
    };
    const auto raise = [&](std::int32_t eventCode, std::int32_t errorCode)
    {
        try
        {
            PostSocketEvent(eventCode, errorCode);
        }
        catch (...)
        {
        }
        return holds();
    };
    if (!holds())
        return true;
    const bool stream = m_Protocol == ProtocolTcp;
    const auto waitsToWrite = [&]
    {
        return m_CloseStep != CloseStep::None || !m_SendBuffer.Empty() || m_SendInProgress;
    };
    // Asked in every state: a posted FD_READ or FD_CLOSE acts in each, and a
    // stream may hold its connection in more than Connected and Closing (a
    // failed Listen leaves Error on a working one, a Connect again waits for
    // its lookup on it). Winsock reports only what is true of the socket.
    Readiness ready = AskReadiness(m_SocketHandle);
    if (stream && m_State == StateConnecting)
    {
        if (ready.failed)
        {
            int error = 0;
            int length = sizeof error;
            if (Api().getsockopt(m_SocketHandle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) ==
                    SOCKET_ERROR ||
                error == 0)
                error = WSAECONNREFUSED;
            raise(FD_CONNECT, error);
            return true;
        }
        // Not writable: still under way (its FD_CONNECT is still to come),
        // or connected with its send buffer full (a SendData meanwhile),
        // which the peer's end tells.
        sockaddr_in peer{};
        int length = sizeof peer;
        if (!ready.writable &&
            Api().getpeername(m_SocketHandle, reinterpret_cast<sockaddr*>(&peer), &length) == SOCKET_ERROR)
            return true;
        if (!raise(FD_CONNECT, 0))
            return true;
        ready = AskReadiness(m_SocketHandle);
    }
    if (m_State == StateListening)
    {
        if (ready.readable)
            raise(FD_ACCEPT, 0);
        return true;
    }
    // (A datagram's FD_WRITE is the layer's own post, retried by itself.)
    if (stream && ready.writable && waitsToWrite())
    {
        if (!raise(FD_WRITE, 0))
            return true;
        ready = AskReadiness(m_SocketHandle);
    }
    if (!stream)
    {
        if (ready.readable)
            raise(FD_READ, 0);
        return true;
    }
    // Bytes are raised as FD_READ; the end of the stream (a peek of nothing)
    // or its failure as FD_CLOSE. Each FD_READ reads; after 64 of them the
    // rest waits for the next asking, so that one handling ends while a peer
    // goes on sending.
    for (int round = 0; ready.readable; ++round)
    {
        if (round == 64)
            return false;
        char byte = 0;
        const int peeked = Api().recv(m_SocketHandle, &byte, 1, MSG_PEEK);
        if (peeked <= 0)
        {
            const int error = peeked == 0 ? 0 : Api().WSAGetLastError();
            // Readable and not connected: a listening socket of an object in
            // another state now (a Connect after Listen waits for its
            // lookup), with a connection waiting.
            if (error == WSAENOTCONN)
                raise(FD_ACCEPT, 0);
            else if (error != WSAEWOULDBLOCK)
                raise(FD_CLOSE, error);
            return true;
        }
        if (!raise(FD_READ, 0))
            return true;
        ready = AskReadiness(m_SocketHandle);
    }
    return true;
}

// The peer has closed the connection: what it sent is drained, what waits to
// be sent goes out first (further FD_WRITEs), then the socket is closed and
// OnClose raised. Whatever fails on the way, the close completes: a receive
// that fails now cannot be tried again, and a send that fails ends it with
// OnError.
void SocketObject::ClosedByPeer()
{
    const std::uint64_t registration = m_Registration;
    try
    {
        while (m_Registration == registration && RecvToBuffer() > 0)
            RaiseDataArrival();
    }
    catch (...)
    {
        // The bytes that could not be read are lost with the connection.
    }
    if (m_Registration != registration)
    {
        // A handler closed the socket, or gave the object another one, which
        // must survive the handling that was under way.
        if (m_SocketHandle != INVALID_SOCKET)
            return;
        m_State = StateClosed;
        Raise([&](CSocketEvents& receiver) { receiver.OnClose(*this); }, true);
        return;
    }
    m_State = StateClosing;
    m_CloseStep = CloseStep::CloseConnection;
    try
    {
        SendRestThenClose();
        return;
    }
    catch (const SocketError&)
    {
        throw; // the close itself failed; it is tried again at the next close
    }
    catch (...)
    {
        // Whatever else escapes, the close completes.
    }
    if (m_Registration == registration)
        CompleteClose();
}

// A close that waits for the send buffer: sends what is left (also at each
// FD_WRITE meanwhile); once it has gone out, goes on with the close.
void SocketObject::SendRestThenClose()
{
    const std::uint64_t registration = m_Registration;
    if (!m_SendBuffer.Empty())
    {
        try
        {
            SendBufferedData();
        }
        catch (const SocketError& failure)
        {
            if (m_Registration == registration)
                FailClose(failure.Number());
            return;
        }
        if (m_Registration != registration || !m_SendBuffer.Empty())
            return; // the rest goes at the next FD_WRITE
    }
    switch (m_CloseStep)
    {
    case CloseStep::ShutDownSending:
        // OnSendComplete comes with its FD_WRITE, as after any send.
        m_CloseStep = CloseStep::None;
        Api().shutdown(m_SocketHandle, SD_SEND); // the peer answers with its close
        break;
    case CloseStep::CloseConnection:
        if (m_SendInProgress)
        {
            // Before the socket goes, which drops the FD_WRITE that would
            // bring it.
            m_SendInProgress = false;
            Raise([&](CSocketEvents& receiver) { receiver.OnSendComplete(*this); });
            if (m_Registration != registration || !m_SendBuffer.Empty() || m_SendInProgress)
                return; // the handler sent more, or closed
        }
        CompleteClose();
        break;
    case CloseStep::None:
        break;
    }
}

void SocketObject::CompleteClose()
{
    m_CloseStep = CloseStep::None;
    DestroySocket();
    m_State = StateClosed;
    Raise([&](CSocketEvents& receiver) { receiver.OnClose(*this); }, true);
}

void SocketObject::FailClose(std::int32_t errorCode)
{
    m_CloseStep = CloseStep::None;
    m_State = StateError;
    // What waits to be sent is lost with the connection: nothing may send it
    // later behind the bytes of a new SendData.
    ForgetUnsentData();
    try
    {
        DestroySocket();
    }
    catch (const SocketError&)
    {
        // The socket stays (its close is tried again at the next close); the
        // owner hears of the failure all the same.
    }
    RaiseOnError(errorCode, std::string(), true); // ends the close, as OnClose would
}

void SocketObject::CloseSocket() noexcept
{
    if (m_SocketHandle == INVALID_SOCKET)
        return;
    try
    {
        MSocketSupport::RequireOwnThread("CSocket.CloseSocket");
    }
    catch (...)
    {
        return; // another thread's call does nothing: it raises nothing
    }
    AbandonLookup(); // a lookup still under way is no longer wanted
    if (m_State == StateConnected)
    {
        m_State = StateClosing;
        // What waits to be sent goes out first; sending is shut down then.
        if (m_SendBuffer.Empty())
            Api().shutdown(m_SocketHandle, SD_SEND);
        else
            m_CloseStep = CloseStep::ShutDownSending;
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
} // namespace socket_layer::detail
