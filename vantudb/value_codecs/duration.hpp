#pragma once
// vantudb::Duration: a span of time as whole seconds and nanoseconds.
//
// Option values reach the driver as unsigned 64-bit counts of milliseconds or seconds, which
// std::chrono::nanoseconds cannot hold; this type holds all of them exactly, and those who wait
// on a timer convert with to_chrono(), which saturates.

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>

#include "common/debug.hpp"
#include "common/duration.hpp"

namespace vantudb {

class Duration {
  public:
    constexpr Duration() noexcept = default;
    // `nanos` of a second or more carry into the seconds.
    constexpr Duration(std::uint64_t seconds, std::uint32_t nanos) noexcept
        : seconds_(seconds + nanos / NANOS_PER_SECOND), nanos_(nanos % NANOS_PER_SECOND) {}

    static constexpr Duration from_secs(std::uint64_t seconds) noexcept { return {seconds, 0}; }
    static constexpr Duration from_millis(std::uint64_t millis) noexcept {
        return {millis / 1000, static_cast<std::uint32_t>(millis % 1000) * 1'000'000};
    }
    // A negative std::chrono duration counts as zero.
    template <class Rep, class Period>
    static constexpr Duration from_chrono(std::chrono::duration<Rep, Period> d) noexcept {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        if (ns <= 0)
            return {};
        const auto n = static_cast<std::uint64_t>(ns);
        return {n / NANOS_PER_SECOND, static_cast<std::uint32_t>(n % NANOS_PER_SECOND)};
    }

    constexpr std::uint64_t as_secs() const noexcept { return seconds_; }
    constexpr std::uint32_t subsec_nanos() const noexcept { return nanos_; }
    // Whole milliseconds; wide enough for every value.
    constexpr unsigned __int128 as_millis() const noexcept {
        return static_cast<unsigned __int128>(seconds_) * 1000 + nanos_ / 1'000'000;
    }

    // The same span for timers, saturating at the largest std::chrono::nanoseconds.
    constexpr std::chrono::nanoseconds to_chrono() const noexcept {
        constexpr auto max = std::numeric_limits<std::int64_t>::max();
        const unsigned __int128 ns =
            static_cast<unsigned __int128>(seconds_) * NANOS_PER_SECOND + nanos_;
        return std::chrono::nanoseconds(
            ns > static_cast<unsigned __int128>(max) ? max : static_cast<std::int64_t>(ns));
    }

    // Sums saturate at the largest duration.
    friend constexpr Duration operator+(Duration a, Duration b) noexcept {
        const std::uint32_t nanos = a.nanos_ + b.nanos_;
        const std::uint64_t carry = nanos / NANOS_PER_SECOND;
        const std::uint64_t seconds = a.seconds_ + b.seconds_;
        if (seconds < a.seconds_ || seconds + carry < seconds) {
            return {std::numeric_limits<std::uint64_t>::max(), NANOS_PER_SECOND - 1};
        }
        return {seconds + carry, nanos % NANOS_PER_SECOND};
    }

    constexpr auto operator<=>(const Duration&) const noexcept = default;

    // "90s", "1.5s", "500ms".
    friend void debug_fmt(common::DebugWriter& w, const Duration& d) {
        w.write(common::format_duration(d.seconds_, d.nanos_));
    }

  private:
    static constexpr std::uint32_t NANOS_PER_SECOND = 1'000'000'000;

    std::uint64_t seconds_ = 0;
    std::uint32_t nanos_ = 0;
};

}  // namespace vantudb
