#pragma once
// Result<T, E>: the value-or-error type used at every component boundary.
//
// A small stand-in for std::expected (C++23), which our toolchain does not offer in C++20 mode.
// Construct success from a T, failure from common::err(e). QV_TRY / QV_CO_TRY propagate a
// failure out of a function or coroutine whose own error type can be built from the inner one.

#include <cassert>
#include <cstdlib>
#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace common {

template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> err(E&& e) {
    return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    template <class U = T,
              std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                   !std::is_same_v<std::decay_t<U>, Result> &&
                                   !std::is_same_v<std::decay_t<U>, std::in_place_t>,
                               int> = 0>
    Result(U&& value) : state_(State::Value) {
        std::construct_at(&value_, std::forward<U>(value));
    }

    template <class... Args>
    explicit Result(std::in_place_t, Args&&... args) : state_(State::Value) {
        std::construct_at(&value_, std::forward<Args>(args)...);
    }

    template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
    Result(Unexpected<G>&& e) : state_(State::Error) {
        std::construct_at(&error_, std::move(e.error));
    }

    template <class G, std::enable_if_t<std::is_constructible_v<E, const G&>, int> = 0>
    Result(const Unexpected<G>& e) : state_(State::Error) {
        std::construct_at(&error_, e.error);
    }

    Result(const Result& other)
        requires(std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E>)
    {
        construct_from(other);
    }
    Result(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                    std::is_nothrow_move_constructible_v<E>)
        requires(std::is_move_constructible_v<T> && std::is_move_constructible_v<E>)
    {
        construct_from(std::move(other));
    }

    Result& operator=(const Result& other)
        requires(std::is_copy_constructible_v<T> && std::is_copy_constructible_v<E> &&
                 std::is_copy_assignable_v<T> && std::is_copy_assignable_v<E>)
    {
        assign_from(other);
        return *this;
    }
    Result& operator=(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                               std::is_nothrow_move_constructible_v<E> &&
                                               std::is_nothrow_move_assignable_v<T> &&
                                               std::is_nothrow_move_assignable_v<E>)
        requires(std::is_move_constructible_v<T> && std::is_move_constructible_v<E> &&
                 std::is_move_assignable_v<T> && std::is_move_assignable_v<E>)
    {
        assign_from(std::move(other));
        return *this;
    }

    ~Result() { destroy(); }

    bool ok() const noexcept { return state_ == State::Value; }
    bool has_value() const noexcept { return ok(); }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return check_value(), value_; }
    const T& value() const& { return check_value(), value_; }
    T&& value() && { return check_value(), std::move(value_); }

    E& error() & { return check_error(), error_; }
    const E& error() const& { return check_error(), error_; }
    E&& error() && { return check_error(), std::move(error_); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? value_ : static_cast<T>(std::forward<U>(fallback));
    }

    // Applies f to the value; an error passes through unchanged.
    template <class F>
    auto map(F&& f) && -> Result<std::invoke_result_t<F, T&&>, E> {
        if (ok()) {
            return std::forward<F>(f)(std::move(value_));
        }
        return err(std::move(error()));
    }

    // Applies f to the error; a value passes through unchanged.
    template <class F>
    auto map_error(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
        if (ok()) {
            return Result<T, std::invoke_result_t<F, E&&>>(std::in_place, std::move(value_));
        }
        return err(std::forward<F>(f)(std::move(error())));
    }

    bool operator==(const Result& other) const
        requires requires(const T& t, const E& e) {
            { t == t } -> std::convertible_to<bool>;
            { e == e } -> std::convertible_to<bool>;
        }
    {
        if (state_ != other.state_)
            return false;
        switch (state_) {
            case State::Value: return value_ == other.value_;
            case State::Error: return error_ == other.error_;
            case State::Empty: return true;
        }
        return true;
    }

private:
    // A union with its own tag rather than std::variant: the one type is instantiated for
    // hundreds of value types, and the variant's visitation tables behind every copy, move and
    // destruction made up a good part of the code generated for them. Empty is the state an
    // assignment leaves when constructing the new alternative throws (the variant's valueless
    // state); it is neither a value nor an error.
    enum class State : unsigned char { Value, Error, Empty };

    void check_value() const {
        if (!ok()) std::abort();
    }
    void check_error() const {
        if (state_ != State::Error) std::abort();
    }

    void destroy() noexcept {
        if (state_ == State::Value)
            std::destroy_at(&value_);
        else if (state_ == State::Error)
            std::destroy_at(&error_);
    }

    // Takes other's state only once its alternative is built, so that a throwing constructor
    // leaves this Empty.
    template <class Other>
    void construct_from(Other&& other) {
        state_ = State::Empty;
        if (other.state_ == State::Value)
            std::construct_at(&value_, std::forward<Other>(other).value_);
        else if (other.state_ == State::Error)
            std::construct_at(&error_, std::forward<Other>(other).error_);
        state_ = other.state_;
    }

    template <class Other>
    void assign_from(Other&& other) {
        if (this == &other)
            return;
        if (state_ == other.state_) {
            if (state_ == State::Value)
                value_ = std::forward<Other>(other).value_;
            else if (state_ == State::Error)
                error_ = std::forward<Other>(other).error_;
            return;
        }
        destroy();
        construct_from(std::forward<Other>(other));
    }

    union {
        T value_;
        E error_;
    };
    State state_;
};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;

    template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
    Result(Unexpected<G>&& e) : error_(std::in_place, std::move(e.error)) {}

    template <class G, std::enable_if_t<std::is_constructible_v<E, const G&>, int> = 0>
    Result(const Unexpected<G>& e) : error_(std::in_place, e.error) {}

    bool ok() const noexcept { return !error_.has_value(); }
    bool has_value() const noexcept { return ok(); }
    explicit operator bool() const noexcept { return ok(); }

    void value() const {
        if (!ok()) std::abort();
    }

    E& error() & { return check_error(), *error_; }
    const E& error() const& { return check_error(), *error_; }
    E&& error() && { return check_error(), std::move(*error_); }

    template <class F>
    auto map_error(F&& f) && -> Result<void, std::invoke_result_t<F, E&&>> {
        if (ok()) return {};
        return err(std::forward<F>(f)(std::move(*error_)));
    }

    bool operator==(const Result& other) const = default;

private:
    void check_error() const {
        if (ok()) std::abort();
    }

    std::optional<E> error_;
};

using Status = std::monostate;

}  // namespace common

// Evaluates a Result; on failure returns its error from the enclosing function, otherwise
// yields the value (GNU statement expression, supported by gcc and clang).
#define QV_TRY(...)                                                             \
    ({                                                                          \
        auto&& qv_try_result_ = (__VA_ARGS__);                                  \
        if (!qv_try_result_.ok()) {                                             \
            return ::common::err(std::move(qv_try_result_).error());            \
        }                                                                       \
        ::common::detail::take_value(std::move(qv_try_result_));                \
    })

// The same inside a coroutine.
#define QV_CO_TRY(...)                                                          \
    ({                                                                          \
        auto&& qv_try_result_ = (__VA_ARGS__);                                  \
        if (!qv_try_result_.ok()) {                                             \
            co_return ::common::err(std::move(qv_try_result_).error());         \
        }                                                                       \
        ::common::detail::take_value(std::move(qv_try_result_));                \
    })

namespace common::detail {
template <class T, class E>
T take_value(Result<T, E>&& r) {
    return std::move(r).value();
}
template <class E>
void take_value(Result<void, E>&&) {}
}  // namespace common::detail
