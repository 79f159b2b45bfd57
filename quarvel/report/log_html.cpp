/*
 * Renders the log analysis tabs: Queries, Collections, Complex Types and Summary. The first three
 * are written piece by piece into a PageWriter, with log values escaped on the way. Each of them
 * also has a string form that runs the same writer without a file through text_of. The summary is
 * assembled with fmt from a per-database table merged from the collection, field and array rows,
 * the valid and invalid query counts and the processed log files. An absent optional list shows a
 * "none found" paragraph in place of its section.
 */
#include "quarvel/report/log_html.hpp"

#include <fmt/format.h>

#include <unordered_map>

#include "common/unicode.hpp"
#include "quarvel/report/assets.hpp"
#include "quarvel/report/html.hpp"
#include "quarvel/report/sql_format.hpp"

namespace report::html::log_html {
namespace {

using log_parser::LogEntry;
using log_parser::LogParseResult;

// These texts are fixed markup, placed as they are without escaping.
constexpr std::string_view QUERIES_DESCRIPTION =
    "This tab aids in identifying and troubleshooting queries that fail\n"
    "            to execute due to syntax errors or unsupported commands.  Unsupported Queries "
    "have "
    "functionality specific to the Xelbridge.";
constexpr std::string_view QUERIES_NOTE =
    "<p><em>Note: Queries have not been executed against the database.</em></p>";
constexpr std::string_view COLLECTIONS_DESCRIPTION =
    "This tab offers insights into the databases and collections accessed by\n"
    "            the logged queries, making it convenient for identifying the most frequently and\n"
    "            recently used collections..";
constexpr std::string_view ARRAYS_DESCRIPTION =
    "<p style='margin-top: 0; margin-bottom: 0;'><strong>Array Datasources</strong> represents "
    "collections that contain array fields which the Xelbridge has flattened into separate tables "
    "for simplified querying.</p>";
constexpr std::string_view APPROXIMATION_NOTE =
    "<p style='margin-top: 10px; margin-bottom: 10px;'><em>Note: The following values are derived "
    "from query analyses and should be considered as approximations for guidance.</em></p>";
constexpr std::string_view SUMMARY_INTRODUCTION =
    "Provides an overview of the databases and the number of queries that reference fields within "
    "documents and arrays.<hr><br>";

// Only non-empty user names count. None writes nothing, one gives "User: name", and more give a
// bracketed comma list; e.g. users {"", "a", "b"} give "Users: [a, b]<br>".
void write_user_line(PageWriter& out, const std::vector<std::string_view>& users) {
    std::size_t named = 0;
    for (const auto& u : users)
        named += u.empty() ? 0 : 1;
    if (named == 0)
        return;
    out.append(named == 1 ? "User: " : "Users: [");
    bool first = true;
    for (const auto& u : users) {
        if (u.empty())
            continue;
        if (!first)
            out.append(", ");
        first = false;
        out.append_escaped(u);
    }
    out.append(named == 1 ? "<br>" : "]<br>");
}

// An absent error writes nothing. An empty string marks a query rejected without a parser message
// and gets a fixed text; any other text is shown escaped as the parse error.
void write_error_line(PageWriter& out, const std::optional<std::string>& error) {
    if (!error)
        return;
    if (error->empty()) {
        out.append(
            "Error: Query marked invalid, uses XEL-specific functions or functionality not "
            "supported in the new compiler.<br>");
        return;
    }
    out.append("Parse Error: ");
    out.append_escaped(*error);
    out.append("<br>");
}

// A table of label-value rows, as the Collections and Complex Types tabs list their records; the
// values are escaped.
void write_record_table(PageWriter& out,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> rows) {
    // The rows hold views; values built for the call, such as fmt::to_string results, live until
    // the end of the calling full expression, which covers the whole write.
    out.append("<table class='table1'>");
    for (const auto& [label, value] : rows) {
        out.append("\n                        ");
        write_label_value_row(out, label, value);
    }
    out.append("\n                     </table>");
}

// Renders each row with a <br> between tables and none before the first or after the last; an
// empty vector writes nothing.
template <class T, class Render>
void write_joined_tables(PageWriter& out, const std::vector<T>& rows, Render render) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0)
            out.append("<br>");
        render(rows[i]);
    }
}

// Writes a heading and one list item per entry. The title picks the extra markup: "Valid" brings
// the tab's introduction and "Invalid" the anchor that the tab's jump link targets. An absent list
// shows only the heading and a no-queries paragraph, while a present but empty one gives an empty
// list.
void write_query_block(PageWriter& out, std::string_view title,
                       const std::optional<std::vector<LogEntry>>& entries) {
    if (!entries) {
        out.format("<h3>{}</h3><p>No Queries found.</p>", title);
        return;
    }
    if (title == "Valid") {
        out.format("<div>{}{}<hr><br><h3>{}</h3></div>", QUERIES_DESCRIPTION, QUERIES_NOTE, title);
    } else if (title == "Invalid") {
        out.format("<div id='invalid-queries'><h3>{}</h3></div>", title);
    } else {
        out.format("<div><h3>{}</h3></div>", title);
    }
    out.append("<ul>");
    for (const LogEntry& e : *entries) {
        // The time keeps seconds and any nonzero fraction, unlike the display form used for the
        // other tabs.
        out.format("<li>Time: {}<br>Count: {}<br>", format_standard(e.timestamp), e.count);
        write_user_line(out, e.users);
        write_error_line(out, e.parse_error);
        out.append("Query: <pre>");
        // The query is reformatted first and escaped afterwards, so the pre block shows the
        // formatter's output as text.
        out.append_escaped(sql_format::format(e.query));
        out.append("</pre><br></li>");
    }
    out.append("</ul>");
}

// Runs a writer function against a PageWriter without a file and returns what it wrote, so the
// string and writer forms of a tab give the same text.
template <class Write>
std::string text_of(Write write) {
    PageWriter out;
    write(out);
    return std::move(out).take();
}

// One database's summary, merged from every list that names it.
struct DatabaseSummary {
    std::string name;
    std::uint64_t access_count = 0;  // a sum of counts, kept wide enough not to wrap
    NaiveDateTime last_access;
    // The numbers of field rows and of array datasource rows that name this database, not sums of
    // their counts.
    std::uint64_t field_rows = 0;
    std::uint64_t array_rows = 0;
};

std::string database_table(const LogParseResult& log) {
    // Databases keep the order in which they are first met; index maps a name to its slot in
    // databases.
    std::vector<DatabaseSummary> databases;
    std::unordered_map<std::string, std::size_t> index;
    // Returns the database's summary, adding a zeroed one on first sight, and sets created to say
    // whether it was new. Each reference is used before the next call, since push_back may move
    // the elements.
    const auto entry = [&](const std::string& name, bool& created) -> DatabaseSummary& {
        auto [it, inserted] = index.try_emplace(name, databases.size());
        created = inserted;
        if (inserted)
            databases.push_back(DatabaseSummary{name, 0, NaiveDateTime{}, 0, 0});
        return databases[it->second];
    };
    bool created = false;
    if (log.collections) {
        for (const auto& row : *log.collections) {
            DatabaseSummary& d = entry(row.database, created);
            d.access_count += row.access_count;
            // A new database takes the row's time as it is, so the default time of a fresh summary
            // never wins the max; later rows keep the latest. E.g. rows at 10:00 and then 09:00
            // leave 10:00.
            d.last_access = created ? row.last_access : std::max(d.last_access, row.last_access);
        }
    }
    // Field and array rows only add to counts; a database first seen here keeps the default
    // NaiveDateTime as its last access and an access count of zero.
    if (log.subpath_fields) {
        for (const auto& row : *log.subpath_fields)
            ++entry(row.field.database, created).field_rows;
    }
    if (log.array_datasources) {
        for (const auto& row : *log.array_datasources)
            ++entry(row.database, created).array_rows;
    }
    // Sorted by lowercased name so that case does not split the order; stable_sort keeps names
    // that are equal after lowercasing, such as "Db" and "db", in first-seen order. The pointers
    // stay valid because databases no longer grows.
    std::vector<std::pair<std::string, const DatabaseSummary*>> order;
    for (const auto& d : databases)
        order.emplace_back(common::to_lowercase(d.name), &d);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::string rows;
    for (const auto& [key, d] : order) {
        const std::string pad(28, ' ');
        // pad indents each row in the page source, and {0} repeats it before each of the five
        // rows. An empty database name shows as "Not Specified" and other names are escaped; the
        // numbers need no escaping.
        rows += fmt::format(
            "<tr>\n                    <td colspan='2'>\n                        <table "
            "class='table1'>\n{0}{1}\n{0}{2}\n{0}{3}\n{0}{4}\n{0}{5}\n                        "
            "</table>\n                    </td>\n                </tr>",
            pad, label_value_row("Database:", d->name.empty() ? "Not Specified" : escape(d->name)),
            label_value_row("Access Count:", fmt::to_string(d->access_count)),
            label_value_row("Last Accessed:", escape(format_display(d->last_access))),
            label_value_row("Complex Fields Found:", fmt::to_string(d->field_rows)),
            label_value_row("Arrays Found:", fmt::to_string(d->array_rows)));
    }
    return fmt::format(
        "<table class='table1'>\n        <tbody>\n        {}\n        </tbody>\n     </table>",
        rows);
}

std::string query_counts(const LogParseResult& log) {
    // An absent list counts as zero queries; only the valid and invalid lists are counted.
    const auto count = [](const auto& list) { return list ? list->size() : 0; };
    return fmt::format(
        "<div>\n        <h2>Queries</h2>\n        <table class='table1'>\n        {}{}\n        "
        "</table>\n      </div>",
        label_value_row("Queries Found with Valid Syntax for CirroSQL:",
                        fmt::to_string(count(log.valid_queries))),
        label_value_row("Queries Found with Invalid Syntax for CirroSQL:",
                        fmt::to_string(count(log.invalid_queries))));
}

// One row per processed log file, with its name escaped and its first and last time stamps in the
// display form, which drops seconds.
std::string processed_logs(const LogParseResult& log) {
    if (!log.log_files)
        return "<h2>Logs Processed</h2><p>No log files processed.</p>";
    std::string out =
        "<h2>Logs Processed</h2><table class='table1'><tr><th>Filename</th><th>Timestamp "
        "Range</th></tr>";
    for (const auto& file : *log.log_files) {
        out += fmt::format(
            "<tr>\n                    <td>{}</td>\n                    <td>{} - {}</td>\n         "
            "        </tr>",
            escape(file.name), format_display(file.first_timestamp),
            format_display(file.last_timestamp));
    }
    out += "</table>";
    return out;
}

}  // namespace

std::string process_query_html(std::string_view title,
                               const std::optional<std::vector<LogEntry>>& entries) {
    // The text of one query block, for callers that need a string rather than a writer.
    return text_of([&](PageWriter& out) { write_query_block(out, title, entries); });
}

// The valid and invalid blocks come first. The unsupported block goes into a div styled
// display:none after the collapsible button, followed by the inlined collapsible script and the
// tab's closing tag.
void write_queries_tab(PageWriter& out, const LogParseResult& log) {
    out.append(
        "<div id=\"Queries\" class=\"tabcontent\"><h2>Queries</h2><a href=\"#invalid-queries\"> "
        "Jump to Invalid Queries</a><br><br>");
    write_query_block(out, "Valid", log.valid_queries);
    write_query_block(out, "Invalid", log.invalid_queries);
    out.append(
        "<button class=\"collapsible btn-green\">Show Unsupported Queries</button>\n"
        "            <div class=\"content\" style=\"display:none;\">\n"
        "                ");
    write_query_block(out, "Unsupported", log.unsupported_queries);
    out.format(
        "\n"
        "            </div>\n"
        "            <script>{}"
        "            </script>\n"
        "            </div>",
        assets::COLLAPSIBLE_JS);
}

std::string queries_tab(const LogParseResult& log) {
    return text_of([&](PageWriter& out) { write_queries_tab(out, log); });
}

// The description and one record table per collection row, or a no-collections line when the list
// is absent.
void write_collections_tab(PageWriter& out, const LogParseResult& log) {
    out.append("<div id=\"Collections\" class=\"tabcontent\"><h2>Collections</h2>");
    if (!log.collections) {
        out.append("<h3>Found Collections</h3><p>No collections found.</p>");
    } else {
        out.append(COLLECTIONS_DESCRIPTION);
        out.append("<hr><br><h3>Found Collections</h3><ul>");
        // write_record_table escapes the database and collection names.
        write_joined_tables(out, *log.collections, [&](const log_parser::CollectionRow& row) {
            write_record_table(out, {{"Database:", row.database},
                                     {"Collection:", row.collection},
                                     {"Access Count:", fmt::to_string(row.access_count)},
                                     {"Last Accessed:", format_display(row.last_access)}});
        });
        out.append("</ul>");
    }
    out.append("</div>");
}

std::string collections_tab(const LogParseResult& log) {
    return text_of([&](PageWriter& out) { write_collections_tab(out, log); });
}

// The introduction is one format call that puts the FLATTEN link and the two fixed notes in as
// markup. It is followed by a section for document fields and one for array datasources, each with
// its own text for an absent list.
void write_complex_types_tab(PageWriter& out, const LogParseResult& log) {
    out.format(
        "<div id=\"ComplexTypes\" class=\"tabcontent\"><h2>Complex "
        "Types</h2><p style='margin-top: 0; margin-bottom: 0;'><strong>Fields in "
        "Documents</strong> represents fields within a document that are used in the logged "
        "queries. These queries may require modifications to {} the complex data structure in "
        "order to access the same data in Cirro SQL.</p>{}{}<hr><br>",
        doc_link(Topic::Flatten, "FLATTEN"), ARRAYS_DESCRIPTION, APPROXIMATION_NOTE);
    if (!log.subpath_fields) {
        out.append("<h3>Fields in Documents</h3><p>No document fields found.</p>");
    } else {
        out.append("<div><h3>Fields in Documents</h3>");
        // Field rows carry their names in a nested field record, and their count is labeled as a
        // query count.
        write_joined_tables(out, *log.subpath_fields, [&](const log_parser::FieldRow& row) {
            write_record_table(out, {{"Database:", row.field.database},
                                     {"Collection:", row.field.collection},
                                     {"Field:", row.field.field},
                                     {"Query Count:", fmt::to_string(row.access_count)},
                                     {"Last Accessed:", format_display(row.last_access)}});
        });
        out.append("</div>");
    }
    if (!log.array_datasources) {
        out.append("<h3>Array Datasources</h3><p>No array datasources found.</p>");
    } else {
        out.append("<div><h3>Array Datasources</h3>");
        write_joined_tables(out, *log.array_datasources, [&](const log_parser::CollectionRow& row) {
            write_record_table(out, {{"Database:", row.database},
                                     {"Collection:", row.collection},
                                     {"Query Count:", fmt::to_string(row.access_count)},
                                     {"Last Accessed:", format_display(row.last_access)}});
        });
        out.append("</div>");
    }
    out.append("</div>");
}

std::string complex_types_tab(const LogParseResult& log) {
    return text_of([&](PageWriter& out) { write_complex_types_tab(out, log); });
}

// Built as one string from the database table, the query counts and the processed logs, in that
// order; write_html_elements appends it after the other three tabs, although its button comes
// first in the tab bar.
std::string process_summary_html(const LogParseResult& log) {
    return fmt::format("<div id=\"Summary\" class=\"tabcontent\"><h2>Summary</h2>{}{}{}{}</div>",
                       SUMMARY_INTRODUCTION, database_table(log), query_counts(log),
                       processed_logs(log));
}

}  // namespace report::html::log_html
