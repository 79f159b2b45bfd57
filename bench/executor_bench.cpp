// A one-document command through the executor (selection, implicit session, command fields,
// reply reading) against the bare pooled round trip (check a connection out of a pool, send the
// same command, return the connection), both against the same canned-reply loopback server, at
// 1, 8 and 64 tasks.
//
// "per_command" is the time of one command (all tasks together). The goal is at most 1.25 times
// the pooled round trip at 64 tasks.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/strand.hpp>

#include "bson/builder.hpp"
#include "canned_server.hpp"
#include "common/async/runtime.hpp"
#include "vantudb/client/client.hpp"
#include "vantudb/cmap/pool.hpp"
#include "vantudb/operation/run_command.hpp"

namespace {

namespace asio = boost::asio;
using vantudb::client::Client;
using vantudb::cmap::ConnectionPool;
using vantudb::cmap::conn::Message;
using vantudb::operation::run_command::RunCommand;

constexpr int PER_TASK = 200;

// Also the hello reply of the handshake and of the monitor: a standalone with sessions.
std::vector<std::uint8_t> ok_body() {
    bson::DocumentBuilder b;
    b.append("ok", 1.0).append("isWritablePrimary", true);
    b.append("maxBsonObjectSize", std::int32_t{16 * 1024 * 1024});
    b.append("maxMessageSizeBytes", std::int32_t{48'000'000});
    b.append("maxWireVersion", std::int32_t{21});
    b.append("logicalSessionTimeoutMinutes", std::int32_t{30});
    return std::move(b).into_buf().value().into_bytes();
}

bson::RawDocumentBuf ping_body() {
    bson::DocumentBuilder b;
    b.append("ping", std::int32_t{1});
    return std::move(b).into_buf().value();
}

Message ping_message() {
    bson::DocumentBuilder b;
    b.append("ping", std::int32_t{1}).append("$db", "admin");
    Message m;
    m.body = std::move(b).into_buf().value();
    return m;
}

bench::CannedServer& server() {
    static bench::CannedServer s(ok_body());
    return s;
}

common::async::Runtime& runtime() {
    static common::async::Runtime r = common::async::Runtime::create({.worker_threads = 4}).value();
    return r;
}

template <class Task>
asio::awaitable<void> run_tasks(int tasks, Task task) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<common::async::JoinHandle<void>> handles;
    for (int i = 0; i < tasks; ++i)
        handles.push_back(common::async::spawn(asio::make_strand(executor), task(i)));
    for (auto& h : handles)
        (void)co_await h.join();
}

void count_commands(benchmark::State& state, int tasks) {
    state.counters["per_command"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * tasks * PER_TASK,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

asio::awaitable<void> pooled_task(const ConnectionPool* pool, std::atomic<bool>* failed) {
    for (int i = 0; i < PER_TASK; ++i) {
        auto connection = co_await pool->check_out();
        if (!connection || !(co_await connection->send_message(ping_message()))) {
            *failed = true;
            co_return;
        }
    }
}

// The baseline.
void BM_PooledRoundTrip(benchmark::State& state) {
    const int tasks = static_cast<int>(state.range(0));
    auto pool =
        runtime()
            .block_on([tasks]() -> asio::awaitable<ConnectionPool> {
                vantudb::cmap::ConnectionPoolOptions options;
                options.max_pool_size = static_cast<std::uint32_t>(tasks);
                auto establisher =
                    vantudb::cmap::establish::ConnectionEstablisher::create({}).value();
                auto p = co_await ConnectionPool::create(
                    vantudb::client::options::ServerAddress::tcp("127.0.0.1", server().port()),
                    std::move(establisher), nullptr, options);
                co_await p.mark_as_ready();
                co_return p;
            }())
            .value();
    std::atomic<bool> failed{false};
    // One untimed batch first, so that the connections are established before timing.
    runtime().block_on(run_tasks(tasks, [&](int) { return pooled_task(&pool, &failed); })).value();
    for (auto _ : state) {
        runtime()
            .block_on(run_tasks(tasks, [&](int) { return pooled_task(&pool, &failed); }))
            .value();
    }
    if (failed)
        state.SkipWithError("a command failed");
    count_commands(state, tasks);
}

asio::awaitable<void> executor_task(const Client* client, const RunCommand* op,
                                    std::atomic<bool>* failed) {
    for (int i = 0; i < PER_TASK; ++i) {
        auto reply = co_await client->execute_operation(*op, nullptr);
        if (!reply) {
            *failed = true;
            co_return;
        }
    }
}

asio::awaitable<Client> make_client(int tasks) {
    auto options = co_await vantudb::client::options::ClientOptions::parse(
                       "vantudb://127.0.0.1:" + std::to_string(server().port()) +
                       "/?maxPoolSize=" + std::to_string(tasks))
                       .run();
    co_return Client::with_options(std::move(options).value()).value();
}

void BM_ExecutorCommand(benchmark::State& state) {
    const int tasks = static_cast<int>(state.range(0));
    std::optional<Client> client(runtime().block_on(make_client(tasks)).value());
    const RunCommand op(std::nullopt, ping_body(), "admin");
    std::atomic<bool> failed{false};
    runtime()
        .block_on(run_tasks(tasks, [&](int) { return executor_task(&*client, &op, &failed); }))
        .value();
    for (auto _ : state) {
        runtime()
            .block_on(run_tasks(tasks, [&](int) { return executor_task(&*client, &op, &failed); }))
            .value();
    }
    if (failed)
        state.SkipWithError("a command failed");
    count_commands(state, tasks);
    client.reset();
}

}  // namespace

BENCHMARK(BM_PooledRoundTrip)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExecutorCommand)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
