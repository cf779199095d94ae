#pragma once
// A value together with its VARTYPE code, as CSocket takes its data, type and
// length arguments. Text is kept as bytes: one char per byte, so every byte
// value survives the way from the wire to the text and back. In namespace
// socket_layer, and at global scope unless SOCKET_LAYER_NO_GLOBAL_NAMES is
// defined (see CSocket.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace socket_layer
{
namespace VarType
{
inline constexpr std::uint16_t Empty = 0;        // VT_EMPTY
inline constexpr std::uint16_t I2 = 2;           // VT_I2: 16-bit signed
inline constexpr std::uint16_t I4 = 3;           // VT_I4: 32-bit signed
inline constexpr std::uint16_t R4 = 4;           // VT_R4: single
inline constexpr std::uint16_t R8 = 5;           // VT_R8: double
inline constexpr std::uint16_t Currency = 6;     // VT_CY: ten-thousandths in 64 bits
inline constexpr std::uint16_t Date = 7;         // VT_DATE: days since 1899-12-30
inline constexpr std::uint16_t Text = 8;         // VT_BSTR
inline constexpr std::uint16_t Error = 10;       // VT_ERROR: how an omitted argument arrives
inline constexpr std::uint16_t Bool = 11;        // VT_BOOL: 16 bits, 0 false, -1 true
inline constexpr std::uint16_t Byte = 17;        // VT_UI1
inline constexpr std::uint16_t ByteArray = 8209; // VT_ARRAY | VT_UI1
} // namespace VarType

// The most bytes that GetData into a byte string takes, 0 for every waiting
// byte. A type of its own, made only explicitly (ByteLimit(1024)), so that a
// type code or any other number cannot pass for it: GetData(buffer,
// VarType::Text) does not compile, where it would take 8 bytes.
class ByteLimit
{
public:
    constexpr explicit ByteLimit(std::size_t bytes) noexcept : m_Bytes(bytes) {}
    // Every waiting byte.
    static constexpr ByteLimit None() noexcept { return ByteLimit(0); }

    constexpr std::size_t Bytes() const noexcept { return m_Bytes; }

private:
    std::size_t m_Bytes;
};

class TaggedValue
{
public:
    // Empty (VT_EMPTY).
    TaggedValue() = default;

    TaggedValue(std::int16_t value) : m_Type(VarType::I2), m_Integer(value) {}
    TaggedValue(std::int32_t value) : m_Type(VarType::I4), m_Integer(value) {}
    TaggedValue(long value) : m_Type(VarType::I4), m_Integer(value) {}
    TaggedValue(float value) : m_Type(VarType::R4), m_Real(value) {}
    TaggedValue(double value) : m_Type(VarType::R8), m_Real(value) {}
    TaggedValue(bool value) : m_Type(VarType::Bool), m_Integer(value ? -1 : 0) {}
    TaggedValue(std::uint8_t value) : m_Type(VarType::Byte), m_Integer(value) {}
    // A char is one byte, as in every byte string here: a text of one.
    TaggedValue(char value) : m_Type(VarType::Text), m_Text(1, value) {}
    TaggedValue(signed char value) : TaggedValue(static_cast<std::uint8_t>(value)) {}
    // Neither a wide character (it would become a Long) nor a pointer other
    // than a C string (it would become a boolean) is taken.
    TaggedValue(wchar_t) = delete;
    TaggedValue(char8_t) = delete;
    TaggedValue(char16_t) = delete;
    TaggedValue(char32_t) = delete;
    template <class T>
    TaggedValue(const T*) = delete;
    TaggedValue(std::string value) : m_Type(VarType::Text), m_Text(std::move(value)) {}
    TaggedValue(std::string_view value) : m_Type(VarType::Text), m_Text(value) {}
    TaggedValue(const char* value) : m_Type(VarType::Text), m_Text(value ? value : "") {}
    TaggedValue(std::vector<std::uint8_t> bytes) : m_Type(VarType::ByteArray), m_Bytes(std::move(bytes)) {}

    // An argument that the caller leaves out.
    static TaggedValue Omitted();
    // Currency as its count of ten-thousandths (12.5 is 125000).
    static TaggedValue FromCurrency(std::int64_t tenThousandths);
    // Date as days since 1899-12-30 00:00, the fraction being the time of day.
    static TaggedValue FromDate(double days);
    // Boolean with the 16 bits as given (any non-zero value counts as true).
    static TaggedValue FromBoolBits(std::int16_t bits);

    // The VARTYPE code; an omitted argument reports VarType::Error.
    std::uint16_t Type() const noexcept { return m_Type; }
    bool IsOmitted() const noexcept { return m_Omitted; }
    bool IsEmpty() const noexcept { return m_Type == VarType::Empty; }

    // The stored value of each type. Asking for another type than the one
    // stored raises SocketError 13 (type mismatch).
    std::int16_t Int16() const;
    std::int32_t Int32() const;
    float Single() const;
    double Double() const;
    std::int64_t Currency() const;
    double Date() const;
    const std::string& Text() const;
    bool Bool() const;
    std::int16_t BoolBits() const;
    std::uint8_t Byte() const;
    const std::vector<std::uint8_t>& Bytes() const;

    // A number, or a text that reads as one (blanks around it allowed).
    bool IsNumeric() const;
    // The numeric value; Empty counts as 0. Anything else raises error 13.
    double ToDouble() const;
    // ToDouble rounded to the nearest integer, an exact half to the even one;
    // outside the 32-bit range raises error 6 (overflow).
    std::int32_t ToInt32() const;
    // The value as text, one char per byte (numbers in their usual form).
    std::string ToText() const;

    friend bool operator==(const TaggedValue&, const TaggedValue&) = default;

private:
    std::uint16_t m_Type = VarType::Empty;
    bool m_Omitted = false;
    std::int64_t m_Integer = 0;
    double m_Real = 0.0;
    std::string m_Text;
    std::vector<std::uint8_t> m_Bytes;
};
} // namespace socket_layer

#ifndef SOCKET_LAYER_NO_GLOBAL_NAMES
using socket_layer::ByteLimit;
using socket_layer::TaggedValue;
namespace VarType = socket_layer::VarType;
#endif
