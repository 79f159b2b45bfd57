// Semaphore, mutex and read-write lock: fairness, hand-over, cancellation and closing.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <vector>

#include "common/async/tests/support.hpp"

namespace common::async::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Acquires n permits, records its name, and keeps the permits until `hold` is cancelled.
awaitable<void> take(Semaphore& semaphore, std::size_t n, std::string name,
                     std::vector<std::string>& order, std::vector<SemaphorePermit>& kept) {
    // The semaphore's own Result decides success, and failure is only reported, not returned. The
    // permit is moved into `kept` so it outlives this coroutine and goes back only when the test
    // clears that vector.
    auto permit = co_await semaphore.acquire(n);
    EXPECT_TRUE(permit.ok()) << name;
    order.push_back(name);
    kept.push_back(std::move(permit).value());
}

TEST(Semaphore, GrantsInArrivalOrderWithoutOvertaking) {
    run([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        Semaphore semaphore(0);
        std::vector<std::string> order;
        std::vector<SemaphorePermit> kept;
        auto a = spawn(ex, take(semaphore, 1, "a", order, kept));
        auto b = spawn(ex, take(semaphore, 2, "b", order, kept));
        auto c = spawn(ex, take(semaphore, 1, "c", order, kept));
        // Lets a, b and c start and queue up in spawn order before any permit exists.
        co_await yield();

        // A single permit goes to a, which is at the front of the queue.
        semaphore.add_permits(1);
        static_cast<void>(co_await a.join());
        EXPECT_EQ(order, std::vector<std::string>{"a"});

        // b wants two; c must not overtake it with the single free permit.
        semaphore.add_permits(1);
        // Two yields give b and c every chance to run. With one free permit, b (wanting 2) stays
        // blocked, and c, queued behind b, must not take the permit.
        co_await yield();
        co_await yield();
        EXPECT_EQ(order, std::vector<std::string>{"a"});
        // try_acquire is refused too while waiters are queued, even though one permit is free.
        EXPECT_FALSE(semaphore.try_acquire(1).ok()) << "a caller overtook queued waiters";

        // This makes 3 free: b takes 2, then c takes the last one, leaving 0.
        semaphore.add_permits(2);
        static_cast<void>(co_await b.join());
        static_cast<void>(co_await c.join());
        EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_EQ(semaphore.available_permits(), 0U);

        kept.clear();  // permits go back when dropped
        // 4 = a's 1 + b's 2 + c's 1, returned to a semaphore that had none free.
        EXPECT_EQ(semaphore.available_permits(), 4U);
    }());
}

TEST(Semaphore, CancelledWaitTakesNothingAndLetsTheNextWaiterThrough) {
    run([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        Semaphore semaphore(1);
        std::vector<std::string> order;
        std::vector<SemaphorePermit> kept;

        // The front waiter wants 2 of the 1 free permit and gives up; the next wants 1.
        auto impatient = spawn(ex, [](Semaphore& semaphore) -> awaitable<void> {
            // The || operator races both awaitables and cancels the loser. Index 1 means the timer
            // finished first and the acquire was cancelled while still queued.
            auto outcome = co_await (semaphore.acquire(2) || sleep_for(20ms));
            EXPECT_EQ(outcome.index(), 1U) << "the timer should win";
        }(semaphore));
        // Lets the impatient task queue first, so the patient one lines up behind it.
        co_await yield();
        auto patient = spawn(ex, take(semaphore, 1, "patient", order, kept));
        co_await yield();
        // The front waiter wants 2 of the 1 free permit, and the patient waiter may not overtake
        // it, so nothing is granted yet.
        EXPECT_TRUE(order.empty());

        // Once the timer wins, the cancelled front waiter leaves the queue and the free permit
        // goes to the patient task.
        static_cast<void>(co_await impatient.join());
        static_cast<void>(co_await patient.join());
        EXPECT_EQ(order, std::vector<std::string>{"patient"});
        kept.clear();
        // 1 is the original permit, back once the patient task's permit is dropped.
        EXPECT_EQ(semaphore.available_permits(), 1U) << "a cancelled wait kept permits";
    }());
}

TEST(Semaphore, DestroyingItFailsPendingWaitsButPermitsStayValid) {
    run([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto semaphore = std::make_unique<Semaphore>(1);
        // This permit is taken before the waiter queues, so the waiter has to block.
        auto held = semaphore->try_acquire(1);
        CO_ASSERT(held.ok());
        auto waiter = spawn(ex, semaphore->acquire(1));
        co_await yield();

        semaphore.reset();
        // The join itself succeeds because the task ended normally. The task's output is the
        // acquire Result, which must carry AcquireError::closed.
        auto outcome = co_await waiter.join();
        CO_ASSERT(outcome.ok());
        CO_ASSERT(!(outcome.value().ok()));
        EXPECT_EQ(outcome.value().error(), AcquireError::closed);
        // Releasing into the closed semaphore after its owner is gone must be harmless.
        held = err(TryAcquireError::closed);
    }());
}

TEST(Semaphore, ZeroPermitsSucceedAtOnceAndCloseRefusesLaterAcquires) {
    run([]() -> awaitable<void> {
        Semaphore semaphore(0);
        // A request for 0 permits completes at once, even with none available.
        auto none = co_await semaphore.acquire(0);
        EXPECT_TRUE(none.ok());
        semaphore.close();
        auto refused = co_await semaphore.acquire(1);
        CO_ASSERT(!(refused.ok()));
        EXPECT_EQ(refused.error(), AcquireError::closed);
        EXPECT_EQ(semaphore.try_acquire(1).error(), TryAcquireError::closed);
    }());
}

TEST(AsyncMutex, HandsTheLockToWaitersInOrder) {
    run([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        AsyncMutex mutex;
        std::vector<int> order;
        // The test holds the lock first, so all three spawned tasks have to queue.
        auto first = co_await mutex.lock();
        CO_ASSERT(first.ok());
        std::vector<JoinHandle<void>> tasks;
        for (int i = 0; i < 3; ++i) {
            tasks.push_back(
                spawn(ex, [](AsyncMutex& mutex, std::vector<int>& order, int i) -> awaitable<void> {
                    auto guard = co_await mutex.lock();
                    EXPECT_TRUE(guard.ok());
                    order.push_back(i);
                    co_await yield();  // still holding it: nobody else may enter
                    order.push_back(i);
                }(mutex, order, i)));
        }
        co_await yield();
        // try_lock fails while the lock is held and waiters are queued.
        EXPECT_FALSE(mutex.try_lock().has_value());
        // Assigning an error destroys the guard held in `first`, which unlocks and hands the lock
        // to the first queued task.
        first = err(AcquireError::closed);  // unlock
        co_await join_all(std::move(tasks));
        // Each pair shows a task kept the lock across its yield with no other task entering. The
        // order 0, 1, 2 is the queue order.
        EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2}));
    }());
}

TEST(AsyncRwLock, ReadersShareAndAQueuedWriterHoldsBackLaterReaders) {
    run([]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        AsyncRwLock lock;
        auto reader1 = co_await lock.read();
        auto reader2 = co_await lock.read();
        CO_ASSERT(reader1.ok() && reader2.ok());

        bool written = false;
        auto writer = spawn(ex, [](AsyncRwLock& lock, bool& written) -> awaitable<void> {
            auto guard = co_await lock.write();
            EXPECT_TRUE(guard.ok());
            written = true;
        }(lock, written));
        // Lets the writer queue behind the two readers.
        co_await yield();
        EXPECT_FALSE(written);
        EXPECT_FALSE(lock.try_read().has_value()) << "a reader overtook the queued writer";

        // Releasing one reader is not enough, because reader2 still holds the read side.
        reader1 = err(AcquireError::closed);
        co_await yield();
        EXPECT_FALSE(written);
        reader2 = err(AcquireError::closed);
        // Dropping the last reader lets the queued writer through.
        static_cast<void>(co_await writer.join());
        EXPECT_TRUE(written);
        // The writer's guard died when its coroutine ended, so the lock is free for a writer
        // again.
        EXPECT_TRUE(lock.try_write().has_value());
    }());
}

}  // namespace
}  // namespace common::async::testing
