#pragma once
// Expression derivation helpers that stage derivation uses besides derive_schema.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agg_ast/ast/definitions.hpp"
#include "agg_ast/schema_derivation/error.hpp"
#include "agg_ast/schema_derivation/state.hpp"
#include "common/result.hpp"

namespace schema_derivation {

// The fields of one literal document of a $documents stage, in written order, each with the
// schema of its value; an entry "$literal" holding an empty document is skipped.
common::Result<std::vector<std::pair<std::string, Schema>>, Error> derive_literal_document_fields(
    const agg_ast::definitions::OrderedMap<agg_ast::definitions::Expression>& document,
    ResultSetState& state);

// The schema of the built-in variable `name` ("NOW", "ROOT", ...), or nothing.
std::optional<Schema> builtin_variable_schema(std::string_view name, const ResultSetState& state);

}  // namespace schema_derivation
