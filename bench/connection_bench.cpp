// A small command through a pooled driver connection against a bare Asio client that sends the
// same bytes to the same canned-reply server, at 1, 8 and 64 tasks; and the reading of a 16 MiB
// reply batch against a plain copy of its bytes.
//
// "per_command" is the time of one command (all tasks together). The goal is at most 1.5 times
// the bare round trip at 64 tasks, and batch reading at memory-bandwidth order (MB/s).

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "bson/builder.hpp"
#include "canned_server.hpp"
#include "common/async/runtime.hpp"
#include "vantudb/cmap/pool.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using vantudb::cmap::ConnectionPool;
using vantudb::cmap::conn::Message;

constexpr int PER_TASK = 200;

// Also a valid hello reply, so that the driver's handshake succeeds against the same server.
std::vector<std::uint8_t> ok_body() {
    bson::DocumentBuilder b;
    b.append("ok", 1.0).append("isWritablePrimary", true);
    b.append("maxBsonObjectSize", std::int32_t{16 * 1024 * 1024});
    b.append("maxMessageSizeBytes", std::int32_t{48'000'000});
    b.append("maxWireVersion", std::int32_t{21});
    return std::move(b).into_buf().value().into_bytes();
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

asio::awaitable<void> driver_task(const ConnectionPool* pool, std::atomic<bool>* failed) {
    for (int i = 0; i < PER_TASK; ++i) {
        auto connection = co_await pool->check_out();
        if (!connection || !(co_await connection->send_message(ping_message()))) {
            *failed = true;
            co_return;
        }
    }
}

void BM_DriverPooledCommand(benchmark::State& state) {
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
    runtime().block_on(run_tasks(tasks, [&](int) { return driver_task(&pool, &failed); })).value();
    for (auto _ : state) {
        runtime()
            .block_on(run_tasks(tasks, [&](int) { return driver_task(&pool, &failed); }))
            .value();
    }
    if (failed)
        state.SkipWithError("a command failed");
    state.counters["per_command"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * tasks * PER_TASK,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The baseline: the same request bytes on a plain socket per task, the reply read whole.
asio::awaitable<void> bare_task(std::uint16_t port) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    Message m = ping_message();
    m.request_id = 1;
    const auto request = m.to_bytes(std::nullopt).value();
    std::vector<std::uint8_t> reply;
    for (int i = 0; i < PER_TASK; ++i) {
        co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
        std::uint8_t header[16];
        co_await asio::async_read(socket, asio::buffer(header), asio::use_awaitable);
        std::int32_t length;
        std::memcpy(&length, header, 4);
        reply.resize(static_cast<std::size_t>(length) - 16);
        co_await asio::async_read(socket, asio::buffer(reply), asio::use_awaitable);
    }
}

void BM_BareAsioRoundTrip(benchmark::State& state) {
    const int tasks = static_cast<int>(state.range(0));
    const std::uint16_t port = server().port();
    for (auto _ : state) {
        runtime().block_on(run_tasks(tasks, [port](int) { return bare_task(port); })).value();
    }
    state.counters["per_command"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * tasks * PER_TASK,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A 16 MiB reply: one body and a document sequence of 16 KiB documents.
std::vector<std::uint8_t> batch_reply() {
    Message m;
    m.request_id = 1;
    bson::DocumentBuilder b;
    b.append("ok", 1.0);
    m.body = std::move(b).into_buf().value();
    vantudb::cmap::conn::wire::message::DocumentSequence seq{"documents", {}};
    for (int i = 0; i < 1024; ++i) {
        bson::DocumentBuilder d;
        d.append("_id", std::int32_t{i}).append("payload", std::string(16 * 1024 - 40, 'x'));
        seq.documents.push_back(std::move(d).into_buf().value());
    }
    m.document_sequences.push_back(std::move(seq));
    return m.to_bytes(std::nullopt).value();
}

void BM_ReadBatchReply(benchmark::State& state) {
    const auto bytes = batch_reply();
    for (auto _ : state) {
        auto message = Message::read_from_bytes(bytes, std::nullopt);
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes.size()));
}

void BM_CopyBatchBytes(benchmark::State& state) {
    const auto bytes = batch_reply();
    std::vector<std::uint8_t> copy(bytes.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes.size()));
}

}  // namespace

BENCHMARK(BM_BareAsioRoundTrip)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DriverPooledCommand)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyBatchBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBatchReply)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
