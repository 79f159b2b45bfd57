/*
 * Shared benchmark helpers and the pooled round-trip baseline. One process-wide runtime runs every
 * batch. `pooled_round_trip` builds a pool sized to the task count and marks it ready. It then
 * runs one untimed batch and the timed batches. In each batch every task checks out a connection
 * and sends a ping, `PER_TASK` times. Any failure only raises a shared flag, reported after
 * timing.
 */
#include "pooled_round_trip.hpp"

#include <atomic>

#include "bson/builder.hpp"
#include "vantudb/cmap/pool.hpp"

namespace bench {

namespace asio = boost::asio;
using vantudb::cmap::ConnectionPool;

common::async::Runtime& runtime() {
    // A function-local static, so every benchmark in the process shares one four-thread runtime,
    // built on first call.
    static common::async::Runtime r = common::async::Runtime::create({.worker_threads = 4}).value();
    return r;
}

vantudb::cmap::conn::Message ping_message() {
    bson::DocumentBuilder b;
    b.append("ping", std::int32_t{1}).append("$db", "admin");
    vantudb::cmap::conn::Message m;
    m.body = std::move(b).into_buf().value();
    return m;
}

void count_commands(benchmark::State& state, int tasks) {
    // kIsRate with kInvert reports seconds per command: total time divided by iterations × tasks ×
    // PER_TASK.
    state.counters["per_command"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * tasks * PER_TASK,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

namespace {

asio::awaitable<void> pooled_task(const ConnectionPool* pool, std::atomic<bool>* failed) {
    for (int i = 0; i < PER_TASK; ++i) {
        // Checked out anew on each iteration, so every measured command includes the check-out.
        auto connection = co_await pool->check_out();
        // The short-circuit sends only when the check-out succeeded.
        if (!connection || !(co_await connection->send_message(ping_message()))) {
            *failed = true;
            co_return;
        }
    }
}

asio::awaitable<ConnectionPool> ready_pool(int tasks, std::uint16_t port) {
    vantudb::cmap::ConnectionPoolOptions options;
    options.max_pool_size = static_cast<std::uint32_t>(tasks);
    auto establisher = vantudb::cmap::establish::ConnectionEstablisher::create({}).value();
    auto pool = co_await ConnectionPool::create(
        vantudb::client::options::ServerAddress::tcp("127.0.0.1", port), std::move(establisher),
        nullptr, options);
    co_await pool.mark_as_ready();
    co_return pool;
}

}  // namespace

void pooled_round_trip(benchmark::State& state, std::uint16_t port) {
    const int tasks = static_cast<int>(state.range(0));
    auto pool = runtime().block_on(ready_pool(tasks, port)).value();
    std::atomic<bool> failed{false};
    const auto batch = [&] {
        runtime()
            .block_on(run_tasks(tasks, [&](int) { return pooled_task(&pool, &failed); }))
            .value();
    };
    // One untimed batch first, so that the connections are established before timing.
    batch();
    for (auto _ : state)
        batch();
    // Checked once after timing; a failed task stops early but the loop still runs to the end.
    if (failed)
        state.SkipWithError("a command failed");
    count_commands(state, tasks);
}

}  // namespace bench
