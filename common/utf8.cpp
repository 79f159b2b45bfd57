/*
 * Validates and decodes UTF-8 through one decoder, step, which reads a single sequence and reports
 * its code point, the bytes it consumed and whether it failed only because the input ended.
 * validate_utf8 skips ASCII runs quickly and runs step elsewhere, stopping at the first failure.
 * decode_utf8 runs step once at an offset. from_utf8_lossy repeats validation on the remaining
 * bytes, copying each valid prefix followed by one U+FFFD, and append_utf8 encodes code points
 * back to bytes.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace common {
namespace {

struct Step {
    char32_t code_point;
    std::uint8_t length;  // bytes consumed: the sequence, or the maximal invalid subpart
    bool valid;
    bool truncated;  // invalid only because the input ended
};

// Decodes one sequence at p[0..n), n >= 1. The ranges of the second byte after E0, ED, F0 and F4
// exclude overlong forms, surrogates and values above U+10FFFF, so a byte outside them ends the
// maximal invalid prefix.
inline Step step(const unsigned char* p, std::size_t n) noexcept {
    const unsigned lead = p[0];
    if (lead < 0x80) {
        return {lead, 1, true, false};
    }
    // Continuation bytes 80..BF, the overlong leads C0 and C1, and F5..FF start no sequence, so
    // each is one invalid byte.
    if (lead < 0xC2 || lead > 0xF4) {
        return {REPLACEMENT_CHARACTER, 1, false, false};
    }
    const unsigned need = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    // The lead keeps only its payload bits, 0x1F, 0x0F or 0x07 for two-, three- or four-byte
    // forms: "C3 A9" starts at 0x03, then (0x03 << 6) | 0x29 gives U+00E9.
    char32_t cp = lead & (0x3F >> need);
    unsigned lo = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    unsigned hi = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    for (unsigned i = 1; i <= need; ++i) {
        if (i >= n) {
            return {REPLACEMENT_CHARACTER, static_cast<std::uint8_t>(i), false, true};
        }
        const unsigned b = p[i];
        // The offending byte is not consumed: in "F0 80 80" the first 80 is below F0's bound 90,
        // so F0 alone is the subpart and each 80 then fails by itself.
        if (b < lo || b > hi) {
            return {REPLACEMENT_CHARACTER, static_cast<std::uint8_t>(i), false, false};
        }
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, static_cast<std::uint8_t>(need + 1), true, false};
}

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

}  // namespace

std::optional<Utf8Error> validate_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Runs of ASCII are checked eight bytes at a time.
        if (p[i] < 0x80) {
            while (i + 8 <= n) {
                std::uint64_t word;
                std::memcpy(&word, p + i, 8);
                if (word & HIGH_BITS)
                    break;
                i += 8;
            }
            while (i < n && p[i] < 0x80)
                ++i;
            continue;
        }
        const Step s = step(p + i, n - i);
        if (!s.valid) {
            // A sequence cut short by the end reports error_len 0, so "ab\xE2\x82" gives {2, 0}
            // while "ab\xE2\x82x" gives {2, 2}.
            return Utf8Error{i, s.truncated ? 0 : std::size_t{s.length}};
        }
        i += s.length;
    }
    return std::nullopt;
}

std::string from_utf8_lossy(std::string_view bytes) {
    auto error = validate_utf8(bytes);
    if (!error) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size() + 8);
    while (error) {
        out.append(bytes.substr(0, error->valid_up_to));
        append_utf8(out, REPLACEMENT_CHARACTER);
        // With error_len 0 the cut-off sequence runs to the end, so the whole rest becomes one
        // U+FFFD and the loop ends; for "a\xE2\x82z" the first pass appends "a" and U+FFFD, skips
        // three bytes and then validates "z".
        const std::size_t skip =
            error->error_len == 0 ? bytes.size() : error->valid_up_to + error->error_len;
        bytes.remove_prefix(skip);
        error = validate_utf8(bytes);
    }
    out.append(bytes);
    return out;
}

char32_t decode_utf8(std::string_view bytes, std::size_t& pos) noexcept {
    const Step s =
        step(reinterpret_cast<const unsigned char*>(bytes.data()) + pos, bytes.size() - pos);
    pos += s.length;
    return s.code_point;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        const char buf[] = {static_cast<char>(0xC0 | (cp >> 6)),
                            static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(buf, 2);
    } else if (cp < 0x10000) {
        const char buf[] = {static_cast<char>(0xE0 | (cp >> 12)),
                            static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                            static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(buf, 3);
    } else {
        const char buf[] = {
            static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(buf, 4);
    }
}

}  // namespace common
