// BSON reading: our raw iteration and our full decoding of a batch of documents, against
// nlohmann-json's from_bson of the same bytes (the baseline, measured in the same run).
//
// The documents use only the element types the baseline reads (no ObjectId or date), shaped
// like sampled order records: nested documents, an array of item documents, strings, numbers.
// Raw iteration visits every element at every depth and reads each scalar, so it does the work
// a record reader does, without building anything.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bson/builder.hpp"
#include "bson/codec.hpp"
#include "bson/raw.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes order(int n) {
    bson::DocumentBuilder b;
    b.append("_id", std::int64_t{1'000'000} + n).append("status", n % 3 ? "shipped" : "open");
    {
        auto customer = b.begin_document("customer");
        customer.append("name", "Customer " + std::to_string(n))
            .append("email", "customer" + std::to_string(n) + "@example.com");
        auto address = customer.begin_document("address");
        address.append("street", "12 Long Street")
            .append("city", "Springfield")
            .append("zip", "12345");
    }
    {
        auto items = b.begin_array("items");
        for (int i = 0; i < 5; ++i) {
            auto item = items.begin_document();
            item.append("sku", "SKU-" + std::to_string(n * 10 + i))
                .append("qty", i + 1)
                .append("price", 9.99 * (i + 1));
            auto tags = item.begin_array("tags");
            tags.push("red").push("sale");
        }
    }
    b.append("total", 149.85).append("paid", n % 2 == 0).append("notes", bson::Null{});
    b.append("created", std::int64_t{1'600'000'000'000} + n);
    b.append("blob", bson::Binary{bson::BinarySubtype::Generic, Bytes(16, 0x5A)});
    return std::move(std::move(b).into_buf().value()).into_bytes();
}

const std::vector<Bytes>& documents() {
    static const std::vector<Bytes> docs = [] {
        std::vector<Bytes> out;
        for (int n = 0; n < 1000; ++n)
            out.push_back(order(n));
        return out;
    }();
    return docs;
}

std::int64_t total_bytes() {
    std::int64_t total = 0;
    for (const auto& d : documents())
        total += static_cast<std::int64_t>(d.size());
    return total;
}

// Reads every value at every depth; returns a checksum so nothing is optimised away.
std::uint64_t visit(bson::RawDocument doc) {
    std::uint64_t sum = 0;
    for (const auto& item : doc) {
        if (!item)
            return sum;
        const bson::RawElement& e = *item;
        sum += e.key().size();
        switch (e.type()) {
            case bson::ElementType::EmbeddedDocument:
                sum += visit(*e.as_document());
                break;
            case bson::ElementType::Array:
                sum += visit(e.as_array()->as_document());
                break;
            case bson::ElementType::String:
                sum += e.as_str()->size();
                break;
            case bson::ElementType::Int32:
                sum += static_cast<std::uint64_t>(*e.as_i32());
                break;
            case bson::ElementType::Int64:
                sum += static_cast<std::uint64_t>(*e.as_i64());
                break;
            case bson::ElementType::Double:
                sum += static_cast<std::uint64_t>(*e.as_f64());
                break;
            case bson::ElementType::Boolean:
                sum += *e.as_bool();
                break;
            case bson::ElementType::Binary:
                sum += e.as_binary()->bytes.size();
                break;
            default:
                break;
        }
    }
    return sum;
}

void BM_Baseline_NlohmannFromBson(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& d : documents()) {
            auto j = nlohmann::json::from_bson(d);
            benchmark::DoNotOptimize(j);
        }
    }
    state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_Baseline_NlohmannFromBson);

void BM_RawIteration(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& d : documents()) {
            auto doc = bson::RawDocument::from_bytes(d);
            benchmark::DoNotOptimize(visit(*doc));
        }
    }
    state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_RawIteration);

void BM_OwnedDecode(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& d : documents()) {
            auto doc = bson::decode(d);
            benchmark::DoNotOptimize(doc);
        }
    }
    state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_OwnedDecode);

}  // namespace

BENCHMARK_MAIN();
