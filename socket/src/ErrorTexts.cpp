#include "MSocketSupport.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace socket_layer::detail
{
namespace
{
struct ErrorText
{
    std::int32_t code;
    const char* text;
};

// In ascending order of code.
constexpr std::array<ErrorText, 44> kErrorTexts{{
    {10004, "Interrupted function call."},
    {10013, "Permission denied."},
    {10014, "Bad address."},
    {10022, "Invalid argument."},
    {10024, "Too many open files."},
    {10035, "Resource temporarily unavailable."},
    {10036, "Operation now in progress."},
    {10037, "Operation already in progress."},
    {10038, "Socket operation on nonsocket."},
    {10039, "Destination address required."},
    {10040, "Message too long."},
    {10041, "Protocol wrong type for socket."},
    {10042, "Bad protocol option."},
    {10043, "Protocol not supported."},
    {10044, "Socket type not supported."},
    {10045, "Operation not supported."},
    {10046, "Protocol family not supported."},
    {10047, "Address family not supported by protocol family."},
    {10048, "Address already in use."},
    {10049, "Cannot assign requested address."},
    {10050, "Network is down."},
    {10051, "Network is unreachable."},
    {10052, "Network dropped connection on reset."},
    {10053, "Software caused connection abort."},
    {10054, "Connection reset by peer."},
    {10055, "No buffer space available."},
    {10056, "Socket is already connected."},
    {10057, "Socket is not connected."},
    {10058, "Cannot send after socket shutdown."},
    {10060, "Connection timed out."},
    {10061, "Connection refused."},
    {10064, "Host is down."},
    {10065, "No route to host."},
    {10067, "Too many processes."},
    {10091, "Network subsystem is unavailable."},
    {10092, "Winsock.dll version out of range."},
    {10093, "Successful WSAStartup not yet performed."},
    {10101, "Graceful shutdown in progress."},
    {10107, "System call failure."},
    {10109, "Class type not found."},
    {11001, "Host not found."},
    {11002, "Nonauthoritative host not found."},
    {11003, "This is a nonrecoverable error."},
    {11004, "Valid name, no data record of requested type."},
}};

// The binary search below relies on this order, so a row put in the wrong place stops the build.
// So does a row removed without lowering the array size: the spare element at the end has code 0,
// which sorts below 11004. Two rows with the same code would pass, and the search would find the
// first.
static_assert(std::is_sorted(kErrorTexts.begin(), kErrorTexts.end(),
                             [](const ErrorText& a, const ErrorText& b) { return a.code < b.code; }));
} // namespace

std::string MSocketSupport::GetErrorDescription(std::int32_t errorCode)
{
    const auto found = std::lower_bound(kErrorTexts.begin(), kErrorTexts.end(), errorCode,
                                        [](const ErrorText& entry, std::int32_t code) { return entry.code < code; });
    // The search yields the first entry whose code is not less than the one asked for, so a gap
    // lands on a neighbour: 10059 stops at 10060 and must not take its text. Above 11004 it yields
    // end(), which has to be ruled out before it is dereferenced.
    if (found != kErrorTexts.end() && found->code == errorCode)
        return found->text;
    return "Unknown error.";
}

std::string MSocketSupport::GetStartupErrorDescription(std::int32_t errorCode)
{
    switch (errorCode)
    {
    case WSAEINVAL:
        return "The Windows Sockets version specified by the application is not supported by this DLL.";
    case WSASYSNOTREADY:
        return "The underlying network subsystem is not ready for network communication.";
    case WSAVERNOTSUPPORTED:
        return "The version of Windows Sockets API support requested is not provided by this particular "
               "Windows Sockets implementation.";
    default:
        return {};
    }
}
} // namespace socket_layer::detail
