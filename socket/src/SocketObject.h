#pragma once
// The record of one CSocket: everything the object keeps and does. CSocket
// holds one and passes each call of its interface on to it; the support
// module reaches it through Delivery.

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

    CSocket& m_Self;
};
} // namespace socket_layer::detail
