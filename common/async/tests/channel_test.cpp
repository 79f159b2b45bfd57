// One-shot, queues, watch and broadcast channels: delivery, closing from either side,
// cancellation and the values left behind.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <vector>

#include "common/async/tests/support.hpp"

namespace common::async::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Three separate scopes: a send followed by a receive, a receiver whose sender is dropped before
// any send, and a sender whose receiver is dropped first, so the send hands its value back in the
// error.
TEST(Oneshot, DeliversOrReportsTheSideThatWentAway) {
    run([]() -> awaitable<void> {
        {
            auto [tx, rx] = oneshot<std::string>();
            // No value has been sent and the sender is still alive, so the test expects empty
            // here, not closed.
            EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
            EXPECT_TRUE(tx.send("value").ok());
            auto got = co_await rx.recv();
            CO_ASSERT(got.ok());
            EXPECT_EQ(got.value(), "value");
        }
        {
            auto [tx, rx] = oneshot<int>();
            { auto dropped = std::move(tx); }
            // Moving tx into a local that dies at once drops the only sender, so recv is expected
            // to end with closed instead of waiting.
            auto got = co_await rx.recv();
            CO_ASSERT(!got.ok());
            EXPECT_EQ(got.error(), RecvError::closed);
        }
        {
            auto [tx, rx] = oneshot<int>();
            EXPECT_FALSE(tx.is_closed());
            { auto dropped = std::move(rx); }
            // Dropping the receiver is expected to make is_closed true on the sender before any
            // send is tried.
            EXPECT_TRUE(tx.is_closed());
            auto refused = tx.send(7);
            CO_ASSERT(!refused.ok());
            EXPECT_EQ(refused.error(), 7) << "the value comes back when nobody listens";
        }
    }());
}

TEST(Oneshot, SenderDroppedWhileTheReceiverWaits) {
    run([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [tx, rx] = oneshot<int>();
        // The receive runs as a task of its own so that this coroutine can drop the sender while
        // it waits; rx is a coroutine parameter, so the task's frame owns it.
        auto waiting = spawn(ex, [](OneshotReceiver<int> rx) -> awaitable<Result<int, RecvError>> {
            co_return co_await rx.recv();
        }(std::move(rx)));
        // spawn never runs a task inline, so this yield is what lets the task reach recv and block
        // before the sender goes.
        co_await yield();
        EXPECT_FALSE(waiting.is_finished());
        { auto dropped = std::move(tx); }
        // The outer Result is the task's output from join and the inner one is recv's own result,
        // so a closed channel shows as ok outside and an error inside.
        auto got = co_await waiting.join();
        CO_ASSERT(got.ok() && !got.value().ok());
        EXPECT_EQ(got.value().error(), RecvError::closed);
    }());
}

TEST(Oneshot, CancelledReceiveLosesNothingAndWaitsAgain) {
    run([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [tx, rx] = oneshot<int>();
        // The || operator races recv against a 5 ms sleep; index 1 means the sleep won and recv
        // was cancelled with nothing sent.
        auto first = co_await (rx.recv() || sleep_for(5ms));
        EXPECT_EQ(first.index(), 1U);

        // The send comes from another task after a delay, which checks that the cancelled receive
        // left rx able to wait again and lost nothing.
        auto sender = spawn(ex, [](OneshotSender<int> tx) -> awaitable<void> {
            co_await sleep_for(5ms);
            EXPECT_TRUE(tx.send(42).ok());
        }(std::move(tx)));
        auto second = co_await rx.recv();
        CO_ASSERT(second.ok());
        EXPECT_EQ(second.value(), 42);
        // The join result is discarded; the join only waits for the sender task to end.
        static_cast<void>(co_await sender.join());
    }());
}

// Runs without an executor: the value is sent but never received, and the test expects it to be
// destroyed along with the pair at the end of the scope, so the count goes from 1 back to 0.
TEST(Oneshot, ValueLeftInADroppedReceiverIsDestroyed) {
    ASSERT_EQ(Tracked::live, 0);
    {
        auto [tx, rx] = oneshot<Tracked>();
        ASSERT_TRUE(tx.send(Tracked(1)).ok());
        EXPECT_EQ(Tracked::live, 1);
    }
    EXPECT_EQ(Tracked::live, 0);
}

TEST(UnboundedQueue, KeepsOrderAndEndsAfterTheLastSenderIsDrained) {
    run([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [tx, rx] = unbounded_queue<int>();
        // Each producer sends 100 numbers from its start value and yields on multiples of 7, so
        // the two streams interleave on the shared queue.
        auto producer = [](UnboundedSender<int> tx, int from) -> awaitable<void> {
            for (int i = from; i < from + 100; ++i) {
                EXPECT_TRUE(tx.send(i).ok());
                if (i % 7 == 0) {
                    co_await yield();
                }
            }
        };
        auto a = spawn(ex, producer(tx, 0));
        auto b = spawn(ex, producer(tx, 1000));
        { auto dropped = std::move(tx); }

        std::vector<int> from_a;
        std::vector<int> from_b;
        // With the local sender dropped, only the producers' copies remain, so the loop is
        // expected to see closed only after both producers finish and every item has been
        // received.
        for (;;) {
            auto item = co_await rx.recv();
            if (!item.ok()) {
                EXPECT_EQ(item.error(), RecvError::closed);
                break;
            }
            (item.value() < 1000 ? from_a : from_b).push_back(item.value());
        }
        // Values below 1000 come from a (0 to 99) and the rest from b (1000 to 1099); each stream
        // must keep its own order even though the two interleave.
        EXPECT_EQ(from_a.size(), 100U);
        EXPECT_EQ(from_b.size(), 100U);
        EXPECT_TRUE(std::is_sorted(from_a.begin(), from_a.end()));
        EXPECT_TRUE(std::is_sorted(from_b.begin(), from_b.end()));
        static_cast<void>(co_await a.join());
        static_cast<void>(co_await b.join());
    }());
}

// Dropping the receiver is expected to destroy both queued items at once and to make later sends
// fail, with the refused item returned in the error.
TEST(UnboundedQueue, DroppedReceiverDestroysQueuedItemsAndRefusesSends) {
    ASSERT_EQ(Tracked::live, 0);
    auto [tx, rx] = unbounded_queue<Tracked>();
    ASSERT_TRUE(tx.send(Tracked(1)).ok());
    ASSERT_TRUE(tx.send(Tracked(2)).ok());
    EXPECT_EQ(Tracked::live, 2);
    { auto dropped = std::move(rx); }
    EXPECT_EQ(Tracked::live, 0);
    EXPECT_TRUE(tx.is_closed());
    auto refused = tx.send(Tracked(3));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().value, 3);
}

// Closing from the receiver side refuses new sends but keeps queued items: the 1 sent before close
// is still received, and only after that does try_recv report closed instead of empty.
TEST(UnboundedQueue, ClosedQueueStillDrains) {
    auto [tx, rx] = unbounded_queue<int>();
    ASSERT_TRUE(tx.send(1).ok());
    rx.close();
    EXPECT_FALSE(tx.send(2).ok());
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);
}

TEST(BoundedQueue, SenderWaitsForRoomAndGetsItsValueBackWhenTheReceiverGoes) {
    run([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // With capacity 1, the awaited send of 1 fills the queue, so try_send of 2 fails with kind
        // full instead of waiting.
        auto [tx, rx] = bounded_queue<int>(1);
        CO_ASSERT((co_await tx.send(1)).ok());
        auto full = tx.try_send(2);
        CO_ASSERT(!full.ok());
        EXPECT_EQ(full.error().kind, SendError<int>::Kind::full);

        // A waiting sender is served once the receiver makes room.
        auto second = spawn(ex, tx.send(2));
        co_await yield();
        EXPECT_FALSE(second.is_finished());
        // The spawned send of 2 is parked waiting for room; taking 1 frees the slot, and the join
        // shows that the send then completed.
        EXPECT_EQ(rx.try_recv().value(), 1);
        auto sent = co_await second.join();
        CO_ASSERT(sent.ok());
        EXPECT_TRUE(sent.value().ok());

        // A sender still waiting when the receiver goes gets its value back.
        auto third = spawn(ex, tx.send(3));
        // The queue holds 2 again, so the send of 3 waits; dropping the receiver must end that
        // wait with closed and hand 3 back.
        co_await yield();
        { auto dropped = std::move(rx); }
        auto refused = co_await third.join();
        CO_ASSERT(refused.ok() && !refused.value().ok());
        EXPECT_EQ(refused.value().error().kind, SendError<int>::Kind::closed);
        EXPECT_EQ(refused.value().error().value, 3);
    }());
}

TEST(BoundedQueue, TryRecvTellsEmptyFromClosed) {
    auto [tx, rx] = bounded_queue<int>(1);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
    { auto dropped = std::move(tx); }
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);
}

// The send of "second" loses the race to the sleep; the queue then holds only "first", and after
// that is taken there is room for "third", so the cancelled send neither queued its value nor kept
// a slot.
TEST(BoundedQueue, CancelledSendReturnsTheValueAndFreesNoRoom) {
    run([]() -> awaitable<void> {
        auto [tx, rx] = bounded_queue<std::string>(1);
        CO_ASSERT(tx.try_send("first").ok());
        auto outcome = co_await (tx.send("second") || sleep_for(5ms));
        CO_ASSERT(outcome.index() == 1U);
        EXPECT_EQ(rx.try_recv().value(), "first");
        EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty) << "the cancelled send was queued";
        EXPECT_TRUE(tx.try_send("third").ok());
    }());
}

TEST(Watch, ChangedSeesEveryPublicationSinceTheLastLook) {
    run([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [tx, rx] = watch<int>(0);
        EXPECT_FALSE(rx.has_changed().value()) << "the initial value starts seen";

        // A value published before the wait counts at once.
        EXPECT_TRUE(tx.send(1).ok());
        CO_ASSERT((co_await rx.changed()).ok());
        EXPECT_EQ(*rx.borrow(), 1);
        EXPECT_FALSE(rx.has_changed().value());

        // The lambda takes the sender by reference, so tx must outlive the task; joining it before
        // the scope ends keeps that true.
        auto later = spawn(ex, [](WatchSender<int>& tx) -> awaitable<void> {
            co_await sleep_for(2ms);
            tx.send_modify([](int& value) { value += 10; });
        }(tx));
        CO_ASSERT((co_await rx.changed()).ok());
        // The value went from 0 to 1 by send, then send_modify added 10 to it, which gives 11.
        EXPECT_EQ(*rx.borrow_and_update(), 11);
        static_cast<void>(co_await later.join());

        // A subscriber starts with the current version seen; a copy shares the seen version.
        auto fresh = tx.subscribe();
        EXPECT_FALSE(fresh.has_changed().value());
        // mark_changed makes rx report a change with no new value, and the copy taken afterwards
        // reports it too; a send_if_modified whose callback returns false publishes nothing, so
        // fresh still sees no change.
        rx.mark_changed();
        WatchReceiver<int> copy = rx;
        EXPECT_TRUE(copy.has_changed().value());
        EXPECT_FALSE(tx.send_if_modified([](int&) { return false; }));
        EXPECT_FALSE(fresh.has_changed().value());
    }());
}

TEST(Watch, EndsForReceiversWhenTheSenderGoesAndForTheSenderWhenReceiversGo) {
    run([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        {
            auto [tx, rx] = watch<int>(0);
            // send_replace publishes 5 and then the sender is dropped; the first changed still
            // succeeds for that value, the next reports closed, and 5 stays readable.
            tx.send_replace(5);
            { auto dropped = std::move(tx); }
            // The newer value is still reported once, then the end.
            CO_ASSERT((co_await rx.changed()).ok());
            auto end = co_await rx.changed();
            CO_ASSERT(!end.ok());
            EXPECT_EQ(end.error(), RecvError::closed);
            EXPECT_EQ(*rx.borrow(), 5);
        }
        {
            auto [tx, rx] = watch<int>(0);
            // The task awaiting tx.closed() must stay pending while the clone lives, even after rx
            // itself is dropped.
            auto clone = rx;
            auto closed = spawn(ex, tx.closed());
            { auto dropped = std::move(rx); }
            co_await yield();
            EXPECT_FALSE(closed.is_finished()) << "a clone is still alive";
            { auto dropped = std::move(clone); }
            auto outcome = co_await closed.join();
            CO_ASSERT(outcome.ok());
            EXPECT_TRUE(outcome.value());
            EXPECT_TRUE(tx.is_closed());
            auto refused = tx.send(1);
            CO_ASSERT(!refused.ok());
            EXPECT_EQ(refused.error(), 1);
            EXPECT_TRUE(co_await tx.closed()) << "completes at once with no receiver left";
        }
    }());
}

TEST(Broadcast, EveryReceiverGetsEveryValueAndALaggingOneIsTold) {
    run([]() -> awaitable<void> {
        // Capacity 2 with two receivers: the first send returns the number of receivers, 2.
        auto [tx, first] = broadcast<int>(2);
        auto second = tx.subscribe();
        EXPECT_EQ(tx.send(1).value(), 2U);
        EXPECT_EQ((co_await first.recv()).value(), 1);
        EXPECT_EQ((co_await second.recv()).value(), 1);

        // `second` falls three behind with room for two: one value is lost and reported.
        for (int i = 2; i <= 4; ++i) {
            EXPECT_TRUE(tx.send(i).ok());
        }
        // After 2, 3 and 4 with room for two, 2 was overwritten, so second gets lagged with one
        // value lost and then reads 3 and 4.
        auto lag = co_await second.recv();
        CO_ASSERT(!lag.ok());
        EXPECT_EQ(lag.error(), (BroadcastError{BroadcastError::Kind::lagged, 1}));
        EXPECT_EQ((co_await second.recv()).value(), 3);
        EXPECT_EQ((co_await second.recv()).value(), 4);

        { auto dropped = std::move(tx); }
        EXPECT_EQ(second.try_recv().error().kind, BroadcastError::Kind::closed);
        // first has read nothing since 1, so even with the sender gone its next try_recv reports
        // lagged, while second, which has caught up, gets closed.
        EXPECT_EQ(first.try_recv().error().kind, BroadcastError::Kind::lagged);
    }());
}

TEST(Broadcast, WaitingReceiverSurvivesCancellationAndSeesTheEnd) {
    run([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [tx, rx] = broadcast<int>(4);
        // A recv cancelled by the 2 ms sleep must leave rx usable, so the next recv, run in its
        // own task, still receives 1.
        auto cancelled = co_await (rx.recv() || sleep_for(2ms));
        EXPECT_EQ(cancelled.index(), 1U);
        auto waiting = spawn(ex, rx.recv());
        co_await yield();
        EXPECT_TRUE(tx.send(1).ok());
        EXPECT_EQ((co_await waiting.join()).value().value(), 1);

        auto last = spawn(ex, rx.recv());
        co_await yield();
        { auto dropped = std::move(tx); }
        // The receive that was parked before the sender was dropped must end with closed instead
        // of hanging.
        auto end = co_await last.join();
        CO_ASSERT(end.ok() && !end.value().ok());
        EXPECT_EQ(end.value().error().kind, BroadcastError::Kind::closed);
    }());
}

// With no receiver left, the send fails and returns 9 in its error.
TEST(Broadcast, SendWithoutReceiversGivesTheValueBack) {
    auto [tx, rx] = broadcast<int>(1);
    { auto dropped = std::move(rx); }
    auto refused = tx.send(9);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), 9);
}

TEST(CancellationToken, WakesEveryWaiterOnceAndStaysCancelled) {
    run([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        CancellationToken token;
        // Both waiters are spawned and allowed to start before cancel; cancel must then complete
        // both of them with true.
        auto a = spawn(ex, token.cancelled());
        auto b = spawn(ex, token.cancelled());
        co_await yield();
        EXPECT_FALSE(a.is_finished());
        token.cancel();
        EXPECT_TRUE((co_await a.join()).value());
        EXPECT_TRUE((co_await b.join()).value());
        EXPECT_TRUE(token.is_cancelled());
        // Once the token is cancelled, a new wait completes at once with true.
        EXPECT_TRUE(co_await token.cancelled());
    }());
}

}  // namespace
}  // namespace common::async::testing
