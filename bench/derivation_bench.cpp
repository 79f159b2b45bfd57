// View schema derivation against the sampling it replaces, measured in the same run.
//
// The baseline is what the schema builder does when derivation fails: sample the view and fold
// the schemas of 1,000 documents (here 200 keys each, read in place from their bytes). Against
// it: deriving a 10-stage view over the 200-key schema of the same documents, and deriving a
// pipeline that nests $lookup in $facet in $lookup ... 50 levels deep over that schema (and 25
// and 100 levels, to show how the cost grows with the depth).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agg_ast/ast/read.hpp"
#include "agg_ast/schema_derivation/derive.hpp"
#include "bson/builder.hpp"
#include "bson/document.hpp"
#include "bson/raw.hpp"
#include "bson/value.hpp"
#include "vantusql/schema/schema_for_bson.hpp"

namespace {

namespace ad = agg_ast::definitions;
using schema_derivation::NamespaceSchemas;
using schema_derivation::ResultSetState;
using vantusql::schema::fold_document;
using vantusql::schema::definitions::Schema;

constexpr int KEYS = 200;
constexpr int DOCUMENTS = 1'000;

std::string key(int i) {
    return "k" + std::to_string(i);
}

// One document of the shape: scalars of several types, some keys absent now and then, nested
// documents and arrays every so often.
void append_document(std::vector<std::uint8_t>& out, std::uint32_t n) {
    bson::DocumentBuilder b(out);
    b.append("_id", bson::ObjectId{});
    for (int i = 0; i < KEYS; ++i) {
        if (i % 13 == 5 && n % 3 == 0)
            continue;
        switch (i % 6) {
            case 0:
                b.append(key(i), std::int32_t(n + i));
                break;
            case 1:
                b.append(key(i), "text");
                break;
            case 2:
                b.append(key(i), n % 4 ? bson::Value(1.5) : bson::Value(bson::Null{}));
                break;
            case 3: {
                auto nested = b.begin_document(key(i));
                nested.append("x", std::int32_t(i)).append("y", "y");
                break;
            }
            case 4: {
                auto list = b.begin_array(key(i));
                for (std::uint32_t j = 0; j < n % 3; ++j)
                    list.push("tag");
                break;
            }
            default:
                b.append(key(i), n % 2 == 0);
                break;
        }
    }
    (void)b.finish();
}

// Each sampled document kept as its own encoded bytes, as a cursor hands them over.
const std::vector<std::vector<std::uint8_t>>& corpus() {
    static const auto documents = [] {
        std::vector<std::vector<std::uint8_t>> out(DOCUMENTS);
        for (std::uint32_t n = 0; n < DOCUMENTS; ++n)
            append_document(out[n], n);
        return out;
    }();
    return documents;
}

Schema fold_corpus() {
    Schema running;
    for (const auto& bytes : corpus())
        (void)fold_document(running, bson::RawDocument::from_bytes(bytes).value());
    return running;
}

std::shared_ptr<const NamespaceSchemas> namespaces() {
    static const auto map = [] {
        const Schema schema = fold_corpus();
        return std::make_shared<const NamespaceSchemas>(NamespaceSchemas{
            {{"db", "orders"}, schema},
            {{"db", "items"}, schema},
        });
    }();
    return map;
}

ad::Stage read(bson::Document stage) {
    return ad::read_stage(stage).value();
}

std::vector<ad::Stage> ten_stage_view() {
    bson::Document project;
    for (int i = 0; i < KEYS; i += 2)
        project.insert(key(i), std::int32_t(1));
    project.insert("joined", std::int32_t(1));
    project.insert("copy", std::int32_t(1));
    std::vector<ad::Stage> view;
    view.push_back(read({{"$match", bson::Document{{"k0", bson::Document{{"$gte", 0}}}}}}));
    view.push_back(read({{"$addFields", bson::Document{{"copy", "$k1"}, {"k3.z", "$k6"}}}}));
    view.push_back(read({{"$unwind", "$k4"}}));
    view.push_back(read({{"$lookup", bson::Document{{"from", "items"},
                                                    {"localField", "k1"},
                                                    {"foreignField", "k1"},
                                                    {"as", "joined"}}}}));
    view.push_back(read({{"$set", bson::Document{{"flag", true}}}}));
    view.push_back(read({{"$unset", bson::Array{"k7", "k8"}}}));
    view.push_back(read({{"$sort", bson::Document{{"k0", 1}}}}));
    view.push_back(read({{"$project", std::move(project)}}));
    view.push_back(read({{"$skip", 10}}));
    view.push_back(read({{"$limit", 100}}));
    return view;
}

// $lookup (without from, so it starts from a closed document) and $facet in turn, the innermost
// level reading the collection. Built as a tree: read from BSON, a nest this deep exceeds the
// readers' nesting guard.
std::vector<ad::Stage> nested_view(int levels) {
    std::vector<ad::Stage> inner;
    inner.push_back(read({{"$unionWith", "items"}}));
    inner.push_back(read({{"$match", bson::Document{{"k0", 5}}}}));
    for (int level = 0; level < levels; ++level) {
        std::vector<ad::Stage> outer;
        if (level % 2 == 0) {
            ad::SubqueryLookup lookup{std::nullopt, std::nullopt, std::move(inner), "x"};
            outer.emplace_back(ad::as<ad::StageKind::Lookup>,
                               ad::Lookup(ad::as<ad::LookupKind::Subquery>, std::move(lookup)));
        } else {
            ad::OrderedMap<std::vector<ad::Stage>> facets;
            facets.insert("x", std::move(inner));
            outer.emplace_back(ad::as<ad::StageKind::Facet>, std::move(facets));
        }
        inner = std::move(outer);
    }
    return inner;
}

void derive_view(benchmark::State& state, const std::vector<ad::Stage>& view) {
    const auto schemas = namespaces();
    for (auto _ : state) {
        ResultSetState derivation = ResultSetState::make("db", schemas);
        auto result = schema_derivation::derive_schema_for_pipeline(view, "orders", derivation);
        if (!result.ok()) {
            state.SkipWithError(result.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(result.value());
    }
}

void BM_Baseline_SampleFold1000(benchmark::State& state) {
    corpus();
    for (auto _ : state)
        benchmark::DoNotOptimize(fold_corpus());
}
BENCHMARK(BM_Baseline_SampleFold1000)->Unit(benchmark::kMicrosecond);

void BM_Derive_TenStageView(benchmark::State& state) {
    derive_view(state, ten_stage_view());
}
BENCHMARK(BM_Derive_TenStageView)->Unit(benchmark::kMicrosecond);

// 50 levels, and 25 and 100 beside it to show how the cost grows with the depth.
void BM_Derive_LookupFacetNest(benchmark::State& state) {
    derive_view(state, nested_view(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_Derive_LookupFacetNest)->Arg(25)->Arg(50)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
