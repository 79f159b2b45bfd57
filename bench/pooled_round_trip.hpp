#pragma once
// What the driver-level benchmarks share: the runtime they run on, a way to run N tasks to the
// end, and the pooled round trip (check a connection out of a pool, send a ping, return the
// connection), which is the subject of one benchmark and the baseline of another.

#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <vector>

#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "vantudb/cmap/conn/connection.hpp"

namespace bench {

// Commands each task sends per timed batch.
inline constexpr int PER_TASK = 200;

// The process runtime of these benchmarks: four workers.
common::async::Runtime& runtime();

// {"ping": 1, "$db": "admin"} as a message.
vantudb::cmap::conn::Message ping_message();

// Spawns task(0) … task(tasks - 1), each on a strand of its own, and waits for them all.
template <class Task>
boost::asio::awaitable<void> run_tasks(int tasks, Task task) {
    auto executor = co_await boost::asio::this_coro::executor;
    std::vector<common::async::JoinHandle<void>> handles;
    for (int i = 0; i < tasks; ++i)
        handles.push_back(common::async::spawn(boost::asio::make_strand(executor), task(i)));
    for (auto& h : handles)
        (void)co_await h.join();
}

// Reports "per_command": the time of one command, all tasks together.
void count_commands(benchmark::State& state, int tasks);

// state.range(0) tasks send PER_TASK pings each through one pool of that many connections to
// 127.0.0.1:port, whose server must answer hello and ping with a valid hello reply.
void pooled_round_trip(benchmark::State& state, std::uint16_t port);

}  // namespace bench
