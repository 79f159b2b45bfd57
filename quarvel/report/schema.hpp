#pragma once
// The report model of the schema analysis: per collection, the fields that the SQL interface
// handles specially.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantusql/schema/definitions.hpp"

namespace report::schema {

using vantusql::schema::definitions::Schema;

// Field path to depth. Ordered maps keep the report's output reproducible.
using DepthMap = std::map<std::string, std::uint16_t>;

// Partitions of a collection that could not be sampled: its schema describes only the others.
struct UnsampledPartitions {
    std::size_t failed = 0;
    std::size_t partitions = 0;
    std::string reason;  // of the first one

    bool operator==(const UnsampledPartitions&) const = default;
};

struct CollectionAnalysis {
    std::string collection_name;
    DepthMap arrays;
    DepthMap arrays_of_arrays;
    DepthMap arrays_of_documents;
    DepthMap documents;
    DepthMap unstable_fields;
    std::map<std::string, std::pair<std::uint16_t, std::vector<std::string>>> multiple_types;
    std::uint32_t empty_keys = 0;
    std::optional<UnsampledPartitions> unsampled;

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
    // What the cluster half could not examine, shown on the pages; the CSV archive lists sampled
    // collections only.
    std::vector<FailedNamespace> failed_namespaces;
    // Why the database's collections could not be listed, when they could not.
    std::optional<std::string> listing_failure;

    bool operator==(const DatabaseAnalysis&) const = default;
};

struct SchemaAnalysis {
    std::map<std::string, DatabaseAnalysis> databases;

    bool operator==(const SchemaAnalysis&) const = default;
};

// Database name to collection name to schema.
using Schemata = std::map<std::string, std::map<std::string, Schema>>;

SchemaAnalysis process_schemata(Schemata schemata);

// The analysis of one collection's schema, as process_schemata makes it; the cluster run builds
// its models one announced collection at a time with it.
CollectionAnalysis analyse_collection(std::string collection_name, const Schema& schema);

// Walks one schema below `path` into the analysis.
void process_schema(std::string path, Schema schema, CollectionAnalysis& analysis,
                    std::uint16_t depth);

// The type names of an alternative of a multiple-types field.
std::vector<std::string> process_anyof(const Schema& schema);

}  // namespace report::schema
