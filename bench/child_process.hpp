#pragma once
// Runs a program as a user would, for the benchmarks that measure whole processes.

#include <filesystem>
#include <string>
#include <vector>

namespace bench_process {

struct ChildRun {
    int exit_status = -1;  // -1 when the child did not exit normally
    double wall_seconds = 0;
    double cpu_seconds = 0;  // user + system
    double peak_rss_mib = 0;
};

// Starts `args` (looked up on PATH) in `cwd` with its standard output in `cwd`/stdout.txt and,
// when `own_stderr`, its standard input from /dev/null and its standard error in
// `cwd`/stderr.txt; waits for it. Throws std::runtime_error when it cannot be started or waited
// for.
ChildRun run(std::vector<std::string> args, const std::filesystem::path& cwd,
             bool own_stderr = false);

}  // namespace bench_process
