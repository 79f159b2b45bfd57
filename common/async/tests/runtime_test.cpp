// The process runtime: block_on, the current runtime of a thread, the blocking pool, and what
// dropping a runtime does to tasks still pending.

#include <set>
#include <stdexcept>
#include <thread>

#include "common/async/tests/support.hpp"

namespace common::async::testing {
namespace {

Runtime make_runtime(RuntimeOptions options = {}) {
    auto runtime = Runtime::create(options);
    if (!runtime.ok()) {
        ADD_FAILURE() << runtime.error().report();
        std::abort();
    }
    return std::move(runtime).value();
}

awaitable<std::optional<RuntimeHandle>> current_runtime() {
    co_return RuntimeHandle::try_current();
}

TEST(Runtime, BlockOnRunsTheTaskOnTheRuntimeAndKnowsItThere) {
    for (auto flavor :
         {RuntimeOptions::Flavor::multi_thread, RuntimeOptions::Flavor::current_thread}) {
        Runtime runtime = make_runtime({.flavor = flavor, .worker_threads = 2});
        EXPECT_FALSE(RuntimeHandle::try_current().has_value());
        auto seen = runtime.block_on(current_runtime());
        ASSERT_TRUE(seen.ok());
        ASSERT_TRUE(seen.value().has_value());
        EXPECT_EQ(*seen.value(), runtime.handle());
        EXPECT_FALSE(RuntimeHandle::try_current().has_value()) << "block_on left it set";
    }
}

TEST(Runtime, TasksSpreadOverTheWorkers) {
    Runtime runtime = make_runtime({.worker_threads = 4});
    auto threads = runtime.block_on([]() -> awaitable<std::set<std::thread::id>> {
        auto handle = *RuntimeHandle::try_current();
        std::vector<JoinHandle<std::thread::id>> tasks;
        for (int i = 0; i < 64; ++i) {
            tasks.push_back(handle.spawn([]() -> awaitable<std::thread::id> {
                std::this_thread::sleep_for(1ms);  // hold the worker so others pick up work
                co_return std::this_thread::get_id();
            }()));
        }
        std::set<std::thread::id> ids;
        for (auto& output : co_await join_all(std::move(tasks))) {
            ids.insert(output.value());
        }
        co_return ids;
    }());
    ASSERT_TRUE(threads.ok());
    EXPECT_GT(threads.value().size(), 1U);
}

TEST(Runtime, BlockingPoolReturnsResultsAndPanicsToTheAwaitingTask) {
    Runtime runtime = make_runtime({.worker_threads = 2, .max_blocking_threads = 3});
    auto outcome = runtime.block_on([]() -> awaitable<void> {
        auto handle = *RuntimeHandle::try_current();
        const auto caller = std::this_thread::get_id();
        std::vector<JoinHandle<std::thread::id>> jobs;
        for (int i = 0; i < 10; ++i) {
            jobs.push_back(handle.spawn_blocking([] {
                std::this_thread::sleep_for(2ms);
                EXPECT_TRUE(RuntimeHandle::try_current().has_value());
                return std::this_thread::get_id();
            }));
        }
        for (auto& output : co_await join_all(std::move(jobs))) {
            CO_ASSERT(output.ok());
            EXPECT_NE(output.value(), caller);
        }
        auto failed = co_await handle
                          .spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); })
                          .join();
        CO_ASSERT(!failed.ok());
        EXPECT_EQ(failed.error().to_string(), "task panicked: disk on fire");
    }());
    EXPECT_TRUE(outcome.ok());
}

TEST(Runtime, DroppingTheRuntimeEndsItsPendingTasks) {
    // A task suspended forever on a primitive that its own frame keeps alive: dropping the
    // runtime must destroy it (no leak) and tell a joiner elsewhere that it was cancelled.
    JoinHandle<void> stuck;
    {
        Runtime runtime = make_runtime({.worker_threads = 2});
        stuck = runtime.handle().spawn([]() -> awaitable<void> {
            auto [tx, rx] = unbounded_queue<int>();
            auto never = co_await rx.recv();  // tx lives in this frame: never closes
            EXPECT_TRUE(never.ok());
        }());
        std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(stuck.is_finished());
    }
    auto output = wait_blocking(stuck);
    ASSERT_FALSE(output.ok());
    EXPECT_TRUE(output.error().is_cancelled());
}

TEST(Runtime, SpawnAfterShutdownIsCancelledAtOnce) {
    std::optional<RuntimeHandle> handle;
    {
        Runtime runtime = make_runtime({.worker_threads = 1});
        handle = runtime.handle();
    }
    auto late = handle->spawn([]() -> awaitable<int> { co_return 1; }());
    auto output = late.join_blocking();
    ASSERT_FALSE(output.ok());
    EXPECT_TRUE(output.error().is_cancelled());
    auto blocking = handle->spawn_blocking([] { return 1; });
    EXPECT_TRUE(blocking.join_blocking().error().is_cancelled());
}

}  // namespace
}  // namespace common::async::testing
