// Cursor throughput: 100,000 small documents through the driver's cursor (a find, then getMore
// round trips, each document yielded by next() and its fields read), against a bare socket
// client that sends one request per reply and walks the raw documents of the same reply bytes
// (the baseline, measured in the same run).
//
// A canned-reply server plays the server: it answers hello as a standalone, the find with the
// opening reply and each getMore with the next reply of the script. Two shapes: batches of 101
// documents (many round trips), and 16 MiB batches (every document in the opening reply).
// A third run, the baseline plus what any cursor of this driver must do besides (check each reply's
// structure on arrival, decode each document it yields into a Document with what its values hold
// checked, so that one bad document fails alone), shows how much of the baseline's throughput a
// cursor can keep at best.

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bson/builder.hpp"
#include "bson/raw.hpp"
#include "canned_server.hpp"
#include "common/async/runtime.hpp"
#include "vantudb/client/client.hpp"
#include "vantudb/cursor/cursor.hpp"
#include "vantudb/operation/find.hpp"

namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
constexpr int DOCUMENTS = 100'000;
constexpr std::size_t MAX_BATCH_BYTES = 16 * 1024 * 1024;
constexpr std::int64_t CURSOR_ID = 77;

Bytes body_bytes(bson::DocumentBuilder&& builder) {
    return std::move(builder).into_buf().value().into_bytes();
}

// The script of one shape: the opening reply, then one reply per getMore.
struct Replies {
    std::vector<Bytes> replies;
    std::size_t bytes = 0;
};

// Small documents like sampled records: an id, a name, a number and a flag.
void small_document(bson::ArrayBuilder& batch, int n) {
    auto d = batch.begin_document();
    d.append("_id", std::int64_t{n}).append("name", "item " + std::to_string(n));
    d.append("qty", n % 100).append("ok", n % 2 == 0);
}

Replies make_replies(std::size_t per_batch) {
    Replies out;
    int n = 0;
    bool first = true;
    while (n < DOCUMENTS || first) {
        bson::DocumentBuilder reply;
        {
            auto cursor = reply.begin_document("cursor");
            auto batch = cursor.begin_array(first ? "firstBatch" : "nextBatch");
            std::size_t count = 0;
            std::size_t bytes = 0;
            while (n < DOCUMENTS && count < per_batch && bytes < MAX_BATCH_BYTES - 1024) {
                small_document(batch, n++);
                ++count;
                bytes += 60;
            }
            batch.finish().value();
            cursor.append("id", n < DOCUMENTS ? CURSOR_ID : std::int64_t{0});
            cursor.append("ns", "shop.orders");
        }
        reply.append("ok", 1.0);
        out.replies.push_back(body_bytes(std::move(reply)));
        out.bytes += out.replies.back().size();
        first = false;
    }
    return out;
}

// A standalone that announces sessions, so that the cursor's getMore commands carry one.
Bytes hello_reply() {
    bson::DocumentBuilder b;
    b.append("isWritablePrimary", true).append("helloOk", true);
    b.append("maxBsonObjectSize", std::int32_t{16 * 1024 * 1024});
    b.append("maxMessageSizeBytes", std::int32_t{48'000'000});
    b.append("maxWriteBatchSize", std::int32_t{100'000});
    b.append("logicalSessionTimeoutMinutes", std::int32_t{30});
    b.append("minWireVersion", std::int32_t{0}).append("maxWireVersion", std::int32_t{21});
    b.append("ok", 1.0);
    return body_bytes(std::move(b));
}

Bytes ok_reply() {
    bson::DocumentBuilder b;
    b.append("ok", 1.0);
    return body_bytes(std::move(b));
}

// The first key of a request body.
std::string_view command_name(std::span<const std::uint8_t> body) {
    if (body.size() < 6)
        return {};
    const char* key = reinterpret_cast<const char*>(body.data() + 5);
    return {key, ::strnlen(key, body.size() - 5)};
}

// Plays one shape's script: a find restarts it, each getMore takes the next reply.
class Script {
  public:
    explicit Script(std::size_t per_batch)
        : replies_(make_replies(per_batch)),
          server_([this](std::span<const std::uint8_t> r) -> const Bytes& { return respond(r); }) {}

    const Replies& replies() const { return replies_; }
    std::uint16_t port() const { return server_.port(); }

  private:
    const Bytes& respond(std::span<const std::uint8_t> request) {
        const std::string_view name = command_name(request);
        if (name == "hello" || name == "isMaster" || name == "ismaster")
            return hello_;
        if (name == "find") {
            next_ = 1;
            return replies_.replies[0];
        }
        if (name == "getMore" && next_ < replies_.replies.size())
            return replies_.replies[next_++];
        return ok_;
    }

    Replies replies_;
    Bytes hello_ = hello_reply();
    Bytes ok_ = ok_reply();
    std::size_t next_ = 0;
    bench::CannedServer server_;
};

Script& script(std::int64_t shape) {
    static Script small(101);
    static Script large(static_cast<std::size_t>(-1));
    return shape == 101 ? small : large;
}

// Visits every element of a document, reading each scalar.
std::int64_t walk(bson::RawDocument document) {
    std::int64_t sum = 0;
    for (const auto& item : document) {
        const bson::RawElement& e = *item;
        switch (e.type()) {
            case bson::ElementType::Int64:
                sum += *e.as_i64();
                break;
            case bson::ElementType::Int32:
                sum += *e.as_i32();
                break;
            case bson::ElementType::String:
                sum += static_cast<std::int64_t>(e.as_str()->size());
                break;
            default:
                sum += 1;
        }
    }
    return sum;
}

// The same visit over a decoded document.
std::int64_t walk(const bson::Document& document) {
    std::int64_t sum = 0;
    for (const auto& entry : document) {
        const bson::Value& v = entry.value;
        if (const auto* i = v.as_int64())
            sum += *i;
        else if (const auto* j = v.as_int32())
            sum += *j;
        else if (const auto* text = v.as_string())
            sum += static_cast<std::int64_t>(text->size());
        else
            sum += 1;
    }
    return sum;
}

// A request in the driver's framing: {"find"|"getMore": ..., "$db": "shop"}.
Bytes request(const char* name) {
    bson::DocumentBuilder b;
    b.append(name, CURSOR_ID).append("$db", "shop");
    const Bytes body = body_bytes(std::move(b));
    Bytes message(21 + body.size());
    std::memcpy(message.data() + 21, body.data(), body.size());
    const std::int32_t size = static_cast<std::int32_t>(message.size());
    const std::int32_t id = 1;
    const std::int32_t op = 2013;
    std::memcpy(message.data(), &size, 4);
    std::memcpy(message.data() + 4, &id, 4);
    std::memcpy(message.data() + 12, &op, 4);
    return message;
}

// Baseline: one request per reply on a plain socket, each reply read whole and its batch
// array's documents walked in place. With Decode, the reply's structure is checked first and
// each document is decoded with its contents checked and walked as a Document, as the cursor
// yields it.
template <bool Decode>
void baseline(benchmark::State& state) {
    Script& s = script(state.range(0));
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), s.port()});
    socket.set_option(asio::ip::tcp::no_delay(true));
    const Bytes find = request("find");
    const Bytes get_more = request("getMore");
    Bytes reply;
    for (auto _ : state) {
        std::int64_t sum = 0;
        bool first = true;
        for (;;) {
            asio::write(socket, asio::buffer(first ? find : get_more));
            first = false;
            std::uint8_t header[16];
            asio::read(socket, asio::buffer(header));
            std::int32_t length;
            std::memcpy(&length, header, 4);
            reply.resize(static_cast<std::size_t>(length) - 16);
            asio::read(socket, asio::buffer(reply));
            const bson::RawDocument body =
                *bson::RawDocument::from_bytes(std::span<const std::uint8_t>(reply).subspan(5));
            if constexpr (Decode) {
                if (!bson::detail::raw_validate_structure(body))
                    state.SkipWithError("a reply's structure did not check");
            }
            const bson::RawDocument cursor = *body.get_document("cursor");
            auto batch = cursor.get_array("firstBatch");
            if (!batch)
                batch = cursor.get_array("nextBatch");
            for (const auto& item : *batch) {
                if constexpr (Decode)
                    sum += walk(
                        *bson::detail::raw_to_document_structure_validated(*item->as_document()));
                else
                    sum += walk(*item->as_document());
            }
            if (*cursor.get_i64("id") == 0)
                break;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * DOCUMENTS);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.replies().bytes));
}

void BM_Baseline_RoundTripAndRawWalk(benchmark::State& state) {
    baseline<false>(state);
}
void BM_Reference_RoundTripCheckAndDecode(benchmark::State& state) {
    baseline<true>(state);
}

common::async::Runtime& runtime() {
    // One worker per core, as the tool runs.
    static common::async::Runtime r = common::async::Runtime::create().value();
    return r;
}

asio::awaitable<std::optional<vantudb::client::Client>> connect(std::uint16_t port) {
    auto options = co_await vantudb::client::options::ClientOptions::parse(
                       "vantudb://127.0.0.1:" + std::to_string(port) + "/?directConnection=true")
                       .run();
    if (!options)
        co_return std::nullopt;
    auto client = vantudb::client::Client::with_options(std::move(options).value());
    if (!client)
        co_return std::nullopt;
    co_return std::move(client).value();
}

// Every document of one find through the cursor; -1 when something failed.
asio::awaitable<std::int64_t> drain(vantudb::client::Client client) {
    auto cursor =
        co_await client.database("shop").collection("orders").find(bson::Document{}, std::nullopt);
    if (!cursor)
        co_return -1;
    std::int64_t sum = 0;
    std::int64_t count = 0;
    for (;;) {
        auto next = co_await cursor->next();
        if (!next)
            co_return -1;
        if (!*next)
            break;
        sum += walk(**next);
        ++count;
    }
    co_return count == DOCUMENTS ? sum : -1;
}

// The cursor: the driver's find and getMore commands against the same script, every document
// yielded by next().
void BM_Cursor_FindAndGetMore(benchmark::State& state) {
    Script& s = script(state.range(0));
    auto client = runtime().block_on(connect(s.port())).value();
    if (!client) {
        state.SkipWithError("no client");
        return;
    }
    // One untimed run first, so that the connection is made before timing.
    if (runtime().block_on(drain(*client)).value() < 0) {
        state.SkipWithError("the cursor did not yield every document");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(runtime().block_on(drain(*client)).value());
    state.SetItemsProcessed(state.iterations() * DOCUMENTS);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.replies().bytes));
}

BENCHMARK(BM_Baseline_RoundTripAndRawWalk)
    ->Arg(101)
    ->Arg(-1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Cursor_FindAndGetMore)
    ->Arg(101)
    ->Arg(-1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Reference_RoundTripCheckAndDecode)
    ->Arg(101)
    ->Arg(-1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
