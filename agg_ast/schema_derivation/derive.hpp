#pragma once
// Deriving the schema of what a stage, an expression or an operator yields, and of a whole
// pipeline's output.

#include <optional>
#include <string>
#include <vector>

#include "agg_ast/ast/definitions.hpp"
#include "agg_ast/schema_derivation/error.hpp"
#include "agg_ast/schema_derivation/state.hpp"
#include "common/result.hpp"

namespace schema_derivation {

// What $searchMeta yields (and $$SEARCH_META holds): {count: {lowerBound, total}}, both longs.
const Schema& search_meta();
inline constexpr vantusql::schema::definitions::ConstantSchema SEARCH_META{&search_meta};

using DeriveResult = common::Result<Schema, Error>;

// The schema of the documents leaving the stage, given that `state.result_set_schema`
// describes the documents entering it. Storing the result in the state is the caller's task.
DeriveResult derive_schema(const agg_ast::definitions::Stage& stage, ResultSetState& state);
// The schema of the value an expression or operator yields for one flowing document.
DeriveResult derive_schema(const agg_ast::definitions::Expression& expression,
                           ResultSetState& state);
DeriveResult derive_schema(const agg_ast::definitions::TaggedOperator& op, ResultSetState& state);
DeriveResult derive_schema(const agg_ast::definitions::UntaggedOperator& op, ResultSetState& state);

// The simplified schema of the documents leaving the pipeline. With a collection and `Any`
// flowing, the derivation starts from that collection's schema in `state.current_db` when
// one is known. After success the state holds `Any` again. The stages are only read, so callers
// need not copy them.
DeriveResult derive_schema_for_pipeline(const std::vector<agg_ast::definitions::Stage>& pipeline,
                                        std::optional<std::string> collection,
                                        ResultSetState& state);

}  // namespace schema_derivation
