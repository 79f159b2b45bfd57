/*
 * Hands out request ids from one process-wide atomic counter, and reads little-endian integers off
 * the front of an in-memory byte slice. Each successful read shrinks the slice, so the next read
 * starts right after it.
 */
#include "vantudb/cmap/conn/wire/util.hpp"

#include <atomic>
#include <cstring>

#include "vantudb/stream/io.hpp"

namespace vantudb::cmap::conn::wire::util {

namespace {
std::atomic<std::int32_t> REQUEST_ID{0};
}

std::int32_t next_request_id() {
    // Wraps like the two's-complement counter it stands for; fetch_add on an atomic signed
    // integer is defined to wrap.
    return REQUEST_ID.fetch_add(1, std::memory_order_seq_cst);
}

}  // namespace vantudb::cmap::conn::wire::util

namespace vantudb::runtime::sync_read_ext {

error::Error fill_failure() {
    return io::io_error(io::IoKind::UnexpectedEof, "failed to fill whole buffer");
}

// On an empty slice it fails and leaves the slice untouched; the four-byte read below does the
// same when fewer than four bytes remain.
error::Result<std::uint8_t> SyncLittleEndianRead::read_u8_sync() {
    if (bytes_.empty())
        return common::err(fill_failure());
    const std::uint8_t v = bytes_[0];
    bytes_ = bytes_.subspan(1);
    return v;
}

error::Result<std::uint32_t> SyncLittleEndianRead::read_u32_sync() {
    if (bytes_.size() < 4)
        return common::err(fill_failure());
    // Byte 0 is the lowest, so 01 02 00 00 gives 0x0201, which is 513.
    const std::uint32_t v =
        static_cast<std::uint32_t>(bytes_[0]) | static_cast<std::uint32_t>(bytes_[1]) << 8 |
        static_cast<std::uint32_t>(bytes_[2]) << 16 | static_cast<std::uint32_t>(bytes_[3]) << 24;
    bytes_ = bytes_.subspan(4);
    return v;
}

error::Result<std::int32_t> SyncLittleEndianRead::read_i32_sync() {
    // The same four bytes read as two's complement, so ff ff ff ff gives -1.
    return read_u32_sync().map([](std::uint32_t v) { return static_cast<std::int32_t>(v); });
}

// Never fails: when the slice is shorter than count, the result is shorter too and the slice ends
// up empty.
std::span<const std::uint8_t> SyncLittleEndianRead::take_up_to(std::size_t count) {
    const std::size_t n = std::min(count, bytes_.size());
    auto taken = bytes_.first(n);
    bytes_ = bytes_.subspan(n);
    return taken;
}

}  // namespace vantudb::runtime::sync_read_ext
