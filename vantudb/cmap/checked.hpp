#pragma once
// Checked<T>: an integer whose arithmetic records overflow instead of wrapping. A failed value
// stays failed through every later step and surfaces as an error where it is finally used, so
// length computations on peer data read as plain arithmetic.

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "vantudb/error/error.hpp"

namespace vantudb::checked {

inline error::Error arithmetic_failure() {
    return error::Error::invalid_argument("checked arithmetic failure");
}
inline error::Error conversion_failure() {
    return error::Error::invalid_argument("out of range integral type conversion attempted");
}

template <class T>
class Checked {
    static_assert(std::is_integral_v<T>);

  public:
    Checked() = default;  // failed
    explicit Checked(T value) : value_(value) {}

    // A signed 32-bit value as an unsigned size; negative fails.
    static error::Result<Checked> try_from(std::int32_t value) {
        static_assert(std::is_unsigned_v<T>);
        if (value < 0)
            return common::err(conversion_failure());
        return Checked(static_cast<T>(value));
    }

    error::Result<T> get() const {
        if (!value_)
            return common::err(arithmetic_failure());
        return *value_;
    }

    // The value as another integer type; a failed value or one out of that type's range fails.
    template <class U>
    error::Result<U> try_into() const {
        if (!value_)
            return common::err(arithmetic_failure());
        if (!std::in_range<U>(*value_))
            return common::err(conversion_failure());
        return static_cast<U>(*value_);
    }

    bool ok() const noexcept { return value_.has_value(); }

    friend Checked operator+(Checked a, Checked b) {
        T r;
        if (!a.value_ || !b.value_ || __builtin_add_overflow(*a.value_, *b.value_, &r))
            return Checked();
        return Checked(r);
    }
    friend Checked operator-(Checked a, Checked b) {
        T r;
        if (!a.value_ || !b.value_ || __builtin_sub_overflow(*a.value_, *b.value_, &r))
            return Checked();
        return Checked(r);
    }
    friend Checked operator+(Checked a, T b) { return a + Checked(b); }
    friend Checked operator-(Checked a, T b) { return a - Checked(b); }

    // A comparison involving a failed value is false.
    friend bool operator<(Checked a, Checked b) {
        return a.value_ && b.value_ && *a.value_ < *b.value_;
    }
    friend bool operator>(Checked a, Checked b) {
        return a.value_ && b.value_ && *a.value_ > *b.value_;
    }
    friend bool operator<=(Checked a, Checked b) {
        return a.value_ && b.value_ && *a.value_ <= *b.value_;
    }
    friend bool operator>=(Checked a, Checked b) {
        return a.value_ && b.value_ && *a.value_ >= *b.value_;
    }
    friend bool operator==(Checked a, Checked b) {
        return a.value_ && b.value_ && *a.value_ == *b.value_;
    }

    std::string to_string() const { return value_ ? std::to_string(*value_) : "overflow"; }

  private:
    std::optional<T> value_;
};

}  // namespace vantudb::checked
