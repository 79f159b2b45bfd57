// Round trips between two tasks through the runtime's primitives, on the process runtime as the
// tool runs it (every task on a strand of its own), with 1 and 8 worker threads. The baseline is
// the same two scheduling hops as bare posts by one task of the same runtime.
//
// Each benchmark iteration runs a batch of round trips; the "round_trip" counter is the time of
// one round trip. The goal is at most three times the baseline with the same worker count.

#include <benchmark/benchmark.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <utility>

#include "common/async/oneshot.hpp"
#include "common/async/runtime.hpp"
#include "common/async/semaphore.hpp"

namespace {

using boost::asio::awaitable;
using common::async::JoinHandle;
using common::async::OneshotReceiver;
using common::async::OneshotSender;
using common::async::Runtime;
using common::async::RuntimeHandle;
using common::async::Semaphore;

constexpr int BATCH = 2000;

// Runs one batch per benchmark iteration on a runtime of state.range(0) workers; the batch's
// tasks are started from outside the runtime and waited for the same way.
template <class StartBatch>
void run_batches(benchmark::State& state, StartBatch start_batch) {
    auto runtime = Runtime::create({.worker_threads = static_cast<std::size_t>(state.range(0))});
    if (!runtime.ok()) {
        state.SkipWithError("cannot start the runtime");
        return;
    }
    const RuntimeHandle handle = runtime.value().handle();
    for (auto _ : state) {
        for (auto& task : start_batch(handle, BATCH)) {
            if (!task.join_blocking().ok()) {
                std::abort();
            }
        }
    }
    state.counters["round_trip"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * BATCH,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Baseline: the two scheduling hops of a round trip, as bare posts to the task's executor.
awaitable<void> post_round_trips(int count) {
    auto executor = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < count; ++i) {
        co_await boost::asio::post(executor, boost::asio::deferred);
        co_await boost::asio::post(executor, boost::asio::deferred);
    }
}

void BM_PostRoundTrip(benchmark::State& state) {
    run_batches(state, [](const RuntimeHandle& runtime, int count) {
        return std::vector<JoinHandle<void>>{runtime.spawn(post_round_trips(count))};
    });
}
BENCHMARK(BM_PostRoundTrip)->Arg(1)->Arg(8)->UseRealTime();

// One-shot ping-pong: every message carries the sender for the answer, as an acknowledged
// message does, so each round trip makes two one-shot channels.
struct Ball {
    OneshotSender<Ball> reply;
};

awaitable<void> pinger(int count, OneshotSender<Ball> to_ponger) {
    for (int i = 0; i < count; ++i) {
        auto [reply, answer] = common::async::oneshot<Ball>();
        (void)to_ponger.send(Ball{std::move(reply)});
        auto ball = co_await answer.recv();
        to_ponger = std::move(ball.value().reply);
    }
}

awaitable<void> ponger(OneshotReceiver<Ball> inbox) {
    for (;;) {
        auto ball = co_await inbox.recv();
        if (!ball.ok()) {
            co_return;
        }
        auto [next_sender, next_inbox] = common::async::oneshot<Ball>();
        (void)ball.value().reply.send(Ball{std::move(next_sender)});
        inbox = std::move(next_inbox);
    }
}

void BM_OneshotRoundTrip(benchmark::State& state) {
    run_batches(state, [](const RuntimeHandle& runtime, int count) {
        auto [to_ponger, inbox] = common::async::oneshot<Ball>();
        std::vector<JoinHandle<void>> tasks;
        tasks.push_back(runtime.spawn(ponger(std::move(inbox))));
        tasks.push_back(runtime.spawn(pinger(count, std::move(to_ponger))));
        return tasks;
    });
}
BENCHMARK(BM_OneshotRoundTrip)->Arg(1)->Arg(8)->UseRealTime();

// Semaphore ping-pong: each side releases the other's permit and acquires its own.
awaitable<void> semaphore_side(int count, Semaphore& give, Semaphore& take, bool starts) {
    for (int i = 0; i < count; ++i) {
        if (starts) {
            give.add_permits(1);
        }
        auto permit = co_await take.acquire();
        permit.value().forget();
        if (!starts) {
            give.add_permits(1);
        }
    }
}

void BM_SemaphoreRoundTrip(benchmark::State& state) {
    Semaphore ping(0);
    Semaphore pong(0);
    run_batches(state, [&](const RuntimeHandle& runtime, int count) {
        return std::vector<JoinHandle<void>>{
            runtime.spawn(semaphore_side(count, ping, pong, true)),
            runtime.spawn(semaphore_side(count, pong, ping, false))};
    });
}
BENCHMARK(BM_SemaphoreRoundTrip)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
