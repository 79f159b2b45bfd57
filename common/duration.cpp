/*
 * Formats durations in two ways. The exact diagnostic form picks seconds, milliseconds,
 * microseconds or nanoseconds by size and writes the fraction digit by digit. The rounded human
 * form picks the largest unit the time holds at least one and a half of. Both forms write their
 * counts through append_number; only the exact form uses append_decimal.
 */
#include "common/duration.hpp"

#include <charconv>
#include <string_view>

namespace common {
namespace {

constexpr std::uint32_t NANOS_PER_SEC = 1'000'000'000;
constexpr std::uint32_t NANOS_PER_MILLI = 1'000'000;
constexpr std::uint32_t NANOS_PER_MICRO = 1'000;

void append_number(std::string& out, std::uint64_t n) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out.append(buf, end);
}

// `fraction` is below `divisor` * 10; its digits are written one by one, most significant
// first, until nothing is left.
void append_decimal(std::string& out, std::uint64_t whole, std::uint32_t fraction,
                    std::uint32_t divisor, std::string_view unit) {
    append_number(out, whole);
    if (fraction > 0) {
        out.push_back('.');
        // Each step writes fraction / divisor as one digit and keeps the remainder, and the loop
        // stops once the remainder is zero, so no trailing zeros appear. For example, 1.5s starts
        // with fraction 500000000 and divisor 100000000, writes '5', and stops.
        while (fraction > 0 && divisor > 0) {
            out.push_back(static_cast<char>('0' + fraction / divisor));
            fraction %= divisor;
            divisor /= 10;
        }
    }
    out.append(unit);
}

}  // namespace

void append_duration(std::string& out, std::uint64_t seconds, std::uint32_t nanos) {
    if (nanos >= NANOS_PER_SEC) {
        const std::uint64_t carry = nanos / NANOS_PER_SEC;
        // The carry saturates at UINT64_MAX rather than wrapping around.
        seconds = seconds > UINT64_MAX - carry ? UINT64_MAX : seconds + carry;
        nanos %= NANOS_PER_SEC;
    }
    if (seconds > 0) {
        append_decimal(out, seconds, nanos, NANOS_PER_SEC / 10, "s");
    } else if (nanos >= NANOS_PER_MILLI) {
        append_decimal(out, nanos / NANOS_PER_MILLI, nanos % NANOS_PER_MILLI, NANOS_PER_MILLI / 10,
                       "ms");
    } else if (nanos >= NANOS_PER_MICRO) {
        append_decimal(out, nanos / NANOS_PER_MICRO, nanos % NANOS_PER_MICRO, NANOS_PER_MICRO / 10,
                       "\u00B5s");
    } else {
        // Below a microsecond there is no fraction, so the divisor of 1 is never used.
        append_decimal(out, nanos, 0, 1, "ns");
    }
}

std::string human_duration(std::uint64_t seconds, std::uint32_t nanos) {
    struct Unit {
        std::uint64_t seconds;
        std::string_view name;
    };
    static constexpr Unit UNITS[] = {
        {365 * 24 * 3600, "year"},
        {7 * 24 * 3600, "week"},
        {24 * 3600, "day"},
        {3600, "hour"},
        {60, "minute"},
        {1, "second"},
    };
    // In nanoseconds, which 128 bits hold for every duration.
    const unsigned __int128 t =
        static_cast<unsigned __int128>(seconds) * NANOS_PER_SEC + nanos % NANOS_PER_SEC;
    // Seconds is the fallback unit when the time is under one and a half seconds.
    const Unit* unit = &UNITS[std::size(UNITS) - 1];
    for (const Unit& u : UNITS) {
        const unsigned __int128 size = static_cast<unsigned __int128>(u.seconds) * NANOS_PER_SEC;
        // This tests t >= 1.5 * size in integers. For 90 seconds, 2*90 >= 3*60 holds, so the unit
        // is minutes.
        if (2 * t >= 3 * size) {
            unit = &u;
            break;
        }
    }
    const unsigned __int128 size = static_cast<unsigned __int128>(unit->seconds) * NANOS_PER_SEC;
    // Rounded to the nearest whole number, halves up.
    const auto count = static_cast<std::uint64_t>((2 * t + size) / (2 * size));
    std::string out;
    append_number(out, count);
    out.push_back(' ');
    out.append(unit->name);
    if (count != 1)
        out.push_back('s');
    return out;
}

}  // namespace common
