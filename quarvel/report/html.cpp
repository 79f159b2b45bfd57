/*
 * Builds the HTML report pages. A report page is a fixed frame holding the head, the logo block, a
 * version line, the tab bar and the tab bodies. It is written through PageWriter, either into one
 * string or in pieces into an AtomicFile that is committed only after finish(). Text taken from
 * logs or file names goes through escape_into, and link targets on the index page also go through
 * percent_encode_path. generate_index_html lists the .html files in the schema_analysis and
 * log_analysis folders beneath the output folder and writes index.html beside them, so its
 * relative links resolve.
 */
#include "quarvel/report/html.hpp"

#include <fmt/format.h>

#include <ctime>
#include <iostream>

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "quarvel/cli/cli.hpp"
#include "quarvel/report/assets.hpp"
#include "quarvel/report/atomic_file.hpp"
#include "quarvel/report/log_html.hpp"
#include "quarvel/report/schema_html.hpp"
#include "quarvel/report/utils.hpp"

namespace report::html {
namespace fs = std::filesystem;

namespace {

// The title goes in as given, not escaped; the stylesheet is inlined, so a page needs no file
// beside it.
std::string head(std::string_view title) {
    return fmt::format("<title>{}</title><style>{}</style>", title, assets::STYLE_CSS);
}

// The frame is split in three so write_html_elements can put the head and body between the pieces
// without building the page as one string, while page() joins them for the small index page.
constexpr std::string_view PAGE_START = "<!DOCTYPE html><html><head>";
constexpr std::string_view HEAD_END = "</head><body>";
constexpr std::string_view PAGE_END = "</body></html>";

std::string page(std::string_view head_text, std::string_view body) {
    return fmt::format("{}{}{}{}{}", PAGE_START, head_text, HEAD_END, body, PAGE_END);
}

// A label-value row is these three pieces around the label and the value; label_value_row and
// write_label_value_row both use them, so their rows come out alike.
constexpr std::string_view ROW_START = "<tr>\n                <td style='padding-right: 1em;'>";
constexpr std::string_view ROW_MIDDLE =
    "</td>\n                <td style='text-align: right;'><span class='highlight'>";
constexpr std::string_view ROW_END = "</span></td>\n             </tr>";

// The character reference of a byte that escape() replaces; empty for the others.
constexpr std::string_view reference_of(char c) {
    switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            return "&quot;";
        case '\'':
            return "&#39;";
        default:
            return {};
    }
}

// Appends the text escaped; the runs between replaced bytes go in whole.
template <class Out>
void escape_into(Out& out, std::string_view text) {
    // run marks the start of the bytes not yet appended; e.g. for "a<b" the loop appends "a" then
    // "&lt;" and sets run to 2, and the final append adds "b". UTF-8 lead and continuation bytes
    // are never ASCII, so multi-byte characters pass through whole.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string_view reference = reference_of(text[i]);
        if (!reference.empty()) {
            out.append(text.substr(run, i - run));
            out.append(reference);
            run = i + 1;
        }
    }
    // The tail after the last replaced byte, or the whole text when nothing was replaced.
    out.append(text.substr(run));
}

// The generation time in the machine's local zone, in the report's display form; seconds stay zero
// since that form shows only hours and minutes. localtime_r fills the caller's tm rather than a
// shared one.
std::string local_time_now() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    NaiveDateTime t;
    // tm counts years from 1900 and months from 0, so both are shifted to calendar numbering.
    t.year = local.tm_year + 1900;
    t.month = static_cast<std::uint8_t>(local.tm_mon + 1);
    t.day = static_cast<std::uint8_t>(local.tm_mday);
    t.hour = static_cast<std::uint8_t>(local.tm_hour);
    t.minute = static_cast<std::uint8_t>(local.tm_min);
    return format_display(t);
}

// The four log buttons appear only with a log result, the schema button only with a schema
// analysis; each button passes its id to openTab, and the log tab bodies carry the same ids on
// their tabcontent divs.
std::string tab_bar(bool log, bool schema) {
    std::string log_buttons;
    if (log) {
        log_buttons = "\n";
        for (auto [id, label] : {std::pair{"Summary", "Summary"},
                                 {"Queries", "Queries"},
                                 {"Collections", "Collections"},
                                 {"ComplexTypes", "Complex Types"}}) {
            log_buttons += fmt::format(
                "                <button class=\"tablinks btn-green\" onclick=\"openTab(event, "
                "'{}')\">{}</button>\n",
                id, label);
        }
        // The newlines and indentation only lay out the page source; the browser ignores them.
        log_buttons += "        ";
    }
    std::string schema_button =
        schema ? "<button class=\"tablinks btn-green\" onclick=\"openTab(event, "
                 "'SchemaAnalysis')\">Schema Analysis</button>"
               : "";
    return fmt::format("<div class=\"tab\">\n    {}\n    {}\n    </div>", log_buttons,
                       schema_button);
}

// Percent-encodes a relative path segment by segment. Unreserved characters and the
// sub-delimiters stay, so a name with "&" keeps it (HTML-escaped by the caller); "#", "?", "%",
// ":", blanks and bytes beyond ASCII are encoded.
std::string percent_encode_path(const fs::path& relative) {
    std::string out;
    // Iterating a path yields its elements, so the separators become '/' whatever the platform's
    // own separator is; e.g. a segment "q 1#.html" becomes "q%201%23.html".
    for (const fs::path& segment : relative) {
        if (!out.empty())
            out += '/';
        for (unsigned char c : segment.native()) {
            const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') ||
                              std::string_view("-._~!$&'()*+,;=@").find(static_cast<char>(c)) !=
                                  std::string_view::npos;
            if (keep) {
                out += static_cast<char>(c);
            } else {
                // Each byte outside the kept set becomes '%' and two upper-case hex digits, so a
                // two-byte UTF-8 character turns into two such escapes.
                out += fmt::format("%{:02X}", c);
            }
        }
    }
    return out;
}

// List items for the .html files in folder/report_folder, each linked by its path relative to
// folder, so the links work from an index.html placed in folder. The href is percent-encoded and
// then HTML-escaped, because the encoder keeps '&'; the visible text is the path as lossy UTF-8,
// escaped.
std::string link_list(const fs::path& folder, std::string_view report_folder) {
    auto files = find_html_files(folder / report_folder);
    std::string items;
    if (!files)
        return items;  // a missing report folder lists nothing
    for (const fs::path& file : *files) {
        const fs::path relative = file.lexically_relative(folder);
        items += fmt::format("\n                    <li><a href=\"{}\">{}</a></li>",
                             escape(percent_encode_path(relative)),
                             escape(common::path_to_utf8_lossy(relative)));
    }
    return items;
}

}  // namespace

// Escapes straight into the buffer rather than through escape(), so no temporary string is made
// for each value.
void PageWriter::append_escaped(std::string_view text) {
    escape_into(buffer_, text);
    // Flushes only when there is a file and the buffer has reached FLUSH_SIZE, so every file write
    // but the last is at least that large.
    if (file_ != nullptr && buffer_.size() >= FLUSH_SIZE)
        flush();
}

// Hands the whole buffer to the file; reached only when file_ is set, from append, append_escaped,
// format and finish.
void PageWriter::flush() {
    // After a failure nothing more is written; finish() reports it.
    if (written_.ok())
        written_ = file_->write(buffer_);
    // The buffer is emptied even after a failure, so memory stays bounded while the rest of the
    // page is produced and dropped.
    buffer_.clear();
}

// Writes the remainder and hands over the first write error or success; written_ is moved out, so
// call it once, after the last append.
common::Fallible<void> PageWriter::finish() {
    if (file_ != nullptr)
        flush();
    return std::move(written_);
}

std::string escape(std::string_view text) {
    std::string out;
    // The input length is the least the output can be, since each replacement only lengthens the
    // text.
    out.reserve(text.size());
    escape_into(out, text);
    return out;
}

// Neither label nor value is escaped, so callers escape text from logs themselves and may pass
// markup or numbers as they are.
std::string label_value_row(std::string_view label, std::string_view value) {
    return fmt::format("{}{}{}{}{}", ROW_START, label, ROW_MIDDLE, value, ROW_END);
}

// The same pieces as label_value_row, written into the writer without building the row, with only
// the value escaped.
void write_label_value_row(PageWriter& out, std::string_view label, std::string_view value) {
    out.append(ROW_START);
    out.append(label);
    out.append(ROW_MIDDLE);
    out.append_escaped(value);
    out.append(ROW_END);
}

// Each topic picks its page address; the label is placed as given, so it goes in as markup.
std::string doc_link(Topic topic, std::string_view label) {
    std::string_view address;
    switch (topic) {
        case Topic::Flatten:
            address = "https://www.vantudb.com/docs/cirro/sql/language-reference/flatten/";
            break;
        case Topic::Unwind:
            address = "https://www.vantudb.com/docs/cirro/sql/language-reference/unwind/";
            break;
        case Topic::Cast:
            address = "https://www.vantudb.com/docs/cirro/sql/language-reference/type-conversions/";
            break;
        case Topic::SchemaDesign:
            address = "https://www.vantudb.com/docs/manual/data-modeling/schema-design/";
            break;
    }
    return fmt::format("<a href=\"{}\" target=\"_blank\">{}</a>", address, label);
}

// The logo is base64-encoded once, on the first call, and inlined as a data URL, so the page needs
// no image file; the doubled braces in the format are the literal braces of the CSS.
std::string get_vantudb_icon_html(std::string_view title) {
    static const std::string logo = common::base64_encode(assets::LOGO_PNG);
    return fmt::format(
        "<div class=\"header-container\">\n"
        "        <img src=\"data:image/png;base64,{}\" alt=\"VantuDB Icon\" "
        "class=\"vantudb-icon\">\n"
        "        <h1>{}</h1>\n"
        "        </div>\n"
        "        <style>\n"
        "        .header-container {{\n"
        "            display: flex;\n"
        "            flex-direction: column;\n"
        "            align-items: left;\n"
        "            text-align: left;\n"
        "        }}\n"
        "        .vantudb-icon {{\n"
        "            width: 150px;\n"
        "            height: auto;\n"
        "            margin-bottom: 0px;\n"
        "        }}\n"
        "        </style>",
        logo, title);
}

// Writes a whole page in order: frame and head, logo block, version and generation time, tab bar,
// each present tab body, the tab script, then the frame's end. A null log or schema leaves out
// both its buttons and its tab bodies.
void write_html_elements(PageWriter& out, const log_parser::LogParseResult* log,
                         const schema::SchemaAnalysis* schema, std::string_view title) {
    out.append(PAGE_START);
    out.append(head(title));
    out.append(HEAD_END);
    out.append("<div class=\"container\">");
    out.append(get_vantudb_icon_html(title));
    out.format("<p>Version: {}. Report was generated at: {}</p>",
               vantusql_transition_tool::cli::VERSION, local_time_now());
    out.append(tab_bar(log != nullptr, schema != nullptr));
    if (log != nullptr) {
        log_html::write_queries_tab(out, *log);
        log_html::write_collections_tab(out, *log);
        log_html::write_complex_types_tab(out, *log);
        // The three tabs above stream into the writer; the summary comes back as one string and is
        // appended whole.
        out.append(log_html::process_summary_html(*log));
    }
    if (schema != nullptr)
        out.append(schema_html::schema_tab(*schema));
    out.append("</div>");
    out.format("<script>{}</script>", assets::TAB_JS);
    out.append(PAGE_END);
}

// The same page that generate_html writes, kept in memory: the writer has no file, so it never
// flushes and take() returns all of it.
std::string generate_html_elements(const log_parser::LogParseResult* log,
                                   const schema::SchemaAnalysis* schema, std::string_view title) {
    PageWriter out;
    write_html_elements(out, log, schema, title);
    return std::move(out).take();
}

common::Fallible<void> generate_html(const fs::path& folder, const log_parser::LogParseResult* log,
                                     const schema::SchemaAnalysis* schema, bool show_progress,
                                     std::string_view name, std::string_view title) {
    // The folder is validated and the name sanitized before any file is created.
    const fs::path dir = QV_TRY(utils::validate_directory_path(folder));
    const std::string clean = QV_TRY(utils::sanitize_filename(name));
    if (show_progress)
        std::cout << "Writing HTML report to " << common::path_to_utf8_lossy(folder) << '\n';
    // The page goes into an AtomicFile; commit comes only after finish() has written the last
    // piece.
    utils::AtomicFile file = QV_TRY(utils::AtomicFile::create(dir, clean + ".html"));
    PageWriter out(file);
    write_html_elements(out, log, schema, title);
    QV_TRY(out.finish());
    return file.commit();
}

common::Fallible<std::vector<fs::path>> find_html_files(const fs::path& folder) {
    const fs::path dir = QV_TRY(utils::validate_directory_path(folder));
    std::vector<fs::path> files = QV_TRY(utils::regular_files(dir));
    std::vector<fs::path> found;
    for (fs::path& path : files) {
        // The extension follows the last dot, which must not be the name's first character.
        const std::string name = path.filename().native();
        // The comparison is exact and case-sensitive: "a.html" matches with its dot at 1, ".html"
        // is skipped with its dot at 0, "a.b.html" matches on its last dot, and "a.HTML" does not
        // match.
        const std::size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot > 0 &&
            name.compare(dot + 1, std::string::npos, "html") == 0) {
            // The path is moved out of files, which is not read again after the loop.
            found.push_back(std::move(path));
        }
    }
    return found;
}

// The index links to the pages in schema_analysis and log_analysis under the folder, each list
// empty when its folder cannot be listed; the page is built as one string and written with
// utils::write_file, not through PageWriter.
common::Fallible<void> generate_index_html(const fs::path& folder) {
    const fs::path dir = QV_TRY(utils::validate_directory_path(folder));
    std::string body = "<div class=\"container\">";
    body += get_vantudb_icon_html(REPORT_TITLE);
    body += fmt::format("<h2>Schema Reports</h2><ul>{}</ul>", link_list(dir, "schema_analysis"));
    body += fmt::format("<h2>Log Reports</h2><ul>{}</ul>", link_list(dir, "log_analysis"));
    body += "</div>";
    return utils::write_file(dir, "index.html", page(head("Index"), body));
}

}  // namespace report::html
