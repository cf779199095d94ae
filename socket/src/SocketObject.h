#pragma once
// The record of one CSocket: everything the object keeps and does, and the
// table of its states. CSocket holds one and passes each call of its
// interface on to it; the support module reaches it through Delivery.

#include "CSocket.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace socket_layer::detail
{
// A close that waits until the send buffer has gone out: after CloseSocket
// the sending side is shut down then (ShutDownSending); after the peer's
// close, once OnSendComplete has come too, the socket is closed and OnClose
// raised (CloseConnection). A send that fails on the way ends it with
// OnError.
enum class CloseStep : std::uint8_t
{
    None,
    ShutDownSending,
    CloseConnection,
};

// ---- the object's states ---------------------------------------------------
//
// Between two events an object is in one row of this table: its public state
// (State()), its close step, and whether a send is under way (bytes given to
// SendData whose OnSendComplete has not come yet: m_SendInProgress).
//
//   state          close step       send    what it is
//   Closed         None             no      no connection (a UDP object
//                                           that sends and receives too)
//   Closed         None             yes     datagrams on their way; or what
//                                           a connection had under way when it
//                                           was closed (forgotten with the
//                                           next socket)
//   Listening      None             no      a listener
//   Listening      None             yes     an Accept that failed ended the
//                                           listener's socket and left its
//                                           state; datagrams went since
//   ResolvingHost  None             no/yes  a lookup under way (for a
//                                           connect, or for the datagram
//                                           that waits for it)
//   HostResolved   None             no/yes  the lookup found the host; its
//                                           datagram goes, or the connect
//                                           starts
//   Connecting     None             no/yes  a connect under way (bytes given
//                                           meanwhile wait for it)
//   Connected      None             no/yes  a connection
//   Closing        None             no/yes  CloseSocket has shut the
//                                           sending down (or the rest has
//                                           gone and it was shut down then);
//                                           the peer's close ends it
//   Closing        ShutDownSending  yes     CloseSocket: the rest goes first
//   Closing        ShutDownSending  no      a SendData in that close failed
//                                           and forgot what waited: the
//                                           shutdown follows at the next
//                                           FD_WRITE, or the peer's close
//                                           (or its reset) ends it
//   Closing        CloseConnection  yes     the peer has closed: the rest
//                                           goes first, then OnSendComplete,
//                                           the close and OnClose
//   ResolvingHost, ShutDownSending  yes     Connect with a host name on a
//   HostResolved   CloseConnection  yes     connection that is closing
//                                           (Connect does not look at the
//                                           state): the lookup's states, while
//                                           the close goes on (the connect
//                                           after the lookup fails, 10056)
//   Error          None             no/yes  a failure ended the socket
//                                           (what was under way is
//                                           forgotten with the next socket)
//   Error          ShutDownSending, yes     a call that failed without
//                  CloseConnection          ending the socket (Listen, a
//                                           lookup of Connect) on a
//                                           connection that is closing: the
//                                           close goes on
//
// What each notification does, in every row (nothing looks at the state
// before it acts; a notification comes only for the socket the object holds):
//
//   with an error  the socket is closed, state Error, OnError; the close
//                  step ends.
//   FD_READ        receives into the buffer; OnDataArrival when bytes came.
//                  The state stays.
//   FD_WRITE       close step ShutDownSending: sends the rest; once it has
//                  gone, shuts the sending down and the step ends (Closing,
//                  None). CloseConnection: sends the rest; once it has gone,
//                  OnSendComplete, then the socket is closed, state Closed,
//                  OnClose. No close step: sends what waits (TCP; a datagram
//                  unless it waits for its lookup); with nothing waiting and
//                  a send under way, the send ends and OnSendComplete comes.
//                  A send that fails raises OnError (in a close: state Error,
//                  the socket closed).
//   FD_ACCEPT      OnConnectionRequest with the accepted handle (Listening).
//   FD_CONNECT     the local end is read, state Connected, OnConnect.
//   FD_CLOSE       what the peer sent is read (OnDataArrival); then Closing
//                  with CloseConnection, and FD_WRITE's close step at once:
//                  with nothing left to send the socket is closed, state
//                  Closed, OnClose.
//   lookup result  only for the lookup the object waits for: a failure gives
//                  state Error and OnError; else HostResolved, and the
//                  connect starts (Connecting, or OnError when it fails at
//                  once) or the waiting datagram goes.
struct StateRow
{
    SocketState state;
    CloseStep closeStep;
    bool sending;
};

inline constexpr StateRow kStateTable[] = {
    {StateClosed, CloseStep::None, false},
    {StateClosed, CloseStep::None, true},
    {StateListening, CloseStep::None, false},
    {StateListening, CloseStep::None, true},
    {StateResolvingHost, CloseStep::None, false},
    {StateResolvingHost, CloseStep::None, true},
    {StateHostResolved, CloseStep::None, false},
    {StateHostResolved, CloseStep::None, true},
    {StateConnecting, CloseStep::None, false},
    {StateConnecting, CloseStep::None, true},
    {StateConnected, CloseStep::None, false},
    {StateConnected, CloseStep::None, true},
    {StateClosing, CloseStep::None, false},
    {StateClosing, CloseStep::None, true},
    {StateClosing, CloseStep::ShutDownSending, false},
    {StateClosing, CloseStep::ShutDownSending, true},
    {StateClosing, CloseStep::CloseConnection, true},
    {StateResolvingHost, CloseStep::ShutDownSending, true},
    {StateResolvingHost, CloseStep::CloseConnection, true},
    {StateHostResolved, CloseStep::ShutDownSending, true},
    {StateHostResolved, CloseStep::CloseConnection, true},
    {StateError, CloseStep::None, false},
    {StateError, CloseStep::None, true},
    {StateError, CloseStep::ShutDownSending, true},
    {StateError, CloseStep::CloseConnection, true},
};

// The row an object is in now.
StateRow StateOf(const CSocket& socket) noexcept;

constexpr bool InStateTable(const StateRow& row) noexcept
{
    for (const StateRow& known : kStateTable)
        if (known.state == row.state && known.closeStep == row.closeStep && known.sending == row.sending)
            return true;
    return false;
}

class SocketObject
{
public:
    // Starts Winsock (raises as CSocket::Create says) for the object self.
    explicit SocketObject(CSocket& self);
    ~SocketObject();
    SocketObject(const SocketObject&) = delete;
    SocketObject& operator=(const SocketObject&) = delete;

    // The object as its events and the support module's registries name it.
    operator CSocket&() const noexcept { return m_Self; }
    std::weak_ptr<CSocket> weak_from_this() const noexcept { return m_Self.weak_from_this(); }
    std::shared_ptr<CSocket> shared_from_this() const { return m_Self.shared_from_this(); }

    // The interface of CSocket, as CSocket.h explains it.
    void Events(CSocketEvents* receiver) noexcept;
    void Events(std::weak_ptr<CSocketEvents> receiver) noexcept;
    void SendData(const TaggedValue& varData);
    void SendData(std::string_view bytes);
    void PeekData(TaggedValue& varData, const TaggedValue& varType = TaggedValue::Omitted(),
                  const TaggedValue& maxLen = TaggedValue::Omitted());
    void Listen();
    void GetData(TaggedValue& varData, const TaggedValue& varType = TaggedValue::Omitted(),
                 const TaggedValue& maxLen = TaggedValue::Omitted());
    std::size_t GetData(std::string& buffer, std::size_t maxLen); // 0: no limit
    std::size_t GetData(std::span<char> buffer) noexcept;
    void Connect(const TaggedValue& strRemoteHost = TaggedValue::Omitted(),
                 const TaggedValue& lngRemotePort = TaggedValue::Omitted());
    void CloseSocket() noexcept;
    void Bind(std::int32_t lngLocalPort = 0, const std::string& strLocalIP = std::string());
    void Accept(SOCKET requestID);
    SocketState State() const noexcept { return m_State; }
    SOCKET SocketHandle() const noexcept { return m_SocketHandle; }
    std::int32_t RemotePort() const noexcept { return m_RemotePort; }
    void RemotePort(std::int32_t NewValue) noexcept { m_RemotePort = NewValue; }
    const std::string& RemoteHostIP() const noexcept { return m_RemoteHostIP; }
    const std::string& RemoteHost() const { return m_RemoteHost.Read(); }
    void RemoteHost(const std::string& NewValue);
    SocketProtocol Protocol() const noexcept { return m_Protocol; }
    void Protocol(SocketProtocol NewValue) noexcept;
    std::int32_t LocalPort() const noexcept { return m_LocalPort; }
    void LocalPort(std::int32_t NewValue) noexcept { m_LocalPort = NewValue; }
    const std::string& LocalIP() const noexcept { return m_LocalIP; }
    const std::string& LocalHostName() const { return m_LocalHostName.Read(); }
    std::int32_t BytesReceived() const noexcept { return m_BytesReceived; }
    std::int32_t ReceiveBufferSize() const noexcept { return m_SocketReceiveBuffer; }
    void ReceiveBufferSize(std::int32_t NewValue);
    std::int32_t ListenBacklog() const noexcept { return m_ListenBacklog; }
    void ListenBacklog(std::int32_t NewValue) noexcept { m_ListenBacklog = NewValue; }
    SOCKET vbSocket() noexcept;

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
        explicit EventScope(SocketObject& socket) noexcept;
        ~EventScope();
        EventScope(const EventScope&) = delete;
        EventScope& operator=(const EventScope&) = delete;

        bool handlerFailed = false;

    private:
        SocketObject& m_Socket;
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
    // After the queue was seen full and has drained: asks the socket what a
    // lost notification would have said and raises it. False when it stopped
    // at its limit of reads with bytes still waiting: the end of the stream
    // may be behind them, and it is to be asked again.
    bool Recover(std::uint64_t registration);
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
    // The lookup the object waits for; none when it waits for none. Only the
    // completion of its task acts; what follows is the connect, or the send
    // of the datagram that waits for it, to the port it was sent to.
    struct PendingLookup
    {
        enum class Then : std::uint8_t
        {
            Connect,
            Send,
        };
        HANDLE task = nullptr;
        Then then = Then::Connect;
        std::int32_t port = 0; // Send: the datagram's port
    };
    std::optional<PendingLookup> m_Lookup;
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

    // The close that waits for the send buffer (see CloseStep). It belongs
    // to the socket the object holds and ends with it.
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

    CSocket& m_Self;
};

// The way of the support module (and of StateOf) to an object's record.
class Delivery
{
public:
    static SocketObject& Of(const CSocket& socket) noexcept { return *socket.m_Object; }
};
} // namespace socket_layer::detail
