#pragma once
// Writers of unsigned counts and durations as the signed BSON integers that servers expect.
//
// Each gives the value of one element whose key the caller writes. A count never widens: a
// u32 above 2^31-1 and a u64 above 2^63-1 fail. A duration takes int32 when it fits and int64
// otherwise.

#include <cstdint>
#include <optional>

#include "bson/error.hpp"
#include "bson/value.hpp"
#include "vantudb/value_codecs/duration.hpp"

namespace vantudb::value_codecs {

// int32, or "cannot serialize u32 {} as i32".
bson::Result<bson::Value> serialize_u32_as_i32(std::uint32_t value);

// null when absent, int64, or "cannot serialize u64 {} as i64".
bson::Result<bson::Value> serialize_u64_option_as_i64(std::optional<std::uint64_t> value);

// null when absent, else the whole milliseconds as int32 or int64, or "out of range integral
// type conversion attempted".
bson::Result<bson::Value> serialize_duration_option_as_int_millis(std::optional<Duration> value);

namespace duration_option_as_int_seconds {
// The whole seconds as int32 or int64, or "out of range integral type conversion attempted".
bson::Result<bson::Value> serialize(Duration value);
}  // namespace duration_option_as_int_seconds

}  // namespace vantudb::value_codecs
