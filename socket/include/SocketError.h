#pragma once
// The error that the socket layer raises: a number, the routine that raised it
// ("CSocket.Connect") and an English description. In namespace socket_layer,
// and at global scope unless SOCKET_LAYER_NO_GLOBAL_NAMES is defined (see
// CSocket.h).

#include <cstdint>
#include <stdexcept>
#include <string>

namespace socket_layer
{
class SocketError : public std::runtime_error
{
public:
    SocketError(std::int32_t number, std::string source, std::string description)
        : std::runtime_error(description),
          m_Number(number),
          m_Source(std::move(source)),
          m_Description(std::move(description))
    {
    }

    // Winsock error code, 40006 (wrong protocol or state), 6 (overflow),
    // 13 (type mismatch) or a number built on 0x80040000.
    std::int32_t Number() const noexcept { return m_Number; }
    const std::string& Source() const noexcept { return m_Source; }
    const std::string& Description() const noexcept { return m_Description; }

    // The same error passed on under another routine's name.
    SocketError WithSource(std::string source) const { return SocketError(m_Number, std::move(source), m_Description); }

private:
    std::int32_t m_Number;
    std::string m_Source;
    std::string m_Description;
};

// Numbers the layer raises besides the Winsock codes.
namespace SocketErrors
{
inline constexpr std::int32_t Overflow = 6;
inline constexpr std::int32_t TypeMismatch = 13;
inline constexpr std::int32_t WrongProtocolOrState = 40006;
// Fewer bytes were taken than the requested type needs.
inline constexpr std::int32_t NotEnoughData = -2147221504 + 1;
// The layer was called from a thread other than the one that owns it.
inline constexpr std::int32_t WrongThread = -2147221504 + 2;

inline constexpr const char* WrongProtocolOrStateText =
    "Wrong protocol or connection state for the requested transaction or request.";
inline constexpr const char* OverflowText = "Overflow";
inline constexpr const char* TypeMismatchText = "Type mismatch";
inline constexpr const char* NotEnoughDataText = "Not enough data in the receive buffer for the requested type.";
inline constexpr const char* WrongThreadText =
    "The socket layer belongs to the thread that made its notification window; call it from that thread only.";
} // namespace SocketErrors
} // namespace socket_layer

#ifndef SOCKET_LAYER_NO_GLOBAL_NAMES
using socket_layer::SocketError;
namespace SocketErrors = socket_layer::SocketErrors;
#endif
