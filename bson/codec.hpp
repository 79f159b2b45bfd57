#pragma once
// Encoding owned documents to bytes and decoding bytes to owned documents.
//
// decode() checks everything: lengths against the bytes at hand, UTF-8 of keys and strings,
// and nesting up to MAX_NESTING_DEPTH. Repeated keys collapse (first position, last value).

#include <cstdint>
#include <span>
#include <vector>

#include "bson/error.hpp"
#include "bson/value.hpp"

namespace bson {

Result<std::vector<std::uint8_t>> encode(const Document& document);

// Appends the encoded document to `out`; on failure `out` is left as it was.
Result<void> encode_into(const Document& document, std::vector<std::uint8_t>& out);

Result<Document> decode(std::span<const std::uint8_t> bytes);

}  // namespace bson
