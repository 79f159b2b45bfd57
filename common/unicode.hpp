#pragma once
// Unicode text services: full lower-case mapping and White_Space trimming.
//
// The case data is generated from the Unicode character database (common/unicode_tables.inc,
// see common/unicode_tables.py for the version). Lower-casing follows the standard's full case
// mapping without locale tailoring: every character takes its unconditional lower case (U+0130
// becomes "i" and U+0307), and a capital sigma takes the final form ς exactly where the
// Final_Sigma condition holds: a cased character precedes it and none follows it, skipping
// case-ignorable characters on both sides. Bytes that are not valid UTF-8 are copied unchanged
// and count as neither cased nor case-ignorable.

#include <string>
#include <string_view>

namespace common {

// The White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t code_point) noexcept;

// The text without leading and trailing White_Space characters.
std::string_view trim(std::string_view text) noexcept;

// The full lower-case mapping of the text.
std::string to_lowercase(std::string_view text);

}  // namespace common
