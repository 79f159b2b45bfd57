// The log half of the tool, `quarvel -i x.log --quiet -o report`, run as a user runs it, against
// `grep -c EVALUATOR` over the same file in the same repetition: the tool's time as a multiple of
// grep's (x_grep), its wall time and its peak resident memory (peak_MiB).
//
// Inputs, generated at run time into a temporary folder that is removed at exit:
//   realistic: 35% evaluator lines, 3% authentication lines, most statements drawn Zipf-like from
//     about 5,000 texts and 5% distinct (10 MB and 300 MB);
//   complex: the realistic log with statements twice as long, over several lines, with joins,
//     nested paths and aliases, 5.5% distinct among 45% evaluator lines (300 MB and 1 GB);
//   uniform: the older, friendly log, 1% evaluator lines over 4,000 texts (137 MB and 1.1 GB).
// With QUARVEL_BENCH_REFERENCE naming another build of the tool, that build runs on the same
// inputs in the same run (Reference/...), for before and after figures.
//
// `quarvel_bench --write-log realistic|complex|uniform BYTES PATH` writes one input and exits (used
// by bench/check_identical_reports).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench/child_process.hpp"
#include "bench/xelbridge_log.hpp"


namespace {
namespace fs = std::filesystem;

constexpr std::int64_t MB = 1'000'000;

fs::path& data_dir() {
    static fs::path dir;
    return dir;
}

struct Measured {
    double seconds = 0;
    double peak_rss_mib = 0;
};

// Runs a program with its output in a file; its wall time and peak resident memory. (GNU grep
// stops at the first match when its output is /dev/null, so that would measure nothing.)
Measured run(std::vector<std::string> args) {
    const std::string program = args[0];
    const bench_process::ChildRun child = bench_process::run(std::move(args), data_dir());
    if (child.exit_status < 0 || (child.exit_status != 0 && program != "grep"))
        throw std::runtime_error(program + " failed");
    return {child.wall_seconds, child.peak_rss_mib};
}

// The input of a case, written on first use.
fs::path log_of(std::string_view kind, std::int64_t bytes) {
    const fs::path path = data_dir() / fmt::format("{}_{}MB.log", kind, bytes / MB);
    if (!fs::exists(path))
        bench_logs::write_log(kind, path, static_cast<std::uint64_t>(bytes));
    return path;
}

Measured grep(const fs::path& log) {
    return run({"grep", "-c", "EVALUATOR", log.string()});
}

Measured tool(const std::string& binary, const fs::path& log) {
    return run({binary, "-i", log.string(), "--quiet", "-o", "report"});
}

// One repetition: grep, then the tool, on a warm page cache.
void log_scan(benchmark::State& state, std::string_view kind, const std::string& binary) {
    const fs::path log = log_of(kind, state.range(0));
    grep(log);
    double grep_seconds = 0;
    Measured total;
    for (auto _ : state) {
        grep_seconds += grep(log).seconds;
        const Measured m = tool(binary, log);
        state.SetIterationTime(m.seconds);
        total.seconds += m.seconds;
        total.peak_rss_mib = std::max(total.peak_rss_mib, m.peak_rss_mib);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["x_grep"] = total.seconds / grep_seconds;
    state.counters["seconds"] = total.seconds / iterations;
    state.counters["grep_seconds"] = grep_seconds / iterations;
    state.counters["peak_MiB"] = total.peak_rss_mib;
    state.counters["file_MB"] = static_cast<double>(fs::file_size(log)) / 1e6;
}

double min_of(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}
double max_of(const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end());
}

void register_cases(const std::string& prefix, const std::string& binary) {
    struct Case {
        std::string_view kind;
        std::int64_t bytes;
        int repetitions;
    };
    for (const Case& c : {Case{"realistic", 10 * MB, 9}, Case{"realistic", 300 * MB, 5},
                          Case{"complex", 300 * MB, 5}, Case{"complex", 1000 * MB, 3},
                          Case{"uniform", 137 * MB, 3}, Case{"uniform", 1100 * MB, 3}}) {
        const std::string kind(c.kind);
        const std::string name = fmt::format("{}/{}", prefix, kind);
        benchmark::RegisterBenchmark(
            name.c_str(),
            [kind, binary](benchmark::State& state) { log_scan(state, kind, binary); })
            ->Arg(c.bytes)
            ->Iterations(1)
            ->Repetitions(c.repetitions)
            ->ComputeStatistics("min", min_of)
            ->ComputeStatistics("max", max_of)
            ->ReportAggregatesOnly(true)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "--write-log") {
        if (argc != 5 || !bench_logs::write_log(argv[2], argv[4], std::stoull(argv[3]))) {
            std::cerr
                << "usage: quarvel_bench --write-log realistic|complex|uniform BYTES PATH\n";
            return 2;
        }
        return 0;
    }
    // Before the temporary folder is made: --help ends the program here.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    std::string pattern = (fs::temp_directory_path() / "quarvel_bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::cerr << "cannot create a temporary folder\n";
        return 1;
    }
    data_dir() = pattern;
    register_cases("Quarvel", QUARVEL_BINARY);
    if (const char* reference = std::getenv("QUARVEL_BENCH_REFERENCE"))
        register_cases("Reference", reference);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(data_dir(), ignored);
    return 0;
}
