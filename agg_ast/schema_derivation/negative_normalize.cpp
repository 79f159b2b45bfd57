/*
 * Builds the logical negation of aggregation expressions and of match predicates, and rewrites a
 * predicate so that $nor and $not are pushed down to its leaves. get_negation on an expression
 * turns comparisons and $and/$or into their complements. For other operators it builds a test of
 * whether the result is one of the falsy values that operator can yield, chosen by untagged_test
 * or tagged_test and built by apply. get_negation on a predicate follows De Morgan's laws and,
 * where the match language has no complement, returns a predicate that narrows nothing.
 * get_negative_normal_form walks a predicate, keeping $and and $or and calling get_negation for
 * the members of $nor and $not.
 */
#include "agg_ast/schema_derivation/negative_normalize.hpp"

#include <utility>
#include <vector>

#include "agg_ast/schema_derivation/math_operators.hpp"
#include "agg_ast/schema_derivation/tagged_internal.hpp"

namespace schema_derivation::negative_normalize {

namespace ad = agg_ast::definitions;
using ad::as;
using ad::Expression;
using ad::ExpressionKind;
using ad::LiteralValue;
using ad::MatchArrayExpression;
using ad::MatchArrayExpressionKind;
using ad::MatchBinaryOp;
using ad::MatchExpression;
using ad::MatchExpressionKind;
using ad::MatchLogical;
using ad::MatchLogicalKind;
using ad::MatchMisc;
using ad::MatchMiscKind;
using ad::MatchNotExpressionKind;
using ad::OperatorMap;
using ad::Ref;
using ad::TaggedOperator;
using ad::UntaggedOperator;
using T = ad::TaggedOperatorKind;
using U = ad::UntaggedOperatorName;

// Parsed once, on the first call, and kept in a function-local static.
const bson::Decimal128& decimal_zero() {
    static const bson::Decimal128 zero = bson::Decimal128::parse("0.0").value();
    return zero;
}

// Decides the boolean for a flipped "$exists" operand: false, a zero double, int32 or int64, null
// and undefined count as falsy, while strings, arrays and documents do not. Example: 1 gives
// false, so {$exists: 1} negates to {$exists: false}; 0 gives true.
bool is_falsy_for_negation(const bson::Value& value) {
    if (const double* d = value.as_double())
        return *d == 0.0;
    if (const bool* b = value.as_bool())
        return !*b;
    if (const std::int32_t* i = value.as_int32())
        return *i == 0;
    if (const std::int64_t* i = value.as_int64())
        return *i == 0;
    if (const bson::Decimal128* d = value.as_decimal128())
        return *d == DECIMAL_ZERO;
    return value.is_null() || value.is_undefined();
}

// Only operands reported clear get a flipped "$exists". Undefined, a decimal, and an empty string,
// array or document do not, and fall through to the "$not" wrapper in negate_binary_operator.
bool exists_operand_is_clear(const bson::Value& value) {
    if (value.is_undefined() || value.as_decimal128())
        return false;
    if (const std::string* text = value.as_string())
        return !text->empty();
    if (const bson::Array* elements = value.as_array())
        return !elements->empty();
    if (const bson::Document* document = value.as_document())
        return !document->empty();
    return true;
}

namespace {

MatchExpression logical(MatchLogicalKind kind, std::vector<MatchExpression> members) {
    switch (kind) {
        case MatchLogicalKind::And:
            return MatchExpression(MatchLogical(as<MatchLogicalKind::And>, std::move(members)));
        case MatchLogicalKind::Or:
            return MatchExpression(MatchLogical(as<MatchLogicalKind::Or>, std::move(members)));
        // Callers pass only And, Or or Nor, so any other kind lands here and yields "$nor".
        default:
            return MatchExpression(MatchLogical(as<MatchLogicalKind::Nor>, std::move(members)));
    }
}

// One member unwrapped, else the logical form of them all.
MatchExpression one_or(MatchLogicalKind kind, std::vector<MatchExpression> members) {
    // An empty member list still goes to logical and yields a logical form with no members.
    if (members.size() == 1)
        return std::move(members.front());
    return logical(kind, std::move(members));
}

// A one-operator field condition, e.g. {field: {$ne: value}}.
MatchExpression field_condition(const Ref& field, MatchBinaryOp op, bson::Value value) {
    OperatorMap ops;
    ops.insert(op, std::move(value));
    return MatchExpression(ad::MatchField{field, std::move(ops)});
}

// Wraps an aggregation expression as a "$expr" predicate.
MatchExpression expr(Expression expression) {
    return MatchExpression(ad::MatchExpr{ad::Box<Expression>(std::move(expression))});
}

// ---- aggregation expressions ----

Expression literal(LiteralValue value) {
    return Expression(std::move(value));
}
Expression null_literal() {
    return literal(LiteralValue(as<ad::LiteralKind::Null>, bson::Null{}));
}
Expression zero_literal() {
    return literal(LiteralValue(as<ad::LiteralKind::Int32>, std::int32_t{0}));
}
Expression false_literal() {
    return literal(LiteralValue(as<ad::LiteralKind::Boolean>, false));
}

Expression untagged(U op, std::vector<Expression> args) {
    return Expression(UntaggedOperator{op, std::move(args)});
}

// The null half of every combined test below, each of which joins it with equality to 0 and/or to
// false under an untagged $or.
Expression null_test(const Expression& e) {
    return untagged(U::Lte, {e, null_literal()});
}
Expression false_test(const Expression& e) {
    return untagged(U::Eq, {e, false_literal()});
}
Expression null_or_zero_test(const Expression& e) {
    return untagged(U::Or, {null_test(e), untagged(U::Eq, {e, zero_literal()})});
}
Expression null_or_false_test(const Expression& e) {
    return untagged(U::Or, {null_test(e), false_test(e)});
}
Expression zero_or_false_test(const Expression& e) {
    return untagged(U::Or, {untagged(U::Eq, {e, zero_literal()}), false_test(e)});
}
// Covers null, zero and false together; e is copied into each of the three branches.
Expression falsy_test(const Expression& e) {
    return untagged(U::Or, {null_test(e), untagged(U::Eq, {e, zero_literal()}), false_test(e)});
}

// Each Test names the falsy values an operator can yield, and so the values its negation must look
// for; LiteralFalse is for results that are never falsy.
enum class Test { Null, False, NullOrZero, NullOrFalse, ZeroOrFalse, Falsy, LiteralFalse };

// LiteralFalse ignores e. The final return is reached only by a value outside the enumerators.
Expression apply(Test test, const Expression& e) {
    switch (test) {
        case Test::Null:
            return null_test(e);
        case Test::False:
            return false_test(e);
        case Test::NullOrZero:
            return null_or_zero_test(e);
        case Test::NullOrFalse:
            return null_or_false_test(e);
        case Test::ZeroOrFalse:
            return zero_or_false_test(e);
        case Test::Falsy:
            return falsy_test(e);
        case Test::LiteralFalse:
            return false_literal();
    }
    return e;
}

// Picks the Test from the result type of an untagged operator: numbers may be null or zero;
// strings, arrays, objects and dates only null; booleans null or false; and pass-through operators
// any falsy value. Example: "$strLenCP" gives NullOrZero, so its negation is {$or: [{$lte: [e,
// null]}, {$eq: [e, 0]}]}.
Test untagged_test(U op) {
    // Checked before the switch, so the operators of math_operators.hpp need no case below.
    if (is_numeric_math(op))
        return Test::NullOrZero;
    switch (op) {
        case U::Add:
        case U::Avg:
        case U::BinarySize:
        case U::BitAnd:
        case U::BitNot:
        case U::BitOr:
        case U::BitXor:
        case U::BsonSize:
        case U::CovariancePop:
        case U::CovarianceSamp:
        case U::Count:
        case U::IndexOfArray:
        case U::IndexOfBytes:
        case U::IndexOfCP:
        case U::NumberDouble:
        case U::Round:
        case U::SqlBitLength:
        case U::SqlCos:
        case U::SqlIndexOfCP:
        case U::SqlLog:
        case U::SqlMod:
        case U::SqlNeg:
        case U::SqlPos:
        case U::SqlRound:
        case U::SqlSin:
        case U::SqlSize:
        case U::SqlSqrt:
        case U::SqlStrLenCP:
        case U::SqlStrLenBytes:
        case U::SqlSum:
        case U::SqlTan:
        case U::StdDevPop:
        case U::StdDevSamp:
        case U::Subtract:
        case U::ToDecimal:
        case U::ToDouble:
        case U::ToInt:
        case U::ToLong:
        // Numbers that may be zero: a score, a random draw, a hash, a timestamp's parts.
        case U::Meta:
        case U::Rand:
        case U::ToHashedIndexKey:
        case U::TSIncrement:
        case U::TSSecond:
        // Counts, lengths and sums, which are zero at times, and orderings, zero when equal.
        case U::Cmp:
        case U::Size:
        case U::Strcasecmp:
        case U::StrLenBytes:
        case U::StrLenCP:
        case U::Sum:
            return Test::NullOrZero;
        case U::ArrayToObject:
        case U::Concat:
        case U::ConcatArrays:
        case U::MergeObjects:
        case U::ObjectToArray:
        case U::Range:
        case U::ReverseArray:
        case U::SetIntersection:
        case U::SetDifference:
        case U::SetUnion:
        case U::Slice:
        case U::Split:
        case U::Substr:
        case U::SubstrBytes:
        case U::SubstrCP:
        case U::ToDate:
        case U::ToObjectId:
        case U::ToString:
        case U::ToLower:
        case U::ToUpper:
        case U::Type:
        case U::SqlSubstrCP:
        case U::SqlToLower:
        case U::SqlToUpper:
            return Test::Null;
        case U::SqlAnd:
        case U::SqlBetween:
        case U::SqlEq:
        case U::SqlGt:
        case U::SqlGte:
        case U::SqlIn:
        case U::SqlIs:
        case U::SqlLt:
        case U::SqlLte:
        case U::SqlNe:
        case U::SqlNot:
        case U::SqlOr:
        case U::AllElementsTrue:
        case U::AnyElementTrue:
        case U::ToBool:
            return Test::NullOrFalse;
        // These return one of their inputs or a stored value, so any falsy value can come out.
        case U::ArrayElemAt:
        case U::Coalesce:
        case U::First:
        case U::IfNull:
        case U::Last:
        case U::Literal:
        case U::Max:
        case U::Min:
        case U::NullIf:
            return Test::Falsy;
        case U::Locf:
            return Test::Falsy;
        // Results here are tested for false alone, with no null branch.
        case U::IsArray:
        case U::IsNumber:
        case U::ZqlBetween:
        // Set and membership tests.
        case U::In:
        case U::NotIn:
        case U::SetEquals:
        case U::SetIsSubset:
            return Test::False;
        case U::Is:
            return Test::ZeroOrFalse;
        // The negation of these is the constant false, whatever their arguments.
        case U::AddToSet:
        case U::Push:
        case U::SampleRate:
        case U::SqlSlice:
        case U::SqlSplit:
            return Test::LiteralFalse;
        default:
            // The operators with rules of their own never reach here; any other value is
            // false exactly when it is falsy.
            return Test::Falsy;
    }
}

// The same scheme for tagged operators: date parts, DateDiff, Median and Percentile may be null or
// zero; a regex match only false; string, array and date builders only null.
Test tagged_test(T kind) {
    if (is_date_part(kind))
        return Test::NullOrZero;
    switch (kind) {
        case T::Regex:
            return Test::False;
        case T::RegexFind:
        case T::RegexFindAll:
        case T::Trim:
        case T::LTrim:
        case T::RTrim:
        case T::ReplaceAll:
        case T::ReplaceOne:
        case T::FirstN:
        case T::LastN:
        case T::Filter:
        case T::Map:
        case T::MaxNArrayElement:
        case T::MinNArrayElement:
        case T::SortArray:
        case T::Zip:
        case T::DateToParts:
        case T::DateFromParts:
        case T::DateFromString:
        case T::DateToString:
        case T::DateAdd:
        case T::DateSubtract:
        case T::DateTrunc:
            return Test::Null;
        case T::DateDiff:
        case T::Median:
        case T::Percentile:
            return Test::NullOrZero;
        default:
            // The rest, "$let" aside, may yield any value: only a falsy one fails.
            return Test::Falsy;
    }
}

Expression negate_untagged(const Expression& e, const UntaggedOperator& op) {
    // same_args keeps the operands and swaps the operator, e.g. {$lt: [a, b]} becomes {$gte: [a,
    // b]}.
    auto same_args = [&](U negated) { return untagged(negated, op.args); };
    // negated_args applies De Morgan: each operand is negated recursively and the complementary
    // combinator joins them, so {$and: [x, y]} becomes {$or: [not x, not y]}.
    auto negated_args = [&](U combined) {
        std::vector<Expression> args;
        args.reserve(op.args.size());
        for (const Expression& a : op.args)
            args.push_back(get_negation(a));
        return untagged(combined, std::move(args));
    };
    switch (op.op) {
        case U::Eq:
            return same_args(U::Ne);
        case U::Ne:
            return same_args(U::Eq);
        case U::Lt:
            return same_args(U::Gte);
        case U::Gte:
            return same_args(U::Lt);
        case U::Lte:
            return same_args(U::Gt);
        case U::Gt:
            return same_args(U::Lte);
        case U::And:
            return negated_args(U::Or);
        case U::Or:
            return negated_args(U::And);
        // With an operand, double negation cancels and the first operand is returned; any further
        // operands are dropped.
        case U::Not:
            // "$not" without an operand: left as it is, it narrows nothing.
            return op.args.empty() ? e : op.args.front();
        // The $cond is bound once to a $let variable, and the three-way falsy test reads that
        // variable instead of copying the whole $cond into each branch.
        case U::Cond: {
            ad::Let let;
            let.vars.insert("expression_to_negate", e);
            let.inside =
                ad::Box<Expression>(falsy_test(Expression(Ref::variable("expression_to_negate"))));
            return Expression(TaggedOperator(as<T::Let>, std::move(let)));
        }
        // Every other operator is negated by testing its result for the falsy values untagged_test
        // picks.
        default:
            return apply(untagged_test(op.op), e);
    }
}

}  // namespace

// Returns an expression that holds where the input is falsy. References and literals get the full
// falsy test, since their value can be anything.
Expression get_negation(const Expression& expression) {
    switch (expression.kind()) {
        case ExpressionKind::Ref:
        case ExpressionKind::Literal:
            return falsy_test(expression);
        case ExpressionKind::Array:
        case ExpressionKind::Document:
            // Never false, so never negated: the literal false.
            return false_literal();
        case ExpressionKind::UntaggedOperator:
            return negate_untagged(expression, expression.get<ExpressionKind::UntaggedOperator>());
        case ExpressionKind::TaggedOperator: {
            const TaggedOperator& op = expression.get<ExpressionKind::TaggedOperator>();
            // A $let keeps its bindings and negates only its body, so the variables stay in scope
            // for the negated body.
            if (const ad::Let* let = op.get_if<T::Let>()) {
                ad::Let negated;
                negated.vars = let->vars;
                negated.inside = ad::Box<Expression>(get_negation(*let->inside));
                return Expression(TaggedOperator(as<T::Let>, std::move(negated)));
            }
            // A fallback for a null or unreadable date may be any value.
            const auto* from = op.get_if<T::DateFromString>();
            const auto* to = op.get_if<T::DateToString>();
            // Only these fallbacks leave the result open to any value; without them, the rule from
            // tagged_test applies.
            if ((from && (from->on_error || from->on_null)) || (to && to->on_null))
                return falsy_test(expression);
            return apply(tagged_test(op.kind()), expression);
        }
    }
    // Reached only for a kind outside the cases above.
    return expression;
}

// Negates one field operator: Eq/Ne and In/Nin swap, a clear $exists flips its operand, and any
// other operator is wrapped in $not with the same value. Example: {a: {$in: [1, 2]}} becomes {a:
// {$nin: [1, 2]}}.
MatchExpression negate_binary_operator(const Ref& field, MatchBinaryOp op,
                                       const bson::Value& value) {
    using M = MatchBinaryOp;
    switch (op) {
        case M::Eq:
            return field_condition(field, M::Ne, value);
        case M::Ne:
            return field_condition(field, M::Eq, value);
        case M::In:
            return field_condition(field, M::Nin, value);
        case M::Nin:
            return field_condition(field, M::In, value);
        case M::Exists:
            // An operand that is not clear falls through to the $not wrapper below.
            if (exists_operand_is_clear(value))
                return field_condition(field, M::Exists, bson::Value(is_falsy_for_negation(value)));
            [[fallthrough]];
        default: {
            // No complement in the match language (a range or bit test also fails for other
            // types and absent fields): a "$not" that narrows nothing.
            OperatorMap ops;
            ops.insert(op, value);
            return MatchExpression(MatchLogical(
                as<MatchLogicalKind::Not>,
                ad::MatchNot{field, ad::MatchNotExpression(as<MatchNotExpressionKind::Query>,
                                                           std::move(ops))}));
        }
    }
}

// The negation of every operator of a field, one of them holding: "$not" with several
// operators, and the negation of a field condition.
static MatchExpression negate_operators(const Ref& field, const OperatorMap& ops) {
    // The operators on one field form a conjunction, so by De Morgan each is negated on its own
    // and the results are joined by $or. One operator comes back unwrapped, and an empty map gives
    // an $or with no members. Example: {a: {$gt: 1, $ne: 3}} becomes $or of a $not over {$gt: 1}
    // on a and {a: {$eq: 3}}.
    std::vector<MatchExpression> results;
    for (const auto& [op, value] : ops)
        results.push_back(negate_binary_operator(field, op, value));
    return one_or(MatchLogicalKind::Or, std::move(results));
}

MatchExpression get_negation(const ad::MatchField& field) {
    return negate_operators(field.field, field.ops);
}

// A value fails "$elemMatch" when it is no array or when no element of it matches: no
// condition on one element says that, so the negation narrows nothing (an empty "$and").
MatchExpression negate_elem_match(Ref /*field*/, const MatchArrayExpression& /*query*/) {
    // Neither argument is read; the result is the same for every element match.
    return logical(MatchLogicalKind::And, {});
}

// Negates a predicate by its kind; the members of $and and $or are negated recursively.
MatchExpression get_negation(const MatchExpression& predicate) {
    switch (predicate.kind()) {
        case MatchExpressionKind::Expr: {
            const Expression& e = *predicate.get<MatchExpressionKind::Expr>().expr;
            switch (e.kind()) {
                case ExpressionKind::TaggedOperator:
                case ExpressionKind::UntaggedOperator:
                    // Operator expressions are negated in the expression language and wrapped
                    // again in $expr.
                    return expr(get_negation(e));
                default:
                    // A reference or a constant: true where the value is falsy.
                    return expr(falsy_test(e));
            }
        }
        case MatchExpressionKind::Logical: {
            const MatchLogical& l = predicate.get<MatchExpressionKind::Logical>();
            auto negate_all = [](const std::vector<MatchExpression>& members) {
                std::vector<MatchExpression> out;
                out.reserve(members.size());
                for (const MatchExpression& m : members)
                    out.push_back(get_negation(m));
                return out;
            };
            switch (l.kind()) {
                case MatchLogicalKind::And:
                    // De Morgan: $and becomes the $or of the negated members and $or becomes $and;
                    // a single member is returned unwrapped.
                    return one_or(MatchLogicalKind::Or, negate_all(l.get<MatchLogicalKind::And>()));
                case MatchLogicalKind::Or:
                    return one_or(MatchLogicalKind::And, negate_all(l.get<MatchLogicalKind::Or>()));
                case MatchLogicalKind::Nor:
                    // $nor is the negation of $or, so its own negation is the $or of its members
                    // as written.
                    return logical(MatchLogicalKind::Or, l.get<MatchLogicalKind::Nor>());
                case MatchLogicalKind::Not: {
                    const ad::MatchNot& n = l.get<MatchLogicalKind::Not>();
                    switch (n.expr.kind()) {
                        // Double negation: a $not over a field query negates to the field query
                        // itself.
                        case MatchNotExpressionKind::Query:
                            return MatchExpression(ad::MatchField{
                                n.field, n.expr.get<MatchNotExpressionKind::Query>()});
                        case MatchNotExpressionKind::Regex: {
                            // The $not operand is either a document, whose "$regex" becomes the
                            // pattern (null when absent) and whose "$options" become the options,
                            // or another value, kept whole as the pattern with no options.
                            const bson::Value& v = n.expr.get<MatchNotExpressionKind::Regex>();
                            ad::MatchRegex regex{n.field, v, std::nullopt};
                            if (const bson::Document* d = v.as_document()) {
                                const bson::Value* pattern = d->get("$regex");
                                regex.pattern = pattern ? *pattern : bson::Value(bson::Null{});
                                if (const bson::Value* options = d->get("$options"))
                                    regex.options = *options;
                            }
                            return MatchExpression(MatchMisc(std::move(regex)));
                        }
                        // The negation of a negated $elemMatch is the $elemMatch itself.
                        case MatchNotExpressionKind::Element:
                            return MatchExpression(MatchMisc(ad::MatchElement{
                                n.field, n.expr.get<MatchNotExpressionKind::Element>()}));
                    }
                    break;
                }
            }
            // Reached only for a logical or $not kind outside the cases handled.
            break;
        }
        case MatchExpressionKind::Misc: {
            const MatchMisc& m = predicate.get<MatchExpressionKind::Misc>();
            // A top-level $elemMatch negates to the empty $and of negate_elem_match.
            if (const ad::MatchElement* e = m.get_if<MatchMiscKind::Element>())
                return negate_elem_match(e->field, e->query);
            // The documents outside a "$jsonSchema" have no schema of their own: an empty "$and",
            // which narrows nothing. The other forms narrow nothing as they are.
            if (m.is(MatchMiscKind::JsonSchema))
                return logical(MatchLogicalKind::And, {});
            return predicate;
        }
        case MatchExpressionKind::Field:
            return get_negation(predicate.get<MatchExpressionKind::Field>());
    }
    return predicate;
}

// Rewrites a predicate so that $nor and $not are replaced by negations of what they hold; field
// and misc predicates are leaves and stay as written.
MatchExpression get_negative_normal_form(const MatchExpression& predicate) {
    switch (predicate.kind()) {
        case MatchExpressionKind::Misc:
        case MatchExpressionKind::Field:
            return predicate;
        case MatchExpressionKind::Expr: {
            const Expression& e = *predicate.get<MatchExpressionKind::Expr>().expr;
            const auto* op = e.get_if<ExpressionKind::UntaggedOperator>();
            // Only a $not with an operand is rewritten, into the negation of its first operand.
            if (op && op->op == U::Not && !op->args.empty())
                return expr(get_negation(op->args.front()));
            // A $cond with extra operands keeps only the first three: the condition, the then
            // branch and the else branch.
            if (op && op->op == U::Cond && op->args.size() > 3)
                return expr(untagged(
                    U::Cond, std::vector<Expression>(op->args.begin(), op->args.begin() + 3)));
            // "$not" or "$cond" short of operands stays as written.
            return predicate;
        }
        case MatchExpressionKind::Logical: {
            const MatchLogical& l = predicate.get<MatchExpressionKind::Logical>();
            // Normalises every member, negating it first when negate is set.
            auto each = [](const std::vector<MatchExpression>& members, bool negate) {
                std::vector<MatchExpression> out;
                out.reserve(members.size());
                for (const MatchExpression& m : members)
                    out.push_back(get_negative_normal_form(negate ? get_negation(m) : m));
                return out;
            };
            switch (l.kind()) {
                case MatchLogicalKind::And:
                    return one_or(MatchLogicalKind::And,
                                  each(l.get<MatchLogicalKind::And>(), false));
                case MatchLogicalKind::Or:
                    return one_or(MatchLogicalKind::Or, each(l.get<MatchLogicalKind::Or>(), false));
                // The $nor of members equals the $and of their negations, each then normalised.
                // Example: {$nor: [{a: {$eq: 1}}]} becomes {a: {$ne: 1}}, the single member
                // unwrapped.
                case MatchLogicalKind::Nor:
                    return one_or(MatchLogicalKind::And,
                                  each(l.get<MatchLogicalKind::Nor>(), true));
                case MatchLogicalKind::Not: {
                    const ad::MatchNot& n = l.get<MatchLogicalKind::Not>();
                    switch (n.expr.kind()) {
                        case MatchNotExpressionKind::Query:
                            // A $not over a field query becomes the $or of its negated operators.
                            return negate_operators(n.field,
                                                    n.expr.get<MatchNotExpressionKind::Query>());
                        // A negated regex is kept as written.
                        case MatchNotExpressionKind::Regex:
                            return predicate;
                        case MatchNotExpressionKind::Element:
                            // A negated $elemMatch becomes the empty $and, which narrows nothing.
                            return negate_elem_match(n.field,
                                                     n.expr.get<MatchNotExpressionKind::Element>());
                    }
                    break;
                }
            }
            break;
        }
    }
    // Reached only for a kind outside the cases handled.
    return predicate;
}

}  // namespace schema_derivation::negative_normalize
