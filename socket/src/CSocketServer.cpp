// CSocket, the server side: bind, listen, accept.
#include "CSocketDetail.h"

namespace socket_layer::detail
{
namespace
{
// A connection that FD_ACCEPT has just accepted, while its
// OnConnectionRequest is raised: the peer's address that accept wrote, and
// what the listening socket knows of the connection (its local end when the
// listener is bound to one address, its type, the receive size it inherits).
// Accept of that request inside that handler takes these instead of asking
// Winsock again; any other Accept asks.
//
// Phases: offered, from accept until the handler returns; then taken, by the
// first Accept of its handle, or gone, when the handler returns or the layer
// gets a new socket with its handle (the request's socket was closed). A
// handler that processes messages nests the records of further requests; the
// innermost comes first.
struct AcceptedRequest
{
    SOCKET handle = INVALID_SOCKET;
    bool offered = false;
    sockaddr_in peer{};
    std::optional<sockaddr_in> local;
    bool stream = false;          // accepted by a TCP listener
    std::int32_t receiveSize = 0; // what SO_RCVBUF of the listener reads, 0 when not known
    AcceptedRequest* outer = nullptr;
};

thread_local AcceptedRequest* t_OfferedRequests = nullptr;

// Keeps a record offered while its OnConnectionRequest is raised.
class OfferScope
{
public:
    explicit OfferScope(AcceptedRequest& request) noexcept : m_Request(request)
    {
        m_Request.outer = t_OfferedRequests;
        t_OfferedRequests = &m_Request;
    }
    ~OfferScope() { t_OfferedRequests = m_Request.outer; }
    OfferScope(const OfferScope&) = delete;
    OfferScope& operator=(const OfferScope&) = delete;

private:
    AcceptedRequest& m_Request;
};

// The offered record of a handle, now taken; nullptr when there is none.
const AcceptedRequest* TakeOfferedRequest(SOCKET handle) noexcept
{
    for (AcceptedRequest* request = t_OfferedRequests; request != nullptr; request = request->outer)
    {
        if (request->handle == handle && request->offered)
        {
            request->offered = false;
            return request;
        }
    }
    return nullptr;
}
} // namespace

void ForgetAcceptedRequest(SOCKET handle) noexcept
{
    for (AcceptedRequest* request = t_OfferedRequests; request != nullptr; request = request->outer)
        if (request->handle == handle)
            request->offered = false;
}

void SocketObject::Bind(std::int32_t lngLocalPort, const std::string& strLocalIP)
{
    try
    {
        MSocketSupport::RequireOwnThread("CSocket.Bind");
        if (!EnsureSocket())
            return;
        if (!strLocalIP.empty())
        {
            m_LocalIP = strLocalIP;
            m_BindIP = strLocalIP;
        }
        if (lngLocalPort > 0)
            m_LocalPort = lngLocalPort;
        // The address the owner gave, not the local end of a connection the
        // object had: that one bound nothing.
        unsigned long address = INADDR_ANY;
        if (!m_BindIP.empty())
        {
            address = inet_addr(m_BindIP.c_str());
            if (address == INADDR_NONE)
                throw WinsockError(WSAEADDRNOTAVAIL, "CSocket.Bind");
        }
        const sockaddr_in record = IPv4Address(address, m_LocalPort);
        if (Api().bind(m_SocketHandle, reinterpret_cast<const sockaddr*>(&record), sizeof record) == SOCKET_ERROR)
            throw WinsockError(LastWinsockError(), "CSocket.Bind");
        m_Bound = true;
        m_BoundEnd = record;
    }
    catch (const SocketError& failure)
    {
        throw failure.WithSource("CSocket.Bind");
    }
}

void SocketObject::Listen()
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

void SocketObject::Accept(SOCKET requestID)
{
    // A failed Accept leaves the protocol the owner chose: a listening
    // object must not turn into a UDP one because a datagram socket could
    // not be taken over.
    const SocketProtocol protocolBefore = m_Protocol;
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
        // Accepted just now by a listener of this thread: what it knows of
        // the connection is what Winsock would tell.
        const AcceptedRequest* const offered = TakeOfferedRequest(requestID);

        if (offered != nullptr && offered->local)
            TakeLocalEnd(*offered->local, false);
        else
            ReadLocalEnd(false);

        sockaddr_in peer{};
        int length = sizeof peer;
        if (offered != nullptr)
            TakeRemoteEnd(offered->peer);
        else if (Api().getpeername(m_SocketHandle, reinterpret_cast<sockaddr*>(&peer), &length) != SOCKET_ERROR)
            TakeRemoteEnd(peer);

        int type = 0;
        length = sizeof type;
        if (offered != nullptr && offered->stream)
            m_Protocol = ProtocolTcp;
        else if (Api().getsockopt(m_SocketHandle, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) !=
                 SOCKET_ERROR)
            m_Protocol = type == SOCK_STREAM ? ProtocolTcp : ProtocolUdp;

        // An accepted socket has the listener's receive size, or its own once
        // it has been given one; it reads back what it was given.
        const bool given = GiveReceiveBuffer(m_SocketHandle); // refused: the system's size stays
        std::int32_t knownSize = 0;
        if (offered != nullptr)
            knownSize = m_SocketReceiveBuffer > 0 && given ? m_SocketReceiveBuffer : offered->receiveSize;
        ReadBufferSizes(knownSize);
        m_Registration = MSocketSupport::TakeOverSocket(m_SocketHandle, weak_from_this());
        if (m_Registration == 0)
        {
            const auto failure = MSocketSupport::LastError();
            MSocketSupport::CloseUntakenSocket(m_SocketHandle);
            m_SocketHandle = INVALID_SOCKET;
            m_Protocol = protocolBefore;
            throw SocketError(failure.number, "CSocket.Accept", failure.description);
        }
        m_State = StateConnected;
    }
    catch (const SocketError& failure)
    {
        throw failure.WithSource("CSocket.Accept");
    }
}

void SocketObject::TakeRemoteEnd(const sockaddr_in& peer)
{
    m_RemotePort = MSocketSupport::IntegerToUnsigned(static_cast<std::int16_t>(ntohs(peer.sin_port)));
    m_RemoteHostIP = DottedText(peer.sin_addr);
    m_RemoteHost.Give(m_RemoteHostIP);
}

// The local end of every connection that this listening socket accepts, when
// it is bound to one address: that address and the port bound, which is read
// once when the system chose it. Bound to any address, the local address of
// a connection depends on its route: none.
std::optional<sockaddr_in> SocketObject::ListeningEnd()
{
    if (!m_Bound || m_BoundEnd.sin_addr.s_addr == INADDR_ANY)
        return std::nullopt;
    if (m_BoundEnd.sin_port == 0)
    {
        sockaddr_in actual{};
        int length = sizeof actual;
        if (Api().getsockname(m_SocketHandle, reinterpret_cast<sockaddr*>(&actual), &length) == SOCKET_ERROR)
            return std::nullopt;
        m_BoundEnd.sin_port = actual.sin_port;
    }
    return m_BoundEnd;
}

// FD_ACCEPT: accepts the connection and raises OnConnectionRequest with its
// handle (INVALID_SOCKET when accept failed, or when the connection could not
// be told from an earlier socket with its handle). The connection is not
// registered here; Accept of another object takes it over.
void SocketObject::OfferConnection()
{
    AcceptedRequest request;
    int length = sizeof request.peer;
    SOCKET handle = Api().accept(m_SocketHandle, reinterpret_cast<sockaddr*>(&request.peer), &length);
    if (handle != INVALID_SOCKET)
    {
        ++MutableSocketCounters().socketsOpened;
        const MSocketSupport::RegistrationId registration = MSocketSupport::RegisterRequest(handle, m_SocketHandle);
        ForgetAcceptedRequest(handle);
        if (registration == 0)
        {
            // Its notifications cannot be told from those of an earlier socket
            // with its handle: it is closed now, while they are still that
            // one's, and offered as none, as a failed accept is.
            UniqueSocket unregistered(handle);
            handle = INVALID_SOCKET;
        }
        // Nobody could take it over: it is not left open for ever.
        else if (!ReceiverForEvent(false))
        {
            if (MSocketSupport::CloseRegisteredSocket(handle, registration) != 0)
                UniqueSocket unwanted(handle);
            return;
        }
    }
    if (handle != INVALID_SOCKET)
    {
        request.handle = handle;
        request.offered = length == static_cast<int>(sizeof request.peer) && request.peer.sin_family == AF_INET;
        request.local = ListeningEnd();
        request.stream = m_Protocol == ProtocolTcp;
        request.receiveSize = m_ReceiveSizeRead ? m_RecvBufferSize : 0;
    }
    const OfferScope offer(request);
    Raise([&](CSocketEvents& receiver) { receiver.OnConnectionRequest(*this, handle); });
}
} // namespace socket_layer::detail
