// The collection schema builder against the random sample it replaces, through the driver
// against the loopback test server, on one collection of 20,000 documents of which a handful
// have rare shapes (declared 300 MiB large, so the builder cuts it into partitions).
//
// BM_Builder runs build_schema. BM_RandomSample1000 (the baseline) sends
// [{$sample: {size: 1000}}] and unites the schemas of what comes back, as sampling every
// collection with 1,000 random documents would. Both report the shapes found (of RARE_SHAPES: a
// shape counts as found when the server finds its representative document satisfying the
// schema), the queries sent (every aggregation: statistics, bounds, split and partition queries)
// and the documents they fetched. Both times include the same test server's work, which scans
// the whole collection for every query (Python, no index): the builder's time is mostly that
// scan times its query count, so compare the documents fetched and the client's CPU time.

#include <benchmark/benchmark.h>

#include "schema_builder/tests/deployment.hpp"
#include "vantusql/json_schema/bson_form.hpp"
#include "vantusql/schema/convert.hpp"
#include "vantusql/schema/schema_for_bson.hpp"

namespace {

using schema_builder::testing::Deployment;
using vantusql::schema::definitions::Schema;

Deployment& deployment() {
    static Deployment instance(schema_builder::testing::rare_shapes_fixture());
    return instance;
}

int shapes_found(const Schema& schema) {
    auto json = vantusql::json_schema::serialize(
        vantusql::schema::definitions::to_json_schema(schema).value(),
        vantusql::json_schema::STACK_RED_ZONE, vantusql::json_schema::STACK_SEGMENT_SIZE);
    const bson::Document outside{
        {"$nor", bson::Array{bson::Value(bson::Document{{"$jsonSchema", json.value()}})}}};
    int found = 0;
    for (int shape = 0; shape < schema_builder::testing::RARE_SHAPES; ++shape) {
        bson::Document filter{{"_id", schema_builder::testing::rare_shape_representative(shape)}};
        filter.insert("$nor", *outside.get("$nor"));
        found += deployment().find("big", "events", std::move(filter)).empty() ? 1 : 0;
    }
    return found;
}

void report(benchmark::State& state, int found, std::size_t queries, std::size_t fetched) {
    state.counters["shapes_found"] = found;
    state.counters["shapes"] = schema_builder::testing::RARE_SHAPES;
    state.counters["queries"] = static_cast<double>(queries);
    state.counters["documents_fetched"] = static_cast<double>(fetched);
}

void BM_Builder(benchmark::State& state) {
    std::optional<Schema> schema;
    std::size_t queries = 0, fetched = 0;
    for (auto _ : state) {
        deployment().reset();
        auto result = deployment().build({});
        if (!result.ok()) {
            state.SkipWithError(result.error().to_string().c_str());
            return;
        }
        schema = *result->catalogs.at("big").at("events").schema;
        queries = deployment().service().queries();
        fetched = deployment().service().documents_fetched();
    }
    report(state, shapes_found(*schema), queries, fetched);
}
BENCHMARK(BM_Builder)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RandomSample1000(benchmark::State& state) {
    std::optional<Schema> schema;
    std::size_t fetched = 0;
    for (auto _ : state) {
        bson::Document sample{{"$sample", bson::Document{{"size", std::int64_t{1000}}}}};
        auto documents = deployment().aggregate("big", "events", {std::move(sample)});
        Schema united = Schema::unsat();
        for (const bson::Document& document : documents) {
            united =
                Schema::union_(std::move(united), vantusql::schema::schema_for_document(document));
        }
        fetched = documents.size();
        schema = std::move(united);
    }
    report(state, shapes_found(*schema), 1, fetched);
}
BENCHMARK(BM_RandomSample1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
