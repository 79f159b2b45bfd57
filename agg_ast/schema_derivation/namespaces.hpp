#pragma once
// The collections a pipeline reads, so that their schemas can be gathered before derivation.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agg_ast/ast/definitions.hpp"

namespace schema_derivation {

// Every namespace the pipeline names as a source, directly or in the sub-pipelines of $lookup,
// $unionWith and $facet; a bare collection name takes the database in force where it stands.
// With a collection, (database, collection) is included.
std::set<agg_ast::definitions::Namespace> get_namespaces_for_pipeline(
    std::vector<agg_ast::definitions::Stage> pipeline, std::string database,
    std::optional<std::string> collection);

}  // namespace schema_derivation
