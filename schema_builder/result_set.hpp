#pragma once
// The shared product of a build: per database, the schema of every namespace that has one, the
// namespaces whose schema is new or changed in this build, and what could not be examined with the
// reason: namespaces without a schema, partitions of a collection, whole databases.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vantusql/schema/definitions.hpp"

namespace schema_builder::orchestration {

using vantusql::schema::definitions::Schema;
using SharedSchema = std::shared_ptr<const Schema>;

enum class NamespaceType : std::uint8_t { Collection = 0, View = 1 };

// "Collection" or "View".
std::string_view namespace_type_name(NamespaceType type);

struct NamespaceInfo {
    std::string database;
    std::string collection;
    NamespaceType namespace_type = NamespaceType::Collection;
};

struct NamespaceInfoWithSchema {
    std::string database;
    std::string collection;
    NamespaceType namespace_type = NamespaceType::Collection;
    SharedSchema schema;
};

namespace result_set {

using Catalog = std::unordered_map<std::string, NamespaceInfoWithSchema>;
using NamespacePair = std::pair<std::string, std::string>;

// A namespace that got no schema in this build, and why.
struct NamespaceFailure {
    std::string database;
    std::string collection;
    NamespaceType namespace_type = NamespaceType::Collection;
    std::string reason;
};

// A database whose collections could not be listed, so that none of them was examined.
struct DatabaseFailure {
    std::string database;
    std::string reason;
};

// A collection stored with the schema of the partitions that could be sampled: the others'
// documents are not described by it.
struct PartlySampled {
    std::string database;
    std::string collection;
    std::size_t failed_partitions = 0;
    std::size_t partitions = 0;
    std::string reason;  // of the first failed partition
};

struct ResultSet {
    std::unordered_map<std::string, Catalog> catalogs;
    std::set<NamespacePair> changed_namespaces;
    std::set<NamespacePair> unstable_namespaces;
    std::vector<NamespaceFailure> failures;
    std::vector<DatabaseFailure> database_failures;
    std::vector<PartlySampled> partly_sampled;

    // Stores a namespace's schema; marks it changed unless an equal entry is stored already.
    void add_schema(NamespaceInfoWithSchema entry);

    // The stored schema of a namespace, if any.
    SharedSchema lookup(std::string_view database, std::string_view collection) const;

    // The entries of the changed namespaces that have a catalog entry.
    static std::vector<NamespaceInfoWithSchema> collect_changed_schemas(ResultSet result_set);
};

}  // namespace result_set

}  // namespace schema_builder::orchestration
