/*
 * Builds a ZIP archive in memory from raw Deflate entries. EntryCompressor feeds content to zlib
 * piece by piece, keeping a running CRC-32 and size, and its rvalue finish() returns a
 * DeflatedEntry. ZipWriter::add_deflated appends a local header, the name and the compressed bytes
 * to out_ and records where the entry starts. ZipWriter::finish must come last: it appends a
 * central directory record for each recorded entry, then the end record, and gives up the buffer.
 * Sizes, offsets and counts are checked against the 32- and 16-bit fields before they are written.
 */
#include "quarvel/report/zip.hpp"

#include <zlib.h>

#include <limits>

namespace report::zip {
namespace {

constexpr std::uint32_t LOCAL_HEADER = 0x04034b50;
constexpr std::uint32_t CENTRAL_HEADER = 0x02014b50;
constexpr std::uint32_t END_OF_CENTRAL_DIRECTORY = 0x06054b50;
constexpr std::uint16_t VERSION_NEEDED = 20;              // 2.0: Deflate
constexpr std::uint16_t VERSION_MADE_BY = (3 << 8) | 20;  // Unix, 2.0
constexpr std::uint16_t METHOD_DEFLATE = 8;
constexpr std::uint16_t FLAG_UTF8_NAME = 1 << 11;
// Octal 0100644 is a regular file with mode rw-r--r--; a Unix-made archive keeps it in the upper
// 16 bits of the external attributes.
constexpr std::uint32_t REGULAR_FILE_0644 = 0100644u << 16;  // Unix mode in the external attributes
constexpr int LEVEL = 6;

// Without ZIP64 records every size and offset must stay below these.
constexpr std::uint64_t MAX_32 = std::numeric_limits<std::uint32_t>::max();
// The end record counts entries in 16 bits.
constexpr std::size_t MAX_ENTRIES = std::numeric_limits<std::uint16_t>::max();

// ZIP fields are little-endian, so 0x1234 is written as 34 12.
void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

bool is_ascii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

common::Error too_large() {
    return common::Error("the archive is too large for the ZIP format without ZIP64 records");
}

std::uint32_t crc_of(std::string_view data) {
    // crc32_z with no data returns the starting CRC, and the data's CRC is computed on from there.
    return static_cast<std::uint32_t>(
        crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

}  // namespace

ZipWriter::ZipWriter(std::time_t modified) {
    std::tm utc{};
    gmtime_r(&modified, &utc);
    // MS-DOS dates start in 1980 and count seconds in pairs.
    if (utc.tm_year < 80)
        utc = std::tm{.tm_mday = 1, .tm_year = 80};
    // tm_year 207 is the last year that the 7-bit DOS year field holds; earlier times clamp to
    // midnight on the first day of 1980.
    if (utc.tm_year > 207)
        utc = std::tm{
            .tm_sec = 58, .tm_min = 59, .tm_hour = 23, .tm_mday = 31, .tm_mon = 11, .tm_year = 207};
    // Seconds are stored halved: 14:30:45 packs as (14<<11)|(30<<5)|22 = 29654.
    dos_time_ =
        static_cast<std::uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2));
    // The year counts from 1980 in the top 7 bits, the month is 1-based and the day sits in the
    // low 5 bits.
    dos_date_ = static_cast<std::uint16_t>(((utc.tm_year - 80) << 9) | ((utc.tm_mon + 1) << 5) |
                                           utc.tm_mday);
}

// The fields that a local header and its central directory record repeat, from the version
// needed to the name's length.
void ZipWriter::put_shared_fields(std::string& out, const Entry& e) const {
    put16(out, VERSION_NEEDED);
    // Bit 11 marks the name as UTF-8; a name that is all ASCII leaves the bit clear.
    put16(out, is_ascii(e.name) ? 0 : FLAG_UTF8_NAME);
    put16(out, METHOD_DEFLATE);
    put16(out, dos_time_);
    put16(out, dos_date_);
    put32(out, e.crc);
    // These casts are exact because add_deflated refuses any size above MAX_32.
    put32(out, static_cast<std::uint32_t>(e.compressed_size));
    put32(out, static_cast<std::uint32_t>(e.size));
    put16(out, static_cast<std::uint16_t>(e.name.size()));
}

struct EntryCompressor::Stream {
    // started records whether deflateInit2 succeeded, so zlib state is freed only when it exists;
    // failed keeps a compression error for later calls.
    z_stream z{};
    bool started = false;
    bool failed = false;

    ~Stream() {
        if (started)
            deflateEnd(&z);
    }
};

EntryCompressor::EntryCompressor() : stream_(std::make_unique<Stream>()) {
    entry_.crc = crc_of({});
    // Negative window bits select raw Deflate, without zlib's header and trailer, which is what
    // ZIP method 8 stores. If initialisation fails, the failure is reported on the first write or
    // finish.
    if (deflateInit2(&stream_->z, LEVEL, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK)
        stream_->started = true;
}

EntryCompressor::EntryCompressor(EntryCompressor&&) noexcept = default;
EntryCompressor::~EntryCompressor() = default;

common::Fallible<void> EntryCompressor::deflate_piece(std::string_view piece, bool last) {
    if (!stream_->started)
        return common::err(common::Error("failed to start the Deflate compressor"));
    if (stream_->failed)
        return common::err(common::Error("Deflate compression failed"));
    z_stream& z = stream_->z;
    std::string& out = entry_.data;
    // zlib counts in 32 bits, so large pieces go through in slices.
    constexpr std::size_t SLICE = 1u << 30;
    std::size_t in_pos = 0;
    for (;;) {
        const std::size_t in_slice = std::min(SLICE, piece.size() - in_pos);
        // Only the slice that ends the last piece is finished; every earlier slice uses
        // Z_NO_FLUSH.
        const bool final_slice = last && in_pos + in_slice == piece.size();
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data() + in_pos));
        z.avail_in = static_cast<uInt>(in_slice);
        int status = Z_OK;
        do {
            const std::size_t at = out.size();
            // Each round adds at least 64 KiB of room, or half the pending input if that is more,
            // and the resize after deflate trims what was left unused.
            const std::size_t room = std::max<std::size_t>(64 * 1024, z.avail_in / 2);
            out.resize(at + room);
            z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
            z.avail_out = static_cast<uInt>(room);
            status = deflate(&z, final_slice ? Z_FINISH : Z_NO_FLUSH);
            out.resize(at + room - z.avail_out);
            // Z_BUF_ERROR only means no progress was possible in this round; it is not a failure.
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
                // The failure is kept, so later write and finish calls refuse instead of
                // continuing a broken stream.
                stream_->failed = true;
                return common::err(common::Error("Deflate compression failed"));
            }
        } while (final_slice ? status != Z_STREAM_END : z.avail_out == 0 || z.avail_in > 0);
        in_pos += in_slice;
        if (in_pos == piece.size())
            return {};
    }
}

common::Fallible<void> EntryCompressor::write(std::string_view piece) {
    // The CRC and the size cover the uncompressed bytes and are updated before compression.
    entry_.crc = static_cast<std::uint32_t>(
        crc32_z(entry_.crc, reinterpret_cast<const Bytef*>(piece.data()), piece.size()));
    entry_.size += piece.size();
    if (entry_.size > MAX_32)
        return common::err(too_large());
    return deflate_piece(piece, false);
}

common::Fallible<DeflatedEntry> EntryCompressor::finish() && {
    // The empty last piece flushes what deflate held back and writes the end of the stream.
    QV_TRY(deflate_piece({}, true));
    if (entry_.data.size() > MAX_32)
        return common::err(too_large());
    return std::move(entry_);
}

common::Fallible<DeflatedEntry> deflate_entry(std::string_view content) {
    EntryCompressor compressor;
    QV_TRY(compressor.write(content));
    return std::move(compressor).finish();
}

common::Fallible<void> ZipWriter::add(std::string_view name, std::string_view content) {
    const DeflatedEntry entry = QV_TRY(deflate_entry(content));
    return add_deflated(name, entry);
}

common::Fallible<void> ZipWriter::add_deflated(std::string_view name, const DeflatedEntry& entry) {
    // Every limit is checked before anything is written, so a refused entry leaves the archive
    // unchanged; the out_ check keeps the local header's offset within 32 bits.
    if (entries_.size() >= MAX_ENTRIES || name.size() > std::numeric_limits<std::uint16_t>::max() ||
        out_.size() > MAX_32 || entry.size > MAX_32 || entry.data.size() > MAX_32) {
        return common::err(too_large());
    }
    Entry e{std::string(name), entry.crc, entry.data.size(), entry.size, out_.size()};
    put32(out_, LOCAL_HEADER);
    put_shared_fields(out_, e);
    put16(out_, 0);  // no extra field
    out_ += name;
    // The sizes and CRC are known before the header is written, so no data descriptor follows the
    // data.
    out_ += entry.data;
    entries_.push_back(std::move(e));
    return {};
}

common::Fallible<std::string> ZipWriter::finish() && {
    const std::uint64_t directory_offset = out_.size();
    // The central directory starts right after the last entry's data; each record repeats its
    // entry's shared fields and adds the entry's offset.
    for (const Entry& e : entries_) {
        put32(out_, CENTRAL_HEADER);
        put16(out_, VERSION_MADE_BY);
        put_shared_fields(out_, e);
        put16(out_, 0);  // extra field
        put16(out_, 0);  // comment
        put16(out_, 0);  // disk number
        put16(out_, 0);  // internal attributes
        put32(out_, REGULAR_FILE_0644);
        put32(out_, static_cast<std::uint32_t>(e.offset));
        out_ += e.name;
    }
    const std::uint64_t directory_size = out_.size() - directory_offset;
    if (directory_offset > MAX_32 || directory_size > MAX_32)
        return common::err(too_large());
    put32(out_, END_OF_CENTRAL_DIRECTORY);
    put16(out_, 0);  // this disk
    put16(out_, 0);  // disk of the central directory
    // The entry count is given twice, for this disk and in total, and the two match in an archive
    // on a single disk.
    put16(out_, static_cast<std::uint16_t>(entries_.size()));
    put16(out_, static_cast<std::uint16_t>(entries_.size()));
    put32(out_, static_cast<std::uint32_t>(directory_size));
    put32(out_, static_cast<std::uint32_t>(directory_offset));
    put16(out_, 0);  // comment length
    return std::move(out_);
}

}  // namespace report::zip
