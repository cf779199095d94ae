#pragma once
// The process-wide half of the socket layer: starts and ends Winsock, owns the
// hidden window that receives every asynchronous Winsock notification, keeps
// the registries that lead from a socket or a lookup back to its CSocket, and
// hands each notification to that object. Everything runs on the thread that
// owns the window (the user-interface thread); there are no locks.

#include <winsock2.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace socket_layer
{
class CSocket;

namespace detail::MSocketSupport
{
// The thread's last failure as the routines below leave it when they report
// one by their result instead of raising it.
struct ErrorRecord
{
    std::int32_t number = 0;
    std::string source;
    std::string description;
};

const ErrorRecord& LastError() noexcept;
void ClearLastError() noexcept;

// Starts Winsock 1.1 once for the process (each call counts one user until
// its CleanupWinsock) and returns the largest UDP
// datagram it reported (0..65535). Raises SocketError with the start-up text
// when Winsock cannot be started; the next call then tries again.
std::int32_t InitWinsockService();

// Called once by every object that InitWinsockService served, when it
// ends: Winsock ends with the last of them, once no socket is registered and
// no lookup is pending.
void CleanupWinsock();

// Keeps the module's state alive: every object holds one, so the state
// outlives every object, also one that ends during the end of the process.
std::shared_ptr<void> Hold();

// The module belongs to the thread that made its notification window. Raises
// SocketError (SocketErrors::WrongThread, with this source) when another
// thread calls while that window lives. When the window has gone with its
// thread, the module lets go of it here, and the next registration makes a
// new one on the calling thread.
void RequireOwnThread(const char* source);

// One registration of a socket: a generation number that no other
// registration of the process has. 0 is none.
using RegistrationId = std::uint64_t;

// Routes the notifications of a socket to its object, selecting them at once.
// The registry keeps the object only weakly. 0 (with LastError set) when it
// could not be done (10055 when every notification message is held by an
// earlier registration of the handle whose fence the full queue refused); the
// entry is then withdrawn again. A socket handed out to the owner (vbSocket)
// is registered as such: once Winsock hands its handle out again, its owner
// must have closed it, and its registration ends.
RegistrationId RegisterSocket(SOCKET socketHandle, std::weak_ptr<CSocket> owner, bool handedOut = false);

// Accept: RegisterSocket for a socket that the layer got from Winsock (a
// request, or a handed-out socket of an ended object). A request whose
// notifications are all still queued is taken over as it is, without a call
// (see RegisterRequest); any other is selected anew. When that fails after
// ending the socket's ownerless record, the socket keeps its selection under
// that record's message, and a new ownerless record with that message,
// until CloseUntakenSocket closes it or Winsock hands its handle out again.
RegistrationId TakeOverSocket(SOCKET socketHandle, std::weak_ptr<CSocket> owner);

// Closes a socket that TakeOverSocket could not register: through its
// ownerless record when it has one (a fence follows the close; a socket that
// stays open keeps the record), else plainly.
void CloseUntakenSocket(SOCKET socketHandle);

// Stops the notifications of a registered socket and ends its registration;
// the socket stays open. The window goes with the last socket. False when
// there is nothing to do.
bool UnregisterSocket(SOCKET socketHandle);

// Closes a socket of this registration and ends the registration. The close
// itself ends the notifications. 0, or the Winsock error of closesocket: the
// socket then stays open and registered.
int CloseRegisteredSocket(SOCKET socketHandle, RegistrationId registration);

// Ends the registration of a socket handed out to its owner (vbSocket),
// when the object that made it ends, without any call on the socket: the
// socket is the owner's, who closes it, and its handle may name another
// socket of the owner's by now. What still comes for the handle is dropped:
// the record stays, ownerless, until the layer gets the handle again.
void ForgetHandedOutSocket(SOCKET socketHandle, RegistrationId registration) noexcept;

// Winsock has handed out this handle for a new socket (accept): a socket
// handed out to an owner under it before must have been closed.
void HandleGivenOut(SOCKET socketHandle);

// A listener's FD_ACCEPT has accepted a connection, which inherits the
// listener's selection: its notifications come at once, under the
// listener's message. They wait in the queue for the object whose Accept
// takes the socket over (TakeOverSocket keeps the selection and the record,
// now the object's) unless one of them is taken from the queue first, or
// the queue is seen full meanwhile: then what comes for it is dropped, and
// TakeOverSocket ends the request's record and selects the socket anew,
// which posts again what is already true. The request ends too when the
// layer closes it (CloseRegisteredSocket), or Winsock hands its handle out
// again (its owner has closed it). A request keeps neither the window nor
// Winsock, and IsRegistered does not count it. When the listener's message
// is held by a record of the handle whose fence is owed, the request is
// selected anew on a message of its own, ownerless (what came before is that
// record's).
// 0 when it cannot be told apart (the listener is not registered, or that
// selection could not be made); the caller closes it at once then, while
// what came for it is still the held record's.
RegistrationId RegisterRequest(SOCKET request, SOCKET listener);

// Posts FD_WRITE for a registration to its object, behind what is queued for
// it. When that cannot be done now it comes later, never to another one.
void PostWriteNotification(SOCKET socketHandle, RegistrationId registration);

// Whether a socket is registered, to any object.
bool IsRegistered(SOCKET socketHandle) noexcept;

// Whether a socket is registered to this object.
bool IsRegisteredTo(SOCKET socketHandle, const std::weak_ptr<const CSocket>& owner) noexcept;

// Whether this registration of the socket is still under way.
bool IsCurrent(SOCKET socketHandle, RegistrationId registration) noexcept;

// Starts an asynchronous lookup of a host name for an object and returns its
// task handle, or nullptr when it did not start (LastError is set when
// Winsock refused it, and left alone when no result block could be had).
HANDLE ResolveHost(std::string_view hostName, std::weak_ptr<CSocket> owner);

// Withdraws every lookup of an object that is ending: a completion that comes
// later is dropped and its block freed.
void WithdrawLookups(const CSocket* owner) noexcept;

// The English sentence for a Winsock error code, "Unknown error." for others.
std::string GetErrorDescription(std::int32_t errorCode);

// The text for a failed Winsock start-up (10022, 10091, 10092), else empty.
std::string GetStartupErrorDescription(std::int32_t errorCode);

// A zero-terminated ANSI string at an address, the empty text for none.
std::string StringFromPointer(const char* address);

// A port 0..65535 as the 16 bits handed to htons. Raises error 6 outside.
std::int16_t UnsignedToInteger(std::int32_t value);

// The 16 bits from ntohs as a port 0..65535.
std::int32_t IntegerToUnsigned(std::int16_t value) noexcept;

// The halves of a message parameter, each 0..65535.
std::int32_t LoWord(std::uint32_t value) noexcept;
std::int32_t HiWord(std::uint32_t value) noexcept;

// The hidden notification window (nullptr when there is none) and the two
// registered message numbers: the first of the socket notifications'
// messages ("<program>.WinsockMessage") and that of the lookups.
HWND MessageWindow() noexcept;
UINT WinsockMessage() noexcept;
UINT ResolveMessage() noexcept;

// Whether a message number is one of the socket notifications' messages: a
// registration is selected with the first one that no record of its handle
// whose fence is owed holds ("<program>.WinsockMessage.<n>" after the first).
bool IsWinsockMessage(UINT message) noexcept;

// The executable's file name without folder and extension, which names the
// registered messages.
std::string ExecutableBaseName();

// A snapshot of the module's state, cheap enough to read in a loop.
struct SupportState
{
    bool winsockStarted = false;
    std::int32_t maxUdpDatagram = 0;
    bool socketRegistryPresent = false;
    std::size_t registeredSockets = 0;
    bool lookupMapsPresent = false;
    std::size_t pendingLookups = 0; // entries of the lookup registry
    std::size_t lookupBufferEntries = 0;
    std::size_t outstandingBlocks = 0;    // result blocks not yet freed
    std::size_t closingRegistrations = 0; // ended, their fence not yet through
    HWND messageWindow = nullptr;
};

SupportState State() noexcept;
} // namespace detail::MSocketSupport
} // namespace socket_layer

#ifndef SOCKET_LAYER_NO_GLOBAL_NAMES
// For the tests and benchmarks that look at the module.
namespace MSocketSupport = socket_layer::detail::MSocketSupport;
#endif
