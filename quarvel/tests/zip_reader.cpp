/*
 * Parses a ZIP archive from its end record in the last 22 bytes, so an archive with a trailing
 * comment is not read. It walks the central directory, checks each local header against its
 * directory entry, inflates the raw deflate data and checks size and CRC-32. Mismatches are
 * recorded through gtest expectations, so parsing goes on and later entries are still returned.
 */
#include "quarvel/tests/zip_reader.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>

namespace quarvel_test {
namespace {

// Little-endian: bytes 0x34 then 0x12 give 0x1234. The caller keeps at + 1 inside the view.
std::uint32_t get16(std::string_view s, std::size_t at) {
    return static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8);
}

std::uint32_t get32(std::string_view s, std::size_t at) {
    // Two little-endian halves, low half first.
    return get16(s, at) | (get16(s, at + 2) << 16);
}

// A negative window size selects raw deflate with no zlib header. The output buffer is sized from
// the directory, so one Z_FINISH call must produce exactly size bytes and consume all input.
std::string inflate_raw(std::string_view data, std::size_t size) {
    std::string out(size, '\0');
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, -MAX_WBITS), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(stream.total_out, size);
    EXPECT_EQ(stream.avail_in, 0u);
    inflateEnd(&stream);
    return out;
}

}  // namespace

std::vector<ZipEntry> read_zip(std::string_view zip) {
    std::vector<ZipEntry> entries;
    if (zip.size() < 22) {
        ADD_FAILURE() << "archive shorter than its end record";
        return entries;
    }
    // The end record is taken to sit at the very end, which holds only when there is no archive
    // comment.
    const std::size_t end = zip.size() - 22;
    EXPECT_EQ(get32(zip, end), 0x06054b50u);
    const std::uint32_t count = get16(zip, end + 10);
    // The count on this disk must equal the total count; only single-disk archives are expected.
    EXPECT_EQ(get16(zip, end + 8), count);
    const std::uint32_t directory_size = get32(zip, end + 12);
    std::size_t at = get32(zip, end + 16);
    // The directory must end exactly where the end record begins.
    EXPECT_EQ(at + directory_size, end);
    // The loop stops early when another 46-byte fixed header would overlap the end record; the
    // count check after the loop then reports the shortfall.
    for (std::uint32_t i = 0; i < count && at + 46 <= end; ++i) {
        EXPECT_EQ(get32(zip, at), 0x02014b50u);
        const std::uint32_t method = get16(zip, at + 10);
        const std::uint32_t crc = get32(zip, at + 16);
        const std::uint32_t compressed = get32(zip, at + 20);
        const std::uint32_t size = get32(zip, at + 24);
        const std::uint32_t name_length = get16(zip, at + 28);
        // Lengths of the extra field and the entry comment, skipped when stepping to the next
        // header.
        const std::uint32_t skip = get16(zip, at + 30) + get16(zip, at + 32);
        const std::uint32_t local = get32(zip, at + 42);
        ZipEntry entry;
        entry.name = std::string(zip.substr(at + 46, name_length));
        entry.dos_time = get16(zip, at + 12);
        entry.dos_date = get16(zip, at + 14);
        // Every entry must be deflated (method 8); stored entries are not read here.
        EXPECT_EQ(method, 8u) << entry.name;
        // The local header repeats what the directory says.
        EXPECT_EQ(get32(zip, local), 0x04034b50u);
        EXPECT_EQ(get16(zip, local + 8), method);
        EXPECT_EQ(get32(zip, local + 14), crc);
        EXPECT_EQ(get32(zip, local + 18), compressed);
        EXPECT_EQ(get32(zip, local + 22), size);
        EXPECT_EQ(zip.substr(local + 30, get16(zip, local + 26)), entry.name);
        // The data offset uses the local header's own name and extra lengths, which can differ
        // from the directory's extra length.
        const std::size_t data = local + 30 + get16(zip, local + 26) + get16(zip, local + 28);
        entry.content = inflate_raw(zip.substr(data, compressed), size);
        EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()),
                        static_cast<uInt>(entry.content.size())),
                  crc)
            << entry.name;
        entries.push_back(std::move(entry));
        // 46 fixed bytes plus the name, extra field and comment reach the next directory header.
        at += 46 + name_length + skip;
    }
    EXPECT_EQ(entries.size(), count);
    return entries;
}

}  // namespace quarvel_test
