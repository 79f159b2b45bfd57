// The cluster half of the tool as a user runs it, `quarvel --uri <uri> --quiet -o report`, against
// the loopback test server holding many namespaces. Measured per run of the tool: its CPU time
// (user + system) and its peak resident memory, each against a baseline run in the same iteration:
//
//   BM_OneDatabase800     800 small collections in one database, against the same 800 spread
//                         over 16 databases: x_spread_cpu (1 = no cost for sharing a database).
//   BM_Growth/N           N small collections in one database, against 1,000: CPU per collection
//                         as a multiple of the baseline's (1 = linear growth).
//   BM_WaitingNamespaces  100,000 empty collections in one database, against 20,000: peak memory
//                         per further collection, in KiB.
//
// Each counter is given as min, median and max over the iterations. The test server is Python:
// wall time is mostly its own, which is why the tool's CPU time is compared. Fixtures are
// generated once into cluster_bench_data/ beside this program. QUARVEL_BENCH_BINARY names another
// build of the tool to measure on the same inputs (for a before-and-after comparison).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/child_process.hpp"
#include "testing/test_server.hpp"


namespace {
namespace fs = std::filesystem;

fs::path data_dir() {
    return fs::read_symlink("/proc/self/exe").parent_path() / "cluster_bench_data";
}

std::string tool_binary() {
    const char* other = std::getenv("QUARVEL_BENCH_BINARY");
    return other != nullptr && *other != '\0' ? std::string(other) : std::string(QUARVEL_BINARY);
}

// A small collection as users have them: a few documents with a nested document, arrays of
// scalars, of documents and of arrays, a field of two types, and one field that differs from
// collection to collection.
void write_small_collection(std::string& out, std::size_t index) {
    fmt::format_to(std::back_inserter(out), "\"c{:05}\": {{\"documents\": [", index);
    for (int d = 0; d < 5; ++d) {
        if (d != 0)
            out += ", ";
        fmt::format_to(std::back_inserter(out),
                       "{{\"_id\": {}, \"name\": \"n{}\", \"qty\": {}, \"address\": {{\"city\": "
                       "\"c{}\", \"zip\": {}}}, \"tags\": [\"a\", \"b\"], \"lines\": [{{\"sku\": "
                       "\"s{}\", \"n\": {}}}], \"grid\": [[{}, {}]], \"f{}\": {}}}",
                       d + 1, d, d % 2 == 0 ? fmt::format("{}", d) : fmt::format("\"{}\"", d), d,
                       index, d, d, d, index, index % 7, d);
    }
    out += "]}";
}

const char* const USERS =
    "\"users\": [{\"user\": \"bench\", \"db\": \"admin\", \"password\": \"bench\", "
    "\"mechanisms\": [\"SCRAM-SHA-256\"], \"roles\": [{\"role\": \"readAnyDatabase\", \"db\": "
    "\"admin\"}]}]";

// `collections` small (or empty) collections over `databases` databases, numbered across them.
fs::path fixture(std::size_t collections, std::size_t databases, bool empty) {
    const fs::path path = data_dir() / fmt::format("{}_{}_in_{}.json", empty ? "empty" : "small",
                                                   collections, databases);
    if (fs::exists(path))
        return path;
    fs::create_directories(path.parent_path());
    std::string out = fmt::format("{{{}, \"databases\": {{", USERS);
    const std::size_t per_database = collections / databases;
    for (std::size_t db = 0; db < databases; ++db) {
        fmt::format_to(std::back_inserter(out), "{}\"db{:02}\": {{\"collections\": {{",
                       db == 0 ? "" : ", ", db);
        for (std::size_t i = 0; i < per_database; ++i) {
            const std::size_t index = db * per_database + i;
            if (i != 0)
                out += ", ";
            if (empty) {
                fmt::format_to(std::back_inserter(out), "\"e{:06}\": {{}}", index);
            } else {
                write_small_collection(out, index);
            }
        }
        out += "}}";
    }
    out += "}}\n";
    const fs::path partial = path.string() + ".partial";
    std::FILE* file = std::fopen(partial.c_str(), "wb");
    if (file == nullptr || std::fwrite(out.data(), 1, out.size(), file) != out.size() ||
        std::fclose(file) != 0)
        throw std::runtime_error("cannot write " + partial.string());
    fs::rename(partial, path);
    return path;
}

struct Measured {
    double cpu_seconds = 0;
    double peak_rss_kib = 0;
};

// Runs the tool against the server of `fixture_path` in a fresh folder; its CPU time and peak
// resident memory.
Measured run_tool(const fs::path& fixture_path) {
    testing::TestServerOptions options;
    options.fixture = fixture_path.string();
    testing::TestServer server = testing::TestServer::start(options);
    const fs::path cwd = data_dir() / "run";
    fs::remove_all(cwd);
    fs::create_directories(cwd);
    std::vector<std::string> args = {tool_binary(), "--uri", server.uri("bench:bench"),
                                     "--quiet",     "-o",    "report"};
    const bench_process::ChildRun child = bench_process::run(std::move(args), cwd, true);
    if (child.exit_status != 0)
        throw std::runtime_error("the tool failed; see " + (cwd / "stderr.txt").string());
    return {child.cpu_seconds, child.peak_rss_mib * 1024.0};
}

// min, median and max of one figure over the iterations, as counters.
void report(benchmark::State& state, const std::string& name, std::vector<double> values) {
    if (values.empty())
        return;
    std::sort(values.begin(), values.end());
    state.counters[name + "_min"] = values.front();
    state.counters[name + "_median"] = values[values.size() / 2];
    state.counters[name + "_max"] = values.back();
}

// Runs the measured case and its baseline in every iteration; the figure of each iteration is
// `figure(measured, baseline)`.
template <class Figure>
void compare(benchmark::State& state, const fs::path& measured, const fs::path& baseline,
             const std::string& name, Figure figure) {
    std::vector<double> figures, cpu, peak;
    for (auto _ : state) {
        try {
            const Measured base = run_tool(baseline);
            const Measured m = run_tool(measured);
            state.SetIterationTime(m.cpu_seconds);
            figures.push_back(figure(m, base));
            cpu.push_back(m.cpu_seconds);
            peak.push_back(m.peak_rss_kib / 1024.0);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    report(state, name, figures);
    report(state, "cpu_s", cpu);
    report(state, "peak_MiB", peak);
}

void BM_OneDatabase800(benchmark::State& state) {
    compare(state, fixture(800, 1, false), fixture(800, 16, false), "x_spread_cpu",
            [](const Measured& one, const Measured& spread) {
                return one.cpu_seconds / spread.cpu_seconds;
            });
}

void BM_Growth(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    compare(state, fixture(n, 1, false), fixture(1000, 1, false), "x_cpu_per_collection",
            [n](const Measured& big, const Measured& base) {
                return (big.cpu_seconds / static_cast<double>(n)) / (base.cpu_seconds / 1000.0);
            });
}

void BM_WaitingNamespaces(benchmark::State& state) {
    compare(state, fixture(100'000, 1, true), fixture(20'000, 1, true), "KiB_per_namespace",
            [](const Measured& many, const Measured& fewer) {
                return (many.peak_rss_kib - fewer.peak_rss_kib) / 80'000.0;
            });
}

BENCHMARK(BM_OneDatabase800)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_Growth)
    ->Arg(3000)
    ->Arg(10'000)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(3);
BENCHMARK(BM_WaitingNamespaces)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
