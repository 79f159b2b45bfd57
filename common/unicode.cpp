#include "common/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/utf8.hpp"

namespace common {
namespace {

struct LowercaseRange {
    char32_t first;
    char32_t last;
    std::int32_t delta;
    std::uint8_t stride;  // 2 where upper and lower case alternate: first, first + 2, ... map
};

enum class SigmaContext : std::uint8_t { Other, Cased, Ignorable };

struct ContextRange {
    char32_t first;
    char32_t last;
    SigmaContext kind;
};

#include "common/unicode_tables.inc"

constexpr char32_t CAPITAL_SIGMA = U'\u03A3';
constexpr char32_t CAPITAL_I_WITH_DOT = U'\u0130';

template <class Range, std::size_t N>
const Range* find_range(const Range (&ranges)[N], char32_t cp) noexcept {
    const Range* it = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                                       [](char32_t c, const Range& r) { return c < r.first; });
    if (it == std::begin(ranges))
        return nullptr;
    --it;
    return cp <= it->last ? it : nullptr;
}

char32_t simple_lowercase(char32_t cp) noexcept {
    const LowercaseRange* r = find_range(LOWERCASE_RANGES, cp);
    if (r == nullptr || (cp - r->first) % r->stride != 0)
        return cp;
    return static_cast<char32_t>(static_cast<std::int32_t>(cp) + r->delta);
}

SigmaContext context_of(char32_t cp) noexcept {
    const ContextRange* r = find_range(CONTEXT_RANGES, cp);
    return r == nullptr ? SigmaContext::Other : r->kind;
}

bool is_continuation(unsigned char b) noexcept {
    return (b & 0xC0) == 0x80;
}

// Decodes the character that ends at `end` (after `floor`) and moves `end` to its start. Bytes
// that do not end a complete sequence there count as one invalid byte, U+FFFD.
char32_t decode_before(std::string_view text, std::size_t floor, std::size_t& end) noexcept {
    std::size_t start = end - 1;
    while (start > floor && end - start < 4 && is_continuation(text[start]))
        --start;
    std::size_t pos = start;
    const char32_t cp = decode_utf8(text, pos);
    if (pos != end) {
        end -= 1;
        return REPLACEMENT_CHARACTER;
    }
    end = start;
    return cp;
}

// Whether, skipping case-ignorable characters, the first character before `end` is cased.
bool cased_before(std::string_view text, std::size_t end) noexcept {
    while (end > 0) {
        const SigmaContext kind = context_of(decode_before(text, 0, end));
        if (kind != SigmaContext::Ignorable)
            return kind == SigmaContext::Cased;
    }
    return false;
}

// Whether, skipping case-ignorable characters, the first character from `pos` on is cased.
bool cased_after(std::string_view text, std::size_t pos) noexcept {
    while (pos < text.size()) {
        const SigmaContext kind = context_of(decode_utf8(text, pos));
        if (kind != SigmaContext::Ignorable)
            return kind == SigmaContext::Cased;
    }
    return false;
}

}  // namespace

bool is_white_space(char32_t cp) noexcept {
    if (cp < 0x80)
        return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20;
    switch (cp) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        // An invalid subpart decodes as U+FFFD, which is no white space.
        if (!is_white_space(decode_utf8(text, next)))
            break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t before = end;
        if (!is_white_space(decode_before(text, begin, before)))
            break;
        end = before;
    }
    return text.substr(begin, end - begin);
}

std::string to_lowercase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            out.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte));
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        const char32_t cp = decode_utf8(text, pos);
        if (cp == REPLACEMENT_CHARACTER) {
            // Invalid bytes (and U+FFFD itself, which has no case) are kept as they are.
            out.append(text.substr(start, pos - start));
        } else if (cp == CAPITAL_SIGMA) {
            const bool final = cased_before(text, start) && !cased_after(text, pos);
            out.append(final ? "\u03C2" : "\u03C3");
        } else if (cp == CAPITAL_I_WITH_DOT) {
            out.append("i\u0307");
        } else {
            append_utf8(out, simple_lowercase(cp));
        }
    }
    return out;
}

}  // namespace common
