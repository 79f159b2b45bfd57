// A small command through a pooled driver connection against a bare Asio client that sends the
// same bytes to the same canned-reply server, at 1, 8 and 64 tasks; and the reading of a 16 MiB
// reply batch against a plain copy of its bytes.
//
// "per_command" is the time of one command (all tasks together). The goal is at most 1.5 times
// the bare round trip at 64 tasks, and batch reading at memory-bandwidth order (MB/s).

#include <benchmark/benchmark.h>

#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "bson/builder.hpp"
#include "canned_server.hpp"
#include "pooled_round_trip.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using bench::PER_TASK;
using bench::ping_message;
using bench::run_tasks;
using bench::runtime;
using vantudb::cmap::conn::Message;

// Also a valid hello reply, so that the driver's handshake succeeds against the same server.
std::vector<std::uint8_t> ok_body() {
    bson::DocumentBuilder b;
    b.append("ok", 1.0).append("isWritablePrimary", true);
    b.append("maxBsonObjectSize", std::int32_t{16 * 1024 * 1024});
    b.append("maxMessageSizeBytes", std::int32_t{48'000'000});
    b.append("maxWireVersion", std::int32_t{21});
    return std::move(b).into_buf().value().into_bytes();
}

bench::CannedServer& server() {
    static bench::CannedServer s(ok_body());
    return s;
}

void BM_DriverPooledCommand(benchmark::State& state) {
    bench::pooled_round_trip(state, server().port());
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
    bench::count_commands(state, tasks);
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
