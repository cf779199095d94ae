#pragma once
// CSocket: an event-driven TCP/UDP socket over Winsock (IPv4). The owner
// creates it with CSocket::Create(), sets its properties, calls its methods and
// receives its events through a CSocketEvents receiver. No method waits for
// the network: outcomes arrive as events while the thread processes its
// window messages. Failures of a call are raised as SocketError; failures
// that happen later arrive as OnError and are never raised.
//
// Byte strings (the send and receive buffers, text data) are std::string
// holding one char per byte.

#include "SocketError.h"
#include "TaggedValue.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum SocketState : std::int32_t
{
    StateClosed = 0,
    StateListening = 2,
    StateResolvingHost = 4,
    StateHostResolved = 5,
    StateConnecting = 6,
    StateConnected = 7,
    StateClosing = 8,
    StateError = 9,
};

enum SocketProtocol : std::int32_t
{
    ProtocolTcp = 0,
    ProtocolUdp = 1,
};

// Winsock network events as they arrive with a notification.
namespace SocketEvent
{
inline constexpr std::int32_t Read = FD_READ;       // 1
inline constexpr std::int32_t Write = FD_WRITE;     // 2
inline constexpr std::int32_t Accept = FD_ACCEPT;   // 8
inline constexpr std::int32_t Connect = FD_CONNECT; // 16
inline constexpr std::int32_t Close = FD_CLOSE;     // 32
} // namespace SocketEvent

class CSocket;

// The receiver of a CSocket's events. Override what you need; the others do
// nothing. Each event runs to its end before the operation that raised it
// goes on, and a handler may call any member of the socket, release its own
// reference to it, or process window messages (further events then arrive
// nested).
//
// Receiver lifetime: a receiver attached by pointer must stay valid while it
// is attached and the owner holds the object. A handler may delete it after
// detaching it (Events(nullptr)) or after letting go of the owner's last
// reference to the object: before each event the object checks the receiver
// attached at that moment (a weak one must still be there) and that someone
// besides its own delivery still holds it, so once the owner has let go no
// further event of that delivery is raised, to either receiver form.
//
// Handler exceptions: an exception that escapes a handler is never passed
// on, neither to the window procedure nor to the caller of a method whose
// work raised the event (SendData). It ends the events of that delivery; the
// layer still finishes its own work: the bytes of a send go out, and a peer's
// close still closes the socket and ends with OnClose (or with OnError when
// the rest of a send fails on the way).
class CSocketEvents
{
public:
    virtual ~CSocketEvents() = default;

    // Occurs when the connection has been closed
    virtual void OnClose(CSocket& socket) { (void)socket; }

    // Occurs connect operation is completed
    virtual void OnConnect(CSocket& socket) { (void)socket; }

    // A listening socket has accepted a connection; requestID is its handle
    // (INVALID_SOCKET when accept failed), to be handed to Accept of another
    // CSocket.
    virtual void OnConnectionRequest(CSocket& socket, SOCKET requestID) { (void)socket, (void)requestID; }

    // bytesTotal: the number of bytes now waiting in the receive buffer.
    virtual void OnDataArrival(CSocket& socket, std::int32_t bytesTotal) { (void)socket, (void)bytesTotal; }

    // An asynchronous failure: number is the Winsock error code and
    // description its text; scode, helpFile and helpContext are 0 or empty;
    // source is empty, or "CSocket.PostGetHostEvent" when the connect after a
    // lookup failed. What the handler writes to description or cancelDisplay
    // is not read back. A UDP object whose receive of a datagram fails
    // (the datagram is lost) reports it here too, in StateError; it keeps its
    // socket, which goes on receiving.
    virtual void OnError(CSocket& socket, std::int16_t number, std::string& description, std::int32_t scode,
                         const std::string& source, const std::string& helpFile, std::int32_t helpContext,
                         bool& cancelDisplay)
    {
        (void)socket, (void)number, (void)description, (void)scode, (void)source, (void)helpFile, (void)helpContext,
            (void)cancelDisplay;
    }

    // The send buffer has gone out.
    virtual void OnSendComplete(CSocket& socket) { (void)socket; }

    // bytesSent by this step, bytesRemaining still in the send buffer.
    virtual void OnSendProgress(CSocket& socket, std::int32_t bytesSent, std::int32_t bytesRemaining)
    {
        (void)socket, (void)bytesSent, (void)bytesRemaining;
    }
};

namespace MSocketSupport
{
class Delivery;
}

class CSocket : public std::enable_shared_from_this<CSocket>
{
    struct Passkey
    {
        explicit Passkey() = default;
    };

public:
    // Starts Winsock (once per process) and makes a closed TCP object without
    // a socket. Raises SocketError with source
    // "MSocketSupport.InitWinsockService" when Winsock cannot be started, or
    // (SocketErrors::WrongThread) when the layer belongs to another thread:
    // the one whose notification window lives. Use each object on that
    // thread only; its methods called elsewhere raise that error too.
    static std::shared_ptr<CSocket> Create();

    explicit CSocket(Passkey);
    ~CSocket();
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    // The receiver of the events; not owned. The weak form stops delivering
    // once the receiver has gone. Pass nullptr to detach.
    void Events(CSocketEvents* receiver) noexcept;
    void Events(std::weak_ptr<CSocketEvents> receiver) noexcept;

    // Send data to remote computer. The bytes go to Winsock from varData
    // itself; what Winsock does not take is copied into the send buffer
    // before any event is raised. TCP: while bytes of an earlier SendData
    // still wait, the new ones are appended behind them and go out with
    // them; OnSendProgress counts them all (bytesRemaining: everything still
    // waiting), and one OnSendComplete follows once all have gone. UDP: each
    // SendData is one datagram; one still waiting (for its host's lookup, or
    // for Winsock) is replaced.
    void SendData(const TaggedValue& varData);

    // Look at incoming data without removing it from the buffer
    void PeekData(TaggedValue& varData, const TaggedValue& varType = TaggedValue::Omitted(),
                  const TaggedValue& maxLen = TaggedValue::Omitted());

    // Listen for incoming connection requests
    void Listen();

    // Retrieve data sent by the remote computer
    void GetData(TaggedValue& varData, const TaggedValue& varType = TaggedValue::Omitted(),
                 const TaggedValue& maxLen = TaggedValue::Omitted());

    // Retrieve data sent by the remote computer into a byte string that the
    // caller keeps: appends the waiting bytes (at most maxLen of them when
    // maxLen is above 0) to buffer and returns how many it took. A buffer
    // whose capacity holds them takes them without a new allocation, so a
    // string kept and cleared between calls costs none per call, where the
    // TaggedValue form makes a new string each time. Afterwards
    // BytesReceived counts the bytes still waiting, as with that form. An
    // empty receive buffer takes nothing and returns 0.
    std::size_t GetData(std::string& buffer, std::size_t maxLen = 0);

    // The same into memory that the caller owns: fills buffer with at most
    // buffer.size() bytes from the front of the waiting ones and returns
    // how many.
    std::size_t GetData(std::span<char> buffer) noexcept;

    // Connect to the remote computer
    void Connect(const TaggedValue& strRemoteHost = TaggedValue::Omitted(),
                 const TaggedValue& lngRemotePort = TaggedValue::Omitted());

    // Close current connection
    void CloseSocket() noexcept;

    // Binds socket to specific port and adapter
    void Bind(std::int32_t lngLocalPort = 0, const std::string& strLocalIP = std::string());

    // Accept an incoming connection request
    void Accept(SOCKET requestID);

    SocketState State() const noexcept { return m_State; }

    //  Returns the socket handle
    SOCKET SocketHandle() const noexcept { return m_SocketHandle; }

    // Returns/Sets the port to be connected to on the remote computer
    std::int32_t RemotePort() const noexcept { return m_RemotePort; }
    void RemotePort(std::int32_t NewValue) noexcept { m_RemotePort = NewValue; }

    // Returns the remote host IP address
    const std::string& RemoteHostIP() const noexcept { return m_RemoteHostIP; }

    // Returns/Sets the name used to identify the remote computer. The name of
    // the sender of a datagram is looked up (gethostbyaddr) when it is first
    // read, not when the datagram comes; it stays the value of that moment's
    // sender.
    const std::string& RemoteHost() const { return m_RemoteHost.Read(); }
    void RemoteHost(const std::string& NewValue);

    // Returns/Sets the socket protocol
    SocketProtocol Protocol() const noexcept { return m_Protocol; }
    void Protocol(SocketProtocol NewValue) noexcept;

    // Returns/Sets the port used on the local computer
    std::int32_t LocalPort() const noexcept { return m_LocalPort; }
    void LocalPort(std::int32_t NewValue) noexcept { m_LocalPort = NewValue; }

    // Returns the local machine IP address
    const std::string& LocalIP() const noexcept { return m_LocalIP; }

    // Returns the local machine name. After a connect it is looked up from the
    // local address when it is first read.
    const std::string& LocalHostName() const { return m_LocalHostName.Read(); }

    // Returns the number of bytes received on this connection
    std::int32_t BytesReceived() const noexcept { return m_BytesReceived; }

    // Returns/Sets the receive buffer size (SO_RCVBUF) that the object gives
    // its sockets: every one it makes (those of vbSocket too), right after
    // making it and so before it connects, binds or listens, and every one it
    // takes over with Accept, before registering it; a socket that it holds
    // already gets the new size at once. A TCP object reads its receive size
    // from SO_RCVBUF, so each receive then takes up to that many bytes, with
    // fewer notifications per MiB; a UDP receive stays one datagram. 0 and
    // less, the default 0 included, leave the system's size. Raises
    // SocketError with the Winsock error and source
    // "CSocket.ReceiveBufferSize" when Winsock refuses the size for the
    // socket the object holds (the property then keeps its old value); a
    // socket made later that refuses it keeps the system's size.
    std::int32_t ReceiveBufferSize() const noexcept { return m_SocketReceiveBuffer; }
    void ReceiveBufferSize(std::int32_t NewValue);

    // Returns/Sets the backlog that Listen hands to Winsock: how many
    // connections the system keeps waiting until FD_ACCEPT takes them.
    // Default 5; a server that many clients reach at once wants more
    // (SOMAXCONN asks for the system's largest). Read by Listen, passed on
    // unchecked.
    std::int32_t ListenBacklog() const noexcept { return m_ListenBacklog; }
    void ListenBacklog(std::int32_t NewValue) noexcept { m_ListenBacklog = NewValue; }

    // Makes and registers a new socket of the current protocol and returns it
    // (INVALID_SOCKET on failure) without taking it as this object's socket.
    // The socket is the owner's: the owner closes it (closesocket); the
    // object never does, neither while it lives nor when it ends. It is
    // registered to this object, so no other object takes its handle, and it
    // is non-blocking and selected onto the layer's window, but its
    // notifications never act on the object's own socket: they are dropped.
    // Its registration ends when Winsock hands its handle out again to the
    // layer (the owner has closed it), or when the object ends; then nothing
    // is done to the socket, whose handle may name another socket of the
    // owner's by then. An owner that keeps the socket open after the object
    // ends selects its notifications elsewhere itself (WSAAsyncSelect).
    SOCKET vbSocket() noexcept;

private:
    friend class MSocketSupport::Delivery;

    enum AfterResolve : std::int32_t
    {
        AfterResolveConnect = 0,
        AfterResolveSend = 1,
    };

    // A byte string taken from the front. Its storage is kept and reused:
    // bytes are received straight into the free space behind the last ones,
    // and what is still waiting moves to the front only when that space is
    // needed.
    class ByteQueue
    {
    public:
        std::size_t Size() const noexcept { return m_End - m_Start; }
        bool Empty() const noexcept { return m_End == m_Start; }
        // Free space behind the last bytes, without moving or growing.
        std::size_t Room() const noexcept { return m_Capacity - m_End; }
        const char* Data() const noexcept { return m_Storage.get() + m_Start; }
        void Append(const char* data, std::size_t count);
        // Room for count more bytes behind the last ones; Commit counts those
        // of them that were written.
        char* Reserve(std::size_t count);
        void Commit(std::size_t count) noexcept { m_End += (std::min)(count, m_Capacity - m_End); }
        void Assign(const char* data, std::size_t count);
        void Clear() noexcept { m_Start = m_End = 0; }
        void DropFront(std::size_t count) noexcept;

    private:
        std::unique_ptr<char[]> m_Storage;
        std::size_t m_Capacity = 0;
        std::size_t m_Start = 0;
        std::size_t m_End = 0;
    };

    // A host name, given as it is (by the owner, a lookup's official name, a
    // dotted address) or to be found from an address. Such a name is looked
    // up when it is first read, so that an owner that never reads it pays no
    // blocking reverse lookup; before the read, only the address is kept. The
    // name found is kept with its address: a later connection or datagram
    // from the same address reads it without another lookup. A lookup that
    // found no name is made again at the first read after the next
    // connection or datagram, from the same address too.
    //
    // Phases: Given (the value is the given text) and FromAddress (the value
    // is the official name of the address, or its dotted text when none is
    // found). Give leads to Given, FromAddress to FromAddress; the name of the
    // address is looked up at the first Read in FromAddress (Lookup: Due,
    // then Found or NotFound) and kept until another address comes, or until
    // FromAddress again after NotFound.
    class HostName
    {
    public:
        const std::string& Read() const;
        void Give(std::string name);
        void FromAddress(in_addr address) noexcept;

    private:
        enum class Phase
        {
            Given,
            FromAddress,
        };
        Phase m_Phase = Phase::Given;
        std::string m_Given;
        enum class Lookup
        {
            Due,      // the name of m_Address is still to be looked up
            Found,    // m_FoundName is its official name
            NotFound, // m_FoundName is its dotted text
        };
        in_addr m_Address{}; // the address whose name is wanted or found
        mutable Lookup m_Lookup = Lookup::Due;
        mutable std::string m_FoundName;
    };

    // One delivery of events (a notification, a lookup completion, a
    // SendData) while it runs. Whoever makes one holds a reference to the
    // object for its length; it notes a handler that let an exception escape.
    class EventScope
    {
    public:
        explicit EventScope(CSocket& socket) noexcept;
        ~EventScope();
        EventScope(const EventScope&) = delete;
        EventScope& operator=(const EventScope&) = delete;

        bool handlerFailed = false;

    private:
        CSocket& m_Socket;
        EventScope* m_Outer;
    };

    // Raises an event to the receiver, if the rules of receiver lifetime let
    // it have one more; an exception from the handler ends the delivery's
    // events. A closing event comes also after such an exception.
    template <class Handler>
    void Raise(Handler&& handler, bool closing = false);

    // Entry points of the support module. A notification names the
    // registration it belongs to; only one of the object's own socket acts.
    void Notification(std::uint64_t registration, std::int32_t eventCode, std::int32_t errorCode);
    void PostSocketEvent(std::int32_t eventCode, std::int32_t errorCode);
    void PostGetHostEvent(HANDLE taskHandle, std::uint32_t address, const std::string& hostName,
                          std::int32_t errorCode);

    SOCKET MakeSocket(bool handedOut, std::uint64_t& registration) noexcept;
    bool EnsureSocket() noexcept;
    void ForgetUnsentData() noexcept;
    void AbandonLookup() noexcept;
    bool GiveReceiveBuffer(SOCKET socket) const noexcept;
    void ReadBufferSizes(std::int32_t known = 0) noexcept;
    void DestroySocket();
    std::int32_t RecvToBuffer();
    std::size_t TakeRecvData(std::size_t count) noexcept;
    void ExtractRecvData(TaggedValue& varData, bool peek, const TaggedValue& varType, const TaggedValue& maxLen);
    void SendBufferedData(std::optional<std::int32_t> port = std::nullopt);
    bool SendNextPart(std::optional<std::int32_t> port, std::string_view callersBytes = std::string_view());
    std::int32_t ConnectTo(std::uint32_t address);
    void ReadLocalEnd(bool lookUpName);
    void TakeLocalEnd(const sockaddr_in& local, bool lookUpName);
    void TakeRemoteEnd(const sockaddr_in& peer);
    void OfferConnection();
    std::optional<sockaddr_in> ListeningEnd();

    std::shared_ptr<CSocketEvents> LockReceiver() const noexcept;
    std::shared_ptr<CSocketEvents> ReceiverForEvent(bool closing) const noexcept;
    void RaiseOnError(std::int32_t errorCode, const std::string& source, bool closing = false);
    void RaiseDataArrival();
    void ClosedByPeer();
    void SendRestThenClose();
    void CompleteClose();
    void FailClose(std::int32_t errorCode);

    std::int32_t m_PendingAfterResolve = AfterResolveConnect;
    SocketProtocol m_Protocol = ProtocolTcp;
    SocketState m_State = StateClosed;
    std::int32_t m_BytesReceived = 0;
    HostName m_LocalHostName;
    std::string m_LocalIP;
    std::string m_BindIP; // the address given to Bind; LocalIP also tells a connection's local end
    std::int32_t m_LocalPort = 0;
    HostName m_RemoteHost;
    std::string m_RemoteHostIP;
    std::int32_t m_RemotePort = 0;
    SOCKET m_SocketHandle = INVALID_SOCKET;
    HANDLE m_ResolveHandle = nullptr; // the lookup the object waits for
    std::int32_t m_LookupPort = 0;    // the port of a datagram that waits for its lookup
    ByteQueue m_SendBuffer;
    ByteQueue m_RecvBuffer;
    std::int32_t m_RecvBufferSize = 0;
    std::int32_t m_SocketReceiveBuffer = 0; // SO_RCVBUF for the sockets, 0 for the system's
    std::int32_t m_MaxDatagramSize = 0;
    std::int32_t m_ListenBacklog = 5;
    bool m_Bound = false;
    sockaddr_in m_BoundEnd{}; // while m_Bound: the address and port given to bind (port 0: read once at FD_ACCEPT)
    bool m_ReceiveSizeRead = false; // m_RecvBufferSize is what SO_RCVBUF of the socket reads
    bool m_SendInProgress = false;
    bool m_BroadcastEnabled = false;

    // The registration of the object's own socket (0 without one): what
    // tells its notifications, and what a handler did to it, from those of
    // any other socket that has its handle.
    std::uint64_t m_Registration = 0;

    // The registration whose stream has ended: a TCP receive of it returned
    // 0, and nothing can follow, so none is asked for again.
    std::uint64_t m_StreamEnded = 0;

    // A close that waits until the send buffer has gone out: after
    // CloseSocket the sending side is shut down then; after the peer's close,
    // once OnSendComplete has come too, the socket is closed and OnClose
    // raised. A send that fails on the way ends it with OnError. It belongs
    // to the socket the object holds and ends with it.
    enum class CloseStep : std::uint8_t
    {
        None,
        ShutDownSending,
        CloseConnection,
    };
    CloseStep m_CloseStep = CloseStep::None;

    struct HandedOut
    {
        SOCKET socket;
        std::uint64_t registration;
    };
    std::vector<HandedOut> m_HandedOutSockets; // made by vbSocket for the owner
    CSocketEvents* m_Receiver = nullptr;
    std::weak_ptr<CSocketEvents> m_WeakReceiver;
    bool m_UseWeakReceiver = false;
    EventScope* m_EventScope = nullptr; // the innermost delivery under way
    long m_EventScopes = 0;             // deliveries under way, each holding the object once
    std::shared_ptr<void> m_Module;     // the support module's state outlives the object
};
