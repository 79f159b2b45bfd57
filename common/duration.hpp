#pragma once
// Duration texts.
//
// append_duration writes the diagnostic form of a duration: seconds with "s" from one second up
// ("90s", "1.5s", "2.000000001s"), else milliseconds "ms", microseconds "µs" or nanoseconds
// "ns" ("0ns"), the fraction written with every significant digit and no trailing zeros, never
// rounded.
//
// human_duration writes the coarse elapsed-time form of progress messages: a rounded count of
// the largest unit of year (365 days), week, day, hour and minute of which the time holds at
// least one and a half, else of seconds ("0 seconds", "1 second", "2 minutes").

#include <chrono>
#include <cstdint>
#include <string>

namespace common {

// A duration as whole seconds and nanoseconds; nanos of a second or more carry into seconds.
void append_duration(std::string& out, std::uint64_t seconds, std::uint32_t nanos);

inline std::string format_duration(std::uint64_t seconds, std::uint32_t nanos) {
    std::string out;
    append_duration(out, seconds, nanos);
    return out;
}

// A negative std::chrono duration prints its magnitude after a minus sign.
template <class Rep, class Period>
void append_duration(std::string& out, std::chrono::duration<Rep, Period> d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    auto magnitude = static_cast<std::uint64_t>(ns);
    if (ns < 0) {
        out.push_back('-');
        magnitude = ~magnitude + 1;
    }
    append_duration(out, magnitude / 1'000'000'000,
                    static_cast<std::uint32_t>(magnitude % 1'000'000'000));
}

template <class Rep, class Period>
std::string format_duration(std::chrono::duration<Rep, Period> d) {
    std::string out;
    append_duration(out, d);
    return out;
}

std::string human_duration(std::uint64_t seconds, std::uint32_t nanos);

inline std::string human_duration(std::chrono::nanoseconds d) {
    const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    return human_duration(ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000));
}

}  // namespace common
