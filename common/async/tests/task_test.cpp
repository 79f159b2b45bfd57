// Task handles, task sets and the tracker.

#include <stdexcept>
#include <vector>

#include "common/async/tests/support.hpp"

namespace common::async::testing {
namespace {

// The delay makes completion order differ from spawn order in the tests below.
awaitable<int> value_after(int value, std::chrono::milliseconds delay) {
    co_await sleep_for(delay);
    co_return value;
}

// The yield makes the task suspend once, so the exception is thrown from a resumed task.
awaitable<int> throws() {
    co_await yield();
    throw std::runtime_error("boom");
}

// Waits until `token` is cancelled, recording that its frame was destroyed.
awaitable<void> wait_forever(CancellationToken token, [[maybe_unused]] std::shared_ptr<int> alive) {
    // The copied `alive` pointer lives in this frame, so alive.use_count() counts how many frames
    // still exist.
    co_await token.cancelled();
}

TEST(JoinHandle, YieldsTheOutputOrWhyThereIsNone) {
    run([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto ok = spawn(ex, value_after(7, 1ms));
        auto bad = spawn(ex, throws());
        auto got = co_await ok.join();
        CO_ASSERT(got.ok());
        EXPECT_EQ(got.value(), 7);
        auto failed = co_await bad.join();
        CO_ASSERT(!failed.ok());
        EXPECT_TRUE(failed.error().is_panic());
        // The panic message carries the exception's what() text.
        EXPECT_EQ(failed.error().to_string(), "task panicked: boom");
        // A second join on the same handle finds the output already taken and reports interrupted.
        EXPECT_EQ((co_await ok.join()).error().kind(), JoinError::Kind::interrupted)
            << "the output can be taken once";
    }());
}

TEST(JoinHandle, DroppedHandleLetsTheTaskRunToCompletion) {
    run([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [tx, rx] = oneshot<int>();
        {
            // `detached` is destroyed at the end of this block while the task is still sleeping.
            auto detached = spawn(ex, [](OneshotSender<int> tx) -> awaitable<void> {
                co_await sleep_for(2ms);
                EXPECT_TRUE(tx.send(1).ok());
            }(std::move(tx)));
        }
        // The value can arrive only if the task ran on after its handle was dropped.
        EXPECT_EQ((co_await rx.recv()).value(), 1);
    }());
}

TEST(JoinAll, OutputsFollowTheOrderOfTheHandlesNotOfCompletion) {
    run([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        std::vector<JoinHandle<int>> handles;
        // The tasks finish in the order 3, panic, 1. join_all still places outputs by handle
        // position, and a panic fills only its own slot.
        handles.push_back(spawn(ex, value_after(1, 6ms)));
        handles.push_back(spawn(ex, throws()));
        handles.push_back(spawn(ex, value_after(3, 1ms)));
        auto outputs = co_await join_all(std::move(handles));
        CO_ASSERT(outputs.size() == 3);
        EXPECT_EQ(outputs[0].value(), 1);
        EXPECT_TRUE(outputs[1].error().is_panic());
        EXPECT_EQ(outputs[2].value(), 3);
    }());
}

TEST(TaskSet, DroppingTheSetCancelsItsTasks) {
    run([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        CancellationToken never;
        auto alive = std::make_shared<int>(0);
        {
            TaskSet<void> set;
            set.spawn(ex, wait_forever(never, alive));
            set.spawn(ex, wait_forever(never, alive));
            co_await yield();
            // 3 = the test's own reference plus one copy in each of the two frames.
            EXPECT_EQ(alive.use_count(), 3);
        }
        // Gives the aborted frames up to 10 yields to unwind, stopping early once only the test's
        // reference remains.
        for (int i = 0; i < 10 && alive.use_count() > 1; ++i) {
            co_await yield();
        }
        EXPECT_EQ(alive.use_count(), 1) << "aborted tasks must end and free their frames";
    }());
}

TEST(TaskSet, JoinNextGivesOutputsAsTasksEnd) {
    run([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        TaskSet<int> set;
        set.spawn(ex, value_after(1, 8ms));
        set.spawn(ex, value_after(2, 1ms));
        CancellationToken never;
        set.spawn(ex, [](CancellationToken never) -> awaitable<int> {
            co_await never.cancelled();
            co_return 3;
        }(never));

        // The 1ms task ends first, so join_next gives its output before the 8ms one.
        EXPECT_EQ((co_await set.join_next())->value(), 2);
        EXPECT_EQ((co_await set.join_next())->value(), 1);
        // Only the task waiting on `never` is left, and abort_all cancels it.
        set.abort_all();
        auto aborted = co_await set.join_next();
        CO_ASSERT(aborted.has_value());
        // The waiting task is woken by the cancellation and ends at its next co_await, or
        // finishes normally; either way it ends.
        EXPECT_TRUE(!aborted->ok() ? aborted->error().is_cancelled() : aborted->value() == 3);
        // With no task left, join_next yields an empty optional.
        EXPECT_FALSE((co_await set.join_next()).has_value());
        EXPECT_TRUE(set.empty());
    }());
}

TEST(TaskTracker, WaitEndsOnceClosedAndEveryTrackedTaskEnded) {
    run([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        TaskTracker tracker;
        auto a = tracker.spawn(ex, value_after(1, 2ms));
        auto token = tracker.token();
        // 2 = the spawned task plus the token, so a live token counts as a tracked entry.
        EXPECT_EQ(tracker.size(), 2U);
        auto waiting = spawn(ex, tracker.wait());
        static_cast<void>(co_await a.join());
        co_await yield();
        // Task a has ended, but wait() cannot finish before close().
        EXPECT_FALSE(waiting.is_finished()) << "not closed yet";
        tracker.close();
        co_await yield();
        EXPECT_FALSE(waiting.is_finished()) << "a token is still alive";
        { auto dropped = std::move(token); }
        EXPECT_TRUE((co_await waiting.join()).value());
        EXPECT_TRUE(tracker.empty());
    }());
}

}  // namespace
}  // namespace common::async::testing
