#include "quarvel/run.hpp"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <variant>

#include "common/async/runtime.hpp"
#include "common/error.hpp"
#include "quarvel/cli/cli.hpp"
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

// The cluster half arrives with the driver; until then a connection string is refused plainly
// (an empty one asks for nothing).
common::Fallible<std::optional<report::schema::SchemaAnalysis>> handle_schema(
    const std::optional<std::string>& uri) {
    if (!uri || uri->empty())
        return std::optional<report::schema::SchemaAnalysis>();
    return common::err(
        common::Error("the cluster analysis (--uri) is not available in this build"));
}

// The run once the command line is parsed; failures end it with their error.
common::Fallible<void> run(const cli::Cli& cli, const std::string& date) {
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

    std::optional<report::log_parser::LogParseResult> log;
    if (cli.input) {
        const fs::path folder = output / "log_analysis";
        QV_TRY(create_folder(folder, "Failed to create log analysis directory"));
        log = QV_TRY(report::log_parser::handle_logs(cli.input, cli.quiet));
        QV_TRY(report::html::generate_html(folder, log ? &*log : nullptr, nullptr, !cli.quiet,
                                           LOG_PAGE_NAME, report::html::REPORT_TITLE));
    }

    std::optional<report::schema::SchemaAnalysis> schema;
    if (cli.uri) {
        QV_TRY(create_folder(output / "schema_analysis",
                             "Failed to create schema analysis directory"));
        schema = QV_TRY(handle_schema(cli.uri));
    }

    QV_TRY(report::csv::generate_csv(output, date, log ? &*log : nullptr,
                                     schema ? &*schema : nullptr, !cli.quiet));
    return report::html::generate_index_html(output);
}

int run_process(std::span<const std::string> args) {
    const std::string date = run_date();
    auto parsed = cli::parse(args);
    if (auto* exit = std::get_if<cli::Exit>(&parsed)) {
        (exit->to_stderr ? std::cerr : std::cout) << exit->text << std::flush;
        return exit->status;
    }
    const cli::Cli& cli = std::get<cli::Cli>(parsed);
    if (!cli.input && !cli.uri) {
        std::cerr << "No input logs or URI provided for analysis, exiting...\n";
        return 1;
    }
    auto result = run(cli, date);
    std::cout << std::flush;
    if (!result) {
        std::cerr << "Error: " << result.error().report() << '\n';
        return 1;
    }
    return 0;
}

boost::asio::awaitable<int> run_task(std::vector<std::string> args) {
    co_return run_process(args);
}

}  // namespace

int main(std::span<const std::string> args) {
    auto runtime = common::async::Runtime::create();
    if (!runtime) {
        std::cerr << "Failed building the Runtime\n";
        return 1;
    }
    auto status = runtime->block_on(run_task(std::vector<std::string>(args.begin(), args.end())));
    if (!status) {
        // Only running out of memory can end the task this way; the components return failures.
        std::cout << std::flush;
        std::cerr << "Error: " << status.error().to_string() << '\n';
        return 1;
    }
    return *status;
}

}  // namespace vantusql_transition_tool
