#include "quarvel/run.hpp"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/async/runtime.hpp"
#include "common/error.hpp"
#include "common/large_buffer.hpp"
#include "quarvel/cli/cli.hpp"
#include "quarvel/cluster/cluster.hpp"
#include "quarvel/report/csv.hpp"
#include "quarvel/report/html.hpp"
#include "quarvel/report/log_parser.hpp"
#include "quarvel/report/schema.hpp"
#include "quarvel/report/utils.hpp"

namespace vantusql_transition_tool {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOG_PAGE_NAME = "Cirro_SQL_Zazozured";

std::string run_date() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, "%m-%d-%Y_%H%M", &local);
    return text;
}

// Creates a report folder with its parents. The allowed-root check comes first, so that nothing
// is created outside the directory the tool was started from.
common::Fallible<void> create_folder(const fs::path& folder, std::string_view failure) {
    QV_TRY(report::utils::validate_planned_directory(folder));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return common::err(common::Error(std::string(failure), common::Error::from_os(ec)));
    return {};
}

// A run that ended well gives the lines it leaves on standard error after the reports: what it
// could not examine, or that it examined nothing.
using RunResult = common::Result<std::vector<std::string>, SchemaFailure>;

// The line for logs that held no statement to analyse.
std::optional<std::string> empty_logs_line(const report::log_parser::LogParseResult& log) {
    const auto holds = [](const auto& list) { return list && !list->empty(); };
    if (holds(log.valid_queries) || holds(log.invalid_queries) || holds(log.unsupported_queries))
        return std::nullopt;
    return fmt::format("no Xelbridge statements were found in the {} file{} read", log.files_read,
                       log.files_read == 1 ? "" : "s");
}

common::Fallible<void> write_log_page(
    const cli::Cli& cli, const fs::path& folder,
    const std::optional<report::log_parser::LogParseResult>& log) {
    return report::html::generate_html(folder, log ? &*log : nullptr, nullptr, !cli.quiet,
                                       LOG_PAGE_NAME, report::html::REPORT_TITLE);
}

// The run before the cluster half: the output folder and the log half.
common::Fallible<fs::path> run_logs(const cli::Cli& cli,
                                    std::optional<report::log_parser::LogParseResult>& log) {
    fs::path output;
    if (cli.output) {
        output = *cli.output;
    } else {
        std::error_code ec;
        output = fs::current_path(ec);
        if (ec) {
            return common::err(
                common::Error("Failed to get current directory. Do you have permissions?",
                              common::Error::from_os(ec)));
        }
    }
    QV_TRY(create_folder(output, "Failed to create output directory"));

    if (cli.input) {
        const fs::path folder = output / "log_analysis";
        QV_TRY(create_folder(folder, "Failed to create log analysis directory"));
        log = QV_TRY(report::log_parser::handle_logs(cli.input, cli.quiet));
        // Without a cluster half the page is written later, beside the archive.
        if (cli.uri)
            QV_TRY(write_log_page(cli, folder, log));
    }
    if (cli.uri) {
        QV_TRY(create_folder(output / "schema_analysis",
                             "Failed to create schema analysis directory"));
    }
    return output;
}

common::Fallible<void> write_archive_and_index(
    const cli::Cli& cli, const fs::path& output, const std::string& date,
    const std::optional<report::log_parser::LogParseResult>& log,
    const std::optional<report::schema::SchemaAnalysis>& schema) {
    QV_TRY(report::csv::generate_csv(output, date, log ? &*log : nullptr,
                                     schema ? &*schema : nullptr, !cli.quiet));
    return report::html::generate_index_html(output);
}

// The reports of a run without a cluster half: the log page, the archive and the index, in that
// order as far as anyone can see. The page is written (and flushed to disk) while the archive is
// made, as both only read the log result; the archive's progress lines wait for the page, and
// the archive is written only once the page is, so a failing page leaves the same traces as when
// nothing ran beside it.
common::Fallible<void> write_log_reports(
    const cli::Cli& cli, const fs::path& output, const std::string& date,
    const std::optional<report::log_parser::LogParseResult>& log) {
    std::optional<common::async::JoinHandle<common::Fallible<void>>> page;
    if (cli.input) {
        auto runtime = common::async::RuntimeHandle::try_current();
        const auto write_page = [&] {
            common::use_large_pages_for_thread_heap();
            return write_log_page(cli, output / "log_analysis", log);
        };
        if (runtime)
            page = runtime->spawn_blocking(write_page);
        else
            QV_TRY(write_page());
    }
    std::vector<std::string> progress;
    auto archive = report::csv::build_archive(output, date, log ? &*log : nullptr, nullptr,
                                              [&](std::string line) {
                                                  if (!cli.quiet)
                                                      progress.push_back(std::move(line));
                                              });
    // The archive goes to disk under its temporary name while the page is written; it takes its
    // name only once the page has its own.
    std::optional<common::Fallible<report::utils::AtomicFile>> staged;
    if (archive.ok())
        staged.emplace(report::csv::stage_archive(*archive));
    if (page) {
        auto written = page->join_blocking();
        if (!written.ok())
            return common::err(common::Error(written.error().to_string()));
        QV_TRY(std::move(written).value());
    }
    for (const std::string& line : progress)
        std::cout << line << '\n';
    QV_TRY(std::move(archive));
    report::utils::AtomicFile archive_file = QV_TRY(std::move(*staged));
    QV_TRY(archive_file.commit());
    return report::html::generate_index_html(output);
}

// The log result lives until the process ends, which main.cpp ends without destructors once the
// reports are written: a large result takes longer to free piece by piece than the whole rest of
// the run's end.
std::optional<report::log_parser::LogParseResult>& kept_log_result() {
    static std::optional<report::log_parser::LogParseResult> result;
    return result;
}

// The run once the command line is parsed; failures end it.
boost::asio::awaitable<RunResult> run(const cli::Cli& cli, const std::string& date,
                                      Cluster& cluster) {
    std::optional<report::log_parser::LogParseResult>& log = kept_log_result();
    // The log half's threads build its result in large pages; the cluster half's heaps grow as
    // usual.
    std::optional<common::LargeHeapSteps> large_steps;
    if (cli.input)
        large_steps.emplace();
    // The log half reads files and waits for the work it spreads over the cores: it runs on the
    // blocking pool, not on a worker of the runtime.
    auto runtime = common::async::RuntimeHandle::try_current();
    auto joined = co_await runtime
                      ->spawn_blocking([&] {
                          common::use_large_pages_for_thread_heap();
                          return run_logs(cli, log);
                      })
                      .join();
    if (!joined.ok())
        co_return common::err(SchemaFailure(common::Error(joined.error().to_string())));
    auto output = std::move(joined).value();
    if (!output.ok())
        co_return common::err(SchemaFailure(std::move(output).error()));
    std::vector<std::string> closing;
    if (log) {
        if (auto line = empty_logs_line(*log))
            closing.push_back(std::move(*line));
    }
    if (!cli.uri) {
        auto reports = co_await runtime
                           ->spawn_blocking([&] {
                               common::use_large_pages_for_thread_heap();
                               return write_log_reports(cli, *output, date, log);
                           })
                           .join();
        if (!reports.ok())
            co_return common::err(SchemaFailure(common::Error(reports.error().to_string())));
        if (!reports->ok())
            co_return common::err(SchemaFailure(std::move(*reports).error()));
        co_return closing;
    }

    large_steps.reset();
    SchemaArguments arguments;
    arguments.include = cli.include.value_or(std::vector<std::string>());
    arguments.exclude = cli.exclude.value_or(std::vector<std::string>());
    arguments.schema_folder = *output / "schema_analysis";
    arguments.title = std::string(report::html::REPORT_TITLE);
    arguments.uri = cli.uri;
    arguments.username = cli.username;
    arguments.quiet = cli.quiet;
    arguments.resolver = cli.resolver;
    auto cluster_report = co_await handle_schema(std::move(arguments), cluster);
    if (!cluster_report.ok())
        co_return common::err(std::move(cluster_report).error());
    std::optional<report::schema::SchemaAnalysis> schema;
    if (*cluster_report) {
        schema = std::move((*cluster_report)->analysis);
        if ((*cluster_report)->closing_line)
            closing.push_back(std::move(*(*cluster_report)->closing_line));
    }

    // Making and writing the archive and the index is blocking work, and it waits for the jobs it
    // spreads over the workers: it runs on the blocking pool.
    auto written = co_await runtime
                       ->spawn_blocking(
                           [&] { return write_archive_and_index(cli, *output, date, log, schema); })
                       .join();
    if (!written.ok())
        co_return common::err(SchemaFailure(common::Error(written.error().to_string())));
    if (!written->ok())
        co_return common::err(SchemaFailure(std::move(*written).error()));
    co_return closing;
}

boost::asio::awaitable<int> run_process(std::vector<std::string> args, Cluster& cluster) {
    const std::string date = run_date();
    auto parsed = cli::parse(args);
    if (auto* exit = std::get_if<cli::Exit>(&parsed)) {
        (exit->to_stderr ? std::cerr : std::cout) << exit->text << std::flush;
        co_return exit->status;
    }
    const cli::Cli& cli = std::get<cli::Cli>(parsed);
    if (!cli.input && !cli.uri) {
        std::cerr << "No input logs or URI provided for analysis, exiting...\n";
        co_return 1;
    }
    auto result = co_await run(cli, date, cluster);
    std::cout << std::flush;
    if (!result.ok()) {
        if (auto* end = std::get_if<ProcessEnd>(&result.error())) {
            std::cerr << end->line << '\n';
        } else {
            std::cerr << "Error: " << std::get<common::Error>(result.error()).report() << '\n';
        }
        co_return 1;
    }
    // Said also under --quiet: the status stays 0, so this is all that tells of it.
    for (const std::string& line : *result)
        std::cerr << line << '\n';
    co_return 0;
}

}  // namespace

int main(std::span<const std::string> args) {
    auto cluster = driver_cluster();
    return main(args, *cluster);
}

int main(std::span<const std::string> args, Cluster& cluster) {
    auto runtime = common::async::Runtime::create();
    if (!runtime) {
        std::cerr << "Failed building the Runtime\n";
        return 1;
    }
    auto status =
        runtime->block_on(run_process(std::vector<std::string>(args.begin(), args.end()), cluster));
    if (!status) {
        // Only running out of memory can end the task this way; the components return failures.
        std::cout << std::flush;
        std::cerr << "Error: " << status.error().to_string() << '\n';
        return 1;
    }
    return *status;
}

}  // namespace vantusql_transition_tool
