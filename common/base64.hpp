#pragma once
// Base64 with the standard alphabet of RFC 4648 and "=" padding.
//
// Decoding is strict: only the alphabet, the length a multiple of four, padding only as the
// last one or two characters of the last group, and the unused low bits of the last character
// zero, so that every byte string has exactly one accepted text.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace common {

enum class Base64Error {
    InvalidCharacter,  // a character outside the alphabet, or "=" before the end
    InvalidLength,     // not a multiple of four characters
    InvalidPadding,    // the wrong number of "=" for the group, or bits set after the data
};

std::string_view base64_error_message(Base64Error error) noexcept;

std::string base64_encode(std::span<const std::uint8_t> bytes);

inline std::string base64_encode(std::string_view bytes) {
    return base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

}  // namespace common
