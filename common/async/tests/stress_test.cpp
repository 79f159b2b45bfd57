// Thousands of tasks on 2 and 8 worker threads: every wait must end (no lost wake-up, no
// deadlock), every invariant must hold, and nothing may leak (checked by the sanitizer builds).

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <random>

#include "common/async/tests/support.hpp"

namespace common::async::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Each test body runs as one top-level task on a fresh runtime with GetParam() workers, while the
// test thread blocks until that task ends and then reports its error, if any. Bodies fan out
// thousands of tasks through here() and share counters, locks and channels with them by reference;
// those references stay valid because each body awaits join_all on its tasks before its locals go
// away. The checks come after join_all, so they only see the final state of every task. Each test
// runs twice, with 2 and with 8 workers.
class Stress : public ::testing::TestWithParam<std::size_t> {
  protected:
    // Runs `body` as a task on a fresh runtime with GetParam() workers, within the time limit.
    void run_stress(awaitable<void> body) {
        // ASSERT_TRUE in this void method returns early on failure, so no task is spawned on a
        // runtime that does not exist.
        auto runtime = Runtime::create({.worker_threads = GetParam()});
        ASSERT_TRUE(runtime.ok());
        auto task = runtime.value().handle().spawn(std::move(body));
        // Blocks the test thread until the body ends; the runtime is destroyed only when
        // run_stress returns, after the body is done.
        auto output = wait_blocking(task);
        // error() is read only when the output failed.
        EXPECT_TRUE(output.ok()) << (output.ok() ? "" : output.error().to_string());
    }

    // Dereferences the current runtime without a check, so call it only from code running on the
    // runtime, where try_current holds a value.
    static RuntimeHandle here() { return *RuntimeHandle::try_current(); }
};

TEST_P(Stress, SemaphoreBoundsConcurrencyThroughCancellations) {
    run_stress([]() -> awaitable<void> {
        Semaphore semaphore(64);
        std::atomic<int> inside{0};
        std::atomic<int> most{0};
        std::atomic<int> entered{0};
        std::vector<JoinHandle<void>> tasks;
        for (int i = 0; i < 4000; ++i) {
            tasks.push_back(here().spawn([](Semaphore& semaphore, std::atomic<int>& inside,
                                            std::atomic<int>& most, std::atomic<int>& entered,
                                            int i) -> awaitable<void> {
                std::optional<SemaphorePermit> permit;
                // One task in four (1000 of 4000) may give up after 1 ms; the other 3000 always
                // get a permit, which gives the lower bound on entered below.
                if (i % 4 == 0) {
                    // Some give up after a moment; what they leave must go to others.
                    auto raced = co_await (semaphore.acquire() || sleep_for(1ms));
                    // Index 0 means the acquire finished first, but its result can still be an
                    // error, so both are checked.
                    if (raced.index() == 0 && std::get<0>(raced).ok()) {
                        permit.emplace(std::move(std::get<0>(raced)).value());
                    }
                } else {
                    auto acquired = co_await semaphore.acquire();
                    CO_ASSERT(acquired.ok());
                    permit.emplace(std::move(acquired).value());
                }
                if (!permit) {
                    co_return;
                }
                // Records the peak number of holders: on failure compare_exchange_weak reloads
                // seen, so with now = 5 and seen = 3 it stores 5, but if another task stored 6
                // first the loop stops.
                const int now = ++inside;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                ++entered;
                // Holding the permit across a yield lets other tasks enter at the same time, so
                // the bound of 64 is really tested.
                co_await yield();
                --inside;
            }(semaphore, inside, most, entered, i)));
        }
        co_await join_all(std::move(tasks));
        EXPECT_LE(most.load(), 64);
        EXPECT_GE(entered.load(), 3000);
        // All 64 permits must be back, including any left behind by acquires that lost their race.
        EXPECT_EQ(semaphore.available_permits(), 64U);
    }());
}

TEST_P(Stress, MutexKeepsAPlainCounterExact) {
    run_stress([]() -> awaitable<void> {
        AsyncMutex mutex;
        long counter = 0;  // deliberately not atomic: the mutex must order every access
        std::vector<JoinHandle<void>> tasks;
        for (int i = 0; i < 2000; ++i) {
            tasks.push_back(here().spawn([](AsyncMutex& mutex, long& counter) -> awaitable<void> {
                for (int round = 0; round < 10; ++round) {
                    // The guard is a loop local, so the lock is held across the yield and released
                    // at the end of each round.
                    auto guard = co_await mutex.lock();
                    CO_ASSERT(guard.ok());
                    const long before = counter;
                    // A yield between the read and the write lets another task run here; without
                    // mutual exclusion it could overwrite the counter and lose an increment from
                    // the expected 2000 × 10 = 20000.
                    co_await yield();
                    counter = before + 1;
                }
            }(mutex, counter)));
        }
        co_await join_all(std::move(tasks));
        EXPECT_EQ(counter, 20000);
    }());
}

TEST_P(Stress, ReadWriteLockNeverLetsAWriterMeetAnyone) {
    run_stress([]() -> awaitable<void> {
        AsyncRwLock lock;
        std::atomic<int> readers{0};
        std::atomic<int> writers{0};
        std::atomic<bool> broken{false};
        std::vector<JoinHandle<void>> tasks;
        for (int i = 0; i < 2000; ++i) {
            tasks.push_back(here().spawn([](AsyncRwLock& lock, std::atomic<int>& readers,
                                            std::atomic<int>& writers, std::atomic<bool>& broken,
                                            bool write) -> awaitable<void> {
                // i % 10 == 0 makes 200 of the 2000 tasks writers.
                if (write) {
                    auto guard = co_await lock.write();
                    CO_ASSERT(guard.ok());
                    // A writer must be the only writer and see no readers. A failure is recorded
                    // in broken and checked once after all tasks end.
                    if (++writers != 1 || readers.load() != 0) {
                        broken = true;
                    }
                    co_await yield();
                    --writers;
                } else {
                    auto guard = co_await lock.read();
                    CO_ASSERT(guard.ok());
                    // The reader counts itself before checking for a writer, so an overlap is seen
                    // by whichever side checks second.
                    ++readers;
                    if (writers.load() != 0) {
                        broken = true;
                    }
                    co_await yield();
                    --readers;
                }
            }(lock, readers, writers, broken, i % 10 == 0)));
        }
        co_await join_all(std::move(tasks));
        EXPECT_FALSE(broken.load());
    }());
}

TEST_P(Stress, QueuesDeliverEveryMessageExactlyOnce) {
    run_stress([]() -> awaitable<void> {
        constexpr int PRODUCERS = 1000;
        constexpr int EACH = 40;
        auto [fast_tx, fast_rx] = unbounded_queue<int>();
        auto [slow_tx, slow_rx] = bounded_queue<int>(8);
        std::vector<JoinHandle<void>> producers;
        for (int p = 0; p < PRODUCERS; ++p) {
            producers.push_back(here().spawn(
                [](UnboundedSender<int> fast, BoundedSender<int> slow, int p) -> awaitable<void> {
                    for (int i = 0; i < EACH; ++i) {
                        // Message numbers are unique in [0, 40000): producer p sends p * 40 + i,
                        // even i on the unbounded queue and odd i on the bounded one, whose send
                        // waits while 8 items are queued.
                        const int message = p * EACH + i;
                        if (i % 2 == 0) {
                            EXPECT_TRUE(fast.send(message).ok());
                        } else {
                            auto sent = co_await slow.send(message);
                            EXPECT_TRUE(sent.ok());
                        }
                    }
                }(fast_tx, slow_tx, p)));
        }
        { auto dropped = std::move(fast_tx); }
        { auto dropped = std::move(slow_tx); }

        // One consumer serves both queues through a select, the way a worker does.
        std::vector<int> seen(PRODUCERS * EACH, 0);
        // A queue reports an error once every sender copy is gone; its branch is then disabled
        // with when(), so the select stops choosing it.
        bool fast_open = true;
        bool slow_open = true;
        while (fast_open || slow_open) {
            auto chosen = co_await select_biased(when(fast_open, fast_rx.recv_branch()),
                                                 when(slow_open, slow_rx.recv_branch()));
            CO_ASSERT(chosen.has_value());
            auto& item = chosen->index() == 0 ? std::get<0>(*chosen) : std::get<1>(*chosen);
            if (!item.ok()) {
                (chosen->index() == 0 ? fast_open : slow_open) = false;
                continue;
            }
            // The producers' join comes after this loop: the bounded sends can only finish while
            // this consumer drains the queue.
            ++seen[item.value()];
        }
        co_await join_all(std::move(producers));
        // Every one of the 40000 slots must be exactly 1: no message lost and none delivered
        // twice.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), PRODUCERS * EACH);
    }());
}

TEST_P(Stress, ReceivesThatLoseRacesLoseNothing) {
    run_stress([]() -> awaitable<void> {
        constexpr int PRODUCERS = 100;
        constexpr int EACH = 100;
        auto [tx, rx] = unbounded_queue<int>();
        std::vector<JoinHandle<void>> producers;
        for (int p = 0; p < PRODUCERS; ++p) {
            producers.push_back(here().spawn([](UnboundedSender<int> tx, int p) -> awaitable<void> {
                for (int i = 0; i < EACH; ++i) {
                    EXPECT_TRUE(tx.send(p * EACH + i).ok());
                    co_await yield();
                }
            }(tx, p)));
        }
        { auto dropped = std::move(tx); }

        // Every receive races a yield, so that many are cancelled just as a value arrives;
        // plain receives and selects take turns.
        std::vector<int> seen(PRODUCERS * EACH, 0);
        for (int round = 0;; ++round) {
            // Stays empty when the yield wins the race, or when the select finishes without a
            // value; that round then only retries.
            std::optional<Result<int, RecvError>> item;
            if (round % 2 == 0) {
                auto raced = co_await (rx.recv() || yield());
                if (raced.index() == 0) {
                    item = std::move(std::get<0>(raced));
                }
            } else {
                auto raced = co_await (select_biased(rx.recv_branch()) || yield());
                if (raced.index() == 0 && std::get<0>(raced).has_value()) {
                    item = std::move(std::get<0>(*std::get<0>(raced)));
                }
            }
            if (!item) {
                continue;
            }
            if (!item->ok()) {
                // The only error expected is closed, once all 100 producers have ended and dropped
                // their sender copies.
                EXPECT_EQ(item->error(), RecvError::closed);
                break;
            }
            ++seen[item->value()];
        }
        co_await join_all(std::move(producers));
        // Each of the 10000 values must have been received once, even though many receives were
        // cancelled as a value arrived.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), PRODUCERS * EACH);
    }());
}

TEST_P(Stress, OneshotRelayAcrossThousandsOfTasks) {
    run_stress([]() -> awaitable<void> {
        constexpr int LINKS = 3000;
        auto [first_tx, next_rx] = oneshot<int>();
        std::vector<JoinHandle<void>> links;
        for (int i = 0; i < LINKS; ++i) {
            // tx becomes this link's output, and rx the input of the next link, kept in next_rx.
            auto [tx, rx] = oneshot<int>();
            links.push_back(here().spawn(
                [](OneshotReceiver<int> in, OneshotSender<int> out) -> awaitable<void> {
                    auto value = co_await in.recv();
                    CO_ASSERT(value.ok());
                    EXPECT_TRUE(out.send(value.value() + 1).ok());
                }(std::move(next_rx), std::move(tx))));
            // Hands the new receiver to the next iteration; after the loop next_rx is the output
            // of the last link.
            next_rx = std::move(rx);
        }
        EXPECT_TRUE(first_tx.send(0).ok());
        auto last = co_await next_rx.recv();
        CO_ASSERT(last.ok());
        // Each of the 3000 links adds 1 to the 0 sent first, so the last value must be 3000.
        EXPECT_EQ(last.value(), LINKS);
        co_await join_all(std::move(links));
    }());
}

TEST_P(Stress, WatchReceiversAlwaysReachTheLatestValue) {
    run_stress([]() -> awaitable<void> {
        constexpr int FINAL = 2000;
        auto [tx, rx] = watch<int>(0);
        std::vector<JoinHandle<void>> receivers;
        for (int i = 0; i < 500; ++i) {
            receivers.push_back(here().spawn([](WatchReceiver<int> rx) -> awaitable<void> {
                int last = 0;
                while (last != FINAL) {
                    // Several send_replace calls can fold into one change, so a receiver may skip
                    // values; it only needs to see them in non-decreasing order and to end at
                    // 2000.
                    auto changed = co_await rx.changed();
                    CO_ASSERT(changed.ok());
                    const int now = *rx.borrow_and_update();
                    EXPECT_GE(now, last);
                    last = now;
                }
            }(rx)));
        }
        { auto dropped = std::move(rx); }
        for (int value = 1; value <= FINAL; ++value) {
            tx.send_replace(value);
            // Every 50 values the sender yields, 40 times in all, giving receivers waiting on this
            // thread a chance to run during the sends.
            if (value % 50 == 0) {
                co_await yield();
            }
        }
        co_await join_all(std::move(receivers));
        EXPECT_TRUE(co_await tx.closed());
    }());
}

// Each Stress test runs once with 2 and once with 8 worker threads.
INSTANTIATE_TEST_SUITE_P(Threads, Stress, ::testing::Values(2, 8));

}  // namespace
}  // namespace common::async::testing
