#pragma once
// The state a derivation carries from step to step.

#include <map>
#include <memory>
#include <string>

#include "agg_ast/ast/definitions.hpp"
#include "vantusql/schema/definitions.hpp"

namespace schema_derivation {

using vantusql::schema::definitions::Satisfaction;
using vantusql::schema::definitions::Schema;

// The schemas of the collections a pipeline may read, keyed by database and collection.
using NamespaceSchemas = std::map<agg_ast::definitions::Namespace, Schema>;

struct ResultSetState {
    // The variables in scope, by name without the leading "$$".
    std::map<std::string, Schema, std::less<>> variables;
    // The schema of the documents flowing into the step being derived.
    Schema result_set_schema = Schema::any();
    // The database that bare collection names are resolved against.
    std::string current_db;
    // Shared read-only by every copy of the state; never null.
    std::shared_ptr<const NamespaceSchemas> namespace_schemas =
        std::make_shared<const NamespaceSchemas>();
    // True while the expressions of a $group or $setWindowFields stage are derived; only the
    // outermost expression of an accumulator sees it (see derive_schema).
    bool accumulator_context = false;
    // True while the outermost expression of an accumulator is derived.
    bool in_accumulator = false;
    // Whether the expression being derived may be null for the filter around it to hold.
    Satisfaction nullability = Satisfaction::Not;

    // A fresh state for one view: `Any` flowing, nothing in scope.
    static ResultSetState make(std::string current_db,
                               std::shared_ptr<const NamespaceSchemas> namespace_schemas);

    // An independent copy that shares only the map of collection schemas.
    ResultSetState clone() const { return *this; }
};

}  // namespace schema_derivation
