#pragma once
// The JSON-schema record read from and written to BSON.
//
// Reading matches the eight keys exactly and skips every other key with its value; a BSON null
// counts as an absent field, a key given twice fails, and so does a value of the wrong kind or
// an unknown type name. Both directions continue on a fresh stack segment of `segment_size`
// bytes whenever less than `red_zone` bytes of stack are left, so records of any depth are safe.
// Callers pass STACK_RED_ZONE and STACK_SEGMENT_SIZE, and report a failure as
// Error::BsonDeserializationFailure or Error::BsonSerializationFailure.

#include <cstddef>

#include "bson/document.hpp"
#include "bson/error.hpp"
#include "bson/raw.hpp"
#include "bson/value.hpp"
#include "common/stack.hpp"
#include "vantusql/json_schema/json_schema.hpp"

namespace vantusql::json_schema {

inline constexpr std::size_t STACK_RED_ZONE = common::STACK_RED_ZONE;          // 64 KiB
inline constexpr std::size_t STACK_SEGMENT_SIZE = common::STACK_SEGMENT_SIZE;  // 2 MiB

// Reads a record from a value, which must be an embedded document.
bson::Result<Schema> deserialize(const bson::Value& value, std::size_t red_zone,
                                 std::size_t segment_size);
bson::Result<Schema> deserialize(const bson::Document& document, std::size_t red_zone,
                                 std::size_t segment_size);
// Reads a record from encoded bytes, where a repeated key can actually occur.
bson::Result<Schema> deserialize(bson::RawDocument document, std::size_t red_zone,
                                 std::size_t segment_size);

// Writes the present fields in declaration order ("bsonType", "properties", "required",
// "additionalProperties", "items", "maxItems", "anyOf", "oneOf"); "maxItems" as an Int64.
bson::Result<bson::Document> serialize(const Schema& schema, std::size_t red_zone,
                                       std::size_t segment_size);

}  // namespace vantusql::json_schema
