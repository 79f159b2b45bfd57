/*
 * Checks two duration texts. common::format_duration takes a seconds and nanos pair, or a chrono
 * duration, and picks ns, µs, ms or s by magnitude. It keeps every nonzero digit without rounding,
 * trims trailing zeros, and prefixes a minus for negative values. common::human_duration instead
 * rounds to a whole count of a unit with a plural word.
 */
#include "common/duration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace {

using namespace std::chrono_literals;

TEST(Duration, DiagnosticFormPicksTheUnitAndKeepsEverySignificantDigit) {
    struct Case {
        std::uint64_t seconds;
        std::uint32_t nanos;
        std::string_view expected;
    };
    // A unit is chosen once the value reaches one of it, so 999ns stays in ns and 1'000ns becomes
    // 1µs. Nanos of a billion or more carry into the seconds. The largest seconds value prints in
    // full.
    const Case cases[] = {
        {0, 0, "0ns"},
        {0, 999, "999ns"},
        {0, 1'000, "1\u00B5s"},
        {0, 1'500, "1.5\u00B5s"},
        {0, 1'001, "1.001\u00B5s"},
        {0, 500'000'000, "500ms"},
        {0, 1'500'000, "1.5ms"},
        {0, 1'000'001, "1.000001ms"},
        {0, 999'999'999, "999.999999ms"},
        {1, 0, "1s"},
        {90, 0, "90s"},
        {1, 500'000'000, "1.5s"},
        {2, 1, "2.000000001s"},
        {UINT64_MAX, 999'999'999, "18446744073709551615.999999999s"},
        {0, 1'000'000'005, "1.000000005s"},  // nanos carry into seconds
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::format_duration(c.seconds, c.nanos), c.expected)
            << c.seconds << "s " << c.nanos << "ns";
    }
    // The chrono overloads give the same text, so 90'000ms prints as "90s".
    EXPECT_EQ(common::format_duration(90'000ms), "90s");
    EXPECT_EQ(common::format_duration(250us), "250\u00B5s");
    EXPECT_EQ(common::format_duration(-1500ms), "-1.5s");
}

TEST(Duration, HumanFormRoundsToTheLargestFittingUnit) {
    struct Case {
        std::chrono::nanoseconds elapsed;
        std::string_view expected;
    };
    // Counts round half up, so 400ms gives 0 and 500ms gives 1 second. A larger unit is taken once
    // the value reaches one and a half of it: 89s stays in seconds, while 90s rounds to 2 minutes.
    // Likewise, 547 days is about 78.1 weeks, but 548 days passes 1.5 years and gives 2 years.
    const Case cases[] =
        {
            {0s, "0 seconds"},      {400ms, "0 seconds"}, {500ms, "1 second"},
            {1s, "1 second"},       {45s, "45 seconds"},  {89s, "89 seconds"},
            {90s, "2 minutes"},  // one and a half minutes, rounded up
            {5399s, "90 minutes"},  {5400s, "2 hours"},   {36h, "2 days"},
            {240h, "10 days"},      {264h, "2 weeks"},    {547 * 24h, "78 weeks"},
            {548 * 24h, "2 years"},
        };
    for (const auto& c : cases) {
        EXPECT_EQ(common::human_duration(c.elapsed), c.expected) << c.elapsed.count();
    }
}

}  // namespace
