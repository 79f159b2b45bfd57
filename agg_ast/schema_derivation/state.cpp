/*
 * Builds the starting state for one derivation; a null schema map is skipped, so namespace_schemas
 * keeps its default empty map and stays non-null.
 */
#include "agg_ast/schema_derivation/state.hpp"

#include <utility>

namespace schema_derivation {

ResultSetState ResultSetState::make(std::string current_db,
                                    std::shared_ptr<const NamespaceSchemas> namespace_schemas) {
    ResultSetState state;
    state.current_db = std::move(current_db);
    if (namespace_schemas)
        state.namespace_schemas = std::move(namespace_schemas);
    return state;
}

}  // namespace schema_derivation
