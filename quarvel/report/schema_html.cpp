/*
 * Renders the Schema Analysis tab as HTML from the schema model. schema_tab walks databases in
 * name order and emits, for each, the listing-failure note, then every sampled collection with its
 * unsampled-partitions note and summary list, then the sections of failed namespaces. Every name,
 * path and reason taken from the model goes through escape before entering the markup. The fixed
 * text and doc_link output are inserted unchanged.
 */
#include "quarvel/report/schema_html.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "quarvel/report/html.hpp"

namespace report::html::schema_html {
namespace {

// Wraps long sentences in the generated source; HTML rendering collapses the newline and spaces
// into one space.
constexpr std::string_view BREAK = "\n            ";

}  // namespace

std::string multiple_types_entry(std::string_view path, const std::vector<std::string>& types) {
    // Counted over all of the alternative's names, not only adjacent ones, to decide whether the
    // plain Object or Array label is replaced.
    const auto objects = std::count(types.begin(), types.end(), "Object");
    const auto arrays = std::count(types.begin(), types.end(), "Array");
    // Views of the type names or of string literals, which live until the format call below.
    std::vector<std::string_view> names;
    for (const std::string& type : types) {
        std::string_view name = type;
        if (name == "Object" && objects >= 2)
            name = "Objects of multiple types";
        if (name == "Array" && arrays >= 2)
            name = "Arrays of multiple types";
        // Only an immediate repeat is dropped. ["Array", "Array", "Object"] gives "Arrays of
        // multiple types, Object". ["Object", "Array", "Object"] keeps two separate "Objects of
        // multiple types" entries around "Array".
        if (names.empty() || names.back() != name)
            names.push_back(name);
    }
    // The names are joined first and the joined text is escaped as a whole.
    return fmt::format("<li class=\"p-l-10\"><code>{}</code> with types: {}</li>", escape(path),
                       escape(fmt::format("{}", fmt::join(names, ", "))));
}

std::string collection_summarization(const schema::CollectionAnalysis& c) {
    std::string items;
    if (!c.arrays.empty()) {
        items +=
            fmt::format("<li>Arrays found: {}. Arrays can be expanded with the {} operator.</li>",
                        c.arrays.size(), doc_link(Topic::Unwind, "UNWIND"));
    }
    if (!c.arrays_of_arrays.empty()) {
        items += fmt::format(
            "<li>Arrays of arrays found: {}. Arrays of arrays can be expanded with nested {} "
            "operators (i.e. UNWIND(UNWIND(...))).</li>",
            c.arrays_of_arrays.size(), doc_link(Topic::Unwind, "UNWIND"));
    }
    if (!c.arrays_of_documents.empty()) {
        items += fmt::format(
            "<li>Arrays of objects found: {}. <p>Arrays of objects can be expanded with the{}{} "
            "operator,{}and the objects can be flattened the {} operator (i.e. "
            "FLATTEN(UNWIND(...))).</p></li>",
            c.arrays_of_documents.size(), BREAK, doc_link(Topic::Unwind, "UNWIND"), BREAK,
            doc_link(Topic::Flatten, "FLATTEN"));
    }
    if (!c.documents.empty()) {
        items += fmt::format(
            "<li>Objects found: {}. Objects can be flattened with the {} operator.</li>",
            c.documents.size(), doc_link(Topic::Flatten, "FLATTEN"));
    }
    if (!c.multiple_types.empty()) {
        std::string entries;
        for (const auto& [path, depth_and_types] : c.multiple_types) {
            entries += multiple_types_entry(path, depth_and_types.second);
        }
        items += fmt::format(
            "<li>Field with multiple types found: {}.{}For best results, ensure {} is used on "
            "these "
            "fields to force the same type for analysis in your{}preferred BI "
            "tool.</p><ul>{}</ul></li>",
            c.multiple_types.size(), BREAK, doc_link(Topic::Cast, "CAST"), BREAK, entries);
    }
    if (!c.unstable_fields.empty()) {
        std::string entries;
        for (const auto& [path, depth] : c.unstable_fields) {
            entries +=
                fmt::format("<li>Field <code>{}</code> at depth {}</li>", escape(path), depth);
        }
        items += fmt::format(
            "<li>Fields found to be unstable: {}. <p>These fields exhibit significant schema and "
            "type variations across objects,{}leading to potential performance degredation if "
            "processed.</p>{}<p>See {}{}for information and ideas how to correct "
            "this.<ul>{}</ul></p></li>",
            c.unstable_fields.size(), BREAK, BREAK,
            doc_link(Topic::SchemaDesign, "Designing a Database Schema"), BREAK, entries);
    }
    if (c.empty_keys != 0) {
        items += fmt::format(
            "<li class=\"callout form-error\">Empty keys found: {}. Empty keys do not work with "
            "SQL "
            "queries.</li>",
            c.empty_keys);
    }
    // With nothing to highlight, the collection gets this fixed text and no depth line.
    if (items.empty())
        return "<ul>Schema analysis found no items to highlight.</ul>";
    // Depth is taken only from the five path maps. When none has an entry, for example when only
    // empty keys were counted, the line reports depth 0.
    std::uint16_t deepest = 0;
    for (const auto* map : {&c.arrays, &c.arrays_of_arrays, &c.arrays_of_documents, &c.documents,
                            &c.unstable_fields}) {
        for (const auto& [path, depth] : *map)
            deepest = std::max(deepest, depth);
    }
    return fmt::format(
        "<ul><li>The maximum nesting depth found for this collection is: "
        "<code>{}</code>.</li>{}</ul>",
        deepest, items);
}

std::string failed_namespace_section(const schema::FailedNamespace& failed) {
    // Any type other than exactly "View" is worded as a collection.
    std::string_view kind = failed.namespace_type == "View" ? "view" : "collection";
    return fmt::format(
        "<div><h4>Collection: {}</h4><ul><li class=\"callout form-error\">The schema of this {} "
        "could not be calculated, so it is not analysed: {}</li></ul></div>",
        escape(failed.collection_name), kind, escape(failed.reason));
}

std::string unsampled_partitions_item(const schema::UnsampledPartitions& unsampled) {
    return fmt::format(
        "<ul><li class=\"callout form-error\">{} of the {} partitions of this collection could "
        "not be sampled, so its schema describes only the documents of the others: {}</li></ul>",
        unsampled.failed, unsampled.partitions, escape(unsampled.reason));
}

std::string listing_failure_item(std::string_view reason) {
    return fmt::format(
        "<ul><li class=\"callout form-error\">The collections of this database could not be "
        "listed, so none of them is analysed: {}</li></ul>",
        escape(reason));
}

std::string schema_tab(const schema::SchemaAnalysis& model) {
    std::string databases;
    if (model.databases.empty()) {
        // An empty model still yields the tab wrapper, with an empty div as its content.
        databases = "<div/>";
    } else {
        databases = "<div>";
        for (const auto& [name, database] : model.databases) {
            databases += fmt::format("<div><h3>Database: {}</h3>", escape(name));
            if (database.listing_failure)
                databases += listing_failure_item(*database.listing_failure);
            for (const auto& c : database.collections) {
                databases += fmt::format(
                    "<div><h4>Collection: {}</h4>{}{}</div>", escape(c.collection_name),
                    c.unsampled ? unsampled_partitions_item(*c.unsampled) : std::string(),
                    collection_summarization(c));
            }
            // Failed namespaces follow all sampled collections of the database rather than being
            // merged among them by name.
            for (const auto& failed : database.failed_namespaces)
                databases += failed_namespace_section(failed);
            databases += "</div>";
        }
        databases += "</div>";
    }
    return fmt::format(
        "<div id=\"SchemaAnalysis\" class=\"tabcontent\"><h2>Schema Analysis</h2>{}</div>",
        databases);
}

}  // namespace report::html::schema_html
