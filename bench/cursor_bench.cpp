// Cursor throughput: 100,000 small documents paged through the cursor's reply handling, against
// a bare read of the same reply bytes from a socket and a raw walk of their documents (the
// baseline, measured in the same run).
//
// A writer thread plays the server: it sends canned cursor replies (an opening reply, then
// getMore replies) over a local socket pair. Both sides read every reply off the socket into
// its own buffer and visit every element of every document. The cursor side also parses each
// reply as its operation does (cursor specification, getMore result) and takes the documents
// one by one from the batch; the baseline walks "cursor"."firstBatch"/"nextBatch" directly.
//
// Two shapes: batches of 101 documents (many replies), and 16 MiB batches (every document in
// one getMore reply).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bson/builder.hpp"
#include "bson/raw.hpp"
#include "vantudb/cursor/raw_batch.hpp"
#include "vantudb/operation/cursor_spec.hpp"
#include "vantudb/operation/get_more.hpp"
#include "vantudb/sdam/description/server.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int DOCUMENTS = 100'000;
constexpr std::size_t MAX_BATCH_BYTES = 16 * 1024 * 1024;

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
            cursor.append("id", std::int64_t{n < DOCUMENTS ? 77 : 0}).append("ns", "shop.orders");
        }
        reply.append("ok", 1.0);
        out.replies.push_back(std::move(std::move(reply).into_buf().value()).into_bytes());
        out.bytes += out.replies.back().size();
        first = false;
    }
    return out;
}

const Replies& replies(std::size_t per_batch) {
    static const Replies small = make_replies(101);
    static const Replies large = make_replies(static_cast<std::size_t>(-1));
    return per_batch == 101 ? small : large;
}

// The server side: writes every reply, then closes its end.
std::thread serve(const Replies& r, int fd) {
    return std::thread([&r, fd] {
        for (const Bytes& reply : r.replies) {
            std::size_t sent = 0;
            while (sent < reply.size()) {
                const ssize_t k = ::write(fd, reply.data() + sent, reply.size() - sent);
                if (k <= 0)
                    return;
                sent += static_cast<std::size_t>(k);
            }
        }
        ::close(fd);
    });
}

bool read_exact(int fd, std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        const ssize_t k = ::read(fd, out, size);
        if (k <= 0)
            return false;
        out += k;
        size -= static_cast<std::size_t>(k);
    }
    return true;
}

// One reply off the socket: its length prefix, then the rest.
bool read_reply(int fd, Bytes& out) {
    std::uint8_t prefix[4];
    if (!read_exact(fd, prefix, 4))
        return false;
    std::int32_t size;
    std::memcpy(&size, prefix, 4);
    out.resize(static_cast<std::size_t>(size));
    std::memcpy(out.data(), prefix, 4);
    return read_exact(fd, out.data() + 4, out.size() - 4);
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

template <class Consume>
void run(benchmark::State& state, Consume consume) {
    const Replies& r = replies(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            state.SkipWithError("socketpair failed");
            return;
        }
        std::thread server = serve(r, fds[1]);
        benchmark::DoNotOptimize(consume(fds[0]));
        ::close(fds[0]);
        server.join();
    }
    state.SetItemsProcessed(state.iterations() * DOCUMENTS);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(r.bytes));
}

// Baseline: read each reply and walk its batch array's documents in place.
void BM_Baseline_SocketReadAndRawWalk(benchmark::State& state) {
    run(state, [](int fd) {
        std::int64_t sum = 0;
        Bytes bytes;
        while (read_reply(fd, bytes)) {
            const bson::RawDocument reply = *bson::RawDocument::from_bytes(bytes);
            const bson::RawDocument cursor = *reply.get_document("cursor");
            auto batch = cursor.get_array("firstBatch");
            if (!batch)
                batch = cursor.get_array("nextBatch");
            for (const auto& item : *batch)
                sum += walk(*item->as_document());
        }
        return sum;
    });
}

// The cursor: each reply read into its own buffer, parsed as the opening operation or a getMore
// parses it, and its documents taken one by one from the cursor.
void BM_Cursor_Paging(benchmark::State& state) {
    using Cursor = vantudb::cursor::raw_batch::RawBatchCursor<int>;
    const auto address = vantudb::client::options::ServerAddress::tcp("bench", 27017);
    // Every getMore must select the server that holds the cursor.
    const vantudb::operation::get_more::GetMore probe(
        vantudb::cursor::common::CursorInformation{.ns = {"shop", "orders"}, .address = address});
    const vantudb::sdam::ServerInfo holder(
        std::make_shared<const vantudb::sdam::ServerDescription>(address));
    if (!(*probe.selection_criteria()->predicate())(holder)) {
        state.SkipWithError("getMore does not select the cursor's server");
        return;
    }
    run(state, [&](int fd) {
        std::int64_t sum = 0;
        Bytes bytes;
        read_reply(fd, bytes);
        auto spec = vantudb::cursor::common::CursorSpecification::make(
            {address, *bson::RawDocumentBuf::from_bytes(std::move(bytes))}, address, std::nullopt,
            std::nullopt, std::nullopt);
        Cursor cursor(std::move(spec).value(), std::nullopt);
        for (;;) {
            auto step = cursor.advance();
            if (auto* next = std::get_if<vantudb::cursor::raw_batch::NextDocument>(&step)) {
                sum += walk(next->document);
            } else if (auto* more =
                           std::get_if<vantudb::cursor::raw_batch::NeedGetMore<int>>(&step)) {
                const vantudb::operation::get_more::GetMore op(*more->info);
                Bytes next_bytes;
                if (!read_reply(fd, next_bytes))
                    break;
                auto result = op.handle_response(
                    {address, *bson::RawDocumentBuf::from_bytes(std::move(next_bytes))});
                if (cursor.complete_get_more(std::move(result)))
                    break;
            } else {
                break;
            }
        }
        return sum;
    });
}

BENCHMARK(BM_Baseline_SocketReadAndRawWalk)
    ->Arg(101)
    ->Arg(-1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Cursor_Paging)->Arg(101)->Arg(-1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
