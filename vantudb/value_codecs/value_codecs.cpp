/*
 * Converts unsigned counts and durations to signed BSON integers and refuses values that do not
 * fit rather than wrapping them. Counts keep a fixed width, while both duration writers go through
 * narrowest_integer, which chooses int32 or int64 by magnitude.
 */
#include "vantudb/value_codecs/value_codecs.hpp"

#include <fmt/format.h>

#include <limits>

namespace vantudb::value_codecs {

namespace {

constexpr auto I32_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
constexpr auto I64_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// int32 below 2^31, int64 below 2^63.
bson::Result<bson::Value> narrowest_integer(unsigned __int128 count) {
    // The 128-bit argument lets milliseconds of up to 2^64-1 seconds reach this check without
    // overflow. For example, 2147483648 fails this test and becomes int64.
    if (count <= I32_MAX)
        return bson::Value(static_cast<std::int32_t>(count));
    if (count <= I64_MAX)
        return bson::Value(static_cast<std::int64_t>(count));
    return common::err(bson::Error::encoding("out of range integral type conversion attempted"));
}

}  // namespace

bson::Result<bson::Value> serialize_u32_as_i32(std::uint32_t value) {
    // Both sides are compared as 64-bit values, so 2147483648 and above are refused instead of
    // turning negative.
    if (value > I32_MAX) {
        return common::err(
            bson::Error::encoding(fmt::format("cannot serialize u32 {} as i32", value)));
    }
    return bson::Value(static_cast<std::int32_t>(value));
}

bson::Result<bson::Value> serialize_u64_option_as_i64(std::optional<std::uint64_t> value) {
    if (!value)
        return bson::Value(bson::Null{});
    if (*value > I64_MAX) {
        return common::err(
            bson::Error::encoding(fmt::format("cannot serialize u64 {} as i64", *value)));
    }
    return bson::Value(static_cast<std::int64_t>(*value));
}

bson::Result<bson::Value> serialize_duration_option_as_int_millis(std::optional<Duration> value) {
    if (!value)
        return bson::Value(bson::Null{});
    // as_millis truncates sub-millisecond parts, so 1.9999 s becomes int32 1999.
    return narrowest_integer(value->as_millis());
}

namespace duration_option_as_int_seconds {

bson::Result<bson::Value> serialize(Duration value) {
    return narrowest_integer(value.as_secs());
}

}  // namespace duration_option_as_int_seconds

}  // namespace vantudb::value_codecs
