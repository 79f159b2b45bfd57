#pragma once
// Writing BSON elements into a byte buffer (internal; used by the builders, the codec and
// RawDocumentBuf).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bson/error.hpp"
#include "bson/value.hpp"

namespace bson::detail {

using Bytes = std::vector<std::uint8_t>;

// The type byte and the key; a key with a NUL byte is an encoding error (nothing written).
Result<void> write_key(Bytes& out, ElementType type, std::string_view key);

// A key that is an array position.
void write_index_key(Bytes& out, ElementType type, std::size_t index);

// A length-prefixed string value (may hold NUL bytes).
Result<void> write_string(Bytes& out, std::string_view text);

// A NUL-terminated string value (regular expressions); NUL inside is an encoding error.
Result<void> write_cstring(Bytes& out, std::string_view text, std::string_view what);

// The value part of one element (without type byte and key).
Result<void> write_value(Bytes& out, const Value& value);

// A whole document or array with its length prefix and trailing NUL.
Result<void> write_document(Bytes& out, const Document& document);
Result<void> write_array(Bytes& out, const Array& array);

// Opens a document at the end of `out` (length placeholder); returns its start.
std::size_t open_document(Bytes& out);
// Writes the trailing NUL and the length of the document opened at `start`.
Result<void> close_document(Bytes& out, std::size_t start);

void write_binary(Bytes& out, std::uint8_t subtype, const std::uint8_t* data, std::size_t size);

}  // namespace bson::detail
