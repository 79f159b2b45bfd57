#pragma once
// A ZIP archive writer: raw Deflate entries (method 8) built in memory.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace report::zip {

class ZipWriter {
  public:
    // Every entry carries `modified` (seconds since the epoch, UTC) as its modification time.
    explicit ZipWriter(std::time_t modified);

    // Compresses one entry at Deflate level 6.
    common::Fallible<void> add(std::string_view name, std::string_view content);

    // The central directory and end record; the archive's bytes.
    common::Fallible<std::string> finish() &&;

  private:
    struct Entry {
        std::string name;
        std::uint32_t crc;
        std::uint64_t compressed_size;
        std::uint64_t size;
        std::uint64_t offset;
    };

    void put_shared_fields(const Entry& e);

    std::string out_;
    std::vector<Entry> entries_;
    std::uint16_t dos_time_ = 0;
    std::uint16_t dos_date_ = 0;
};

}  // namespace report::zip
