#include "common/stack.hpp"

#include <pthread.h>

#include <cstdint>
#include <system_error>

#if defined(__SANITIZE_THREAD__)
#define QV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_THREAD_SANITIZER 1
#endif
#endif

namespace common {
namespace {

#ifdef QV_THREAD_SANITIZER
// ThreadSanitizer records each active call in a per-thread shadow stack of 64Ki entries, which a
// deep recursion of small frames outgrows long before the real stack ends. Using at most one
// mebibyte below the frame of a thread's first look-up keeps it below that (frames take at least
// 16 bytes). The reported bounds would not do: its large static TLS sits at the stack's top.
constexpr std::size_t USABLE_STACK = 1024 * 1024;
#endif

std::uintptr_t lowest_stack_address([[maybe_unused]] std::uintptr_t here) noexcept {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return 0;
    }
    void* addr = nullptr;
    std::size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return 0;
    const auto low = reinterpret_cast<std::uintptr_t>(addr);
#ifdef QV_THREAD_SANITIZER
    if (here > low + USABLE_STACK)
        return here - USABLE_STACK;
#endif
    return low;
}

struct Segment {
    void (*body)(void*);
    void* context;
};

extern "C" void* segment_main(void* arg) {
    auto* segment = static_cast<Segment*>(arg);
    segment->body(segment->context);
    return nullptr;
}

}  // namespace

std::optional<std::size_t> remaining_stack() noexcept {
    // The frame address, not a local's: a sanitizer may keep locals on a heap-allocated stack.
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    std::uintptr_t low = stack_detail::stack_low;
    if (low == 0)
        low = stack_detail::look_up_stack_low(here);
    if (low == stack_detail::UNKNOWN_STACK_LOW)
        return std::nullopt;
    return here > low ? here - low : 0;
}

namespace stack_detail {

thread_local constinit std::uintptr_t stack_low = 0;

std::uintptr_t look_up_stack_low(std::uintptr_t here) noexcept {
    const std::uintptr_t low = lowest_stack_address(here);
    stack_low = low == 0 ? UNKNOWN_STACK_LOW : low;
    return stack_low;
}

void run_on_segment(std::size_t size, void (*body)(void*), void* context) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attr, size);
        Segment segment{body, context};
        pthread_t thread;
        if (rc == 0) {
            rc = pthread_create(&thread, &attr, segment_main, &segment);
        }
        pthread_attr_destroy(&attr);
        if (rc == 0) {
            pthread_join(thread, nullptr);
            return;
        }
    }
    throw std::system_error(rc, std::generic_category(), "cannot start a stack segment");
}

}  // namespace stack_detail
}  // namespace common
