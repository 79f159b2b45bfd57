/*
 * Pins the codecs' boundaries by checking the values on each side of the int32 and int64 limits,
 * along with the refusal text. The Duration test covers carrying, ordering, saturation and text.
 * Results are compared as strings from shown, so a failure prints both the BSON kind and the
 * number.
 */
#include "vantudb/value_codecs/value_codecs.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vantudb::value_codecs {
namespace {

// The value written, or the refusal's text.
std::string shown(const bson::Result<bson::Value>& r) {
    // Any value that is not int32, int64 or null becomes "other", so a result of an unexpected
    // BSON type still fails the comparison.
    if (!r)
        return "error: " + r.error().to_string();
    if (const auto* i = r->as_int32())
        return "int32 " + std::to_string(*i);
    if (const auto* l = r->as_int64())
        return "int64 " + std::to_string(*l);
    if (r->is_null())
        return "null";
    return "other";
}

TEST(ValueCodecsTest, CountsNeverWiden) {
    EXPECT_EQ(shown(serialize_u32_as_i32(0)), "int32 0");
    // 2^31-1 is the largest u32 accepted; one more is refused rather than wrapped to a negative
    // int32.
    EXPECT_EQ(shown(serialize_u32_as_i32(2147483647u)), "int32 2147483647");
    EXPECT_EQ(shown(serialize_u32_as_i32(2147483648u)),
              "error: cannot serialize u32 2147483648 as i32");
    EXPECT_EQ(shown(serialize_u64_option_as_i64(std::nullopt)), "null");
    EXPECT_EQ(shown(serialize_u64_option_as_i64(9223372036854775807ull)),
              "int64 9223372036854775807");
    EXPECT_EQ(shown(serialize_u64_option_as_i64(9223372036854775808ull)),
              "error: cannot serialize u64 9223372036854775808 as i64");
}

TEST(ValueCodecsTest, DurationsTakeTheNarrowestInteger) {
    const std::string out_of_range = "error: out of range integral type conversion attempted";
    const auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(shown(serialize_duration_option_as_int_millis(std::nullopt)), "null");
    // One second plus 999.9 ms is 1999.9 ms, which truncates to 1999.
    EXPECT_EQ(shown(serialize_duration_option_as_int_millis(Duration(1, 999'900'000))),
              "int32 1999");
    EXPECT_EQ(shown(serialize_duration_option_as_int_millis(Duration::from_millis(2147483647))),
              "int32 2147483647");
    EXPECT_EQ(shown(serialize_duration_option_as_int_millis(Duration::from_millis(2147483648))),
              "int64 2147483648");
    EXPECT_EQ(shown(serialize_duration_option_as_int_millis(
                  Duration::from_millis(9223372036854775807ull))),
              "int64 9223372036854775807");
    // 2^63 ms exceeds int64. So does u64-max seconds, whose millisecond count is only computable
    // because as_millis is 128-bit.
    EXPECT_EQ(shown(serialize_duration_option_as_int_millis(
                  Duration::from_millis(9223372036854775808ull))),
              out_of_range);
    EXPECT_EQ(shown(serialize_duration_option_as_int_millis(Duration::from_secs(max))),
              out_of_range);

    // Seconds also truncate: 90.7 s is written as 90, and 2^31 seconds moves to int64.
    EXPECT_EQ(shown(duration_option_as_int_seconds::serialize(Duration(90, 700'000'000))),
              "int32 90");
    EXPECT_EQ(shown(duration_option_as_int_seconds::serialize(Duration::from_secs(2147483648))),
              "int64 2147483648");
    EXPECT_EQ(shown(duration_option_as_int_seconds::serialize(Duration::from_secs(max))),
              out_of_range);
}

TEST(ValueCodecsTest, DurationArithmeticAndText) {
    // The constructor carries 2.5e9 nanoseconds into two extra seconds, leaving (3, 500000000).
    EXPECT_EQ(Duration(1, 2'500'000'000u), Duration(3, 500'000'000));
    EXPECT_LT(Duration::from_millis(999), Duration::from_secs(1));
    EXPECT_EQ(Duration::from_millis(90'000), Duration::from_secs(90));
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // Adding one second to the largest value saturates at max seconds and 999999999 ns instead of
    // wrapping.
    EXPECT_EQ(Duration::from_secs(max) + Duration::from_secs(1), Duration(max, 999'999'999));
    EXPECT_EQ(Duration::from_secs(max).to_chrono(), std::chrono::nanoseconds::max());
    EXPECT_EQ(common::debug_string(Duration(1, 500'000'000)), "1.5s");
    EXPECT_EQ(common::debug_string(Duration::from_millis(500)), "500ms");
}

}  // namespace
}  // namespace vantudb::value_codecs
