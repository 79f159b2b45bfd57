/*
 * Checks the HTML helpers: escaping and table rows, the header block with its inline logo, finding
 * report pages in a folder, building the index that links them, and refusing output outside the
 * allowed directory. The index test writes page files first and then reads back the index built
 * from them.
 */
#include <gtest/gtest.h>

#include "quarvel/report/html.hpp"
#include "quarvel/tests/sandbox.hpp"

namespace report::html {
namespace {
namespace fs = std::filesystem;
using quarvel_test::read_text;
using quarvel_test::sandbox;
using quarvel_test::write_text;

// Escaping maps each of <, >, &, " and ' to an entity; a label-value row is a fixed-indent
// two-cell row with the value in a highlight span.
TEST(Html, EscapeAndRows) {
    EXPECT_EQ(escape("<a href=\"x\">Tom & Jerry's</a>"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
    EXPECT_EQ(
        label_value_row("Count:", "3"),
        "<tr>\n                <td style='padding-right: 1em;'>Count:</td>\n                <td "
        "style='text-align: right;'><span class='highlight'>3</span></td>\n             </tr>");
}

// The logo is embedded as a data URI; the title goes in unescaped, so "Title <&>" appears as
// written.
TEST(Html, HeaderBlockCarriesTheLogoInline) {
    const std::string block = get_vantudb_icon_html("Title <&>");
    EXPECT_TRUE(block.starts_with(
        "<div class=\"header-container\">\n        <img src=\"data:image/png;base64,iVBORw0KGgo"));
    EXPECT_NE(
        block.find(
            "\" alt=\"VantuDB Icon\" class=\"vantudb-icon\">\n        <h1>Title <&></h1>\n        "
            "</div>\n        <style>\n        .header-container {\n            display: flex;"),
        std::string::npos);
    EXPECT_TRUE(block.ends_with("            margin-bottom: 0px;\n        }\n        </style>"));
}

// Only direct children are found (sub/deep.html is not), the ".html" suffix must match in case,
// the bare name ".html", directories and dangling links are dropped, and a link to a regular file
// is kept.
TEST(Html, FindHtmlFilesKeepsRegularHtmlFilesOnly) {
    const fs::path dir = sandbox() / "find";
    write_text(dir / "a.html", "");
    write_text(dir / "B.HTML", "");
    write_text(dir / ".html", "");
    write_text(dir / "trailing.", "");
    write_text(dir / "notes.txt", "");
    fs::create_directories(dir / "folder.html");
    fs::create_symlink(dir / "a.html", dir / "link.html");
    fs::create_symlink(dir / "gone", dir / "dangling.html");
    write_text(dir / "sub" / "deep.html", "");
    auto found = find_html_files("find");
    ASSERT_TRUE(found);
    std::vector<std::string> names;
    for (const auto& p : *found)
        names.push_back(p.string());
    // The results are sorted so the check does not rely on directory order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"find/a.html", "find/link.html"}));

    // A missing folder fails at canonicalization, and the error names the path and the system
    // message.
    EXPECT_EQ(find_html_files("no-such-folder").error().report(),
              "Failed to canonicalize path \"no-such-folder\": No such file or directory");
}

// Schema pages are listed before log pages; .txt files are skipped.
TEST(Html, IndexLinksEveryReportPage) {
    const fs::path out = sandbox() / "index-out";
    write_text(out / "log_analysis" / "Cirro_SQL_Zazozured.html", "");
    write_text(out / "schema_analysis" / "a&b #1?%.html", "");
    write_text(out / "schema_analysis" / "old.txt", "");
    ASSERT_TRUE(generate_index_html("index-out"));
    const std::string page = read_text(out / "index.html");
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html><html><head><title>Index</title><style>"));
    EXPECT_NE(
        page.find("</style></head><body><div class=\"container\"><div class=\"header-container\">"),
        std::string::npos);
    // A link's href is percent-encoded for space, '#', '?' and '%' and HTML-escaped for '&', while
    // its text is only HTML-escaped: "a&b #1?%.html" becomes "a&amp;b%20%231%3F%25.html".
    EXPECT_NE(
        page.find("</style><h2>Schema Reports</h2><ul>\n                    <li><a "
                  "href=\"schema_analysis/a&amp;b%20%231%3F%25.html\">schema_analysis/a&amp;b "
                  "#1?%.html</a></li></ul><h2>Log Reports</h2><ul>\n                    <li><a "
                  "href=\"log_analysis/Cirro_SQL_Zazozured.html\">log_analysis/"
                  "Cirro_SQL_Zazozured.html</a></li></ul></div></body></html>"),
        std::string::npos)
        << page.substr(page.find("<h2>Schema"));
    // The index page carries no script.
    EXPECT_EQ(page.find("<script>"), std::string::npos);

    // Without a schema folder the section is the heading and an empty list.
    fs::remove_all(out / "schema_analysis");
    ASSERT_TRUE(generate_index_html("index-out"));
    EXPECT_NE(
        read_text(out / "index.html").find("<h2>Schema Reports</h2><ul></ul><h2>Log Reports</h2>"),
        std::string::npos);
}

// Both writers refuse ".." as the output folder, and the page writer also refuses a file name
// containing "..".
TEST(Html, WritersRefuseFoldersOutsideTheStartDirectory) {
    EXPECT_EQ(generate_index_html("..").error().report(), "\"..\" is outside of allowed directory");
    EXPECT_EQ(generate_html("..", nullptr, nullptr, false, "x", "T").error().report(),
              "\"..\" is outside of allowed directory");
    EXPECT_EQ(generate_html(".", nullptr, nullptr, false, "../x", "T").error().report(),
              "Invalid filename: path traversal '..' not allowed");
}

}  // namespace
}  // namespace report::html
