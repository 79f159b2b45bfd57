/*
 * Builds the schema analysis of the report. For each collection, a walk over its sampled schema
 * records, by dotted path and nesting depth, the arrays, arrays of arrays, arrays of documents,
 * nested documents, open or Any fields and alternatives, and counts paths with an empty segment.
 * process_schemata calls analyse_collection for each collection in map order. analyse_collection
 * roots every path at the collection name at depth 0, runs walk_schema, then prunes overlapping
 * entries. process_anyof flattens an alternative into the display names used by the multiple-types
 * list.
 */
#include "quarvel/report/schema.hpp"

#include <algorithm>
#include <string_view>

namespace report::schema {
namespace {

using vantusql::schema::definitions::Document;
using vantusql::schema::definitions::SchemaKind;

// The open document with nothing known; its statistics take no part.
bool is_open_document(const Document& d) {
    // Such a document has no keys to descend into, so the walk records it as an unstable field and
    // not as a nested document.
    return d.keys.empty() && d.required.empty() && d.additional_properties && !d.unstable;
}

// Whether splitting the path at every "." gives an empty part.
bool has_empty_part(std::string_view path) {
    // Paths begin with the collection name, so an empty key under "orders.a" gives "orders.a." and
    // an empty key further down gives a "..". An empty collection name counts as well.
    return path.empty() || path.front() == '.' || path.back() == '.' ||
           path.find("..") != std::string_view::npos;
}

void record(DepthMap& map, const std::string& path, std::uint16_t depth) {
    // Assignment, not insert: when two visits reach one path, the later one's depth stays. A key
    // "a.b" at depth 1 and a key "a" holding "b" at depth 2 are such a case.
    map[path] = depth;
}

std::uint16_t deeper(std::uint16_t depth) {
    // Saturates instead of wrapping to 0, so a very deep path never reads as the root depth, which
    // the walk keeps out of documents.
    return depth == UINT16_MAX ? depth : static_cast<std::uint16_t>(depth + 1);
}

}  // namespace

std::vector<std::string> process_anyof(const Schema& schema) {
    std::vector<std::string> names;
    // Members of nested alternatives are listed in place, in set order.
    std::vector<const Schema*> pending{&schema};
    while (!pending.empty()) {
        const Schema* s = pending.back();
        pending.pop_back();
        switch (s->kind()) {
            case SchemaKind::Unsat:
                names.emplace_back("Unsat");
                break;
            case SchemaKind::Missing:
                names.emplace_back("Missing");
                break;
            case SchemaKind::Atomic:
                names.emplace_back(
                    vantusql::schema::definitions::atomic_display_name(*s->as_atomic()));
                break;
            case SchemaKind::Array:
                names.emplace_back("Array");
                break;
            case SchemaKind::Document:
                names.emplace_back("Object");
                break;
            case SchemaKind::Any:
                names.emplace_back("Any");
                break;
            case SchemaKind::AnyOf: {
                const auto* set = s->as_any_of();
                for (auto it = set->end(); it != set->begin();)
                    pending.push_back(&*--it);
                break;
            }
        }
    }
    return names;
}

namespace {

// The walk of process_schema, which only reads the schema.
void walk_schema(std::string path, const Schema& schema, CollectionAnalysis& analysis,
                 std::uint16_t depth) {
    struct Visit {
        std::string path;
        const Schema* schema;
        std::uint16_t depth;
    };
    // An explicit stack in place of recursion: sampled schemas may nest deeply. Children are
    // pushed in reverse, so the visits come in the order of a recursive pre-order walk, which
    // decides what a repeated path keeps.
    std::vector<Visit> stack;
    stack.push_back({std::move(path), &schema, depth});
    while (!stack.empty()) {
        Visit v = std::move(stack.back());
        stack.pop_back();
        if (has_empty_part(v.path))
            ++analysis.empty_keys;
        switch (v.schema->kind()) {
            case SchemaKind::Array: {
                // An array does not deepen the walk: its item is visited at the same path and
                // depth. So an array of documents also reaches the Document case and lands in
                // documents until analyse_collection removes it.
                const Schema* item = v.schema->as_array();
                if (item->kind() == SchemaKind::Array)
                    record(analysis.arrays_of_arrays, v.path, v.depth);
                if (item->kind() == SchemaKind::Document) {
                    record(analysis.arrays_of_documents, v.path, v.depth);
                }
                record(analysis.arrays, v.path, v.depth);
                stack.push_back({std::move(v.path), item, v.depth});
                break;
            }
            case SchemaKind::Document: {
                const Document& document = *v.schema->as_document();
                if (is_open_document(document)) {
                    record(analysis.unstable_fields, v.path, v.depth);
                    break;
                }
                // Depth 0 is the collection's root document, which is not reported as a nested
                // object.
                if (v.depth != 0)
                    record(analysis.documents, v.path, v.depth);
                for (auto it = document.keys.end(); it != document.keys.begin();) {
                    --it;
                    // The bare key is used only when the walk was started at an empty path.
                    std::string child = v.path.empty() ? it->first : v.path + "." + it->first;
                    stack.push_back({std::move(child), &it->second, deeper(v.depth)});
                }
                break;
            }
            case SchemaKind::AnyOf: {
                // The whole alternative is listed once under its path, then each member is walked
                // at that same path and depth. So an AnyOf holding an array also records the path
                // in arrays.
                analysis.multiple_types[v.path] = {v.depth, process_anyof(*v.schema)};
                const auto* set = v.schema->as_any_of();
                for (auto it = set->end(); it != set->begin();) {
                    stack.push_back({v.path, &*--it, v.depth});
                }
                break;
            }
            case SchemaKind::Any:
                record(analysis.unstable_fields, v.path, v.depth);
                break;
            // An array that held no values has an Unsat item, and views may derive Missing:
            // neither is a field the SQL interface treats specially.
            case SchemaKind::Unsat:
            case SchemaKind::Missing:
            case SchemaKind::Atomic:
                break;
        }
    }
}

}  // namespace

void process_schema(std::string path, Schema schema, CollectionAnalysis& analysis,
                    std::uint16_t depth) {
    // Unlike analyse_collection, no entries are removed afterwards, so an array of arrays also
    // stays in arrays.
    walk_schema(std::move(path), schema, analysis, depth);
}

CollectionAnalysis analyse_collection(std::string collection_name, const Schema& schema) {
    CollectionAnalysis c;
    c.collection_name = collection_name;
    walk_schema(std::move(collection_name), schema, c, 0);
    // An array of arrays is reported only as such, not also as a plain array. Likewise an array of
    // documents is not counted again as a nested document.
    for (const auto& [p, depth] : c.arrays_of_arrays)
        c.arrays.erase(p);
    for (const auto& [p, depth] : c.arrays_of_documents)
        c.documents.erase(p);
    return c;
}

SchemaAnalysis process_schemata(Schemata schemata) {
    SchemaAnalysis model;
    for (auto& [database, collections] : schemata) {
        // Only sampled collections are filled in here; failed namespaces and the listing failure
        // stay empty.
        DatabaseAnalysis analysis{database, {}};
        for (auto& [collection, schema] : collections)
            analysis.collections.push_back(analyse_collection(collection, schema));
        model.databases.insert_or_assign(database, std::move(analysis));
    }
    return model;
}

}  // namespace report::schema
