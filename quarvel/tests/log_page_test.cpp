/*
 * Checks the log report's HTML tabs built from a hand-made LogParseResult: the Summary's
 * per-database totals and their order, and the forms each tab takes when its lists are absent,
 * present but empty, or filled. Strings are escaped before they reach the page, and times appear
 * in the display form.
 */
#include <gtest/gtest.h>

#include "quarvel/report/html.hpp"
#include "quarvel/report/log_html.hpp"
#include "quarvel/tests/program.hpp"

namespace report {
namespace {
using html::label_value_row;
using log_parser::CollectionRow;
using log_parser::FieldRow;
using log_parser::LogFile;
using log_parser::LogParseResult;

using quarvel_test::contains;

// Throws if the fixture text does not parse, so each fixture must be a valid timestamp.
NaiveDateTime at(std::string_view text) {
    return parse_naive_datetime(text).value();
}

// The nested rows of the Summary tab's database table, one text per database, in page order.
std::vector<std::string> database_rows(const std::string& summary) {
    // Each piece runs from one "<td colspan='2'>" to the next, or to the end for the last; text
    // before the first is dropped, and a summary without one gives an empty list.
    std::vector<std::string> rows;
    constexpr std::string_view START = "<td colspan='2'>";
    for (std::size_t at = summary.find(START); at != std::string::npos;) {
        const std::size_t next = summary.find(START, at + 1);
        rows.push_back(summary.substr(at, next - at));
        at = next;
    }
    return rows;
}

TEST(LogPage, SummaryAddsUpEachDatabase) {
    LogParseResult log;
    log.collections = std::vector<CollectionRow>{
        {"b", "x", 3, at("2024-05-06T10:00:00")},
        {"", "loose", 1, at("2024-05-06T09:00:00")},
        {"b", "y", 4, at("2024-05-07T11:30:00")},
        {"b", "z", 2, at("2024-05-05T08:00:00")},
        {"A", "x", 1, at("2024-05-06T10:00:00")},
        {"a", "x", 1, at("2024-05-06T10:00:00")},
        // Lower-cased, "ÉB" sorts after "éa"; compared as written it would come first.
        {"ÉB", "x", 1, at("2024-05-06T10:00:00")},
        {"éa", "x", 1, at("2024-05-06T10:00:00")},
    };
    // A field row counts once whatever its access count; "f" is known from its fields only.
    log.subpath_fields = std::vector<FieldRow>{
        {{"b", "x", "p.q"}, 9, at("2024-05-06T10:00:00")},
        {{"f", "x", "p.q"}, 5, at("2024-05-06T10:00:00")},
        {{"f", "y", "r.s"}, 5, at("2024-05-06T10:00:00")},
    };
    log.array_datasources = std::vector<CollectionRow>{{"b", "x", 7, at("2024-05-06T10:00:00")},
                                                       {"r<", "x", 7, at("2024-05-06T10:00:00")}};

    // Eight databases in all: the collections add "", "b", "A", "a", "ÉB" and "éa", the fields add
    // "f", and the arrays add "r<"; "A" and "a" stay separate rows.
    const std::string summary = html::log_html::process_summary_html(log);
    const std::vector<std::string> rows = database_rows(summary);
    ASSERT_EQ(rows.size(), 8u);
    const auto database = [](std::string_view name) { return label_value_row("Database:", name); };
    // The empty name sorts first and shows as "Not Specified"; "A" and "a" tie in either order.
    EXPECT_TRUE(contains(rows[0], database("Not Specified")));
    EXPECT_TRUE(contains(rows[1] + rows[2], database("A")) &&
                contains(rows[1] + rows[2], database("a")));
    EXPECT_TRUE(contains(rows[3], database("b")));
    EXPECT_TRUE(contains(rows[4], database("f")));
    EXPECT_TRUE(contains(rows[5], database("r&lt;")));
    EXPECT_TRUE(contains(rows[6], database("éa")));
    EXPECT_TRUE(contains(rows[7], database("ÉB")));

    // "b": the access counts summed, the latest access, one field row, one array row.
    EXPECT_TRUE(contains(rows[3], label_value_row("Access Count:", "9")));
    EXPECT_TRUE(contains(rows[3], label_value_row("Last Accessed:", "05-07-2024 11:30")));
    EXPECT_TRUE(contains(rows[3], label_value_row("Complex Fields Found:", "1")));
    EXPECT_TRUE(contains(rows[3], label_value_row("Arrays Found:", "1")));
    // Databases seen only in fields or arrays: no access, and the start of 1970.
    for (std::size_t i : {4u, 5u}) {
        EXPECT_TRUE(contains(rows[i], label_value_row("Access Count:", "0"))) << rows[i];
        EXPECT_TRUE(contains(rows[i], label_value_row("Last Accessed:", "01-01-1970 00:00")));
    }
    // "f" has two field rows, so its Complex Fields Found is 2.
    EXPECT_TRUE(contains(rows[4], label_value_row("Complex Fields Found:", "2")));
    EXPECT_TRUE(contains(rows[5], label_value_row("Arrays Found:", "1")));
}

TEST(LogPage, SummaryWithoutLists) {
    // With every list absent, the database table is empty, both query counts are 0, and the logs
    // section prints a "none" message.
    const std::string summary = html::log_html::process_summary_html(LogParseResult{});
    EXPECT_EQ(summary,
              "<div id=\"Summary\" class=\"tabcontent\"><h2>Summary</h2>Provides an overview of "
              "the databases and the number of queries that reference fields within documents and "
              "arrays.<hr><br><table class='table1'>\n        <tbody>\n        \n        "
              "</tbody>\n     </table><div>\n        <h2>Queries</h2>\n        <table "
              "class='table1'>\n        " +
                  label_value_row("Queries Found with Valid Syntax for CirroSQL:", "0") +
                  label_value_row("Queries Found with Invalid Syntax for CirroSQL:", "0") +
                  "\n        </table>\n      </div><h2>Logs Processed</h2><p>No log files "
                  "processed.</p></div>");

    // Present but empty lists are the present forms, with nothing in them.
    LogParseResult empty;
    // An empty present file list gives the header row with no rows under it.
    empty.log_files.emplace();
    empty.valid_queries.emplace();
    EXPECT_TRUE(contains(html::log_html::process_summary_html(empty),
                         "<h2>Logs Processed</h2><table class='table1'><tr><th>Filename</th><th>"
                         "Timestamp Range</th></tr></table></div>"));

    LogParseResult one_file;
    // File names are escaped, and range ends show minutes only, so 11:30:59 prints as 11:30.
    one_file.log_files =
        std::vector<LogFile>{{"a&b.log", at("2024-05-06T10:00:00"), at("2024-05-07T11:30:59")}};
    EXPECT_TRUE(contains(html::log_html::process_summary_html(one_file),
                         "<td>a&amp;b.log</td>\n                    <td>05-06-2024 10:00 - "
                         "05-07-2024 11:30</td>"));
}

TEST(LogPage, CollectionsAndComplexTypesAbsentOrEmpty) {
    using html::log_html::collections_tab;
    using html::log_html::complex_types_tab;
    // Absent lists give "No … found." messages, and the Collections tab leaves out its
    // description.
    const LogParseResult absent;
    EXPECT_EQ(collections_tab(absent),
              "<div id=\"Collections\" class=\"tabcontent\"><h2>Collections</h2><h3>Found "
              "Collections</h3><p>No collections found.</p></div>");
    const std::string absent_types = complex_types_tab(absent);
    EXPECT_TRUE(contains(absent_types,
                         "<hr><br><h3>Fields in Documents</h3><p>No document fields found.</p><h3>"
                         "Array Datasources</h3><p>No array datasources found.</p></div>"));

    // Present but empty lists keep the description and the headings, with an empty list and no
    // "none" message.
    LogParseResult empty;
    empty.collections.emplace();
    empty.subpath_fields.emplace();
    empty.array_datasources.emplace();
    EXPECT_EQ(collections_tab(empty),
              "<div id=\"Collections\" class=\"tabcontent\"><h2>Collections</h2>This tab offers "
              "insights into the databases and collections accessed by\n            the logged "
              "queries, making it convenient for identifying the most frequently and\n           "
              " recently used collections..<hr><br><h3>Found Collections</h3><ul></ul></div>");
    const std::string empty_types = complex_types_tab(empty);
    EXPECT_TRUE(contains(empty_types,
                         "<hr><br><div><h3>Fields in Documents</h3></div><div><h3>Array "
                         "Datasources</h3></div></div>"));
    EXPECT_FALSE(contains(empty_types, "No document fields found."));
    // The descriptions and the note stand in both forms.
    for (const std::string* tab : {&absent_types, &empty_types}) {
        EXPECT_TRUE(contains(*tab, "<strong>Array Datasources</strong> represents collections"));
        EXPECT_TRUE(contains(*tab, "should be considered as approximations for guidance."));
    }

    LogParseResult present;
    // Two databases, so two tables separated by a line break.
    present.collections = std::vector<CollectionRow>{{"d<", "c", 2, at("2024-05-06T10:00:00")},
                                                     {"d", "e", 1, at("2024-05-06T09:00:00")}};
    present.subpath_fields =
        std::vector<FieldRow>{{{"d", "c", "a.b&c"}, 3, at("2024-05-06T10:00:00")}};
    const std::string collections = collections_tab(present);
    EXPECT_TRUE(contains(collections, label_value_row("Database:", "d&lt;")));
    EXPECT_TRUE(contains(collections, "</table><br><table class='table1'>"));
    // The field name is escaped, the Query Count shows the row's access count, and the absent
    // arrays still show their message beside present fields.
    const std::string types = complex_types_tab(present);
    EXPECT_TRUE(contains(types, label_value_row("Field:", "a.b&amp;c")));
    EXPECT_TRUE(contains(types, label_value_row("Query Count:", "3")));
    EXPECT_TRUE(contains(types, "<h3>Array Datasources</h3><p>No array datasources found.</p>"));
}

}  // namespace
}  // namespace report
