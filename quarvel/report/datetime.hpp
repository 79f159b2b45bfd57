#pragma once
// Date-times without a time zone, as the Xelbridge logs write them, and the report's text forms.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace report {

// A calendar date and time of day with nanoseconds. A leap second is kept as second 59 with a
// nanosecond count of one billion or more, so that the defaulted order stays chronological.
struct NaiveDateTime {
    std::int32_t year = 1970;
    std::uint8_t month = 1;
    std::uint8_t day = 1;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::uint32_t nanosecond = 0;

    auto operator<=>(const NaiveDateTime&) const = default;
};

// Parses the whole text with "%Y-%m-%dT%H:%M:%S%.f".
std::optional<NaiveDateTime> parse_naive_datetime(std::string_view text);

// The time stamp of a log line: the text before the line's first '+', parsed whole.
std::optional<NaiveDateTime> line_timestamp(std::string_view line);

// "%m-%d-%Y %H:%M", the display form of the pages and CSV cells.
std::string format_display(const NaiveDateTime& t);

// "YYYY-MM-DD HH:MM:SS" with a fraction of 3, 6 or 9 digits only when it is not zero.
std::string format_standard(const NaiveDateTime& t);

}  // namespace report
