#pragma once
// Stack growth for deep recursion.
//
// A recursive walk over data that outside input can nest arbitrarily deep calls
// common::grow_stack(f) at each level: f runs directly while more than the red zone (64 KiB)
// of the current thread's stack remains, and otherwise on a fresh 2 MiB stack segment, so the
// recursion goes on segment after segment instead of overflowing.
//
// A segment is the stack of a short-lived thread that runs f while the caller waits for it.
// That keeps every sanitizer's view of stacks exact, and costs one thread start per segment,
// that is per 2 MiB of recursion. Consequences for f: it sees the new thread's thread_local
// variables, not the caller's; its result (which may be move-only, a reference or void) and any
// exception it throws are handed back to the caller. If no thread can be started, grow_stack
// throws std::system_error.

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace common {

inline constexpr std::size_t STACK_RED_ZONE = 64 * 1024;
inline constexpr std::size_t STACK_SEGMENT_SIZE = 2 * 1024 * 1024;

// Bytes of stack left to the calling thread below the caller's frame, or nothing when the
// thread's stack bounds cannot be found.
std::optional<std::size_t> remaining_stack() noexcept;

namespace stack_detail {

// Runs body(context) on a new thread whose stack has `size` bytes, and waits for it.
void run_on_segment(std::size_t size, void (*body)(void*), void* context);

template <class R>
struct Outcome {
    // References travel as pointers, so that every result type fits one optional; void keeps
    // a placeholder.
    using Stored =
        std::conditional_t<std::is_void_v<R>, bool,
                           std::conditional_t<std::is_reference_v<R>,
                                              std::add_pointer_t<std::remove_reference_t<R>>, R>>;
    std::optional<Stored> value;
    std::exception_ptr error;
};

}  // namespace stack_detail

template <class F>
std::invoke_result_t<F&&> maybe_grow(std::size_t red_zone, std::size_t segment_size, F&& f) {
    using R = std::invoke_result_t<F&&>;
    const std::optional<std::size_t> left = remaining_stack();
    if (left && *left > red_zone) {
        return std::invoke(std::forward<F>(f));
    }
    struct Call {
        std::remove_reference_t<F>* f;
        stack_detail::Outcome<R> outcome;
    } call{&f, {}};
    stack_detail::run_on_segment(
        segment_size,
        [](void* context) {
            auto& c = *static_cast<Call*>(context);
            try {
                if constexpr (std::is_void_v<R>) {
                    std::invoke(std::forward<F>(*c.f));
                } else if constexpr (std::is_reference_v<R>) {
                    c.outcome.value.emplace(&std::invoke(std::forward<F>(*c.f)));
                } else {
                    c.outcome.value.emplace(std::invoke(std::forward<F>(*c.f)));
                }
            } catch (...) {
                c.outcome.error = std::current_exception();
            }
        },
        &call);
    if (call.outcome.error) {
        std::rethrow_exception(call.outcome.error);
    }
    if constexpr (std::is_void_v<R>) {
        return;
    } else if constexpr (std::is_reference_v<R>) {
        return static_cast<R>(**call.outcome.value);
    } else {
        return std::move(*call.outcome.value);
    }
}

template <class F>
std::invoke_result_t<F&&> grow_stack(F&& f) {
    return maybe_grow(STACK_RED_ZONE, STACK_SEGMENT_SIZE, std::forward<F>(f));
}

}  // namespace common
