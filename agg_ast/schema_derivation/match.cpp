// Narrowing by the match language: logical forms, "$jsonSchema" and field conditions.

#include "agg_ast/schema_derivation/match.hpp"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agg_ast/schema_derivation/negative_normalize.hpp"
#include "agg_ast/schema_derivation/paths.hpp"
#include "agg_ast/schema_derivation/schema_build.hpp"
#include "agg_ast/schema_derivation/tagged_internal.hpp"
#include "common/stack.hpp"
#include "vantusql/json_schema/bson_form.hpp"
#include "vantusql/schema/schema_for_bson.hpp"

namespace schema_derivation {

namespace defs = vantusql::schema::definitions;
namespace ad = agg_ast::definitions;
using ad::MatchBinaryOp;
using ad::MatchExpressionKind;
using ad::MatchLogicalKind;
using ad::MatchMiscKind;
using ad::Ref;
using ad::RefKind;
using defs::Atomic;
using defs::SchemaKind;

namespace {

// Narrows the values a field reaches; a variable without a path is narrowed whole.
void narrow_field(const Ref& field, ResultSetState& state, PathTraversal traversal,
                  const std::function<void(Schema&)>& narrow) {
    // A variable named without a dot has its whole binding narrowed. A field path is narrowed
    // inside the flowing documents' schema. A variable with a path has its first segment looked up
    // as the variable and the rest narrowed inside that binding. An unbound variable narrows
    // nothing in either case.
    if (field.kind == RefKind::VariableRef && field.name.find('.') == std::string::npos) {
        auto bound = state.variables.find(field.name);
        if (bound != state.variables.end())
            narrow(bound->second);
        return;
    }
    const Path segments = split_path(field.name);
    if (field.kind == RefKind::FieldRef) {
        narrow_at_path(state.result_set_schema, segments, traversal, true, narrow);
        return;
    }
    auto bound = state.variables.find(segments.front());
    if (bound != state.variables.end())
        narrow_at_path(bound->second, PathView(segments).subspan(1), traversal, false, narrow);
}

// A schema of exactly one value: only such a schema can be removed by an inequality.
bool is_unit(const Schema& s) {
    // Missing and the atomic types MinKey, Null, Undefined and MaxKey each hold exactly one value.
    // Boolean, with two values, and every other type are not units.
    if (s.is_missing())
        return true;
    const Atomic* a = s.as_atomic();
    return a && (*a == Atomic::MinKey || *a == Atomic::Null || *a == Atomic::Undefined ||
                 *a == Atomic::MaxKey);
}

// What an "$exists" operand asks for, or nothing where readers of the filter disagree.
std::optional<bool> exists_operand(const bson::Value& value) {
    // An unclear operand gives nothing, and the caller then narrows nothing. Otherwise the operand
    // asks for existence unless it is falsy by the normal form's own test.
    if (!negative_normalize::exists_operand_is_clear(value))
        return std::nullopt;
    return !negative_normalize::is_falsy_for_negation(value);
}

// The alternatives of a field's values that pass a condition the match language applies to
// the value and, for an array, to each element: an array stays whole when the condition holds
// for it or for one of its elements, since its other elements are not constrained.
void passing_element_wise(const Schema& values, const Schema& condition, std::vector<Schema>& out) {
    // Arrays are never narrowed, only kept whole or dropped. One is kept when the condition meets
    // either its item schema or the array itself. Any gives the condition, plus any array when the
    // condition describes some value. AnyOf recurses member by member. Every other kind is
    // intersected directly, which may leave Unsat for the caller to drop. Example:
    // AnyOf{Array(String), Integer} under the condition Integer yields only Integer.
    switch (values.kind()) {
        case SchemaKind::Array:
            if (!describes_no_value(values.as_array()->intersection(condition)) ||
                !describes_no_value(values.intersection(condition)))
                out.push_back(values);
            return;
        case SchemaKind::Any:
            out.push_back(condition);
            if (!describes_no_value(condition))
                out.push_back(defs::ANY_ARRAY.get());
            return;
        case SchemaKind::AnyOf:
            for (const Schema& member : *values.as_any_of())
                common::grow_stack([&] { passing_element_wise(member, condition, out); });
            return;
        case SchemaKind::Unsat:
        case SchemaKind::Missing:
        case SchemaKind::Atomic:
        case SchemaKind::Document:
            out.push_back(values.intersection(condition));
            return;
    }
}

// Unsat alternatives are dropped. If none remain the result is Unsat, if one remains it is
// returned as it is, and several are joined in one AnyOf and simplified.
Schema narrowed_element_wise(const Schema& values, const Schema& condition) {
    std::vector<Schema> passing;
    passing_element_wise(values, condition, passing);
    std::vector<Schema> kept;
    kept.reserve(passing.size());
    for (Schema& s : passing) {
        if (!s.is_unsat())
            kept.push_back(std::move(s));
    }
    if (kept.empty())
        return Schema::unsat();
    if (kept.size() == 1)
        return std::move(kept.front());
    return Schema::any_of(SchemaSet::collect(std::move(kept))).simplify();
}

void narrow_element_wise(const Ref& field, ResultSetState& state, const Schema& condition) {
    narrow_field(field, state, PathTraversal::Match,
                 [&](Schema& s) { s = narrowed_element_wise(s, condition); });
}

// A condition on the field's value as a whole ("$exists", "$size").
void narrow_whole(const Ref& field, ResultSetState& state, const Schema& condition) {
    // The field's value is intersected as a whole, so an array field is not matched element by
    // element.
    narrow_field(field, state, PathTraversal::Match,
                 [&](Schema& s) { s = s.intersection(condition); });
}

// Removes the set's members from the field's values; a variable by its whole name.
void remove_members(const Ref& field, ResultSetState& state, SchemaSet set) {
    // A variable goes to result_set_schema_difference, which uses its whole name as the binding's
    // key. For a field path, the set is subtracted at each place the match traversal reaches.
    if (field.kind == RefKind::VariableRef) {
        result_set_schema_difference(field, state, std::move(set));
        return;
    }
    narrow_at_path(state.result_set_schema, split_path(field.name), PathTraversal::Match, true,
                   [&](Schema& s) { schema_difference(s, set); });
}

// A whole number can equal a value of any numeric type, a fractional one only a Double or Decimal.
// So 2.0 gives NUMERIC and 2.5 gives AnyOf{Double, Decimal}. NaN and the infinities also give
// AnyOf{Double, Decimal}, because v - trunc(v) is NaN for them and NaN never equals 0.0.
Schema schema_for_double(double v) {
    if (v - std::trunc(v) == 0.0)
        return defs::NUMERIC->clone();
    return any_of({Atomic::Double, Atomic::Decimal});
}

// The numbers equal to a numeric literal; nothing for a value that is no number.
std::optional<Schema> numbers_equal_to(const bson::Value& value) {
    // Int32 and Int64 literals are whole, so they give NUMERIC. A Decimal128 is judged by its text
    // read as a double, and one that does not parse stays Decimal only.
    if (value.as_int32() || value.as_int64())
        return defs::NUMERIC->clone();
    if (const double* d = value.as_double())
        return schema_for_double(*d);
    if (const bson::Decimal128* d = value.as_decimal128()) {
        if (std::optional<double> v = parse_double(d->to_string()))
            return schema_for_double(*v);
        return Schema(Atomic::Decimal);
    }
    return std::nullopt;
}

bool is_number(const bson::Value& value) {
    return value.as_int32() || value.as_int64() || value.as_double() || value.as_decimal128();
}

const Schema& texts() {
    static const Schema schema = any_of({Atomic::Symbol, Atomic::String});
    return schema;
}

const Schema& null_values() {
    static const Schema schema = any_of({Atomic::Null, Atomic::Undefined});
    return schema;
}

const Schema& null_or_missing_values() {
    static const Schema schema = any_of({Schema::missing(), Atomic::Null, Atomic::Undefined});
    return schema;
}

// The values equal to a literal inside a document or array literal: numbers of every type
// compare as numbers, texts and symbols as texts, null and undefined alike.
Schema nested_equality_schema(const bson::Value& value) {
    if (std::optional<Schema> numbers = numbers_equal_to(value))
        return std::move(*numbers);
    if (value.as_string() || value.as_symbol())
        return texts();
    if (value.is_null() || value.is_undefined())
        return null_values();
    if (const bson::Document* document = value.as_document()) {
        // An empty document: the model's intersection finds no common document without keys,
        // so it stands as any document.
        if (document->empty())
            return defs::ANY_DOCUMENT.get();
        // Each entry's value is mapped recursively, and the result is a closed document in which
        // every key is required. The names are taken in the collected map's iteration order, which
        // from_sorted_unique takes to be sorted and free of duplicates.
        std::vector<defs::KeyMap::value_type> keys;
        keys.reserve(document->size());
        for (const bson::Document::Entry& entry : *document) {
            keys.emplace_back(
                entry.key, common::grow_stack([&] { return nested_equality_schema(entry.value); }));
        }
        defs::KeyMap map = defs::KeyMap::collect(std::move(keys));
        std::vector<std::string> names;
        names.reserve(map.size());
        for (const auto& [name, schema] : map)
            names.push_back(name);
        return closed_document(std::move(map), defs::KeySet::from_sorted_unique(std::move(names)));
    }
    if (const bson::Array* elements = value.as_array()) {
        // An empty array has no item schema the model's intersection keeps.
        if (elements->empty())
            return defs::ANY_ARRAY.get();
        // A non-empty array literal gives an array whose items are the simplified union of its
        // elements' schemas, so [1, "a"] allows numbers and texts as items.
        std::vector<Schema> items;
        items.reserve(elements->size());
        for (const bson::Value& element : *elements)
            items.push_back(common::grow_stack([&] { return nested_equality_schema(element); }));
        return Schema::array(Schema::any_of(SchemaSet::collect(std::move(items))).simplify());
    }
    return vantusql::schema::schema_for_bson(value);
}

// Whether a scalar can equal both values: the same number, text or null, or equal values.
bool may_equal(const bson::Value& a, const bson::Value& b) {
    // Numbers are compared as doubles, so Int32 1 and Double 1.0 may be equal, and two NaNs count
    // as equal. A number against a non-number is false. Two numbers where a Decimal128's text does
    // not parse are taken as possibly equal. Strings and symbols compare by their text, any null
    // or undefined equals any other, and everything else falls back to BSON value equality.
    if (is_number(a) || is_number(b)) {
        auto as_double = [](const bson::Value& v) -> std::optional<double> {
            if (const std::int32_t* i = v.as_int32())
                return static_cast<double>(*i);
            if (const std::int64_t* i = v.as_int64())
                return static_cast<double>(*i);
            if (const double* d = v.as_double())
                return *d;
            if (const bson::Decimal128* d = v.as_decimal128())
                return parse_double(d->to_string());
            return std::nullopt;
        };
        const std::optional<double> x = as_double(a);
        const std::optional<double> y = as_double(b);
        if (!x || !y)
            return is_number(a) && is_number(b);
        return *x == *y || (std::isnan(*x) && std::isnan(*y));
    }
    auto text = [](const bson::Value& v) -> const std::string* {
        if (const bson::Symbol* s = v.as_symbol())
            return &s->symbol;
        return v.as_string();
    };
    if (text(a) && text(b))
        return *text(a) == *text(b);
    if ((a.is_null() || a.is_undefined()) && (b.is_null() || b.is_undefined()))
        return true;
    return a == b;
}

bool is_elem_match(const bson::Value& value) {
    const bson::Document* document = value.as_document();
    // Only the first key decides, and an empty document is not an $elemMatch.
    return document && !document->empty() && document->begin()->key == "$elemMatch";
}

// "$all": every listed value is matched as by an equality ("$elemMatch" entries by an array);
// a single value that is not an array can equal several listed values only if they are equal.
void narrow_all(const Ref& field, ResultSetState& state, const bson::Value& value) {
    // {$all: [1, 2]} narrows the field element-wise by both values, then to arrays, since 2 cannot
    // equal 1 and no scalar equals both. {$all: [1, 1.0]} leaves scalars possible. A non-array
    // operand narrows the field to arrays with unconstrained items, because
    // schema_for_array_bson_values gives Any for a non-array.
    const bson::Array* elements = value.as_array();
    if (!elements) {
        narrow_whole(field, state, Schema::array(schema_for_array_bson_values(value, false)));
        return;
    }
    // An empty list matches nothing to the server and everything to a reading of "every
    // listed value": it narrows nothing.
    if (elements->empty())
        return;
    bool one_value = true;
    for (const bson::Value& element : *elements) {
        if (is_elem_match(element)) {
            narrow_whole(field, state, defs::ANY_ARRAY);
            one_value = false;
            continue;
        }
        narrow_element_wise(field, state, schema_for_match_equality(element));
        one_value = one_value && may_equal(element, elements->front());
    }
    if (!one_value)
        narrow_whole(field, state, defs::ANY_ARRAY);
}

// "$ne" and "$nin": only a value that equals the literal whatever its type fails, so only
// schemas of one value are removed.
void inequality(const Ref& field, ResultSetState& state, const Schema& s, bool flatten) {
    // A unit schema is removed whole. Otherwise only an AnyOf is searched, for unit members. With
    // flatten set, as for $nin, a member that is itself an AnyOf is searched one level down.
    // Example: $nin [MinKey, 5] removes MinKey only, since 5's schema holds no unit; $ne 5 removes
    // nothing.
    if (is_unit(s)) {
        remove_members(field, state, SchemaSet{s});
        return;
    }
    const SchemaSet* members = s.as_any_of();
    if (members == nullptr)
        return;
    SchemaSet units;
    for (const Schema& m : *members) {
        const SchemaSet* nested = flatten ? m.as_any_of() : nullptr;
        if (nested) {
            for (const Schema& n : *nested) {
                if (is_unit(n))
                    units.insert(n);
            }
        } else if (is_unit(m)) {
            units.insert(m);
        }
    }
    remove_members(field, state, std::move(units));
}

const Schema& geo_values() {
    static const Schema schema = any_of({defs::ANY_ARRAY.get(), defs::ANY_DOCUMENT.get()});
    return schema;
}

}  // namespace

// A null or undefined literal also matches a missing field, so Missing is included. A regex may
// match strings and symbols as well as stored regexes. Other values follow the nested rules, which
// compare numbers across numeric types.
Schema schema_for_match_equality(const bson::Value& value) {
    if (value.is_null() || value.is_undefined())
        return null_or_missing_values();
    if (value.as_regex())
        return any_of({Atomic::Symbol, Atomic::String, Atomic::Regex});
    // An array literal also equals an array whole, whatever its items.
    if (value.as_array())
        return defs::ANY_ARRAY.get();
    return nested_equality_schema(value);
}

// The range is bounded by type: a number compares only with numbers, a text only with texts. Null
// under $gte or $lte admits Missing and Undefined too, but under $gt or $lt only Null. Undefined
// admits all three. $gt or $gte MinKey and $lt or $lte MaxKey admit everything. The other MinKey
// and MaxKey cases and the remaining scalars give the literal's own BSON type.
Schema schema_for_match_range(const bson::Value& value, ad::MatchBinaryOp op) {
    const bool above = op == MatchBinaryOp::Gt || op == MatchBinaryOp::Gte;
    const bool inclusive = op == MatchBinaryOp::Gte || op == MatchBinaryOp::Lte;
    if (is_number(value))
        return defs::NUMERIC->clone();
    if (value.as_string() || value.as_symbol())
        return texts();
    if (value.is_null())
        return inclusive ? null_or_missing_values() : Schema(Atomic::Null);
    if (value.is_undefined())
        return null_or_missing_values();
    // The ends of the order: everything lies above MinKey and below MaxKey, a missing value too.
    if ((value.is_min_key() && above) || (value.is_max_key() && !above))
        return Schema::any();
    if (value.as_document())
        return defs::ANY_DOCUMENT.get();
    if (value.as_array())
        return defs::ANY_ARRAY.get();
    return vantusql::schema::schema_for_bson(value);
}

// Used by $ne and $nin. A number gives every numeric type it can equal, and an array literal gives
// any array. Null gives NULLISH when it also stands for a missing field, else Null. Anything else
// gives its own BSON type.
Schema schema_for_match_bson_literal(const bson::Value& value, bool null_matches_missing) {
    if (std::optional<Schema> numbers = numbers_equal_to(value))
        return std::move(*numbers);
    if (value.as_array())
        return defs::ANY_ARRAY->clone();
    if (value.is_null())
        return null_matches_missing ? defs::NULLISH->clone() : Schema(Atomic::Null);
    return vantusql::schema::schema_for_bson(value);
}

// A non-array operand gives Any. The elements' schemas are gathered into one set. A single
// distinct schema is returned alone, so [1, 2] gives NUMERIC; several form one AnyOf.
Schema schema_for_array_bson_values(const bson::Value& value, bool null_matches_missing) {
    const bson::Array* elements = value.as_array();
    if (elements == nullptr)
        return Schema::any();
    std::vector<Schema> schemas;
    schemas.reserve(elements->size());
    for (const bson::Value& element : *elements)
        schemas.push_back(schema_for_match_bson_literal(element, null_matches_missing));
    SchemaSet set = SchemaSet::collect(std::move(schemas));
    if (set.size() == 1)
        return std::move(set).into_members().front();
    return Schema::any_of(std::move(set));
}

// "string" gives String, and ["string", "int"] gives an AnyOf of both. An unknown name, a list
// holding a numeric code, or an operand that is neither string nor array gives Any.
Schema schema_for_type_expr(const bson::Value& value) {
    auto by_name = [](const std::string& name) {
        // A name that names no type places no constraint.
        std::optional<Schema> schema = schema_for_type_str(name);
        return schema ? std::move(*schema) : Schema::any();
    };
    if (const std::string* name = value.as_string())
        return by_name(*name);
    const bson::Array* names = value.as_array();
    if (names == nullptr)
        return Schema::any();
    SchemaSet set;
    for (const bson::Value& element : *names) {
        const std::string* name = element.as_string();
        // A type code among the names: the list then names more than its strings say.
        if (name == nullptr)
            return Schema::any();
        set.insert(by_name(*name));
    }
    if (set.size() == 1)
        return std::move(set).into_members().front();
    return Schema::any_of(std::move(set));
}

// Unlike the match narrowings above, this walks the path with the expression traversal and
// intersects each schema it reaches.
void intersect_if_exists(const Ref& field, ResultSetState& state, Schema schema) {
    narrow_field(field, state, PathTraversal::Expression,
                 [&](Schema& s) { s = s.intersection(schema); });
}

// A variable is looked up by its whole name, dots included, so a variable named x.y is sought as
// the binding "x.y", not as y inside x. An unbound name changes nothing. For a field, the set is
// subtracted wherever the expression traversal reaches.
void result_set_schema_difference(const Ref& field, ResultSetState& state, SchemaSet set) {
    if (field.kind == RefKind::VariableRef) {
        auto bound = state.variables.find(field.name);
        if (bound != state.variables.end())
            schema_difference(bound->second, set);
        return;
    }
    narrow_at_path(state.result_set_schema, split_path(field.name), PathTraversal::Expression, true,
                   [&](Schema& s) { schema_difference(s, set); });
}

MatchResult match_derive_schema(const ad::MatchExpression& predicate, ResultSetState& state) {
    switch (predicate.kind()) {
        case MatchExpressionKind::Expr:
            // An $expr predicate narrows through the overload for aggregation expressions. A kind
            // that no case matches narrows nothing.
            return match_derive_schema(*predicate.get<MatchExpressionKind::Expr>().expr, state);
        case MatchExpressionKind::Logical:
            return match_derive_schema(predicate.get<MatchExpressionKind::Logical>(), state);
        case MatchExpressionKind::Misc:
            return match_derive_schema(predicate.get<MatchExpressionKind::Misc>(), state);
        case MatchExpressionKind::Field:
            return match_derive_schema(predicate.get<MatchExpressionKind::Field>(), state);
    }
    return {};
}

MatchResult match_derive_schema(const ad::MatchLogical& predicate, ResultSetState& state) {
    switch (predicate.kind()) {
        case MatchLogicalKind::And:
            // Conjuncts narrow the same state one after another. The first error returns at once
            // and leaves the narrowings already made in place.
            for (const ad::MatchExpression& m : predicate.get<MatchLogicalKind::And>())
                QV_TRY(match_derive_schema(m, state));
            return {};
        case MatchLogicalKind::Or: {
            // Each branch narrows its own clone, so no branch sees another's narrowing. The
            // flowing schema then becomes the union of the branch results, folded from a
            // default-constructed Schema. An error in any branch returns before the state is
            // touched.
            std::vector<ResultSetState> copies;
            for (const ad::MatchExpression& m : predicate.get<MatchLogicalKind::Or>()) {
                ResultSetState copy = state.clone();
                QV_TRY(match_derive_schema(m, copy));
                copies.push_back(std::move(copy));
            }
            Schema folded;
            for (ResultSetState& copy : copies)
                folded = Schema::union_(std::move(folded), std::move(copy.result_set_schema));
            state.result_set_schema = std::move(folded);
            return {};
        }
        case MatchLogicalKind::Nor:
            // The normal form removes "$nor"; one that slipped through narrows nothing, which
            // is always sound.
            return {};
        case MatchLogicalKind::Not: {
            // Only a $not holding a single $type operator narrows: the named types are removed
            // from the field's values. For example, $not {$type: "string"} over AnyOf{String,
            // Integer} leaves Integer. Every other $not narrows nothing.
            const ad::MatchNot& n = predicate.get<MatchLogicalKind::Not>();
            const ad::OperatorMap* ops = n.expr.get_if<ad::MatchNotExpressionKind::Query>();
            if (ops == nullptr || ops->size() != 1)
                return {};
            const auto& [op, value] = ops->at_index(0);
            if (op != MatchBinaryOp::Type)
                return {};
            Schema s = schema_for_type_expr(value);
            SchemaSet set = s.as_any_of() ? *s.as_any_of() : SchemaSet{std::move(s)};
            remove_members(n.field, state, std::move(set));
            return {};
        }
    }
    return {};
}

MatchResult match_derive_schema(const ad::MatchMisc& predicate, ResultSetState& state) {
    // Every misc predicate other than $jsonSchema narrows nothing.
    const ad::MatchJsonSchema* json = predicate.get_if<MatchMiscKind::JsonSchema>();
    if (json == nullptr)
        return {};
    // Only a document operand is accepted. Deserializing it within the stack limits and converting
    // it to a Schema each return InvalidJsonSchema on failure. A valid schema is intersected with
    // the flowing documents.
    if (!json->schema.as_document())
        return common::err(Error::invalid_json_schema());
    auto record = vantusql::json_schema::deserialize(json->schema, common::STACK_RED_ZONE,
                                                     common::STACK_SEGMENT_SIZE);
    if (!record.ok())
        return common::err(Error::invalid_json_schema());
    auto converted = Schema::try_from(std::move(record).value());
    if (!converted.ok())
        return common::err(Error::invalid_json_schema());
    state.result_set_schema = state.result_set_schema.intersection(converted.value());
    return {};
}

MatchResult match_derive_schema(const ad::MatchField& predicate, ResultSetState& state) {
    const Ref& field = predicate.field;
    // The operators on one field narrow in turn, so {a: {$gte: 1, $type: "int"}} applies both
    // conditions to a.
    for (const auto& [op, value] : predicate.ops) {
        switch (op) {
            case MatchBinaryOp::Eq:
                narrow_element_wise(field, state, schema_for_match_equality(value));
                break;
            case MatchBinaryOp::Gt:
            case MatchBinaryOp::Gte:
            case MatchBinaryOp::Lt:
            case MatchBinaryOp::Lte:
                narrow_element_wise(field, state, schema_for_match_range(value, op));
                break;
            case MatchBinaryOp::In: {
                const bson::Array* elements = value.as_array();
                // A non-array $in operand narrows with Any. A list narrows to the union of its
                // members' equality schemas, so [1, null] admits numbers, null, undefined and a
                // missing field.
                if (!elements) {
                    narrow_element_wise(field, state, Schema::any());
                    break;
                }
                std::vector<Schema> schemas;
                schemas.reserve(elements->size());
                for (const bson::Value& element : *elements)
                    schemas.push_back(schema_for_match_equality(element));
                narrow_element_wise(field, state,
                                    Schema::any_of(SchemaSet::collect(std::move(schemas))));
                break;
            }
            case MatchBinaryOp::Ne:
                inequality(field, state, schema_for_match_bson_literal(value, true), false);
                break;
            case MatchBinaryOp::Nin:
                inequality(field, state, schema_for_array_bson_values(value, true), true);
                break;
            case MatchBinaryOp::Exists: {
                const std::optional<bool> exists = exists_operand(value);
                if (!exists)
                    break;
                // $exists false leaves only Missing at the field. $exists true first promotes
                // Missing throughout the flowing schema, then removes Missing at the field.
                if (!*exists) {
                    narrow_whole(field, state, Schema::missing());
                } else {
                    state.result_set_schema = promote_missing(state.result_set_schema);
                    remove_members(field, state, SchemaSet{Schema::missing()});
                }
                break;
            }
            case MatchBinaryOp::Type:
                narrow_element_wise(field, state, schema_for_type_expr(value));
                break;
            case MatchBinaryOp::Size:
                // $size holds only for arrays as a whole. $mod narrows element-wise to numbers,
                // and the bit tests narrow element-wise to BITS_APPLICABLE.
                narrow_whole(field, state, defs::ANY_ARRAY);
                break;
            case MatchBinaryOp::Mod:
                narrow_element_wise(field, state, defs::NUMERIC);
                break;
            case MatchBinaryOp::BitsAnySet:
            case MatchBinaryOp::BitsAnyClear:
            case MatchBinaryOp::BitsAllSet:
            case MatchBinaryOp::BitsAllClear:
                narrow_element_wise(field, state, defs::BITS_APPLICABLE);
                break;
            case MatchBinaryOp::All:
                narrow_all(field, state, value);
                break;
            case MatchBinaryOp::GeoIntersects:
            case MatchBinaryOp::GeoWithin:
            case MatchBinaryOp::Near:
            case MatchBinaryOp::NearSphere:
                // Legacy coordinate pairs, embedded legacy points, GeoJSON objects of any
                // kind, and arrays of those.
                narrow_whole(field, state, geo_values());
                break;
        }
    }
    return {};
}

}  // namespace schema_derivation
