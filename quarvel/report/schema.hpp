#pragma once
// The report model of the schema analysis: per collection, the fields that the SQL interface
// handles specially.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vantusql/schema/definitions.hpp"

namespace report::schema {

using vantusql::schema::definitions::Schema;

// Field path to depth. Ordered maps keep the report's output reproducible.
using DepthMap = std::map<std::string, std::uint16_t>;

struct CollectionAnalysis {
    std::string collection_name;
    DepthMap arrays;
    DepthMap arrays_of_arrays;
    DepthMap arrays_of_documents;
    DepthMap documents;
    DepthMap unstable_fields;
    std::map<std::string, std::pair<std::uint16_t, std::vector<std::string>>> multiple_types;
    std::uint32_t empty_keys = 0;

    bool operator==(const CollectionAnalysis&) const = default;
};

// A namespace whose sampling failed, listed on its database's page with the reason.
struct FailedNamespace {
    std::string collection_name;
    std::string namespace_type;  // "Collection" or "View"
    std::string reason;

    bool operator==(const FailedNamespace&) const = default;
};

struct DatabaseAnalysis {
    std::string database_name;
    std::vector<CollectionAnalysis> collections;
    // Filled by the cluster half for the pages only; the CSV archive lists sampled collections.
    std::vector<FailedNamespace> failed_namespaces;

    bool operator==(const DatabaseAnalysis&) const = default;
};

struct SchemaAnalysis {
    std::map<std::string, DatabaseAnalysis> databases;

    bool operator==(const SchemaAnalysis&) const = default;
};

// Database name to collection name to schema.
using Schemata = std::map<std::string, std::map<std::string, Schema>>;

SchemaAnalysis process_schemata(Schemata schemata);

// Walks one schema below `path` into the analysis.
void process_schema(std::string path, Schema schema, CollectionAnalysis& analysis,
                    std::uint16_t depth);

// The type names of an alternative of a multiple-types field.
std::vector<std::string> process_anyof(const Schema& schema);

}  // namespace report::schema
