#pragma once
// Narrowing the derivation state by a match predicate: the documents (or bound array elements)
// that pass a filter are described by a narrower schema than those that enter it.
//
// Predicates arrive in negative normal form (negative_normalize.hpp). The narrowing is
// conservative: a condition the schema model cannot express leaves the schema alone, and a
// condition no value can meet narrows to an unsatisfiable schema rather than failing.

#include <optional>

#include "agg_ast/ast/definitions.hpp"
#include "agg_ast/schema_derivation/error.hpp"
#include "agg_ast/schema_derivation/state.hpp"
#include "bson/value.hpp"
#include "common/result.hpp"

namespace schema_derivation {

using vantusql::schema::definitions::SchemaSet;

using MatchResult = common::Result<void, Error>;

// Narrows `state` to what passes the predicate. Fails only on an unreadable "$jsonSchema" or
// where an "$expr" operand cannot be derived; the state then keeps what was narrowed so far.
MatchResult match_derive_schema(const agg_ast::definitions::MatchExpression& predicate,
                                ResultSetState& state);
MatchResult match_derive_schema(const agg_ast::definitions::MatchLogical& predicate,
                                ResultSetState& state);
MatchResult match_derive_schema(const agg_ast::definitions::MatchMisc& predicate,
                                ResultSetState& state);
MatchResult match_derive_schema(const agg_ast::definitions::MatchField& predicate,
                                ResultSetState& state);
// The "$expr" side: narrows the references an aggregation expression needs to be true (or, by
// `state.nullability`, null) for the expression's value to satisfy the surrounding filter.
MatchResult match_derive_schema(const agg_ast::definitions::Expression& expression,
                                ResultSetState& state);

// Replaces the schema at the field (or variable) by its intersection with `schema`, taking the
// field as an aggregation field path: an array on the way is kept whole, an alternative through
// which the path reaches no value is kept only when a missing value lies in `schema`.
void intersect_if_exists(const agg_ast::definitions::Ref& field, ResultSetState& state,
                         Schema schema);

// Removes the set's members from the schema at the field, walked as above. A variable is looked
// up by its whole name.
void result_set_schema_difference(const agg_ast::definitions::Ref& field, ResultSetState& state,
                                  SchemaSet set);

// The values an equality with the literal matches, an array's elements aside: numbers of
// every type compare as numbers, texts and symbols as texts, null and undefined alike and as
// an absent field; a regular expression also matches texts; an array literal any array.
Schema schema_for_match_equality(const bson::Value& value);

// The values "$gt", "$gte", "$lt" or "$lte" with the literal can match, an array's elements
// aside: those of the literal's kind, everything above MinKey and below MaxKey.
Schema schema_for_match_range(const bson::Value& value, agg_ast::definitions::MatchBinaryOp op);

// The literal's own schema, whose single-valued members are values equal to it whatever
// their type ("$ne", "$nin"): with `null_matches_missing` a null literal also holds `Missing`.
Schema schema_for_match_bson_literal(const bson::Value& value, bool null_matches_missing);

// The same for each element of an array operand; `Any` when the operand is no array.
Schema schema_for_array_bson_values(const bson::Value& value, bool null_matches_missing);

// The schema of the types a "$type" operand names; `Any` for a type code or anything else that
// names no type by a string.
Schema schema_for_type_expr(const bson::Value& value);

}  // namespace schema_derivation
