/*
 * Converts bytes to standard base64 text with '=' padding and parses such text back, reporting a
 * bad length, character or padding as a Base64Error. Encoding packs every three bytes into a
 * 24-bit group and emits four 6-bit indices into ALPHABET, padding a short tail. Decoding maps
 * each character back through a 256-entry table built at compile time, accumulates 6 bits per
 * character and flushes three bytes per four characters. A padded final group is then checked and
 * split on its own.
 */
#include "common/base64.hpp"

#include <array>

namespace common {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t INVALID = 0xFF;

// Every byte value that is not one of the 64 alphabet characters, '=' included, keeps INVALID, so
// a single lookup both decodes a character and rejects it.
constexpr std::array<std::uint8_t, 256> make_values() {
    std::array<std::uint8_t, 256> values{};
    values.fill(INVALID);
    for (std::uint8_t i = 0; i < 64; ++i) {
        values[static_cast<unsigned char>(ALPHABET[i])] = i;
    }
    return values;
}

constexpr std::array<std::uint8_t, 256> VALUES = make_values();

}  // namespace

std::string_view base64_error_message(Base64Error error) noexcept {
    switch (error) {
        case Base64Error::InvalidCharacter:
            return "invalid base64 character";
        case Base64Error::InvalidLength:
            return "invalid base64 length";
        case Base64Error::InvalidPadding:
            return "invalid base64 padding";
    }
    return "invalid base64";
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Four characters per started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8
    // characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        const char chars[] = {ALPHABET[group >> 18], ALPHABET[(group >> 12) & 63],
                              ALPHABET[(group >> 6) & 63], ALPHABET[group & 63]};
        out.append(chars, 4);
    }
    // One leftover byte becomes two characters plus "==", two become three plus "=". For example,
    // the single byte 0xFF gives group 0xFF0000, indices 63 and 48, then two '='.
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (rest == 2)
            group |= std::uint32_t{bytes[i + 1]} << 8;
        const char chars[] = {ALPHABET[group >> 18], ALPHABET[(group >> 12) & 63],
                              rest == 2 ? ALPHABET[(group >> 6) & 63] : '=', '='};
        out.append(chars, 4);
    }
    return out;
}

Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
    // Empty text passes this check and decodes to an empty vector, because the padding check below
    // needs a non-empty string.
    if (text.size() % 4 != 0) {
        return err(Base64Error::InvalidLength);
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        // Only the last two characters are counted as padding; a '=' anywhere else maps to INVALID
        // in the loop and is reported as InvalidCharacter.
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    const std::size_t data_chars = text.size() - padding;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < data_chars; ++i) {
        const std::uint8_t v = VALUES[static_cast<unsigned char>(text[i])];
        if (v == INVALID) {
            return err(Base64Error::InvalidCharacter);
        }
        group = (group << 6) | v;
        // After each fourth character the group holds 24 bits, which are exactly three bytes.
        if (i % 4 == 3) {
            out.push_back(static_cast<std::uint8_t>(group >> 16));
            out.push_back(static_cast<std::uint8_t>(group >> 8));
            out.push_back(static_cast<std::uint8_t>(group));
            group = 0;
        }
    }
    // The last group holds 2 or 3 data characters when padded; their spare low bits must be 0.
    if (padding == 2) {
        // With two '=' the group holds 2 characters, or 12 bits. The top 8 are the byte and the
        // low 4 must be zero.
        if ((group & 0xF) != 0)
            return err(Base64Error::InvalidPadding);
        out.push_back(static_cast<std::uint8_t>(group >> 4));
    } else if (padding == 1) {
        // With one '=' the group holds 3 characters, or 18 bits. The top 16 are two bytes and the
        // low 2 must be zero.
        if ((group & 0x3) != 0)
            return err(Base64Error::InvalidPadding);
        out.push_back(static_cast<std::uint8_t>(group >> 10));
        out.push_back(static_cast<std::uint8_t>(group >> 2));
    }
    return out;
}

}  // namespace common
