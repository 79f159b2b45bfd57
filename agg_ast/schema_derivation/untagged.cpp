// Derivation of the positional operators.

#include <string>
#include <utility>

#include "agg_ast/ast/debug.hpp"
#include "agg_ast/schema_derivation/derive.hpp"
#include "agg_ast/schema_derivation/math_operators.hpp"
#include "agg_ast/schema_derivation/operators_common.hpp"
#include "agg_ast/schema_derivation/paths.hpp"
#include "agg_ast/schema_derivation/schema_build.hpp"

namespace schema_derivation {

namespace defs = vantusql::schema::definitions;
namespace ad = agg_ast::definitions;
using ad::UntaggedOperator;
using U = ad::UntaggedOperatorName;
using defs::Atomic;

namespace {

// The document part of a schema, or nothing.
std::optional<Schema> retain_only_doc_schemas(const Schema& s) {
    // A schema that is itself a document comes back unchanged, and "any value" narrows to "any
    // document". Only an any-of is searched further. Every other schema has no document part and
    // gives nothing.
    if (s.as_document())
        return s;
    if (s.is_any())
        return defs::ANY_DOCUMENT->clone();
    const SchemaSet* members = s.as_any_of();
    if (members == nullptr)
        return std::nullopt;
    // An empty member set leaves all_documents false, so the result is the empty document, not
    // nothing.
    bool all_documents = !members->empty();
    for (const Schema& m : *members)
        all_documents = all_documents && m.as_document() != nullptr;
    // When every member is a document, the first one seeds the union and the loop then merges it
    // in once more. Otherwise the union starts from the empty document.
    Schema start = all_documents ? members->front() : defs::EMPTY_DOCUMENT->clone();
    for (const Schema& m : *members) {
        // The recursion reaches documents nested in inner any-ofs. Members with no document part
        // are passed over.
        if (std::optional<Schema> part = retain_only_doc_schemas(m))
            start = Schema::document_union(std::move(start), std::move(*part));
    }
    return start;
}

// Derives the result schema of one untagged operator from the schemas of its arguments. derive()
// picks a rule by operator name, and each rule reads argument schemas through args_, which wraps
// op.args together with the result-set state.
class Rules {
  public:
    // op_ is held by reference, so op must outlive this object. derive_schema keeps it alive by
    // using a temporary Rules for one call.
    Rules(const UntaggedOperator& op, ResultSetState& state)
        : op_(op), args_(std::span<const ad::Expression>(op.args), state) {}

    DeriveResult derive();

  private:
    Error not_enough() const { return Error::not_enough_arguments(ad::display(op_.op)); }
    // Used for operators with a fixed result type whose nullability handle_null_satisfaction works
    // out from all the arguments.
    DeriveResult nullable(Schema schema) {
        return handle_null_satisfaction(args_, std::move(schema));
    }
    // Returns a copy of the first argument's schema. first() returns a pointer instead. Both fail
    // with not_enough_arguments when there are no arguments.
    DeriveResult first_argument() {
        if (args_.empty())
            return common::err(not_enough());
        return *QV_TRY(args_.schema(0));
    }
    // Rules that need to inspect or transform the first schema use this pointer form to avoid a
    // copy.
    common::Result<const Schema*, Error> first() {
        if (args_.empty())
            return common::err(not_enough());
        return args_.schema(0);
    }

    // True when the operator is used as an accumulator, where an argument's value is taken per
    // document rather than as an array of elements.
    bool accumulator() { return args_.state().accumulator_context; }
    DeriveResult first_argument_nullable();
    DeriveResult first_argument_null_by_all();
    DeriveResult rounding();
    DeriveResult set_difference();
    DeriveResult absolute_value();
    DeriveResult literal();
    DeriveResult power();
    DeriveResult union_of_arguments();
    DeriveResult first_non_null();
    DeriveResult element_of_first();
    DeriveResult concatenation();
    DeriveResult set_intersection();
    DeriveResult array_element();
    DeriveResult merge_objects();
    DeriveResult object_to_array();
    DeriveResult array_to_object();

    const UntaggedOperator& op_;
    Arguments args_;
};

// The first argument, a missing value giving null as it does to these operators.
DeriveResult Rules::first_argument_nullable() {
    return QV_TRY(first())->upconvert_missing_to_null();
}

// The first argument, null where any argument may be null ({$round: [5, null]} is null).
DeriveResult Rules::first_argument_null_by_all() {
    // Example: {$trunc: ["$x", "$p"]} where x is a double and p may be missing. p's missing
    // becomes null, so n is May and the result is double ∪ null.
    Schema s = QV_TRY(first_argument_nullable());
    // A null first argument gives null before the others are read.
    if (s.satisfies(defs::NULLISH_OR_UNDEFINED) == Satisfaction::Must)
        return Schema(Atomic::Null);
    // std::max keeps the strongest answer across the remaining arguments, which relies on the
    // ordering Not < May < Must. A single argument that must be null is enough to make the whole
    // result null.
    Satisfaction n = Satisfaction::Not;
    for (std::size_t i = 1; i < args_.size(); ++i)
        n = std::max(n, QV_TRY(args_.schema(i))
                            ->upconvert_missing_to_null()
                            .satisfies(defs::NULLISH_OR_UNDEFINED));
    if (n == Satisfaction::Must)
        return Schema(Atomic::Null);
    return n == Satisfaction::May ? Schema::union_(std::move(s), Schema(Atomic::Null)).simplify()
                                  : s;
}

// Rounding an integer to a negative place may leave its range: 2147483647 to the tens is a
// long, a long's greatest values to the tens a double.
DeriveResult Rules::rounding() {
    Schema s = QV_TRY(first_argument_null_by_all());
    // With no place argument the rounding is to a whole number, and the type stays unchanged.
    if (args_.size() < 2)
        return s;
    // Only a literal Int32 place that is zero or more is known not to widen. A negative literal, a
    // literal of another kind, or any non-literal expression takes the widening path.
    const auto* place = args_.expression(1)->get_if<ad::ExpressionKind::Literal>();
    if (place && place->is(ad::LiteralKind::Int32) && place->get<ad::LiteralKind::Int32>() >= 0)
        return s;
    // Long is widened before Integer. An integer input therefore gains Long but not Double:
    // Integer becomes Integer ∪ Long, because the Long check ran before Long was added.
    if (s.satisfies(Schema(Atomic::Long)) != Satisfaction::Not)
        s = Schema::union_(std::move(s), Schema(Atomic::Double));
    if (s.satisfies(Schema(Atomic::Integer)) != Satisfaction::Not)
        s = Schema::union_(std::move(s), Schema(Atomic::Long));
    return s;
}

// The first argument's elements; a null or missing argument on either side gives null.
DeriveResult Rules::set_difference() {
    // Only the first two arguments are read. The result keeps the first argument's element schema,
    // and a second argument that may be null adds Null.
    Schema s = QV_TRY(first_argument_nullable());
    if (args_.size() > 1) {
        const Satisfaction n = QV_TRY(args_.schema(1))
                                   ->upconvert_missing_to_null()
                                   .satisfies(defs::NULLISH_OR_UNDEFINED);
        if (n != Satisfaction::Not)
            s = Schema::union_(std::move(s), Schema(Atomic::Null)).simplify();
    }
    return s;
}

DeriveResult Rules::absolute_value() {
    // Non-integer numeric inputs pass through unchanged. Only a possible Integer input gains Long.
    Schema s = QV_TRY(first_argument_nullable());
    // The absolute value of the least 32-bit integer is a long.
    if (s.satisfies(Schema(Atomic::Integer)) != Satisfaction::Not)
        s = Schema::union_(std::move(s), Schema(Atomic::Long));
    return s;
}

// "$literal" holds one argument, the exact value it was given (an array included).
DeriveResult Rules::literal() {
    // Zero arguments is a not-enough error. More than one is an invalid-operator error naming the
    // keyword. Exactly one is returned whole.
    if (args_.empty())
        return common::err(not_enough());
    if (args_.size() > 1)
        return common::err(Error::invalid_untagged_operator(std::string(ad::keyword(op_.op))));
    return first_argument();
}

DeriveResult Rules::power() {
    // The widening tests the result schema, not the exponent. Any result that may be integral
    // gains Double, even when the exponent is a non-negative literal.
    Schema r = QV_TRY(get_numeric_operator_schema(args_, ad::display(op_.op)));
    // An integral base to a negative integral power is a double (2 to the -1 is 0.5).
    if (!r.intersection(defs::INTEGRAL).is_unsat())
        r = Schema::union_(std::move(r), Schema(Atomic::Double));
    return r;
}

// True when the schema may be undefined. A schema for which describes_no_value holds is excluded
// even if it would satisfy Undefined.
bool may_be_undefined(const Schema& schema) {
    return !describes_no_value(schema) &&
           schema.satisfies(Schema(Atomic::Undefined)) != Satisfaction::Not;
}

// Used for $max and $min.
DeriveResult Rules::union_of_arguments() {
    // With one argument an expression works on the elements of an array (null for an empty
    // one); an accumulator takes each document's value whole.
    if (args_.size() == 1 && !accumulator()) {
        bool had_array = false;
        // had_array is set by array_elements when the argument may be an array. The elements'
        // missing is then turned into null too.
        Schema s = array_elements(QV_TRY(args_.schema(0))->upconvert_missing_to_null(), &had_array)
                       .upconvert_missing_to_null();
        return had_array || may_be_undefined(s) ? Schema::union_(std::move(s), Schema(Atomic::Null))
                                                : s;
    }
    // acc starts as a default Schema and grows by union with each argument, each upconverted from
    // missing to null first.
    Schema acc;
    for (std::size_t i = 0; i < args_.size(); ++i)
        acc = Schema::union_(std::move(acc), QV_TRY(args_.schema(i))->upconvert_missing_to_null());
    // Undefined is skipped as null is: with nothing else the result is null.
    return may_be_undefined(acc) ? Schema::union_(std::move(acc), Schema(Atomic::Null)) : acc;
}

// Used for $ifNull. Arguments are walked in order. One that must be null contributes nothing. One
// that may be null contributes only its non-null part. One that is never null stops the walk,
// because later arguments can't be reached.
DeriveResult Rules::first_non_null() {
    Schema acc;
    for (std::size_t i = 0; i < args_.size(); ++i) {
        const Schema& schema = *QV_TRY(args_.schema(i));
        // The last argument is the fallback and is taken whole, null included. Example: ["$a"
        // (string ∪ null), "$b" (int)] gives string ∪ int.
        if (i + 1 == args_.size())
            return Schema::union_(std::move(acc), schema);
        // Undefined is replaced as null is.
        switch (schema.satisfies(defs::NULLISH_OR_UNDEFINED)) {
            case Satisfaction::Must:
                break;
            case Satisfaction::May:
                acc = Schema::union_(std::move(acc), schema.subtract_nullish());
                break;
            case Satisfaction::Not:
                return Schema::union_(std::move(acc), schema);
        }
    }
    // Reached only with zero arguments, because whenever there is at least one argument the last
    // iteration always returns.
    return acc;
}

DeriveResult Rules::element_of_first() {
    // Used for $first and $last. If the argument list is empty, first() has already failed, so
    // op_.args[0] below exists.
    Schema s = QV_TRY(first())->upconvert_missing_to_null();
    // An accumulator takes each document's value whole, an array included.
    if (accumulator())
        return s;
    bool had_array = false;
    Schema elements = array_elements(s, &had_array);
    // An empty array has no element: the result is missing. An array literal with elements
    // is never empty.
    const auto* literal = op_.args[0].get_if<ad::ExpressionKind::Array>();
    // Example: {$first: [[1, 2]]} is a non-empty array literal, so the result is only the element
    // schema. {$first: "$arr"} also gains missing, since the array may be empty.
    if (had_array && !(literal && !literal->empty()))
        elements = Schema::union_(std::move(elements), Schema::missing());
    return elements;
}

// Used for $concatArrays and $setUnion. The result is an array whose items are the union of every
// argument's item schema. It gains Null when some argument may be null or missing.
DeriveResult Rules::concatenation() {
    Schema items;
    std::optional<Schema> nulls;
    for (std::size_t i = 0; i < args_.size(); ++i) {
        const Schema& s = *QV_TRY(args_.schema(i));
        if (const Schema* x = s.as_array()) {
            items = Schema::union_(std::move(items), *x);
        } else if (const SchemaSet* members = s.as_any_of()) {
            // Inside an any-of, array members give items and null or missing members give
            // nullability. Members of any other type are passed over without an error.
            for (const Schema& m : *members) {
                if (const Schema* x = m.as_array()) {
                    items = Schema::union_(std::move(items), *x);
                } else if (m.is_missing() || m == Schema(Atomic::Null)) {
                    nulls = Schema(Atomic::Null);
                }
            }
        } else if (s.is_missing()) {
            // A missing argument gives null, as a null one does.
            nulls = Schema(Atomic::Null);
        } else {
            // A plain schema that is neither an array, an any-of, nor missing is an error naming
            // the argument's index i.
            return common::err(Error::invalid_type(s, i));
        }
    }
    if (nulls)
        return Schema::union_(std::move(*nulls), Schema::array(std::move(items)));
    return Schema::array(std::move(items));
}

DeriveResult Rules::set_intersection() {
    // With no arguments the result is an array of the default Schema.
    if (args_.empty())
        return Schema::array(Schema());
    Schema acc;
    for (std::size_t i = 0; i < args_.size(); ++i) {
        const Schema& s = *QV_TRY(args_.schema(i));
        // A missing argument makes the whole intersection null.
        if (s.is_missing())
            return Schema(Atomic::Null);
        const Schema* items = s.as_array();
        if (items == nullptr)
            return common::err(Error::invalid_type(s, i));
        // The first array's items seed acc. Each later array can only narrow it, so the result's
        // item types come from the first argument.
        if (i == 0) {
            acc = *items;
            continue;
        }
        Schema widened = *items;
        // A later array that may hold numbers is widened to every numeric type before
        // intersecting. Example: first items Integer, later items Double; intersecting with Double
        // ∪ NUMERIC keeps Integer.
        if (widened.satisfies(defs::NUMERIC) != Satisfaction::Not)
            widened = Schema::union_(std::move(widened), defs::NUMERIC);
        acc = acc.intersection(widened);
    }
    return Schema::array(std::move(acc));
}

// Used for $arrayElemAt. The cases are tried in order: a plain array; an any-of; an argument that
// must be nullish; an argument that must be nullish or an array. Anything else is an error on
// argument 0.
DeriveResult Rules::array_element() {
    const Schema& s = *QV_TRY(first());
    // A null index gives null; an index out of range gives nothing (a missing value).
    const Schema null = any_of({Schema(Atomic::Null), Schema::missing()});
    if (const Schema* items = s.as_array()) {
        // Without a second argument the index is treated as possibly null (May).
        const Satisfaction index = args_.size() > 1 ? QV_TRY(args_.schema(1))
                                                          ->upconvert_missing_to_null()
                                                          .satisfies(defs::NULLISH_OR_UNDEFINED)
                                                    : Satisfaction::May;
        // A non-null index can still be out of range. The result is then the item schema ∪
        // missing, with no null.
        if (index == Satisfaction::Not)
            return Schema::union_(*items, Schema::missing()).simplify();
        return Schema::union_(*items, null).simplify();
    }
    const Schema arrays = s.intersection(defs::ANY_ARRAY);
    if (s.as_any_of()) {
        // When the any-of holds no array, a default Schema stands for the item part. It then
        // counts toward the error check below only through is_unsat().
        Schema a = arrays.as_array() ? *arrays.as_array() : Schema();
        Schema n = s.intersection(defs::NULLISH);
        if (a.is_unsat() && n.is_unsat())
            return common::err(Error::invalid_type(s, 0));
        // Example: s = [string] ∪ null gives string ∪ null ∪ missing.
        return Schema::union_(Schema::union_(std::move(n), std::move(a)), null).simplify();
    }
    if (s.satisfies(defs::NULLISH_OR_UNDEFINED) == Satisfaction::Must)
        return Schema(Atomic::Null);
    // Reached for a non-any-of argument that still may be both an array and nullish. Here the
    // array schema itself is unioned with null and missing, not its items.
    if (s.satisfies(Schema::union_(defs::NULLISH_OR_UNDEFINED, defs::ANY_ARRAY)) ==
        Satisfaction::Must)
        return Schema::union_(arrays, null);
    return common::err(Error::invalid_type(s, 0));
}

// Used for $mergeObjects.
DeriveResult Rules::merge_objects() {
    // One array argument (in an expression): the documents it holds merged, any number of
    // them, so that no key is certain; null elements are passed over.
    if (args_.size() == 1 && !accumulator()) {
        bool had_array = false;
        const Schema elements = array_elements(*QV_TRY(args_.schema(0)), &had_array);
        // If the argument can't be an array, control falls through to the general merge below,
        // with its one argument.
        if (had_array) {
            std::optional<Schema> merged = retain_only_doc_schemas(elements);
            // An array holding no documents merges to the empty document.
            Schema r = merged ? std::move(*merged) : defs::EMPTY_DOCUMENT->clone();
            if (defs::Document* d = r.as_document()) {
                // The required keys are cleared, unstable is set false, and key_overlap is reset,
                // because the array may hold any number of documents, including none.
                d->required = {};
                d->unstable = false;
                d->key_overlap.reset();
            }
            return std::move(r).simplify();
        }
    }
    defs::Document acc;
    for (std::size_t i = 0; i < args_.size(); ++i) {
        // Each argument is reduced to its document part. Arguments with none, such as a null, are
        // skipped.
        std::optional<Schema> part = retain_only_doc_schemas(*QV_TRY(args_.schema(i)));
        if (!part || !part->as_document())
            continue;
        defs::Document& d = *part->as_document();
        // A document that allows other keys may replace any key merged so far by any value.
        if (d.additional_properties) {
            // Keys already merged that this open document doesn't name become any. Keys it names
            // are handled by the loop below.
            for (auto& [key, value] : acc.keys) {
                if (!d.keys.get(key))
                    value = Schema::any();
            }
        }
        for (auto& [key, value] : d.keys) {
            Schema merged = value;
            const Schema* existing = acc.keys.get(key);
            // A key the document may lack leaves the value merged so far in place.
            const bool may_lack = !d.required.contains(key) ||
                                  value.satisfies(Schema::missing()) == Satisfaction::May;
            if (existing && may_lack) {
                // schema_difference strips the missing alternative from merged, so the key's
                // earlier value stands in for the case where d lacks it.
                schema_difference(merged, SchemaSet{Schema::missing()});
                merged = Schema::union_(std::move(merged), *existing);
            } else if (!existing && may_lack && acc.additional_properties) {
                // What an earlier open document holds under the key stays: anything.
                merged = Schema::any();
            }
            acc.keys.insert_or_assign(key, std::move(merged));
        }
        // A key required by any merged document is required in the result, and one open document
        // makes the result open.
        acc.required = defs::KeySet::set_union(acc.required, d.required);
        acc.additional_properties = acc.additional_properties || d.additional_properties;
    }
    // Both flags are cleared on the merged document, just as on the one-array path above.
    acc.unstable = false;
    acc.key_overlap.reset();
    return Schema(std::move(acc)).simplify();
}

DeriveResult Rules::object_to_array() {
    const Schema& s = *QV_TRY(first());
    // The values of every document the argument may be: the known keys' (present ones only)
    // and, where other keys are allowed, anything.
    std::vector<const defs::Document*> documents;
    // open stands for the any case and must outlive documents, which holds a pointer into it.
    const Schema open = defs::ANY_DOCUMENT->clone();
    if (const SchemaSet* members = s.as_any_of()) {
        for (const Schema& m : *members) {
            if (const defs::Document* d = m.as_document())
                documents.push_back(d);
        }
    } else if (const defs::Document* d = s.as_document()) {
        documents.push_back(d);
    } else if (s.is_any()) {
        documents.push_back(open.as_document());
    }
    // An argument that can be no document is an error naming the first argument's expression and
    // "object".
    if (documents.empty())
        return common::err(
            Error::invalid_expression_for_field(common::debug_string(op_.args[0]), "object"));
    Schema v;
    for (const defs::Document* document : documents) {
        for (const auto& [key, value] : document->keys) {
            Schema present = value;
            // Only the present part of each key's value is kept. A key that is always missing adds
            // nothing.
            schema_difference(present, SchemaSet{Schema::missing()});
            if (!present.is_missing())
                v = Schema::union_(std::move(v), std::move(present));
        }
        // An open document can hold any value under an unlisted key, so v becomes any. Later
        // documents then union into any.
        if (document->additional_properties)
            v = Schema::any();
    }
    // Each element is a closed document with required keys k (a string) and v (the union of the
    // values).
    Schema element = closed_document(
        defs::KeyMap{{"k", Schema(Atomic::String)}, {"v", std::move(v)}}, defs::KeySet{"k", "v"});
    // Nullable by the first argument alone.
    return nullable_by(s.upconvert_missing_to_null().satisfies(defs::NULLISH_OR_UNDEFINED),
                       Schema::array(std::move(element)));
}

DeriveResult Rules::array_to_object() {
    // A null, missing or undefined argument gives null.
    const Satisfaction n =
        QV_TRY(first())->upconvert_missing_to_null().satisfies(defs::NULLISH_OR_UNDEFINED);
    // A certain null is weakened to May, so even then the result still includes the document, not
    // null alone.
    return nullable_by(n == Satisfaction::Must ? Satisfaction::May : n, empty_document(true));
}

DeriveResult Rules::derive() {
    // Floating mathematical operators are handled before the switch by
    // get_decimal_double_or_nullish.
    if (is_floating_math(op_.op))
        return get_decimal_double_or_nullish(args_);
    switch (op_.op) {
        // Fixed results: no argument is derived.
        case U::AllElementsTrue:
        case U::And:
        case U::AnyElementTrue:
        case U::Eq:
        case U::Gt:
        case U::Gte:
        case U::In:
        case U::IsArray:
        case U::IsNumber:
        case U::Lt:
        case U::Lte:
        case U::Ne:
        case U::Not:
        case U::Or:
        case U::SetEquals:
        case U::SetIsSubset:
            return Schema(Atomic::Boolean);
        case U::Substr:
        case U::SubstrBytes:
        case U::SubstrCP:
        case U::ToLower:
        case U::ToUpper:
        case U::Type:
            return Schema(Atomic::String);
        case U::Cmp:
        case U::Strcasecmp:
        case U::StrLenBytes:
        case U::StrLenCP:
            return Schema(Atomic::Integer);
        case U::ToHashedIndexKey:
            return Schema(Atomic::Long);
        case U::Rand:
            return Schema(Atomic::Double);
        case U::Count:
            return any_of({Atomic::Integer, Atomic::Long});
        case U::Range:
            return Schema::array(Schema(Atomic::Integer));

        // A fixed type, nullable by the arguments.
        case U::IndexOfArray:
        // Later arguments don't affect nullability here, unlike the nullable() cases below.
        case U::IndexOfBytes:
        case U::IndexOfCP:
            // Only a null or missing input gives null: {$indexOfArray: [[1], "$absent"]} is -1.
            return nullable_by(
                QV_TRY(first())->upconvert_missing_to_null().satisfies(defs::NULLISH_OR_UNDEFINED),
                Schema(Atomic::Integer));
        case U::BinarySize:
        case U::BsonSize:
        case U::Size:
        case U::ToInt:
            return nullable(Schema(Atomic::Integer));
        case U::ToLong:
        case U::TSIncrement:
        case U::TSSecond:
            return nullable(Schema(Atomic::Long));
        case U::Concat:
        case U::ToString:
            return nullable(Schema(Atomic::String));
        case U::ToDecimal:
            return nullable(Schema(Atomic::Decimal));
        case U::ToBool:
            return nullable(Schema(Atomic::Boolean));
        case U::ToDouble:
            return nullable(Schema(Atomic::Double));
        case U::ToObjectId:
            return nullable(Schema(Atomic::ObjectId));
        case U::ToDate:
            return nullable(Schema(Atomic::Date));
        case U::Split:
            return nullable(Schema::array(Schema(Atomic::String)));

        // The first argument; a missing one gives null.
        case U::Abs:
            return absolute_value();
        case U::SetDifference:
            return set_difference();
        case U::Ceil:
        case U::Floor:
        case U::ReverseArray:
        case U::Locf:
            return first_argument_nullable();
        case U::Round:
            return rounding();
        case U::Slice:
        case U::Trunc:
            return first_argument_null_by_all();
        case U::Literal:
            return literal();
        // Keeps a document at the given rate: true or false.
        case U::SampleRate:
            return Schema(Atomic::Boolean);

        case U::Avg:
            return average_rule(args_);
        case U::CovariancePop:
        case U::CovarianceSamp:
            return statistics_rule(args_, false);
        case U::StdDevPop:
        case U::StdDevSamp:
            return statistics_rule(args_, true);
        case U::BitAnd:
        case U::BitNot:
        case U::BitOr:
        case U::BitXor:
            return bitwise_rule(args_);
        case U::Multiply:
            return get_numeric_operator_schema(args_, ad::display(op_.op));
        case U::Pow:
            return power();
        case U::Add:
            return addition_rule(args_, ad::display(op_.op));
        case U::Sum:
            return sum_rule(args_, ad::display(op_.op));
        case U::Subtract:
            return subtraction_rule(args_, ad::display(op_.op));
        case U::Mod:
            return remainder_rule(args_, ad::display(op_.op));

        case U::Max:
        case U::Min:
            return union_of_arguments();
        case U::IfNull:
            return first_non_null();
        case U::First:
        case U::Last:
            return element_of_first();
        case U::AddToSet:
        case U::Push:
            // $addToSet and $push give an array of the first argument's schema as it stands. A
            // missing value is not turned into null here.
            return Schema::array(*QV_TRY(first()));
        case U::ConcatArrays:
        case U::SetUnion:
            return concatenation();
        case U::SetIntersection:
            return set_intersection();
        case U::ArrayElemAt:
            return array_element();
        case U::MergeObjects:
            return merge_objects();
        case U::ObjectToArray:
            return object_to_array();
        case U::ArrayToObject:
            return array_to_object();

        case U::Coalesce:
        case U::Cond:
        case U::NotIn:
        case U::Is:
        case U::Meta:
        case U::ZqlBetween:
        case U::NullIf:
        case U::NumberDouble:
        case U::SqlAnd:
        case U::SqlBetween:
        case U::SqlBitLength:
        case U::SqlCos:
        case U::SqlEq:
        case U::SqlGt:
        case U::SqlGte:
        case U::SqlIn:
        case U::SqlIndexOfCP:
        case U::SqlIs:
        case U::SqlLog:
        case U::SqlLt:
        case U::SqlLte:
        case U::SqlMod:
        case U::SqlNe:
        case U::SqlNeg:
        case U::SqlNot:
        case U::SqlOr:
        case U::SqlPos:
        case U::SqlRound:
        case U::SqlSin:
        case U::SqlSlice:
        case U::SqlSize:
        case U::SqlSplit:
        case U::SqlSqrt:
        case U::SqlStrLenCP:
        case U::SqlStrLenBytes:
        case U::SqlSubstrCP:
        case U::SqlSum:
        case U::SqlTan:
        case U::SqlToLower:
        case U::SqlToUpper:
        default:  // the floating mathematical operators are derived above
            break;
    }
    // Every operator without a rule lands here, including the Sql-prefixed and other listed names,
    // and yields an invalid-operator error.
    return common::err(Error::invalid_untagged_operator(std::string(ad::keyword(op_.op))));
}

}  // namespace

// Builds a temporary Rules over op and state and derives the operator's result schema.
DeriveResult derive_schema(const UntaggedOperator& op, ResultSetState& state) {
    return Rules(op, state).derive();
}

}  // namespace schema_derivation
