/*
 * Tests Decimal128 parsing, canonical printing and wire encoding against fixed vectors, and tests
 * ObjectId hex handling and generation. Canonical strings must parse to the given 16 bytes and
 * print back unchanged. Looser spellings must print in canonical form, and malformed, overflowing,
 * underflowing or inexact strings must fail with a Deserialization error. Two helpers convert
 * between Decimal128 bytes and hex so that both directions of the encoding are checked.
 */
#include "bson/decimal128.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "bson/error.hpp"
#include "bson/oid.hpp"

namespace bson {
namespace {

// The 16 bytes in wire order (little-endian), as hexadecimal.
std::string wire_hex(const Decimal128& d) {
    // Byte 0xD2 becomes "D" from 0xD2 >> 4 == 13, then "2" from 0xD2 & 0xF. Bytes are emitted in
    // array order, so the output is always 32 uppercase characters.
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : d.bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 0xF];
    }
    return out;
}

// Reads exactly 16 two-character pairs, for example i == 3 takes characters 6 and 7. The input
// must therefore have at least 32 hex characters and no spaces.
Decimal128 from_wire_hex(std::string_view hex) {
    Decimal128 d;
    for (std::size_t i = 0; i < 16; ++i) {
        d.bytes[i] =
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    }
    return d;
}

// One canonical vector: a string, plus optionally its expected wire bytes in the hex layout of
// wire_hex.
struct CanonicalCase {
    const char* text;
    const char* wire;  // empty when only the text is checked
};

// Canonical strings: they parse to these bytes and print back unchanged.
TEST(Decimal128, CanonicalVectors) {
    // An empty wire string checks only that the text parses and prints back identically.
    const CanonicalCase cases[] = {
        {"0", "00000000000000000000000000004030"},
        {"-0", "000000000000000000000000000040B0"},
        {"1", "01000000000000000000000000004030"},
        {"-1", "010000000000000000000000000040B0"},
        {"0.1", "0100000000000000000000000000 3E30"},
        {"0.001234", "D2040000000000000000000000003430"},
        {"1234567890123456789012345678901234", "F2AF967ED05C82DE3297FF6FDE3C4030"},
        {"0.1234567890123456789012345678901234", "F2AF967ED05C82DE3297FF6FDE3CFC2F"},
        {"5192296858534827628530496329220095", "FFFFFFFFFFFFFFFFFFFFFFFFFFFF4030"},
        {"9.999999999999999999999999999999999E+6144", "FFFFFFFF638E8D37C087ADBE09EDFF5F"},
        {"9.999999999999999999999999999999999E-6143", "FFFFFFFF638E8D37C087ADBE09ED0100"},
        {"1.000000000000000000000000000000000E+6144", "000000000A5BC138938D44C64D31FE5F"},
        {"1E-6176", "01000000000000000000000000000000"},
        {"-1E-6176", "01000000000000000000000000000080"},
        {"0E+6111", "0000000000000000000000000000FE5F"},
        {"0E-6176", "00000000000000000000000000000000"},
        {"1.0E+6112", "0A00000000000000000000000000FE5F"},
        {"Infinity", "00000000000000000000000000000078"},
        {"-Infinity", "000000000000000000000000000000F8"},
        {"NaN", "0000000000000000000000000000007C"},
        {"0.00123400000", ""},
        {"0.000001234", ""},
        {"1.234E-7", ""},
        {"1.234567890123456789012345678901234E-7", ""},
        {"-1.00E-8", ""},
        {"0E+6000", ""},
        {"0E-611", ""},
        {"1E+3", ""},
        {"1.050E+4", ""},
        {"1.05E+3", ""},
        {"123456789.000000", ""},
        {"-345678.5432", ""},
        {"0.000000", ""},
        {"0E-9", ""},
        {"-0.00", ""},
        {"-0E+3", ""},
        {"1.23E+5", ""},
        {"1.000000000000000000000000000000000E+39", ""},
    };
    for (const auto& c : cases) {
        auto parsed = Decimal128::parse(c.text);
        // ASSERT stops the test on the first failed parse, so the dereference on the next line
        // never runs on an error.
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().to_string();
        EXPECT_EQ(parsed->to_string(), c.text);
        std::string wire = c.wire;
        // Spaces are removed before comparing, so a wire string may contain spaces without
        // affecting the check.
        wire.erase(std::remove(wire.begin(), wire.end(), ' '), wire.end());
        if (!wire.empty()) {
            EXPECT_EQ(wire_hex(*parsed), wire) << c.text;
            // Decoding the expected bytes must print the same canonical text, which tests printing
            // independently of the parser.
            EXPECT_EQ(from_wire_hex(wire).to_string(), c.text);
        }
    }
}

// Strings that parse but are not canonical.
TEST(Decimal128, ParseOnlyVectors) {
    // Each pair is an accepted input and its canonical output. Spelling is case-insensitive and a
    // leading "+" is dropped. Exponents out of range are absorbed where exact: 1E6112 becomes
    // coefficient 10 at exponent 6111, printed 1.0E+6112. 10E-6177 drops the trailing zero to
    // reach 1E-6176, and zero exponents clamp to 6111 or -6176.
    const std::pair<const char*, const char*> cases[] = {
        {"1E3", "1E+3"},
        {"1e+3", "1E+3"},
        {"-100E-10", "-1.00E-8"},
        {"12345689012345789012345E+12", "1.2345689012345789012345E+34"},
        {"+1234567890123456789012345678901234", "1234567890123456789012345678901234"},
        {"1E6112", "1.0E+6112"},
        {"1E+6144", "1.000000000000000000000000000000000E+6144"},
        {"1000000000000000000000000000000000000000", "1.000000000000000000000000000000000E+39"},
        {"10E-6177", "1E-6176"},
        {"0E+8000", "0E+6111"},
        {"0E-8000", "0E-6176"},
        {"-0E-8000", "-0E-6176"},
        {"nan", "NaN"},
        {"nAn", "NaN"},
        {"-NaN", "NaN"},
        {"inf", "Infinity"},
        {"INF", "Infinity"},
        {"+infinity", "Infinity"},
        {"infiniTY", "Infinity"},
        {"-inf", "-Infinity"},
        {"-Infinity", "-Infinity"},
        {".5", "0.5"},
        {"5.", "5"},
        {"00012345", "12345"},
        {"-00345678.5432", "-345678.5432"},
        {"0.000000000", "0E-9"},
        {".0", "0.0"},
        {"-.00", "-0.00"},
        {"0.0000001234", "1.234E-7"},
        {"123E-3", "0.123"},
        {"0.00000000000000000000000000000000000000000000000000000000000000001", "1E-65"},
    };
    for (const auto& [text, canonical] : cases) {
        auto parsed = Decimal128::parse(text);
        ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().to_string();
        // The input is streamed as well, so a failure names the vector.
        EXPECT_EQ(parsed->to_string(), canonical) << text;
    }
}

TEST(Decimal128, ParseErrors) {
    // Failures cover syntax, stray spaces, partial keywords, out-of-range exponents and too many
    // significant digits. Forty digits that end in zeros still parse, as ParseOnlyVectors shows,
    // but 35 nonzero-ending digits cannot be stored exactly and are rejected.
    const char* cases[] = {
        "",
        ".",
        "+",
        "-",
        "e5",
        "E+02",
        "1e",
        "1.2e+",
        "1.2e-",
        "1.2.3",
        "1..0",
        "..1",
        "1abc",
        "1.24abc",
        "1.24E+02E+02",
        "0x1",
        " 1",
        "1 ",
        "Infi",
        "Infinit",
        "-Infinit",
        ".Infinity",
        "NaNs",
        "NaNq",
        "-Inf5",
        "-9Inf",
        "1E+6145",                              // overflow
        "-7e10000",                             // overflow
        "1E-6177",                              // underflow
        "12345678901234567890123456789012345",  // 35 digits, inexact
        "-1.11111111111111111111111111111234650",
    };
    for (const char* text : cases) {
        auto parsed = Decimal128::parse(text);
        // The streamed message is evaluated only on failure, when parsed holds a value, so the
        // dereference is valid there.
        ASSERT_FALSE(parsed.ok()) << '"' << text << "\" parsed as " << parsed->to_string();
        // Every failure, including overflow and inexact input, reports the Deserialization kind.
        EXPECT_EQ(parsed.error().kind(), ErrorKind::Deserialization);
    }
}

TEST(Decimal128, NonCanonicalEncodingsPrintAsZero) {
    // Coefficient 2^113 - 1 exceeds 10^34 - 1: the value is zero with its exponent.
    EXPECT_EQ(from_wire_hex("FFFFFFFFFFFFFFFFFFFFFFFFFFFF4130").to_string(), "0");
    // The large-coefficient form (combination bits 11, not infinity or NaN) is always zero.
    EXPECT_EQ(from_wire_hex("0000000000000000000000000000106C").to_string(), "0");
    // NaN ignores sign and payload.
    EXPECT_EQ(from_wire_hex("000000000000000000000000000000FC").to_string(), "NaN");
    EXPECT_EQ(from_wire_hex("0100000000000000000000000000007E").to_string(), "NaN");
    // is_nan holds for this encoding as well, which matches it printing as NaN above.
    EXPECT_TRUE(from_wire_hex("000000000000000000000000000000FC").is_nan());
    EXPECT_TRUE(from_wire_hex("000000000000000000000000000000F8").is_infinite());
    // A default-constructed value prints as "0".
    EXPECT_EQ(Decimal128().to_string(), "0");
}

TEST(ObjectId, HexRoundTripAndErrors) {
    const auto id = ObjectId::parse_hex("5F0A1B2C3D4E5F60718293A4").value();
    // Uppercase input is accepted, but to_hex always emits lowercase.
    EXPECT_EQ(id.to_hex(), "5f0a1b2c3d4e5f60718293a4");
    // The timestamp is read big-endian from the first four bytes, which are the first eight hex
    // characters.
    EXPECT_EQ(id.timestamp(), 0x5F0A1B2Cu);
    // The rejected inputs are empty, 23 characters, 25 characters, one non-hex character, and
    // short non-hex text.
    for (const char* bad : {"", "5f0a1b2c3d4e5f60718293a", "5f0a1b2c3d4e5f60718293a4a",
                            "5f0a1b2c3d4e5f60718293ag", "xyz"}) {
        EXPECT_FALSE(ObjectId::parse_hex(bad).ok()) << bad;
    }
}

TEST(ObjectId, GenerateUsesTimeProcessBytesAndACounter) {
    // The current time is truncated to whole seconds before generating the id, so a.timestamp()
    // cannot be earlier. The five-second bound allows for a slow run.
    const auto now =
        static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    const ObjectId a = ObjectId::generate();
    const ObjectId b = ObjectId::generate();
    EXPECT_LE(now, a.timestamp());
    EXPECT_LE(a.timestamp(), now + 5);
    // Bytes 4 through 8 match between two ids generated in the same process.
    EXPECT_TRUE(std::equal(a.bytes.begin() + 4, a.bytes.begin() + 9, b.bytes.begin() + 4));
    auto counter = [](const ObjectId& id) {
        // The counter is the last three bytes read big-endian.
        return static_cast<std::uint32_t>(id.bytes[9]) << 16 | id.bytes[10] << 8 | id.bytes[11];
    };
    // Masking to 24 bits means that when a holds 0xFFFFFF, b is expected to wrap to 0.
    EXPECT_EQ(counter(b), (counter(a) + 1) & 0xFFFFFF);
}

}  // namespace
}  // namespace bson
