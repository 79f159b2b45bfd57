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
#include <cstdint>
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

// The lowest usable address of this thread's stack, found on the thread's first check: 0 until
// then, UNKNOWN_STACK_LOW when the bounds cannot be found. Deep walks check the stack at every
// level, so the check reads this cached word inline instead of calling out.
inline constexpr std::uintptr_t UNKNOWN_STACK_LOW = 1;
extern thread_local constinit std::uintptr_t stack_low;

// Finds the bounds of this thread's stack and caches them in stack_low; `here` is the
// caller's frame address.
std::uintptr_t look_up_stack_low(std::uintptr_t here) noexcept;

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
    // The frame address, not a local's: a sanitizer may keep locals on a heap-allocated stack.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    std::uintptr_t low = stack_detail::stack_low;
    if (low == 0) [[unlikely]] {
        low = stack_detail::look_up_stack_low(here);
    }
    if ((here > low && here - low > red_zone) || low == stack_detail::UNKNOWN_STACK_LOW) {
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
