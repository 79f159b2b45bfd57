// The process runtime: block_on, the current runtime of a thread, the blocking pool, and what
// dropping a runtime does to tasks still pending.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <type_traits>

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

// An executor of an io_context that, queuing work from a thread outside the context, keeps that
// thread a while before returning: a waker preempted right after handing over a wake-up.
template <class Inner>
class LingeringExecutor {
  public:
    explicit LingeringExecutor(Inner inner) : inner_(std::move(inner)) {}

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
        return boost::asio::query(inner_, boost::asio::execution::context);
    }
    static constexpr boost::asio::execution::blocking_t query(
        boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    LingeringExecutor require(boost::asio::execution::blocking_t::never_t) const { return *this; }
    template <class Work>
    requires std::is_convertible_v<Work, boost::asio::execution::outstanding_work_t>
    auto prefer(Work work) const {
        return LingeringExecutor<decltype(boost::asio::prefer(inner_, work))>(
            boost::asio::prefer(inner_, work));
    }

    template <class F>
    void execute(F&& f) const {
        const bool outside = !inner_.running_in_this_thread();
        inner_.execute(std::forward<F>(f));
        if (outside) {
            std::this_thread::sleep_for(50ms);
        }
    }

    bool operator==(const LingeringExecutor& other) const noexcept {
        return inner_ == other.inner_;
    }

  private:
    Inner inner_;
};

awaitable<void> join_blocking_job(RuntimeHandle runtime, std::optional<int>& value) {
    auto output = co_await runtime.spawn_blocking([] { return 7; }).join();
    value = output.ok() ? output.value() : -1;
}

TEST(Runtime, AWaitingContextMayGoWhileABlockingJobStillHandsOverItsResult) {
    // The waiting task's context is destroyed as soon as the task has its result, while the
    // blocking thread that woke it has not yet returned from queuing the wake-up.
    Runtime runtime = make_runtime({.worker_threads = 1});
    for (int round = 0; round < 2; ++round) {
        auto context = std::make_unique<boost::asio::io_context>();
        std::optional<int> value;
        boost::asio::co_spawn(LingeringExecutor(context->get_executor()),
                              join_blocking_job(runtime.handle(), value), boost::asio::detached);
        while (!value && context->run_one() != 0) {
        }
        EXPECT_EQ(value, 7);
        context.reset();
    }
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
