#pragma once
// Hexadecimal digits.

#include <cstdint>
#include <span>
#include <string>

namespace common {

// The lowercase hexadecimal digit of the low four bits of `value`.
constexpr char hex_digit(unsigned value) {
    return "0123456789abcdef"[value & 0xF];
}

// Appends two lowercase hexadecimal digits per byte.
inline void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        out += hex_digit(b >> 4);
        out += hex_digit(b);
    }
}

// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace common
