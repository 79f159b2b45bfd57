/*
 * Checks the report's date-time helpers: whole-string parsing of the log's timestamp form into a
 * NaiveDateTime, taking a line's timestamp from the text before its first plus sign, and the
 * display and standard text forms used in pages and CSV entries.
 */
#include "quarvel/report/datetime.hpp"

#include <gtest/gtest.h>

namespace report {
namespace {

TEST(DateTime, ParsesTheLogFormatWhole) {
    // One input text and its expected parse; nullopt means the text must be rejected.
    struct Case {
        const char* text;
        std::optional<NaiveDateTime> expected;
    };
    // Fraction digits past nine are dropped (".123456789123" keeps 123'456'789), fields may have
    // one digit, and a leap second is kept as second 59 with more than a billion nanoseconds
    // (":60.25" gives 59 and 1'250'000'000); rejected are a non-leap February 29, month 13, hour
    // 24, a bare dot, a zone letter, a space separator, a five-digit year and empty text.
    const Case cases[] = {
        {"2024-03-07T09:05:01", NaiveDateTime{2024, 3, 7, 9, 5, 1, 0}},
        {"2024-03-07T09:05:01.5", NaiveDateTime{2024, 3, 7, 9, 5, 1, 500'000'000}},
        {"2024-03-07T09:05:01.123456789123", NaiveDateTime{2024, 3, 7, 9, 5, 1, 123'456'789}},
        {"2024-3-7T9:5:1", NaiveDateTime{2024, 3, 7, 9, 5, 1, 0}},
        {"2024-02-29T00:00:00", NaiveDateTime{2024, 2, 29, 0, 0, 0, 0}},
        {"-0044-03-15T12:00:00", NaiveDateTime{-44, 3, 15, 12, 0, 0, 0}},
        // A leap second sorts after every other instant of its minute.
        {"2016-12-31T23:59:60.25", NaiveDateTime{2016, 12, 31, 23, 59, 59, 1'250'000'000}},
        {"2023-02-29T00:00:00", std::nullopt},
        {"2024-13-01T00:00:00", std::nullopt},
        {"2024-01-01T24:00:00", std::nullopt},
        {"2024-01-01T00:00:00.", std::nullopt},
        {"2024-01-01T00:00:00Z", std::nullopt},
        {"2024-01-01 00:00:00", std::nullopt},
        {"12024-01-01T00:00:00", std::nullopt},
        {"", std::nullopt},
    };
    // Streaming the text names the failing input in the message.
    for (const Case& c : cases)
        EXPECT_EQ(parse_naive_datetime(c.text), c.expected) << c.text;
}

// The prefix before the first '+' must parse whole, so a space or 'Z' before it, a missing '+', a
// leading '+' or text ahead of the timestamp all give nullopt; ".000" equals zero nanoseconds.
TEST(DateTime, LineTimestampIsTheTextBeforeTheFirstPlus) {
    const NaiveDateTime t{2024, 1, 2, 3, 4, 5, 0};
    EXPECT_EQ(line_timestamp("2024-01-02T03:04:05+0000 [c1] text"), t);
    EXPECT_EQ(line_timestamp("2024-01-02T03:04:05.000+00:00"), t);
    EXPECT_EQ(line_timestamp("2024-01-02T03:04:05 +0000"), std::nullopt);
    EXPECT_EQ(line_timestamp("2024-01-02T03:04:05Z+0000"), std::nullopt);
    EXPECT_EQ(line_timestamp("2024-01-02T03:04:05"), std::nullopt);
    EXPECT_EQ(line_timestamp("+2024-01-02T03:04:05+0000"), std::nullopt);
    EXPECT_EQ(line_timestamp("x 2024-01-02T03:04:05+0000"), std::nullopt);
}

// The display form is month-day-year and hours:minutes with no seconds; the standard form prints
// 3, 6 or 9 fraction digits as needed (120'400'000 gives ".120400"), a billion nanoseconds as
// second 60, and years outside 0000 to 9999 with a sign (12345 gives "+12345", -44 gives "-0044").
TEST(DateTime, TextForms) {
    const NaiveDateTime t{2025, 3, 7, 9, 5, 42, 0};
    EXPECT_EQ(format_display(t), "03-07-2025 09:05");
    EXPECT_EQ(format_standard(t), "2025-03-07 09:05:42");
    EXPECT_EQ(format_standard({2025, 3, 7, 9, 5, 42, 120'000'000}), "2025-03-07 09:05:42.120");
    EXPECT_EQ(format_standard({2025, 3, 7, 9, 5, 42, 120'400'000}), "2025-03-07 09:05:42.120400");
    EXPECT_EQ(format_standard({2025, 3, 7, 9, 5, 42, 1}), "2025-03-07 09:05:42.000000001");
    EXPECT_EQ(format_standard({2016, 12, 31, 23, 59, 59, 1'000'000'000}), "2016-12-31 23:59:60");
    EXPECT_EQ(format_display({12345, 1, 2, 3, 4, 5, 0}), "01-02-+12345 03:04");
    EXPECT_EQ(format_display({-44, 3, 15, 12, 0, 0, 0}), "03-15--0044 12:00");
}

}  // namespace
}  // namespace report
