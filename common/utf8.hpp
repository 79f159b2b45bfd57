#pragma once
// UTF-8 validation and lossy decoding.
//
// Lossy decoding replaces each maximal invalid subpart (the longest prefix of a well-formed
// sequence, or a single byte that starts none) with one U+FFFD, the Unicode standard's
// recommended practice, so "\xF0\x80\x80" becomes three replacement characters and a sequence
// cut off by the end of the input becomes one.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common {

inline constexpr char32_t REPLACEMENT_CHARACTER = U'\uFFFD';

// Where a text stops being valid UTF-8.
struct Utf8Error {
    // Bytes before the first invalid sequence; they form valid UTF-8.
    std::size_t valid_up_to = 0;
    // Bytes in the maximal invalid subpart at valid_up_to; 0 when the input ends inside a
    // sequence that more bytes could still complete.
    std::size_t error_len = 0;

    bool operator==(const Utf8Error&) const = default;
};

std::optional<Utf8Error> validate_utf8(std::string_view bytes) noexcept;

inline bool is_valid_utf8(std::string_view bytes) noexcept {
    return !validate_utf8(bytes).has_value();
}

// The text with every maximal invalid subpart replaced by U+FFFD; valid input is copied as is.
std::string from_utf8_lossy(std::string_view bytes);

// A file-system path as text, decoded lossily.
inline std::string path_to_utf8_lossy(const std::filesystem::path& path) {
    return from_utf8_lossy(path.native());
}

// Decodes the code point that starts at `pos` and moves `pos` past it. A maximal invalid
// subpart decodes as U+FFFD and is consumed whole. Requires pos < bytes.size().
char32_t decode_utf8(std::string_view bytes, std::size_t& pos) noexcept;

// Appends the UTF-8 encoding of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace common
