// The log scan of the tool, `quarvel -i big.log --quiet`, on a generated Xelbridge log of more
// than 1 GB, against `grep -c EVALUATOR` over the same file in the same run. Reported per
// program: MB/s, peak resident memory, and for the tool its time as a multiple of grep's.
//
// The logs are generated once into quarvel_bench_data/ beside this program (the build tree) and
// reused by later runs. A log one eighth the size shows that memory does not follow file size.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {
namespace fs = std::filesystem;

constexpr std::uint64_t BIG_LOG_BYTES = 1'100'000'000;

fs::path data_dir() {
    return fs::read_symlink("/proc/self/exe").parent_path() / "quarvel_bench_data";
}

// Xelbridge-like lines: about one in a hundred is an evaluator line; its statements come from
// a few thousand distinct texts, some of which do not parse.
void generate_log(const fs::path& path, std::uint64_t bytes) {
    if (fs::exists(path) && fs::file_size(path) >= bytes)
        return;
    fs::create_directories(path.parent_path());
    const fs::path partial = path.string() + ".partial";
    std::FILE* out = std::fopen(partial.c_str(), "wb");
    if (out == nullptr)
        throw std::runtime_error("cannot write " + partial.string());
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    std::string buffer;
    std::uint64_t written = 0;
    std::uint64_t line = 0;
    while (written < bytes) {
        buffer.clear();
        for (int i = 0; i < 20000; ++i, ++line) {
            const std::uint64_t r = next();
            const unsigned conn = static_cast<unsigned>(r % 5000);
            const std::uint64_t second = line / 200;
            fmt::format_to(std::back_inserter(buffer),
                           "2024-05-{:02}T{:02}:{:02}:{:02}.{:03}+0000 ", 6 + second / 86400 % 20,
                           second / 3600 % 24, second / 60 % 60, second % 60, line % 1000);
            switch ((r >> 32) % 100) {
                case 0: {
                    // A statement keeps its connection, so both logs hold the same distinct
                    // statements and users: the memory of the larger may not exceed the smaller's.
                    const unsigned n = static_cast<unsigned>(r >> 40) % 4000;
                    const unsigned statement_conn = n * 7 % 5000;
                    if (n % 25 == 0) {
                        fmt::format_to(
                            std::back_inserter(buffer),
                            "D EVALUATOR  [conn{}] parsing \"SELECT * FROM orders_{} bar baz\"\n",
                            statement_conn, n);
                    } else {
                        fmt::format_to(
                            std::back_inserter(buffer),
                            "D EVALUATOR  [conn{}] parsing \"SELECT o.customer.name, "
                            "o.total\\nFROM sales.orders_{} AS o\\nWHERE o.total > {};\"\n",
                            statement_conn, n % 300, n);
                    }
                    break;
                }
                case 1:
                    fmt::format_to(std::back_inserter(buffer),
                                   "I NETWORK    [conn{}] configuring client authentication for "
                                   "principal user{}@EXAMPLE.COM\n",
                                   conn, conn % 97);
                    break;
                default:
                    fmt::format_to(
                        std::back_inserter(buffer),
                        "I NETWORK    [conn{}] end connection 10.0.{}.{}:{} ({} connections "
                        "now open) after handshake and query planning step\n",
                        conn, r % 256, r >> 8 & 255, 40000 + r % 20000, r % 400);
            }
        }
        std::fwrite(buffer.data(), 1, buffer.size(), out);
        written += buffer.size();
    }
    if (std::fclose(out) != 0)
        throw std::runtime_error("cannot write " + partial.string());
    fs::rename(partial, path);
}

struct Measured {
    double seconds = 0;
    double peak_rss_mib = 0;
};

// Runs a program with its output in a file; its wall time and peak resident memory. (GNU grep
// stops at the first match when its output is /dev/null, so that would measure nothing.)
Measured run(std::vector<std::string> args, const fs::path& cwd) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + args[0]);
    }
    int status = 0;
    rusage usage{};
    pid_t waited = -1;
    do {
        waited = wait4(pid, &status, 0, &usage);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid)
        throw std::runtime_error("cannot wait for " + args[0]);
    const auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && args[0] != "grep")) {
        throw std::runtime_error(args[0] + " failed");
    }
    return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss / 1024.0};
}

Measured grep(const fs::path& log) {
    return run({"grep", "-c", "EVALUATOR", log.string()}, data_dir());
}

Measured quarvel(const fs::path& log) {
    return run({QUARVEL_BINARY, "-i", log.string(), "--quiet", "-o", "report"}, data_dir());
}

fs::path log_of(std::uint64_t bytes) {
    const fs::path path = data_dir() / fmt::format("xelbridge_{}MB.log", bytes / 1'000'000);
    generate_log(path, bytes);
    return path;
}

void report(benchmark::State& state, const fs::path& log, const Measured& total, double peak) {
    const double bytes =
        static_cast<double>(fs::file_size(log)) * static_cast<double>(state.iterations());
    state.counters["MB/s"] = bytes / 1e6 / total.seconds;
    state.counters["peak_MiB"] = peak;
    state.counters["file_MB"] = static_cast<double>(fs::file_size(log)) / 1e6;
}

void BM_GrepCountEvaluator(benchmark::State& state) {
    const fs::path log = log_of(static_cast<std::uint64_t>(state.range(0)));
    grep(log);  // warm the page cache
    Measured total;
    for (auto _ : state) {
        Measured m = grep(log);
        state.SetIterationTime(m.seconds);
        total.seconds += m.seconds;
        total.peak_rss_mib = std::max(total.peak_rss_mib, m.peak_rss_mib);
    }
    report(state, log, total, total.peak_rss_mib);
}

void BM_QuarvelLogScan(benchmark::State& state) {
    const fs::path log = log_of(static_cast<std::uint64_t>(state.range(0)));
    grep(log);
    Measured total;
    double grep_seconds = 0;
    for (auto _ : state) {
        grep_seconds += grep(log).seconds;  // the baseline, in the same iteration
        Measured m = quarvel(log);
        state.SetIterationTime(m.seconds);
        total.seconds += m.seconds;
        total.peak_rss_mib = std::max(total.peak_rss_mib, m.peak_rss_mib);
    }
    report(state, log, total, total.peak_rss_mib);
    state.counters["x_grep_time"] = total.seconds / grep_seconds;
}

BENCHMARK(BM_GrepCountEvaluator)
    ->Arg(BIG_LOG_BYTES)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_QuarvelLogScan)
    ->Arg(BIG_LOG_BYTES / 8)
    ->Arg(BIG_LOG_BYTES)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
