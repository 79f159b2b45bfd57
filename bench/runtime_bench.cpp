// Round trips between two tasks through the runtime's primitives, against the bare Asio baseline
// of the same two scheduling hops (a post there and a post back), all on one thread.
//
// Each benchmark iteration runs a batch of round trips; the "round_trip" counter is the time of
// one round trip. The goal is at most three times the baseline.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/oneshot.hpp"
#include "common/async/semaphore.hpp"

namespace {

using boost::asio::awaitable;
using common::async::OneshotReceiver;
using common::async::OneshotSender;
using common::async::Semaphore;

constexpr int BATCH = 1000;

// Runs one batch per benchmark iteration on a single-threaded io_context.
template <class MakeBatch>
void run_batches(benchmark::State& state, MakeBatch make_batch) {
    boost::asio::io_context context(1);
    for (auto _ : state) {
        make_batch(context, BATCH);
        context.restart();
        context.run();
    }
    state.counters["round_trip"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * BATCH,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Baseline: the two scheduling hops of a round trip, as bare posts.
awaitable<void> post_round_trips(int count) {
    auto executor = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < count; ++i) {
        co_await boost::asio::post(executor, boost::asio::deferred);
        co_await boost::asio::post(executor, boost::asio::deferred);
    }
}

void BM_PostRoundTrip(benchmark::State& state) {
    run_batches(state, [](boost::asio::io_context& context, int count) {
        boost::asio::co_spawn(context, post_round_trips(count), boost::asio::detached);
    });
}
BENCHMARK(BM_PostRoundTrip);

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
    run_batches(state, [](boost::asio::io_context& context, int count) {
        auto [to_ponger, inbox] = common::async::oneshot<Ball>();
        boost::asio::co_spawn(context, ponger(std::move(inbox)), boost::asio::detached);
        boost::asio::co_spawn(context, pinger(count, std::move(to_ponger)), boost::asio::detached);
    });
}
BENCHMARK(BM_OneshotRoundTrip);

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
    run_batches(state, [&](boost::asio::io_context& context, int count) {
        boost::asio::co_spawn(context, semaphore_side(count, ping, pong, true),
                              boost::asio::detached);
        boost::asio::co_spawn(context, semaphore_side(count, pong, ping, false),
                              boost::asio::detached);
    });
}
BENCHMARK(BM_SemaphoreRoundTrip);

}  // namespace

BENCHMARK_MAIN();
