/*
 * Converts the 16-byte wire header to and from bytes as four little-endian 32-bit integers:
 * length, request id, response to, op code. On reading, any op code outside OpCode is rejected.
 */
#include "vantudb/cmap/conn/wire/header.hpp"

#include <fmt/format.h>

#include "vantudb/cmap/conn/wire/util.hpp"

namespace vantudb::cmap::conn::wire::header {

namespace {
void put_i32(std::uint8_t* out, std::int32_t v) {
    // Going through uint32 keeps two's-complement bytes: -1 is written FF FF FF FF, and 2013 as DD
    // 07 00 00.
    const auto u = static_cast<std::uint32_t>(v);
    out[0] = static_cast<std::uint8_t>(u);
    out[1] = static_cast<std::uint8_t>(u >> 8);
    out[2] = static_cast<std::uint8_t>(u >> 16);
    out[3] = static_cast<std::uint8_t>(u >> 24);
}
}  // namespace

std::array<std::uint8_t, HEADER_LENGTH> Header::to_bytes() const {
    std::array<std::uint8_t, HEADER_LENGTH> out{};
    put_i32(out.data(), length);
    put_i32(out.data() + 4, request_id);
    put_i32(out.data() + 8, response_to);
    put_i32(out.data() + 12, static_cast<std::int32_t>(op_code));
    return out;
}

error::Result<Header> Header::from_bytes(const std::array<std::uint8_t, HEADER_LENGTH>& bytes) {
    runtime::sync_read_ext::SyncLittleEndianRead in(bytes);
    Header h;
    h.length = QV_TRY(in.read_i32_sync());
    h.request_id = QV_TRY(in.read_i32_sync());
    h.response_to = QV_TRY(in.read_i32_sync());
    const std::int32_t code = QV_TRY(in.read_i32_sync());
    // Only the four OpCode values reach the cast, so op_code always holds a named enumerator.
    switch (code) {
        case 1:
        case 2004:
        case 2012:
        case 2013:
            h.op_code = static_cast<OpCode>(code);
            return h;
        default:
            return common::err(error::Error(error::ErrorKind::InvalidResponse{
                fmt::format("Invalid wire protocol opcode: {}", code)}));
    }
}

}  // namespace vantudb::cmap::conn::wire::header
