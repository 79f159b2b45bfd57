/*
 * Implements the float formatting and the line-by-line indentation that DebugWriter declares; both
 * append to the caller's string and never clear it.
 */
#include "common/debug.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace common {
namespace {

template <class F>
void append_float(std::string& out, F value) {
    if (std::isnan(value)) {
        out.append("NaN");
        return;
    }
    if (std::isinf(value)) {
        out.append(value < 0 ? "-inf" : "inf");
        return;
    }
    char buf[64];
    const F magnitude = std::fabs(value);
    // Zero and magnitudes in [1e-4, 1e16) take plain decimal, and -0.0 is included because its
    // magnitude is 0; everything else takes exponent form.
    if (magnitude == 0 || (magnitude >= F(1e-4) && magnitude < F(1e16))) {
        // Without a precision, to_chars writes the shortest digits that read back exactly.
        char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed).ptr;
        out.append(buf, end);
        // Fixed output of a whole value has no point, so 1.0 comes out as "1" and becomes "1.0",
        // and -0.0 becomes "-0.0".
        if (std::find(buf, end, '.') == end)
            out.append(".0");
        return;
    }
    // to_chars writes "1.5e-07" or "1e+16"; the exponent goes without sign or leading zeros.
    char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
    char* e = std::find(buf, end, 'e');
    out.append(buf, e);
    out.push_back('e');
    const char* digits = e + 1;
    if (*digits == '+')
        ++digits;
    int exponent = 0;
    // from_chars accepts the leading minus, so "-07" parses to -7; writing the number back drops
    // leading zeros. Reusing buf is harmless because the mantissa is already appended.
    std::from_chars(digits, end, exponent);
    char* exp_end = std::to_chars(buf, buf + sizeof buf, exponent).ptr;
    out.append(buf, exp_end);
}

}  // namespace

void append_float_debug(std::string& out, double value) {
    append_float(out, value);
}
void append_float_debug(std::string& out, float value) {
    append_float(out, value);
}

void DebugWriter::write_indented(std::string_view text) {
    while (!text.empty()) {
        pad();
        const std::size_t line_end = text.find('\n');
        if (line_end == std::string_view::npos) {
            out_.append(text);
            return;
        }
        out_.append(text.substr(0, line_end + 1));
        // The next line's padding stays pending, so a text that ends in a line break also indents
        // whatever is written after it.
        at_line_start_ = true;
        text.remove_prefix(line_end + 1);
    }
}

}  // namespace common
