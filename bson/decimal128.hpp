#pragma once
// Decimal128: the IEEE 754-2008 128-bit decimal in its binary-integer (BID) encoding.
//
// parse() and to_string() follow the canonical string rules of BSON decimals: no rounding except
// where it is exact (dropping trailing zeros, clamping the exponent of zero), errors on overflow
// and underflow; to_string() gives "NaN", "Infinity", "-Infinity", "-0", "0.001", "1.23E+5".

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace bson {

class Error;

class Decimal128 {
  public:
    // Little-endian, exactly as on the wire.
    std::array<std::uint8_t, 16> bytes{};

    // Zero (coefficient 0, exponent 0): "0".
    Decimal128();
    constexpr explicit Decimal128(const std::array<std::uint8_t, 16>& b) : bytes(b) {}

    static common::Result<Decimal128, Error> parse(std::string_view text);

    // The canonical text.
    std::string to_string() const;

    bool is_nan() const;
    bool is_infinite() const;
    bool is_negative() const;  // the sign bit

    bool operator==(const Decimal128&) const = default;  // bytewise
};

}  // namespace bson
