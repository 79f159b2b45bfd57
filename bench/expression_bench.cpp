// Expression and $expr derivation: a $addFields of nested arithmetic at depths 1 to 16, and a
// $match of an $and of 32 $expr comparisons, each against one reading of the same pipeline
// from BSON (the baseline, measured in the same run).
//
// The nest alternates "$add" and "$divide"; the divide's rule tests its operands three times
// (decimal, other numbers, null), so a derivation that re-derived operands for every test would
// grow as 3^depth. Derivation time must instead grow linearly with the depth: compare the
// per-depth times, or the time per level (`per_level`).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agg_ast/ast/read.hpp"
#include "agg_ast/schema_derivation/derive.hpp"
#include "bson/value.hpp"

namespace {

namespace ad = agg_ast::definitions;
namespace defs = vantusql::schema::definitions;
using schema_derivation::ResultSetState;
using schema_derivation::Schema;

bson::Value op(const char* name, bson::Array args) {
    return bson::Value(bson::Document{{name, bson::Value(std::move(args))}});
}

bson::Array nested_arithmetic_pipeline(int depth) {
    bson::Value e("$a");
    for (int level = 0; level < depth; ++level)
        e = op(level % 2 ? "$divide" : "$add", bson::Array{std::move(e), bson::Value("$b")});
    bson::Document fields{{"r", std::move(e)}};
    return bson::Array{bson::Value(bson::Document{{"$addFields", bson::Value(std::move(fields))}})};
}

bson::Array and_of_comparisons_pipeline(int count) {
    bson::Array members;
    const char* const ops[] = {"$gt", "$lte", "$eq", "$ne"};
    for (int i = 0; i < count; ++i) {
        const std::string field = "$f" + std::to_string(i % 8);
        bson::Value comparison =
            op(ops[i % 4], bson::Array{bson::Value(field), bson::Value(std::int32_t{i})});
        members.push_back(bson::Value(bson::Document{{"$expr", std::move(comparison)}}));
    }
    bson::Document filter{{"$and", bson::Value(std::move(members))}};
    return bson::Array{bson::Value(bson::Document{{"$match", bson::Value(std::move(filter))}})};
}

// Documents whose fields hold a mix of types, so every comparison narrows something.
Schema input_schema() {
    defs::Document d;
    const Schema mix =
        Schema::any_of(defs::SchemaSet{Schema(defs::Atomic::Null), Schema(defs::Atomic::Integer),
                                       Schema(defs::Atomic::Double), Schema(defs::Atomic::String)});
    for (const char* key : {"a", "b", "f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7"}) {
        d.keys.insert_or_assign(key, mix);
        d.required.insert(key);
    }
    return Schema(std::move(d));
}

void read(benchmark::State& state, const bson::Array& pipeline) {
    for (auto _ : state) {
        auto stages = ad::read_pipeline(pipeline);
        benchmark::DoNotOptimize(stages);
    }
}

void derive(benchmark::State& state, const bson::Array& pipeline) {
    const std::vector<ad::Stage> stages = ad::read_pipeline(pipeline).value();
    const Schema input = input_schema();
    for (auto _ : state) {
        ResultSetState s;
        s.current_db = "db";
        s.result_set_schema = input;
        auto schema = schema_derivation::derive_schema(stages.front(), s);
        if (!schema.ok())
            state.SkipWithError(schema.error().message().c_str());
        benchmark::DoNotOptimize(schema);
    }
}

void BM_Baseline_ReadNestedArithmetic(benchmark::State& state) {
    read(state, nested_arithmetic_pipeline(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_Baseline_ReadNestedArithmetic)->DenseRange(1, 16, 1);

void BM_DeriveNestedArithmetic(benchmark::State& state) {
    derive(state, nested_arithmetic_pipeline(static_cast<int>(state.range(0))));
    state.counters["per_level"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DeriveNestedArithmetic)->DenseRange(1, 16, 1);

void BM_Baseline_ReadAndOf32ExprComparisons(benchmark::State& state) {
    read(state, and_of_comparisons_pipeline(32));
}
BENCHMARK(BM_Baseline_ReadAndOf32ExprComparisons);

void BM_DeriveAndOf32ExprComparisons(benchmark::State& state) {
    derive(state, and_of_comparisons_pipeline(32));
}
BENCHMARK(BM_DeriveAndOf32ExprComparisons);

}  // namespace

BENCHMARK_MAIN();
