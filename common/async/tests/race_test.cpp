// A wait that loses `a || b` after its wake-up was already queued: the other branch makes it
// ready and ends before the wake-up runs, so the cancellation arrives between the two. The
// cancelled wait must take nothing; what it would have taken stays for the next caller.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <optional>
#include <string>

#include "common/async/tests/support.hpp"

namespace common::async::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// The winning branch: lets the loser start waiting, makes it ready, then (after `hops` more
// turns of the executor, for readiness that takes a task's step to arrive) ends at once, ahead
// of the loser's queued wake-up.
awaitable<void> ready_then_win(std::function<void()> make_ready, int hops = 0) {
    co_await yield();
    make_ready();
    for (int i = 0; i < hops; ++i) {
        co_await yield();
    }
}

// Runs `loser || ready_then_win(...)` and checks that the winner won.
template <class T>
awaitable<void> lose(awaitable<T> loser, std::function<void()> make_ready, int hops = 0) {
    auto outcome = co_await (std::move(loser) || ready_then_win(std::move(make_ready), hops));
    EXPECT_EQ(outcome.index(), 1U) << "the race was not lost as arranged";
}

// The value a receive finds now, or nothing when it finds none.
template <class T, class E>
std::optional<T> left_over(Result<T, E> now) {
    if (!now.ok()) {
        return std::nullopt;
    }
    return std::move(now).value();
}

TEST(LostRace, ChannelReceivesLeaveTheValue) {
    run([]() -> awaitable<void> {
        {
            auto [tx, rx] = oneshot<std::string>();
            co_await lose(rx.recv(), [&tx] { EXPECT_TRUE(tx.send("kept").ok()); });
            EXPECT_EQ(left_over(rx.try_recv()), "kept");
        }
        {
            auto [tx, rx] = unbounded_queue<int>();
            co_await lose(rx.recv(), [&tx] { EXPECT_TRUE(tx.send(1).ok()); });
            EXPECT_EQ(left_over(rx.try_recv()), 1);
        }
        {
            auto [tx, rx] = bounded_queue<int>(2);
            co_await lose(rx.recv(), [&tx] { EXPECT_TRUE(tx.try_send(2).ok()); });
            EXPECT_EQ(left_over(rx.try_recv()), 2);
        }
        {
            auto [tx, rx] = broadcast<int>(4);
            co_await lose(rx.recv(), [&tx] { EXPECT_TRUE(tx.send(3).ok()); });
            EXPECT_EQ(left_over(rx.try_recv()), 3) << "lost, and not even reported as lagged";
        }
        {
            auto [tx, rx] = watch<int>(0);
            co_await lose(rx.changed(), [&tx] { tx.send_replace(4); });
            EXPECT_EQ(left_over(rx.has_changed()), true) << "the change was marked seen";
        }
    }());
}

TEST(LostRace, SelectTakesNothingFromItsBranches) {
    run([]() -> awaitable<void> {
        auto [tx, rx] = unbounded_queue<int>();
        auto [watch_tx, watch_rx] = watch<int>(0);
        co_await lose(select_biased(watch_rx.changed_branch(), rx.recv_branch()),
                      [&tx] { EXPECT_TRUE(tx.send(5).ok()); });
        EXPECT_EQ(left_over(rx.try_recv()), 5);

        co_await lose(select_biased(rx.recv_branch(), watch_rx.changed_branch()),
                      [&watch_tx] { watch_tx.send_replace(6); });
        EXPECT_EQ(left_over(watch_rx.has_changed()), true);
    }());
}

// Keeps what an acquire grants, past the end of the branch that awaited it.
template <class Granted>
awaitable<void> keep(awaitable<Result<Granted, AcquireError>> acquire,
                     std::optional<Granted>& kept) {
    auto granted = co_await std::move(acquire);
    if (granted.ok()) {
        kept.emplace(std::move(granted).value());
    }
}

TEST(LostRace, AcquiresTakeNoPermitAndSendsQueueNothing) {
    run([]() -> awaitable<void> {
        {
            Semaphore semaphore(0);
            std::optional<SemaphorePermit> kept;
            co_await lose(keep(semaphore.acquire(), kept),
                          [&semaphore] { semaphore.add_permits(1); });
            EXPECT_FALSE(kept.has_value()) << "a cancelled acquire handed out a permit";
            EXPECT_EQ(semaphore.available_permits(), 1U);
        }
        {
            AsyncMutex mutex;
            auto held = mutex.try_lock();
            CO_ASSERT(held.has_value());
            std::optional<MutexGuard> kept;
            co_await lose(keep(mutex.lock(), kept), [&held] { held.reset(); });
            EXPECT_FALSE(kept.has_value()) << "a cancelled lock was taken";
            EXPECT_TRUE(mutex.try_lock().has_value());
        }
        {
            auto [tx, rx] = bounded_queue<int>(1);
            CO_ASSERT(tx.try_send(1).ok());
            co_await lose(tx.send(2), [&rx] { EXPECT_EQ(left_over(rx.try_recv()), 1); });
            EXPECT_EQ(left_over(rx.try_recv()), std::nullopt) << "the cancelled send queued";
            EXPECT_TRUE(tx.try_send(3).ok()) << "the cancelled send kept the room";
        }
    }());
}

TEST(LostRace, JoinsLeaveTheOutput) {
    run([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        const auto answer_after = [](OneshotReceiver<int> go) -> awaitable<int> {
            static_cast<void>(co_await go.recv());
            co_return 7;
        };
        {
            auto [go, gate] = oneshot<int>();
            auto task = spawn(ex, answer_after(std::move(gate)));
            // One more turn: the task must run its last step before its joiner is woken.
            co_await lose(
                task.join(), [&go] { EXPECT_TRUE(go.send(0).ok()); }, 1);
            EXPECT_EQ(left_over(co_await task.join()), 7);
        }
        {
            auto [go, gate] = oneshot<int>();
            TaskSet<int> set;
            set.spawn(ex, answer_after(std::move(gate)));
            co_await lose(
                set.join_next(), [&go] { EXPECT_TRUE(go.send(0).ok()); }, 1);
            auto output = co_await set.join_next();
            CO_ASSERT(output.has_value());
            EXPECT_EQ(left_over(std::move(*output)), 7);
        }
    }());
}

}  // namespace
}  // namespace common::async::testing
