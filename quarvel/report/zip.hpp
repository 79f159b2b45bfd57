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

// One entry's content compressed at Deflate level 6, ready to be added to an archive.
struct DeflatedEntry {
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::string data;
};

// Compresses one entry's content as it comes in pieces, so the whole content is never held.
// Compressors are independent of any archive: several entries can be compressed at once on
// several threads and added in order.
class EntryCompressor {
  public:
    EntryCompressor();
    EntryCompressor(EntryCompressor&&) noexcept;
    ~EntryCompressor();

    common::Fallible<void> write(std::string_view piece);
    common::Fallible<DeflatedEntry> finish() &&;

  private:
    common::Fallible<void> deflate_piece(std::string_view piece, bool last);

    struct Stream;
    std::unique_ptr<Stream> stream_;
    DeflatedEntry entry_;
};

// The content compressed whole.
common::Fallible<DeflatedEntry> deflate_entry(std::string_view content);

class ZipWriter {
  public:
    // Every entry carries `modified` (seconds since the epoch, UTC) as its modification time.
    explicit ZipWriter(std::time_t modified);

    // Compresses one entry and adds it.
    common::Fallible<void> add(std::string_view name, std::string_view content);
    // Adds an entry compressed apart; the archive's bytes are those that add() gives.
    common::Fallible<void> add_deflated(std::string_view name, const DeflatedEntry& entry);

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

    std::string out_;
    std::vector<Entry> entries_;
    std::uint16_t dos_time_ = 0;
    std::uint16_t dos_date_ = 0;
};

}  // namespace report::zip
