/*
 * Reads and writes the 128-bit BID decimal held in Decimal128::bytes as two little-endian 64-bit
 * words. For finite values, the high word holds the sign bit, a 14-bit biased exponent at bit 49
 * and the top 49 coefficient bits; the low word holds the other 64 coefficient bits. The
 * special-value patterns also live in the high word. parse() builds a digit string and an
 * exponent, shifts them into range exactly or fails, then packs them with make_finite. to_string()
 * unpacks the words again and picks plain or scientific notation.
 */
#include "bson/decimal128.hpp"

#include <algorithm>
#include <cstring>

#include "bson/error.hpp"
#include "common/quote.hpp"

namespace bson {

namespace {

using u128 = unsigned __int128;

// Exponent -6176 is stored as 0 and 6111 as 12287, both within the 14 bits make_finite keeps.
constexpr int EXPONENT_BIAS = 6176;
constexpr int EXPONENT_MIN = -6176;
constexpr int EXPONENT_MAX = 6111;
constexpr std::size_t MAX_DIGITS = 34;

constexpr std::uint64_t SIGN_BIT = 1ULL << 63;
constexpr std::uint64_t INFINITY_HIGH = 0x7800000000000000ULL;
constexpr std::uint64_t NAN_HIGH = 0x7C00000000000000ULL;

// 10^34 - 1 is the largest canonical coefficient; it is below 2^113, so its part above bit 64 fits
// the 49 coefficient bits of the high word.
u128 max_coefficient() {
    u128 v = 1;
    for (std::size_t i = 0; i < MAX_DIGITS; ++i)
        v *= 10;
    return v - 1;
}

// Byte 15 is the most significant, matching the little-endian byte order of bytes; from_words is
// the inverse.
std::uint64_t high_word(const std::array<std::uint8_t, 16>& b) {
    std::uint64_t v = 0;
    for (int i = 15; i >= 8; --i)
        v = v << 8 | b[static_cast<std::size_t>(i)];
    return v;
}

std::uint64_t low_word(const std::array<std::uint8_t, 16>& b) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | b[static_cast<std::size_t>(i)];
    return v;
}

Decimal128 from_words(std::uint64_t high, std::uint64_t low) {
    std::array<std::uint8_t, 16> b{};
    for (std::size_t i = 0; i < 8; ++i) {
        b[i] = static_cast<std::uint8_t>(low >> (8 * i));
        b[8 + i] = static_cast<std::uint8_t>(high >> (8 * i));
    }
    return Decimal128(b);
}

// The exponent must already be in range and the coefficient at most 34 digits, since neither is
// masked beyond the 14 exponent bits. With biased at most 12287, the two bits under the sign are
// never both set, so to_string reads the result through its finite branch.
Decimal128 make_finite(bool negative, int exponent, u128 coefficient) {
    const auto biased = static_cast<std::uint64_t>(exponent + EXPONENT_BIAS);
    std::uint64_t high = (biased & 0x3FFF) << 49 | static_cast<std::uint64_t>(coefficient >> 64);
    if (negative)
        high |= SIGN_BIT;
    return from_words(high, static_cast<std::uint64_t>(coefficient));
}

// Only text is lowered, so the second argument must already be lower-case.
bool equals_ignore_case(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() &&
           std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

common::Result<Decimal128, Error> parse_error(std::string_view text, const char* reason) {
    std::string message = "invalid Decimal128 string ";
    common::quote_into(message, text);
    message += ": ";
    message += reason;
    return common::err(Error::deserialization(std::move(message)));
}

}  // namespace

Decimal128::Decimal128() : Decimal128(make_finite(false, 0, 0)) {}

bool Decimal128::is_nan() const {
    return (high_word(bytes) & NAN_HIGH) == NAN_HIGH;
}

bool Decimal128::is_infinite() const {
    return (high_word(bytes) & NAN_HIGH) == INFINITY_HIGH;
}

bool Decimal128::is_negative() const {
    return (high_word(bytes) & SIGN_BIT) != 0;
}

common::Result<Decimal128, Error> Decimal128::parse(std::string_view text) {
    std::string_view rest = text;
    bool negative = false;
    // A sign applies to numbers and infinities; NaN below is always produced positive, whatever
    // sign was read.
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (equals_ignore_case(rest, "infinity") || equals_ignore_case(rest, "inf")) {
        return from_words(INFINITY_HIGH | (negative ? SIGN_BIT : 0), 0);
    }
    if (equals_ignore_case(rest, "nan"))
        return from_words(NAN_HIGH, 0);

    // Digits of the coefficient with leading zeros dropped, and the count of digits after the
    // decimal point.
    std::string digits;
    bool any_digit = false;
    bool seen_point = false;
    std::int64_t fraction_digits = 0;
    std::size_t i = 0;
    for (; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '.') {
            if (seen_point)
                return parse_error(text, "more than one decimal point");
            seen_point = true;
        } else if (c >= '0' && c <= '9') {
            any_digit = true;
            if (seen_point)
                ++fraction_digits;
            // Leading zeros are skipped but still count as fraction digits after the point:
            // "0.001" gives digits "1" and fraction_digits 3, so exponent -3.
            if (c != '0' || !digits.empty())
                digits.push_back(c);
        } else {
            // Scanning stops at the first other character, which may only be an exponent marker.
            break;
        }
    }
    if (!any_digit)
        return parse_error(text, "no digits");

    std::int64_t exponent = 0;
    if (i < rest.size()) {
        if (rest[i] != 'e' && rest[i] != 'E')
            return parse_error(text, "unexpected character");
        ++i;
        bool exponent_negative = false;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
            exponent_negative = rest[i] == '-';
            ++i;
        }
        if (i == rest.size())
            return parse_error(text, "missing exponent digits");
        for (; i < rest.size(); ++i) {
            const char c = rest[i];
            if (c < '0' || c > '9')
                return parse_error(text, "unexpected character");
            // Saturate: anything this large is out of range whatever the digits.
            if (exponent < 100'000'000)
                exponent = exponent * 10 + (c - '0');
        }
        if (exponent_negative)
            exponent = -exponent;
    }
    // "1.50" becomes coefficient 150 with exponent -2, and "1.5E3" becomes 15 with exponent 2.
    exponent -= fraction_digits;

    // More than 34 significant digits: only trailing zeros may go.
    while (digits.size() > MAX_DIGITS) {
        // A 35-digit string ending in 0 loses that zero and the exponent rises by one; any other
        // last digit fails, because dropping it would change the value.
        if (digits.back() != '0')
            return parse_error(text, "inexact rounding");
        digits.pop_back();
        ++exponent;
    }

    // Here every digit was zero, such as "0.00", which keeps exponent -2.
    if (digits.empty()) {
        // Zero keeps its exponent, clamped into range.
        exponent = std::clamp<std::int64_t>(exponent, EXPONENT_MIN, EXPONENT_MAX);
        return make_finite(negative, static_cast<int>(exponent), 0);
    }
    // Too-large exponents are lowered by appending zeros while room remains: "1E6120" becomes
    // 1000000000 with exponent 6111, while "1E6200" runs out of digits and overflows.
    while (exponent > EXPONENT_MAX && digits.size() < MAX_DIGITS) {
        digits.push_back('0');
        --exponent;
    }
    if (exponent > EXPONENT_MAX)
        return parse_error(text, "overflow");
    // Too-small exponents rise only by dropping trailing zeros, which keeps the value exact.
    // digits never empties here because its first digit is nonzero.
    while (exponent < EXPONENT_MIN && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    if (exponent < EXPONENT_MIN)
        return parse_error(text, "underflow");

    // At most 34 digits remain, so the coefficient fits u128 without overflow.
    u128 coefficient = 0;
    for (char c : digits)
        coefficient = coefficient * 10 + static_cast<unsigned>(c - '0');
    return make_finite(negative, static_cast<int>(exponent), coefficient);
}

std::string Decimal128::to_string() const {
    const std::uint64_t high = high_word(bytes);
    const std::uint64_t low = low_word(bytes);
    const bool negative = (high & SIGN_BIT) != 0;
    // The sign prefix is kept for "-0" and "-Infinity", but NaN returns without it.
    std::string out = negative ? "-" : "";

    int biased = 0;
    u128 coefficient = 0;
    // The two bits below the sign both set mark NaN, infinity or the large-coefficient form.
    if ((high >> 61 & 3) == 3) {
        if ((high & NAN_HIGH) == NAN_HIGH)
            return "NaN";
        if ((high & NAN_HIGH) == INFINITY_HIGH)
            return out + "Infinity";
        // The large-coefficient form: its coefficient always exceeds 10^34 - 1, which makes
        // the value a zero with this exponent.
        biased = static_cast<int>(high >> 47 & 0x3FFF);
    } else {
        biased = static_cast<int>(high >> 49 & 0x3FFF);
        coefficient = static_cast<u128>(high & 0x1FFFFFFFFFFFFULL) << 64 | low;
        // A coefficient above 10^34 - 1 is not canonical and reads as zero with its exponent.
        if (coefficient > max_coefficient())
            coefficient = 0;
    }
    const int exponent = biased - EXPONENT_BIAS;

    std::string digits;
    if (coefficient == 0)
        digits = "0";
    while (coefficient != 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(coefficient % 10)));
        coefficient /= 10;
    }
    std::reverse(digits.begin(), digits.end());

    // adjusted is the exponent of the leading digit: coefficient 123 with exponent 3 gives 5.
    const int adjusted = exponent + static_cast<int>(digits.size()) - 1;
    // Plain notation is used when the exponent is at most 0 and the leading digit sits no lower
    // than 10^-6. For example, 1234 with exponent -2 gives "12.34", and 1 with exponent -3 gives
    // point -2 and "0.001".
    if (exponent <= 0 && adjusted >= -6) {
        if (exponent == 0)
            return out + digits;
        const auto point = static_cast<int>(digits.size()) + exponent;  // digits before the point
        if (point > 0) {
            out.append(digits, 0, static_cast<std::size_t>(point));
            out += '.';
            out.append(digits, static_cast<std::size_t>(point));
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        }
        return out;
    }
    // Otherwise scientific notation: 123 with exponent 3 gives "1.23E+5", and 1 with exponent -7
    // gives "1E-7".
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'E';
    out += adjusted >= 0 ? '+' : '-';
    out += std::to_string(adjusted >= 0 ? adjusted : -adjusted);
    return out;
}

}  // namespace bson
