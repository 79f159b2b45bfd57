// The collection schema builder against the random sample it replaces, on one collection of
// 20,000 documents of which a handful have rare shapes.
//
// BM_Builder runs build_schema over the in-memory data service of the builder's tests (which
// also does the server's share: it validates every candidate document against the "$jsonSchema"
// filter of each query). BM_RandomSample1000 (the baseline) draws 1,000 random documents and
// unites their schemas, as sampling every collection with {$sample: {size: 1000}} would. Both
// report the shapes found (of SHAPES), the queries sent and the documents fetched; the time of
// the builder includes the in-memory server's filtering, the baseline's includes no server work.

#include <benchmark/benchmark.h>

#include <random>

#include "common/async/async.hpp"
#include "schema_builder/orchestration.hpp"
#include "schema_builder/tests/memory_service.hpp"
#include "vantusql/json_schema/bson_form.hpp"
#include "vantusql/schema/convert.hpp"
#include "vantusql/schema/schema_for_bson.hpp"

namespace {

using schema_builder::testing::doc;
using schema_builder::testing::MemoryService;
using vantusql::schema::definitions::Schema;

constexpr std::int32_t DOCUMENTS = 20'000;

// Shape of document i: the common shape, one that recurs every 1,000 documents, and four that
// occur once each.
int shape_of(std::int32_t i) {
    switch (i) {
        case 777:
            return 2;
        case 8'191:
            return 3;
        case 12'345:
            return 4;
        case 19'990:
            return 5;
        default:
            return i % 1000 == 999 ? 1 : 0;
    }
}
constexpr int SHAPES = 6;

bson::Document make_document(std::int32_t i) {
    bson::Document d{{"_id", i}, {"name", "user" + std::to_string(i % 97)}, {"n", i}};
    switch (shape_of(i)) {
        case 1:
            d.insert("n", bson::Value());
            break;
        case 2:
            d.insert("extra", true);
            break;
        case 3:
            d.insert("n", "text");
            break;
        case 4:
            d.insert("geo", doc({{"lat", 1.5}}));
            break;
        case 5:
            d.insert("tags", bson::Array{"a", "b"});
            break;
        default:
            break;
    }
    return d;
}

const std::vector<bson::Document>& fixture() {
    static const std::vector<bson::Document> documents = [] {
        std::vector<bson::Document> out;
        for (std::int32_t i = 0; i < DOCUMENTS; ++i)
            out.push_back(make_document(i));
        return out;
    }();
    return documents;
}

int shapes_found(const Schema& schema) {
    auto json = vantusql::json_schema::serialize(
        vantusql::schema::definitions::to_json_schema(schema).value(),
        vantusql::json_schema::STACK_RED_ZONE, vantusql::json_schema::STACK_SEGMENT_SIZE);
    const std::int32_t representatives[SHAPES] = {0, 999, 777, 8'191, 12'345, 19'990};
    int found = 0;
    for (std::int32_t i : representatives) {
        found += MemoryService::passes_schema(fixture()[i], json.value()) ? 1 : 0;
    }
    return found;
}

void BM_Builder(benchmark::State& state) {
    auto runtime = common::async::Runtime::create({.worker_threads = 2}).value();
    std::size_t queries = 0, fetched = 0;
    int found = 0;
    for (auto _ : state) {
        auto service = std::make_shared<MemoryService>();
        service->add_collection(
            "db", {schema_builder::testing::collection_entry("c"), fixture(), std::nullopt, {}});
        schema_builder::orchestration::BuilderOptions options;
        options.data_service = service;
        options.sampling_semaphore = std::make_shared<common::async::Semaphore>(64);
        auto result =
            runtime.block_on(schema_builder::orchestration::build_schema(options)).value().value();
        found = shapes_found(*result.catalogs.at("db").at("c").schema);
        queries = service->sampling_queries();
        fetched = service->documents_fetched();
    }
    state.counters["shapes_found"] = found;
    state.counters["shapes"] = SHAPES;
    state.counters["queries"] = static_cast<double>(queries);
    state.counters["documents_fetched"] = static_cast<double>(fetched);
}
BENCHMARK(BM_Builder)->Unit(benchmark::kMillisecond);

void BM_RandomSample1000(benchmark::State& state) {
    std::mt19937 random(12345);
    std::uniform_int_distribution<std::int32_t> pick(0, DOCUMENTS - 1);
    int found = 0;
    for (auto _ : state) {
        Schema schema;
        for (int i = 0; i < 1000; ++i) {
            schema = Schema::union_(std::move(schema),
                                    vantusql::schema::schema_for_document(fixture()[pick(random)]));
        }
        found = shapes_found(schema);
    }
    state.counters["shapes_found"] = found;
    state.counters["shapes"] = SHAPES;
    state.counters["queries"] = 1;
    state.counters["documents_fetched"] = 1000;
}
BENCHMARK(BM_RandomSample1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
