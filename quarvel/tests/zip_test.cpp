/*
 * Tests ZipWriter by reading its output back with read_zip. Names and contents round-trip, large
 * text is deflated, and the timestamp becomes a DOS date and time. Entries compressed separately
 * give a byte-identical archive, and an archive with no entries is the end record alone.
 */
#include "quarvel/report/zip.hpp"

#include <gtest/gtest.h>

#include "quarvel/tests/zip_reader.hpp"

namespace report::zip {
namespace {

TEST(ZipWriter, EntriesReadBackExactly) {
    std::string large;
    for (int i = 0; i < 50000; ++i)
        large += "\"row\",\"" + std::to_string(i * 7919 % 1000) + "\"\n";
    ZipWriter writer(1741338301);  // 2025-03-07 09:05:01 UTC
    ASSERT_TRUE(writer.add("a.csv", "\"x\"\n"));
    // An empty entry must still round-trip as zero bytes.
    ASSERT_TRUE(writer.add("empty.csv", ""));
    ASSERT_TRUE(writer.add("caf\xc3\xa9_schema.csv", large));
    auto archive = std::move(writer).finish();
    ASSERT_TRUE(archive);
    const auto entries = quarvel_test::read_zip(*archive);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "a.csv");
    EXPECT_EQ(entries[0].content, "\"x\"\n");
    EXPECT_EQ(entries[1].content, "");
    EXPECT_EQ(entries[2].name, "caf\xc3\xa9_schema.csv");
    EXPECT_EQ(entries[2].content, large);
    EXPECT_LT(archive->size(), large.size() / 4);  // compressed, not stored
    // MS-DOS date and time: 2025-03-07, 09:05:00 (seconds in pairs).
    EXPECT_EQ(entries[0].dos_date, ((2025u - 1980) << 9) | (3u << 5) | 7u);
    // DOS time keeps seconds in two-second units, so :01 becomes 0 (1 / 2 = 0).
    EXPECT_EQ(entries[0].dos_time, (9u << 11) | (5u << 5) | 0u);
}

// Entries compressed apart, in pieces of any size and at once, give the bytes that add() gives.
TEST(ZipWriter, EntriesCompressedApartGiveTheSameArchive) {
    std::string text;
    for (int i = 0; i < 40000; ++i)
        text += "\"" + std::to_string(i * 7919 % 4099) + "\",\"row\"\n";
    ZipWriter whole(1741338301);
    ASSERT_TRUE(whole.add("a.csv", text));
    ASSERT_TRUE(whole.add("b.csv", "x"));
    ZipWriter apart(1741338301);
    EntryCompressor pieces;
    // Slices of 4099 bytes, with substr clamping the last, shorter one.
    for (std::size_t at = 0; at < text.size(); at += 4099)
        ASSERT_TRUE(pieces.write(std::string_view(text).substr(at, 4099)));
    auto first = std::move(pieces).finish();
    auto second = deflate_entry("x");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(apart.add_deflated("a.csv", *first));
    ASSERT_TRUE(apart.add_deflated("b.csv", *second));
    // The archives match byte for byte only if feeding the compressor in pieces yields the same
    // stream as add() compressing at once.
    EXPECT_EQ(std::move(apart).finish().value(), std::move(whole).finish().value());
}

TEST(ZipWriter, AnArchiveWithoutEntriesIsTheEndRecordAlone) {
    auto archive = ZipWriter(0).finish();
    ASSERT_TRUE(archive);
    // The 4-byte end-record signature followed by 18 zero bytes: disk numbers, entry counts,
    // directory size, offset and comment length are all zero.
    EXPECT_EQ(*archive, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    EXPECT_TRUE(quarvel_test::read_zip(*archive).empty());
}

}  // namespace
}  // namespace report::zip
