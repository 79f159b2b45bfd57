// A one-document command through the executor (selection, implicit session, command fields,
// reply reading) against the bare pooled round trip (check a connection out of a pool, send the
// same command, return the connection), both against the same canned-reply loopback server, at
// 1, 8 and 64 tasks.
//
// "per_command" is the time of one command (all tasks together). The goal is at most 1.25 times
// the pooled round trip at 64 tasks.

#include <benchmark/benchmark.h>

#include <atomic>

#include "bson/builder.hpp"
#include "canned_server.hpp"
#include "pooled_round_trip.hpp"
#include "vantudb/client/client.hpp"
#include "vantudb/operation/run_command.hpp"

namespace {

namespace asio = boost::asio;
using bench::count_commands;
using bench::PER_TASK;
using bench::run_tasks;
using bench::runtime;
using vantudb::client::Client;
using vantudb::operation::run_command::RunCommand;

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

bench::CannedServer& server() {
    static bench::CannedServer s(ok_body());
    return s;
}

// The baseline.
void BM_PooledRoundTrip(benchmark::State& state) {
    bench::pooled_round_trip(state, server().port());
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
