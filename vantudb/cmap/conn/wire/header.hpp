#pragma once
// The 16-byte header that opens every wire message.

#include <array>
#include <cstdint>
#include <optional>

#include "vantudb/error/error.hpp"

namespace vantudb::cmap::conn::wire::header {

enum class OpCode : std::int32_t { OpReply = 1, OpQuery = 2004, OpCompressed = 2012, OpMsg = 2013 };

inline constexpr std::size_t HEADER_LENGTH = 16;

struct Header {
    std::int32_t length = 0;
    std::int32_t request_id = 0;
    std::int32_t response_to = 0;
    OpCode op_code = OpCode::OpMsg;

    // Writes the four fields, little-endian, in order.
    std::array<std::uint8_t, HEADER_LENGTH> to_bytes() const;
    // Reads the four fields; an opcode outside the four known ones fails.
    static error::Result<Header> from_bytes(const std::array<std::uint8_t, HEADER_LENGTH>& bytes);
};

}  // namespace vantudb::cmap::conn::wire::header
