#pragma once
// The quoted form of a text: what a "{:?}" placeholder prints for a text or a path.
//
// The text stands between double quotes. A double quote, a backslash, a tab, a carriage return
// and a line feed are written with a backslash (\" \\ \t \r \n), NUL as \0, every other control
// character (U+0001..U+001F, U+007F..U+009F) as \u{hex} in lower-case hexadecimal without
// leading zeros; every other character stands as it is. Bytes that are not valid UTF-8 print
// as U+FFFD, each maximal invalid subpart once.

#include <filesystem>
#include <string>
#include <string_view>

namespace common {

void quote_into(std::string& out, std::string_view text);

inline std::string quote(std::string_view text) {
    std::string out;
    quote_into(out, text);
    return out;
}

inline std::string quote_path(const std::filesystem::path& path) {
    return quote(path.native());
}

}  // namespace common
