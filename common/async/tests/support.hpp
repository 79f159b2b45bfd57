#pragma once
// Helpers for the tests of common::async: run coroutines on a private io_context with a time
// limit, so that a lost wake-up shows up as a failed test instead of a hang.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "common/async/async.hpp"

// ASSERT_* returns, which a coroutine cannot; this ends the coroutine instead.
#define CO_ASSERT(condition)                                     \
    do {                                                         \
        if (!(condition)) {                                      \
            ADD_FAILURE() << "assertion failed: " << #condition; \
            co_return;                                           \
        }                                                        \
    } while (0)

namespace common::async::testing {

using namespace std::chrono_literals;
using boost::asio::awaitable;

constexpr auto TIME_LIMIT = 20s;

// Runs `work` on `context` (driven by the calling thread) until it ends.
template <class T>
Result<T, JoinError> run_on(boost::asio::io_context& context, awaitable<T> work) {
    JoinHandle<T> task = spawn(context.get_executor(), std::move(work));
    const auto deadline = std::chrono::steady_clock::now() + TIME_LIMIT;
    while (!task.is_finished() && std::chrono::steady_clock::now() < deadline) {
        context.restart();
        context.run_for(10ms);
    }
    if (!task.is_finished()) {
        ADD_FAILURE() << "task did not finish: lost wake-up or deadlock";
        return err(JoinError(JoinError::Kind::interrupted, "time limit"));
    }
    return task.join_blocking();
}

// Runs `work` on a fresh single-threaded io_context and returns its value.
template <class T>
T run(awaitable<T> work) {
    boost::asio::io_context context;
    auto output = run_on(context, std::move(work));
    if (!output.ok()) {
        ADD_FAILURE() << output.error().to_string();
        std::abort();
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(output).value();
    }
}

// Waits (on a runtime thread) until a task ends, with the same time limit.
template <class T>
Result<T, JoinError> wait_blocking(JoinHandle<T>& task) {
    const auto deadline = std::chrono::steady_clock::now() + TIME_LIMIT;
    while (!task.is_finished() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    if (!task.is_finished()) {
        ADD_FAILURE() << "task did not finish: lost wake-up or deadlock";
        return err(JoinError(JoinError::Kind::interrupted, "time limit"));
    }
    return task.join_blocking();
}

// Lets other tasks on the same executor run.
inline awaitable<void> yield() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
}

inline awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Counts live instances, to show that queued values are destroyed and none leak.
struct Tracked {
    static inline std::atomic<int> live{0};
    int value = 0;
    explicit Tracked(int v) : value(v) { ++live; }
    Tracked(const Tracked& other) : value(other.value) { ++live; }
    Tracked(Tracked&& other) noexcept : value(other.value) { ++live; }
    Tracked& operator=(const Tracked&) = default;
    Tracked& operator=(Tracked&&) = default;
    ~Tracked() { --live; }
};

}  // namespace common::async::testing
