#pragma once
// The negative normal form of match predicates.
//
// Narrowing a schema by a filter understands conjunction, disjunction and positive field
// conditions only. Before a $match predicate narrows anything it is rewritten here: "$nor"
// disappears, negations are pushed down to single field operators and replaced by their
// complements where the match language has one ("$eq" by "$ne", "$in" by "$nin", "$exists" by
// its opposite), and negated aggregation expressions become explicit tests. A negated range or
// bit operator has no complement in the match language (a field that is absent, or of another
// type, passes "$not": {"$gt": 5}), so it stays a "$not" that narrows nothing.
//
// Every operation is pure: it reads its input and returns a new tree.

#include "agg_ast/ast/definitions.hpp"
#include "bson/decimal128.hpp"
#include "bson/value.hpp"

namespace schema_derivation::negative_normalize {

// The decimal "0.0", built on first use; only a decimal with exactly these bits is a falsy
// "$exists" operand.
const bson::Decimal128& decimal_zero();

struct ConstantDecimal {
    const bson::Decimal128& (*get)();
    operator const bson::Decimal128&() const { return get(); }
    const bson::Decimal128& operator*() const { return get(); }
};
inline constexpr ConstantDecimal DECIMAL_ZERO{&decimal_zero};

// The predicate with every "$nor" removed and negations pushed down to field operators.
agg_ast::definitions::MatchExpression get_negative_normal_form(
    const agg_ast::definitions::MatchExpression& predicate);

// A predicate, or expression, true exactly where the input is false (or, where no complement
// can be written, one that narrows nothing).
agg_ast::definitions::MatchExpression get_negation(
    const agg_ast::definitions::MatchExpression& predicate);
agg_ast::definitions::MatchExpression get_negation(const agg_ast::definitions::MatchField& field);
agg_ast::definitions::Expression get_negation(const agg_ast::definitions::Expression& expression);

// The negation of one field operator with its operand.
agg_ast::definitions::MatchExpression negate_binary_operator(const agg_ast::definitions::Ref& field,
                                                             agg_ast::definitions::MatchBinaryOp op,
                                                             const bson::Value& value);

// The negation of an "$elemMatch" on `field`.
agg_ast::definitions::MatchExpression negate_elem_match(
    agg_ast::definitions::Ref field, const agg_ast::definitions::MatchArrayExpression& query);

// Whether an "$exists" operand counts as false when "$exists" is negated (undefined included).
bool is_falsy_for_negation(const bson::Value& value);

// Whether every reader of a filter takes an "$exists" operand the same way. The server takes
// undefined and every decimal zero as false and empty texts and containers as true; a reading
// by truthiness takes empty texts and containers as false and every decimal as true. Where
// they part, "$exists" narrows nothing, and neither does its negation.
bool exists_operand_is_clear(const bson::Value& value);

}  // namespace schema_derivation::negative_normalize
