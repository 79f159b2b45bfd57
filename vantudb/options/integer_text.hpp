#pragma once
// Decimal integer reading for option values.
//
// The rules are the strict ones that connection strings use everywhere: an optional leading
// sign ('+' always; '-' only for signed targets), then at least one ASCII digit and nothing
// else. No white space, no radix prefixes. Failures carry the reason texts that some refusal
// messages quote verbatim.

#include <concepts>
#include <cstdint>
#include <limits>
#include <string_view>

#include "common/result.hpp"

namespace vantudb::client::options {

enum class IntegerTextError {
    Empty,         // "cannot parse integer from empty string"
    InvalidDigit,  // "invalid digit found in string"
    PosOverflow,   // "number too large to fit in target type"
    NegOverflow,   // "number too small to fit in target type"
};

std::string_view describe(IntegerTextError error);

template <std::integral T>
common::Result<T, IntegerTextError> parse_integer(std::string_view text) {
    if (text.empty())
        return common::err(IntegerTextError::Empty);
    bool negative = false;
    if (text.front() == '+' || (std::is_signed_v<T> && text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
        // A lone sign is a bad digit, not an empty number.
        if (text.empty())
            return common::err(IntegerTextError::InvalidDigit);
    }
    T value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return common::err(IntegerTextError::InvalidDigit);
        const T digit = static_cast<T>(c - '0');
        // Accumulate toward the sign so that the most negative value is reachable.
        if (negative) {
            if (value < (std::numeric_limits<T>::min() + digit) / 10) {
                return common::err(IntegerTextError::NegOverflow);
            }
            value = static_cast<T>(value * 10 - digit);
        } else {
            if (value > (std::numeric_limits<T>::max() - digit) / 10) {
                return common::err(IntegerTextError::PosOverflow);
            }
            value = static_cast<T>(value * 10 + digit);
        }
    }
    return value;
}

}  // namespace vantudb::client::options
