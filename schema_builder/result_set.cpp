/*
 * Keeps one catalog per database, keyed by collection name, and records in changed_namespaces each
 * namespace whose entry was added or replaced by a different one. add_schema is the only writer
 * shown here. lookup reads a schema back, and collect_changed_schemas consumes a whole result set
 * to hand out the changed entries.
 */
#include "schema_builder/result_set.hpp"

namespace schema_builder::orchestration {

std::string_view namespace_type_name(NamespaceType type) {
    return type == NamespaceType::View ? "View" : "Collection";
}

namespace result_set {

void ResultSet::add_schema(NamespaceInfoWithSchema entry) {
    Catalog& catalog = catalogs[entry.database];
    auto found = catalog.find(entry.collection);
    if (found != catalog.end()) {
        const NamespaceInfoWithSchema& stored = found->second;
        // The two pointers are equal, or both are non-null and their schemas compare equal; two
        // null schemas therefore count as the same.
        const bool same_schema = stored.schema == entry.schema ||
                                 (stored.schema && entry.schema && *stored.schema == *entry.schema);
        if (stored.database == entry.database && stored.collection == entry.collection &&
            stored.namespace_type == entry.namespace_type && same_schema) {
            return;
        }
    }
    changed_namespaces.emplace(entry.database, entry.collection);
    // The key is copied first because the key and the moved entry are arguments of the same call,
    // so reading entry.collection there could see it already moved out.
    std::string key = entry.collection;
    catalog.insert_or_assign(std::move(key), std::move(entry));
}

SharedSchema ResultSet::lookup(std::string_view database, std::string_view collection) const {
    auto catalog = catalogs.find(std::string(database));
    if (catalog == catalogs.end()) {
        return nullptr;
    }
    auto entry = catalog->second.find(std::string(collection));
    return entry == catalog->second.end() ? nullptr : entry->second.schema;
}

std::vector<NamespaceInfoWithSchema> ResultSet::collect_changed_schemas(ResultSet result_set) {
    std::vector<NamespaceInfoWithSchema> changed;
    for (auto& [database, catalog] : result_set.catalogs) {
        for (auto& [key, entry] : catalog) {
            // The lookup uses the entry's own database rather than the map key, so a changed
            // namespace with no catalog entry yields nothing.
            if (result_set.changed_namespaces.contains(NamespacePair(entry.database, key))) {
                changed.push_back(std::move(entry));
            }
        }
    }
    return changed;
}

}  // namespace result_set

}  // namespace schema_builder::orchestration
