// The schema fold of sampling: one million varied documents, each turned into its schema with
// schema_for_document and united into the running schema, or folded in place from its bytes
// with fold_document, against a plain raw iteration over the same bytes (the baseline,
// measured in the same run), which visits every element at every depth and reads its key and
// type, the part of the bytes the fold looks at.
//
// Intersection of deeply nested document schemas, at three depths, against the union of such
// a schema with an equal one (the baseline, linear in the depth): both must grow with the
// depth alone.
//
// The documents are shaped like sampled user records: most fields are present in most
// documents, some change type (an age as Int32, Int64 or null), some hold nested documents and
// arrays of strings or of small documents, and a few keys come and go.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bson/builder.hpp"
#include "bson/raw.hpp"
#include "vantusql/schema/schema_for_bson.hpp"

namespace {

using vantusql::schema::fold_document;
using vantusql::schema::schema_for_document;
using vantusql::schema::definitions::Schema;

constexpr int DOCUMENTS = 1'000'000;

void append_document(std::vector<std::uint8_t>& out, std::uint32_t n) {
    bson::DocumentBuilder b(out);
    b.append("_id", bson::ObjectId{}).append("name", "user" + std::to_string(n % 1000));
    switch (n % 7) {
        case 0:
            b.append("age", bson::Null{});
            break;
        case 1:
            b.append("age", std::int64_t{n % 90});
            break;
        default:
            b.append("age", std::int32_t(n % 90));
            break;
    }
    if (n % 5 != 0)
        b.append("email", "u@example.com");
    if (n % 11 == 0)
        b.append("legacy_id", std::int32_t(n));
    b.append("created", bson::DateTime{1'600'000'000'000 + n});
    {
        auto address = b.begin_document("address");
        address.append("city", "Springfield").append("zip", n % 3 ? "12345" : "");
        if (n % 4 == 0)
            address.append("geo", bson::Array{1.5, 2.5});
    }
    {
        auto tags = b.begin_array("tags");
        for (std::uint32_t i = 0; i < n % 4; ++i)
            tags.push("tag");
    }
    if (n % 3 == 0) {
        auto orders = b.begin_array("orders");
        for (std::uint32_t i = 0; i < 1 + n % 3; ++i) {
            auto order = orders.begin_document();
            order.append("sku", "SKU").append("qty", std::int32_t(i + 1));
            if (i % 2)
                order.append("price", 9.99);
        }
    }
    b.append("active", n % 2 == 0);
    (void)b.finish();
}

struct Corpus {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> offsets;  // where each document starts
    std::int64_t size = 0;
};

const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus out;
        out.offsets.reserve(DOCUMENTS);
        for (std::uint32_t n = 0; n < DOCUMENTS; ++n) {
            out.offsets.push_back(out.bytes.size());
            append_document(out.bytes, n);
        }
        out.size = static_cast<std::int64_t>(out.bytes.size());
        return out;
    }();
    return c;
}

bson::RawDocument document_at(const Corpus& c, std::size_t i) {
    const std::size_t begin = c.offsets[i];
    const std::size_t end = i + 1 < c.offsets.size() ? c.offsets[i + 1] : c.bytes.size();
    return bson::RawDocument::from_bytes(
               std::span<const std::uint8_t>(c.bytes.data() + begin, end - begin))
        .value();
}

std::uint64_t visit(bson::RawDocument doc) {
    std::uint64_t sum = 0;
    for (const auto& item : doc) {
        if (!item)
            return sum;
        const bson::RawElement& e = *item;
        sum += e.key().size() + static_cast<std::uint8_t>(e.type());
        if (e.type() == bson::ElementType::EmbeddedDocument)
            sum += visit(*e.as_document());
        if (e.type() == bson::ElementType::Array)
            sum += visit(e.as_array()->as_document());
    }
    return sum;
}

void BM_Baseline_RawIteration(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < c.offsets.size(); ++i)
            sum += visit(document_at(c, i));
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * c.size);
    state.SetItemsProcessed(state.iterations() * DOCUMENTS);
}
BENCHMARK(BM_Baseline_RawIteration)->Unit(benchmark::kMillisecond);

// The schemas alone, each dropped at once: the share of the fold that builds them.
void BM_SchemaForDocument(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        for (std::size_t i = 0; i < c.offsets.size(); ++i) {
            benchmark::DoNotOptimize(schema_for_document(document_at(c, i)).value());
        }
    }
    state.SetBytesProcessed(state.iterations() * c.size);
    state.SetItemsProcessed(state.iterations() * DOCUMENTS);
}
BENCHMARK(BM_SchemaForDocument)->Unit(benchmark::kMillisecond);

void BM_SchemaFold(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        Schema running;
        for (std::size_t i = 0; i < c.offsets.size(); ++i) {
            running =
                Schema::union_(std::move(running), schema_for_document(document_at(c, i)).value());
        }
        benchmark::DoNotOptimize(running);
    }
    state.SetBytesProcessed(state.iterations() * c.size);
    state.SetItemsProcessed(state.iterations() * DOCUMENTS);
}
BENCHMARK(BM_SchemaFold)->Unit(benchmark::kMillisecond);

// The same fold, each document united straight from its bytes.
void BM_SchemaFoldInPlace(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        Schema running;
        for (std::size_t i = 0; i < c.offsets.size(); ++i) {
            if (!fold_document(running, document_at(c, i)).ok())
                state.SkipWithError("a document failed to fold");
        }
        benchmark::DoNotOptimize(running);
    }
    state.SetBytesProcessed(state.iterations() * c.size);
    state.SetItemsProcessed(state.iterations() * DOCUMENTS);
}
BENCHMARK(BM_SchemaFoldInPlace)->Unit(benchmark::kMillisecond);

// ---- intersection against union at depth ----

// {k: {k: ... leaf}}, every key required, `depth` documents deep.
Schema nested_documents(const Schema& leaf, std::int64_t depth) {
    Schema schema = leaf;
    for (std::int64_t i = 0; i < depth; ++i) {
        vantusql::schema::definitions::Document d;
        d.keys.insert_or_assign("k", std::move(schema));
        d.required.insert("k");
        schema = Schema(std::move(d));
    }
    return schema;
}

struct DeepOperands {
    Schema narrow;  // an integer at the bottom
    Schema wide;    // an integer or a long at the bottom
};

DeepOperands deep_operands(std::int64_t depth) {
    using vantusql::schema::definitions::Atomic;
    using vantusql::schema::definitions::SchemaSet;
    return {nested_documents(Schema(Atomic::Integer), depth),
            nested_documents(
                Schema::any_of(SchemaSet{Schema(Atomic::Integer), Schema(Atomic::Long)}), depth)};
}

void BM_Baseline_DeepUnion(benchmark::State& state) {
    const DeepOperands operands = deep_operands(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Schema a = operands.narrow;
        Schema b = operands.narrow;
        state.ResumeTiming();
        benchmark::DoNotOptimize(Schema::union_(std::move(a), std::move(b)));
    }
}
BENCHMARK(BM_Baseline_DeepUnion)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMicrosecond);

void BM_DeepIntersection(benchmark::State& state) {
    const DeepOperands operands = deep_operands(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(operands.narrow.intersection(operands.wide));
}
BENCHMARK(BM_DeepIntersection)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
