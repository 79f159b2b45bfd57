// The common utilities against plain baselines measured in the same run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/debug.hpp"
#include "common/index_map.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"

namespace {

// A nested record with a vector and an optional, so that the debug writer's output includes list
// and optional formatting.
struct Options {
    std::vector<std::string> tags;
    std::optional<double> weight;
};
void debug_fmt(common::DebugWriter& w, const Options& o) {
    w.record("Options").field("tags", o.tags).field("weight", o.weight);
}

struct Stage {
    std::string name;
    std::int64_t limit;
    Options options;
};
// The options field nests the Options record inside the Stage record.
void debug_fmt(common::DebugWriter& w, const Stage& s) {
    w.record("Stage").field("name", s.name).field("limit", s.limit).field("options", s.options);
}

// The only input of both debug benchmarks; weight is set, which the baseline's dereference of
// weight relies on.
const Stage STAGE{"orders", 20, {{"analytics", "primary"}, 0.25}};

void BM_DebugWriter(benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
        // Clearing keeps the string's capacity, so later iterations measure formatting rather than
        // allocation.
        out.clear();
        common::append_debug(out, STAGE);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_DebugWriter);

// Baseline: the same text written piece by piece with fmt, no escaping and no dispatch.
void BM_DebugBaselineFmt(benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
        out.clear();
        auto it = std::back_inserter(out);
        // Doubled braces are literal braces in fmt format strings.
        it = fmt::format_to(it, "Stage {{ name: \"{}\", limit: {}, options: Options {{ tags: [",
                            STAGE.name, STAGE.limit);
        for (std::size_t i = 0; i < STAGE.options.tags.size(); ++i) {
            // The separator goes before every tag but the first, so the two tags come out as
            // "analytics", "primary".
            it = fmt::format_to(it, "{}\"{}\"", i ? ", " : "", STAGE.options.tags[i]);
        }
        // Writes the weight, 0.25, as Some(0.25), followed by the closing braces of both records.
        fmt::format_to(it, "], weight: Some({}) }} }}", *STAGE.options.weight);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_DebugBaselineFmt);

// 200 copies of one sentence that includes escaped non-ASCII bytes, so both lossy conversion and
// lower-casing work on more than ASCII.
const std::string TEXT = [] {
    std::string s;
    for (int i = 0; i < 200; ++i)
        s += "SELECT name, \xC3\xA9t\xC3\xA9 FROM Sales WHERE id = 42; ";
    return s;
}();

void BM_FromUtf8LossyValid(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(common::from_utf8_lossy(TEXT));
    // Bytes processed are the iterations times the text length, so the results are reported as
    // throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TEXT.size()));
}
BENCHMARK(BM_FromUtf8LossyValid);

// Baseline: copying the text without looking at it.
void BM_StringCopyBaseline(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(std::string(TEXT));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TEXT.size()));
}
BENCHMARK(BM_StringCopyBaseline);

void BM_ToLowercase(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(common::to_lowercase(TEXT));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TEXT.size()));
}
BENCHMARK(BM_ToLowercase);

// Baseline: ASCII-only lower-casing byte by byte.
void BM_AsciiLowercaseBaseline(benchmark::State& state) {
    for (auto _ : state) {
        std::string s = TEXT;
        // The char is cast to unsigned char before tolower, since passing a negative char is
        // undefined; non-ASCII bytes stay as tolower leaves them in the C locale.
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TEXT.size()));
}
BENCHMARK(BM_AsciiLowercaseBaseline);

// Gives n distinct keys, field_0 to field_{n-1}.
std::vector<std::string> keys(std::size_t n) {
    std::vector<std::string> k;
    for (std::size_t i = 0; i < n; ++i)
        k.push_back("field_" + std::to_string(i));
    return k;
}

void BM_IndexMapFind(benchmark::State& state) {
    const auto k = keys(static_cast<std::size_t>(state.range(0)));
    common::IndexMap<std::string, int> map;
    for (std::size_t i = 0; i < k.size(); ++i)
        map.insert(k[i], static_cast<int>(i));
    std::size_t i = 0;
    // Cycling the index through every key in turn means each lookup finds its key; with 4 keys the
    // order is 0, 1, 2, 3, 0, and so on.
    for (auto _ : state)
        benchmark::DoNotOptimize(map.get(k[i++ % k.size()]));
}
// The maps are measured at 4, 64 and 4096 entries.
BENCHMARK(BM_IndexMapFind)->Arg(4)->Arg(64)->Arg(4096);

// Baseline: the standard hash map, which keeps no order.
void BM_UnorderedMapFindBaseline(benchmark::State& state) {
    // The same keys and the same lookup order as BM_IndexMapFind, so the two compare directly.
    const auto k = keys(static_cast<std::size_t>(state.range(0)));
    std::unordered_map<std::string, int> map;
    for (std::size_t i = 0; i < k.size(); ++i)
        map.emplace(k[i], static_cast<int>(i));
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(map.find(k[i++ % k.size()]));
}
BENCHMARK(BM_UnorderedMapFindBaseline)->Arg(4)->Arg(64)->Arg(4096);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
