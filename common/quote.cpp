#include "common/quote.hpp"

#include "common/hex.hpp"
#include "common/utf8.hpp"

namespace common {
namespace {

// Bytes that stand for themselves: printable ASCII except the quote and the backslash.
constexpr bool is_plain(unsigned char b) noexcept {
    return b >= 0x20 && b < 0x7F && b != '"' && b != '\\';
}

void escape_code_point(std::string& out, char32_t cp) {
    out.append("\\u{");
    int shift = 20;
    while (shift > 0 && ((cp >> shift) & 0xF) == 0)
        shift -= 4;
    for (; shift >= 0; shift -= 4)
        out.push_back(hex_digit(cp >> shift));
    out.push_back('}');
}

}  // namespace

void quote_into(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t run = pos;
        while (run < text.size() && is_plain(static_cast<unsigned char>(text[run])))
            ++run;
        out.append(text.substr(pos, run - pos));
        if (run == text.size())
            break;
        pos = run;
        const std::size_t start = pos;
        // decode_utf8 moves pos past the character, and start keeps its first byte, so that the
        // original bytes can be copied unchanged below.
        const char32_t cp = decode_utf8(text, pos);
        switch (cp) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\0':
                out.append("\\0");
                break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                    escape_code_point(out, cp);
                } else if (cp == REPLACEMENT_CHARACTER) {
                    append_utf8(out, cp);
                } else {
                    out.append(text.substr(start, pos - start));
                }
        }
    }
    out.push_back('"');
}

}  // namespace common
