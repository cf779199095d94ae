#pragma once
// Helpers shared by the sources of CSocket.

#include "CSocket.h"
#include "MSocketSupport.h"
#include "SocketObject.h"
#include "SocketResources.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>

namespace socket_layer::detail
{
using MSocketSupport::GetErrorDescription;

inline SocketError WinsockError(std::int32_t code, const char* source)
{
    return SocketError(code, source, GetErrorDescription(code));
}

inline std::int32_t LastWinsockError()
{
    return Api().WSAGetLastError();
}

inline std::int32_t ClampToInt32(std::size_t value)
{
    return static_cast<std::int32_t>(std::min<std::size_t>(value, INT32_MAX));
}

inline std::int32_t SaturatingAdd(std::int32_t total, std::int32_t more)
{
    const std::int64_t sum = static_cast<std::int64_t>(total) + more;
    return static_cast<std::int32_t>(std::min<std::int64_t>(sum, INT32_MAX));
}

inline sockaddr_in IPv4Address(std::uint32_t address, std::int32_t port)
{
    sockaddr_in record{};
    record.sin_family = AF_INET;
    record.sin_port = htons(static_cast<u_short>(MSocketSupport::UnsignedToInteger(port)));
    record.sin_addr.s_addr = address;
    return record;
}

inline std::string DottedText(in_addr address)
{
    return MSocketSupport::StringFromPointer(inet_ntoa(address));
}

// The layer has a new socket with this handle: a connection request that had
// it was closed, and what was kept of that request no longer applies.
void ForgetAcceptedRequest(SOCKET handle) noexcept;

// The official name of an address; none when the reverse lookup finds none.
inline std::optional<std::string> NameOfAddress(in_addr address)
{
    const hostent* host = Api().gethostbyaddr(reinterpret_cast<const char*>(&address), sizeof address, AF_INET);
    if (host != nullptr && host->h_name != nullptr)
        return MSocketSupport::StringFromPointer(host->h_name);
    return std::nullopt;
}
template <class Handler>
void SocketObject::Raise(Handler&& handler, bool closing)
{
    const auto receiver = ReceiverForEvent(closing);
    if (!receiver)
        return;
    try
    {
        handler(*receiver);
    }
    catch (...)
    {
        // Not passed on; the delivery raises nothing more but its close.
        if (m_EventScope != nullptr)
            m_EventScope->handlerFailed = true;
    }
}
} // namespace socket_layer::detail
