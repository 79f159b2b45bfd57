#pragma once
// ObjectId: the 12-byte identifier of BSON.
//
// Generated ids are 4 bytes of big-endian seconds since the Unix epoch, 5 random bytes drawn once
// per process, and a 3-byte big-endian counter that starts at a random value and wraps.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace bson {

class Error;

class ObjectId {
  public:
    std::array<std::uint8_t, 12> bytes{};

    constexpr ObjectId() = default;
    constexpr explicit ObjectId(const std::array<std::uint8_t, 12>& b) : bytes(b) {}

    // A new id (thread-safe).
    static ObjectId generate();

    // Exactly 24 hexadecimal digits, either case.
    static common::Result<ObjectId, Error> parse_hex(std::string_view hex);

    // 24 lower-case hexadecimal digits.
    std::string to_hex() const;

    // The creation time: the first four bytes, big-endian seconds since the Unix epoch.
    std::uint32_t timestamp() const;

    constexpr auto operator<=>(const ObjectId&) const = default;
};

}  // namespace bson
