// The ordered select: order among ready branches, nothing lost by losing branches, timers,
// disabled branches and cancellation of the select itself.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <vector>

#include "common/async/tests/support.hpp"

namespace common::async::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

TEST(Select, EarlierBranchWinsAndLosersKeepTheirValues) {
    run([]() -> awaitable<void> {
        auto [urgent_tx, urgent] = unbounded_queue<int>();
        auto [normal_tx, normal] = unbounded_queue<int>();
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(normal_tx.send(100 + i).ok());
            EXPECT_TRUE(urgent_tx.send(i).ok());
        }
        std::vector<int> seen;
        for (int i = 0; i < 6; ++i) {
            auto chosen = co_await select_biased(urgent.recv_branch(), normal.recv_branch());
            CO_ASSERT(chosen.has_value());
            if (chosen->index() == 0) {
                seen.push_back(std::get<0>(*chosen).value());
            } else {
                seen.push_back(std::get<1>(*chosen).value());
            }
        }
        EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 100, 101, 102}));
    }());
}

TEST(Select, WaitsForTheFirstBranchToBecomeReady) {
    run([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [tx, rx] = unbounded_queue<int>();
        auto [watch_tx, watch_rx] = watch<int>(0);
        CancellationToken token;
        auto sender = spawn(ex, [](WatchSender<int>& watch_tx) -> awaitable<void> {
            co_await sleep_for(5ms);
            watch_tx.send_replace(3);
        }(watch_tx));
        auto chosen = co_await select_biased(rx.recv_branch(), token.cancelled_branch(),
                                             watch_rx.changed_branch());
        CO_ASSERT(chosen.has_value());
        EXPECT_EQ(chosen->index(), 2U);
        EXPECT_FALSE(watch_rx.has_changed().value()) << "the winner marks what it consumed";
        static_cast<void>(co_await sender.join());

        // The queue did not lose a message to the race: it is still there afterwards.
        EXPECT_TRUE(tx.send(8).ok());
        auto next = co_await select_biased(token.cancelled_branch(), rx.recv_branch());
        CO_ASSERT(next.has_value() && next->index() == 1);
        EXPECT_EQ(std::get<1>(*next).value(), 8);
    }());
}

TEST(Select, ClosedListenerAndDisabledBranches) {
    run([]() -> awaitable<void> {
        auto [tx, rx] = unbounded_queue<int>();
        auto [listener, handle] = watch<std::monostate>(std::monostate{});
        EXPECT_TRUE(tx.send(1).ok());
        { auto dropped = std::move(handle); }
        // The queue has an item, but it is disabled; the listener reports no handle left.
        auto chosen =
            co_await select_biased(when(false, rx.recv_branch()), listener.closed_branch());
        CO_ASSERT(chosen.has_value());
        EXPECT_EQ(chosen->index(), 1U);
        EXPECT_EQ(rx.try_recv().value(), 1);
    }());
}

TEST(Select, IntervalFiresMissedTicksThenKeepsItsPeriod) {
    run([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // The next tick is due 100 ms after the test starts, room enough for a loaded machine
        // to take the missed ones first.
        const auto start = std::chrono::steady_clock::now() - 700ms;
        Interval interval(ex, 200ms, start);
        // Four ticks (start, +200, +400, +600) were missed; they come at once, in order.
        for (int i = 0; i < 4; ++i) {
            auto tick = interval.try_tick();
            CO_ASSERT(tick.has_value());
            EXPECT_EQ(*tick, start + i * 200ms);
        }
        EXPECT_FALSE(interval.try_tick().has_value());
        auto next = co_await interval.tick();
        CO_ASSERT(next.has_value());
        EXPECT_EQ(*next, start + 800ms);
        EXPECT_GE(std::chrono::steady_clock::now(), *next);
    }());
}

// A select that a message wins leaves the tick's wait pending; later selects wait on it again,
// and every tick still comes once, in order, not before it is due.
TEST(Select, IntervalTicksWhileAnotherBranchKeepsWinning) {
    run([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [tx, rx] = unbounded_queue<int>();
        const auto start = std::chrono::steady_clock::now() + 20ms;
        Interval interval(ex, 20ms, start);
        auto sender = spawn(ex, [](UnboundedSender<int> tx) -> awaitable<void> {
            for (int i = 0; i < 50; ++i) {
                EXPECT_TRUE(tx.send(i).ok());
                co_await sleep_for(1ms);
            }
        }(std::move(tx)));
        int messages = 0;
        std::vector<std::chrono::steady_clock::time_point> ticks;
        bool open = true;
        while (open || ticks.size() < 3) {
            auto chosen = co_await select_biased(when(open, rx.recv_branch()),
                                                 interval.tick_branch());
            CO_ASSERT(chosen.has_value());
            if (chosen->index() == 1) {
                ticks.push_back(std::get<1>(*chosen));
                EXPECT_GE(std::chrono::steady_clock::now(), ticks.back());
            } else if (std::get<0>(*chosen).ok()) {
                EXPECT_EQ(std::get<0>(*chosen).value(), messages);
                ++messages;
            } else {
                open = false;
            }
        }
        static_cast<void>(co_await sender.join());
        EXPECT_EQ(messages, 50);
        for (std::size_t i = 0; i < ticks.size(); ++i) {
            EXPECT_EQ(ticks[i], start + static_cast<int>(i) * 20ms);
        }
    }());
}

TEST(Select, DeadlineBoundsTheWait) {
    run([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [tx, rx] = unbounded_queue<int>();
        auto chosen = co_await select_biased(rx.recv_branch(),
                                             Deadline(ex, std::chrono::steady_clock::now() + 3ms));
        CO_ASSERT(chosen.has_value());
        EXPECT_EQ(chosen->index(), 1U);
        EXPECT_TRUE(tx.send(1).ok());
        EXPECT_EQ(rx.try_recv().value(), 1);
    }());
}

TEST(Select, CancellingTheSelectYieldsNothingAndConsumesNothing) {
    run([]() -> awaitable<void> {
        auto [tx, rx] = unbounded_queue<int>();
        auto outcome = co_await (select_biased(rx.recv_branch()) || sleep_for(3ms));
        CO_ASSERT(outcome.index() == 1U);
        EXPECT_TRUE(tx.send(5).ok());
        EXPECT_EQ(rx.try_recv().value(), 5);
    }());
}

}  // namespace
}  // namespace common::async::testing
