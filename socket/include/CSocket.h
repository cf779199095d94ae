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
//
// Names: everything the layer offers lives in namespace socket_layer. By
// default its public names (CSocket, CSocketEvents, SocketState and its
// values, SocketProtocol and its values, SocketEvent, SocketError,
// SocketErrors, TaggedValue, VarType) are also usable at global scope. A
// program that has global names of its own that clash with them (another
// framework's CSocket) defines SOCKET_LAYER_NO_GLOBAL_NAMES before it
// includes any header of the layer and writes socket_layer::CSocket.

#include "SocketError.h"
#include "TaggedValue.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace socket_layer
{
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

namespace detail
{
class Delivery;
class SocketObject;
} // namespace detail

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

    // The same for bytes as they are, without making a TaggedValue of them
    // (that would copy them all first): a byte string (one char per byte), a
    // C string (nullptr sends nothing) or raw bytes. They go out as the text
    // form sends its bytes, with the same events and errors.
    void SendData(std::string_view bytes);
    void SendData(const std::string& bytes) { SendData(std::string_view(bytes)); }
    void SendData(const char* bytes) { SendData(bytes != nullptr ? std::string_view(bytes) : std::string_view()); }
    void SendData(std::span<const std::byte> bytes);

    // Look at incoming data without removing it from the buffer
    void PeekData(TaggedValue& varData, const TaggedValue& varType = TaggedValue::Omitted(),
                  const TaggedValue& maxLen = TaggedValue::Omitted());

    // Listen for incoming connection requests
    void Listen();

    // Retrieve data sent by the remote computer
    void GetData(TaggedValue& varData, const TaggedValue& varType = TaggedValue::Omitted(),
                 const TaggedValue& maxLen = TaggedValue::Omitted());

    // Retrieve data sent by the remote computer into a byte string that the
    // caller keeps: appends the waiting bytes (at most maxLen of them, all
    // with ByteLimit::None() or ByteLimit(0)) to buffer and returns how many
    // it took. A buffer
    // whose capacity holds them takes them without a new allocation, so a
    // string kept and cleared between calls costs none per call, where the
    // TaggedValue form makes a new string each time. Afterwards
    // BytesReceived counts the bytes still waiting, as with that form. An
    // empty receive buffer takes nothing and returns 0.
    std::size_t GetData(std::string& buffer, ByteLimit maxLen = ByteLimit::None());
    // Anything else as the limit, a type code such as VarType::Text above
    // all, is refused here: that form has no type, and a number would be
    // taken as a count of bytes.
    template <class NotAByteLimit>
    std::size_t GetData(std::string& buffer, NotAByteLimit maxLen) = delete;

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

    SocketState State() const noexcept;

    //  Returns the socket handle
    SOCKET SocketHandle() const noexcept;

    // Returns/Sets the port to be connected to on the remote computer
    std::int32_t RemotePort() const noexcept;
    void RemotePort(std::int32_t NewValue) noexcept;

    // Returns the remote host IP address
    const std::string& RemoteHostIP() const noexcept;

    // Returns/Sets the name used to identify the remote computer. The name of
    // the sender of a datagram is looked up (gethostbyaddr) when it is first
    // read, not when the datagram comes; it stays the value of that moment's
    // sender.
    const std::string& RemoteHost() const;
    void RemoteHost(const std::string& NewValue);

    // Returns/Sets the socket protocol
    SocketProtocol Protocol() const noexcept;
    void Protocol(SocketProtocol NewValue) noexcept;

    // Returns/Sets the port used on the local computer
    std::int32_t LocalPort() const noexcept;
    void LocalPort(std::int32_t NewValue) noexcept;

    // Returns the local machine IP address
    const std::string& LocalIP() const noexcept;

    // Returns the local machine name. After a connect it is looked up from the
    // local address when it is first read.
    const std::string& LocalHostName() const;

    // Returns the number of bytes received on this connection
    std::int32_t BytesReceived() const noexcept;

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
    std::int32_t ReceiveBufferSize() const noexcept;
    void ReceiveBufferSize(std::int32_t NewValue);

    // Returns/Sets the backlog that Listen hands to Winsock: how many
    // connections the system keeps waiting until FD_ACCEPT takes them.
    // Default 5; a server that many clients reach at once wants more
    // (SOMAXCONN asks for the system's largest). Read by Listen, passed on
    // unchecked.
    std::int32_t ListenBacklog() const noexcept;
    void ListenBacklog(std::int32_t NewValue) noexcept;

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
    friend class detail::Delivery;

    // Everything the object keeps and does lives in its record, so that this
    // header carries the interface alone.
    std::unique_ptr<detail::SocketObject> m_Object;
};
} // namespace socket_layer

#ifndef SOCKET_LAYER_NO_GLOBAL_NAMES
using socket_layer::CSocket;
using socket_layer::CSocketEvents;
using socket_layer::ProtocolTcp;
using socket_layer::ProtocolUdp;
using socket_layer::SocketProtocol;
using socket_layer::SocketState;
using socket_layer::StateClosed;
using socket_layer::StateClosing;
using socket_layer::StateConnected;
using socket_layer::StateConnecting;
using socket_layer::StateError;
using socket_layer::StateHostResolved;
using socket_layer::StateListening;
using socket_layer::StateResolvingHost;
namespace SocketEvent = socket_layer::SocketEvent;
#endif
