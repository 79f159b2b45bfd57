// Drives the built tool over the fixture logs and checks what a user sees: exit statuses, the
// terminal lines, the files of the report folder and the CSV entries of the archive.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <regex>

#include "quarvel/cli/cli.hpp"
#include "quarvel/tests/program.hpp"
#include "quarvel/tests/sandbox.hpp"
#include "quarvel/tests/zip_reader.hpp"

namespace {
namespace fs = std::filesystem;
using quarvel_test::archive_date;
using quarvel_test::contains;
using quarvel_test::files_below;
using quarvel_test::Outcome;
using quarvel_test::read_text;
using quarvel_test::run_program;
using quarvel_test::sandbox;

// Folder of fixture logs, fixed at build time.
const fs::path DATA = QUARVEL_TEST_DATA;

// Runs the built tool and returns its exit status, stdout and stderr.
Outcome quarvel(const std::vector<std::string>& args) {
    return run_program(QUARVEL_BINARY, args);
}

// unzip -t accepts the archive (an archive without entries draws only its "empty" warning).
void expect_unzip_accepts(const fs::path& archive, bool empty) {
    // If "unzip -v" fails, the rest of this check is skipped.
    if (run_program("unzip", {"-v"}).status != 0)
        GTEST_SKIP() << "unzip is not installed";
    const Outcome tested = run_program("unzip", {"-t", archive.string()});
    // An archive with no entries makes "unzip -t" exit with status 1 and print its empty warning;
    // any other archive must pass with status 0.
    if (empty) {
        EXPECT_EQ(tested.status, 1) << tested.out << tested.err;
        EXPECT_TRUE(contains(tested.out + tested.err, "zipfile is empty"))
            << tested.out << tested.err;
    } else {
        EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
        EXPECT_TRUE(contains(tested.out, "No errors detected")) << tested.out;
    }
}

// Usage errors exit 2 with the short help or an error on stderr, help and version requests exit 0
// on stdout, and a run with nothing to analyse exits 1.
TEST(EndToEnd, CommandLineExits) {
    // The expected help is built from the binary's file name; false asks for the short form, and
    // true at the "--help" check asks for the long one.
    const std::string short_help = vantusql_transition_tool::cli::help_text(
        fs::path(QUARVEL_BINARY).filename().string(), false);
    Outcome none = quarvel({});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, short_help);

    Outcome help = quarvel({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, short_help);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(quarvel({"--help"}).out, vantusql_transition_tool::cli::help_text(
                                           fs::path(QUARVEL_BINARY).filename().string(), true));

    Outcome version = quarvel({"-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quarvel 1.1.3\n");

    // An unknown resolver value is refused while the arguments are parsed, before the input path
    // is looked at.
    Outcome bad = quarvel({"--resolver", "Google", "-i", "x"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_TRUE(bad.err.starts_with("error: invalid value 'Google' for '--resolver <RESOLVER>'\n"))
        << bad.err;

    // With no input and no URI the run fails before anything is written, so the output folder must
    // not exist afterwards.
    Outcome no_input = quarvel({"--quiet", "-o", "never-created"});
    EXPECT_EQ(no_input.status, 1);
    EXPECT_EQ(no_input.out, "");
    EXPECT_EQ(no_input.err, "No input logs or URI provided for analysis, exiting...\n");
    EXPECT_FALSE(fs::exists("never-created"));
}

TEST(EndToEnd, OneLogFile) {
    Outcome run = quarvel({"-i", (DATA / "single.log").string(), "-o", "single"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Progress lines come in this order: the page, the three CSV tables, then the archive in the
    // output folder.
    EXPECT_EQ(run.out,
              "Writing HTML report to single/log_analysis\n"
              "Writing Complex Types CSV report\n"
              "Writing Collections CSV report\n"
              "Writing Queries CSV report\n"
              "Writing CSV report to single\n");
    // The stamp that names the archive and each CSV entry in it.
    const std::string date = archive_date("single");
    const std::string archive = "Cirro_SQL_Zazozured_" + date + ".zip";
    // The output holds exactly the archive, the index and one log page.
    EXPECT_EQ(
        files_below("single"),
        (std::vector<std::string>{archive, "index.html", "log_analysis/Cirro_SQL_Zazozured.html"}));

    // The archive's entries come in this order: complex types, collections, queries; every CSV
    // field is quoted, and times use the display form.
    const auto entries = quarvel_test::read_zip(read_text(fs::path("single") / archive));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "ComplexType_" + date + ".csv");
    // Document-field rows come before array-datasource rows; the array row has an empty Field
    // cell.
    EXPECT_EQ(
        entries[0].content,
        "\"Type\",\"Database\",\"Collection\",\"Field\",\"Access Count\",\"Last Accessed\"\n"
        "\"Document Field\",\"sales\",\"orders\",\"o.total\",\"2\",\"05-06-2024 10:16\"\n"
        "\"Document Field\",\"sales\",\"orders\",\"o.customer.name\",\"1\",\"05-06-2024 10:16\"\n"
        "\"Array Datasource\",\"sales\",\"order_items\",\"\",\"1\",\"05-06-2024 10:17\"\n");
    EXPECT_EQ(entries[1].name, "Collection_" + date + ".csv");
    EXPECT_EQ(entries[1].content,
              "\"Database\",\"Collection\",\"Access Count\",\"Last Accessed\"\n"
              "\"sales\",\"order_items\",\"1\",\"05-06-2024 10:17\"\n"
              "\"sales\",\"orders\",\"1\",\"05-06-2024 10:16\"\n");
    EXPECT_EQ(entries[2].name, "Query_" + date + ".csv");
    // A count of 2 means the same statement was seen twice, and its timestamp is the first
    // sighting; the bare "SELECT" is Invalid with an empty parse message after "ParseError: ".
    EXPECT_EQ(entries[2].content,
              "\"Status\",\"Timestamp\",\"Count\",\"Query\",\"Error\"\n"
              "\"Valid\",\"05-06-2024 10:16\",\"2\",\"SELECT o.customer.name, o.total FROM "
              "sales.orders AS o WHERE o.total > 10\",\"\"\n"
              "\"Valid\",\"05-06-2024 10:17\",\"1\",\"SELECT * FROM sales.order_items\",\"\"\n"
              "\"Invalid\",\"05-06-2024 10:18\",\"1\",\"SELECT\",\"ParseError: \"\n");
    expect_unzip_accepts(fs::path("single") / archive, false);

    // The page fragments cover the title, the version line, the tab buttons, the valid list with
    // times in the standard form including milliseconds, the invalid and unsupported lists, the
    // log file's time range and the summary counts.
    const std::string page = read_text("single/log_analysis/Cirro_SQL_Zazozured.html");
    for (const char* fragment : {
             "<!DOCTYPE html><html><head><title>Cirro SQL Transition Zazozured "
             "Report</title><style>",
             "<h1>Cirro SQL Transition Zazozured Report</h1>",
             "<p>Version: 1.1.3. Report was generated at: ",
             "onclick=\"openTab(event, 'Summary')\">Summary</button>\n                <button",
             "<li>Time: 2024-05-06 10:16:00.250<br>Count: 2<br>Users: [alice, "
             "bob@EXAMPLE.COM]<br>Query: <pre>SELECT\n",
             "<div id='invalid-queries'><h3>Invalid</h3></div><ul><li>Time: 2024-05-06 "
             "10:18:00<br>Count: 1<br>User: bob@EXAMPLE.COM<br>Error: Query marked invalid, uses "
             "XEL-specific functions or functionality not supported in the new compiler.<br>Query: "
             "<pre>SELECT</pre><br></li></ul>",
             "<div><h3>Unsupported</h3></div><ul><li>Time: 2024-05-06 10:20:00<br>",
             "single.log</td>\n                    <td>05-06-2024 10:15 - 05-06-2024 10:22</td>",
             "Queries Found with Valid Syntax for CirroSQL:</td>\n                <td "
             "style='text-align: right;'><span class='highlight'>2</span>",
             "Queries Found with Invalid Syntax for CirroSQL:</td>\n                <td "
             "style='text-align: right;'><span class='highlight'>1</span>",
             "Complex Fields Found:</td>\n                <td style='text-align: right;'><span "
             "class='highlight'>2</span>",
             "</div><script>\nfunction openTab(evt, tabName) {",
         }) {
        EXPECT_TRUE(contains(page, fragment)) << fragment;
    }
    EXPECT_FALSE(contains(page, "mixed_case"));

    // With no schema pages the index still has the Schema heading, followed by an empty list and a
    // single log-page link.
    const std::string index = read_text("single/index.html");
    EXPECT_TRUE(
        contains(index,
                 "<h2>Schema Reports</h2><ul></ul><h2>Log Reports</h2><ul>\n                    "
                 "<li><a href=\"log_analysis/Cirro_SQL_Zazozured.html\">"
                 "log_analysis/Cirro_SQL_Zazozured.html</a></li></ul>"));
}

// A folder given as input is read file by file.
TEST(EndToEnd, LogFolder) {
    const fs::path folder = DATA / "folder";
    Outcome run = quarvel({"--input", folder.string(), "--output", "folder-report"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The empty file and the sub-folder pass silently; the file with invalid UTF-8 is named.
    EXPECT_EQ(run.err, "Ignoring file: \"" + (folder / "bad_first_line.log").string() +
                           "\" because:\n  stream did not contain valid UTF-8\ncontinuing...\n");
    const std::string date = archive_date("folder-report");
    const auto entries = quarvel_test::read_zip(
        read_text(fs::path("folder-report") / ("Cirro_SQL_Zazozured_" + date + ".zip")));
    ASSERT_EQ(entries.size(), 3u);
    // With no complex types found, that entry is fully empty, without even a header line, while
    // the other two entries keep their headers.
    EXPECT_EQ(entries[0].content, "");
    EXPECT_EQ(entries[1].content,
              "\"Database\",\"Collection\",\"Access Count\",\"Last Accessed\"\n"
              "\"\",\"inventory\",\"1\",\"06-01-2024 08:00\"\n");
    // A comma inside the quoted literal stays in one CSV field; a parse error lists the tokens
    // that could have come next.
    EXPECT_EQ(
        entries[2].content,
        "\"Status\",\"Timestamp\",\"Count\",\"Query\",\"Error\"\n"
        "\"Valid\",\"06-01-2024 08:00\",\"1\",\"SELECT 'x, y' AS q FROM inventory\",\"\"\n"
        "\"Invalid\",\"06-01-2024 08:00\",\"1\",\"SELECT * FROM foo bar baz\",\"ParseError: "
        "Unrecognized token `baz`, expected: `,`, `CROSS`, `FETCH FIRST`, `GROUP`, `HAVING`, "
        "`INNER`, `JOIN`, `LEFT`, `LIMIT`, `OFFSET`, `ORDER`, `RIGHT`, `;`, `UNION`, `WHERE`\"\n"
        // The log keeps the backslashes before quotes, and the statement fails to lex.
        "\"Invalid\",\"06-01-2024 08:00\",\"1\",\"SELECT \\\"\"a,b\\\"\" AS q FROM "
        "inventory\",\"ParseError: \"\n");

    const std::string page = read_text("folder-report/log_analysis/Cirro_SQL_Zazozured.html");
    // Only a.log is listed; one timestamp gives a range with equal ends.
    EXPECT_TRUE(contains(
        page, "<td>" + (folder / "a.log").string() +
                  "</td>\n                    <td>06-01-2024 08:00 - 06-01-2024 08:00</td>"));
    // Files that were skipped or unreadable leave no trace on the page.
    for (const char* absent : {"empty.log", "bad_first_line.log", "never_read", "skipped"}) {
        EXPECT_FALSE(contains(page, absent)) << absent;
    }
    // The page spells the prefix "Parse Error:", while the CSV spells it "ParseError:".
    EXPECT_TRUE(contains(page, "Parse Error: Unrecognized token `baz`, expected: `,`, `CROSS`"));
    EXPECT_TRUE(contains(page, "User: carol<br>"));

    // The quiet flag silences both the progress lines and the ignored-file notice, and the run
    // still succeeds.
    Outcome quiet = quarvel({"-i", folder.string(), "-o", "folder-quiet", "--quiet"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
}

// Each failure exits 1 with an "Error: " line on stderr; a cause, when there is one, follows under
// "Caused by:".
TEST(EndToEnd, FailuresEndWithTheErrorPrint) {
    // An output folder above the allowed directory is refused before anything is created there.
    Outcome outside = quarvel({"-i", (DATA / "single.log").string(), "-o", "../quarvel-outside"});
    EXPECT_EQ(outside.status, 1);
    EXPECT_EQ(outside.err, "Error: \"../quarvel-outside\" is outside of allowed directory\n");
    EXPECT_FALSE(fs::exists(sandbox().parent_path() / "quarvel-outside"));

    Outcome missing = quarvel({"-i", "missing.log", "-o", "missing-report"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(
        missing.err,
        "Error: Failed to read  input file or directory: \"missing.log\"\n\nCaused by:\n    No "
        "such file or directory\n");
    // A missing input fails before the index is written.
    EXPECT_FALSE(fs::exists("missing-report/index.html"));

    // Without a credential in the string and without --username nothing is asked or connected;
    // the report folders made so far stay, but no archive or index is written.
    Outcome uri = quarvel({"--uri", "vantudb://localhost", "-o", "uri-report"});
    EXPECT_EQ(uri.status, 1);
    EXPECT_EQ(uri.err, "No username provided for authentication.\n");
    // No regular file is written, though the schema folder was already made.
    EXPECT_EQ(files_below("uri-report"), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_directory("uri-report/schema_analysis"));

    // A page that cannot take its name fails the run before the archive, which is made beside
    // the page: neither the archive nor its temporary file is left.
    fs::create_directories("page-report/log_analysis/Cirro_SQL_Zazozured.html/taken");
    Outcome page = quarvel({"-i", (DATA / "single.log").string(), "--quiet", "-o", "page-report"});
    EXPECT_EQ(page.status, 1);
    EXPECT_TRUE(page.err.starts_with("Error: ")) << page.err;
    EXPECT_EQ(page.out, "");
    // No regular file may be left anywhere below the output folder, including a temporary archive.
    for (const auto& entry : fs::recursive_directory_iterator("page-report"))
        EXPECT_FALSE(entry.is_regular_file()) << entry.path();
}

TEST(EndToEnd, PlantedLinksAreReplacedNotFollowed) {
    // Links at the names of every report file, pointing out of the allowed directory.
    const fs::path victim =
        sandbox().parent_path() / ("quarvel-victim-" + sandbox().filename().string());
    quarvel_test::write_text(victim, "untouched");
    std::vector<fs::path> planted{"planted/index.html",
                                  "planted/log_analysis/Cirro_SQL_Zazozured.html"};
    // The archive's name carries the run's minute; plant this minute's and the next one's.
    for (std::time_t t : {std::time(nullptr), std::time(nullptr) + 60}) {
        // Builds the stamp in the same "%m-%d-%Y_%H%M" local-time form as the archive name;
        // planting this minute and the next covers a run that crosses a minute boundary.
        std::tm local{};
        localtime_r(&t, &local);
        char date[32];
        std::strftime(date, sizeof date, "%m-%d-%Y_%H%M", &local);
        planted.push_back(fs::path("planted") /
                          ("Cirro_SQL_Zazozured_" + std::string(date) + ".zip"));
    }
    for (const fs::path& link : planted) {
        fs::create_directories(link.parent_path());
        // Each planted name is a symlink to the same target.
        fs::create_symlink(victim, link);
    }

    Outcome run = quarvel({"-i", (DATA / "single.log").string(), "-o", "planted", "--quiet"});
    ASSERT_EQ(run.status, 0) << run.err;
    // An unchanged target shows that nothing was written through a link.
    EXPECT_EQ(read_text(victim), "untouched");
    fs::remove(victim);
    // The pages replace their links; of the two archive names the run's own minute is replaced.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(planted[0])));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(planted[1])));
    std::vector<fs::path> archives;
    // Only the archive name of the run's own minute should have become a regular file; the other
    // stays a link.
    for (std::size_t i = 2; i < planted.size(); ++i) {
        if (fs::is_regular_file(fs::symlink_status(planted[i])))
            archives.push_back(planted[i]);
    }
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(quarvel_test::read_zip(read_text(archives[0])).size(), 3u);
}

// Names from the log that begin with '@', '=' or '-' gain a leading tab inside their CSV field, so
// "@evil" becomes "\t@evil"; characters later in a name, like the '+' in "=1+2", are left alone.
TEST(EndToEnd, FormulaLeadingNamesFromALogAreNeutralized) {
    quarvel_test::write_text(
        "formula.log",
        "2024-05-06T10:16:00+0000 D EVALUATOR  [conn1] parsing \"SELECT * FROM `@evil`.`=1+2`\"\n"
        "2024-05-06T10:17:00+0000 D EVALUATOR  [conn1] parsing \"SELECT * FROM `-x`\"\n");
    Outcome run = quarvel({"-i", "formula.log", "-o", "formula", "--quiet"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto entries = quarvel_test::read_zip(read_text(
        fs::path("formula") / ("Cirro_SQL_Zazozured_" + archive_date("formula") + ".zip")));
    ASSERT_EQ(entries.size(), 3u);
    // A collection named without a database gets an empty Database field.
    EXPECT_EQ(entries[1].content,
              "\"Database\",\"Collection\",\"Access Count\",\"Last Accessed\"\n"
              "\"\",\"\t-x\",\"1\",\"05-06-2024 10:17\"\n"
              "\"\t@evil\",\"\t=1+2\",\"1\",\"05-06-2024 10:16\"\n");
}

TEST(EndToEnd, NoReportGivesAnArchiveWithoutEntries) {
    // An empty connection string asks for nothing: the archive has no entries and the index no
    // links; the run still succeeds.
    Outcome run = quarvel({"--uri", "", "-o", "empty-report"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Only the archive's progress line is printed.
    EXPECT_EQ(run.out, "Writing CSV report to empty-report\n");
    const std::string date = archive_date("empty-report");
    const fs::path archive = fs::path("empty-report") / ("Cirro_SQL_Zazozured_" + date + ".zip");
    EXPECT_TRUE(quarvel_test::read_zip(read_text(archive)).empty());
    EXPECT_EQ(files_below("empty-report"),
              (std::vector<std::string>{archive.filename().string(), "index.html"}));
    // The schema folder is still made, even with no report in it.
    EXPECT_TRUE(fs::is_directory("empty-report/schema_analysis"));
    expect_unzip_accepts(archive, true);
}

}  // namespace
