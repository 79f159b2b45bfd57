#include "quarvel/report/datetime.hpp"

#include <fmt/format.h>

namespace report {
namespace {

// The year range of a proleptic Gregorian date that the logs' format can name.
constexpr std::int64_t MIN_YEAR = -262144;
constexpr std::int64_t MAX_YEAR = 262143;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads between min and max digits (max 0: no limit) at pos.
std::optional<std::int64_t> read_number(std::string_view s, std::size_t& pos, std::size_t max) {
    std::size_t start = pos;
    std::int64_t value = 0;
    while (pos < s.size() && is_digit(s[pos]) && (max == 0 || pos - start < max)) {
        if (value > (INT64_MAX - 9) / 10)
            return std::nullopt;
        value = value * 10 + (s[pos] - '0');
        ++pos;
    }
    if (pos == start)
        return std::nullopt;
    return value;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c)
        return false;
    ++pos;
    return true;
}

bool is_leap(std::int64_t y) {
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

int days_in_month(std::int64_t year, int month) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

// The common layout, "YYYY-MM-DDTHH:MM:SS" with every field at full width, read at fixed places.
// The general reader gives the same fields for it; this only spares the per-field loops on the
// scan's hot path.
bool read_fixed_layout(std::string_view s, std::int64_t& year, std::int64_t (&fields)[5]) {
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
        s[16] != ':') {
        return false;
    }
    static constexpr int DIGITS[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
    for (int i : DIGITS) {
        if (!is_digit(s[i]))
            return false;
    }
    const auto two = [&](int at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
    year = two(0) * 100 + two(2);
    fields[0] = two(5);
    fields[1] = two(8);
    fields[2] = two(11);
    fields[3] = two(14);
    fields[4] = two(17);
    return true;
}

bool read_general_layout(std::string_view s, std::size_t& pos, std::int64_t& year,
                         std::int64_t (&fields)[5]) {
    if (pos < s.size() && s[pos] == '-') {
        ++pos;
        auto v = read_number(s, pos, 0);
        if (!v)
            return false;
        year = -*v;
    } else {
        auto v = read_number(s, pos, 4);
        if (!v)
            return false;
        year = *v;
    }
    static constexpr char SEPARATORS[] = {'-', '-', 'T', ':', ':'};
    for (int i = 0; i < 5; ++i) {
        if (!expect(s, pos, SEPARATORS[i]))
            return false;
        auto v = read_number(s, pos, 2);
        if (!v)
            return false;
        fields[i] = *v;
    }
    return true;
}

// Reads the format from the start of s and stops right after it; never consumes a '+'. The
// caller decides what may follow.
std::optional<NaiveDateTime> read_datetime(std::string_view s, std::size_t& pos) {
    std::int64_t year = 0;
    std::int64_t fields[5];
    if (pos == 0 && read_fixed_layout(s, year, fields)) {
        pos = 19;
    } else if (!read_general_layout(s, pos, year, fields)) {
        return std::nullopt;
    }
    std::uint32_t nano = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        auto v = read_number(s, pos, 9);
        if (!v)
            return std::nullopt;
        std::int64_t scaled = *v;
        for (std::size_t d = pos - start; d < 9; ++d)
            scaled *= 10;
        nano = static_cast<std::uint32_t>(scaled);
        while (pos < s.size() && is_digit(s[pos]))
            ++pos;  // digits beyond nanoseconds
    }
    const auto [month, day, hour, minute, second] = fields;
    if (year < MIN_YEAR || year > MAX_YEAR || month < 1 || month > 12 || day < 1 ||
        day > days_in_month(year, static_cast<int>(month)) || hour > 23 || minute > 59 ||
        second > 60) {
        return std::nullopt;
    }
    NaiveDateTime t;
    t.year = static_cast<std::int32_t>(year);
    t.month = static_cast<std::uint8_t>(month);
    t.day = static_cast<std::uint8_t>(day);
    t.hour = static_cast<std::uint8_t>(hour);
    t.minute = static_cast<std::uint8_t>(minute);
    t.second = static_cast<std::uint8_t>(second == 60 ? 59 : second);
    t.nanosecond = second == 60 ? nano + 1'000'000'000u : nano;
    return t;
}

std::string format_year(std::int32_t year) {
    if (year >= 0 && year <= 9999)
        return fmt::format("{:04}", year);
    return fmt::format("{:+05}", year);
}

}  // namespace

std::optional<NaiveDateTime> parse_naive_datetime(std::string_view text) {
    std::size_t pos = 0;
    auto t = read_datetime(text, pos);
    if (!t || pos != text.size())
        return std::nullopt;
    return t;
}

std::optional<NaiveDateTime> line_timestamp(std::string_view line) {
    // The reader never consumes a '+', so it stops at the first '+' exactly when the text
    // before that '+' is one whole time stamp; this spares a search of the whole line.
    std::size_t pos = 0;
    auto t = read_datetime(line, pos);
    if (!t || pos >= line.size() || line[pos] != '+')
        return std::nullopt;
    return t;
}

std::string format_display(const NaiveDateTime& t) {
    return fmt::format("{:02}-{:02}-{} {:02}:{:02}", t.month, t.day, format_year(t.year), t.hour,
                       t.minute);
}

std::string format_standard(const NaiveDateTime& t) {
    unsigned second = t.second;
    std::uint32_t nano = t.nanosecond;
    if (nano >= 1'000'000'000u) {
        second += 1;
        nano -= 1'000'000'000u;
    }
    std::string out = fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", format_year(t.year), t.month,
                                  t.day, t.hour, t.minute, second);
    if (nano == 0)
        return out;
    if (nano % 1'000'000 == 0)
        return out + fmt::format(".{:03}", nano / 1'000'000);
    if (nano % 1'000 == 0)
        return out + fmt::format(".{:06}", nano / 1'000);
    return out + fmt::format(".{:09}", nano);
}

}  // namespace report
