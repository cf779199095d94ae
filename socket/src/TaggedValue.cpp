#include "TaggedValue.h"

#include "SocketError.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace socket_layer
{
namespace
{
[[noreturn]] void ThrowTypeMismatch()
{
    throw SocketError(SocketErrors::TypeMismatch, "TaggedValue", SocketErrors::TypeMismatchText);
}

[[noreturn]] void ThrowOverflow()
{
    throw SocketError(SocketErrors::Overflow, "TaggedValue", SocketErrors::OverflowText);
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Reads a whole text as a decimal number, blanks around it allowed.
bool ParseNumber(std::string_view text, double& value)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    // The sign is taken off by hand because from_chars accepts a leading minus but no leading
    // plus.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
    {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Without the test for a second sign, "--5" would pass: from_chars would read -5 and the
    // negation would make it 5.
    if (text.empty() || text.front() == '+' || text.front() == '-')
        return false;
    double parsed = 0.0;
    // from_chars stops at the first character that doesn't fit, so the end must be compared too:
    // "12abc" parses as 12 but is refused. A number out of range, such as "1e999", also returns
    // false, and the caller's value stays untouched.
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), parsed, std::chars_format::general);
    // from_chars also reads "inf" and "nan", which are not numbers here.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(parsed))
        return false;
    value = negative ? -parsed : parsed;
    return true;
}

// A double by its 15 significant digits, a single by its own 7: 0.1f reads
// "0.1", not the digits of the double nearest to it.
std::string FormatReal(double value, int digits = 15)
{
    // 15 digits with sign, point and a three-digit exponent take at most 22 characters, so 32
    // leave room for the terminator.
    char text[32];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}
} // namespace

TaggedValue TaggedValue::Omitted()
{
    TaggedValue value;
    value.m_Type = VarType::Error;
    value.m_Omitted = true;
    return value;
}

TaggedValue TaggedValue::FromCurrency(std::int64_t tenThousandths)
{
    TaggedValue value;
    value.m_Type = VarType::Currency;
    value.m_Integer = tenThousandths;
    return value;
}

TaggedValue TaggedValue::FromDate(double days)
{
    TaggedValue value;
    value.m_Type = VarType::Date;
    value.m_Real = days;
    return value;
}

TaggedValue TaggedValue::FromBoolBits(std::int16_t bits)
{
    TaggedValue value;
    value.m_Type = VarType::Bool;
    value.m_Integer = bits;
    return value;
}

std::int16_t TaggedValue::Int16() const
{
    if (m_Type != VarType::I2)
        ThrowTypeMismatch();
    return static_cast<std::int16_t>(m_Integer);
}

std::int32_t TaggedValue::Int32() const
{
    if (m_Type != VarType::I4)
        ThrowTypeMismatch();
    return static_cast<std::int32_t>(m_Integer);
}

float TaggedValue::Single() const
{
    if (m_Type != VarType::R4)
        ThrowTypeMismatch();
    return static_cast<float>(m_Real);
}

double TaggedValue::Double() const
{
    if (m_Type != VarType::R8)
        ThrowTypeMismatch();
    return m_Real;
}

std::int64_t TaggedValue::Currency() const
{
    if (m_Type != VarType::Currency)
        ThrowTypeMismatch();
    return m_Integer;
}

double TaggedValue::Date() const
{
    if (m_Type != VarType::Date)
        ThrowTypeMismatch();
    return m_Real;
}

// The reference points into this object, so it must not outlive it.
const std::string& TaggedValue::Text() const
{
    if (m_Type != VarType::Text)
        ThrowTypeMismatch();
    return m_Text;
}

bool TaggedValue::Bool() const
{
    return BoolBits() != 0;
}

std::int16_t TaggedValue::BoolBits() const
{
    if (m_Type != VarType::Bool)
        ThrowTypeMismatch();
    return static_cast<std::int16_t>(m_Integer);
}

std::uint8_t TaggedValue::Byte() const
{
    if (m_Type != VarType::Byte)
        ThrowTypeMismatch();
    return static_cast<std::uint8_t>(m_Integer);
}

const std::vector<std::uint8_t>& TaggedValue::Bytes() const
{
    if (m_Type != VarType::ByteArray)
        ThrowTypeMismatch();
    return m_Bytes;
}

bool TaggedValue::IsNumeric() const
{
    switch (m_Type)
    {
    case VarType::Empty:
    case VarType::I2:
    case VarType::I4:
    case VarType::R4:
    case VarType::R8:
    case VarType::Currency:
    case VarType::Date:
    case VarType::Bool:
    case VarType::Byte:
        return true;
    case VarType::Text:
    {
        double ignored = 0.0;
        return ParseNumber(m_Text, ignored);
    }
    default:
        return false;
    }
}

double TaggedValue::ToDouble() const
{
    switch (m_Type)
    {
    case VarType::Empty:
        return 0.0;
    case VarType::I2:
    case VarType::I4:
    case VarType::Bool:
    case VarType::Byte:
        return static_cast<double>(m_Integer);
    case VarType::Currency:
        return static_cast<double>(m_Integer) / 10000.0;
    case VarType::R4:
    case VarType::R8:
    case VarType::Date:
        return m_Real;
    case VarType::Text:
    {
        double value = 0.0;
        if (!ParseNumber(m_Text, value))
            ThrowTypeMismatch();
        return value;
    }
    default:
        ThrowTypeMismatch();
    }
}

std::int32_t TaggedValue::ToInt32() const
{
    // nearbyint rounds in the default mode, to nearest with halves to even.
    const double rounded = std::nearbyint(ToDouble());
    // The range is tested after rounding, so 2147483647.4 passes and 2147483647.5 overflows. The
    // condition is written as a negation because NaN fails both comparisons and must end in the
    // overflow too.
    if (!(rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::min()) &&
          rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::max())))
        ThrowOverflow();
    return static_cast<std::int32_t>(rounded);
}

std::string TaggedValue::ToText() const
{
    switch (m_Type)
    {
    case VarType::Empty:
        return {};
    case VarType::I2:
    case VarType::I4:
    case VarType::Byte:
        return std::to_string(m_Integer);
    case VarType::Currency:
        return FormatReal(static_cast<double>(m_Integer) / 10000.0);
    case VarType::R4:
        return FormatReal(m_Real, 7);
    case VarType::R8:
    case VarType::Date:
        return FormatReal(m_Real);
    case VarType::Bool:
        return m_Integer != 0 ? "True" : "False";
    case VarType::Text:
        return m_Text;
    case VarType::ByteArray:
        return std::string(m_Bytes.begin(), m_Bytes.end());
    default:
        ThrowTypeMismatch();
    }
}
} // namespace socket_layer
