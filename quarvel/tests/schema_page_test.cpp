/*
 * Checks the schema report's rendering against exact expected text: the per-collection summary
 * list, the multiple-types entries, the schema tab, the full page, and the CSV archive. Names with
 * <, & and > show that user text is HTML-escaped. The CSV test writes into the sandbox working
 * directory and reads the zip back with read_zip.
 */
#include <gtest/gtest.h>

#include "quarvel/report/csv.hpp"
#include "quarvel/report/html.hpp"
#include "quarvel/report/schema_html.hpp"
#include "quarvel/tests/program.hpp"
#include "quarvel/tests/sandbox.hpp"
#include "quarvel/tests/zip_reader.hpp"

namespace report {
namespace {
namespace fs = std::filesystem;
using html::schema_html::collection_summarization;
using html::schema_html::multiple_types_entry;
using html::schema_html::schema_tab;
using schema::CollectionAnalysis;

using quarvel_test::contains;

// An analysis with nothing recorded gives only the fallback sentence, with no depth line.
TEST(SchemaPage, CollectionSummary) {
    CollectionAnalysis nothing;
    EXPECT_EQ(collection_summarization(nothing),
              "<ul>Schema analysis found no items to highlight.</ul>");

    CollectionAnalysis empty_keys;
    // Empty keys alone still produce the depth line, here with depth 0, followed by an error
    // callout carrying the count.
    empty_keys.empty_keys = 2;
    EXPECT_EQ(
        collection_summarization(empty_keys),
        "<ul><li>The maximum nesting depth found for this collection is: <code>0</code>.</li>"
        "<li class=\"callout form-error\">Empty keys found: 2. Empty keys do not work with SQL "
        "queries.</li></ul>");

    // Depths are 1 for arrays, 3 for objects and 2 for unstable fields, so the maximum shown is 3;
    // the multiple-types depth is 7.
    CollectionAnalysis c;
    c.arrays = {{"c.a", 1}};
    c.documents = {{"c.d", 3}};
    // The field path holds <, & and >, which appear escaped in the unstable list below.
    c.unstable_fields = {{"c.<u&>", 2}};
    c.multiple_types = {{"c.m", {7, {"int", "string"}}}};
    const std::string list = collection_summarization(c);
    // The deepest of the depth maps; the multiple-types depth takes no part.
    EXPECT_TRUE(
        list.starts_with("<ul><li>The maximum nesting depth found for this collection is: "
                         "<code>3</code>.</li><li>Arrays found: 1."));
    EXPECT_TRUE(contains(list, "<li>Objects found: 1. Objects can be flattened with the <a href="));
    EXPECT_TRUE(contains(
        list,
        "<li>Field with multiple types found: 1.\n            For best results, ensure <a href="));
    EXPECT_TRUE(contains(
        list, "<ul><li class=\"p-l-10\"><code>c.m</code> with types: int, string</li></ul></li>"));
    EXPECT_TRUE(contains(list, "<li>Fields found to be unstable: 1. <p>These fields exhibit"));
    EXPECT_TRUE(contains(
        list, "<ul><li>Field <code>c.&lt;u&amp;&gt;</code> at depth 2</li></ul></p></li></ul>"));
    // Items come in the fixed order: arrays before objects before multiple types before unstable.
    EXPECT_LT(list.find("Arrays found"), list.find("Objects found"));
    EXPECT_LT(list.find("Objects found"), list.find("multiple types"));
    EXPECT_LT(list.find("multiple types"), list.find("unstable"));
}

// Each "Object" or "Array" that occurs more than once becomes the plural phrase at every
// occurrence; order is kept and nothing is collapsed. A single "Object" stays as is.
TEST(SchemaPage, MultipleTypesEntry) {
    EXPECT_EQ(
        multiple_types_entry("c.f", {"int", "Object", "Object"}),
        "<li class=\"p-l-10\"><code>c.f</code> with types: int, Objects of multiple types</li>");
    EXPECT_EQ(
        multiple_types_entry("c.<g>", {"Array", "int", "Array"}),
        "<li class=\"p-l-10\"><code>c.&lt;g&gt;</code> with types: Arrays of multiple types, int, "
        "Arrays of multiple types</li>");
    EXPECT_EQ(multiple_types_entry("c.h", {"Object", "int"}),
              "<li class=\"p-l-10\"><code>c.h</code> with types: Object, int</li>");
}

// An empty model renders an empty <div/>; a database with no collections gets its heading and
// nothing more.
TEST(SchemaPage, TabAndPage) {
    EXPECT_EQ(
        schema_tab({}),
        "<div id=\"SchemaAnalysis\" class=\"tabcontent\"><h2>Schema Analysis</h2><div/></div>");
    schema::SchemaAnalysis model;
    CollectionAnalysis c;
    c.collection_name = "c<1>";
    model.databases["d&b"] = {"d&b", {c}};
    model.databases["empty"] = {"empty", {}};
    EXPECT_EQ(
        schema_tab(model),
        "<div id=\"SchemaAnalysis\" class=\"tabcontent\"><h2>Schema Analysis</h2><div>"
        "<div><h3>Database: d&amp;b</h3><div><h4>Collection: c&lt;1&gt;</h4><ul>Schema analysis "
        "found no items to highlight.</ul></div></div><div><h3>Database: "
        "empty</h3></div></div></div>");
    // With no first model, only the Schema Analysis tab button is rendered and no Summary tab.
    const std::string page = html::generate_html_elements(nullptr, &model, "T");
    EXPECT_TRUE(contains(
        page,
        "<div class=\"tab\">\n    \n    <button class=\"tablinks btn-green\" "
        "onclick=\"openTab(event, 'SchemaAnalysis')\">Schema Analysis</button>\n    </div>"));
    EXPECT_FALSE(contains(page, "'Summary'"));
}

// Counts are written in full: the 70000 array entries give 70000, not a truncated number.
TEST(SchemaCsv, OneEntryPerDatabaseWithFullCounts) {
    schema::SchemaAnalysis model;
    CollectionAnalysis big;
    big.collection_name = "=big";
    for (int i = 0; i < 70000; ++i)
        big.arrays.emplace("c.f" + std::to_string(i), 1);
    big.documents = {{"c.d", 1}};
    model.databases["sales"] = {"sales", {big}};
    model.databases["none"] = {"none", {}};
    // Databases with nothing sampled have pages but no entries; they still take their stems, so
    // that "sal/es" is "sales.html" and "sales" is "sales_2.html" and "sales_2_schema_*.csv".
    model.databases["sal/es"] = {"sal/es", {}, {{"gone", "Collection", "refused"}}};
    model.databases["unlisted"] = {"unlisted", {}, {}, "refused"};
    fs::create_directories("schema_csv");
    // The archive name embeds the stamp passed here.
    ASSERT_TRUE(csv::generate_csv("schema_csv", "03-07-2025_0905", nullptr, &model, false));
    const auto entries = quarvel_test::read_zip(
        quarvel_test::read_text("schema_csv/Cirro_SQL_Zazozured_03-07-2025_0905.zip"));
    // Only "none" and "sales" give entries: "sal/es" and "unlisted" have pages but no CSV.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "none_schema_03-07-2025_0905.csv");
    // A database with no collections gets an entry that holds no header either.
    EXPECT_EQ(entries[0].content, "");
    EXPECT_EQ(entries[1].name, "sales_2_schema_03-07-2025_0905.csv");
    // The collection name starting with '=' is written behind a tab character, as the expected
    // cell shows.
    EXPECT_EQ(entries[1].content,
              "\"Collection Name\",\"Arrays\",\"Arrays of Arrays\",\"Documents\",\"Arrays of "
              "Documents\",\"Unstable\",\"Multiple "
              "Types\"\n\"\t=big\",\"70000\",\"0\",\"1\",\"0\",\"0\",\"0\"\n");

    // One database name containing ".." makes the whole generation fail, and no archive is written
    // for that stamp.
    model.databases["a..b"] = {"a..b", {}};
    auto refused = csv::generate_csv("schema_csv", "03-07-2025_0906", nullptr, &model, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().report(), "Invalid filename: path traversal '..' not allowed");
    EXPECT_FALSE(fs::exists("schema_csv/Cirro_SQL_Zazozured_03-07-2025_0906.zip"));
}

}  // namespace
}  // namespace report
