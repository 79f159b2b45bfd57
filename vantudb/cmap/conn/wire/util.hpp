#pragma once
// The process-wide request-id counter, and little-endian reads from an in-memory byte slice.

#include <cstdint>
#include <span>

#include "vantudb/error/error.hpp"

namespace vantudb::cmap::conn::wire::util {

// The counter's value before an atomic increment; the first id of the process is 0 and ids wrap
// from the largest signed 32-bit value to the smallest.
std::int32_t next_request_id();

}  // namespace vantudb::cmap::conn::wire::util

namespace vantudb::runtime::sync_read_ext {

// Reads that advance the slice; reading past its end fails with an unexpected-end-of-file I/O
// error "failed to fill whole buffer".
class SyncLittleEndianRead {
  public:
    explicit SyncLittleEndianRead(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    error::Result<std::uint8_t> read_u8_sync();
    error::Result<std::int32_t> read_i32_sync();
    error::Result<std::uint32_t> read_u32_sync();
    // Up to `count` bytes, fewer when the slice ends first.
    std::span<const std::uint8_t> take_up_to(std::size_t count);

    std::span<const std::uint8_t> rest() const noexcept { return bytes_; }

  private:
    std::span<const std::uint8_t> bytes_;
};

error::Error fill_failure();

}  // namespace vantudb::runtime::sync_read_ext
