#pragma once
// A ZIP archive writer: raw Deflate entries (method 8) built in memory.

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace report::zip {

class ZipWriter {
  public:
    // Every entry carries `modified` (seconds since the epoch, UTC) as its modification time.
    explicit ZipWriter(std::time_t modified);

    ZipWriter(ZipWriter&&) noexcept;
    ~ZipWriter();

    // Compresses one entry at Deflate level 6.
    common::Fallible<void> add(std::string_view name, std::string_view content);

    // The same for content that comes in pieces: begin_entry, write for each piece, end_entry.
    // The pieces are compressed as they come, so the whole content is never held; the archive's
    // bytes are the same as add() gives.
    common::Fallible<void> begin_entry(std::string_view name);
    common::Fallible<void> write(std::string_view piece);
    common::Fallible<void> end_entry();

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

    void put_shared_fields(std::string& out, const Entry& e) const;
    common::Fallible<void> deflate_piece(std::string_view piece, bool last);
    void drop_entry();

    struct Stream;
    std::unique_ptr<Stream> stream_;  // the entry being written

    std::string out_;
    std::vector<Entry> entries_;
    std::uint16_t dos_time_ = 0;
    std::uint16_t dos_date_ = 0;
};

}  // namespace report::zip
